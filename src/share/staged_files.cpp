#include "share/staged_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/local_time.h"
#include "common/safe_fs.h"
#include "common/store_file.h"
#include "share/batch_places.h"
#include "share/transfers.h"

namespace qf::share {

namespace {

constexpr char kNoRoom[] = "there is no room left for this sender";

std::string extension_of_content(std::string_view b) {
  auto is = [&](std::size_t at, std::string_view what) { return b.size() >= at + what.size() && b.substr(at, what.size()) == what; };
  if (is(0, "\xFF\xD8")) return "jpg";
  if (is(0, "\x89PNG")) return "png";
  if (is(0, "GIF")) return "gif";
  if (is(0, "%PDF")) return "pdf";
  if (is(0, "PK")) return "zip";
  if (b.size() >= 12 && is(4, "ftyp")) {
    std::string_view brand = b.substr(8, 4);
    if (brand == "M4A ") return "m4a";
    if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1") return "heic";
    if (brand == "qt  ") return "mov";
    return "mp4";
  }
  return "bin";
}


// Copies from `in`, read from its start, into the empty file `to`.
Status copy_file_to(int in, const fs::path& to) {
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!out) return fail(os_error_text(errno));
  Status status;
  if (::lseek(in, 0, SEEK_SET) != 0 || !copy_to_end(in, out.get())) status = fail(os_error_text(errno));
  if (out.close() != 0 && status) status = fail(os_error_text(errno));
  return status;
}

constexpr std::size_t kWriteBatch = 256 * 1024;

// A running 64-bit hash of a byte stream, eight bytes at a time: it tells a staged file that
// another program shortened or wrote into from the bytes that were written to it.
class RunningHash {
 public:
  void add(std::string_view bytes) {
    length_ += bytes.size();
    std::size_t i = 0;
    for (; i < bytes.size() && filled_ != 0; ++i) take(bytes[i]);
    for (; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      mix(hash_, word);
    }
    for (; i < bytes.size(); ++i) take(bytes[i]);
  }
  // Trailing zeros and no bytes at all hash apart: the length counts too.
  std::uint64_t value() const {
    std::uint64_t h = hash_;
    mix(h, word_);
    mix(h, length_);
    return h;
  }

 private:
  // One byte into the word being filled, in the byte order the whole words are read in.
  void take(char c) {
    std::memcpy(reinterpret_cast<char*>(&word_) + filled_, &c, 1);
    if (++filled_ == 8) {
      mix(hash_, word_);
      word_ = 0;
      filled_ = 0;
    }
  }
  static void mix(std::uint64_t& h, std::uint64_t word) {
    h = (h ^ word) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  std::uint64_t hash_ = 0x243F6A8885A308D3ull;
  std::uint64_t word_ = 0;
  std::uint64_t length_ = 0;
  unsigned filled_ = 0;
};

// The running hash of the first `length` bytes of `fd`, read back from the file; nothing when it
// can't be read or holds fewer.
std::optional<std::uint64_t> hash_of_file(int fd, std::uint64_t length) {
  RunningHash hash;
  std::string buffer(kWriteBatch, '\0');
  for (std::uint64_t at = 0; at < length;) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - at));
    ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    hash.add(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
  }
  return hash.value();
}

std::int64_t change_time_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}


}  // namespace

// "name (n).ext" for n > 1; the extension follows the last dot that is not the first character.
std::string numbered_name(const std::string& name, unsigned n) {
  if (n <= 1) return name;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}


// Cuts UTF-8 text that was cut at a byte count back to its last whole character.
void drop_broken_tail(std::string& text) {
  std::size_t start = text.size();
  for (int back = 0; back < 4 && start > 0; ++back) {
    auto b = static_cast<unsigned char>(text[--start]);
    if ((b & 0xC0) != 0x80) {
      std::size_t length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      if (start + length > text.size()) text.resize(start);
      return;
    }
  }
}

// A folder only we can enter, made without following a link in its place.
Status make_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  struct stat st {};
  bool ours = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
  if (ours && (st.st_mode & 077) != 0) ours = ::fchmod(fd, 0700) == 0;
  ::close(fd);
  if (!ours) return fail("\"{}\" isn't a private folder", dir.string());
  return {};
}


// Moves a received file into `dest` under its name or the first free numbered one; never
// replaces anything. A copy stands in for the rename across file systems, made from `from_fd`,
// the file as it was checked.
Result<fs::path> move_into(const fs::path& from, int from_fd, const fs::path& dest, const std::string& name) {
  for (unsigned n = 1;; ++n) {
    fs::path target = dest / numbered_name(name, n);
    if (rename_no_replace(from, target)) return target;
    if (errno == EEXIST) continue;
    if (errno != EXDEV) return fail(os_error_text(errno));
    QF_TRY(claimed, claim_free_name([&](unsigned i) { return dest / numbered_name(name, n + i); }));
    if (auto copied = copy_file_to(from_fd, claimed); !copied) {
      ::unlink(claimed.c_str());
      return fail(copied.error());
    }
    ::unlink(from.c_str());
    return claimed;
  }
}

Status check_free_space(const FreeSpace& free_space, const fs::path& folder, std::uint64_t needed) {
  std::optional<std::uint64_t> free = free_space(folder);
  if (free && (needed > *free || *free - needed < kFreeSpaceMargin)) return fail(os_error_text(ENOSPC));
  return {};
}

// Streams a file body into the batch folder; the file is named from the query or, without a
// name, from its first bytes. Returns the name used and its size, once the file is there with
// every byte received; or the cause of a failure (then nothing of it is left).
Result<StoredFile> store_file(const fs::path& folder, const QueryParams& query,
                               const RequestHandler::BodyReader& read,
                               const std::function<bool(std::uint64_t)>& cover) {
  std::optional<std::string> name;
  if (auto it = query.find("name"); it != query.end()) {
    std::string trimmed = it->second;
    trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n\f\v"));
    if (!trimmed.empty()) name = fit_name(safe_file_name(it->second));
  }
  std::string head;
  fs::path path;
  int fd = -1;
  Status failure;
  RunningHash written_hash;  // of every byte written, in order
  auto open_file = [&]() -> bool {
    std::string chosen = name ? *name
                              : fmt::format("shared-{}.{}", format_local_time(unix_now(), "%Y%m%d-%H%M%S"),
                                            extension_of_content(std::string_view(head).substr(0, 16)));
    auto claimed = claim_free_name([&](unsigned i) { return folder / numbered_name(chosen, i + 1); });
    if (!claimed) return (failure = fail(claimed.error())), false;
    path = *claimed;
    fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return (failure = fail(os_error_text(errno))), false;
    failure = write_all(fd, head);
    written_hash.add(head);
    head.clear();
    return failure.has_value();
  };
  // The library hands the body over in 4 KB pieces: gathered into larger writes, a big upload
  // makes a fraction of the system calls.
  std::string pending;
  auto write_pending = [&] {
    if (!pending.empty() && failure) failure = write_all(fd, pending);
    written_hash.add(pending);
    pending.clear();
    return failure.has_value();
  };
  std::uint64_t received = 0;
  bool whole = read([&](const char* data, std::size_t size) {
    received += size;
    if (!cover(received)) return (failure = fail(kNoRoom)), false;
    if (fd < 0) {
      head.append(data, size);
      return head.size() < 16 || open_file();
    }
    if (pending.capacity() < kWriteBatch) pending.reserve(kWriteBatch);
    pending.append(data, size);
    return pending.size() < kWriteBatch - 4096 || write_pending();
  });
  if (whole && fd < 0 && failure) open_file();
  if (fd >= 0) write_pending();
  if (whole && !failure) whole = false;
  struct stat written {};
  if (fd >= 0 && ::fstat(fd, &written) != 0 && failure) failure = fail(os_error_text(errno));
  // Another program may have shortened the file or written into it meanwhile: what it holds
  // must be what was written, read back.
  if (whole && failure && (static_cast<std::uint64_t>(written.st_size) != received ||
                           hash_of_file(fd, received) != written_hash.value()))
    failure = fail("the stored file was changed while it arrived");
  if (fd >= 0 && ::close(fd) != 0 && failure) failure = fail(os_error_text(errno));
  // The folder or the file may have gone, or been replaced, while the body arrived.
  struct stat stored {};
  if (whole && failure && ::lstat(path.c_str(), &stored) != 0) failure = fail(os_error_text(errno));
  if (whole && failure && (stored.st_ino != written.st_ino || stored.st_dev != written.st_dev ||
                           static_cast<std::uint64_t>(stored.st_size) != received))
    failure = fail(fmt::format("the stored file holds {} bytes of the {} received", stored.st_size, received));
  if (!whole || !failure) {
    if (!path.empty()) ::unlink(path.c_str());
    return fail(failure ? std::string(kCutShort) : failure.error());
  }
  return StoredFile{path.filename().string(), received,
                    Arrival{written_hash.value(), static_cast<std::uint64_t>(written.st_dev),
                            static_cast<std::uint64_t>(written.st_ino), change_time_ns(written)}};
}

// Whether the staged file at `path` still holds what arrived: its length, and the hash of its
// bytes (see kReadBackPerAnswer for `read_back_left`).
StagedCheck check_staged(const fs::path& path, const IncomingFile& file, std::uint64_t& read_back_left) {
  StagedCheck c;
  c.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!c.fd) {
    int error = errno;
    if (error == ENOENT || error == ENOTDIR) c.verdict = Staged::missing;
    // Not a thing about the file (too many open, say): the batch waits for another try.
    else if (error != ELOOP && error != EACCES && error != EPERM)
      c = StagedCheck{Staged::unreadable, os_error_text(error), {}};
    return c;
  }
  struct stat st {};
  if (::fstat(c.fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != file.size)
    return c;
  const Arrival& arrived = file.arrival;
  bool untouched = static_cast<std::uint64_t>(st.st_dev) == arrived.device &&
                   static_cast<std::uint64_t>(st.st_ino) == arrived.inode && change_time_ns(st) == arrived.changed_ns;
  if (!untouched || file.size <= read_back_left) {
    if (untouched) read_back_left -= file.size;
    if (hash_of_file(c.fd.get(), file.size) != arrived.hash) return c;
    // Written into while it was read back.
    struct stat after {};
    if (::fstat(c.fd.get(), &after) != 0 || after.st_size != st.st_size || change_time_ns(after) != change_time_ns(st))
      return c;
  }
  c.verdict = Staged::intact;
  return c;
}


std::string fit_name(const std::string& name) {
  constexpr std::size_t kRoom = 255 - 12;  // " (99999999)" still fits
  if (name.size() <= kRoom) return name;
  auto dot = name.rfind('.');
  std::string ext = dot != std::string::npos && dot > 0 && name.size() - dot <= 16 ? name.substr(dot) : "";
  std::string stem = name.substr(0, kRoom - ext.size());
  drop_broken_tail(stem);
  return stem + ext;
}

fs::path staging_root(Share& share) {
  if (!share.links.desktop) return {};
  fs::path received = share_downloads_folder(*share.links.desktop);
  return received.empty() ? fs::path() : received.parent_path() / ".quillfern-incoming";
}

void sweep_staging(Share& share) {
  fs::path root = staging_root(share);
  std::error_code ec;
  if (root.empty() || !fs::is_directory(fs::symlink_status(root, ec))) return;
  share.state.with_locked([&](ShareState& s) {
    for (const auto& entry : fs::directory_iterator(root, ec)) {
      std::string id = entry.path().filename().string();
      if (!find_transfer(s, id)) fs::remove_all(entry.path(), ec);
    }
  });
}

}  // namespace qf::share
