// The Range header of the pages' local-file server: every answer stays inside the file and
// says which bytes it holds.
#include <cstdlib>
#include <fstream>

#include "common/safe_fs.h"
#include "framework/asset_scope.h"
#include "fuzz_target.h"

namespace {

constexpr std::size_t kFileSize = 1000;

const std::string& segment() {
  static const std::string s = [] {
    static qf::PrivateTempDir dir("quillfern-fuzz");
    auto path = dir.path() / "clip.mp4";
    std::ofstream(path, std::ios::binary) << std::string(kFileSize, 'v');
    qf::framework::allow_asset(path);
    return qf::framework::asset_url_segment(path.string());
  }();
  return s;
}

}  // namespace

std::vector<std::string> fuzz_seeds() {
  return {"bytes=0-99", "bytes=500-", "bytes=-200", "bytes=0-0,5-9", " bytes=999-999 ",
          "bytes=1000-", "bytes=-0", "bytes=18446744073709551615-", "bytes=5-4", "items=0-1"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view range(reinterpret_cast<const char*>(data), size);
  auto r = qf::framework::serve_asset(segment(), range);
  if (r.status == 200 && r.body.size() != kFileSize) std::abort();
  if (r.status == 206 && (r.body.empty() || r.body.size() > kFileSize || r.content_range.empty()))
    std::abort();
  if (r.status != 200 && r.status != 206 && r.status != 416) std::abort();
  return 0;
}
