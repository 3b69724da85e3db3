// Watches the host's IPv4 interface addresses on a netlink route socket and
// calls a callback, on its own thread, once for every reported change: an
// address added or removed, and an interface that comes up or goes down
// (administratively or by its carrier). An address that was added while its
// link was down becomes usable only when the link comes up, which the kernel
// reports as a link change alone.
#pragma once

#include <functional>
#include <thread>
#include <unordered_map>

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
  // One link message: true when it tells of a change worth a report. The
  // answers to the start's own listing of the links only fill the table.
  bool LinkChanged(const void* message, bool listing);

  std::function<void()> on_change_;
  int netlink_fd_ = -1;
  unsigned netlink_port_ = 0;  // the socket's own netlink port id
  int stop_fd_ = -1;  // eventfd: the stop event
  // The up and running flags of each interface index as last reported.
  // Monitor thread only.
  std::unordered_map<int, unsigned> link_flags_;
  std::thread thread_;
};
