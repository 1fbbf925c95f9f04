#include "gallery/paste.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/panic.h"
#include "files/images/images.h"
#include "gallery/gallery_window.h"

namespace qf::gallery {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a paste waits for its window to have the focus, asking the window manager again now
// and then, and for the gallery to be hidden. A window manager hands the focus over within
// moments; a busy machine may take a second or two.
constexpr milliseconds kFocusWait{3000};
constexpr milliseconds kAskAgain{500};
constexpr milliseconds kHideWait{1500};
constexpr milliseconds kFocusPoll{10};

// A clip and where its picture lies, copied out of the history under its lock.
struct ChosenClip {
  Clip clip;
  std::optional<fs::path> picture;
};

std::optional<ChosenClip> find_clip(const ClipState& state, std::uint64_t id) {
  for (const auto& clip : state.clips)
    if (clip.id == id) return ChosenClip{clip, clip_picture_path(state, clip)};
  return std::nullopt;
}

// The picture file decoded and encoded again as an 8-bit RGBA PNG: a file that is no longer a
// picture fails here, before the clipboard changes.
Result<std::string> picture_png(const fs::path& path) {
  QF_TRY(loaded, load_picture(path));
  try {
    const Picture& picture = loaded.picture;
    std::vector<std::uint8_t> rgba = rgba8_pixels(picture);
    return encode_png(picture_from_pixels(picture.width(), picture.height(), 4, rgba));
  } catch (const std::exception& e) {
    return fail("Couldn't read the picture: {}", e.what());
  }
}

// The paste stack's presses, one at a time.
std::mutex& stack_presses() {
  static std::mutex presses;
  return presses;
}

}  // namespace

Status write_clip_to_clipboard(platform::Clipboard& clipboard, const Clip& clip,
                               const std::optional<fs::path>& picture) {
  switch (clip.kind) {
    case ClipKind::Text:
      return clipboard.write_text(clip.text);
    case ClipKind::Files: {
      std::vector<fs::path> files(clip.files.begin(), clip.files.end());
      return clipboard.write_files(files);
    }
    case ClipKind::Image: {
      if (!clip.image || !picture) return fail("Picture is missing");
      QF_TRY(png, picture_png(*picture));
      return clipboard.write_picture(png);
    }
  }
  return fail(platform::clipboard_error::unknown("unknown clip kind"));
}

Status write_as_own(ClipState& state, platform::Clipboard& clipboard, const std::function<Status()>& write) {
  QF_CHECK(write());
  // This write's own number: a change another thread or program made since is not ours.
  state.own_seq = clipboard.written_sequence();
  return {};
}

bool send_paste_keys(platform::Clipboard& clipboard, std::uint64_t window) {
  const auto start = Clock::now();
  if (!clipboard.activate_window(window)) return false;
  auto asked = start;
  // The keys wait for the state, not for a time: the window may have the focus at once, or
  // only once the window manager has handed it over; and another window may take it meanwhile,
  // whereupon it is asked for again.
  for (;;) {
    if (clipboard.has_focus(window) && clipboard.type_paste_keys(window)) return true;
    const auto now = Clock::now();
    if (now - start >= kFocusWait) return false;
    if (now - asked >= kAskAgain) {
      if (!clipboard.activate_window(window)) return false;
      asked = now;
    }
    std::this_thread::sleep_for(kFocusPoll);
  }
}

void paste_after_gallery(platform::Platform& platform, std::uint64_t window) {
  // Hidden, it can't hold the focus the paste waits for, nor take it back.
  const auto until = Clock::now() + kHideWait;
  while (gallery_shown(platform) && Clock::now() < until)
    std::this_thread::sleep_for(kFocusPoll);
  if (!send_paste_keys(platform.clipboard, window)) platform.notifier.notify("Quillfern", std::string(kNotPasted));
}

void start_paste_thread(platform::Platform& platform, std::uint64_t window) {
  start_thread([&platform, window] { paste_after_gallery(platform, window); }).detach();
}

Status clip_copy(ClipStore& store, platform::Clipboard& clipboard, std::uint64_t id) {
  QF_TRY(bumped, store.with_locked([&](ClipState& state) -> Result<PendingWrite> {
    auto chosen = find_clip(state, id);
    if (!chosen) return fail("That clip is gone");
    QF_CHECK(write_as_own(state, clipboard,
                          [&] { return write_clip_to_clipboard(clipboard, chosen->clip, chosen->picture); }));
    return clip_bump(state, id);
  }));
  return bumped.wait();
}

Status clip_paste(ClipStore& store, platform::Platform& platform, std::uint64_t id) {
  PendingWrite bumped;
  QF_TRY(target, store.with_locked([&](ClipState& state) -> Result<std::uint64_t> {
    auto chosen = find_clip(state, id);
    if (!chosen) return fail("That clip is gone");
    QF_CHECK(write_as_own(state, platform.clipboard, [&] {
      return write_clip_to_clipboard(platform.clipboard, chosen->clip, chosen->picture);
    }));
    bumped = clip_bump(state, id);
    return state.target;
  }));
  // The clipboard holds the clip: the paste doesn't wait for the history file, and a write
  // that fails is answered afterwards.
  hide_gallery_now(platform);
  start_paste_thread(platform, target);
  return bumped.wait();
}

void clip_stack_start(ClipStore& store, platform::Platform& platform, std::vector<std::uint64_t> ids) {
  const std::size_t count = ids.size();
  store.with_locked([&](ClipState& state) { state.stack.assign(ids.begin(), ids.end()); });
  hide_gallery_now(platform);
  set_paste_stack_shortcut(platform.shortcuts, true);
  platform.notifier.notify(
      "Quillfern", fmt::format("Paste stack ready: press Alt+Shift+V to paste each of the {} items in turn.", count));
}

void paste_stack_next(ClipStore& store, platform::Platform& platform) {
  std::lock_guard press(stack_presses());
  struct Next {
    std::optional<ChosenClip> chosen;
    bool empty = false;
    bool last = false;
  };
  Next next = store.with_locked([](ClipState& state) {
    Next n;
    if (state.stack.empty()) {
      n.empty = true;
      return n;
    }
    std::uint64_t id = state.stack.front();
    state.stack.pop_front();
    n.last = state.stack.empty();
    n.chosen = find_clip(state, id);
    return n;
  });
  if (next.empty) {
    set_paste_stack_shortcut(platform.shortcuts, false);
    return;
  }
  // Each press that pastes nothing says why, and the stack is finished only by a paste: a
  // press after a failed last one lets the key go, silently.
  if (!next.chosen) {
    platform.notifier.notify("Quillfern", std::string(kStackClipGone));
    return;
  }
  const Status written = store.with_locked([&](ClipState& state) {
    return write_as_own(state, platform.clipboard, [&] {
      return write_clip_to_clipboard(platform.clipboard, next.chosen->clip, next.chosen->picture);
    });
  });
  if (!written) {
    platform.notifier.notify("Quillfern", written.error());
    return;
  }
  // Into whatever window is in front now: the user has gone on working since the stack began.
  if (!send_paste_keys(platform.clipboard, platform.clipboard.foreground_window())) {
    platform.notifier.notify("Quillfern", std::string(kNotPasted));
    return;
  }
  if (next.last) {
    set_paste_stack_shortcut(platform.shortcuts, false);
    platform.notifier.notify("Quillfern", "Paste stack finished.");
  }
}

void set_paste_stack_shortcut(platform::GlobalShortcuts& shortcuts, bool on) {
  const std::string keys(kPasteStackShortcut);
  if (on) {
    if (!shortcuts.is_registered(keys)) (void)shortcuts.register_keys(keys);
  } else {
    (void)shortcuts.unregister_keys(keys);
  }
}

}  // namespace qf::gallery
