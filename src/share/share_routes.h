#pragma once
// The phone interface: the open routes (the phone page, its manifest and icon, pairing), then
// authentication by a paired phone's token or another PC's header, then the API routes. Every
// request is treated as hostile: routes are matched on the raw target, the caller is known
// before any body is read, and tokens are compared in constant time and never written out.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "share/share_server.h"
#include "share/share_state.h"
#include "share/share_text.h"

namespace qf::share {

// Who sent an authenticated request: a paired phone (its token) or another PC (its name).
struct Sender {
  bool is_pc = false;
  std::string token;  // phones
  std::string name;   // PCs, made safe as a file name
  std::string address;  // where the request came from
};

// Whether a stored token can be a paired phone's: 32 hexadecimal digits. Anything else (an
// empty token in a hand-edited file) never authenticates.
bool is_usable_token(std::string_view token);

std::shared_ptr<RequestHandler> make_share_router(Share& share);

// The answers of the interface: compact JSON, or one plain sentence.
void respond_json(httplib::Response& res, const nlohmann::json& value);
void respond_text(httplib::Response& res, int status, const std::string& text);

// Equal texts, in a time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace qf::share
