#pragma once
// The desktop's folders (XDG base and user directories).
#include <filesystem>
#include <optional>
#include <string>

#include "platform/desktop.h"

namespace qf::platform::linux_desktop {

namespace fs = std::filesystem;

// $HOME, else the password database's home; empty when neither is known.
fs::path home_dir();
// $XDG_CONFIG_HOME when it is absolute, else ~/.config; empty without a home.
fs::path config_home();
// $XDG_DATA_HOME when it is absolute, else ~/.local/share; empty without a home.
fs::path data_home();
// $XDG_CACHE_HOME when it is absolute, else ~/.cache; empty without a home.
fs::path cache_home();

// One entry of ~/.config/user-dirs.dirs ("DOWNLOAD", "PICTURES"), or nullopt when the file or
// the entry is missing. "$HOME/..." is expanded; other forms are not part of the format.
std::optional<fs::path> user_dir(const std::string& name);

class XdgDesktop final : public Desktop {
 public:
  fs::path app_data_dir() override;
  fs::path downloads_dir() override;
  fs::path pictures_dir() override;
  fs::path app_cache_dir() override;
};

}  // namespace qf::platform::linux_desktop
