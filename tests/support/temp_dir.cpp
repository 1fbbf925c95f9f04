#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qf::test {

TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "qf-test-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only files behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {
const char* const kVars[4] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"};
const char* const kDirs[4] = {"home", "home/.local/share", "home/.config", "runtime"};
}  // namespace

ScopedHome::ScopedHome(const fs::path& root) {
  for (int i = 0; i < 4; ++i) {
    if (const char* v = ::getenv(kVars[i])) {
      had_[i] = true;
      saved_[i] = v;
    }
    fs::path dir = root / kDirs[i];
    fs::create_directories(dir);
    ::setenv(kVars[i], dir.c_str(), 1);
  }
}

ScopedHome::~ScopedHome() {
  for (int i = 0; i < 4; ++i) {
    if (had_[i]) ::setenv(kVars[i], saved_[i].c_str(), 1);
    else ::unsetenv(kVars[i]);
  }
}

}  // namespace qf::test
