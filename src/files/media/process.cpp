#include "files/media/process.h"

#include <utility>

#include "common/os_file.h"
#include "common/store_file.h"
#include "common/text.h"
#include "files/naming/kinds.h"
#include "files/naming/naming.h"

namespace qf::media {

std::string path_argument(const fs::path& path) {
  if (path.is_absolute()) return path.string();
  return "./" + path.string();
}

std::optional<std::string> lower_extension(const fs::path& path) {
  auto ext = file_extension(path);
  if (!ext || ext->empty()) return std::nullopt;
  return utf8_lower(utf8_lossy(*ext));
}

std::string source_name_text(const fs::path& source) { return utf8_lossy(source.filename().string()); }

std::string unreadable_source_text(const fs::path& source) {
  return "Couldn't read " + source_name_text(source) + " as a video or audio file.";
}

std::vector<std::string_view> stream_lines(std::string_view report) {
  std::vector<std::string_view> lines;
  for (std::size_t from = 0; from < report.size();) {
    std::size_t nl = report.find('\n', from);
    if (nl == std::string_view::npos) nl = report.size();
    std::string_view line = report.substr(from, nl - from);
    from = nl + 1;
    const auto first = line.find_first_not_of(' ');
    if (first != std::string_view::npos && line.substr(first).starts_with("Stream #")) lines.push_back(line);
  }
  return lines;
}

bool is_picture_stream(std::string_view line) {
  return line.find(": Video: ") != std::string_view::npos && line.find("(attached pic)") == std::string_view::npos;
}

StreamKinds parse_stream_kinds(std::string_view report) {
  StreamKinds kinds;
  for (std::string_view line : stream_lines(report)) {
    if (is_picture_stream(line)) kinds.video = true;
    if (line.find(": Audio: ") != std::string_view::npos) kinds.audio = true;
  }
  return kinds;
}

std::optional<std::string> last_line(const std::string& output) {
  if (output.empty()) return std::nullopt;
  std::string text = utf8_lossy(output);
  if (text.ends_with('\n')) {
    text.pop_back();
    if (text.ends_with('\r')) text.pop_back();
  }
  std::size_t cut = text.rfind('\n');
  return cut == std::string::npos ? text : text.substr(cut + 1);
}

}  // namespace qf::media
