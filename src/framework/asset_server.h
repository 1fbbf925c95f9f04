#pragma once
// Local files of the asset scope over HTTP on 127.0.0.1, for the desktop web views: their media
// player loads only http, https, file, blob and data addresses, so a video in a page (the Trim
// preview) can't come through a custom scheme. Every address carries a random secret, so
// other programs on the machine can't read through it.
#include <memory>
#include <string>

#include "common/result.h"

namespace qf::framework {

class AssetServer {
 public:
  AssetServer();
  ~AssetServer();
  AssetServer(const AssetServer&) = delete;
  AssetServer& operator=(const AssetServer&) = delete;

  // Listens on a free port of 127.0.0.1 and serves from a thread of its own.
  Status start();
  // "http://127.0.0.1:PORT/SECRET/": a file's URL is this followed by its encoded path.
  std::string base_url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qf::framework
