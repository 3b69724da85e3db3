// Test support: waiting for a state that no event announces (a count kept by
// the code under test, a thread that has joined), by asking again every
// millisecond until it holds or the time-out ends the wait.
#pragma once

#include <chrono>
#include <thread>

namespace dmstest {

// True as soon as done() holds; false when it still does not after timeout_ms.
template <typename Done>
bool WaitUntil(Done done, int timeout_ms = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace dmstest
