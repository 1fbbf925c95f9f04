#pragma once
// The clipboard monitor: every 250 ms it looks whether the clipboard changed and records what
// the user copied in any program, unless the program wrote it itself, recording is off, the
// copying program asked to be left out or is excluded in Settings.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "common/load_gate.h"
#include "common/result.h"
#include "gallery/clipboard.h"
#include "platform/desktop.h"

namespace qf::gallery {

// The settings the monitor reads at each change.
struct MonitorSettings {
  bool record = true;                       // recordClipboard
  std::vector<std::string> excluded_apps;  // lower case, without ".exe"
  bool save_copies = false;                 // saveCopies
};

struct MonitorLinks {
  ClipStore& clips;
  platform::Clipboard& clipboard;
  platform::Events& events;
  // A copy of the settings, taken under their own lock.
  std::function<MonitorSettings()> settings;
  // Keeps a new copy among the saved items while saveCopies is on; empty until saved items
  // can keep copies.
  std::function<void(std::uint64_t id)> keep_copy;
  // The history, read after the monitor starts: copies taken before it is in wait, in order,
  // and are recorded once it is.
  LoadedStore history;
};

class CopyRecorder;

// Copies of the monitor share what it has taken and not yet recorded.
class ClipboardMonitor {
 public:
  // What is on the clipboard now counts as seen: it is never recorded.
  explicit ClipboardMonitor(MonitorLinks links);

  // One look at the clipboard; a change that is skipped is never looked at again. A text or a
  // file list is recorded before this returns unless copies wait to be recorded or the
  // history is not read yet; a picture is
  // decoded and recorded behind, with what follows it waiting in order, so that copies made
  // while a large picture decodes are still taken.
  void pass();
  // Returns once every copy taken so far is recorded.
  void settle();
  // Puts a text on the clipboard for the user (a text received from a phone) and records it
  // as a copy of the user's, as a pass would, in order with the copies taken before: another
  // program's copy that no pass has looked at yet is taken first, before the text covers it,
  // and a change made right after it, before the next pass, doesn't lose it. Answers the
  // write's outcome.
  Status copy_for_user(const std::string& text);
  // Returns once the clipboard may have changed since the last pass, or when `stop` is asked
  // for; at once where changes can't be heard.
  void wait_for_change(std::stop_token stop);

 private:
  struct Looks;
  // One look at the change numbered `seq`; the caller holds the looks' lock.
  void look(std::uint32_t seq);

  MonitorLinks links_;
  std::shared_ptr<Looks> looks_;
  std::shared_ptr<CopyRecorder> recorder_;
};

// The program name as compared with the excluded apps: trailing ".exe", then ".EXE", cut as
// often as they occur.
std::string program_name_without_exe(std::string name);

inline constexpr std::chrono::milliseconds kMonitorPeriod{250};

// The monitor's thread body until `stop`: at most one pass every `period`, made as soon as the
// clipboard changes once the last pass is `period` old; while the clipboard stays as it was,
// the passes that would find nothing are not made. The monitor is made before the thread
// starts, so what counts as already on the clipboard is what was there at that call, not
// whatever is there when the thread first runs. Tests lengthen the period: a busy machine may
// hold their thread longer than 250 ms.
void clipboard_monitor(ClipboardMonitor monitor, std::stop_token stop,
                       std::chrono::milliseconds period = kMonitorPeriod);

}  // namespace qf::gallery
