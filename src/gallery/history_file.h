#pragma once
// Writing "history.json": each version is a list of shared record texts, so taking one costs a
// pointer per clip. Copies are written behind, on a thread of the file's own, which writes only
// the newest version waiting; commands write at once. No version ever replaces a newer one.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"

namespace qf::gallery {

using Records = std::vector<std::shared_ptr<const std::string>>;

// The JSON array of the record texts, in their order, as text or as bytes.
template <class Bytes = std::string>
Bytes records_json(const Records& records) {
  using Byte = typename Bytes::value_type;
  std::size_t size = 2 + records.size();
  for (const auto& r : records) size += r->size();
  Bytes out;
  out.reserve(size);
  out.push_back(Byte('['));
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) out.push_back(Byte(','));
    auto first = reinterpret_cast<const Byte*>(records[i]->data());
    out.insert(out.end(), first, first + records[i]->size());
  }
  out.push_back(Byte(']'));
  return out;
}

class HistoryFile {
 public:
  explicit HistoryFile(std::filesystem::path dir);
  ~HistoryFile();  // writes what is still waiting
  HistoryFile(const HistoryFile&) = delete;
  HistoryFile& operator=(const HistoryFile&) = delete;

  // Writes this version now; the error is the system's sentence.
  Status write(std::uint64_t version, const Records& records);
  // Hands this version to the writing thread; a failure there is logged, and the next write
  // brings the file up to date.
  void write_behind(std::uint64_t version, Records records);
  // Waits until nothing is waiting to be written.
  void flush();

 private:
  void run();
  Status write_locked(std::uint64_t version, const Records& records);

  std::filesystem::path dir_;
  std::mutex file_mutex_;  // one write at a time
  std::uint64_t written_ = 0;  // the newest version written
  std::vector<std::string_view> pieces_;  // the brackets, commas and records of one write

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::optional<std::pair<std::uint64_t, Records>> waiting_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qf::gallery
