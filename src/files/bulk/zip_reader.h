#pragma once
// Reading ZIP archives the way Info-ZIP's unzip and Python's zipfile read them: the last end
// record in the file's tail, bytes before the archive (a self-extractor's stub, or a first
// archive whose comment holds this one) allowed for, padding after the extra fields ignored.
// The one list of entries it reads serves every check and the extraction alike.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace qf::bulk {

struct ZipEntry {
  std::string raw_name;  // the name's bytes as stored, NULs included
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint8_t system = 0;  // the system that made the entry (3: Unix)
  std::uint32_t external_attributes = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t local_header = 0;  // in the file, bytes before the archive counted

  bool encrypted() const { return flags & 1; }
  // The name as UTF-8: as stored when it is valid UTF-8, else read as code page 437, the
  // encoding of archives made before names were UTF-8.
  std::string name() const;
};

inline constexpr std::uint8_t kZipSystemUnix = 3;

// Receives an entry's content piece by piece; a failure stops the reading.
using ZipSink = std::function<Status(const char*, std::size_t)>;

class ZipArchive {
 public:
  // Reads the central directory of the archive open as `fd`, which the caller keeps open (and
  // owns) while the archive is used. Fails with the sentence for a file that isn't an archive
  // or whose directory is damaged.
  static Result<ZipArchive> open(int fd);

  const std::vector<ZipEntry>& entries() const { return entries_; }

  // Hands the entry's content, decompressed, to `sink`. It holds exactly the size and CRC-32
  // the directory declares, or the reading fails: more than the declared size is never
  // passed on, so a forged size can't make it write without end.
  Status read(const ZipEntry& entry, const ZipSink& sink) const;

 private:
  ZipArchive(int fd, std::uint64_t file_size, std::vector<ZipEntry> entries)
      : fd_(fd), file_size_(file_size), entries_(std::move(entries)) {}

  int fd_;
  std::uint64_t file_size_;
  std::vector<ZipEntry> entries_;
};

inline const std::string kZipIoError = "i/o error";
inline const std::string kZipSizeMismatch = "invalid Zip archive: Entry holds more or less than its declared size";
inline const std::string kZipPasswordRequired = "unsupported Zip archive: Password required to decrypt file";

}  // namespace qf::bulk
