#pragma once
// Notes (saved items of kind text) with their fill-ins, and keeping a copy from the clipboard
// history among the saved items.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "gallery/clipboard.h"
#include "gallery/snippets.h"
#include "platform/desktop.h"

namespace qf::gallery {

// Changes the name and text of the item with `id`, or adds a note (a new id) when no item has
// it. A blank name is taken from the text's first line, cut to 40 characters. The caller holds
// the lock. Returns the note's id; the error is "A snippet needs some text" or the write's.
Result<std::uint64_t> make_snippet(Snippets& snippets, std::optional<std::uint64_t> id,
                                   std::string_view name, std::string_view text);

// The text with "{date}", "{isodate}", "{time}", "{weekday}" (in English) and "{clipboard}"
// replaced, from the local time and clipboard text given.
std::string expand_snippet_placeholders(std::string text, const std::tm& local,
                                        std::string_view clipboard);

// The local date and time now.
std::tm local_now();

// Keeps the clip with `id` among the saved items: a text as a note, a picture as a picture
// item, files as file items. An automatic call keeps no blank text and no second note of the
// same text, and then answers an empty message. Answers before the list is written, and
// announces "saved-changed" once what was kept is in the file.
Result<std::string> save_clip_copy(ClipStore& clips, SnippetStore& snippets, platform::Events& events,
                                   std::uint64_t id, bool automatic);

// --- Commands ---

// The event that tells a window, with the sentence as its payload, that a change it made
// couldn't be written to "snippets.json" (it stays in memory until the next write).
inline constexpr std::string_view saved_write_failed = "saved-write-failed";

// make_snippet under the lock: answers the note's id once it is in the list, before the list is
// written. "saved-changed" follows the write, or saved_write_failed with its sentence to `window`,
// the window that saved.
Result<std::uint64_t> saved_note(SnippetStore& snippets, platform::Events& events, const std::string& window,
                                 std::optional<std::uint64_t> id, std::string_view name,
                                 std::string_view text);

// Puts a saved item on the clipboard as the program's own write (a note with its fill-ins
// expanded now), and with `paste` hides the gallery at once and pastes into the paste target.
// Returns before the paste has happened.
Status saved_paste(ClipStore& clips, SnippetStore& snippets, platform::Platform& platform,
                   std::uint64_t id, bool paste);

// save_clip_copy kept by hand: answers once the item is in the list, before it is written.
// "saved-changed" follows the write, or saved_write_failed with its sentence.
Result<std::string> saved_from_clip(ClipStore& clips, SnippetStore& snippets,
                                    platform::Events& events, std::uint64_t id);

}  // namespace qf::gallery
