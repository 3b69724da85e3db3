/*
 * Keeps the device present over SSDP on the chain thread. It opens multicast senders per local
 * address and receivers on port 1900 per interface, repeats alive announcements on the chain's
 * timers, and answers M-SEARCH requests after a random delay. Open fills addresses and senders in
 * the same order, so senders[i] sends for addresses[i]; receivers follow interfaces instead. Timer
 * jobs are heap objects holding the MediaServer_Ssdp pointer: the cycle job (kind 0) reschedules
 * itself, while single-kind and search jobs delete themselves after running. Start begins the
 * cycle after Open; Reopen and AddressesChanged rebuild the sockets while the cycle keeps running.
 */
#include "upnp/ssdp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "http/packet.h"
#include "runtime/chain.h"
#include "runtime/local_address.h"
#include "runtime/timer.h"
#include "runtime/udp_socket.h"
#include "upnp/ssdp_texts.h"

namespace {

constexpr char kGroupText[] = "239.255.255.250";
constexpr uint16_t kSsdpPort = 1900;
constexpr int kBufferSize = 4096;
// Senders are created with this port range, which lies apart from kSsdpPort, the port every
// receiver needs.
constexpr uint16_t kSenderLowestPort = 50000;
constexpr uint16_t kSenderHighestPort = 65500;
constexpr int kMulticastTtl = 4;
// The second burst of a cycle repeats the first this much later.
constexpr int kSecondBurstMs = 7000;

// inet_addr yields the group in network order, as SendTo and JoinMulticastGroup take it.
uint32_t Group() { return inet_addr(kGroupText); }

// A scheduled announcement: kind 0 is the cycle that schedules the others.
struct AnnounceJob {
  MediaServer_Ssdp* ssdp;
  // 0 for the cycle job, otherwise a MediaServer_SsdpKind from 1 to kSsdpKindCount, announced
  // once.
  int kind;
};

struct SearchJob {
  std::string target;
  MediaServer_Ssdp* ssdp;
  uint32_t searcher_address;  // network order
  uint16_t searcher_port;     // host order
  uint32_t answer_address;    // ours, on the interface the search came in on
};

void FreeAnnounceJob(void* data) { delete static_cast<AnnounceJob*>(data); }
void FreeSearchJob(void* data) { delete static_cast<SearchJob*>(data); }

// Indexes senders by the address position, relying on Open pushing exactly one sender, possibly
// null, per address. The multicast interface is switched to each address before sending, so the
// NOTIFY leaves on that address's interface and its LOCATION names that same address.
void SendAlive(MediaServer_Ssdp* ssdp, int kind) {
  for (size_t i = 0; i < ssdp->addresses.size(); ++i) {
    QeshAsyncSocket* sender = ssdp->senders[i];
    if (sender == nullptr) continue;
    const uint32_t address = ssdp->addresses[i].address;
    QeshAsyncUDPSocket_SetMulticastInterface(sender, address);
    QeshAsyncSocket_SendTo(sender,
                           MediaServer_SsdpAliveText(ssdp->udn, kind, address, ssdp->port,
                                                     ssdp->notify_period),
                           Group(), kSsdpPort);
  }
}

void RunAnnounceJob(void* data);

void ScheduleKind(MediaServer_Ssdp* ssdp, int kind, int delay_ms) {
  QeshTimer_Add(ssdp->timers, new AnnounceJob{ssdp, kind}, delay_ms, RunAnnounceJob,
                FreeAnnounceJob);
}

void RunAnnounceJob(void* data) {
  auto* job = static_cast<AnnounceJob*>(data);
  MediaServer_Ssdp* ssdp = job->ssdp;
  // A single-kind job sends its alive text from every address and frees itself here.
  if (job->kind != 0) {
    SendAlive(ssdp, job->kind);
    delete job;
    return;
  }
  // Two bursts per cycle: every kind at 0 to 999 ms, then again at 7000 to 7999 ms, each with its
  // own random delay.
  for (int kind = 1; kind <= kSsdpKindCount; ++kind) ScheduleKind(ssdp, kind, std::rand() % 1000);
  for (int kind = 1; kind <= kSsdpKindCount; ++kind) {
    ScheduleKind(ssdp, kind, kSecondBurstMs + std::rand() % 1000);
  }
  // Next cycle after N/4 plus 0 to N/2 - N/4 - 1 seconds.
  const int n = ssdp->notify_period;
  // With the default period of 1800: n/4 = 450 and spread = 900 - 450 = 450, so the next cycle
  // comes 450 to 899 seconds later. The check avoids rand() % 0 when the period is below 2.
  const int spread = n / 2 - n / 4;
  int seconds = n / 4 + (spread > 0 ? std::rand() % spread : 0);
  // The same job object goes back to the timer instead of being deleted, so one allocation carries
  // the whole cycle.
  QeshTimer_Add(ssdp->timers, job, seconds * 1000, RunAnnounceJob, FreeAnnounceJob);
}

// Answers once per kind from a plain socket bound to the answering address,
// opened for this answer only. An address gone since the search came in
// cannot be bound, and the search goes unanswered.
void RunSearchJob(void* data) {
  auto* job = static_cast<SearchJob*>(data);
  MediaServer_Ssdp* ssdp = job->ssdp;
  // Port 0 in local lets the system pick the source port. Binding to answer_address makes the
  // reply come from the address that its LOCATION names.
  int handle = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = job->answer_address;
  if (handle >= 0 && bind(handle, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = job->searcher_address;
    // searcher_port is kept in host order and converted only here.
    to.sin_port = htons(job->searcher_port);
    // An unknown or empty target yields no kinds, so nothing is sent; the socket is still opened
    // and closed.
    for (int kind : MediaServer_SsdpKindsForTarget(job->target, ssdp->udn)) {
      std::string text = MediaServer_SsdpSearchResponseText(
          ssdp->udn, kind, job->answer_address, ssdp->port, ssdp->notify_period);
      // A failed send of one kind does not stop the others.
      sendto(handle, text.data(), text.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
             sizeof(to));
    }
  }
  // Closed whether or not bind succeeded.
  if (handle >= 0) close(handle);
  delete job;
}

void OnSearchDatagram(QeshAsyncSocket* socket, char* data, int length, uint32_t sender_address,
                      uint16_t sender_port, void* user, void* user2, int* pause) {
  auto* ssdp = static_cast<MediaServer_Ssdp*>(user);
  // A receiver whose join failed has no interface: what it hears is ignored.
  if (QeshAsyncSocket_GetLocalInterface(socket) == 0 || length <= 0) return;
  unsigned arrival_interface = 0;
  uint32_t reply_address = 0;
  // Reports the interface the datagram arrived on and the local address a reply would leave from;
  // 0 from SsdpAnswerAddress means no local address fits, and the search is dropped.
  QeshAsyncSocket_GetArrival(socket, &arrival_interface, &reply_address);
  uint32_t answer_address = MediaServer_SsdpAnswerAddress(ssdp->addresses, arrival_interface,
                                                          reply_address, sender_address);
  if (answer_address == 0) return;
  std::string copy(data, static_cast<size_t>(length));
  QeshPacket* packet = QeshPacket_Parse(copy.data(), length);
  if (packet == nullptr) return;
  packet->peer_address.sin_family = AF_INET;
  packet->peer_address.sin_addr.s_addr = sender_address;
  packet->peer_address.sin_port = htons(sender_port);
  packet->local_address = answer_address;

  std::string target;
  int mx = 0;
  // The method must match exactly, case included, so NOTIFYs from other devices heard on port 1900
  // are ignored.
  if (packet->method_length == 8 && std::string(packet->method, 8) == "M-SEARCH" &&
      MediaServer_SsdpCheckSearch(packet, &target, &mx)) {
    // CheckSearch caps mx at 10, so the delay is 0 to mx - 1 whole seconds: MX 3 gives 0, 1 or 2
    // s, and MX 0 answers with no delay.
    int delay_seconds = mx > 0 ? std::rand() % mx : 0;
    // The target is copied into the job because the packet is freed below, long before the answer
    // runs.
    auto* job = new SearchJob{target, ssdp, sender_address, sender_port, answer_address};
    QeshTimer_Add(ssdp->timers, job, delay_seconds * 1000, RunSearchJob, FreeSearchJob);
  }
  QeshPacket_Free(packet);
}

}  // namespace

// For two addresses on interface 3 and one on interface 5 this makes three senders and two
// receivers, the interface-3 receiver joined on its first address. Addresses with interface index
// 0 each get their own receiver. The vectors are cleared without closing anything; Reopen takes
// the old sockets out of the chain first.
void MediaServer_SsdpOpen(MediaServer_Ssdp* ssdp) {
  QeshChain_AssertOnChainThread(ssdp->chain);
  ssdp->addresses = QeshGetLocalAddresses();
  ssdp->senders.clear();
  ssdp->receivers.clear();
  std::vector<unsigned> interfaces_heard;
  for (const QeshLocalAddress& local : ssdp->addresses) {
    const uint32_t address = local.address;
    QeshAsyncSocket* sender =
        QeshAsyncUDPSocket_Create(ssdp->chain, kBufferSize, address, kSenderLowestPort,
                                  kSenderHighestPort, 1, nullptr, nullptr, ssdp);
    if (sender != nullptr) {
      QeshAsyncUDPSocket_JoinMulticastGroup(sender, address, Group());
      QeshAsyncUDPSocket_SetMulticastTTL(sender, kMulticastTtl);
    }
    ssdp->senders.push_back(sender);
    if (local.interface_index != 0) {
      if (std::find(interfaces_heard.begin(), interfaces_heard.end(), local.interface_index) !=
          interfaces_heard.end()) {
        continue;
      }
      interfaces_heard.push_back(local.interface_index);
    }
    // Every receiver binds INADDR_ANY on port 1900, so several share the port; a receiver that
    // could not be created is stored as null.
    QeshAsyncSocket* receiver =
        QeshAsyncUDPSocket_Create(ssdp->chain, kBufferSize, htonl(INADDR_ANY), kSsdpPort,
                                  kSsdpPort, 1, OnSearchDatagram, nullptr, ssdp);
    if (receiver != nullptr) QeshAsyncUDPSocket_JoinMulticastGroup(receiver, address, Group());
    ssdp->receivers.push_back(receiver);
  }
}

void MediaServer_SsdpStart(MediaServer_Ssdp* ssdp) {
  QeshChain_AssertOnChainThread(ssdp->chain);
  // The byebye set goes out before the first alive of the cycle.
  MediaServer_SsdpSendByebye(ssdp);
  // The cycle job starts after 0 to 499 ms, so the first alives follow 0 to 1498 ms after Start.
  ScheduleKind(ssdp, 0, std::rand() % 500);
}

void MediaServer_SsdpReopen(MediaServer_Ssdp* ssdp) {
  QeshChain_AssertOnChainThread(ssdp->chain);
  // The chain owns the sockets, so they are taken out through it before Open clears the vectors.
  for (QeshAsyncSocket* socket : ssdp->senders) {
    if (socket != nullptr) QeshChain_SafeRemove(ssdp->chain, QeshAsyncUDPSocket_AsLink(socket));
  }
  for (QeshAsyncSocket* socket : ssdp->receivers) {
    if (socket != nullptr) QeshChain_SafeRemove(ssdp->chain, QeshAsyncUDPSocket_AsLink(socket));
  }
  MediaServer_SsdpOpen(ssdp);
}

void MediaServer_SsdpAddressesChanged(MediaServer_Ssdp* ssdp) {
  QeshChain_AssertOnChainThread(ssdp->chain);
  MediaServer_SsdpReopen(ssdp);
  // Each kind is announced once, not as a new cycle; the running kind-0 job is left as it is.
  for (int kind = 1; kind <= kSsdpKindCount; ++kind) ScheduleKind(ssdp, kind, std::rand() % 500);
}

void MediaServer_SsdpSendByebye(MediaServer_Ssdp* ssdp) {
  QeshChain_AssertOnChainThread(ssdp->chain);
  for (size_t i = 0; i < ssdp->addresses.size(); ++i) {
    QeshAsyncSocket* sender = ssdp->senders[i];
    if (sender == nullptr) continue;
    QeshAsyncUDPSocket_SetMulticastInterface(sender, ssdp->addresses[i].address);
    // Two rounds of five kinds send ten byebyes per sender, back to back.
    for (int round = 0; round < 2; ++round) {
      for (int kind = 1; kind <= kSsdpKindCount; ++kind) {
        QeshAsyncSocket_SendTo(sender, MediaServer_SsdpByebyeText(ssdp->udn, kind), Group(),
                               kSsdpPort);
      }
    }
  }
}

void MediaServer_SsdpForgetSockets(MediaServer_Ssdp* ssdp) {
  QeshChain_AssertOnChainThread(ssdp->chain);
  // Drops the pointers only; closing the sockets is left to the chain that owns them.
  ssdp->senders.clear();
  ssdp->receivers.clear();
}
