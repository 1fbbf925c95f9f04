#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "framework/asset_scope.h"
#include "support/temp_dir.h"

namespace qf::framework {
namespace {

class AssetScope : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_asset_scope();
    file = dir / "clip: one %.mp4";
    test::write_file(file, "0123456789abcdef");
  }
  void TearDown() override { clear_asset_scope(); }
  std::string url() const { return asset_url_segment(file.string()); }

  test::TempDir dir;
  fs::path file;
};

TEST_F(AssetScope, TheScopeStartsEmptyAndAllowsSingleFiles) {
  EXPECT_EQ(serve_asset(url(), std::nullopt).status, 404);
  allow_asset(file);
  AssetResponse r = serve_asset(url(), std::nullopt);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "0123456789abcdef");
  EXPECT_EQ(r.content_type, "video/mp4");

  // Its neighbour stays out, also when reached through "..".
  test::write_file(dir / "other.mp4", "secret");
  EXPECT_EQ(serve_asset(asset_url_segment((dir / "other.mp4").string()), std::nullopt).status, 404);
  fs::create_directory(dir / "sub");
  EXPECT_EQ(serve_asset(asset_url_segment((dir / "sub/../other.mp4").string()), std::nullopt).status,
            404);
  // The allowed file through another spelling is still the allowed file.
  EXPECT_EQ(serve_asset(asset_url_segment((dir / "sub/.." / file.filename()).string()),
                        std::nullopt).status,
            200);
  // A link to a file outside the scope is not let through by its name.
  fs::create_symlink(dir / "other.mp4", dir / "link.mp4");
  allow_asset(dir / "link.mp4");
  EXPECT_EQ(serve_asset(asset_url_segment((dir / "link.mp4").string()), std::nullopt).body, "secret");
  EXPECT_EQ(serve_asset(asset_url_segment((dir / "other.mp4").string()), std::nullopt).status, 200);
}

// The allowed name is swapped for a link to a file that was never allowed, over and over,
// while it is being served: what goes out is the allowed file or nothing.
TEST_F(AssetScope, ALinkSwappedInWhileServingNeverLeaksItsTarget) {
  test::write_file(dir / "secret.txt", "secret");
  fs::create_symlink(dir / "secret.txt", dir / "swap-link");
  test::write_file(dir / "swap-file", "0123456789abcdef");
  allow_asset(file);
  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    const std::string f = file.string(), link = (dir / "swap-link").string(),
                      real = (dir / "swap-file").string();
    while (!stop) {
      // Swap the names atomically, so the allowed name is always one or the other.
      ::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, f.c_str(), RENAME_EXCHANGE);
      ::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, f.c_str(), RENAME_EXCHANGE);
    }
  });
  int served = 0;
  for (int i = 0; i < 3000; ++i) {
    AssetResponse r = serve_asset(url(), std::nullopt);
    EXPECT_NE(r.body, "secret");
    served += r.status == 200;
  }
  stop = true;
  swapper.join();
  EXPECT_GT(served, 0);
}

TEST_F(AssetScope, EncodingKeepsThePathOneSegment) {
  std::string seg = url();
  EXPECT_EQ(seg.find('/'), std::string::npos);
  EXPECT_EQ(seg.find(' '), std::string::npos);
  EXPECT_EQ(seg.find(':'), std::string::npos);
  allow_asset(file);
  EXPECT_EQ(serve_asset("/" + seg + "?t=1", std::nullopt).status, 200);
  EXPECT_EQ(serve_asset("relative%2Fpath", std::nullopt).status, 404);
  EXPECT_EQ(serve_asset("%2Fbad%2", std::nullopt).status, 404);
}

TEST_F(AssetScope, ByteRanges) {
  allow_asset(file);
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  } cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/16"},
      {"bytes=4-7", 206, "4567", "bytes 4-7/16"},
      {"bytes=10-", 206, "abcdef", "bytes 10-15/16"},
      {"bytes=-3", 206, "def", "bytes 13-15/16"},
      {"bytes=-100", 206, "0123456789abcdef", "bytes 0-15/16"},
      {"bytes=14-100", 206, "ef", "bytes 14-15/16"},
      {"bytes=0-0, 5-6", 206, "0", "bytes 0-0/16"},
      {"bytes=16-", 416, "range not satisfiable", "bytes */16"},
      {"bytes=-0", 416, "range not satisfiable", "bytes */16"},
      {"bytes=7-3", 200, "0123456789abcdef", ""},  // unreadable: ignored
      {"items=0-3", 200, "0123456789abcdef", ""},
  };
  for (const auto& c : cases) {
    AssetResponse r = serve_asset(url(), std::string_view(c.range));
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.content_range, c.content_range) << c.range;
  }
}

TEST_F(AssetScope, AVanishedFileIsNotFound) {
  allow_asset(file);
  fs::remove(file);
  EXPECT_EQ(serve_asset(url(), std::nullopt).status, 404);
  fs::create_directory(file);
  EXPECT_EQ(serve_asset(url(), std::nullopt).status, 404);
}

}  // namespace
}  // namespace qf::framework
