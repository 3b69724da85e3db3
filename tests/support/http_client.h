// Test support: a raw HTTP client over a real TCP socket. It writes exactly
// the bytes it is given and reads what comes back, so tests can see the wire
// as it is. Every wait is bounded by a time-out in milliseconds. Use it only
// in tests that run inside a private network namespace (CTest does that).
#pragma once

#include <cstdint>
#include <string>

namespace dmstest {

// One response read off the wire.
struct HttpResponse {
  bool complete = false;  // a whole head and body arrived
  int status = 0;
  std::string head;  // status line and fields, up to and including CR LF CR LF
  std::string body;  // decoded when the response was chunked
  std::string raw;   // every byte of the response as it came, framing included
  bool chunked = false;
  // Value of the first field with this name (case ignored), "" when absent.
  std::string Field(const std::string& name) const;
};

class HttpClient {
 public:
  HttpClient() = default;
  // Connects at once (see Connect); connected() tells whether it worked.
  explicit HttpClient(uint16_t port, const std::string& host = "127.0.0.1");
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Connects to host:port, trying again while the connection is refused (a
  // server still starting); false when no connection is made in time. With
  // `from`, the connection comes from that local address (any of
  // 127.0.0.0/8 makes a client of an address of its own).
  bool Connect(uint16_t port, const std::string& host = "127.0.0.1", int timeout_ms = 5000,
               const std::string& from = "");
  bool connected() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // The bytes that arrive within the time, stopping early once `enough` have
  // come (the rest stay for the next call); "" when nothing came.
  std::string ReadFor(int timeout_ms, size_t enough = std::string::npos);
  // Everything until the peer closes (or the time-out ends the wait). The
  // default waits are generous: they end as soon as the answer is in, and a
  // loaded machine running a sanitizer build may take many seconds.
  std::string ReadUntilClose(int timeout_ms = 60000);
  // One response framed by Content-Length, chunked coding, or the close of
  // the connection. For the answer to a HEAD request pass head_only: it has
  // no body whatever its fields say. Bytes after it stay for the next call.
  HttpResponse ReadResponse(int timeout_ms = 60000, bool head_only = false);
  // True once the peer was seen closing the connection.
  bool closed() const { return peer_closed_; }
  // Waits until the peer closes; true when it did within the time-out.
  bool WaitForClose(int timeout_ms);
  // True when nothing arrives within the time (the peer neither answers nor closes).
  bool StaysSilent(int timeout_ms);
  // Closes at once; with reset, the peer sees a connection reset.
  void Close(bool reset = false);
  int fd() const { return fd_; }

 private:
  // Reads more bytes into pending_; false on close, error or time-out.
  bool ReadMore(int timeout_ms);
  int fd_ = -1;
  bool peer_closed_ = false;
  std::string pending_;
};

// Connects, sends the request and returns everything until the server closes.
std::string HttpExchange(uint16_t port, const std::string& request, int timeout_ms = 5000);

}  // namespace dmstest
