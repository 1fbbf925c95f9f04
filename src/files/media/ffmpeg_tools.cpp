// Finding ffmpeg, and fetching it once when the system has none.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "common/os_file.h"
#include "common/safe_fs.h"
#include "common/store_file.h"
#include "files/media/media.h"
#include "files/media/process.h"

namespace qf::media {

namespace {

// The archive fetched when neither the tools folder nor PATH has ffmpeg: a pinned static Linux
// build, a ZIP that holds the program as ".../bin/ffmpeg". A packager sets both at build time;
// the environment may replace them (the tests serve their own archive on 127.0.0.1). With
// either missing nothing is downloaded and the user is pointed at the system's packages.
constexpr const char* kDownloadUrl = QF_FFMPEG_URL;
constexpr const char* kDownloadSha256 = QF_FFMPEG_SHA256;
constexpr const char* kUrlVariable = "QUILLFERN_FFMPEG_URL";
constexpr const char* kSha256Variable = "QUILLFERN_FFMPEG_SHA256";

constexpr const char* kProgramName = "ffmpeg";
constexpr const char* kEntrySuffix = "bin/ffmpeg";
constexpr const char* kInstallText =
    "The video tools aren't installed: install ffmpeg from your system's packages (for example \"sudo apt install ffmpeg\").";
constexpr const char* kFetchingText = "Getting the video tools (one time, about 80 MB)…";
constexpr std::size_t kPiece = 8192;

std::string setting(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  return value && *value ? value : fallback;
}

fs::path program_path(const fs::path& tools) {
  // "./ffmpeg" rather than "ffmpeg", so it is never mistaken for a name to look up in PATH.
  return (tools.empty() ? fs::path(".") : tools) / kProgramName;
}

bool exists_at(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The file a PATH look-up finds for ffmpeg, as far as telling a replaced one apart goes.
struct FoundProgram {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FoundProgram&) const = default;
};

std::optional<FoundProgram> find_on_path(const char* name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  for (std::string_view rest = path; !rest.empty();) {
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(candidate.c_str(), X_OK) != 0)
      continue;
    return FoundProgram{candidate, st.st_dev, st.st_ino, st.st_size,
                        std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
  }
  return std::nullopt;
}

// Running "ffmpeg -version" takes from a tenth of a second to most of one, and the Settings read
// at start-up waits for it: its answer is kept for as long as PATH finds the same file. Callers
// meanwhile wait for the one run under way rather than starting their own.
bool path_ffmpeg_works() {
  static std::mutex lock;
  static std::optional<std::pair<FoundProgram, bool>> known;
  std::lock_guard held(lock);
  const auto found = find_on_path(kProgramName);
  if (found && known && known->first == *found) return known->second;
  auto run = run_process(kProgramName, {"-version"});
  const bool works = run && run->exit_code == 0;
  if (found) known.emplace(*found, works);
  return works;
}


// Where the body goes while it arrives: the archive file, created on the first piece so an
// error status never leaves a file behind, and the running SHA-256 of what was written.
struct BodySink {
  fs::path path;
  UniqueFd fd;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  std::string error;  // the failing create or write, when there was one

  Status open() {
    int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (raw < 0) return fail(os_error_text(errno));
    fd = UniqueFd(raw);
    return {};
  }

  Status take(const char* data, std::size_t size) {
    if (!fd) QF_CHECK(open());
    QF_CHECK(write_all(fd.get(), {data, size}));
    EVP_DigestUpdate(sha.get(), data, size);
    return {};
  }

  std::string hex_digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(sha.get(), md, &len);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  // curl hands the body in pieces of at most CURL_MAX_WRITE_SIZE (16 KiB); write 8 KiB at a time.
  std::size_t total = size * count;
  for (std::size_t done = 0; done < total; done += kPiece) {
    auto written = sink->take(data + done, std::min(kPiece, total - done));
    if (!written) {
      sink->error = written.error();
      return 0;  // ends the transfer with a write error
    }
  }
  return total;
}

// Steps 5 to 8: the archive into `sink.path`, its checksum checked against the pinned one.
Status download_archive(BodySink& sink) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail("the HTTP client couldn't be started");

  const std::string url = setting(kUrlVariable, kDownloadUrl);
  char curl_error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curl_error);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A connection that stops moving would hold the one-download lock for ever: give up after a
  // minute without a byte. A slow but moving download may take as long as it needs.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  EVP_DigestInit_ex(sink.sha.get(), EVP_sha256(), nullptr);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (!sink.error.empty()) return fail(sink.error);
    return fail(std::string(*curl_error ? curl_error : curl_easy_strerror(rc)));
  }
  if (!sink.fd) QF_CHECK(sink.open());  // an empty body still makes the (empty) archive
  if (sink.fd.close() != 0) return fail(os_error_text(errno));

  std::string expected = setting(kSha256Variable, kDownloadSha256);
  for (char& ch : expected) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (sink.hex_digest() != expected) {
    ::unlink(sink.path.c_str());
    return fail("the download doesn't match its expected checksum");
  }
  return {};
}

std::string zip_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

std::string zip_text(zip_t* archive) {
  return zip_error_strerror(zip_get_error(archive));
}

// Step 12: the entry's bytes into ffmpeg.part, made executable only once complete, then moved
// onto the program's name.
Status unpack_entry(zip_t* archive, zip_uint64_t index, const fs::path& part, const fs::path& program) {
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(zip_fopen_index(archive, index, 0), &zip_fclose);
  if (!entry) return fail(zip_text(archive));
  int raw = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (raw < 0) return fail(os_error_text(errno));
  UniqueFd out(raw);
  char buf[kPiece];
  for (;;) {
    zip_int64_t n = zip_fread(entry.get(), buf, sizeof buf);
    if (n < 0) return fail(zip_error_strerror(zip_file_get_error(entry.get())));
    if (n == 0) break;
    QF_CHECK(write_all(out.get(), {buf, static_cast<std::size_t>(n)}));
  }
  if (::fchmod(out.get(), 0755) != 0) return fail(os_error_text(errno));
  if (out.close() != 0) return fail(os_error_text(errno));
  if (!rename_no_replace(part, program)) {
    int err = errno;
    // Another instance of the program put its copy there first: that one serves as well.
    if (err != EEXIST) return fail(os_error_text(err));
    ::unlink(part.c_str());
  }
  return {};
}

// Steps 9 to 13: find ".../bin/ffmpeg" in the archive and unpack it; the archive is removed
// afterwards whatever happened.
Status unpack_archive(const fs::path& archive_path, const fs::path& part, const fs::path& program) {
  struct RemoveArchive {
    const fs::path& path;
    ~RemoveArchive() { ::unlink(path.c_str()); }
  } remove_archive{archive_path};

  int raw = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return fail(os_error_text(errno));
  int zip_error = 0;
  zip_t* opened = zip_fdopen(raw, ZIP_CHECKCONS, &zip_error);
  if (!opened) {
    ::close(raw);
    zip_error_t error;
    zip_error_init_with_code(&error, zip_error);
    return fail(zip_text(&error));
  }
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(opened, &zip_discard);

  const std::string_view suffix = kEntrySuffix;
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name || !std::string_view(name).ends_with(suffix)) continue;
    return unpack_entry(archive.get(), static_cast<zip_uint64_t>(i), part, program);
  }
  return fail(fmt::format("{} wasn't in the download", kProgramName));
}

// Steps 4 to 13. The error is the description of the first step that failed.
Status fetch(const fs::path& program) {
  const fs::path folder = program.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(os_error_text(ec.value()));

  BodySink sink;
  sink.path = fs::path(program).replace_extension("download.zip");
  QF_CHECK(download_archive(sink));
  return unpack_archive(sink.path, fs::path(program).replace_extension("part"), program);
}

std::mutex& fetch_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

fs::path tools_dir(const fs::path& data_dir) {
  return data_dir.empty() ? fs::path() : data_dir / "tools";
}

Result<fs::path> ensure_ffmpeg(const fs::path& tools_dir, const StatusCallback& status) {
  const fs::path program = program_path(tools_dir);
  if (exists_at(program)) return program;
  if (path_ffmpeg_works()) return fs::path(kProgramName);
  if (!video_tools_downloadable()) return fail(kInstallText);

  // One download at a time: the others wait here and then find the copy it left.
  std::lock_guard lock(fetch_mutex());
  if (exists_at(program)) return program;
  if (status) {
    try {
      status(kFetchingText);
    } catch (...) {
      // A notification that can't be shown doesn't stop the download.
    }
  }
  auto fetched = fetch(program);
  if (!fetched) return fail("Couldn't download the video tools: {}", fetched.error());
  return program;
}

bool video_tools_downloadable() {
  return !setting(kUrlVariable, kDownloadUrl).empty() && !setting(kSha256Variable, kDownloadSha256).empty();
}

bool video_tools_ready(const fs::path& tools_dir) {
  return exists_at(program_path(tools_dir)) || path_ffmpeg_works();
}

}  // namespace qf::media
