#include "gallery/clip_monitor.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "common/text.h"
#include "gallery/clip_formats.h"

namespace qf::gallery {

std::string program_name_without_exe(std::string name) {
  while (name.ends_with(".exe")) name.resize(name.size() - 4);
  while (name.ends_with(".EXE")) name.resize(name.size() - 4);
  return name;
}

ClipboardMonitor::ClipboardMonitor(MonitorLinks links)
    : links_(std::move(links)), last_seq_(links_.clipboard.sequence()) {}

void ClipboardMonitor::pass() {
  const std::uint32_t seq = links_.clipboard.sequence();
  if (seq == last_seq_) return;
  const bool own = links_.clips.with_locked([&](ClipState& state) {
    last_seq_ = seq;
    return state.own_seq == seq;
  });
  if (own) return;
  const MonitorSettings settings = links_.settings();
  if (!settings.record) return;

  // One reading of the offered formats serves the markers and the content.
  const std::vector<std::string> formats = links_.clipboard.formats();
  if (has_private_marker(formats)) return;

  std::optional<std::string> source = links_.clipboard.foreground_program();
  if (source) {
    *source = program_name_without_exe(std::move(*source));
    const std::string lowered = utf8_lower(*source);
    if (std::find(settings.excluded_apps.begin(), settings.excluded_apps.end(), lowered) != settings.excluded_apps.end())
      return;
  }

  std::optional<ClipContent> content = read_clip_content(links_.clipboard, formats);
  if (!content) return;

  std::uint64_t before = 0, after = 0, version = 0;
  std::shared_ptr<HistoryFile> file;
  const Status added = links_.clips.with_locked([&](ClipState& state) {
    before = state.next_id;
    Status done = add_clip(state, std::move(*content), std::move(source));
    after = state.next_id;
    version = state.version;
    file = state.file;
    return done;
  });
  if (!added || !file) return;
  // The copy is told of once it is in the history file: one that couldn't be written is kept in
  // memory until the next write, but neither announced nor kept among the saved items.
  const bool keep = after != before && settings.save_copies && links_.keep_copy;
  file->after_written(version, [events = &links_.events, keep_copy = keep ? links_.keep_copy : nullptr, id = before] {
    events->emit_to("gallery", "clips-changed", nullptr);
    if (keep_copy) keep_copy(id);
  });
}

void clipboard_monitor(ClipboardMonitor monitor, std::stop_token stop) {
  using namespace std::chrono;
  constexpr milliseconds kPeriod{250};
  std::mutex mutex;
  std::condition_variable_any wake;
  auto last = steady_clock::now() - kPeriod;
  for (;;) {
    // A pass finds nothing before the clipboard changes: instead of waking every 250 ms for
    // nothing, wait for a change. A change after a quiet spell is looked at at once; one that
    // follows a pass closely waits out the rest of its 250 ms, so that the copies made in that
    // time make one pass, on the last of them.
    monitor.wait_for_change(stop);
    if (stop.stop_requested()) return;
    if (const auto due = last + kPeriod; steady_clock::now() < due) {
      std::unique_lock lock(mutex);
      if (wake.wait_until(lock, stop, due, [] { return false; })) return;
      if (stop.stop_requested()) return;
    }
    monitor.pass();
    last = steady_clock::now();
  }
}

}  // namespace qf::gallery
