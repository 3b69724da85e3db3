#include "host/address_monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// The sequence number of the start's listing of the links.
constexpr uint32_t kListingSequence = 1;

// The flags whose change makes an interface's addresses usable or not.
constexpr unsigned kUsableFlags = IFF_UP | IFF_RUNNING;

}  // namespace

AddressMonitor::AddressMonitor(std::function<void()> on_change)
    : on_change_(std::move(on_change)) {}

AddressMonitor::~AddressMonitor() { Stop(); }

bool AddressMonitor::Start() {
  netlink_fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (netlink_fd_ < 0) return false;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  socklen_t addr_length = sizeof(addr);
  if (stop_fd_ < 0 || bind(netlink_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(netlink_fd_, reinterpret_cast<sockaddr*>(&addr), &addr_length) != 0) {
    close(netlink_fd_);
    netlink_fd_ = -1;
    if (stop_fd_ >= 0) close(stop_fd_);
    stop_fd_ = -1;
    return false;
  }
  netlink_port_ = addr.nl_pid;
  // The links as they are now, so that a later report is told from them. The
  // answers come in on the thread; without them every link's first report
  // counts as a change.
  struct {
    nlmsghdr header;
    ifinfomsg link;
  } request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = kListingSequence;
  request.link.ifi_family = AF_UNSPEC;
  send(netlink_fd_, &request, sizeof(request), 0);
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

bool AddressMonitor::LinkChanged(const void* message, bool listing) {
  const auto* header = static_cast<const nlmsghdr*>(message);
  if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return false;
  ifinfomsg link;
  std::memcpy(&link, NLMSG_DATA(header), sizeof(link));
  if (header->nlmsg_type == RTM_DELLINK) {
    link_flags_.erase(link.ifi_index);
    return true;
  }
  const unsigned flags = link.ifi_flags & kUsableFlags;
  auto [known, added] = link_flags_.try_emplace(link.ifi_index, flags);
  if (listing) {
    known->second = flags;
    return false;
  }
  if (added) return true;  // a link that came after the listing
  if (known->second == flags) return false;
  known->second = flags;
  return true;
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
      const bool listing = h->nlmsg_pid == netlink_port_ && h->nlmsg_seq == kListingSequence;
      if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) {
        on_change_();
      } else if ((h->nlmsg_type == RTM_NEWLINK || h->nlmsg_type == RTM_DELLINK) &&
                 LinkChanged(h, listing)) {
        on_change_();
      }
      size_t step = NLMSG_ALIGN(h->nlmsg_len);
      if (step >= left) break;
      at += step;
      left -= step;
    }
  }
}
