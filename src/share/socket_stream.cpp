/*
 * Gives a connected socket buffered reads and time limits, with poll_one doing the waiting before
 * data is received or sent. Reads pass through a buffer that fill can top up in advance, and a
 * leash can bound them in bytes and total time. Writes can be held to a minimum pace, judged by
 * how much has left the kernel's send queue. Without a leash or a pace, silence_ limits each wait.
 */
#include "share/socket_stream.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qf::share {

namespace {

using std::chrono::milliseconds;

// `get` is getpeername or getsockname. On failure, or for an address that isn't IPv4, the caller
// gets an empty ip and port 0.
template <class Get>
void address_of(int fd, Get get, std::string& ip, int& port) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ip.clear();
  port = 0;
  if (get(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) return;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(addr.sin_port);
}

}  // namespace

// The end time is fixed once, so a wait interrupted by signals resumes with what is left instead
// of starting over. Returns 0 on timeout.
int poll_one(int fd, short events, milliseconds wait) {
  pollfd p{fd, events, 0};
  auto until = SocketStream::Clock::now() + wait;
  while (true) {
    auto left = std::chrono::duration_cast<milliseconds>(until - SocketStream::Clock::now()).count();
    int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (n >= 0 || errno != EINTR) return n;
  }
}

void SocketStream::leash_reads(std::size_t bytes, milliseconds within) {
  leashed_ = true;
  bytes_left_ = bytes;
  within_ = within;
  // The time limit starts with the first read, not here; until then wait() offers the shorter of
  // the two limits.
  clock_started_ = false;
}

milliseconds SocketStream::wait() const {
  if (!leashed_) return silence_;
  if (!clock_started_) return std::min(silence_, within_);
  auto left = std::chrono::duration_cast<milliseconds>(deadline_ - Clock::now());
  return std::max(left, milliseconds(0));
}

bool SocketStream::is_readable() const { return has_buffered() || poll_one(fd_, POLLIN, wait()) > 0; }

bool SocketStream::is_writable() const { return poll_one(fd_, POLLOUT, silence_) > 0; }

ssize_t SocketStream::read(char* ptr, size_t size) {
  if (leashed_) {
    if (!clock_started_) {
      clock_started_ = true;
      deadline_ = Clock::now() + within_;
    }
    // A spent budget reads as an error, not as the end of the stream. With 10 bytes allowed, a
    // read of 16 gets at most 10, and the one after that gets -1.
    if (bytes_left_ == 0) return -1;
    size = std::min(size, bytes_left_);
  }
  if (!has_buffered()) {
    if (poll_one(fd_, POLLIN, wait()) <= 0) return -1;
    // Large reads skip the copy through the buffer. Leashed ones don't, so bytes received beyond
    // the budget stay buffered.
    if (!leashed_ && size >= sizeof buffer_) return receive(ptr, size);
    ssize_t n = receive(buffer_, sizeof buffer_);
    if (n <= 0) return n;
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
  }
  std::size_t take = std::min(size, len_ - pos_);
  std::memcpy(ptr, buffer_ + pos_, take);
  if (leashed_) bytes_left_ -= take;
  pos_ += take;
  return static_cast<ssize_t>(take);
}

// Adds to the buffer without consuming anything or touching the leash. Unread bytes move to the
// front first: with pos_ 30 and len_ 100, 70 are kept. A result of 0 means a full buffer or a
// closed peer.
ssize_t SocketStream::fill(milliseconds wait) {
  if (pos_ > 0) {
    std::memmove(buffer_, buffer_ + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }
  if (len_ == sizeof buffer_) return 0;
  if (poll_one(fd_, POLLIN, wait) <= 0) return -1;
  ssize_t n = receive(buffer_ + len_, sizeof buffer_ - len_);
  if (n > 0) len_ += static_cast<std::size_t>(n);
  return n;
}

void SocketStream::pace_writes(std::size_t bytes, milliseconds window) {
  // Only going from no pace to a pace opens a fresh window; changing a pace in force keeps the
  // time already waited.
  if (bytes && !pace_bytes_) {
    pace_waited_ = Clock::duration(0);
    taken_at_window_ = taken();
  }
  pace_bytes_ = bytes;
  pace_window_ = window;
}

std::uint64_t SocketStream::taken() const {
  int queued = 0;
  if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
  // 5000 bytes written with 1200 still queued makes 3800 taken. The min keeps the unsigned
  // subtraction from wrapping.
  return written_ - std::min<std::uint64_t>(written_, static_cast<std::uint64_t>(queued));
}

ssize_t SocketStream::write(const char* ptr, size_t size) {
  if (!pace_bytes_) {
    if (poll_one(fd_, POLLOUT, silence_) <= 0) return -1;
  } else {
    // Only time spent waiting for room counts, so a server slow to write never blames the peer;
    // what the peer took is read from the send queue, whenever the kernel wakes a writer.
    while (true) {
      // Rounded up, so a remainder under a millisecond still waits instead of spinning on a zero
      // timeout.
      auto left = std::chrono::ceil<milliseconds>(pace_window_ - pace_waited_);
      auto start = Clock::now();
      int ready = poll_one(fd_, POLLOUT, std::max(left, milliseconds(0)));
      pace_waited_ += Clock::now() - start;
      if (ready < 0) return -1;
      if (ready > 0 && pace_waited_ < pace_window_) break;
      if (pace_waited_ >= pace_window_) {
        std::uint64_t now_taken = taken();
        // At a pace of 1000, going from 3800 to 4500 taken is only 700 and fails the write;
        // reaching 4800 opens a new window.
        if (now_taken - std::min(now_taken, taken_at_window_) < pace_bytes_) {
          writes_too_slow_ = true;
          return -1;
        }
        pace_waited_ = Clock::duration(0);
        taken_at_window_ = now_taken;
        if (ready > 0) break;
      }
    }
  }
  while (true) {
    // MSG_NOSIGNAL turns a closed peer into an error return rather than a SIGPIPE. The kernel may
    // accept fewer than `size` bytes, and only those are counted.
    ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    if (n > 0) written_ += static_cast<std::uint64_t>(n);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t SocketStream::receive(char* into, std::size_t size) {
  while (true) {
    ssize_t n = ::recv(fd_, into, size, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

void SocketStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  address_of(fd_, ::getpeername, ip, port);
}

void SocketStream::get_local_ip_and_port(std::string& ip, int& port) const {
  address_of(fd_, ::getsockname, ip, port);
}

}  // namespace qf::share
