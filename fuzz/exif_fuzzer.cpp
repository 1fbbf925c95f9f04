// The EXIF date reader on every container it recognises: JPEG, PNG, WebP, HEIF and bare TIFF.
#include <fstream>

#include "common/safe_fs.h"
#include "files/bulk/date_taken.h"
#include "files/bulk/exif_fixtures.h"
#include "fuzz_target.h"

namespace {

const qf::PrivateTempDir& folder() {
  static qf::PrivateTempDir dir("quillfern-fuzz");
  return dir;
}

}  // namespace

std::vector<std::string> fuzz_seeds() {
  using namespace qf::test;
  ExifDates both{"2021:06:05 04:03:02", "2020:01:02 03:04:05"};
  ExifDates big = both;
  big.big_endian = true;
  ExifDates far = both;
  far.gap = 300;
  std::string tiff = tiff_block(both);
  return {jpeg_with(tiff), jpeg_with(tiff_block(big)), png_with(tiff), png_with(std::nullopt),
          webp_with(tiff), heif_with(tiff), heif_with(tiff_block(far), "heic"), tiff};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = folder().path() / "picture";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)qf::bulk::exif_date_text(path);
  (void)qf::bulk::date_taken(path);
  return 0;
}
