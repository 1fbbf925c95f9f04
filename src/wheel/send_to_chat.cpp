/*
 * Turns a selection into files a chat will accept and hands them over in two ways: on the
 * clipboard and as the Chats page's pending list. Each path is dropped, passed on as it is, or
 * replaced by a smaller JPEG in a temporary folder. The clipboard is written first, and the
 * pending list, the kept folder and the page change follow only when that worked. The one state
 * that outlives a call is the folder, held under its own mutex.
 */
#include "wheel/send_to_chat.h"

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/safe_fs.h"
#include "common/text.h"
#include "gallery/clipboard.h"
#include "files/images/images.h"
#include "files/naming/kinds.h"
#include "files/naming/naming.h"
#include "wheel/wheel.h"

namespace qf::wheel {

namespace {

// The first two limits decide whether a picture may go unchanged; the last two shape the copy made
// of one that may not.
constexpr std::uint64_t kUnchangedBytes = 2'500'000;
constexpr std::uint32_t kUnchangedSide = 2560;
constexpr std::uint32_t kFitSide = 1920;
constexpr std::uint64_t kBudget = 2'000'000;

// The folder of the last send's re-encoded pictures: private to this user, replaced (and so
// removed) by the next send.
std::mutex folder_mutex;
std::unique_ptr<PrivateTempDir> last_folder;

// Both limits are inclusive, and the cheap tests come before the header is read. A 2,400,000-byte
// PNG of 3000 x 1000 passes on size but not on its longer side, so it is re-encoded.
bool sent_as_it_is(const fs::path& path, std::uintmax_t size) {
  auto ext = file_extension(path);
  std::string lower = ext ? utf8_lower(*ext) : std::string();
  if (lower != "jpg" && lower != "jpeg" && lower != "png" && lower != "webp" && lower != "gif") return false;
  if (size > kUnchangedBytes) return false;
  auto sides = picture_dimensions(path);  // a header that can't be read counts as small
  return !sides || std::max(sides->first, sides->second) <= kUnchangedSide;
}

// Only the last extension goes: "a.tar.gz" gives "a.tar". A name whose only dot comes first, such
// as ".bmp", is kept whole, so the stem is never cut to nothing.
std::string stem_of(const fs::path& path) {
  if (!path.has_filename()) return "photo";
  std::string name = utf8_lossy(path.filename().native());
  auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

Result<fs::path> reencode(const fs::path& path, const fs::path& folder) {
  QF_TRY(loaded, load_picture(path));
  Picture picture = loaded.picture;
  if (std::max(picture.width(), picture.height()) > kFitSide) picture = fit_within(picture, kFitSide, kFitSide);
  QF_TRY(bytes, compress_to_budget(picture, kBudget));
  // Two pictures with one stem (a.heic, a.bmp) each keep their own file.
  QF_TRY(claimed, create_unique_output(folder / (stem_of(path) + ".jpg")));
  QF_CHECK(write_claimed_file(claimed, bytes));
  return claimed;
}

// As the program's own write, so the copy stays out of the clipboard history and saved items.
Status put_on_clipboard(WheelArea& area, const std::vector<fs::path>& list) {
  platform::Clipboard& clipboard = area.platform.clipboard;
  // A lone picture goes on as pixels, as an RGBA PNG; several files, or one of another kind, go on
  // as a file list.
  if (list.size() == 1 && is_picture_path(list.front())) {
    QF_TRY(loaded, load_picture(list.front()));
    const Picture& p = loaded.picture;
    Picture rgba = picture_from_pixels(p.width(), p.height(), 4, rgba8_pixels(p));
    QF_TRY(png, encode_png(rgba));
    return gallery::write_own_clipboard(area.links.clips, clipboard, [&] { return clipboard.write_picture(png); });
  }
  return gallery::write_own_clipboard(area.links.clips, clipboard, [&] { return clipboard.write_files(list); });
}

}  // namespace

std::string send_to_chat(WheelArea& area, const std::vector<fs::path>& paths) {
  std::unique_ptr<PrivateTempDir> folder;
  {
    std::lock_guard lock(folder_mutex);
    last_folder.reset();  // every send starts with no pictures of an earlier one
  }
  std::vector<fs::path> list;
  int smaller = 0;
  for (const auto& path : paths) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    // Folders and paths that can't be looked up are skipped without a word; only a list left empty
    // is reported.
    if (ec || !fs::is_regular_file(status)) continue;
    if (!is_picture_path(path)) {
      list.push_back(path);
      continue;
    }
    std::uintmax_t size = fs::file_size(path, ec);
    // An unknown size counts as 0, which leaves the format and the sides to decide.
    if (ec) size = 0;
    if (sent_as_it_is(path, size)) {
      list.push_back(path);
      continue;
    }
    // Made at the first picture that needs it, so a send without re-encoding creates no folder.
    if (!folder) {
      folder = std::make_unique<PrivateTempDir>("quillfern-send");
      if (!folder->ok()) return folder->error();
    }
    auto made = reencode(path, folder->path());
    // One picture that fails ends the whole send, before the clipboard or the pending list is
    // touched.
    if (!made) return made.error();
    list.push_back(*made);
    ++smaller;
  }
  if (list.empty()) return "Send to chat works with files, not folders.";
  auto copied = put_on_clipboard(area, list);
  if (!copied) return copied.error();

  std::vector<std::string> texts;
  for (const auto& p : list) texts.push_back(utf8_lossy(p.native()));
  auto chats = area.chats_area();
  chats::set_pending(chats, texts);
  {
    std::lock_guard lock(folder_mutex);
    // The clipboard and the pending list name files in this folder, so it must outlive the call.
    // On the earlier returns the local pointer drops it instead.
    last_folder = std::move(folder);
  }
  area.links.show_page("chats");
  area.platform.events.emit_to("main", "chats-pending", texts);
  return fmt::format("Copied {}{}. Open a chat and press Ctrl+V, or drag them in.",
                     list.size() == 1 ? std::string("1 file") : fmt::format("{} files", list.size()),
                     smaller > 0 ? fmt::format(" ({} made smaller)", smaller) : std::string());
}

}  // namespace qf::wheel
