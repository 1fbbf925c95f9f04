#pragma once
// Writing a store made of records ("history.json", "snippets.json"): each version is a list of
// shared record texts, written behind, in order, on a thread of the file's own, which keeps the
// list of the newest version it was handed: a change may hand on only what it changed (a record
// put in, one taken out), so recording it costs the same whatever the length of the store. The
// thread writes only the newest version waiting; no version ever replaces a newer one. Whoever
// must know that a change is stored waits for its version, with no lock held.
//
// A large file is written at a pace: after a write of B bytes the next one waits until B / pace
// seconds have passed since it began, so a stream of changes costs the disk the same bytes a
// second however long the store grows; the changes of that time go out in one write. Waiting
// for a version, flush() and the end of the file's life write at once.
#include <chrono>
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

// The JSON array of the record texts, in their order, as text or as bytes; `before` and `after`
// stand around it.
template <class Bytes = std::string>
Bytes records_json(const Records& records, std::string_view before = {}, std::string_view after = {}) {
  using Byte = typename Bytes::value_type;
  std::size_t size = 2 + records.size() + before.size() + after.size();
  for (const auto& r : records) size += r->size();
  Bytes out;
  out.reserve(size);
  out.insert(out.end(), before.begin(), before.end());
  out.push_back(Byte('['));
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) out.push_back(Byte(','));
    auto first = reinterpret_cast<const Byte*>(records[i]->data());
    out.insert(out.end(), first, first + records[i]->size());
  }
  out.push_back(Byte(']'));
  out.insert(out.end(), after.begin(), after.end());
  return out;
}

// How a store's file lays its records out.
struct RecordLayout {
  std::string name;  // the file's name in its folder
  std::string temp;  // the fixed temporary name it is written through; empty: a fresh one each time
  std::string_view open = "[", separator = ",", close = "]", empty = "[]";
  double pace = 0;  // bytes a second a stream of changes writes on average; 0: each at once
  double longest_wait = 0;  // seconds the pace may hold a change back at most; 0: no bound
};

// "history.json": compact, through "history.json.tmp".
RecordLayout history_layout();

class RecordFile {
 public:
  // `loaded` makes the list of version 0, the one the file holds at start-up (it isn't
  // written); it runs first on the writing thread, so that the first change can be handed on
  // as edits without the whole list being made by whoever changes it.
  RecordFile(std::filesystem::path dir, RecordLayout layout, std::function<Records()> loaded = {});
  ~RecordFile();  // writes what is still waiting
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Hands this version to the writing thread; a failure there is logged and answered to those
  // who wait for it, and the next write brings the file up to date.
  void write_behind(std::uint64_t version, Records records);
  // The same for a version given as the edits that make it from the version before, which
  // must be the last one this file was handed.
  void write_behind(std::uint64_t version, std::vector<RecordEdit> edits);
  // Runs `then` on the writing thread, without a lock held, once this version or a later one
  // is in the file; never when the write of this version fails.
  void after_written(std::uint64_t version, std::function<void()> then);
  // Runs `then` with the outcome of this version's write once it is known, on the writing
  // thread without a lock held (at once on the caller's thread when it already failed): for
  // whoever answers before the write and still has to tell of its failure.
  void after_settled(std::uint64_t version, std::function<void(const Status&)> then);
  // Waits until this version or a later one is in the file (success) or its write failed (the
  // system's sentence). Never with a lock held that the writing thread's `after_written` takes.
  Status wait_written(std::uint64_t version);
  // Has this version written at once, not held back by the pace, without waiting for it: for
  // whoever answers before the write (after_settled) and still wants it stored right away.
  void write_soon(std::uint64_t version);
  // Writes what is waiting at once and waits until nothing is waiting to be written or to run
  // after a write.
  void flush();

 private:
  struct Change {
    std::uint64_t version = 0;
    std::optional<Records> whole;  // or else the edits from the version before
    std::vector<RecordEdit> edits;
  };

  struct AfterWrite {
    std::uint64_t version;
    std::function<void(const Status&)> then;
  };

  void hand_on(Change change);
  void run();
  // Notes the outcome of the write of `version`; under mutex_.
  void settle(std::uint64_t version, const Status& written);
  bool after_due() const;  // under mutex_
  // Whether what is waiting goes out now; else `until` tells when it may. Under mutex_.
  bool write_due(std::chrono::steady_clock::time_point& until) const;
  void apply(Change& change);  // under file_mutex_
  Status write_list();         // under file_mutex_

  std::filesystem::path dir_;
  const RecordLayout layout_;
  std::function<Records()> loaded_;  // until the writing thread has made version 0
  std::mutex file_mutex_;  // one write at a time, and the list below
  std::deque<Record> list_;  // the newest version applied
  std::uint64_t listed_ = 0;  // its number
  std::uint64_t written_ = 0;  // the newest version written
  std::vector<std::string_view> pieces_;  // the brackets, commas and records of one write

  std::mutex mutex_;
  std::condition_variable wake_, idle_, settled_;
  std::uint64_t handed_ = 0;  // the newest version handed on
  std::uint64_t asked_ = 0;  // the newest version someone waits for: written without the pace
  std::chrono::steady_clock::time_point next_write_{};  // the pace's earliest next write
  std::vector<Change> waiting_;  // in order, from a whole version on
  std::uint64_t stored_ = 0;  // the newest version known to be in the file
  std::uint64_t failed_ = 0;  // the newest version whose write failed
  std::string error_;  // the sentence of that failure
  std::vector<AfterWrite> after_;  // by version
  std::vector<std::pair<AfterWrite, std::string>> after_failed_;  // told of a failed write next
  bool busy_ = false;
  bool stop_ = false;
  bool ended_ = false;  // the writing thread has stopped
  std::thread thread_;
};

// A version handed to a store's writing thread: wait() answers once it is in the file, or the
// sentence of its failed write. Waited for with no lock held.
struct PendingWrite {
  std::shared_ptr<RecordFile> file;
  std::uint64_t version = 0;
  Status wait() const { return file ? file->wait_written(version) : Status{}; }
};

}  // namespace qf::gallery
