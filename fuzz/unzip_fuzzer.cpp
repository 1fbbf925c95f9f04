// Unzip on hostile archives: whatever the archive holds, nothing lands outside the folder the
// archive sits in, and nothing there is replaced.
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "common/safe_fs.h"
#include "files/bulk/organise.h"
#include "fuzz_target.h"

namespace fs = std::filesystem;

namespace {

const qf::PrivateTempDir& folder() {
  static qf::PrivateTempDir dir("quillfern-fuzz");
  return dir;
}

struct Entry {
  std::string name, content;
  bool folder = false, link = false, bzip2 = false;
};

std::string zip_bytes(const std::vector<Entry>& entries) {
  fs::path path = folder().path() / "seed.zip";
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const auto& e : entries) {
    zip_int64_t i = -1;
    if (e.folder) {
      i = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* source = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
      i = zip_file_add(z, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (i < 0) zip_source_free(source);  // a source libzip didn't take stays ours
    }
    if (e.link) zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
    if (!e.folder && e.content.size() < 8) zip_set_file_compression(z, i, ZIP_CM_STORE, 0);
    if (e.bzip2) zip_set_file_compression(z, i, ZIP_CM_BZIP2, 0);
  }
  zip_close(z);
  std::ifstream in(path, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  fs::remove(path);
  return bytes;
}

std::string same_names(std::string bytes) {
  for (auto at = bytes.find("samE.txt"); at != std::string::npos; at = bytes.find("samE.txt", at)) bytes[at + 3] = 'e';
  return bytes;
}

}  // namespace

std::vector<std::string> fuzz_seeds() {
  return {
      zip_bytes({{"a.txt", "A"}, {"sub/", "", true}, {"sub/deep/b.txt", std::string(300, 'b')}}),
      zip_bytes({{"docs/readme.txt", "hello"}, {"docs/latest", "readme.txt", false, true}}),
      zip_bytes({{"up", "../..", false, true}, {"x/../../y.txt", "Y"}}),
      // libzip won't add a name twice: the second is renamed in the bytes.
      same_names(zip_bytes({{"caf\xc3\xa9/na\xc3\xafve.txt", "e"}, {"same.txt", "1"}, {"samE.txt", "2"}})),
      zip_bytes({{"b.txt", std::string(500, 'b'), false, false, true}, {"d.txt", std::string(500, 'd')}}),
      // Bytes before the archive, as a self-extractor has them.
      "#!/bin/sh\nexit 0\n" + zip_bytes({{"a.txt", "A"}}),
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path work = folder().path() / "work";
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work);
  const fs::path archive = work / "x.zip";
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)qf::bulk::unzip_archives({archive});
  // Only the work folder may have changed, and the archive itself is untouched.
  for (const auto& entry : fs::directory_iterator(folder().path()))
    if (entry.path() != work) std::abort();
  std::ifstream in(archive, std::ios::binary);
  std::string again(std::istreambuf_iterator<char>(in), {});
  if (again != std::string(reinterpret_cast<const char*>(data), size)) std::abort();
  fs::remove_all(work, ec);
  return 0;
}
