// Finds the EXIF block inside the picture containers and reads the two date fields of the
// primary image from it. Every read is bounded and positioned (pread), so a damaged or
// hostile file gives no date, never a crash or a long read. The block is read in place in
// the file: a TIFF's directories often sit at its end, far beyond the first bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <vector>

#include "files/bulk/date_taken.h"

namespace qf::bulk {
namespace {

constexpr std::uint16_t kDateTime = 0x0132;
constexpr std::uint16_t kExifIfd = 0x8769;
constexpr std::uint16_t kDateTimeOriginal = 0x9003;
constexpr std::uint16_t kAscii = 2;

// A window [base, base + length) of an open file.
struct Window {
  int fd;
  std::uint64_t base;
  std::uint64_t length;

  bool read(std::uint64_t offset, void* out, std::size_t n) const {
    if (offset > length || n > length - offset) return false;
    auto* p = static_cast<unsigned char*>(out);
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(base + offset + got));
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
};

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint16_t be16(const unsigned char* p) { return std::uint16_t((p[0] << 8) | p[1]); }
std::uint32_t le32(const unsigned char* p) {
  return (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}

// ---- the TIFF structure (IFD0 and the Exif IFD) ----

struct Tiff {
  Window w;
  bool big_endian = false;

  std::uint16_t u16(const unsigned char* p) const {
    return big_endian ? be16(p) : std::uint16_t(p[0] | (p[1] << 8));
  }
  std::uint32_t u32(const unsigned char* p) const { return big_endian ? be32(p) : le32(p); }

  struct Entry {
    std::uint16_t type;
    std::uint32_t count;
    std::array<unsigned char, 4> value;
  };

  std::optional<Entry> find(std::uint32_t ifd_offset, std::uint16_t tag) const {
    unsigned char head[2];
    if (!w.read(ifd_offset, head, 2)) return std::nullopt;
    std::uint16_t count = u16(head);
    std::vector<unsigned char> entries(std::size_t(count) * 12);
    if (!w.read(ifd_offset + 2, entries.data(), entries.size())) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) {
      const unsigned char* e = entries.data() + i * 12;
      if (u16(e) != tag) continue;
      Entry found{u16(e + 2), u32(e + 4), {}};
      std::memcpy(found.value.data(), e + 8, 4);
      return found;
    }
    return std::nullopt;
  }

  // An ASCII field's first string; none for another type.
  std::optional<std::string> text(const Entry& e) const {
    if (e.type != kAscii) return std::nullopt;
    std::size_t n = std::min<std::uint32_t>(e.count, 64);
    std::string bytes(n, '\0');
    if (e.count <= 4) {
      std::memcpy(bytes.data(), e.value.data(), n);
    } else if (!w.read(u32(e.value.data()), bytes.data(), n)) {
      return std::nullopt;
    }
    return bytes.substr(0, bytes.find('\0'));
  }
};

std::optional<std::string> dates_in_tiff(const Window& w) {
  unsigned char head[8];
  if (!w.read(0, head, 8)) return std::nullopt;
  Tiff tiff{w};
  if (head[0] == 'I' && head[1] == 'I') {
    tiff.big_endian = false;
  } else if (head[0] == 'M' && head[1] == 'M') {
    tiff.big_endian = true;
  } else {
    return std::nullopt;
  }
  if (tiff.u16(head + 2) != 42) return std::nullopt;
  std::uint32_t ifd0 = tiff.u32(head + 4);
  // Exactly one field is examined: DateTimeOriginal when present, else DateTime.
  if (auto pointer = tiff.find(ifd0, kExifIfd)) {
    if (auto original = tiff.find(tiff.u32(pointer->value.data()), kDateTimeOriginal)) {
      auto t = tiff.text(*original);
      return t ? t : std::optional<std::string>(std::string());
    }
  }
  if (auto plain = tiff.find(ifd0, kDateTime)) {
    auto t = tiff.text(*plain);
    return t ? t : std::optional<std::string>(std::string());
  }
  return std::nullopt;
}

// An EXIF payload sometimes starts with the JPEG-style "Exif\0\0" header.
Window skip_exif_header(Window w) {
  unsigned char six[6];
  if (w.read(0, six, 6) && std::memcmp(six, "Exif\0\0", 6) == 0) {
    w.base += 6;
    w.length -= 6;
  }
  return w;
}

// ---- containers ----

std::optional<Window> exif_in_jpeg(int fd, std::uint64_t size) {
  Window file{fd, 0, size};
  std::uint64_t at = 2;
  for (int segments = 0; segments < 4096; ++segments) {
    unsigned char m[4];
    if (!file.read(at, m, 2) || m[0] != 0xFF) return std::nullopt;
    if (m[1] == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (m[1] == 0xD8 || m[1] == 0x01 || (m[1] >= 0xD0 && m[1] <= 0xD7)) {
      at += 2;
      continue;
    }
    if (m[1] == 0xD9 || m[1] == 0xDA) return std::nullopt;  // end, or image data begins
    if (!file.read(at + 2, m + 2, 2)) return std::nullopt;
    std::uint16_t len = be16(m + 2);
    if (len < 2) return std::nullopt;
    if (m[1] == 0xE1 && len >= 8) {
      unsigned char six[6];
      if (file.read(at + 4, six, 6) && std::memcmp(six, "Exif\0\0", 6) == 0) {
        return Window{fd, at + 10, std::uint64_t(len) - 8};
      }
    }
    at += 2 + std::uint64_t(len);
  }
  return std::nullopt;
}

std::optional<Window> exif_in_png(int fd, std::uint64_t size) {
  Window file{fd, 0, size};
  std::uint64_t at = 8;
  for (int chunks = 0; chunks < 100000; ++chunks) {
    unsigned char h[8];
    if (!file.read(at, h, 8)) return std::nullopt;
    std::uint32_t len = be32(h);
    if (std::memcmp(h + 4, "eXIf", 4) == 0) {
      if (at + 8 + len > size) return std::nullopt;
      return skip_exif_header(Window{fd, at + 8, len});
    }
    if (std::memcmp(h + 4, "IEND", 4) == 0) return std::nullopt;
    at += 12 + std::uint64_t(len);
  }
  return std::nullopt;
}

std::optional<Window> exif_in_webp(int fd, std::uint64_t size) {
  Window file{fd, 0, size};
  std::uint64_t at = 12;
  for (int chunks = 0; chunks < 100000; ++chunks) {
    unsigned char h[8];
    if (!file.read(at, h, 8)) return std::nullopt;
    std::uint32_t len = le32(h + 4);
    if (std::memcmp(h, "EXIF", 4) == 0) {
      if (at + 8 + len > size) return std::nullopt;
      return skip_exif_header(Window{fd, at + 8, len});
    }
    at += 8 + std::uint64_t(len) + (len & 1);
  }
  return std::nullopt;
}

// ISO base media boxes, read from memory.
struct Box {
  std::string type;
  const unsigned char* data;  // after the header
  std::size_t size;           // of the data
};

// The boxes in [p, p + n); stops at the first malformed one.
std::vector<Box> boxes_in(const unsigned char* p, std::size_t n) {
  std::vector<Box> out;
  std::size_t at = 0;
  while (n - at >= 8) {
    std::uint64_t size = be32(p + at);
    std::size_t header = 8;
    if (size == 1) {
      if (n - at < 16) break;
      size = (std::uint64_t(be32(p + at + 8)) << 32) | be32(p + at + 12);
      header = 16;
    } else if (size == 0) {
      size = n - at;
    }
    if (size < header || size > n - at) break;
    out.push_back({std::string(reinterpret_cast<const char*>(p + at + 4), 4), p + at + header,
                   std::size_t(size - header)});
    at += std::size_t(size);
  }
  return out;
}

// Reads an unsigned number of 0, 4 or 8 bytes, advancing the cursor.
bool read_sized(const unsigned char*& p, const unsigned char* end, unsigned bytes, std::uint64_t& out) {
  if (bytes != 0 && bytes != 4 && bytes != 8) return false;
  if (std::size_t(end - p) < bytes) return false;
  out = 0;
  for (unsigned i = 0; i < bytes; ++i) out = (out << 8) | p[i];
  p += bytes;
  return true;
}

std::optional<std::uint32_t> exif_item_id(const Box& iinf) {
  if (iinf.size < 6) return std::nullopt;
  unsigned version = iinf.data[0];
  std::size_t skip = 4 + (version == 0 ? 2 : 4);
  if (iinf.size < skip) return std::nullopt;
  for (const Box& infe : boxes_in(iinf.data + skip, iinf.size - skip)) {
    if (infe.type != "infe" || infe.size < 4) continue;
    unsigned v = infe.data[0];
    if (v < 2) continue;
    std::size_t id_bytes = v == 2 ? 2 : 4;
    if (infe.size < 4 + id_bytes + 2 + 4) continue;
    const unsigned char* q = infe.data + 4;
    std::uint32_t id = id_bytes == 2 ? be16(q) : be32(q);
    if (std::memcmp(q + id_bytes + 2, "Exif", 4) == 0) return id;
  }
  return std::nullopt;
}

// The file offset and length of an item stored in the file itself (one extent).
std::optional<std::pair<std::uint64_t, std::uint64_t>> item_extent(const Box& iloc, std::uint32_t item) {
  const unsigned char* p = iloc.data;
  const unsigned char* end = iloc.data + iloc.size;
  if (iloc.size < 8) return std::nullopt;
  unsigned version = p[0];
  p += 4;
  unsigned offset_size = p[0] >> 4, length_size = p[0] & 15, base_size = p[1] >> 4;
  unsigned index_size = version >= 1 ? (p[1] & 15) : 0;
  p += 2;
  std::uint64_t count = 0;
  if (!read_sized(p, end, version < 2 ? 0 : 4, count)) return std::nullopt;
  if (version < 2) {
    if (end - p < 2) return std::nullopt;
    count = be16(p);
    p += 2;
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t id = 0;
    if (version < 2) {
      if (end - p < 2) return std::nullopt;
      id = be16(p);
      p += 2;
    } else if (!read_sized(p, end, 4, id)) {
      return std::nullopt;
    }
    unsigned method = 0;
    if (version >= 1) {
      if (end - p < 2) return std::nullopt;
      method = be16(p) & 15;
      p += 2;
    }
    if (end - p < 2) return std::nullopt;
    p += 2;  // data reference index
    std::uint64_t base = 0, extents = 0;
    if (!read_sized(p, end, base_size, base)) return std::nullopt;
    if (end - p < 2) return std::nullopt;
    extents = be16(p);
    p += 2;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> first;
    for (std::uint64_t e = 0; e < extents; ++e) {
      std::uint64_t index = 0, offset = 0, length = 0;
      if (!read_sized(p, end, index_size, index) || !read_sized(p, end, offset_size, offset) ||
          !read_sized(p, end, length_size, length)) {
        return std::nullopt;
      }
      if (e == 0) first = {{base + offset, length}};
    }
    if (id == item) {
      if (method != 0 || extents != 1) return std::nullopt;
      return first;
    }
  }
  return std::nullopt;
}

bool heif_brands(const unsigned char* head, std::size_t n) {
  for (const Box& b : boxes_in(head, n)) {
    if (b.type != "ftyp") continue;
    for (std::size_t at = 8; at + 4 <= b.size; at += 4) {
      if (std::memcmp(b.data + at, "mif1", 4) == 0 || std::memcmp(b.data + at, "msf1", 4) == 0) return true;
    }
    return false;
  }
  return false;
}

std::optional<Window> exif_in_heif(int fd, std::uint64_t size) {
  Window file{fd, 0, size};
  // Find the top-level "meta" box and read it whole (bounded).
  std::uint64_t at = 0;
  std::vector<unsigned char> meta;
  for (int boxes = 0; boxes < 1000 && meta.empty(); ++boxes) {
    unsigned char h[16];
    if (!file.read(at, h, 8)) return std::nullopt;
    std::uint64_t box = be32(h);
    std::uint64_t header = 8;
    if (box == 1) {
      if (!file.read(at + 8, h + 8, 8)) return std::nullopt;
      box = (std::uint64_t(be32(h + 8)) << 32) | be32(h + 12);
      header = 16;
    } else if (box == 0) {
      box = size - at;
    }
    if (box < header || box > size - at) return std::nullopt;
    if (std::memcmp(h + 4, "meta", 4) == 0) {
      if (box - header > (16u << 20)) return std::nullopt;
      meta.resize(box - header);
      if (!file.read(at + header, meta.data(), meta.size())) return std::nullopt;
    }
    at += box;
  }
  if (meta.size() < 4) return std::nullopt;
  auto children = boxes_in(meta.data() + 4, meta.size() - 4);  // meta is a full box
  std::optional<std::uint32_t> id;
  for (const Box& b : children) {
    if (b.type == "iinf") id = exif_item_id(b);
  }
  if (!id) return std::nullopt;
  for (const Box& b : children) {
    if (b.type != "iloc") continue;
    auto extent = item_extent(b, *id);
    if (!extent || extent->second < 4 || extent->first > size || extent->second > size - extent->first) {
      return std::nullopt;
    }
    // The item starts with the offset of the TIFF header within the rest of it.
    unsigned char skip[4];
    if (!file.read(extent->first, skip, 4)) return std::nullopt;
    std::uint64_t offset = be32(skip);
    if (offset > extent->second - 4) return std::nullopt;
    return Window{fd, extent->first + 4 + offset, extent->second - 4 - offset};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> exif_date_text(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::uint64_t size = std::uint64_t(st.st_size);

  unsigned char head[4096];
  std::size_t n = 0;
  while (n < sizeof head) {
    ssize_t r = ::pread(fd, head + n, sizeof head - n, static_cast<off_t>(n));
    if (r <= 0) break;
    n += static_cast<std::size_t>(r);
  }
  std::optional<Window> block;
  if (n >= 4 && (std::memcmp(head, "II*\0", 4) == 0 || std::memcmp(head, "MM\0*", 4) == 0)) {
    block = Window{fd, 0, size};
  } else if (n >= 2 && head[0] == 0xFF && head[1] == 0xD8) {
    block = exif_in_jpeg(fd, size);
  } else if (n >= 8 && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0) {
    block = exif_in_png(fd, size);
  } else if (heif_brands(head, n)) {
    block = exif_in_heif(fd, size);
  } else if (n >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0) {
    block = exif_in_webp(fd, size);
  }
  if (!block) return std::nullopt;
  return dates_in_tiff(*block);
}

}  // namespace qf::bulk
