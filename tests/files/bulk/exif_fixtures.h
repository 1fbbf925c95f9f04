#pragma once
// Picture files with EXIF dates, built byte by byte: the TIFF structure and the containers
// that carry it.
#include <cstdint>
#include <optional>
#include <string>

namespace qf::test {

struct ExifDates {
  std::optional<std::string> original;  // DateTimeOriginal, in the Exif IFD
  std::optional<std::string> plain;     // DateTime, in IFD0
  bool big_endian = false;
  std::size_t gap = 0;        // bytes between the header and IFD0 (directories far in)
  bool original_as_long = false;  // store DateTimeOriginal with a non-text type
};

inline void put16(std::string& s, std::size_t at, std::uint16_t v, bool be) {
  s[at] = char(be ? v >> 8 : v & 0xFF);
  s[at + 1] = char(be ? v & 0xFF : v >> 8);
}
inline void put32(std::string& s, std::size_t at, std::uint32_t v, bool be) {
  for (int i = 0; i < 4; ++i) s[at + i] = char(be ? (v >> (24 - 8 * i)) & 0xFF : (v >> (8 * i)) & 0xFF);
}
inline std::string be32(std::uint32_t v) {
  std::string s(4, '\0');
  put32(s, 0, v, true);
  return s;
}
inline std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  put32(s, 0, v, false);
  return s;
}

// A TIFF structure: IFD0 with DateTime and the Exif IFD pointer, the Exif IFD with
// DateTimeOriginal, then the texts.
inline std::string tiff_block(const ExifDates& d) {
  const bool be = d.big_endian;
  std::string s(8 + d.gap, '\0');
  s[0] = s[1] = be ? 'M' : 'I';
  put16(s, 2, 42, be);
  const std::uint32_t ifd0 = std::uint32_t(8 + d.gap);
  put32(s, 4, ifd0, be);
  int n0 = (d.plain ? 1 : 0) + (d.original ? 1 : 0);
  const std::uint32_t exif_ifd = ifd0 + 2 + 12 * n0 + 4;
  const std::uint32_t texts = exif_ifd + (d.original ? 2 + 12 + 4 : 0);
  s.resize(texts);
  std::size_t at = ifd0;
  put16(s, at, std::uint16_t(n0), be);
  at += 2;
  std::string data;
  auto ascii_entry = [&](std::size_t where, std::uint16_t tag, const std::string& text, std::uint16_t type) {
    put16(s, where, tag, be);
    put16(s, where + 2, type, be);
    put32(s, where + 4, std::uint32_t(text.size() + 1), be);
    put32(s, where + 8, std::uint32_t(texts + data.size()), be);
    data += text;
    data += '\0';
  };
  if (d.plain) {
    ascii_entry(at, 0x0132, *d.plain, 2);
    at += 12;
  }
  if (d.original) {
    put16(s, at, 0x8769, be);
    put16(s, at + 2, 4, be);
    put32(s, at + 4, 1, be);
    put32(s, at + 8, exif_ifd, be);
    at += 12;
  }
  put32(s, at, 0, be);
  if (d.original) {
    put16(s, exif_ifd, 1, be);
    ascii_entry(exif_ifd + 2, 0x9003, *d.original, d.original_as_long ? 4 : 2);
    put32(s, exif_ifd + 14, 0, be);
  }
  return s + data;
}

inline std::string jpeg_with(const std::string& tiff) {
  std::string app0 = "\xFF\xE0" + std::string("\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 16);
  std::string payload = std::string("Exif\0\0", 6) + tiff;
  std::string app1 = "\xFF\xE1";
  app1 += char((payload.size() + 2) >> 8);
  app1 += char((payload.size() + 2) & 0xFF);
  return "\xFF\xD8" + app0 + app1 + payload + "\xFF\xDA\x00\x02\xFF\xD9";
}

inline std::string png_chunk(const std::string& type, const std::string& data) {
  return be32(std::uint32_t(data.size())) + type + data + std::string(4, '\0');
}
inline std::string png_with(const std::optional<std::string>& tiff) {
  std::string ihdr = be32(1) + be32(1) + std::string("\x08\x02\x00\x00\x00", 5);
  std::string out = "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", ihdr);
  if (tiff) out += png_chunk("eXIf", *tiff);
  return out + png_chunk("IEND", "");
}

inline std::string webp_with(const std::string& tiff) {
  std::string vp8x = "VP8X" + le32(10) + std::string(10, '\0');
  std::string exif = "EXIF" + le32(std::uint32_t(tiff.size())) + tiff + (tiff.size() % 2 ? std::string(1, '\0') : "");
  std::string body = "WEBP" + vp8x + exif;
  return "RIFF" + le32(std::uint32_t(body.size())) + body;
}

inline std::string box(const std::string& type, const std::string& data) {
  return be32(std::uint32_t(8 + data.size())) + type + data;
}
// An ISO base media file: ftyp with the given compatible brand, meta with the Exif item's
// info and location, mdat holding the item.
inline std::string heif_with(const std::string& tiff, const std::string& brand = "mif1") {
  std::string ftyp = box("ftyp", "heic" + be32(0) + brand + "heic");
  std::string item = be32(0) + tiff;  // no bytes before the TIFF header
  auto meta_for = [&](std::uint32_t offset) {
    std::string infe = box("infe", std::string("\x02\x00\x00\x00", 4) + std::string("\x00\x01", 2) +
                                       std::string("\x00\x00", 2) + "Exif" + std::string(1, '\0'));
    std::string iinf = box("iinf", std::string(4, '\0') + std::string("\x00\x01", 2) + infe);
    std::string iloc = box("iloc", std::string(4, '\0') + std::string("\x44\x00", 2) + std::string("\x00\x01", 2) +
                                       std::string("\x00\x01", 2) + std::string("\x00\x00", 2) +
                                       std::string("\x00\x01", 2) + be32(offset) +
                                       be32(std::uint32_t(item.size())));
    std::string hdlr = box("hdlr", std::string(8, '\0') + "pict" + std::string(13, '\0'));
    return box("meta", std::string(4, '\0') + hdlr + iinf + iloc);
  };
  std::uint32_t offset = std::uint32_t(ftyp.size() + meta_for(0).size() + 8);
  return ftyp + meta_for(offset) + box("mdat", item);
}

}  // namespace qf::test
