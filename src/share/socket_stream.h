#pragma once
// A TCP socket as cpp-httplib's stream, for both ends of the sharing connections. Reads are
// buffered (the library's line reader takes one byte at a time) and can be put on a leash: at
// most so many bytes, all within so long of the first read, so a peer can neither send without
// end nor keep a reader waiting by dribbling. Outside a leash only silence is limited.
#include <chrono>
#include <cstddef>
#include <string>

#include <httplib.h>

namespace qf::share {

class SocketStream final : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  // Does not own `fd`.
  SocketStream(int fd, std::chrono::milliseconds silence) : fd_(fd), silence_(silence) {}

  // From the next read on: at most `bytes` more, all within `within` of that read. With
  // `keep`, what is read is kept (see leashed_bytes).
  void leash_reads(std::size_t bytes, std::chrono::milliseconds within, bool keep);
  void unleash_reads() { leashed_ = false; }
  bool has_buffered() const { return pos_ < len_; }
  // The leash's bytes ran out: the peer sent more than it was allowed.
  bool leash_used_up() const { return leashed_ && bytes_left_ == 0; }
  // What was read under the last leash with `keep`.
  const std::string& leashed_bytes() const { return kept_; }

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  std::chrono::milliseconds wait() const;
  ssize_t receive(char* into, std::size_t size);

  int fd_;
  std::chrono::milliseconds silence_;
  char buffer_[64 * 1024];
  std::size_t pos_ = 0, len_ = 0;

  bool leashed_ = false;
  bool keep_ = false;
  std::string kept_;
  std::size_t bytes_left_ = 0;
  std::chrono::milliseconds within_{0};
  bool clock_started_ = false;
  Clock::time_point deadline_{};
};

// Waits for `events` on `fd` up to `wait` (restarted after a signal); poll's result.
int poll_one(int fd, short events, std::chrono::milliseconds wait);

}  // namespace qf::share
