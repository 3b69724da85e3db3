// A listening TCP socket on the event chain and the connection records of
// the clients it accepts. The records' callbacks are turned into the
// owner's, which also name the listening socket and carry a per-connection
// user slot.
//
// Room for clients:
// - At most max_connections accepted connections at once, those waiting
//   their turn included. Records are made as clients come, up to that
//   number, and reused. The backlog holds kQeshListenBacklog clients, and
//   the listener is polled whenever room can be had.
// - At most kQeshMaxConnectionsPerPeer connections of one peer address are
//   served at once. A further one is accepted and waits, unread, until one
//   of that address's connections ends.
// - When room is short (a client of a full address arrives, or every
//   connection is taken while clients wait in the backlog), room is made:
//   first by closing a connection the owner reports idle (OnIdleSince), the
//   one idle longest, for a full address one of its own; then, when every
//   connection is taken, by dropping the newest waiting client of the
//   address with most of them waiting, and last by closing a connection
//   whose peer has taken none of its waiting bytes for
//   kQeshStalledPeerMs while its address holds more than its share of the
//   records. Nothing else is ever cut to make room. When none can be made,
//   the listener rests until a connection ends.
// - The process's soft limit on open descriptors is raised (up to the hard
//   limit) to what the records need; under a lower hard limit fewer clients
//   are served.
// - Records are kept for reuse while clients come. Once a burst (64 or more
//   open at once) is over (a second with at most 16 open), the free records
//   beyond 16 go, the owner is told (OnQuiet) so that it can let go of what
//   it keeps for busy times, and the memory left free is handed back to the
//   system.
//
// Everything runs on the chain thread (asserted in debug builds where the
// owner calls in), except the callbacks of a connection closed from another
// thread, and QeshAsyncServerSocket_RoomWanted.
#pragma once

#include <cstddef>
#include <cstdint>

struct QeshChain;
struct QeshAsyncSocket;
struct QeshAsyncServerSocket;

constexpr int kQeshListenBacklog = 1024;
constexpr int kQeshMaxConnectionsPerPeer = 16;
constexpr int kQeshStalledPeerMs = 2000;

using QeshAsyncServerSocket_OnInterrupt = void (*)(QeshAsyncServerSocket* server,
                                                   QeshAsyncSocket* connection, void* user);
// A client was accepted; the owner stores its per-connection state in *user.
using QeshAsyncServerSocket_OnConnect = void (*)(QeshAsyncServerSocket* server,
                                                 QeshAsyncSocket* connection, void** user);
using QeshAsyncServerSocket_OnReceive = void (*)(QeshAsyncServerSocket* server,
                                                 QeshAsyncSocket* connection, char* buffer,
                                                 int* consumed, int available,
                                                 QeshAsyncServerSocket_OnInterrupt* on_interrupt,
                                                 void** user, int* pause);
using QeshAsyncServerSocket_OnDisconnect = void (*)(QeshAsyncServerSocket* server,
                                                    QeshAsyncSocket* connection, void* user);
using QeshAsyncServerSocket_OnSendOK = void (*)(QeshAsyncServerSocket* server,
                                                QeshAsyncSocket* connection, void* user);
using QeshAsyncServerSocket_OnBufferMoved = void (*)(QeshAsyncServerSocket* server,
                                                     QeshAsyncSocket* connection, void* user,
                                                     ptrdiff_t displacement);
// Since when (QeshClock_NowMs) the connection has been idle in a way that
// lets it be closed to make room, or -1 when it must not be. Called on the
// chain thread with the listening socket's lock held: it must take no lock.
using QeshAsyncServerSocket_OnIdleSince = int64_t (*)(QeshAsyncServerSocket* server,
                                                      QeshAsyncSocket* connection, void* user);

// Creates the listening socket for up to max_connections clients, whose
// records get receive buffers of initial_buffer_size bytes, bound to every
// local address on `port` (0: a random free port from 50000 to 64999), and
// adds it to the chain. The chain owns it.
QeshAsyncServerSocket* QeshAsyncServerSocket_Create(
    QeshChain* chain, int max_connections, uint16_t port, int initial_buffer_size,
    QeshAsyncServerSocket_OnConnect on_connect, QeshAsyncServerSocket_OnDisconnect on_disconnect,
    QeshAsyncServerSocket_OnReceive on_receive, QeshAsyncServerSocket_OnInterrupt on_interrupt,
    QeshAsyncServerSocket_OnSendOK on_send_ok);

// The bound port; 0 when a requested port could not be bound.
uint16_t QeshAsyncServerSocket_GetPortNumber(QeshAsyncServerSocket* server);
// How many clients are served at once at most: max_connections, or fewer
// when the descriptor limit allows no more.
int QeshAsyncServerSocket_GetCapacity(QeshAsyncServerSocket* server);
void QeshAsyncServerSocket_SetTag(QeshAsyncServerSocket* server, void* tag);
void* QeshAsyncServerSocket_GetTag(QeshAsyncServerSocket* server);
// Sets the buffer-moved callback of an accepted connection.
void QeshAsyncServerSocket_SetBufferMoved(QeshAsyncServerSocket* server,
                                          QeshAsyncSocket* connection,
                                          QeshAsyncServerSocket_OnBufferMoved on_buffer_moved);
// Called on the chain thread when a burst of connections is over (see
// above); takes no lock of the listening socket's.
using QeshAsyncServerSocket_OnQuiet = void (*)(void* user);
void QeshAsyncServerSocket_SetOnQuiet(QeshAsyncServerSocket* server,
                                      QeshAsyncServerSocket_OnQuiet on_quiet, void* user);
// Lets the owner name connections that may be closed to make room.
void QeshAsyncServerSocket_SetIdleSince(QeshAsyncServerSocket* server,
                                        QeshAsyncServerSocket_OnIdleSince on_idle_since);
// True when the connection's record is wanted by another client: one of the
// same address waits for it, or every record is taken while clients wait.
// The owner then lets the connection go after its current exchange. Any
// thread.
bool QeshAsyncServerSocket_RoomWanted(QeshAsyncServerSocket* server, QeshAsyncSocket* connection);
// Connections open now, those waiting their turn included. Any thread.
int QeshAsyncServerSocket_GetOpenCount(QeshAsyncServerSocket* server);
