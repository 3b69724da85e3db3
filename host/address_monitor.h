// Watches the host's IPv4 interface addresses on a netlink route socket and
// calls a callback, on its own thread, once for every reported change.
#pragma once

#include <functional>
#include <thread>

class AddressMonitor {
 public:
  // `on_change` runs on the monitor thread, never on the chain thread.
  explicit AddressMonitor(std::function<void()> on_change);
  ~AddressMonitor();  // stops and joins
  AddressMonitor(const AddressMonitor&) = delete;
  AddressMonitor& operator=(const AddressMonitor&) = delete;

  // Opens the socket and starts the thread; false when the socket cannot be
  // opened (the server then runs without following address changes).
  bool Start();
  // Ends the wait and joins the thread. Safe to call more than once.
  void Stop();

 private:
  void Run();

  std::function<void()> on_change_;
  int netlink_fd_ = -1;
  int stop_fd_ = -1;  // eventfd: the stop event
  std::thread thread_;
};
