#pragma once
// A stand-in ffmpeg on a private PATH that records every command line, so tests can check the
// exact arguments without encoding anything.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qf::media::test {

namespace fs = std::filesystem;

// Answers "-version" with 0. Any other run appends its arguments to the log, one per line, then
// a line "--". A run with only an input reports a 10 fps picture (unless the file has a line "no
// picture") and a 44.1 kHz sound (unless it has a line "no sound") and exits 1, as ffmpeg does:
// its length is the file's line "length {seconds}", else 60 s; a file named "junk…" or holding
// "nothing" is reported without any stream or length, and a run on "junk…" fails. A command
// line mentioning "reject"
// prints two error lines, leaves a partial output and exits 1; one mentioning "silent" exits 1
// without a word; one mentioning "blank" writes "nothing"; otherwise the last argument (the
// output) gets the bytes "made", and a line "length {seconds}" after "-t" {seconds}.
class StubFfmpeg {
 public:
  explicit StubFfmpeg(const fs::path& root) : bin_(root / "stub-bin"), log_(root / "ffmpeg.log") {
    fs::create_directories(bin_);
    qf::test::write_file(bin_ / "ffmpeg", R"sh(#!/bin/sh
PATH=/usr/bin:/bin
if [ "$1" = -version ]; then echo version >> "$QF_STUB_LOG.version"; exit 0; fi
for a in "$@"; do printf '%s\n' "$a"; done >> "$QF_STUB_LOG"
echo -- >> "$QF_STUB_LOG"
if [ $# -eq 4 ] && [ "$3" = -i ]; then
  case "$4" in */junk*) printf '%s: Invalid data found when processing input\n' "$4" >&2; exit 1;; esac
  if [ "$(cat "$4")" = nothing ]; then printf 'Input #0, mp4\n  Duration: N/A, bitrate: N/A\n' >&2; exit 1; fi
  seconds=$(sed -n 's/^length //p' "$4")
  awk -v t="${seconds:-60}" 'BEGIN { printf "  Duration: %02d:%02d:%05.2f, start: 0.000000, bitrate: 128 kb/s\n",
                                     int(t / 3600), int(t / 60) % 60, t - int(t / 60) * 60 }' >&2
  grep -qx 'no picture' "$4" || printf '  Stream #0:0: Video: h264, yuv420p, 160x120, 10 fps, 10 tbr\n' >&2
  grep -qx 'no sound' "$4" || printf '  Stream #0:1: Audio: mp3, 44100 Hz, stereo, fltp, 128 kb/s\n' >&2
  printf 'At least one output file must be specified\n' >&2
  exit 1
fi
length=
for out; do [ "$previous" = -t ] && length=$out; previous=$out; done
case "$*" in
  *reject*) printf 'first line\nInvalid data found when processing input\n' >&2; echo partial > "$out"; exit 1;;
  *silent*) exit 1;;
  */junk*) printf '%s: Invalid data found when processing input\n' "$4" >&2; exit 1;;
  *blank*) echo nothing > "$out"; exit 0;;
esac
echo made > "$out"
if [ -n "$length" ]; then echo "length $length" >> "$out"; fi
)sh");
    ::chmod((bin_ / "ffmpeg").c_str(), 0755);
    if (const char* p = std::getenv("PATH")) saved_path_ = p;
    ::setenv("PATH", bin_.c_str(), 1);
    ::setenv("QF_STUB_LOG", log_.c_str(), 1);
  }
  ~StubFfmpeg() {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("QF_STUB_LOG");
  }

  // The recorded command lines, oldest first, without the program itself.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> all(1);
    std::string text = qf::test::read_file(log_), line;
    for (std::size_t from = 0, nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
      line = text.substr(from, nl - from);
      if (line == "--") all.emplace_back();
      else all.back().push_back(line);
    }
    all.pop_back();
    return all;
  }
  bool asked_version() const { return fs::exists(fs::path(log_.string() + ".version")); }
  void forget() const {
    fs::remove(log_);
    fs::remove(fs::path(log_.string() + ".version"));
  }

 private:
  fs::path bin_, log_;
  std::string saved_path_;
};

}  // namespace qf::media::test
