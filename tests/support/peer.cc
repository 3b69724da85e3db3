/*
 * Plays the far end of the server's outgoing TCP connections. Peer listens on a port the kernel
 * picks and hands out accepted descriptors; the free functions read, write and probe those
 * descriptors. Every wait goes through poll with a millisecond bound, and ReadMessage turns its
 * time-out into one deadline shared by all of its reads.
 */
#include "tests/support/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace dmstest {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped to zero because a negative time-out would make poll wait forever.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

Peer::Peer(const std::string& address) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr(address.c_str());
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd_, 32);
  socklen_t length = sizeof a;
  // Port 0 in the bind lets the kernel choose, and getsockname reads back the port it chose.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
  port_ = ntohs(a.sin_port);
}

// The moved-from object gets -1, so its destructor leaves the socket open for the new owner.
Peer::Peer(Peer&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }

Peer::~Peer() {
  if (fd_ >= 0) close(fd_);
}

int Peer::Accept(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return -1;
  return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

std::string ReadMessage(int fd, int timeout_ms) {
  std::string data;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    size_t head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      size_t body = 0;
      size_t at = data.find("Content-Length: ");
      // Only a Content-Length before the blank line counts; 16 is the length of the searched
      // prefix, so stoul starts at the digits.
      if (at != std::string::npos && at < head_end) body = std::stoul(data.substr(at + 16));
      // Example: head_end 40 and Content-Length 10 return once 54 bytes have arrived.
      if (data.size() >= head_end + 4 + body) return data;
    }
    int left = RemainingMs(deadline);
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return "";
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return "";
    data.append(buffer, static_cast<size_t>(n));
  }
}

bool SendAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool Silent(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 0;
}

bool SeesClose(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  char c;
  // poll also wakes when the stream ends; a zero-byte recv tells a close apart from arriving data.
  return recv(fd, &c, 1, 0) == 0;
}

std::string FieldOf(const std::string& message, const std::string& name) {
  size_t at = message.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // Skips the leading CRLF, the name, the colon and its space, which is name.size() + 4 bytes.
  at += name.size() + 4;
  return message.substr(at, message.find("\r\n", at) - at);
}

}  // namespace dmstest
