#pragma once
// A fresh folder per test, removed afterwards, with small helpers for fixture files.
#include <filesystem>
#include <string>
#include <string_view>

namespace qf::test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, std::string_view bytes);
std::string read_file(const fs::path& path);

// Points HOME and the XDG folders at folders inside `root` for the life of the object, so no
// test touches the real ones.
class ScopedHome {
 public:
  explicit ScopedHome(const fs::path& root);
  ~ScopedHome();

 private:
  std::string saved_[4];
  bool had_[4] = {};
};

}  // namespace qf::test
