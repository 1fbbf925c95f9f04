#include "platform/linux/autostart.h"

#include <cerrno>
#include <sstream>

#include "common/store_file.h"
#include "platform/linux/xdg_desktop.h"

namespace qf::platform::linux_desktop {

namespace {
constexpr const char* kEntryName = "com.brambold.app.desktop";
}

fs::path current_program() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self;
}

std::string desktop_exec_arg(const std::string& arg) {
  // Quoting rule first (", `, $ and \ escaped inside double quotes), then the string-value rule,
  // which doubles every backslash again; "%" starts a field code and is written "%%".
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

XdgAutostart::XdgAutostart(fs::path program, std::vector<std::string> args)
    : program_(std::move(program)), args_(std::move(args)) {}

fs::path XdgAutostart::entry_path() {
  fs::path config = config_home();
  return config.empty() ? config : config / "autostart" / kEntryName;
}

Status XdgAutostart::enable() {
  fs::path entry = entry_path();
  if (entry.empty()) return fail("Couldn't find your home folder");
  if (program_.empty()) return fail("Couldn't find the program's own path");
  std::string exec = desktop_exec_arg(program_.string());
  for (const auto& arg : args_) exec += " " + desktop_exec_arg(arg);
  // A line break would end the Exec key early and start a line of its own.
  if (exec.find_first_of("\r\n") != std::string::npos)
    return fail("Couldn't set up start at log-in: the program's path holds a line break");
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quillfern\n"
      "Comment=Easy file converting\n"
      "Exec=" + exec + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  if (auto written = write_file_atomic(entry, text); !written)
    return fail("Couldn't set up start at log-in: {}", written.error());
  return {};
}

Status XdgAutostart::disable() {
  fs::path entry = entry_path();
  if (entry.empty()) return {};
  std::error_code ec;
  fs::remove(entry, ec);
  if (ec) return fail("Couldn't turn off start at log-in: {}", os_error_text(ec.value()));
  return {};
}

Result<bool> XdgAutostart::is_enabled() {
  fs::path entry = entry_path();
  if (entry.empty()) return false;
  std::error_code ec;
  if (!fs::exists(entry, ec)) {
    if (ec) return fail(os_error_text(ec.value()));
    return false;
  }
  auto text = read_whole_file(entry);
  if (!text) return fail(os_error_text(errno ? errno : EIO));
  // The session skips an entry marked hidden or switched off, so it does not count as on.
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

}  // namespace qf::platform::linux_desktop
