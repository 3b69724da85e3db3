/*
 * HTTP client on a non-blocking socket whose waits are done with poll. Connect retries refused
 * connections, and Send loops over partial writes. Every read goes through ReadMore, which appends
 * to pending_ and sets peer_closed_ on end of stream or error. The read methods take only what
 * they need from pending_, leaving later bytes for the next call. Each wait fixes one deadline and
 * passes the remaining time to every poll, so a series of short reads cannot stretch the total
 * wait.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace dmstest {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0, so poll returns at once instead of getting a negative time-out, which would make
// it wait without end.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// Starts after the status line and stops at the blank line ending the head. A line matches only
// when its colon sits right at name's length, so "Content-Lengthy:" does not match
// "Content-Length".
std::string HttpResponse::Field(const std::string& name) const {
  size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    size_t line_start = at + 2;
    size_t line_end = head.find("\r\n", line_start);
    if (line_end == std::string::npos || line_end == line_start) break;
    std::string line = head.substr(line_start, line_end - line_start);
    size_t colon = line.find(':');
    if (colon != std::string::npos && colon == name.size() &&
        strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      // Leading spaces and tabs are dropped from the value; trailing ones are kept.
      size_t value = line.find_first_not_of(" \t", colon + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
    at = line_end;
  }
  return "";
}

HttpClient::HttpClient(uint16_t port, const std::string& host) { Connect(port, host); }

HttpClient::~HttpClient() { Close(); }

bool HttpClient::Connect(uint16_t port, const std::string& host, int timeout_ms,
                         const std::string& from) {
  Close();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  // host must be a dotted IPv4 literal; names are not looked up.
  if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) return false;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  if (!from.empty() && inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1) return false;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // A server that is still starting refuses: try again until the time-out.
  while (true) {
    // A fresh socket each round, since the socket from a failed attempt has been closed.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return false;
    peer_closed_ = false;
    pending_.clear();
    if (!from.empty() && bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      Close();
      return false;
    }
    int error = 0;
    if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      error = errno;
      // Non-blocking connect: wait until the socket is writable, then read SO_ERROR for the
      // outcome.
      if (error == EINPROGRESS) {
        pollfd p{fd_, POLLOUT, 0};
        // A poll time-out or error ends Connect without a retry.
        if (poll(&p, 1, RemainingMs(deadline)) != 1) {
          Close();
          return false;
        }
        socklen_t length = sizeof error;
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
      }
    }
    if (error == 0) return true;
    Close();
    // Only a refusal is retried, every 20 ms, while time remains.
    if (error != ECONNREFUSED || RemainingMs(deadline) == 0) return false;
    usleep(20000);
  }
}

// Bounded by its own 10 s, not a caller's time-out. MSG_NOSIGNAL turns a broken pipe into an error
// instead of SIGPIPE. A zero return counts as failure.
bool HttpClient::Send(const std::string& bytes) {
  size_t sent = 0;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (sent < bytes.size()) {
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, RemainingMs(deadline)) != 1) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

// True also after EAGAIN or EINTR with no bytes. recv returning 0, or any other error, marks the
// peer closed.
bool HttpClient::ReadMore(int timeout_ms) {
  if (fd_ < 0 || peer_closed_) return false;
  pollfd p{fd_, POLLIN, 0};
  int ready = poll(&p, 1, timeout_ms);
  if (ready != 1) return false;
  char buffer[16384];
  ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
  if (n > 0) {
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  peer_closed_ = true;
  return false;
}

// With the default enough (npos), it reads for the whole time or until close, and substr takes
// everything.
std::string HttpClient::ReadFor(int timeout_ms, size_t enough) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (pending_.size() < enough && RemainingMs(deadline) > 0 && !peer_closed_) {
    ReadMore(RemainingMs(deadline));
  }
  std::string out = pending_.substr(0, enough);
  pending_.erase(0, out.size());
  return out;
}

std::string HttpClient::ReadUntilClose(int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!peer_closed_ && RemainingMs(deadline) > 0) ReadMore(RemainingMs(deadline));
  std::string out;
  out.swap(pending_);
  return out;
}

// Bytes that arrive are thrown away, since only the close matters here.
bool HttpClient::WaitForClose(int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!peer_closed_ && RemainingMs(deadline) > 0) {
    pending_.clear();
    ReadMore(RemainingMs(deadline));
  }
  return peer_closed_;
}

bool HttpClient::StaysSilent(int timeout_ms) {
  // False at once when bytes are already waiting or the peer has closed.
  if (!pending_.empty() || peer_closed_) return false;
  size_t before = pending_.size();
  ReadMore(timeout_ms);
  return pending_.size() == before && !peer_closed_;
}

HttpResponse HttpClient::ReadResponse(int timeout_ms, bool head_only) {
  HttpResponse response;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Waits until pending_ holds `text` (npos: `count` bytes); the position
  // found, or npos when the connection or the time ended first.
  auto await = [&](const char* text, size_t count) {
    while (true) {
      // In count mode, 0 stands for found, because the bytes start at the front.
      size_t at = text != nullptr ? pending_.find(text) : (pending_.size() >= count ? 0 : std::string::npos);
      if (at != std::string::npos) return at;
      // A ReadMore that fails while time remains and the peer is open (a poll interrupted by a
      // signal) loops again.
      if (!ReadMore(RemainingMs(deadline)) && (peer_closed_ || RemainingMs(deadline) == 0)) {
        return std::string::npos;
      }
    }
  };
  // Takes n bytes off pending_, keeping them in the raw copy.
  auto take = [&](size_t n) {
    std::string bytes = pending_.substr(0, n);
    pending_.erase(0, n);
    response.raw += bytes;
    return bytes;
  };

  size_t head_end = await("\r\n\r\n", 0);
  if (head_end == std::string::npos) return response;
  response.head = take(head_end + 4);
  // The status code follows the 9 characters "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200; atoi
  // stops at the space.
  if (response.head.size() > 9) response.status = atoi(response.head.c_str() + 9);
  response.chunked = strcasecmp(response.Field("Transfer-Encoding").c_str(), "chunked") == 0;
  std::string length_text = response.Field("Content-Length");

  // Responses to HEAD, 204, 304 and 1xx carry no body, whatever their fields say.
  if (head_only || response.status == 204 || response.status == 304 ||
      (response.status >= 100 && response.status < 200)) {
    response.complete = true;
    return response;
  }
  if (response.chunked) {
    while (true) {
      size_t line_end = await("\r\n", 0);
      if (line_end == std::string::npos) return response;
      // The chunk size is hexadecimal at the start of the line, so "1a\r\n" gives 26; strtoul
      // stops at any extension.
      size_t size = strtoul(pending_.c_str(), nullptr, 16);
      if (size == 0) {
        // Trailer lines up to the empty one.
        size_t end = await("\r\n\r\n", 0);
        if (end == std::string::npos) return response;
        take(end + 4);
        response.complete = true;
        return response;
      }
      // Waits for the whole chunk before taking any of it: "5\r\nhello\r\n" has line_end 1, so it
      // needs 1+2+5+2 = 10 bytes.
      if (await(nullptr, line_end + 2 + size + 2) == std::string::npos) return response;
      take(line_end + 2);
      response.body += take(size);
      take(2);
    }
  }
  // Reached only without chunked coding, because the chunked loop always returns.
  if (!length_text.empty()) {
    size_t length = strtoul(length_text.c_str(), nullptr, 10);
    if (await(nullptr, length) == std::string::npos) return response;
    response.body = take(length);
    response.complete = true;
    return response;
  }
  // With no framing, the body runs until close, and the response is complete only if the peer
  // really closed.
  response.body = ReadUntilClose(RemainingMs(deadline));
  response.raw += response.body;
  response.complete = peer_closed_;
  return response;
}

void HttpClient::Close(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    // Lingering on with a zero time makes close send a reset instead of a normal close.
    linger option{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  }
  close(fd_);
  fd_ = -1;
}

std::string HttpExchange(uint16_t port, const std::string& request, int timeout_ms) {
  HttpClient client;
  // Each failure returns "", which cannot be told apart from an empty reply.
  if (!client.Connect(port, "127.0.0.1", timeout_ms)) return "";
  if (!client.Send(request)) return "";
  return client.ReadUntilClose(timeout_ms);
}

}  // namespace dmstest
