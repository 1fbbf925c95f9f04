#pragma once
// Writing "history.json": each version is a list of shared record texts. Copies are written
// behind, on a thread of the file's own, which keeps the list of the newest version it was
// handed: a copy hands on only what it changed (a record put in, one taken out), so recording
// it costs the same whatever the length of the history. The thread writes only the newest
// version waiting; commands write at once. No version ever replaces a newer one.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"

namespace qf::gallery {

using Record = std::shared_ptr<const std::string>;
using Records = std::vector<Record>;

// One step from a version of the list to the next: the record at `at` taken out (no record)
// or `record` put in at `at`.
struct RecordEdit {
  std::size_t at = 0;
  Record record;
};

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
  // The same for a version given as the edits that make it from the version before, which
  // must be the last one this file was handed.
  void write_behind(std::uint64_t version, std::vector<RecordEdit> edits);
  // Runs `then` on the writing thread, without a lock held, once this version or a later one
  // is in the file; never when the write of this version fails.
  void after_written(std::uint64_t version, std::function<void()> then);
  // Waits until nothing is waiting to be written or to run after a write.
  void flush();

 private:
  struct Change {
    std::uint64_t version = 0;
    std::optional<Records> whole;  // or else the edits from the version before
    std::vector<RecordEdit> edits;
  };

  struct AfterWrite {
    std::uint64_t version;
    std::function<void()> then;
  };

  void hand_on(Change change);
  void run();
  // Notes the outcome of the write of `version`; under mutex_.
  void settle(std::uint64_t version, bool written);
  bool after_due() const;  // under mutex_
  void apply(Change& change);  // under file_mutex_
  Status write_list();         // under file_mutex_

  std::filesystem::path dir_;
  std::mutex file_mutex_;  // one write at a time, and the list below
  std::deque<Record> list_;  // the newest version applied
  std::uint64_t listed_ = 0;  // its number
  std::uint64_t written_ = 0;  // the newest version written
  std::vector<std::string_view> pieces_;  // the brackets, commas and records of one write

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::uint64_t handed_ = 0;  // the newest version handed on
  std::vector<Change> waiting_;  // in order, from a whole version on
  std::uint64_t stored_ = 0;  // the newest version known to be in the file
  std::uint64_t failed_ = 0;  // the newest version whose write failed
  std::vector<AfterWrite> after_;  // by version
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qf::gallery
