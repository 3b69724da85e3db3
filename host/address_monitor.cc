#include "host/address_monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

AddressMonitor::AddressMonitor(std::function<void()> on_change)
    : on_change_(std::move(on_change)) {}

AddressMonitor::~AddressMonitor() { Stop(); }

bool AddressMonitor::Start() {
  netlink_fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (netlink_fd_ < 0) return false;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_IPV4_IFADDR;
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0 || bind(netlink_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(netlink_fd_);
    netlink_fd_ = -1;
    if (stop_fd_ >= 0) close(stop_fd_);
    stop_fd_ = -1;
    return false;
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

void AddressMonitor::Stop() {
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t n = write(stop_fd_, &one, sizeof(one));
    (void)n;
  }
  if (thread_.joinable()) thread_.join();
  if (netlink_fd_ >= 0) close(netlink_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
  netlink_fd_ = stop_fd_ = -1;
}

void AddressMonitor::Run() {
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {netlink_fd_, POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    if (!fds[1].revents) continue;
    ssize_t n = recv(netlink_fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0) {
      // ENOBUFS: the kernel dropped reports; the list did change, so say so once.
      if (errno == ENOBUFS) on_change_();
      continue;
    }
    // Walk the messages of this datagram (the unsigned form of NLMSG_OK/NEXT).
    size_t left = static_cast<size_t>(n);
    const char* at = buffer;
    while (left >= sizeof(nlmsghdr)) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > left) break;
      if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) on_change_();
      size_t step = NLMSG_ALIGN(h->nlmsg_len);
      if (step >= left) break;
      at += step;
      left -= step;
    }
  }
}
