// Test support: the far end of the server's own outgoing connections, played
// by the test: a listening TCP socket (an event subscriber, a web client's
// destination) and the raw reads and writes on what it accepts. Every wait is
// bounded by a time-out in milliseconds. Use it only in tests that run inside
// a private network namespace (CTest does that).
#pragma once

#include <cstdint>
#include <string>

namespace dmstest {

// A listening socket on `address` with a port of the kernel's choice.
class Peer {
 public:
  explicit Peer(const std::string& address = "127.0.0.1");
  ~Peer();
  Peer(Peer&& other) noexcept;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  Peer& operator=(Peer&&) = delete;

  uint16_t port() const { return port_; }
  // An accepted connection (the caller closes it), or -1 when none came in time.
  int Accept(int timeout_ms = 10000);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// One message off fd: a head and the body its Content-Length announces. ""
// when the connection closes or the time-out ends the wait first.
std::string ReadMessage(int fd, int timeout_ms = 10000);
// Writes all of text; false when the connection failed first.
bool SendAll(int fd, const std::string& text);
// True when nothing arrives on fd within the time and the other side did not close.
bool Silent(int fd, int timeout_ms);
// True when the other side closes fd within the time (with nothing more sent).
bool SeesClose(int fd, int timeout_ms);
// The value of the header line "name: value" of a message, "" when absent.
// The name is matched exactly, case included.
std::string FieldOf(const std::string& message, const std::string& name);

}  // namespace dmstest
