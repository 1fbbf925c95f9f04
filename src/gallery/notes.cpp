#include "gallery/notes.h"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "common/os_file.h"
#include "common/store_file.h"
#include "common/text.h"
#include "files/images/images.h"
#include "gallery/gallery_window.h"
#include "gallery/paste.h"
#include "gallery/previews.h"

namespace qf::gallery {

namespace {

constexpr std::size_t kNameChars = 40;

// The text up to its first line feed, a carriage return before it dropped.
std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The first `count` Unicode scalar values of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    do ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80);
  }
  return text.substr(0, at);
}

std::string name_from_text(std::string_view trimmed_text) {
  std::string_view line = trim_white_space(first_line(trimmed_text));
  if (count_chars(line) <= kNameChars) return std::string(line);
  return std::string(first_chars(line, kNameChars)) + "\u2026";
}

void replace_all(std::string& text, std::string_view token, std::string_view value) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(token, from)) != std::string::npos; from = at + token.size()) {
    out.append(text, from, at - from);
    out.append(value);
  }
  if (from == 0) return;
  out.append(text, from);
  text = std::move(out);
}

struct ClipCopy {
  Clip clip;
  std::optional<fs::path> picture;
};

// A picture clip's picture as it will be kept: read and decoded before the saved items' lock
// is taken.
struct PictureToKeep {
  Rgba8Png plain;
  std::string png;
};

Result<PictureToKeep> read_picture_to_keep(const ClipCopy& copy) {
  if (!copy.clip.image || !copy.picture) return fail("Picture is missing");
  // The history keeps 8-bit RGBA PNGs, which are kept again as they are, without the general
  // decoder and a new encoding; anything else takes the long way.
  std::optional<Rgba8Png> plain;
  std::string png;
  if (auto bytes = read_whole_file(*copy.picture))
    if (auto decoded = decode_rgba8_png(*bytes); decoded && *decoded && (*decoded)->rgba_file) {
      plain = std::move(**decoded);
      png = png_without_metadata(std::move(*bytes));
    }
  if (!plain) {
    QF_TRY(loaded, load_picture(*copy.picture));
    const Picture& decoded = loaded.picture;
    std::vector<std::uint8_t> rgba = rgba8_pixels(decoded);
    QF_TRY(encoded, encode_png(picture_from_pixels(decoded.width(), decoded.height(), 4, rgba)));
    plain = Rgba8Png{decoded.width(), decoded.height(), std::move(rgba), true};
    png = std::move(encoded);
  }
  return PictureToKeep{std::move(*plain), std::move(png)};
}

// Keeps the picture as a PNG named after the new item's id in the saved folder.
Result<std::string> keep_picture(Snippets& snippets, const PictureToKeep& picture) {
  const Rgba8Png* plain = &picture.plain;
  const std::string& png = picture.png;
  const std::uint64_t id = take_saved_id(snippets);
  const fs::path folder = snippets.path.parent_path() / "saved";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(os_error_text(ec.value()));
  const std::string file = fmt::format("{}.png", id);
  QF_CHECK(write_file_atomic(folder / file, png));
  Snippet item;
  item.id = id;
  item.name = "Picture";
  item.kind = SnippetKind::Image;
  item.image = file;
  if (auto thumb = preview_data_url(plain->rgba, plain->width, plain->height, 220)) item.thumb = *thumb;
  item.size = std::pair<std::uint64_t, std::uint64_t>{plain->width, plain->height};
  snippets.items.push_back(std::move(item));
  save_snippets(snippets);
  return std::string("Picture saved");
}

}  // namespace

Result<std::uint64_t> make_snippet(Snippets& snippets, std::optional<std::uint64_t> id,
                                   std::string_view name, std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return fail("A snippet needs some text");
  std::string_view given = trim_white_space(name);
  std::string chosen = given.empty() ? name_from_text(trimmed) : std::string(given);

  auto& items = snippets.items;
  auto found = id ? std::find_if(items.begin(), items.end(), [&](const Snippet& s) { return s.id == *id; })
                  : items.end();
  std::uint64_t made = 0;
  const bool added = found == items.end();
  const auto at = static_cast<std::size_t>(found - items.begin());
  if (!added) {
    found->name = std::move(chosen);
    found->text = std::string(text);
    found->record = {};
    made = found->id;
  } else {
    Snippet note;
    note.id = made = take_saved_id(snippets);
    note.name = std::move(chosen);
    note.text = std::string(text);
    items.push_back(std::move(note));
  }
  save_snippet_at(snippets, at, added);
  return made;
}

std::string expand_snippet_placeholders(std::string text, const std::tm& local,
                                        std::string_view clipboard) {
  // English names whatever the locale: notes are pasted into mail and forms as written.
  static constexpr std::array<const char*, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
  const int year = local.tm_year + 1900, month = local.tm_mon + 1;
  replace_all(text, "{date}", fmt::format("{:02}/{:02}/{}", local.tm_mday, month, year));
  replace_all(text, "{isodate}", fmt::format("{}-{:02}-{:02}", year, month, local.tm_mday));
  replace_all(text, "{time}", fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min));
  replace_all(text, "{weekday}", kDays[static_cast<std::size_t>(std::clamp(local.tm_wday, 0, 6))]);
  // Last, so that tokens inside the clipboard's text stay as they are.
  replace_all(text, "{clipboard}", clipboard);
  return text;
}

std::tm local_now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

Result<std::string> save_clip_copy(ClipStore& clips, SnippetStore& snippets, platform::Events& events,
                                   std::uint64_t id, bool automatic) {
  auto copy = clips.with_locked([&](ClipState& state) -> std::optional<ClipCopy> {
    auto it = std::find_if(state.clips.begin(), state.clips.end(), [&](const Clip& c) { return c.id == id; });
    if (it == state.clips.end()) return std::nullopt;
    return ClipCopy{*it, clip_picture_path(state, *it)};
  });
  if (!copy) return fail("That copy is gone");

  // The files and the picture are read before the saved items are locked.
  std::optional<Result<PictureToKeep>> picture;
  if (copy->clip.kind == ClipKind::Image) picture = read_picture_to_keep(*copy);
  FilesToSave files;
  if (copy->clip.kind == ClipKind::Files) {
    files = look_at_files(std::vector<fs::path>(copy->clip.files.begin(), copy->clip.files.end()));
    if (files.refused && !automatic) return fail(refused_file_message(*files.refused));
  }

  PendingWrite saved;
  auto kept = snippets.with_locked([&](Snippets& s) -> Result<std::string> {
    const Clip& clip = copy->clip;
    Result<std::string> message = std::string();
    switch (clip.kind) {
      case ClipKind::Text: {
        if (automatic) {
          if (trim_white_space(clip.text).empty()) return std::string();
          for (const auto& item : s.items)
            if (item.kind == SnippetKind::Text && item.text == clip.text) return std::string();
        }
        QF_CHECK(make_snippet(s, std::nullopt, "", clip.text));
        message = std::string("Saved as a note");
        break;
      }
      case ClipKind::Image:
        if (!*picture) return fail(picture->error());
        message = keep_picture(s, **picture);
        break;
      case ClipKind::Files:
        message = fmt::format("Saved {}", count_noun(add_saved_items(s, files.files), "file"));
        break;
    }
    saved = last_save(s);
    return message;
  });
  if (!kept || kept->empty()) return kept;
  if (!saved.file) {
    events.emit_all("saved-changed", nullptr);
    return kept;
  }
  if (automatic) {
    // Kept by the clipboard monitor, which doesn't wait: told of once stored.
    saved.file->after_written(saved.version, [&events] { events.emit_all("saved-changed", nullptr); });
    return kept;
  }
  // Kept by hand: answered at once, as rewriting a large store takes seconds; the gallery hears
  // of the write's outcome, a failure in its own words.
  saved.file->after_settled(saved.version, [&events](const Status& written) {
    if (written) events.emit_all("saved-changed", nullptr);
    else events.emit_to("gallery", std::string(saved_write_failed), written.error());
  });
  return kept;
}

Result<std::uint64_t> saved_note(SnippetStore& snippets, platform::Events& events, const std::string& window,
                                 std::optional<std::uint64_t> id, std::string_view name,
                                 std::string_view text) {
  PendingWrite saved;
  QF_TRY(made, snippets.with_locked([&](Snippets& s) {
    auto note = make_snippet(s, id, name, text);
    saved = last_save(s);
    return note;
  }));
  if (!saved.file) {
    events.emit_all("saved-changed", nullptr);
    return made;
  }
  // Answered once the note is in the list and on its way to the file: rewriting a year of saved
  // items would hold the answer for as long. The write goes out at once, and the window that
  // saved hears of its failure in its own words.
  saved.file->write_soon(saved.version);
  saved.file->after_settled(saved.version, [&events, window](const Status& written) {
    if (written) events.emit_all("saved-changed", nullptr);
    else events.emit_to(window, std::string(saved_write_failed), written.error());
  });
  return made;
}

Status saved_paste(ClipStore& clips, SnippetStore& snippets, platform::Platform& platform,
                   std::uint64_t id, bool paste) {
  struct Found {
    Snippet item;
    std::optional<fs::path> picture;
  };
  auto found = snippets.with_locked([&](Snippets& s) -> std::optional<Found> {
    for (const auto& item : s.items)
      if (item.id == id) return Found{item, saved_dir(s.path, item)};
    return std::nullopt;
  });
  if (!found) return fail("That item is gone");

  // The item as the clip that would put the same on the clipboard.
  Clip clip;
  switch (found->item.kind) {
    case SnippetKind::File:
      clip.kind = ClipKind::Files;
      clip.files = {found->item.path.value_or("")};
      break;
    case SnippetKind::Image:
      if (!found->item.image) return fail("Picture is missing");
      clip.kind = ClipKind::Image;
      clip.image = found->item.image;
      break;
    case SnippetKind::Text:
      clip.text = expand_snippet_placeholders(found->item.text, local_now(),
                                              platform.clipboard.read_text().value_or(""));
      break;
  }
  auto target = clips.with_locked([&](ClipState& state) -> Result<std::uint64_t> {
    QF_CHECK(write_as_own(state, platform.clipboard,
                          [&] { return write_clip_to_clipboard(platform.clipboard, clip, found->picture); }));
    return state.target;
  });
  if (!target) return fail(target.error());
  if (paste) {
    hide_gallery_now(platform);
    start_paste_thread(platform, *target);
  }
  return {};
}

Result<std::string> saved_from_clip(ClipStore& clips, SnippetStore& snippets,
                                    platform::Events& events, std::uint64_t id) {
  return save_clip_copy(clips, snippets, events, id, false);
}

}  // namespace qf::gallery
