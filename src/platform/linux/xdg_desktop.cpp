/*
 * Works out where the desktop keeps its folders. Base folders come from an environment variable
 * or, failing that, from a path under the home directory; downloads and pictures come from
 * user-dirs.dirs first, then from a fixed name under home. An empty path means no place is known
 * and is passed up without anything joined to it, so callers have to test for it. No folder is
 * created here.
 */
#include "platform/linux/xdg_desktop.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "common/store_file.h"

namespace qf::platform::linux_desktop {

namespace {

constexpr const char* kAppId = "com.brambold.app";

fs::path absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return {};
  fs::path p = value;
  return p.is_absolute() ? p : fs::path();
}

// Joining to an empty home would give a relative path such as ".config", which depends on the
// working directory.
fs::path under_home(const char* rest) {
  fs::path home = home_dir();
  return home.empty() ? home : home / rest;
}

}  // namespace

fs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return {};
}

fs::path config_home() {
  fs::path p = absolute_env("XDG_CONFIG_HOME");
  return p.empty() ? under_home(".config") : p;
}

fs::path data_home() {
  fs::path p = absolute_env("XDG_DATA_HOME");
  return p.empty() ? under_home(".local/share") : p;
}

fs::path cache_home() {
  fs::path p = absolute_env("XDG_CACHE_HOME");
  return p.empty() ? under_home(".cache") : p;
}

// Takes the first usable entry: a line with another key, no opening quote, no closing quote or a
// relative path is skipped and the search goes on.
std::optional<fs::path> user_dir(const std::string& name) {
  fs::path config = config_home();
  if (config.empty()) return std::nullopt;
  auto text = read_whole_file(config / "user-dirs.dirs");
  if (!text) return std::nullopt;
  const std::string key = "XDG_" + name + "_DIR=";
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    std::string value = line.substr(start + key.size());
    if (value.size() < 2 || value.front() != '"') continue;
    std::string path;
    bool closed = false;
    for (std::size_t i = 1; i < value.size(); ++i) {
      char c = value[i];
      // A backslash makes the next character literal, so \" does not end the value.
      if (c == '\\' && i + 1 < value.size()) {
        path += value[++i];
      } else if (c == '"') {
        closed = true;
        break;
      } else {
        path += c;
      }
    }
    if (!closed) continue;
    if (path == "$HOME" || path.starts_with("$HOME/")) {
      fs::path home = home_dir();
      if (home.empty()) return std::nullopt;
      // "$HOME" is five characters, so "$HOME/Music" leaves "/Music". The slashes must go, since
      // joining an absolute path would replace home altogether.
      std::string rest = path.substr(5);
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      return rest.empty() ? home : home / rest;
    }
    if (!path.empty() && path.front() == '/') return fs::path(path);
  }
  return std::nullopt;
}

fs::path XdgDesktop::app_data_dir() {
  fs::path data = data_home();
  return data.empty() ? data : data / kAppId;
}

fs::path XdgDesktop::downloads_dir() {
  if (auto dir = user_dir("DOWNLOAD")) return *dir;
  return under_home("Downloads");
}

fs::path XdgDesktop::pictures_dir() {
  if (auto dir = user_dir("PICTURES")) return *dir;
  return under_home("Pictures");
}

fs::path XdgDesktop::app_cache_dir() {
  fs::path cache = cache_home();
  return cache.empty() ? cache : cache / kAppId;
}

}  // namespace qf::platform::linux_desktop
