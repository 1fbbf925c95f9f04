#pragma once
// Pasting a recent copy back where the user was working: putting a clip on the clipboard,
// bringing the paste target forward and typing Ctrl+V into it, and the paste stack, which
// pastes several clips one press of Alt+Shift+V at a time.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "gallery/clipboard.h"
#include "platform/desktop.h"

namespace qf::gallery {

// The key that pastes the next clip of a waiting paste stack.
inline constexpr std::string_view kPasteStackShortcut = "alt+shift+v";

// Puts one clip on the clipboard: a text as text, a file list as files, a picture read from
// `picture` (its file in the history's images folder) as a PNG. The error is "Picture is
// missing", the picture library's sentence, or one of the clipboard's failure texts.
Status write_clip_to_clipboard(platform::Clipboard& clipboard, const Clip& clip,
                               const std::optional<fs::path>& picture);

// Makes a clipboard write of the program's own while the caller holds the history's lock,
// and notes the sequence number that write made before the lock is let go: the clipboard
// monitor, which takes the same lock to compare, can never see the write before it is known as
// ours, nor take a change another thread or program made right after it for ours.
Status write_as_own(ClipState& state, platform::Clipboard& clipboard, const std::function<Status()>& write);

// Said when a paste finds its window gone or can't bring it back to the front: nothing is
// typed, and what was to be pasted stays on the clipboard.
inline constexpr std::string_view kNotPasted =
    "Copied, not pasted: the window you were working in couldn't be brought back to the front.";

// Said when the paste stack comes to a clip deleted since it began: its turn is used up.
inline constexpr std::string_view kStackClipGone = "Nothing pasted: that clip was deleted from the gallery.";

// Brings `window` to the front, waits (a bounded time) until it has the keyboard focus, and
// types Ctrl+V into it and nowhere else, lifting the modifier keys still held. False, with
// nothing typed, for 0, a window that is gone, or one that doesn't get the focus in time.
// On the caller's thread.
bool send_paste_keys(platform::Clipboard& clipboard, std::uint64_t window);

// Pastes into `window` once the gallery, just told to hide, is out of the way (a bounded wait),
// and says kNotPasted when nothing could be typed. On the caller's thread.
void paste_after_gallery(platform::Platform& platform, std::uint64_t window);

// paste_after_gallery on a short-lived thread of its own; nobody waits for it.
void start_paste_thread(platform::Platform& platform, std::uint64_t window);

// Page command: puts the clip on the clipboard as the program's own write and moves it to the
// front of the history. Holds the history's lock across the clipboard write, so the clipboard
// monitor never sees the write before it is known as ours; answers once the history file is
// written (its failure), with the lock let go. Runs on a worker: the window never waits on it.
Status clip_copy(ClipStore& store, platform::Clipboard& clipboard, std::uint64_t id);

// Page command: as clip_copy, then hides the gallery at once and pastes into the window that
// was in front when the gallery opened, without waiting for the history file; answers once
// that is written, usually before the paste has happened.
Status clip_paste(ClipStore& store, platform::Platform& platform, std::uint64_t id);

// Page command: the clips to paste one after another with Alt+Shift+V, in this order; a stack
// in progress is dropped. Hides the gallery, registers the key and says so.
void clip_stack_start(ClipStore& store, platform::Platform& platform, std::vector<std::uint64_t> ids);

// One press of Alt+Shift+V: pastes the next clip of the stack into the window in front; the
// last one releases the key and says the stack is finished. A press that pastes nothing says
// why in one sentence instead, and uses its clip up. Presses are handled one at a time, so two
// quick presses can't paste out of order. Runs on a thread of its own per press.
void paste_stack_next(ClipStore& store, platform::Platform& platform);

// Registers or releases Alt+Shift+V; failures are ignored.
void set_paste_stack_shortcut(platform::GlobalShortcuts& shortcuts, bool on);

}  // namespace qf::gallery
