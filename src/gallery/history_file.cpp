/*
 * Callers queue numbered versions through hand_on(), and one thread in run() takes the whole
 * queue, folds it into list_ with apply(), writes the result with write_list() and records the
 * outcome with settle(). mutex_ guards the queue, the version counters and the callbacks; it is
 * released during disk work, which runs under file_mutex_, so handing on a change doesn't wait for
 * a write. Three condition variables part the sleepers: wake_ for the thread, settled_ for
 * wait_written() and idle_ for flush().
 */
#include "gallery/history_file.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/panic.h"
#include "common/store_file.h"

namespace qf::gallery {

// While copies stream in, a large history goes out at most every 2 s rather than whole at each:
// the gallery hears of a copy, and keeps it in Saved, once it is written, which no one should
// wait for longer.
RecordLayout history_layout() {
  RecordLayout layout{"history.json", "history.json.tmp"};
  layout.pace = 5e6;
  layout.longest_wait = 2;
  return layout;
}

RecordFile::RecordFile(std::filesystem::path dir, RecordLayout layout, std::function<Records()> loaded)
    : dir_(std::move(dir)), layout_(std::move(layout)), loaded_(std::move(loaded)) {
  busy_ = bool(loaded_);  // flush() waits for version 0 as well
  // Started last, because the thread reads the other members at once; busy_ is set above without
  // the lock for the same reason.
  thread_ = start_thread([this] { run(); });
}

// With stop_ set, write_due() ignores the pace, so the thread writes what is queued before run()
// returns. Callbacks still pending by then are dropped.
RecordFile::~RecordFile() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

// Each edit's position counts in the list as the edits before it left it: on a, b, c, taking out 0
// and then putting x in at 0 gives x, b, c. Putting in at the size appends, while taking out needs
// an existing position. Records are moved out of the change, so it can be applied only once.
void RecordFile::apply(Change& change) {
  if (change.version <= listed_) return;  // a newer version was applied already
  if (change.whole) {
    list_.assign(change.whole->begin(), change.whole->end());
  } else {
    if (change.version != listed_ + 1) panic("store edits out of order");
    for (auto& edit : change.edits) {
      if (edit.record) {
        if (edit.at > list_.size()) panic("store edit past the end");
        list_.insert(list_.begin() + static_cast<std::ptrdiff_t>(edit.at), std::move(edit.record));
      } else {
        if (edit.at >= list_.size()) panic("store edit past the end");
        list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(edit.at));
      }
    }
  }
  listed_ = change.version;
}

Status RecordFile::write_list() {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  // Leaves written_ behind listed_, so the next change handed on writes the full list, with what
  // this write should have stored.
  if (ec) return fail(os_error_text(ec.value()));
  // The records are written where they lie: 25 MB of thumbnails is never copied into a buffer.
  pieces_.clear();
  if (list_.empty()) {
    pieces_.push_back(layout_.empty);
  } else {
    // The pieces are views into layout_ and the records, so list_ must not change until the write
    // is over; file_mutex_ sees to that. With the default layout, records a and b give "[", a,
    // ",", b, "]".
    pieces_.push_back(layout_.open);
    for (std::size_t i = 0; i < list_.size(); ++i) {
      if (i) pieces_.push_back(layout_.separator);
      pieces_.push_back(*list_[i]);
    }
    pieces_.push_back(layout_.close);
  }
  const auto path = dir_ / layout_.name;
  QF_CHECK(layout_.temp.empty() ? write_file_atomic(path, pieces_) : write_file_through(path, dir_ / layout_.temp, pieces_));
  written_ = listed_;
  return {};
}

void RecordFile::settle(std::uint64_t version, const Status& written) {
  if (written) {
    stored_ = std::max(stored_, version);
  } else {
    failed_ = std::max(failed_, version);
    error_ = written.error();
    auto failed = std::partition(after_.begin(), after_.end(), [&](const AfterWrite& a) { return a.version > version; });
    for (auto it = failed; it != after_.end(); ++it) after_failed_.emplace_back(std::move(*it), error_);
    after_.erase(failed, after_.end());
  }
  settled_.notify_all();
}

bool RecordFile::after_due() const {
  return !after_failed_.empty() || (!after_.empty() && after_.front().version <= stored_);
}

// `until` is set only when the pace holds a change back. run() relies on it staying untouched
// otherwise, as that is how it knows to sleep without a time limit.
bool RecordFile::write_due(std::chrono::steady_clock::time_point& until) const {
  if (waiting_.empty()) return false;
  if (stop_ || asked_ > stored_ || layout_.pace <= 0) return true;
  until = next_write_;
  return std::chrono::steady_clock::now() >= next_write_;
}

void RecordFile::after_written(std::uint64_t version, std::function<void()> then) {
  after_settled(version, [then = std::move(then)](const Status& written) {
    if (written) then();
  });
}

void RecordFile::after_settled(std::uint64_t version, std::function<void(const Status&)> then) {
  std::optional<std::string> failure;
  {
    std::lock_guard lock(mutex_);
    // Its write may have failed before the caller got here.
    if (version <= failed_ && version > stored_) {
      failure = error_;
    } else {
      auto at = std::upper_bound(after_.begin(), after_.end(), version,
                                 [](std::uint64_t v, const AfterWrite& a) { return v < a.version; });
      after_.insert(at, {version, std::move(then)});
    }
  }
  // Called after the lock is released, so `then` may use this object again.
  if (failure) {
    then(fail(std::move(*failure)));
    return;
  }
  // The version may be stored already; the thread then has to wake to run the callback, though
  // nothing waits to be written.
  wake_.notify_all();
}

void RecordFile::write_soon(std::uint64_t version) {
  std::lock_guard lock(mutex_);
  if (version > stored_ && version > failed_ && version > asked_) {
    asked_ = version;
    wake_.notify_all();
  }
}

Status RecordFile::wait_written(std::uint64_t version) {
  // Must come before the lock below, since write_soon() takes the same mutex_.
  write_soon(version);  // someone waits: not held back by the pace
  std::unique_lock lock(mutex_);
  settled_.wait(lock, [&] { return stored_ >= version || failed_ >= version || ended_; });
  // Success is tested first: if version 5 failed and 6 has been written since, the file holds a
  // later version and the wait for 5 succeeds.
  if (stored_ >= version) return {};
  return fail(error_.empty() ? std::string("The program is ending") : error_);
}

void RecordFile::hand_on(Change change) {
  {
    std::lock_guard lock(mutex_);
    // A whole version may skip numbers, but edits must follow handed_ directly. The test isn't
    // against listed_, which lags while older changes are still queued.
    if (change.whole) {
      waiting_.clear();  // nothing older is needed any more
    } else if (change.version != handed_ + 1) {
      panic("store edits out of order");
    }
    handed_ = change.version;
    waiting_.push_back(std::move(change));
  }
  wake_.notify_all();
}

void RecordFile::write_behind(std::uint64_t version, Records records) {
  hand_on(Change{version, std::move(records), {}});
}

void RecordFile::write_behind(std::uint64_t version, std::vector<RecordEdit> edits) {
  hand_on(Change{version, std::nullopt, std::move(edits)});
}

// Raising asked_ lifts the pace for all that was handed on. Not to be called from a callback on
// the writing thread: busy_ is set while those run, so the wait would not end.
void RecordFile::flush() {
  std::unique_lock lock(mutex_);
  asked_ = std::max(asked_, handed_);
  wake_.notify_all();
  idle_.wait(lock, [this] { return waiting_.empty() && !busy_ && !after_due(); });
}

void RecordFile::run() {
  if (loaded_) {
    // Made here, with no lock of the store held, however long the list.
    Records loaded = loaded_();
    {
      std::lock_guard file_lock(file_mutex_);
      if (listed_ == 0) list_.assign(std::make_move_iterator(loaded.begin()), std::make_move_iterator(loaded.end()));
    }
    loaded = {};
    std::lock_guard lock(mutex_);
    loaded_ = nullptr;
    busy_ = false;
    idle_.notify_all();
  }
  std::unique_lock lock(mutex_);
  while (true) {
    while (true) {
      auto until = std::chrono::steady_clock::time_point::max();
      if (write_due(until) || after_due() || (stop_ && waiting_.empty())) break;
      if (until == std::chrono::steady_clock::time_point::max()) wake_.wait(lock);
      else wake_.wait_until(lock, until);
    }
    if (stop_ && waiting_.empty()) break;  // stopping with nothing left to write
    std::chrono::steady_clock::time_point until;
    std::vector<Change> changes;
    // Asked again because the thread may have woken only for a callback, with the pace still
    // holding the changes back.
    if (write_due(until)) {  // else only what runs after a write is due
      changes = std::move(waiting_);
      waiting_.clear();
    }
    // Set before unlocking: the queue is empty now, and flush() would otherwise return in the
    // middle of the write.
    busy_ = true;
    lock.unlock();
    if (!changes.empty()) {
      Status written;
      std::uint64_t listed = 0;
      std::size_t bytes = 0;
      const auto began = std::chrono::steady_clock::now();
      {
        std::lock_guard file_lock(file_mutex_);
        // Queued versions 6, 7 and 8 are all applied first and cost a single write, of 8.
        for (auto& change : changes) apply(change);
        if (written_ < listed_) {
          written = write_list();
          for (auto piece : pieces_) bytes += piece.size();
          if (!written)
            std::fprintf(stderr, "quillfern: couldn't write %s: %s\n", layout_.name.c_str(), written.error().c_str());
        }
        listed = listed_;
      }
      changes.clear();
      lock.lock();
      if (layout_.pace > 0) {
        double wait = static_cast<double>(bytes) / layout_.pace;
        // Counted from the start of the write, so the write's own time is part of the wait. With
        // history_layout(), 5 MB gives 1 s, and 25 MB would give 5 s but is held to 2.
        if (layout_.longest_wait > 0) wait = std::min(wait, layout_.longest_wait);
        next_write_ = began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(wait));
      }
      settle(listed, written);
      lock.unlock();
    }
    // Run with no lock held: they may take the store's. Not once the program ends: what
    // they would tell may be gone.
    lock.lock();
    std::vector<AfterWrite> due;
    std::vector<std::pair<AfterWrite, std::string>> failed;
    if (!stop_) failed = std::exchange(after_failed_, {});
    while (!stop_ && !after_.empty() && after_.front().version <= stored_) {
      due.push_back(std::move(after_.front()));
      after_.erase(after_.begin());
    }
    lock.unlock();
    for (auto& [a, error] : failed) a.then(fail(std::move(error)));
    for (auto& a : due) a.then(Status{});
    lock.lock();
    busy_ = false;
    idle_.notify_all();
  }
  // Releases those in wait_written() whose version will no longer be written.
  ended_ = true;
  settled_.notify_all();
}

}  // namespace qf::gallery
