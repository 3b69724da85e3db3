// The misbehaviour of the test build of the media extractor
// (dms-extract-faulty): on a file whose name holds one of the words below it
// fails the way the word says, before reading the file, so that tests can
// show what the server does with each kind of failing helper. Linked into
// that build only; the real extractor has no such code.
#include <signal.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "library/extract_protocol.h"

void ExtractFaults_BeforeFile(const std::string& path, int channel) {
  const std::string name = path.substr(path.rfind('/') + 1);
  auto has = [&name](const char* word) { return name.find(word) != std::string::npos; };
  if (has("fault-segv")) {
    ::raise(SIGSEGV);
  } else if (has("fault-sigkill")) {
    ::raise(SIGKILL);
  } else if (has("fault-hang")) {
    for (;;) ::poll(nullptr, 0, -1);
  } else if (has("fault-spin")) {
    // Burns CPU time until its limit (a second more here) ends it.
    struct rusage usage = {};
    ::getrusage(RUSAGE_SELF, &usage);
    struct rlimit limit;
    ::getrlimit(RLIMIT_CPU, &limit);
    limit.rlim_cur = static_cast<rlim_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + 1;
    ::setrlimit(RLIMIT_CPU, &limit);
    unsigned long spin = 0;
    for (;;) {
      spin = spin * 3 + 1;
      asm volatile("" : "+r"(spin));
    }
  } else if (has("fault-garbage")) {
    const char junk[] = "this is no frame of ours";
    (void)!::write(channel, junk, sizeof junk);
    for (;;) ::poll(nullptr, 0, -1);
  } else if (has("fault-oversized")) {
    const std::string header = ExtractFrame_Header(ExtractFrameType::kFacts, 0xFFFFFFF0u);
    (void)!::write(channel, header.data(), header.size());
    for (;;) ::poll(nullptr, 0, -1);
  } else if (has("fault-memory")) {
    // More than its memory limit in one piece.
    void* block = std::malloc(size_t{2} << 30);
    if (block == nullptr) ::_exit(kExtractExitOutOfMemory);
    std::memset(block, 1, size_t{2} << 30);
    std::free(block);
  } else if (has("fault-socket")) {
    (void)!::socket(AF_INET, SOCK_STREAM, 0);
  }
}
