// Test support: waiting for a state that no event announces (a count kept by
// the code under test, a thread asleep in its wait), by asking again and
// again until it holds or the time-out ends the wait.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <string>
#include <thread>

namespace dmstest {

// True as soon as done() holds; false when it still does not after
// timeout_ms. A costly done() (one that runs a program, say) is asked less
// often, every interval_ms.
template <typename Done>
bool WaitUntil(Done done, int timeout_ms = 10000, int interval_ms = 1) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
  return true;
}

// True once the thread `tid` of this process sleeps in poll(), as the kernel
// shows it in /proc (a chain thread in its wait, for instance).
inline bool WaitUntilAsleepInPoll(pid_t tid, int timeout_ms = 10000) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  return WaitUntil([&] {
    std::ifstream in(path);
    long number = -1;
    if (!(in >> number)) return false;  // "running", or the thread is gone
#ifdef SYS_poll
    if (number == SYS_poll) return true;
#endif
    return number == SYS_ppoll;
  }, timeout_ms);
}

// The time-out in ms that the thread `tid` of this process passed to the
// poll() it sleeps in (-1: no time-out); nothing while it is not asleep in
// poll(), or where the C library waits in ppoll(), whose time-out /proc
// does not show.
inline std::optional<long> PollTimeoutOf(pid_t tid) {
#ifdef SYS_poll
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string fds, count, timeout;
  if (!(in >> number >> fds >> count >> timeout) || number != SYS_poll) return std::nullopt;
  return static_cast<long>(static_cast<int>(std::strtoul(timeout.c_str(), nullptr, 16)));
#else
  (void)tid;
  return std::nullopt;
#endif
}

}  // namespace dmstest
