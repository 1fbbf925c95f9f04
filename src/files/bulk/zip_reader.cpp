#include "files/bulk/zip_reader.h"

#include <bzlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "common/os_file.h"
#include "common/text.h"

namespace qf::bulk {
namespace {

const std::string kNotAnArchive = "invalid Zip archive: Not a zip archive";
const std::string kInconsistent = "invalid Zip archive: Zip archive inconsistent";
const std::string kBadData = "invalid Zip archive: Compressed data invalid";

constexpr std::uint16_t kStored = 0, kDeflated = 8, kBzip2 = 12;
constexpr std::size_t kEndRecord = 22, kLocator = 20, kEndRecord64 = 56, kCentralRecord = 46, kLocalRecord = 30;
constexpr std::size_t kMaxComment = 65535;

std::uint64_t little_endian(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool read_at(int fd, std::uint64_t offset, std::size_t n, std::vector<unsigned char>& out) {
  out.resize(n);
  return pread_fully(fd, out.data(), n, off_t(offset)) == ssize_t(n);
}

// Reads a stretch of the file front to back in pieces, so a directory that claims to be huge
// costs memory only for what it really holds.
class Window {
 public:
  Window(int fd, std::uint64_t from, std::uint64_t length) : fd_(fd), at_(from), left_(length) {}

  // The next `n` bytes, or nullptr when the stretch ends first or the file can't be read.
  const unsigned char* take(std::size_t n) {
    if (end_ - start_ < n) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(start_));
      end_ -= start_;
      start_ = 0;
      const std::size_t want = std::max(n - end_, std::size_t(1) << 16);
      const std::size_t chunk = std::size_t(std::min<std::uint64_t>(want, left_));
      if (end_ + chunk < n) return nullptr;
      buffer_.resize(end_ + chunk);
      if (pread_fully(fd_, buffer_.data() + end_, chunk, off_t(at_)) != ssize_t(chunk)) return nullptr;
      at_ += chunk;
      left_ -= chunk;
      end_ += chunk;
    }
    const unsigned char* p = buffer_.data() + start_;
    start_ += n;
    return p;
  }

 private:
  int fd_;
  std::uint64_t at_, left_;
  std::vector<unsigned char> buffer_;
  std::size_t start_ = 0, end_ = 0;
};

// Where the central directory lies and how many entries it holds, from the end records.
struct Directory {
  std::uint64_t count = 0, size = 0, offset = 0;
  std::uint64_t shift = 0;  // bytes before the archive: every recorded offset is off by these
};

Result<Directory> find_directory(int fd, std::uint64_t file_size) {
  if (file_size < kEndRecord) return fail(kNotAnArchive);
  // The end record is the last one in the tail, as the standard tools take it, even where an
  // earlier one would also fit (an archive hidden in another's comment).
  const std::uint64_t tail_start = file_size > kMaxComment + kEndRecord ? file_size - kMaxComment - kEndRecord : 0;
  std::vector<unsigned char> tail;
  if (!read_at(fd, tail_start, std::size_t(file_size - tail_start), tail)) return fail(kZipIoError);
  std::size_t end = tail.size() - kEndRecord;
  while (std::memcmp(&tail[end], "PK\5\6", 4) != 0) {
    if (end == 0) return fail(kNotAnArchive);
    --end;
  }
  const unsigned char* record = &tail[end];
  std::uint64_t record_at = tail_start + end;
  if (little_endian(record + 4, 2) != 0 || little_endian(record + 6, 2) != 0 ||
      little_endian(record + 8, 2) != little_endian(record + 10, 2)) {
    return fail("unsupported Zip archive: Multi-disk zip archives not supported");
  }
  Directory dir{little_endian(record + 10, 2), little_endian(record + 12, 4), little_endian(record + 16, 4), 0};

  // A ZIP64 archive: the locator just before the end record, and its own end record before it.
  if (record_at >= kLocator + kEndRecord64) {
    std::vector<unsigned char> locator;
    if (!read_at(fd, record_at - kLocator, kLocator, locator)) return fail(kZipIoError);
    if (std::memcmp(locator.data(), "PK\6\7", 4) == 0) {
      std::vector<unsigned char> zip64;
      record_at -= kLocator + kEndRecord64;
      if (!read_at(fd, record_at, kEndRecord64, zip64)) return fail(kZipIoError);
      if (std::memcmp(zip64.data(), "PK\6\6", 4) != 0) return fail(kInconsistent);
      if (little_endian(&zip64[16], 4) != 0 || little_endian(&zip64[20], 4) != 0 ||
          little_endian(&zip64[24], 8) != little_endian(&zip64[32], 8)) {
        return fail("unsupported Zip archive: Multi-disk zip archives not supported");
      }
      dir.count = little_endian(&zip64[32], 8);
      dir.size = little_endian(&zip64[40], 8);
      dir.offset = little_endian(&zip64[48], 8);
    }
  }
  // The directory ends where the end records begin; what lies before its recorded place is
  // not the archive's.
  if (dir.size > record_at || dir.offset > record_at - dir.size) return fail(kInconsistent);
  dir.shift = record_at - dir.size - dir.offset;
  // Every entry takes at least a fixed record.
  if (dir.count > dir.size / kCentralRecord) return fail(kInconsistent);
  return dir;
}

// The ZIP64 extra field holds, in this order, each of these values whose 32-bit field is full. Other fields are skipped; padding too short to be a field is ignored.
Status read_extra_fields(const unsigned char* p, std::size_t length, ZipEntry& entry) {
  const bool need_size = entry.size == 0xffffffff, need_compressed = entry.compressed_size == 0xffffffff,
             need_offset = entry.local_header == 0xffffffff;
  std::size_t at = 0;
  while (length - at >= 4) {
    const std::uint64_t id = little_endian(p + at, 2);
    const std::size_t size = std::size_t(little_endian(p + at + 2, 2));
    at += 4;
    if (size > length - at) return fail(kInconsistent);
    if (id == 0x0001) {
      const unsigned char* field = p + at;
      std::size_t left = size;
      auto take = [&](std::uint64_t& value) {
        if (left < 8) return false;
        value = little_endian(field, 8);
        field += 8;
        left -= 8;
        return true;
      };
      if ((need_size && !take(entry.size)) || (need_compressed && !take(entry.compressed_size)) ||
          (need_offset && !take(entry.local_header))) {
        return fail(kInconsistent);
      }
    }
    at += size;
  }
  return {};
}

Result<std::vector<ZipEntry>> read_entries(int fd, const Directory& dir) {
  std::vector<ZipEntry> entries;
  Window window(fd, dir.offset + dir.shift, dir.size);
  for (std::uint64_t index = 0; index < dir.count; ++index) {
    const unsigned char* record = window.take(kCentralRecord);
    if (!record || std::memcmp(record, "PK\1\2", 4) != 0) return fail(kInconsistent);
    ZipEntry entry;
    entry.system = std::uint8_t(record[5]);
    entry.flags = std::uint16_t(little_endian(record + 8, 2));
    entry.method = std::uint16_t(little_endian(record + 10, 2));
    entry.crc = std::uint32_t(little_endian(record + 16, 4));
    entry.compressed_size = little_endian(record + 20, 4);
    entry.size = little_endian(record + 24, 4);
    const std::size_t name_size = std::size_t(little_endian(record + 28, 2));
    const std::size_t extra_size = std::size_t(little_endian(record + 30, 2));
    const std::size_t comment_size = std::size_t(little_endian(record + 32, 2));
    entry.external_attributes = std::uint32_t(little_endian(record + 38, 4));
    entry.local_header = little_endian(record + 42, 4);
    const unsigned char* rest = window.take(name_size + extra_size + comment_size);
    if (!rest) return fail(kInconsistent);
    entry.raw_name.assign(reinterpret_cast<const char*>(rest), name_size);
    QF_CHECK(read_extra_fields(rest + name_size, extra_size, entry));
    entry.local_header += dir.shift;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The stored bytes of one entry, read in pieces.
class Compressed {
 public:
  Compressed(int fd, std::uint64_t at, std::uint64_t left) : fd_(fd), at_(at), left_(left), buffer_(1 << 16) {}

  // The next piece; empty at the end. Fails when the file can't be read.
  Result<std::string_view> next() {
    const std::size_t n = std::size_t(std::min<std::uint64_t>(left_, buffer_.size()));
    if (n == 0) return std::string_view();
    if (pread_fully(fd_, buffer_.data(), n, off_t(at_)) != ssize_t(n)) return fail(kZipIoError);
    at_ += n;
    left_ -= n;
    return std::string_view(buffer_.data(), n);
  }

 private:
  int fd_;
  std::uint64_t at_, left_;
  std::vector<char> buffer_;
};

Status copy_stored(Compressed& in, const ZipSink& out) {
  for (;;) {
    QF_TRY(piece, in.next());
    if (piece.empty()) return {};
    QF_CHECK(out(piece.data(), piece.size()));
  }
}

// Both decoders are fed piece by piece and drained while their output buffer comes back full,
// so nothing they hold back is lost at the end of a piece.
Status inflate_deflated(Compressed& in, const ZipSink& out) {
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return fail(kZipIoError);
  std::unique_ptr<z_stream, int (*)(z_stream*)> owned(&stream, inflateEnd);
  std::vector<char> buffer(1 << 16);
  for (;;) {
    QF_TRY(piece, in.next());
    if (piece.empty()) return fail(kBadData);  // the stream never ended
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    stream.avail_in = uInt(piece.size());
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
      stream.avail_out = uInt(buffer.size());
      const int status = inflate(&stream, Z_NO_FLUSH);
      if (status == Z_BUF_ERROR) break;  // wants the next piece
      if (status != Z_OK && status != Z_STREAM_END) return fail(kBadData);
      QF_CHECK(out(buffer.data(), buffer.size() - stream.avail_out));
      if (status == Z_STREAM_END) return {};
    } while (stream.avail_in > 0 || stream.avail_out == 0);
  }
}

Status decompress_bzip2(Compressed& in, const ZipSink& out) {
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return fail(kZipIoError);
  std::unique_ptr<bz_stream, int (*)(bz_stream*)> owned(&stream, BZ2_bzDecompressEnd);
  std::vector<char> buffer(1 << 16);
  for (;;) {
    QF_TRY(piece, in.next());
    if (piece.empty()) return fail(kBadData);
    stream.next_in = const_cast<char*>(piece.data());
    stream.avail_in = unsigned(piece.size());
    do {
      stream.next_out = buffer.data();
      stream.avail_out = unsigned(buffer.size());
      const int status = BZ2_bzDecompress(&stream);
      if (status != BZ_OK && status != BZ_STREAM_END) return fail(kBadData);
      QF_CHECK(out(buffer.data(), buffer.size() - stream.avail_out));
      if (status == BZ_STREAM_END) return {};
    } while (stream.avail_in > 0 || stream.avail_out == 0);
  }
}

constexpr char16_t kCodePage437[128] = {
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, 0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee, 0x00ec, 0x00c4, 0x00c5,
    0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9, 0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192,
    0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba, 0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510,
    0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580,
    0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4, 0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5, 0x2229,
    0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248, 0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0,
};

}  // namespace

std::string ZipEntry::name() const {
  if (is_valid_utf8(raw_name)) return raw_name;
  std::string text;
  for (unsigned char c : raw_name) {
    if (c < 0x80) {
      text += char(c);
      continue;
    }
    const char16_t u = kCodePage437[c - 0x80];
    if (u < 0x800) {
      text += char(0xc0 | (u >> 6));
    } else {
      text += char(0xe0 | (u >> 12));
      text += char(0x80 | ((u >> 6) & 0x3f));
    }
    text += char(0x80 | (u & 0x3f));
  }
  return text;
}

Result<ZipArchive> ZipArchive::open(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(kZipIoError);
  const std::uint64_t size = std::uint64_t(st.st_size);
  QF_TRY(dir, find_directory(fd, size));
  QF_TRY(entries, read_entries(fd, dir));
  return ZipArchive(fd, size, std::move(entries));
}

Status ZipArchive::read(const ZipEntry& entry, const ZipSink& sink) const {
  if (entry.encrypted()) return fail(kZipPasswordRequired);
  if (entry.method != kStored && entry.method != kDeflated && entry.method != kBzip2) {
    return fail("unsupported Zip archive: Compression method not supported");
  }
  // The content begins after the local header, whose name and extra field may differ in
  // length from the directory's.
  std::vector<unsigned char> local;
  if (entry.local_header > file_size_ || file_size_ - entry.local_header < kLocalRecord ||
      !read_at(fd_, entry.local_header, kLocalRecord, local) || std::memcmp(local.data(), "PK\3\4", 4) != 0) {
    return fail(kInconsistent);
  }
  const std::uint64_t data = entry.local_header + kLocalRecord + little_endian(&local[26], 2) + little_endian(&local[28], 2);
  if (data > file_size_ || entry.compressed_size > file_size_ - data) return fail(kInconsistent);

  Compressed in(fd_, data, entry.compressed_size);
  std::uint64_t total = 0;
  uLong crc = crc32(0, nullptr, 0);
  ZipSink checked = [&](const char* p, std::size_t n) -> Status {
    if (n == 0) return {};
    total += n;
    if (total > entry.size) return fail(kZipSizeMismatch);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(p), uInt(n));
    return sink(p, n);
  };
  if (entry.method == kStored) QF_CHECK(copy_stored(in, checked));
  else if (entry.method == kDeflated) QF_CHECK(inflate_deflated(in, checked));
  else QF_CHECK(decompress_bzip2(in, checked));
  if (total != entry.size) return fail(kZipSizeMismatch);
  if (crc != entry.crc) return fail(kZipIoError);
  return {};
}

}  // namespace qf::bulk
