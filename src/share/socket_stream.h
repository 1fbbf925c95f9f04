#pragma once
// A TCP socket as cpp-httplib's stream, for both ends of the sharing connections. Reads are
// buffered (the library's line reader takes one byte at a time) and can be put on a leash: at
// most so many bytes, all within so long of the first read, so a peer can neither send without
// end nor keep a reader waiting by dribbling. Outside a leash only silence is limited. The
// server also reads the buffer itself (fill, buffered, consume), for heads and bodies it frames
// on its own.
#include <chrono>
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include <httplib.h>

namespace qf::share {

class SocketStream final : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  // Does not own `fd`.
  SocketStream(int fd, std::chrono::milliseconds silence) : fd_(fd), silence_(silence) {}

  // From the next read on: at most `bytes` more, all within `within` of that read.
  void leash_reads(std::size_t bytes, std::chrono::milliseconds within);
  void unleash_reads() { leashed_ = false; }
  bool has_buffered() const { return pos_ < len_; }
  // The leash's bytes ran out: the peer sent more than it was allowed.
  bool leash_used_up() const { return leashed_ && bytes_left_ == 0; }
  void set_silence(std::chrono::milliseconds silence) { silence_ = silence; }
  std::chrono::milliseconds silence() const { return silence_; }

  static constexpr std::size_t kBufferSize = 64 * 1024;
  // Receives more after what is buffered (moved to the front first), waiting up to `wait`: the
  // bytes added, 0 when the peer closed or the buffer is full, -1 on time-out or error.
  ssize_t fill(std::chrono::milliseconds wait);
  std::string_view buffered() const { return {buffer_ + pos_, len_ - pos_}; }
  void consume(std::size_t n) { pos_ += std::min(n, len_ - pos_); }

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
  char buffer_[kBufferSize];
  std::size_t pos_ = 0, len_ = 0;

  bool leashed_ = false;
  std::size_t bytes_left_ = 0;
  std::chrono::milliseconds within_{0};
  bool clock_started_ = false;
  Clock::time_point deadline_{};
};

// Waits for `events` on `fd` up to `wait` (restarted after a signal); poll's result.
int poll_one(int fd, short events, std::chrono::milliseconds wait);

}  // namespace qf::share
