#include "framework/asset_scope.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>

#include "common/os_file.h"
#include "framework/page_table.h"

namespace qf::framework {

namespace {

// A range answer is at most this long, so an open-ended request for a large video never
// loads the whole file; the player asks again for the rest.
constexpr std::uint64_t max_range_bytes = 8u << 20;

struct Scope {
  std::mutex mutex;
  std::set<fs::path> allowed;
};

Scope& scope() {
  static Scope s;
  return s;
}

// One spelling per file, so "a/../b" or a link cannot slip past the scope nor dodge it.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}

bool parse_u64(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// "bytes=A-B", "bytes=A-" or "bytes=-N" against a file of `size` bytes. Only the first range
// of a list is answered. False when the header does not parse or the range is unsatisfiable.
bool parse_range(std::string_view header, std::uint64_t size, std::uint64_t& first,
                 std::uint64_t& last, bool& malformed) {
  malformed = true;
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  if (!header.starts_with("bytes=")) return false;
  header.remove_prefix(6);
  header = header.substr(0, header.find(','));
  while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
  auto dash = header.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view a = header.substr(0, dash), b = header.substr(dash + 1);
  if (a.empty()) {
    std::uint64_t suffix = 0;
    if (!parse_u64(b, suffix)) return false;
    malformed = false;
    if (suffix == 0 || size == 0) return false;
    first = size - std::min(suffix, size);
    last = size - 1;
    return true;
  }
  if (!parse_u64(a, first)) return false;
  if (b.empty()) {
    last = size ? size - 1 : 0;
  } else if (!parse_u64(b, last) || last < first) {
    return false;
  }
  malformed = false;
  if (first >= size) return false;
  last = std::min(last, size - 1);
  return true;
}

}  // namespace

void allow_asset(const fs::path& path) {
  auto& s = scope();
  std::lock_guard lock(s.mutex);
  s.allowed.insert(resolved(path));
}

bool asset_allowed(const fs::path& path) {
  if (!path.is_absolute()) return false;
  fs::path key = resolved(path);
  auto& s = scope();
  std::lock_guard lock(s.mutex);
  return s.allowed.contains(key);
}

void clear_asset_scope() {
  auto& s = scope();
  std::lock_guard lock(s.mutex);
  s.allowed.clear();
}

std::string asset_url_segment(std::string_view path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '!' ||
        c == '*' || c == '\'' || c == '(' || c == ')') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

AssetResponse serve_asset(std::string_view encoded, std::optional<std::string_view> range) {
  AssetResponse not_found{404, "text/plain", "not found", {}, 0};
  while (encoded.starts_with('/')) encoded.remove_prefix(1);
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  auto decoded = percent_decode(encoded);
  if (!decoded || decoded->find('\0') != std::string::npos) return not_found;
  fs::path path(*decoded);
  if (!asset_allowed(path)) return not_found;

  // Open once, then check what was opened: a link swapped after the name was checked can't
  // hand out a file that was never allowed.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return not_found;
  if (!asset_allowed(descriptor_path(fd.get()))) return not_found;
  const auto size = static_cast<std::uint64_t>(st.st_size);

  AssetResponse response;
  response.content_type = type_for_suffix(path.string()).value_or("application/octet-stream");
  response.total_size = size;
  std::uint64_t first = 0, last = size ? size - 1 : 0;
  if (range) {
    bool malformed = false;
    if (!parse_range(*range, size, first, last, malformed)) {
      if (!malformed) {
        return {416, "text/plain", "range not satisfiable", "bytes */" + std::to_string(size),
                size};
      }
      range.reset();  // a header we can't read is ignored, as HTTP asks
      first = 0;
      last = size ? size - 1 : 0;
    } else {
      last = std::min(last, first + max_range_bytes - 1);
      response.status = 206;
      response.content_range =
          "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
    }
  }
  std::uint64_t length = size == 0 ? 0 : last - first + 1;
  response.body.resize(length);
  ssize_t got = pread_fully(fd.get(), response.body.data(), length, static_cast<off_t>(first));
  if (got < 0 || static_cast<std::uint64_t>(got) != length) return not_found;
  return response;
}

}  // namespace qf::framework
