#include "gallery/clip_monitor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "common/heap.h"
#include "common/panic.h"
#include "common/text.h"
#include "gallery/clip_formats.h"
#include "gallery/paste.h"

namespace qf::gallery {

std::string program_name_without_exe(std::string name) {
  while (name.ends_with(".exe")) name.resize(name.size() - 4);
  while (name.ends_with(".EXE")) name.resize(name.size() - 4);
  return name;
}

// One copy as the monitor took it, with what recording it needs to know.
struct TakenCopy {
  ClipReading reading;
  std::optional<std::string> source;
  bool save_copies = false;
};

namespace {

// Puts a copy into the history. The copy is told of once it is in the history file: one that
// couldn't be written is kept in memory until the next write, but neither announced nor kept
// among the saved items.
void record_copy(const MonitorLinks& links, TakenCopy copy) {
  std::optional<ClipContent> content = decode_clip_content(std::move(copy.reading));
  if (!content) return;
  // A picture's file and thumbnail take a while on a large one: they are made before the
  // history's lock is taken, which the lists and thumbnails the page asks for wait on.
  if (auto image = std::get_if<ImageContent>(&*content)) {
    const fs::path dir = links.clips.with_locked([](ClipState& state) { return state.dir; });
    auto staged = stage_picture(dir, *image);
    if (!staged) {
      std::fprintf(stderr, "quillfern: a copied picture wasn't recorded: %s\n", staged.error().c_str());
      return;
    }
    image->staged = std::move(*staged);
  }
  std::uint64_t before = 0, after = 0, version = 0;
  std::shared_ptr<RecordFile> file;
  const Status added = links.clips.with_locked([&](ClipState& state) {
    before = state.next_id;
    Status done = add_clip(state, std::move(*content), std::move(copy.source));
    after = state.next_id;
    version = state.version;
    file = state.file;
    return done;
  });
  if (!added || !file) return;
  const bool keep = after != before && copy.save_copies && links.keep_copy;
  file->after_written(version, [events = &links.events, keep_copy = keep ? links.keep_copy : nullptr, id = before] {
    events->emit_to("gallery", "clips-changed", nullptr);
    if (keep_copy) keep_copy(id);
  });
}

// Bytes of copies that may wait behind the one being recorded; the monitor waits for room
// beyond that (at least one copy always waits).
constexpr std::size_t kMaxWaitingBytes = 256u << 20;

std::size_t waiting_size(const TakenCopy& copy) {
  if (auto picture = std::get_if<PictureBytes>(&copy.reading)) return picture->bytes.size();
  if (auto text = std::get_if<TextContent>(&copy.reading)) return text->text.size();
  std::size_t size = 0;
  for (const auto& path : std::get<FilesContent>(copy.reading).paths) size += path.native().size();
  return size;
}

// Looks at other programs' copies before the program's own write, while they keep coming: a
// program that changes the clipboard without pause doesn't hold the write for ever.
constexpr int kLooksBeforeOwnWrite = 8;

}  // namespace

// Records taken copies in the order they were taken, pictures on a thread of its own.
class CopyRecorder {
 public:
  explicit CopyRecorder(MonitorLinks links) : links_(std::move(links)) {}
  // Records what still waits, then ends.
  ~CopyRecorder() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  void take(TakenCopy copy) {
    std::unique_lock lock(mutex_);
    if (queue_.empty() && !busy_ && !std::holds_alternative<PictureBytes>(copy.reading) && links_.history.ready()) {
      // Nothing to wait behind: a text is recorded at once, and what comes meanwhile waits.
      busy_ = true;
      lock.unlock();
      catch_panic([&] { record_copy(links_, std::move(copy)); });
      lock.lock();
      busy_ = false;
      changed_.notify_all();
      return;
    }
    changed_.wait(lock, [&] { return queue_.empty() || waiting_bytes_ <= kMaxWaitingBytes; });
    waiting_bytes_ += waiting_size(copy);
    queue_.push_back(std::move(copy));
    if (!worker_.joinable()) worker_ = start_thread([this] { run(); });
    changed_.notify_all();
  }

  void settle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return (!queue_.empty() && !busy_) || (ending_ && queue_.empty()); });
      if (queue_.empty()) return;
      TakenCopy copy = std::move(queue_.front());
      queue_.pop_front();
      waiting_bytes_ -= waiting_size(copy);
      busy_ = true;
      changed_.notify_all();
      lock.unlock();
      // Taken while the history was still being read: it goes in once the history is.
      links_.history.wait();
      catch_panic([&] { record_copy(links_, std::move(copy)); });
      lock.lock();
      busy_ = false;
      changed_.notify_all();
    }
  }

  const MonitorLinks links_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<TakenCopy> queue_;
  std::size_t waiting_bytes_ = 0;
  bool busy_ = false;  // a copy is being recorded, by the worker or at once
  bool ending_ = false;
  std::thread worker_;
};

// What the monitor's copies share: the change last looked at, and one look at a time, so that
// the program's own write never lands between a look and the change it is looking at.
struct ClipboardMonitor::Looks {
  std::mutex mutex;
  std::atomic<std::uint32_t> last_seq;
};

ClipboardMonitor::ClipboardMonitor(MonitorLinks links)
    : links_(std::move(links)),
      looks_(std::make_shared<Looks>()),
      recorder_(std::make_shared<CopyRecorder>(links_)) {
  looks_->last_seq = links_.clipboard.sequence();
}

void ClipboardMonitor::wait_for_change(std::stop_token stop) {
  links_.clipboard.wait_for_change(looks_->last_seq.load(), stop);
}

namespace {

// The program in front, as the copy's source; false when the settings exclude it.
bool find_source(platform::Clipboard& clipboard, const MonitorSettings& settings, std::optional<std::string>& source) {
  source = clipboard.foreground_program();
  if (!source) return true;
  *source = program_name_without_exe(std::move(*source));
  const std::string lowered = utf8_lower(*source);
  return std::find(settings.excluded_apps.begin(), settings.excluded_apps.end(), lowered) == settings.excluded_apps.end();
}

}  // namespace

void ClipboardMonitor::pass() {
  std::lock_guard lock(looks_->mutex);
  look(links_.clipboard.sequence());
}

void ClipboardMonitor::look(std::uint32_t seq) {
  if (seq == looks_->last_seq) return;
  const bool own = links_.clips.with_locked([&](ClipState& state) {
    looks_->last_seq = seq;
    return state.own_seq == seq;
  });
  if (own) return;
  const MonitorSettings settings = links_.settings();
  if (!settings.record) return;

  // One reading of the offered formats serves the markers and the content.
  const std::vector<std::string> formats = links_.clipboard.formats();
  if (has_private_marker(formats)) return;

  std::optional<std::string> source;
  if (!find_source(links_.clipboard, settings, source)) return;

  std::optional<ClipReading> reading = read_clip_content(links_.clipboard, formats);
  if (!reading) return;
  recorder_->take(TakenCopy{std::move(*reading), std::move(source), settings.save_copies});
  // Each copy leaves the reading, the history's and the saved items' writes in the arenas of
  // the threads that made them: handed back once the copies stop.
  give_back_freed_memory_soon();
}

void ClipboardMonitor::settle() { recorder_->settle(); }

Status ClipboardMonitor::copy_for_user(const std::string& text) {
  // Held to the end: a pass after the write takes what follows the text only once it is taken.
  std::lock_guard lock(looks_->mutex);
  // A copy another program made since the last pass would be gone once the text replaces it:
  // it is taken first. The write is made only if nothing changed since that look (a copy made
  // the moment before it, however late heard, is looked at and the write tried again), up to
  // a few times: a program that changes the clipboard without pause doesn't hold it for ever.
  // Written as the program's own, so that no pass takes it again, or takes a change made right
  // after it for it: it is recorded here, as a pass would record it.
  for (int i = 0;; ++i) {
    const std::uint32_t seq = links_.clipboard.heard_sequence();
    if (seq != looks_->last_seq) look(seq);
    if (i + 1 == kLooksBeforeOwnWrite) {
      QF_CHECK(links_.clips.with_locked([&](ClipState& state) {
        return write_as_own(state, links_.clipboard, [&] { return links_.clipboard.write_text(text); });
      }));
      break;
    }
    const Result<bool> written = links_.clips.with_locked([&](ClipState& state) -> Result<bool> {
      auto done = links_.clipboard.write_text_unless_changed(text, looks_->last_seq);
      if (done && *done) state.own_seq = links_.clipboard.written_sequence();
      return done;
    });
    if (!written) return fail(written.error());
    if (*written) break;
  }
  const MonitorSettings settings = links_.settings();
  if (!settings.record) return {};
  std::optional<std::string> source;
  if (!find_source(links_.clipboard, settings, source)) return {};
  // The text as a program pasting it reads it.
  std::string copied = text.substr(0, text.find('\0'));
  if (!is_valid_utf8(copied) || trim_white_space(copied).empty()) return {};
  recorder_->take(TakenCopy{TextContent{std::move(copied)}, std::move(source), settings.save_copies});
  return {};
}

void clipboard_monitor(ClipboardMonitor monitor, std::stop_token stop, std::chrono::milliseconds period) {
  using namespace std::chrono;
  std::mutex mutex;
  std::condition_variable_any wake;
  auto last = steady_clock::now() - period;
  for (;;) {
    // A pass finds nothing before the clipboard changes: instead of waking every period for
    // nothing, wait for a change. A change after a quiet spell is looked at at once; one that
    // follows a pass closely waits out the rest of its period, so that the copies made in that
    // time make one pass, on the last of them.
    monitor.wait_for_change(stop);
    if (stop.stop_requested()) return;
    if (const auto due = last + period; steady_clock::now() < due) {
      std::unique_lock lock(mutex);
      if (wake.wait_until(lock, stop, due, [] { return false; })) return;
      if (stop.stop_requested()) return;
    }
    monitor.pass();
    last = steady_clock::now();
  }
}

}  // namespace qf::gallery
