#include "files/naming/naming.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <fmt/format.h>

#include "common/os_file.h"
#include "common/safe_fs.h"
#include "common/store_file.h"
#include "common/text.h"
#include "files/naming/kinds.h"

namespace qf {
namespace {

struct NameParts {
  fs::path folder;
  std::string stem;                      // as text
  std::optional<std::string> extension;  // as it is
};

NameParts split_name(const fs::path& path) {
  NameParts parts;
  parts.folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (!path.has_filename()) return parts;
  const std::string name = path.filename().string();
  parts.extension = file_extension(path);
  parts.stem = utf8_lossy(parts.extension ? name.substr(0, name.size() - parts.extension->size() - 1)
                                          : name);
  return parts;
}

// Candidate n = 0 is the plain name; n = 1, 2, ... carry the numbers 2, 3, ...
using Candidates = std::function<fs::path(unsigned)>;

Candidates beside_candidates(const fs::path& source, std::string_view extension,
                             const std::optional<std::string>& word_in) {
  NameParts parts = split_name(source);
  std::optional<std::string> word = word_in;
  if (!word && parts.extension &&
      normalize_extension(*parts.extension) == normalize_extension(extension)) {
    word = "copy";
  }
  return [folder = std::move(parts.folder), stem = std::move(parts.stem), ext = std::string(extension),
          word = std::move(word)](unsigned n) {
    if (!word) {
      return folder / (n == 0 ? fmt::format("{}.{}", stem, ext) : fmt::format("{} ({}).{}", stem, n + 1, ext));
    }
    return folder / (n == 0 ? fmt::format("{} ({}).{}", stem, *word, ext)
                            : fmt::format("{} ({} {}).{}", stem, *word, n + 1, ext));
  };
}

Candidates numbered_candidates(const fs::path& wanted) {
  NameParts parts = split_name(wanted);
  const std::string ext_part = parts.extension ? "." + *parts.extension : "";
  return [wanted, folder = std::move(parts.folder), stem = std::move(parts.stem), ext_part](unsigned n) {
    return n == 0 ? wanted : folder / fmt::format("{} ({}){}", stem, n + 1, ext_part);
  };
}

// Taken means the file system has an entry there; a dangling link counts as taken too, as
// exclusive creation would refuse it.
bool is_free(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) != 0;
}

fs::path first_free(const Candidates& candidate) {
  for (unsigned n = 0;; ++n) {
    fs::path p = candidate(n);
    if (is_free(p)) return p;
  }
}

}  // namespace

std::string normalize_extension(std::string_view extension) {
  std::string lower = utf8_lower(extension);
  if (lower == "jpeg") return "jpg";
  if (lower == "tif") return "tiff";
  return lower;
}

fs::path output_path_beside(const fs::path& source, std::string_view extension,
                            const std::optional<std::string>& word) {
  return first_free(beside_candidates(source, extension, word));
}

fs::path unique_output_path(const fs::path& wanted) { return first_free(numbered_candidates(wanted)); }

// Only ever given names with an extension, where both rules give the same names.
fs::path unique_pdf_output_path(const fs::path& wanted) { return unique_output_path(wanted); }

Result<fs::path> create_output_beside(const fs::path& source, std::string_view extension,
                                      const std::optional<std::string>& word) {
  return claim_free_name(beside_candidates(source, extension, word));
}

Result<fs::path> create_unique_output(const fs::path& wanted) {
  return claim_free_name(numbered_candidates(wanted));
}

Result<fs::path> create_unique_pdf_output(const fs::path& wanted) { return create_unique_output(wanted); }

Result<fs::path> create_unique_folder(const fs::path& wanted) {
  const Candidates candidate = numbered_candidates(wanted);
  for (unsigned n = 0;; ++n) {
    fs::path p = candidate(n);
    if (::mkdir(p.c_str(), 0755) == 0) return p;
    if (errno != EEXIST) return fail(os_error_text(errno));
  }
}

Status write_claimed_file(const fs::path& claimed, std::string_view bytes) {
  UniqueFd fd(::open(claimed.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  int err = write_fully(fd.get(), bytes) ? 0 : errno;
  if (fd.close() != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(claimed.c_str());
    return fail(os_error_text(err));
  }
  return {};
}

}  // namespace qf
