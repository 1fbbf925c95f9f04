#pragma once
// A TCP socket as cpp-httplib's stream, for both ends of the sharing connections. Reads are
// buffered (the library's line reader takes one byte at a time) and can be put on a leash: at
// most so many bytes, all within so long of the first read, so a peer can neither send without
// end nor keep a reader waiting by dribbling. Outside a leash only silence is limited. The
// server also reads the buffer itself (fill, buffered, consume), for heads and bodies it frames
// on its own. Writes can be paced: a peer that leaves its answers unread is let go.
#include <chrono>
#include <algorithm>
#include <cstddef>
#include <cstdint>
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
  // From now on, while writes wait for room, the peer must take at least `bytes` of what was
  // written in every `window` of that waiting; 0 bytes lifts the pace. A window under way is
  // kept, so answers one after another on a connection are judged together.
  void pace_writes(std::size_t bytes, std::chrono::milliseconds window);
  // A write failed because the peer fell behind that pace.
  bool writes_too_slow() const { return writes_too_slow_; }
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

  std::size_t pace_bytes_ = 0;
  std::chrono::milliseconds pace_window_{0};
  Clock::duration pace_waited_{0};      // waiting for room in this window
  std::uint64_t written_ = 0;           // handed to the kernel on this connection
  std::uint64_t taken_at_window_ = 0;   // what the peer had taken when the window began
  bool writes_too_slow_ = false;
  // What the peer has taken of what was written: the rest still waits in the send queue.
  std::uint64_t taken() const;
};

// Waits for `events` on `fd` up to `wait` (restarted after a signal); poll's result.
int poll_one(int fd, short events, std::chrono::milliseconds wait);

}  // namespace qf::share
