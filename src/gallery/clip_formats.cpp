#include "gallery/clip_formats.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "common/text.h"
#include "files/images/images.h"

namespace qf::gallery {

namespace {

constexpr std::string_view kMarkers[] = {
    "ExcludeClipboardContentFromMonitorProcessing",
    "Clipboard Viewer Ignore",
    "x-kde-passwordManagerHint",
};
constexpr std::string_view kFileFormats[] = {"text/uri-list", "x-special/gnome-copied-files"};
// Text formats in the order they are tried; STRING is Latin-1 by the X conventions.
constexpr std::string_view kTextFormats[] = {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING"};
constexpr std::string_view kBmpFormats[] = {"image/bmp", "image/x-bmp", "image/x-MS-bmp"};

// A copy is held as 8-bit RGBA, which may take no more than the picture engine lets one
// decoded picture take; larger ones are refused before anything is decoded.
constexpr std::uint64_t kMaxPixels = kMaxDecodedBytes / 4;

std::string too_large(std::uint64_t width, std::uint64_t height) {
  return fmt::format("The picture is too large ({} x {} pixels)", width, height);
}

std::uint32_t u32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

// One channel of a packed pixel, scaled to 8 bits.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;
  explicit Channel(std::uint32_t m = 0) : mask(m) {
    if (!m) return;
    shift = std::countr_zero(m);
    max = m >> shift;
  }
  std::uint8_t operator()(std::uint32_t pixel) const {
    if (!max) return 0;
    return static_cast<std::uint8_t>((std::uint64_t((pixel & mask) >> shift) * 255 + max / 2) / max);
  }
};

bool offered(const std::vector<std::string>& formats, std::string_view name) {
  return std::find(formats.begin(), formats.end(), name) != formats.end();
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::optional<ClipReading> read_files(platform::Clipboard& clipboard, const std::vector<std::string>& formats) {
  for (std::string_view format : kFileFormats) {
    if (!offered(formats, format)) continue;
    auto bytes = clipboard.read_format(std::string(format));
    if (!bytes) continue;
    auto paths = paths_from_uri_text(*bytes);
    if (!paths.empty()) return FilesContent{std::move(paths)};
  }
  return std::nullopt;
}

std::optional<ClipReading> read_text(platform::Clipboard& clipboard, const std::vector<std::string>& formats) {
  for (std::string_view format : kTextFormats) {
    if (!offered(formats, format)) continue;
    auto bytes = clipboard.read_format(std::string(format));
    if (!bytes) continue;
    std::string text = format == "STRING" ? latin1_to_utf8(*bytes) : std::move(*bytes);
    if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    if (!is_valid_utf8(text)) continue;
    // A text of only white space is no text.
    if (trim_white_space(text).empty()) return std::nullopt;
    return TextContent{std::move(text)};
  }
  return std::nullopt;
}

std::uint32_t be32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

Result<ImageContent> decode_png(std::string png) {
  // The sides in the header: a few kilobytes of PNG may stand for gigabytes of pixels.
  if (png.starts_with("\x89PNG\r\n\x1a\n") && png.size() >= 24 && png.compare(12, 4, "IHDR") == 0) {
    const std::uint32_t width = be32(png, 16), height = be32(png, 20);
    if (std::uint64_t(width) * height > kMaxPixels) return fail(too_large(width, height));
  }
  QF_TRY(fast, decode_rgba8_png(png));
  if (fast) {
    if (std::uint64_t(fast->width) * fast->height > kMaxPixels) return fail(too_large(fast->width, fast->height));
    return ImageContent{fast->width, fast->height, std::move(fast->rgba),
                        fast->rgba_file ? png_without_metadata(std::move(png)) : std::string()};
  }
  QF_TRY(picture, decode_picture(png));
  try {
    if (std::uint64_t(picture.width()) * picture.height() > kMaxPixels)
      return fail(too_large(picture.width(), picture.height()));
    return ImageContent{picture.width(), picture.height(), rgba8_pixels(picture), {}};
  } catch (const std::exception& e) {
    return fail("Couldn't read the picture: {}", e.what());
  }
}

std::optional<ClipReading> read_picture(platform::Clipboard& clipboard, const std::vector<std::string>& formats) {
  // A PNG that can't be decoded is the end of it: the BMP beside it is the same picture.
  if (offered(formats, "image/png")) {
    auto bytes = clipboard.read_format("image/png");
    if (!bytes) return std::nullopt;
    return PictureBytes{std::move(*bytes), true};
  }
  for (std::string_view format : kBmpFormats) {
    if (!offered(formats, format)) continue;
    auto bytes = clipboard.read_format(std::string(format));
    if (!bytes) return std::nullopt;
    return PictureBytes{std::move(*bytes), false};
  }
  return std::nullopt;
}

}  // namespace

bool has_private_marker(const std::vector<std::string>& formats) {
  for (std::string_view marker : kMarkers)
    if (offered(formats, marker)) return true;
  return false;
}

Result<ImageContent> decode_dib(std::string_view dib, std::optional<std::size_t> pixels_at) {
  if (dib.size() < 12) return fail("The bitmap is truncated");
  const std::uint32_t header = u32(dib, 0);
  const bool core = header == 12;
  if (!core && header != 40 && header != 52 && header != 56 && header != 108 && header != 124)
    return fail("The bitmap has an unknown header");
  if (dib.size() < header) return fail("The bitmap is truncated");
  std::int64_t width = 0, height = 0;
  std::uint16_t bits = 0;
  std::uint32_t compression = 0, colours_used = 0;
  std::array<std::uint32_t, 4> masks{};  // red, green, blue, alpha
  std::size_t after_header = header;
  if (core) {
    width = u16(dib, 4);
    height = u16(dib, 6);
    bits = u16(dib, 10);
  } else {
    width = static_cast<std::int32_t>(u32(dib, 4));
    height = static_cast<std::int32_t>(u32(dib, 8));
    bits = u16(dib, 14);
    compression = u32(dib, 16);
    colours_used = u32(dib, 32);
    if (header >= 52)
      for (std::size_t i = 0; i < 3; ++i) masks[i] = u32(dib, 40 + 4 * i);
    if (header >= 56) masks[3] = u32(dib, 52);
    // An info header's bit masks follow it.
    if (header == 40 && (compression == 3 || compression == 6)) {
      std::size_t count = compression == 6 ? 4 : 3;
      if (dib.size() < 40 + 4 * count) return fail("The bitmap is truncated");
      for (std::size_t i = 0; i < count; ++i) masks[i] = u32(dib, 40 + 4 * i);
      after_header += 4 * count;
    }
  }
  if (compression == 4 || compression == 5) return fail("JPEG and PNG bitmaps are not read");
  if (width < 0) return fail("The bitmap has a negative width");
  const bool top_down = height < 0;
  const std::int64_t rows = top_down ? -height : height;
  if (width == 0 || rows == 0 || width >= 65536 || rows >= 65536) return fail("The bitmap's size is not supported");
  if (std::uint64_t(width) * std::uint64_t(rows) > kMaxPixels) return fail(too_large(width, rows));

  // A 32-bit bitmap that says BI_RGB but carries an alpha mask keeps its transparency.
  if (bits == 32 && compression == 0 && masks[3] == 0xFF000000u) {
    compression = 3;
    if (!masks[0] && !masks[1] && !masks[2]) masks = {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u};
  }
  const bool packed = compression == 3 || compression == 6;
  if (compression == 0) {
    if (bits == 16) masks = {0x7C00u, 0x03E0u, 0x001Fu, 0};
    if (bits == 24 || bits == 32) masks = {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0};
  } else if (!packed || (bits != 16 && bits != 32)) {
    return fail("The bitmap's compression is not supported");
  }
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
    return fail("The bitmap's depth is not supported");

  // The palette of 1-, 4- and 8-bit bitmaps.
  std::vector<std::array<std::uint8_t, 3>> palette;
  if (bits <= 8) {
    std::size_t count = colours_used ? std::min<std::size_t>(colours_used, std::size_t(1) << bits) : std::size_t(1) << bits;
    std::size_t entry = core ? 3 : 4;
    if (dib.size() < after_header + count * entry) return fail("The bitmap is truncated");
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t at = after_header + i * entry;
      palette.push_back({static_cast<std::uint8_t>(dib[at + 2]), static_cast<std::uint8_t>(dib[at + 1]),
                         static_cast<std::uint8_t>(dib[at])});
    }
    after_header += (colours_used ? colours_used : count) * entry;
  }
  const std::size_t start = pixels_at.value_or(after_header);
  const std::uint64_t stride = (std::uint64_t(width) * bits + 31) / 32 * 4;
  if (start > dib.size() || stride * std::uint64_t(rows) > dib.size() - start) return fail("The bitmap is truncated");

  const Channel red(masks[0]), green(masks[1]), blue(masks[2]), alpha(packed ? masks[3] : 0);
  ImageContent image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(rows), {}};
  image.rgba.resize(std::size_t(width) * std::size_t(rows) * 4);
  for (std::int64_t y = 0; y < rows; ++y) {
    const std::int64_t source_row = top_down ? y : rows - 1 - y;
    const char* row = dib.data() + start + std::size_t(source_row) * stride;
    std::uint8_t* out = image.rgba.data() + std::size_t(y) * std::size_t(width) * 4;
    for (std::int64_t x = 0; x < width; ++x, out += 4) {
      if (bits <= 8) {
        std::size_t bit = std::size_t(x) * bits;
        unsigned byte = static_cast<unsigned char>(row[bit / 8]);
        unsigned index = (byte >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        const auto& c = index < palette.size() ? palette[index] : std::array<std::uint8_t, 3>{0, 0, 0};
        out[0] = c[0], out[1] = c[1], out[2] = c[2], out[3] = 255;
        continue;
      }
      std::uint32_t pixel = 0;
      const std::size_t bytes = bits / 8;
      for (std::size_t i = 0; i < bytes; ++i)
        pixel |= std::uint32_t(static_cast<unsigned char>(row[std::size_t(x) * bytes + i])) << (8 * i);
      out[0] = red(pixel);
      out[1] = green(pixel);
      out[2] = blue(pixel);
      out[3] = alpha.mask ? alpha(pixel) : 255;
    }
  }
  return image;
}

Result<ImageContent> decode_bmp_file(std::string_view bmp) {
  if (bmp.size() < 14 || !bmp.starts_with("BM")) return fail("Not a BMP file");
  const std::uint32_t offset = u32(bmp, 10);
  if (offset < 14) return fail("The bitmap is truncated");
  return decode_dib(bmp.substr(14), offset - 14);
}

std::optional<ClipReading> read_clip_content(platform::Clipboard& clipboard, const std::vector<std::string>& formats) {
  if (auto files = read_files(clipboard, formats)) return files;
  if (auto text = read_text(clipboard, formats)) return text;
  return read_picture(clipboard, formats);
}

std::optional<ClipContent> decode_clip_content(ClipReading reading) {
  if (auto text = std::get_if<TextContent>(&reading)) return std::move(*text);
  if (auto files = std::get_if<FilesContent>(&reading)) return std::move(*files);
  auto& picture = std::get<PictureBytes>(reading);
  Result<ImageContent> image = picture.png ? decode_png(std::move(picture.bytes)) : decode_bmp_file(picture.bytes);
  if (image) return std::move(*image);
  std::fprintf(stderr, "quillfern: a copied picture wasn't recorded: %s\n", image.error().c_str());
  return std::nullopt;
}

}  // namespace qf::gallery
