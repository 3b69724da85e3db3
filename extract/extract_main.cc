// dms-extract: the media extractor. The server (library/extract_pool.h)
// starts it with one end of a socket pair as descriptor N (--channel=N),
// hands it one open file at a time and reads the facts it answers
// (library/extract_protocol.h). It confines itself (sandbox.h) before the
// first request, and ends when the server closes the channel.
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "extract/file_facts.h"
#include "extract/sandbox.h"
#include "library/extract_protocol.h"

// Under the sanitizers the address-space limit cannot be set; a cap on any
// one allocation stands in, failing as the limit would. A crash stays the
// signal it is and an error report ends in abort(), so the server tells
// them apart; no symbolizer can be started (the filter forbids it), and the
// leak check at the end would need calls the filter does not allow (the
// extractor ends with _exit anyway).
#define DMS_EXTRACT_SANITIZER_OPTIONS                                                        \
  "allocator_may_return_null=1:max_allocation_size_mb=1024:handle_segv=0:handle_sigbus=0:" \
  "handle_sigfpe=0:handle_sigill=0:abort_on_error=1:symbolize=0"
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0:" DMS_EXTRACT_SANITIZER_OPTIONS;
}
extern "C" const char* __tsan_default_options() { return DMS_EXTRACT_SANITIZER_OPTIONS; }

#ifdef DMS_EXTRACT_FAULTS
// Test builds only (dms-extract-faulty, never installed): misbehaves on
// files named for it (tests/extract/extract_faults.cc).
void ExtractFaults_BeforeFile(const std::string& path, int channel);
#endif

namespace {

// CPU time one file may take.
constexpr int kCpuSecondsPerFile = 20;
// Exit statuses besides kExtractExitOutOfMemory.
constexpr int kExitUsage = 64;
constexpr int kExitNoSandbox = 1;
constexpr int kExitBadRequest = 2;

void OutOfMemory() { ::_exit(kExtractExitOutOfMemory); }

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly size bytes into *out, keeping the first descriptor that
// comes with them in *file_fd (further ones are closed). False at the end
// of the channel.
bool ReadExactly(int channel, size_t size, std::string* out, int* file_fd) {
  out->resize(size);
  size_t done = 0;
  while (done < size) {
    struct iovec iov = {out->data() + done, size - done};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(channel, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        if (*file_fd < 0) {
          *file_fd = fd;
        } else {
          ::close(fd);
        }
      }
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

int Serve(int channel) {
  for (;;) {
    std::string header, body;
    int file_fd = -1;
    if (!ReadExactly(channel, kExtractHeaderSize, &header, &file_fd)) ::_exit(0);
    ExtractFrameType type;
    uint32_t body_size = 0;
    ExtractRequest request;
    if (!ExtractFrame_ParseHeader(header, &type, &body_size) || type != ExtractFrameType::kRequest ||
        !ReadExactly(channel, body_size, &body, &file_fd) ||
        !ExtractBody_ParseRequest(body, &request)) {
      ::_exit(kExitBadRequest);
    }
    std::string answer;
    MediaFacts facts;
    Sandbox_LimitCpuForNextFile(kCpuSecondsPerFile);
#ifdef DMS_EXTRACT_FAULTS
    ExtractFaults_BeforeFile(request.path, channel);
#endif
    Status read = file_fd >= 0 ? FileFacts_Read(file_fd, request.path, request.thumbnail_box, &facts)
                               : Status::Error("no file came with the request");
    if (read) {
      answer = ExtractBody_Facts(facts);
      answer = ExtractFrame_Header(ExtractFrameType::kFacts, answer.size()) + answer;
    } else {
      answer = ExtractBody_Error(read.reason());
      answer = ExtractFrame_Header(ExtractFrameType::kError, answer.size()) + answer;
    }
    if (!WriteAll(channel, answer)) ::_exit(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int channel = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--channel=", 0) == 0) {
      channel = std::atoi(arg.c_str() + 10);
    } else {
      channel = -1;
      break;
    }
  }
  if (channel < 3) {
    std::fprintf(stderr,
                 "dms-extract reads media files for the dms server, which starts it; it takes no "
                 "commands of its own.\n");
    return kExitUsage;
  }
  std::set_new_handler(OutOfMemory);
  SandboxLimits limits;
  Status confined = Sandbox_Enter(limits);
  if (!confined) {
    std::fprintf(stderr, "[DMS] dms-extract: %s\n", confined.reason().c_str());
    return kExitNoSandbox;
  }
  return Serve(channel);
}
