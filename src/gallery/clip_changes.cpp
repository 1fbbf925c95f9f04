#include "gallery/clip_changes.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <variant>

#include "common/os_file.h"
#include "common/safe_fs.h"
#include "common/store_file.h"
#include "common/text.h"
#include "files/images/images.h"
#include "gallery/gallery_window.h"
#include "gallery/paste.h"
#include "gallery/text_changes.h"
#include "gallery/text_recognition.h"

namespace qf::gallery {

namespace {

constexpr std::uint32_t kShrinkWidth = 1280;
constexpr const char* kSource = "Quillfern";

// What a change gives: a message for the user ("save") or new clipboard content.
struct Message {
  std::string text;
};
using Outcome = std::variant<Message, ClipContent>;

struct Folders {
  fs::path pasted;  // the cache folder's "pasted"
  fs::path saved;   // Pictures/Quillfern
};

// "2025-03-04 05.06.07", the time now in UTC.
std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H.%M.%S", &tm);
  return buf;
}

// Writes the picture's bytes under a name free in `folder`: "Picture {stamp}.{ext}", else
// "Picture {stamp} (2).{ext}" and on. The name is created exclusively, so nothing is replaced.
Result<fs::path> write_picture_file(const fs::path& folder, std::string_view bytes, bool jpeg) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(os_error_text(ec.value()));
  const std::string stamp = utc_stamp();
  const char* ext = jpeg ? "jpg" : "png";
  auto claimed = claim_free_name([&](unsigned n) {
    return folder / (n == 0 ? fmt::format("Picture {}.{}", stamp, ext) : fmt::format("Picture {} ({}).{}", stamp, n + 1, ext));
  });
  if (!claimed) return jpeg ? fail(claimed.error()) : fail("Couldn't save the picture: {}", claimed.error());
  UniqueFd fd(::open(claimed->c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
  if (!fd || !write_fully(fd.get(), bytes)) {
    int err = errno;
    fs::remove(*claimed, ec);
    return fail("Couldn't save the picture: {}", os_error_text(err));
  }
  return *claimed;
}

// The clip's picture file, decoded as it is stored (no orientation applied).
Result<Picture> read_clip_picture(const std::optional<fs::path>& path) {
  if (!path) return fail("Picture is missing");
  auto bytes = read_whole_file(*path);
  if (!bytes) return fail(os_error_text(errno));
  return decode_picture(*bytes);
}

ImageContent image_content(const Picture& picture) {
  return ImageContent{picture.width(), picture.height(), rgba8_pixels(picture), {}};
}

// Wider than 1280: Catmull-Rom to 1280 wide, the height in proportion rounded half up.
ImageContent shrink(const Picture& picture) {
  const std::uint64_t w = picture.width(), h = picture.height();
  if (w <= kShrinkWidth) return image_content(picture);
  const auto height = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (h * kShrinkWidth * 2 + w) / (w * 2)));
  return image_content(resize_picture(picture, kShrinkWidth, height));
}

bool is_picture_action(std::string_view action) {
  return action == "ocr" || action == "png" || action == "jpg" || action == "shrink" || action == "save";
}

Result<Outcome> change_picture(const std::string& action, const std::optional<fs::path>& path,
                               const Folders& folders) {
  try {
    if (action == "ocr") {
      // The picture is decoded while the recognition engine loads its data.
      QF_TRY(text, recognize_loaded_text([&]() -> Result<ImageContent> {
        QF_TRY(picture, read_clip_picture(path));
        return image_content(picture);
      }));
      return Outcome(TextContent{std::move(text)});
    }
    QF_TRY(picture, read_clip_picture(path));
    if (action == "shrink") return Outcome(shrink(picture));
    const bool jpeg = action == "jpg";
    auto bytes = jpeg ? encode_jpeg(flatten_on_white(picture), 90) : encode_png(picture);
    if (!bytes) return fail("Couldn't save the picture: {}", bytes.error());
    QF_TRY(written, write_picture_file(action == "save" ? folders.saved : folders.pasted, *bytes, jpeg));
    if (action == "save") return Outcome(Message{fmt::format("Saved to {}", utf8_lossy(written.native()))});
    return Outcome(FilesContent{{written}});
  } catch (const std::exception& e) {
    return fail("Couldn't save the picture: {}", e.what());
  }
}

Result<Outcome> change_clip(const Clip& clip, const std::string& action, const std::optional<fs::path>& picture,
                            const Folders& folders) {
  auto unknown = [&] { return fail("Unknown option: {}", action); };
  switch (clip.kind) {
    case ClipKind::Text: {
      auto changed = change_text(action, clip.text);
      if (!changed) return unknown();
      QF_TRY(text, std::move(*changed));
      return Outcome(TextContent{std::move(text)});
    }
    case ClipKind::Files: {
      auto changed = change_file_list(action, clip.files);
      if (!changed) return unknown();
      return Outcome(TextContent{std::move(*changed)});
    }
    case ClipKind::Image:
      if (!is_picture_action(action)) return unknown();
      return change_picture(action, picture, folders);
  }
  return unknown();
}

// Texts and file lists go as a clip would; a picture as the PNG of its pixels.
Status write_to_clipboard(platform::Clipboard& clipboard, const ClipContent& content) {
  if (auto image = std::get_if<ImageContent>(&content)) {
    auto png = encode_png(picture_from_pixels(image->width, image->height, 4, image->rgba), PngEffort::Quick);
    if (!png) return fail(std::string(platform::clipboard_error::kConversion));
    return clipboard.write_picture(*png);
  }
  Clip clip;
  if (auto text = std::get_if<TextContent>(&content)) {
    clip.text = text->text;
  } else {
    clip.kind = ClipKind::Files;
    for (const auto& path : std::get<FilesContent>(content).paths) clip.files.push_back(path.native());
  }
  return write_clip_to_clipboard(clipboard, clip, std::nullopt);
}

}  // namespace

Result<std::string> clip_transform_worker(platform::Platform& platform, ClipStore& clips, std::uint64_t id,
                                          const std::string& action, bool paste) {
  auto found = clips.with_locked([&](ClipState& state) -> std::optional<std::pair<Clip, std::optional<fs::path>>> {
    auto it = std::find_if(state.clips.begin(), state.clips.end(), [&](const Clip& c) { return c.id == id; });
    if (it == state.clips.end()) return std::nullopt;
    return std::pair{*it, clip_picture_path(state, *it)};
  });
  if (!found) return fail("That clip is gone");
  const auto& [clip, picture] = *found;

  Folders folders;
  fs::path cache = platform.desktop.app_cache_dir();
  if (cache.empty()) return fail("unknown path");
  folders.pasted = cache / "pasted";
  fs::path pictures = platform.desktop.pictures_dir();
  if (pictures.empty()) return fail("unknown path");
  folders.saved = pictures / "Quillfern";

  QF_TRY(outcome, change_clip(clip, action, picture, folders));
  if (auto message = std::get_if<Message>(&outcome)) return message->text;

  auto& content = std::get<ClipContent>(outcome);
  QF_TRY(target, clips.with_locked([&](ClipState& state) -> Result<std::uint64_t> {
    QF_CHECK(write_as_own(state, platform.clipboard, [&]() -> Status {
      try {
        return write_to_clipboard(platform.clipboard, content);
      } catch (const std::exception&) {
        return fail(std::string(platform::clipboard_error::kConversion));
      }
    }));
    // A picture that can't be stored is no failure: the clipboard already holds the outcome.
    (void)add_clip(state, std::move(content), std::string(kSource));
    return state.target;
  }));
  if (paste) {
    hide_gallery_now(platform);
    paste_after_gallery(platform, target);
  }
  return std::string("Done");
}

}  // namespace qf::gallery
