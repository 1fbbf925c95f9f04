#include "gallery/history_file.h"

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

Status HistoryFile::write_locked(std::uint64_t version, const Records& records) {
  if (version < written_) return {};  // a newer version is on disk already
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return fail(os_error_text(ec.value()));
  // The records are written where they lie: 25 MB of thumbnails is never copied into a buffer.
  pieces_.clear();
  pieces_.push_back("[");
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) pieces_.push_back(",");
    pieces_.push_back(*records[i]);
  }
  pieces_.push_back("]");
  QF_CHECK(write_file_through(dir_ / "history.json", dir_ / "history.json.tmp", pieces_));
  written_ = version;
  return {};
}

Status HistoryFile::write(std::uint64_t version, const Records& records) {
  std::lock_guard lock(file_mutex_);
  return write_locked(version, records);
}

void HistoryFile::write_behind(std::uint64_t version, Records records) {
  {
    std::lock_guard lock(mutex_);
    waiting_.emplace(version, std::move(records));
  }
  wake_.notify_all();
}

void HistoryFile::flush() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return !waiting_ && !busy_; });
}

void HistoryFile::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stop_ || waiting_; });
    if (!waiting_) break;  // stopping with nothing left
    auto [version, records] = std::move(*waiting_);
    waiting_.reset();
    busy_ = true;
    lock.unlock();
    Status written = write(version, records);
    if (!written) std::fprintf(stderr, "quillfern: couldn't write the clipboard history: %s\n", written.error().c_str());
    records.clear();
    lock.lock();
    busy_ = false;
    idle_.notify_all();
  }
}

}  // namespace qf::gallery
