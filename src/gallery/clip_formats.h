#pragma once
// What a clipboard content is, read the way the history records it: the markers that keep a
// copy out, a file list, else a text, else a picture (PNG, else BMP).
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "gallery/clipboard.h"
#include "platform/desktop.h"

namespace qf::gallery {

// Whether the offered formats include one that asks clipboard histories to leave the content
// out (password managers set them).
bool has_private_marker(const std::vector<std::string>& formats);

// A device-independent bitmap as it follows a BMP file header: the header that starts it
// (core, info, or one of the longer versions up to V5) gives size, depth, compression, masks
// and palette. `pixels_at` is where the pixel rows start when the caller knows it (a BMP
// file's offset less its file header); otherwise they follow the header, masks and palette.
// 8-bit RGBA, rows from the top.
Result<ImageContent> decode_dib(std::string_view dib, std::optional<std::size_t> pixels_at = std::nullopt);

// A BMP file (with its "BM" file header), as image/bmp offers it.
Result<ImageContent> decode_bmp_file(std::string_view bmp);

// A copied picture's bytes as the clipboard gave them, decoded later: a large one takes long.
struct PictureBytes {
  std::string bytes;
  bool png = true;  // else a BMP file
};
using ClipReading = std::variant<TextContent, FilesContent, PictureBytes>;

// The content of the clipboard offering `formats`: a file list, else a text that is more than
// white space, else a picture; nothing when none of them can be read.
std::optional<ClipReading> read_clip_content(platform::Clipboard& clipboard,
                                             const std::vector<std::string>& formats);

// The copy a reading holds, its picture decoded; a picture that is refused (broken, or more
// pixels than may be held) is left out with a line in the log.
std::optional<ClipContent> decode_clip_content(ClipReading reading);

}  // namespace qf::gallery
