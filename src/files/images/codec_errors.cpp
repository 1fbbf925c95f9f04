// vips keeps one error log for the whole process: every failing operation, on any thread and in
// any of vips' own workers, appends its lines, and nothing in it says which operation wrote
// which line. Each picture operation here reads only the lines it can own: those written while
// it ran, preferring one that names its own file and never one that names the file of another
// operation running beside it. What no log can tell apart stays: two failures at the same
// moment whose lines name no file may each read the other's, and vips may drop a failure's lines
// altogether when other threads' work coincides, its log being frozen for the whole process
// while it probes (an operation with no line left says "unknown error").
#include <vips/vips8>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "files/images/engine.h"

namespace qf::engine {
namespace {

// What the log held when last taken, line by line, numbered in the order written.
struct Line {
  std::uint64_t number = 0;
  std::string text;
};

// Lines kept at most for operations still running: a failing codec writes a handful.
constexpr std::size_t kMaxLines = 256;

struct Running {
  const ErrorScope* scope;
  std::string file;
  std::uint64_t first_line;  // lines numbered below were written before it started
};

class ErrorLog {
 public:
  static ErrorLog& instance() {
    static ErrorLog* log = new ErrorLog;  // never destroyed: operations may end during exit
    return *log;
  }

  void start(const ErrorScope* scope, std::string file) {
    std::lock_guard lock(mutex_);
    take_from_vips();
    running_.push_back({scope, std::move(file), next_number_});
    forget_unowned();
  }

  void end(const ErrorScope* scope) {
    std::lock_guard lock(mutex_);
    take_from_vips();
    const auto me = std::find_if(running_.begin(), running_.end(), [&](const Running& r) { return r.scope == scope; });
    if (me == running_.end()) return;
    const std::string file = std::move(me->file);
    running_.erase(me);
    // What still names its file was its own and is of no use to anyone now.
    const bool file_still_open =
        std::any_of(running_.begin(), running_.end(), [&](const Running& r) { return r.file == file; });
    if (!file.empty() && !file_still_open) {
      std::erase_if(lines_, [&](const Line& l) { return l.text.find(file) != std::string::npos; });
    }
    forget_unowned();
  }

  std::string first_own_line(const ErrorScope* scope) {
    std::lock_guard lock(mutex_);
    take_from_vips();
    const auto me = std::find_if(running_.begin(), running_.end(), [&](const Running& r) { return r.scope == scope; });
    const std::uint64_t since = me == running_.end() ? 0 : me->first_line;
    const std::string* file = me == running_.end() || me->file.empty() ? nullptr : &me->file;
    auto names = [](const std::string& line, const std::string& f) { return line.find(f) != std::string::npos; };
    auto names_another = [&](const std::string& line) {
      return std::any_of(running_.begin(), running_.end(), [&](const Running& r) {
        return r.scope != scope && !r.file.empty() && (!file || r.file != *file) && names(line, r.file);
      });
    };
    // A line that names this file is its own for certain; a line that names no running file
    // is taken as its own only when none does.
    auto chosen = lines_.end();
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (it->number < since || names_another(it->text)) continue;
      if (file && names(it->text, *file)) {
        chosen = it;
        break;
      }
      if (chosen == lines_.end()) chosen = it;
    }
    if (chosen == lines_.end()) return {};
    std::string text = std::move(chosen->text);
    lines_.erase(chosen);
    return text;
  }

 private:
  // Empties vips' log into ours. vips copies and clears under its own lock, so no line is
  // lost or read half-written.
  void take_from_vips() {
    if (!ensure_vips()) return;  // its lock is made when vips starts
    char* copy = vips_error_buffer_copy();
    if (!copy) return;
    std::string_view all(copy);
    while (!all.empty()) {
      const std::size_t end = std::min(all.find('\n'), all.size());
      std::string_view line = all.substr(0, end);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
      if (!line.empty()) lines_.push_back({next_number_, std::string(line)});
      ++next_number_;
      all.remove_prefix(std::min(end + 1, all.size()));
    }
    g_free(copy);
    while (lines_.size() > kMaxLines) lines_.pop_front();
  }

  // Lines written before every running operation started belong to none of them.
  void forget_unowned() {
    std::uint64_t oldest = next_number_;
    for (const auto& r : running_) oldest = std::min(oldest, r.first_line);
    while (!lines_.empty() && lines_.front().number < oldest) lines_.pop_front();
  }

  std::mutex mutex_;
  std::deque<Line> lines_;
  std::uint64_t next_number_ = 0;
  std::vector<Running> running_;
};

thread_local std::vector<const ErrorScope*> scopes_of_this_thread;

}  // namespace

ErrorScope::ErrorScope(const std::filesystem::path& file) {
  ErrorLog::instance().start(this, file.string());
  scopes_of_this_thread.push_back(this);
}

ErrorScope::~ErrorScope() {
  std::erase(scopes_of_this_thread, this);
  ErrorLog::instance().end(this);
}

std::string codec_text(const vips::VError&) {
  // An error vips raised on a thread outside any operation still gets the lines no running
  // operation's file is named in.
  const ErrorScope* scope = scopes_of_this_thread.empty() ? nullptr : scopes_of_this_thread.back();
  std::string line = ErrorLog::instance().first_own_line(scope);
  return line.empty() ? "unknown error" : line;
}

}  // namespace qf::engine
