// A plain blocking HTTP client for the device-stack tests: one TCP
// connection, raw requests out, whole responses (or raw bytes) back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace upnptest {

struct HttpResponse {
  std::string head;     // status line and fields, up to and including the empty line
  std::string body;     // de-chunked
  std::string raw;      // every byte as it came
  bool complete = false;
};

class HttpConnection {
 public:
  // Retries for a while: a server whose chain has just started may not be
  // listening yet.
  explicit HttpConnection(int port, const char* address = "127.0.0.1") {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = inet_addr(address);
    for (int attempt = 0; attempt < 100 && !connected_; ++attempt) {
      if (fd_ >= 0) close(fd_);
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
      if (!connected_) usleep(20000);
    }
  }
  ~HttpConnection() { close(fd_); }
  bool connected() const { return connected_; }

  void Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  // Bytes that arrive within ms (stops early at `enough` bytes); empty on
  // silence. closed_ is set when the peer closed.
  std::string ReadFor(int ms, size_t enough = SIZE_MAX) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < enough) {
      if (!pending_.empty()) {
        got += pending_;
        pending_.clear();
        continue;
      }
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) break;
      char buffer[16384];
      ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(buffer, static_cast<size_t>(n));
    }
    if (got.size() > enough) {
      pending_ = got.substr(enough);
      got.resize(enough);
    }
    return got;
  }

  // Whether the peer has closed: waits up to ms for the end of the stream.
  bool ClosedWithin(int ms) {
    if (closed_) return true;
    std::string extra = ReadFor(ms);
    pending_ = extra + pending_;
    return closed_;
  }

  // Reads one response: Content-Length, chunked (unless no_body), or up to
  // the close of the connection.
  HttpResponse ReadResponse(bool no_body = false, int ms = 5000) {
    HttpResponse r;
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    auto left = [&] {
      return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count());
    };
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      std::string more = ReadFor(std::max(left(), 1), 1);
      if (more.empty()) return r;
      data += more;
    }
    r.head = data.substr(0, head_end + 4);
    r.raw = r.head;
    std::string lower = r.head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (no_body) {
      r.complete = true;
      return r;
    }
    size_t cl = lower.find("\r\ncontent-length:");
    if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        std::string line;
        while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
          std::string c = ReadFor(std::max(left(), 1), 1);
          if (c.empty()) return r;
          line += c;
        }
        r.raw += line;
        size_t size = std::strtoul(line.c_str(), nullptr, 16);
        std::string chunk = ReadExactly(size + 2, left());
        r.raw += chunk;
        if (chunk.size() < size + 2) return r;
        if (size == 0) break;
        r.body += chunk.substr(0, size);
      }
    } else if (cl != std::string::npos) {
      size_t length = std::strtoul(r.head.c_str() + cl + 17, nullptr, 10);
      r.body = ReadExactly(length, left());
      r.raw += r.body;
      if (r.body.size() < length) return r;
    } else {
      while (!closed_ && left() > 0) r.body += ReadFor(left());
      r.raw += r.body;
    }
    r.complete = true;
    return r;
  }

 private:
  std::string ReadExactly(size_t n, int ms) {
    std::string out;
    while (out.size() < n && ms > 0) {
      auto start = std::chrono::steady_clock::now();
      std::string c = ReadFor(ms, n - out.size());
      if (c.empty()) break;
      out += c;
      ms -= static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
    }
    return out;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string pending_;
};

}  // namespace upnptest
