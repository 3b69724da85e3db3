#include "runtime/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// The UDP record, held as the QeshAsyncSocket's user pointer.
struct QeshAsyncUDPSocket {
  void* user = nullptr;
  void* user2 = nullptr;
  uint16_t bound_port = 0;
  QeshAsyncUDPSocket_OnData on_data = nullptr;
  QeshAsyncUDPSocket_OnSendOK on_send_ok = nullptr;
};

// Each datagram is offered once, whole, and never joined with the next one.
void DataAdapter(QeshAsyncSocket* socket, char* buffer, int* consumed, int available,
                 QeshAsyncSocket_OnInterrupt* on_interrupt, void** user, int* pause) {
  auto* record = static_cast<QeshAsyncUDPSocket*>(*user);
  if (record != nullptr && record->on_data != nullptr) {
    record->on_data(socket, buffer, available, QeshAsyncSocket_GetRemoteInterface(socket),
                    QeshAsyncSocket_GetRemotePort(socket), record->user, record->user2, pause);
  }
  *consumed = available;
}

void SendAdapter(QeshAsyncSocket* socket, void* user) {
  auto* record = static_cast<QeshAsyncUDPSocket*>(user);
  if (record != nullptr && record->on_send_ok != nullptr) {
    record->on_send_ok(socket, record->user, record->user2);
  }
}

// The handle is gone (receive failure, or the chain destroyed the socket).
void ReleaseAdapter(QeshAsyncSocket* socket, void* user) {
  delete static_cast<QeshAsyncUDPSocket*>(user);
  QeshAsyncSocket_SetUser(socket, nullptr);
}

QeshAsyncUDPSocket* Record(QeshAsyncSocket* socket) {
  return static_cast<QeshAsyncUDPSocket*>(QeshAsyncSocket_GetUser(socket));
}

}  // namespace

QeshAsyncSocket* QeshAsyncUDPSocket_Create(QeshChain* chain, int buffer_size,
                                           uint32_t local_interface, uint16_t lowest,
                                           uint16_t highest, int reuse,
                                           QeshAsyncUDPSocket_OnData on_data,
                                           QeshAsyncUDPSocket_OnSendOK on_send_ok, void* user) {
  int handle = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (handle < 0) return nullptr;
  int flag = reuse ? 1 : 0;
  setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &flag, sizeof(flag));
  // Each datagram then says where it arrived (QeshAsyncSocket_GetArrival).
  int on = 1;
  setsockopt(handle, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = local_interface;
  uint16_t port = lowest;
  if (lowest == highest) {
    address.sin_port = htons(port);
    if (bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(handle);
      return nullptr;
    }
  } else {
    // Bounded, so that an address that cannot be bound at all (gone since
    // the list was read) fails instead of spinning.
    int attempts = 0;
    for (;;) {
      port = static_cast<uint16_t>(lowest + std::rand() % (highest - lowest));
      address.sin_port = htons(port);
      if (bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) break;
      if (++attempts >= 10000) {
        close(handle);
        return nullptr;
      }
    }
  }

  auto* record = new QeshAsyncUDPSocket;
  record->user = user;
  record->bound_port = port;
  record->on_data = on_data;
  record->on_send_ok = on_send_ok;
  QeshAsyncSocket* socket =
      QeshAsyncSocket_Create(chain, buffer_size, DataAdapter, nullptr, ReleaseAdapter, SendAdapter);
  QeshAsyncSocket_UseThisSocket(socket, &handle, ReleaseAdapter, record);
  return socket;
}

int QeshAsyncUDPSocket_JoinMulticastGroup(QeshAsyncSocket* socket, uint32_t local_interface,
                                          uint32_t group) {
  int handle = *QeshAsyncSocket_GetSocket(socket);
  ip_mreq request{};
  request.imr_multiaddr.s_addr = group;
  request.imr_interface.s_addr = local_interface;
  int result = setsockopt(handle, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request));
  if (result == 0) {
    // Linux otherwise hands every socket on the port each datagram of any
    // group joined by any socket, so one search would reach every receiver.
    int all = 0;
    setsockopt(handle, IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof(all));
  }
  QeshAsyncSocket_SetLocalInterface(socket, result == 0 ? local_interface : 0);
  return result;
}

void QeshAsyncUDPSocket_SetMulticastInterface(QeshAsyncSocket* socket, uint32_t local_interface) {
  in_addr address{};
  address.s_addr = local_interface;
  setsockopt(*QeshAsyncSocket_GetSocket(socket), IPPROTO_IP, IP_MULTICAST_IF, &address,
             sizeof(address));
}

void QeshAsyncUDPSocket_SetMulticastTTL(QeshAsyncSocket* socket, int ttl) {
  unsigned char value = static_cast<unsigned char>(ttl);
  setsockopt(*QeshAsyncSocket_GetSocket(socket), IPPROTO_IP, IP_MULTICAST_TTL, &value,
             sizeof(value));
}

uint16_t QeshAsyncUDPSocket_GetBoundPort(QeshAsyncSocket* socket) {
  QeshAsyncUDPSocket* record = Record(socket);
  return record ? record->bound_port : 0;
}

ChainLink* QeshAsyncUDPSocket_AsLink(QeshAsyncSocket* socket) {
  // QeshAsyncSocket derives from ChainLink alone, so both share one address;
  // its definition is private to runtime/async_socket.cc.
  return reinterpret_cast<ChainLink*>(socket);
}
