#pragma once
// Start at log-in through an XDG autostart entry ($XDG_CONFIG_HOME/autostart/NAME.desktop).
#include <filesystem>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace qf::platform::linux_desktop {

class XdgAutostart final : public Autostart {
 public:
  // `program` is started with `args` at log-in ("--hidden").
  XdgAutostart(fs::path program, std::vector<std::string> args);
  Status enable() override;
  Status disable() override;
  Result<bool> is_enabled() override;

  // Where the entry lives; empty without a home folder.
  static fs::path entry_path();

 private:
  fs::path program_;
  std::vector<std::string> args_;
};

// The running program's own path (/proc/self/exe).
fs::path current_program();

// One argument of an entry's Exec line, quoted and escaped as desktop entries require.
std::string desktop_exec_arg(const std::string& arg);

}  // namespace qf::platform::linux_desktop
