#include "gallery/history_file.h"

#include <algorithm>
#include <cstdio>

#include "common/panic.h"
#include "common/store_file.h"

namespace qf::gallery {

HistoryFile::HistoryFile(std::filesystem::path dir) : dir_(std::move(dir)) {
  thread_ = start_thread([this] { run(); });
}

HistoryFile::~HistoryFile() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void HistoryFile::apply(Change& change) {
  if (change.version <= listed_) return;  // a newer version was applied already
  if (change.whole) {
    list_.assign(change.whole->begin(), change.whole->end());
  } else {
    if (change.version != listed_ + 1) panic("history edits out of order");
    for (auto& edit : change.edits) {
      if (edit.record) {
        if (edit.at > list_.size()) panic("history edit past the end");
        list_.insert(list_.begin() + static_cast<std::ptrdiff_t>(edit.at), std::move(edit.record));
      } else {
        if (edit.at >= list_.size()) panic("history edit past the end");
        list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(edit.at));
      }
    }
  }
  listed_ = change.version;
}

Status HistoryFile::write_list() {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return fail(os_error_text(ec.value()));
  // The records are written where they lie: 25 MB of thumbnails is never copied into a buffer.
  pieces_.clear();
  pieces_.push_back("[");
  for (std::size_t i = 0; i < list_.size(); ++i) {
    if (i) pieces_.push_back(",");
    pieces_.push_back(*list_[i]);
  }
  pieces_.push_back("]");
  QF_CHECK(write_file_through(dir_ / "history.json", dir_ / "history.json.tmp", pieces_));
  written_ = listed_;
  return {};
}

Status HistoryFile::write(std::uint64_t version, const Records& records) {
  {
    // Whatever still waits is older than this version.
    std::lock_guard lock(mutex_);
    handed_ = std::max(handed_, version);
    std::erase_if(waiting_, [&](const Change& c) { return c.version <= version; });
  }
  Status written;
  std::uint64_t listed = 0;
  {
    std::lock_guard lock(file_mutex_);
    Change change{version, records, {}};
    apply(change);
    if (written_ < listed_) written = write_list();
    listed = listed_;
  }
  {
    std::lock_guard lock(mutex_);
    settle(listed, bool(written));
  }
  // What waits for this write runs on the writing thread: the caller may hold locks it takes.
  wake_.notify_all();
  return written;
}

void HistoryFile::settle(std::uint64_t version, bool written) {
  if (written) {
    stored_ = std::max(stored_, version);
  } else {
    failed_ = std::max(failed_, version);
    std::erase_if(after_, [&](const AfterWrite& a) { return a.version <= version; });
  }
}

bool HistoryFile::after_due() const { return !after_.empty() && after_.front().version <= stored_; }

void HistoryFile::after_written(std::uint64_t version, std::function<void()> then) {
  {
    std::lock_guard lock(mutex_);
    // Its write may have failed before the caller got here.
    if (version <= failed_ && version > stored_) return;
    auto at = std::upper_bound(after_.begin(), after_.end(), version,
                               [](std::uint64_t v, const AfterWrite& a) { return v < a.version; });
    after_.insert(at, {version, std::move(then)});
  }
  wake_.notify_all();
}

void HistoryFile::hand_on(Change change) {
  {
    std::lock_guard lock(mutex_);
    if (change.whole) {
      waiting_.clear();  // nothing older is needed any more
    } else if (change.version != handed_ + 1) {
      panic("history edits out of order");
    }
    handed_ = change.version;
    waiting_.push_back(std::move(change));
  }
  wake_.notify_all();
}

void HistoryFile::write_behind(std::uint64_t version, Records records) {
  hand_on(Change{version, std::move(records), {}});
}

void HistoryFile::write_behind(std::uint64_t version, std::vector<RecordEdit> edits) {
  hand_on(Change{version, std::nullopt, std::move(edits)});
}

void HistoryFile::flush() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return waiting_.empty() && !busy_ && !after_due(); });
}

void HistoryFile::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stop_ || !waiting_.empty() || after_due(); });
    if (stop_ && waiting_.empty()) break;  // stopping with nothing left to write
    std::vector<Change> changes = std::move(waiting_);
    waiting_.clear();
    busy_ = true;
    lock.unlock();
    if (!changes.empty()) {
      bool ok = true;
      std::uint64_t listed = 0;
      {
        std::lock_guard file_lock(file_mutex_);
        for (auto& change : changes) apply(change);
        if (written_ < listed_) {
          Status written = write_list();
          ok = bool(written);
          if (!ok) std::fprintf(stderr, "quillfern: couldn't write the clipboard history: %s\n", written.error().c_str());
        }
        listed = listed_;
      }
      changes.clear();
      lock.lock();
      settle(listed, ok);
      lock.unlock();
    }
    // Run with no lock held: they may take the history's. Not once the program ends: what
    // they would tell may be gone.
    lock.lock();
    std::vector<AfterWrite> due;
    while (!stop_ && after_due()) {
      due.push_back(std::move(after_.front()));
      after_.erase(after_.begin());
    }
    lock.unlock();
    for (auto& a : due) a.then();
    lock.lock();
    busy_ = false;
    idle_.notify_all();
  }
}

}  // namespace qf::gallery
