// Finding ffmpeg and the one-time download, against an archive server on 127.0.0.1.
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "files/media/media.h"
#include "support/temp_dir.h"

namespace qf::media {
namespace {

using test::TempDir;
using namespace std::chrono_literals;

constexpr const char* kPrefix = "Couldn't download the video tools: ";
constexpr const char* kFetching = "Getting the video tools (one time, about 80 MB)…";

std::string sha256_hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// A ZIP archive with the given entries, in that order.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  TempDir dir;
  fs::path path = dir / "a.zip";
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const auto& [name, bytes] : entries) {
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_RAW);
  }
  zip_close(z);
  return test::read_file(path);
}

fs::path write_script(const fs::path& path, const std::string& body) {
  test::write_file(path, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

const std::string kProgram = "#!/bin/sh\necho fetched ffmpeg\n";

class ArchiveServer {
 public:
  ArchiveServer() {
    server_.Get("/ffmpeg.zip", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      std::this_thread::sleep_for(delay_);
      res.set_content(body_, "application/zip");
    });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/ffmpeg.zip");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server_.Get("/cut", [this](const httplib::Request&, httplib::Response& res) {
      // Promises the whole archive, sends half of it and hangs up.
      res.set_content_provider(body_.size(), "application/zip",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 sink.write(body_.data(), body_.size() / 2);
                                 return true;
                               });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~ArchiveServer() {
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& route) const { return fmt::format("http://127.0.0.1:{}{}", port_, route); }
  void serve(std::string body) { body_ = std::move(body); }
  void delay(std::chrono::milliseconds d) { delay_ = d; }
  int requests() const { return requests_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::string body_;
  std::chrono::milliseconds delay_{0};
  std::atomic<int> requests_{0};
};

class EnsureFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = ::getenv("PATH");
    fs::create_directories(bin_);
    ::setenv("PATH", bin_.c_str(), 1);  // no ffmpeg on PATH unless a test puts one there
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("QUILLFERN_FFMPEG_URL");
    ::unsetenv("QUILLFERN_FFMPEG_SHA256");
  }

  void download_from(const std::string& route, const std::string& sha256) {
    ::setenv("QUILLFERN_FFMPEG_URL", server_.url(route).c_str(), 1);
    ::setenv("QUILLFERN_FFMPEG_SHA256", sha256.c_str(), 1);
  }

  // Serves a good archive and expects it to be checked against its own checksum.
  void serve_archive(const std::string& archive, const std::string& route = "/ffmpeg.zip") {
    server_.serve(archive);
    download_from(route, sha256_hex(archive));
  }

  Result<fs::path> ensure() {
    return ensure_ffmpeg(tools_, [this](const std::string& s) { statuses_.push_back(s); });
  }

  TempDir dir_;
  fs::path bin_ = dir_ / "bin";
  fs::path tools_ = dir_ / "data" / "tools";
  fs::path program_ = tools_ / "ffmpeg";
  fs::path archive_ = tools_ / "ffmpeg.download.zip";
  fs::path part_ = tools_ / "ffmpeg.part";
  std::vector<std::string> statuses_;
  ArchiveServer server_;
  std::string saved_path_;
};

TEST_F(EnsureFfmpeg, ToolsCopyIsUsedAsItIs) {
  // Anything at that name counts, even an empty file or a folder; nothing is started.
  write_script(bin_ / "ffmpeg", "touch " + (dir_ / "started").string() + "\n");
  for (bool folder : {false, true}) {
    fs::remove_all(program_);
    if (folder) fs::create_directories(program_);
    else test::write_file(program_, "");
    auto found = ensure();
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, program_);
    EXPECT_TRUE(video_tools_ready(tools_));
  }
  EXPECT_TRUE(statuses_.empty());
  EXPECT_FALSE(fs::exists(dir_ / "started"));
  EXPECT_EQ(server_.requests(), 0);
}

TEST_F(EnsureFfmpeg, WithoutADownloadAddressItPointsAtTheSystemPackages) {
  // This build sets no address; an address without its checksum is no address either.
  ::setenv("QUILLFERN_FFMPEG_URL", server_.url("/ffmpeg.zip").c_str(), 1);
  server_.serve(make_zip({{"x/bin/ffmpeg", kProgram}}));
  EXPECT_FALSE(video_tools_downloadable());
  auto found = ensure();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(),
            "The video tools aren't installed: install ffmpeg from your system's packages (for example "
            "\"sudo apt install ffmpeg\").");
  EXPECT_EQ(server_.requests(), 0);
  EXPECT_TRUE(statuses_.empty());
  EXPECT_FALSE(fs::exists(tools_));
}

TEST_F(EnsureFfmpeg, PathFfmpegServesOnlyWhenItAnswersVersion) {
  serve_archive(make_zip({{"x/bin/ffmpeg", kProgram}}));
  write_script(bin_ / "ffmpeg", "[ \"$1\" = -version ] && exit 0\nexit 1\n");
  auto found = ensure();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, fs::path("ffmpeg"));
  EXPECT_TRUE(video_tools_ready(tools_));
  EXPECT_EQ(server_.requests(), 0);
  EXPECT_FALSE(fs::exists(tools_));

  write_script(bin_ / "ffmpeg", "exit 1\n");
  EXPECT_FALSE(video_tools_ready(tools_));
  found = ensure();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, program_);
  EXPECT_EQ(server_.requests(), 1);
}

TEST_F(EnsureFfmpeg, PathProbeRunsOnceForTheSameProgram) {
  // The Settings read asks at every start and on every visit: the answer for one file holds,
  // and a different file (replaced, changed, or another folder first on PATH) is asked again.
  const fs::path runs = dir_ / "runs";
  const std::string counts = "echo run >> " + runs.string() + "\n";
  auto probes = [&] { return fs::exists(runs) ? test::read_file(runs).size() / 4 : 0; };
  write_script(bin_ / "ffmpeg", counts + "exit 0\n");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(video_tools_ready(tools_));
  EXPECT_EQ(probes(), 1u);

  write_script(bin_ / "ffmpeg", counts + "exit 3\n");
  EXPECT_FALSE(video_tools_ready(tools_));
  EXPECT_FALSE(video_tools_ready(tools_));
  EXPECT_EQ(probes(), 2u);

  const fs::path first = dir_ / "first";
  fs::create_directories(first);
  write_script(first / "ffmpeg", counts + "exit 0\n");
  ::setenv("PATH", (first.string() + ":" + bin_.string()).c_str(), 1);
  EXPECT_TRUE(video_tools_ready(tools_));
  EXPECT_EQ(probes(), 3u);
}

TEST_F(EnsureFfmpeg, DownloadsUnpacksAndMakesExecutableOnce) {
  serve_archive(make_zip({{"ffmpeg-7.1-linux64/README.txt", "read me"},
                          {"ffmpeg-7.1-linux64/bin/ffprobe", "not this one"},
                          {"ffmpeg-7.1-linux64/bin/ffmpeg", kProgram},
                          {"other/bin/ffmpeg", "only the first match counts"}}));
  auto found = ensure();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, program_);
  EXPECT_EQ(statuses_, std::vector<std::string>{kFetching});
  EXPECT_EQ(test::read_file(program_), kProgram);
  struct stat st;
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(archive_));
  EXPECT_FALSE(fs::exists(part_));

  // From now on the tools copy is found without asking the server again.
  found = ensure();
  ASSERT_TRUE(found);
  EXPECT_EQ(server_.requests(), 1);
  EXPECT_EQ(statuses_.size(), 1u);
}

TEST_F(EnsureFfmpeg, FollowsRedirects) {
  serve_archive(make_zip({{"bin/ffmpeg", kProgram}}), "/moved");
  auto found = ensure();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(test::read_file(program_), kProgram);
}

TEST_F(EnsureFfmpeg, ArchivesWithoutTheProgramFailAndAreRemoved) {
  // Case and slash direction matter.
  serve_archive(make_zip({{"top/Bin/FFmpeg", kProgram}, {"top/bin\\ffmpeg", kProgram}, {"top/bin/ffmpeg.txt", ""}}));
  auto found = ensure();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), std::string(kPrefix) + "ffmpeg wasn't in the download");
  EXPECT_FALSE(fs::exists(program_));
  EXPECT_FALSE(fs::exists(archive_));
}

TEST_F(EnsureFfmpeg, BodyThatIsNotAnArchiveGivesTheReadersWords) {
  serve_archive("this is not a zip archive at all");
  auto found = ensure();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), std::string(kPrefix) + "Not a zip archive");
  EXPECT_FALSE(fs::exists(archive_));
  EXPECT_FALSE(fs::exists(program_));
}

TEST_F(EnsureFfmpeg, ChecksumMismatchUnpacksNothing) {
  std::string archive = make_zip({{"bin/ffmpeg", kProgram}});
  server_.serve(archive);
  download_from("/ffmpeg.zip", sha256_hex(archive + "tampered"));
  auto found = ensure();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), std::string(kPrefix) + "the download doesn't match its expected checksum");
  EXPECT_FALSE(fs::exists(archive_));
  EXPECT_FALSE(fs::exists(part_));
  EXPECT_FALSE(fs::exists(program_));
}

TEST_F(EnsureFfmpeg, ErrorStatusFailsBeforeTheArchiveIsCreated) {
  download_from("/missing", sha256_hex(""));
  auto found = ensure();
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().starts_with(kPrefix)) << found.error();
  EXPECT_NE(found.error().find("404"), std::string::npos) << found.error();
  EXPECT_EQ(statuses_.size(), 1u);
  EXPECT_TRUE(fs::is_directory(tools_));
  EXPECT_FALSE(fs::exists(archive_));
}

TEST_F(EnsureFfmpeg, CutBodyLeavesThePartialArchiveForTheNextTry) {
  std::string archive = make_zip({{"bin/ffmpeg", std::string(200000, 'x')}});
  serve_archive(archive, "/cut");
  auto found = ensure();
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().starts_with(kPrefix)) << found.error();
  EXPECT_TRUE(fs::exists(archive_));
  EXPECT_LT(fs::file_size(archive_), archive.size());
  EXPECT_FALSE(fs::exists(program_));

  download_from("/ffmpeg.zip", sha256_hex(archive));
  found = ensure();
  ASSERT_TRUE(found) << found.error();
  EXPECT_FALSE(fs::exists(archive_));
}

TEST_F(EnsureFfmpeg, TwoCallersAtOnceMakeOneRequest) {
  serve_archive(make_zip({{"bin/ffmpeg", kProgram}}));
  server_.delay(300ms);
  auto first = std::async(std::launch::async, [&] { return ensure_ffmpeg(tools_, nullptr); });
  auto second = std::async(std::launch::async, [&] { return ensure_ffmpeg(tools_, nullptr); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*a, program_);
  EXPECT_EQ(*b, program_);
  EXPECT_EQ(server_.requests(), 1);
}

}  // namespace
}  // namespace qf::media
