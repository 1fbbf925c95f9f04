/*
 * Moves PNG previews out of data URLs into files named by key, and reads or deletes them by that
 * name. put_aside decodes and checks the picture, then hands it to write, which stores it under
 * its name. png and remove ask key_of first, so a path is built from stored text only when it has
 * exactly the form name gives.
 */
#include "gallery/thumb_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/os_file.h"
#include "common/store_file.h"
#include "gallery/thumb_address.h"

namespace qf::gallery {

namespace fs = std::filesystem;

namespace {

bool is_png(std::string_view bytes) { return bytes.starts_with("\x89PNG\r\n\x1a\n"); }

}  // namespace

std::string ThumbFolder::name(std::uint64_t key) const { return fmt::format("{}{:016x}.png", folder, key); }

std::optional<std::uint64_t> ThumbFolder::key_of(std::string_view thumb) const {
  if (!thumb.starts_with(folder) || !thumb.ends_with(".png")) return std::nullopt;
  std::string_view hex = thumb.substr(folder.size(), thumb.size() - folder.size() - 4);
  if (hex.size() != 16) return std::nullopt;
  std::uint64_t key = 0;
  for (char c : hex) {
    // Capitals are refused because name writes lower case, so a key has one spelling. Sixteen
    // digits of four bits fill the 64 exactly.
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    key = key << 4 | std::uint64_t(digit);
  }
  return key;
}

Status ThumbFolder::write(const fs::path& base, const std::string& name, std::string_view png, bool flush) const {
  const fs::path file = base / name;
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && std::uint64_t(st.st_size) == png.size()) return {};
  if (flush) return write_file_atomic(file, png);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail(os_error_text(ec.value()));
  // The temporary file lies in the same folder, so the rename stays on one file system and
  // replaces an old preview in one step.
  const fs::path temp = file.string() + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(os_error_text(errno));
  const bool wrote = write_fully(fd, png);
  // Saved now because close may change errno; a failed rename sets its own, read before unlink can
  // change that.
  const int err = errno;
  ::close(fd);
  if (!wrote || ::rename(temp.c_str(), file.c_str()) != 0) {
    const int e = wrote ? errno : err;
    ::unlink(temp.c_str());
    return fail(os_error_text(e));
  }
  return {};
}

// One syncfs flushes the whole file system that holds the folder, however many files the batch
// wrote.
void ThumbFolder::sync(const fs::path& base) const {
  int fd = ::open((base / folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

bool ThumbFolder::put_aside(const fs::path& base, std::optional<std::string>& thumb, std::uint64_t key,
                            bool flush) const {
  if (!thumb || !thumb->starts_with("data:")) return false;
  auto png = png_of_data_url(*thumb);
  if (!png || !is_png(*png)) return false;
  std::string file = name(key);
  if (!write(base, file, *png, flush)) return false;
  // Replaced only once the write has succeeded, so a failure leaves the data URL untouched.
  thumb = std::move(file);
  return true;
}

std::optional<std::string> ThumbFolder::png(const fs::path& base, const std::string& thumb) const {
  if (!key_of(thumb)) return png_of_data_url(thumb);
  constexpr std::size_t kMaxThumbBytes = 4 << 20;
  auto bytes = read_regular_file(base / thumb, kMaxThumbBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

void ThumbFolder::remove(const fs::path& base, const std::string& thumb) const {
  if (!key_of(thumb)) return;
  std::error_code ignored;
  fs::remove(base / thumb, ignored);
}

}  // namespace qf::gallery
