#include "runtime/async_server_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>
#include <vector>

#include "runtime/async_socket.h"
#include "runtime/chain.h"

namespace {

constexpr int kBacklog = 4;

// The connection record's user while a client is connected.
struct PerConnection {
  QeshAsyncServerSocket* server;
  QeshAsyncServerSocket_OnBufferMoved on_buffer_moved = nullptr;
  void* user = nullptr;
};

}  // namespace

struct QeshAsyncServerSocket : public ChainLink {
  QeshChain* chain = nullptr;
  std::vector<QeshAsyncSocket*> connections;
  int listen_handle = -1;
  uint16_t port = 0;
  int listening = 0;
  QeshAsyncServerSocket_OnReceive on_receive = nullptr;
  QeshAsyncServerSocket_OnConnect on_connect = nullptr;
  QeshAsyncServerSocket_OnDisconnect on_disconnect = nullptr;
  QeshAsyncServerSocket_OnInterrupt on_interrupt = nullptr;
  QeshAsyncServerSocket_OnSendOK on_send_ok = nullptr;
  void* tag = nullptr;

  void PreSelect(QeshSocketSet* readset, QeshSocketSet* writeset, QeshSocketSet* errorset,
                 int* wait_ms) override;
  void PostSelect(int ready_count, QeshSocketSet* readset, QeshSocketSet* writeset,
                  QeshSocketSet* errorset) override;
  void Destroy() override;
};

namespace {

void InterruptAdapter(QeshAsyncSocket* connection, void* user) {
  auto* record = static_cast<PerConnection*>(user);
  if (record == nullptr) return;
  QeshAsyncServerSocket* server = record->server;
  if (server->on_interrupt != nullptr) server->on_interrupt(server, connection, record->user);
  QeshAsyncSocket_SetUser(connection, nullptr);
  delete record;
}

void DataAdapter(QeshAsyncSocket* connection, char* buffer, int* consumed, int available,
                 QeshAsyncSocket_OnInterrupt* on_interrupt, void** user, int* pause) {
  auto* record = static_cast<PerConnection*>(*user);
  if (record == nullptr) {
    *consumed = available;
    return;
  }
  QeshAsyncServerSocket* server = record->server;
  if (server->on_receive == nullptr) return;
  server->on_receive(server, connection, buffer, consumed, available, &server->on_interrupt,
                     &record->user, pause);
  // A connection closed during the call has no use for what it was offered.
  if (QeshAsyncSocket_IsFree(connection)) *consumed = available;
}

void DisconnectAdapter(QeshAsyncSocket* connection, void* user) {
  auto* record = static_cast<PerConnection*>(user);
  if (record == nullptr) return;
  QeshAsyncServerSocket* server = record->server;
  if (server->on_disconnect != nullptr) server->on_disconnect(server, connection, record->user);
  // The record goes with the connection; the handle is closed, so no
  // interrupt can follow for it.
  QeshAsyncSocket_SetUser(connection, nullptr);
  delete record;
}

void SendOKAdapter(QeshAsyncSocket* connection, void* user) {
  auto* record = static_cast<PerConnection*>(user);
  if (record == nullptr) return;
  QeshAsyncServerSocket* server = record->server;
  if (server->on_send_ok != nullptr) server->on_send_ok(server, connection, record->user);
}

void BufferMovedAdapter(QeshAsyncSocket* connection, void* user, ptrdiff_t displacement) {
  auto* record = static_cast<PerConnection*>(user);
  if (record == nullptr || record->on_buffer_moved == nullptr) return;
  record->on_buffer_moved(record->server, connection, record->user, displacement);
}

}  // namespace

void QeshAsyncServerSocket::PreSelect(QeshSocketSet* readset, QeshSocketSet* writeset,
                                      QeshSocketSet* errorset, int* wait_ms) {
  if (listen_handle < 0 || port == 0) return;
  if (!listening) {
    int flags = fcntl(listen_handle, F_GETFL, 0);
    fcntl(listen_handle, F_SETFL, flags | O_NONBLOCK);
    listen(listen_handle, kBacklog);
    listening = 1;
    readset->Add(listen_handle);
    return;
  }
  for (QeshAsyncSocket* connection : connections) {
    if (QeshAsyncSocket_IsFree(connection)) {
      readset->Add(listen_handle);
      return;
    }
  }
}

void QeshAsyncServerSocket::PostSelect(int ready_count, QeshSocketSet* readset,
                                       QeshSocketSet* writeset, QeshSocketSet* errorset) {
  if (listen_handle < 0 || !readset->IsSet(listen_handle)) return;
  for (QeshAsyncSocket* connection : connections) {
    if (!QeshAsyncSocket_IsFree(connection)) continue;
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    int handle = accept4(listen_handle, reinterpret_cast<sockaddr*>(&peer), &peer_length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (handle < 0) return;
    auto* record = new PerConnection{this};
    QeshAsyncSocket_UseThisSocket(connection, &handle, InterruptAdapter, record);
    QeshAsyncSocket_SetRemoteAddress(connection, peer.sin_addr.s_addr, ntohs(peer.sin_port));
    if (on_connect != nullptr) on_connect(this, connection, &record->user);
  }
}

void QeshAsyncServerSocket::Destroy() {
  connections.clear();
  if (listen_handle >= 0) close(listen_handle);
  listen_handle = -1;
}

QeshAsyncServerSocket* QeshAsyncServerSocket_Create(
    QeshChain* chain, int max_connections, uint16_t port, int initial_buffer_size,
    QeshAsyncServerSocket_OnConnect on_connect, QeshAsyncServerSocket_OnDisconnect on_disconnect,
    QeshAsyncServerSocket_OnReceive on_receive, QeshAsyncServerSocket_OnInterrupt on_interrupt,
    QeshAsyncServerSocket_OnSendOK on_send_ok) {
  auto* server = new QeshAsyncServerSocket;
  server->chain = chain;
  server->on_connect = on_connect;
  server->on_disconnect = on_disconnect;
  server->on_receive = on_receive;
  server->on_interrupt = on_interrupt;
  server->on_send_ok = on_send_ok;
  for (int i = 0; i < max_connections; ++i) {
    QeshAsyncSocket* connection = QeshAsyncSocket_Create(chain, initial_buffer_size, DataAdapter,
                                                         nullptr, DisconnectAdapter, SendOKAdapter);
    QeshAsyncSocket_SetBufferMoved(connection, BufferMovedAdapter);
    server->connections.push_back(connection);
  }
  QeshChain_AddLink(chain, server);
  server->port = QeshBindTcpSocket(INADDR_ANY, port, &server->listen_handle);
  return server;
}

uint16_t QeshAsyncServerSocket_GetPortNumber(QeshAsyncServerSocket* server) { return server->port; }
void QeshAsyncServerSocket_SetTag(QeshAsyncServerSocket* server, void* tag) {
  QeshChain_AssertOnChainThread(server->chain);
  server->tag = tag;
}
void* QeshAsyncServerSocket_GetTag(QeshAsyncServerSocket* server) { return server->tag; }

void QeshAsyncServerSocket_SetBufferMoved(QeshAsyncServerSocket* server,
                                          QeshAsyncSocket* connection,
                                          QeshAsyncServerSocket_OnBufferMoved on_buffer_moved) {
  QeshChain_AssertOnChainThread(server->chain);
  auto* record = static_cast<PerConnection*>(QeshAsyncSocket_GetUser(connection));
  if (record != nullptr) record->on_buffer_moved = on_buffer_moved;
}
