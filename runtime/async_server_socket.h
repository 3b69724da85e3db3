// A listening TCP socket on the event chain with a fixed pool of connection
// records made with it. A client is accepted only while a record is free;
// otherwise it waits in the platform's backlog (4). The records' callbacks
// are turned into the owner's, which also name the listening socket and
// carry a per-connection user slot. Everything runs on the chain thread
// (asserted in debug builds where the owner calls in).
#pragma once

#include <cstddef>
#include <cstdint>

struct QeshChain;
struct QeshAsyncSocket;
struct QeshAsyncServerSocket;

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

// Creates the listening socket with max_connections records of
// initial_buffer_size bytes, bound to every local address on `port` (0: a
// random free port from 50000 to 64999), and adds it to the chain after its
// connections. The chain owns it.
QeshAsyncServerSocket* QeshAsyncServerSocket_Create(
    QeshChain* chain, int max_connections, uint16_t port, int initial_buffer_size,
    QeshAsyncServerSocket_OnConnect on_connect, QeshAsyncServerSocket_OnDisconnect on_disconnect,
    QeshAsyncServerSocket_OnReceive on_receive, QeshAsyncServerSocket_OnInterrupt on_interrupt,
    QeshAsyncServerSocket_OnSendOK on_send_ok);

// The bound port; 0 when a requested port could not be bound.
uint16_t QeshAsyncServerSocket_GetPortNumber(QeshAsyncServerSocket* server);
void QeshAsyncServerSocket_SetTag(QeshAsyncServerSocket* server, void* tag);
void* QeshAsyncServerSocket_GetTag(QeshAsyncServerSocket* server);
// Sets the buffer-moved callback of an accepted connection.
void QeshAsyncServerSocket_SetBufferMoved(QeshAsyncServerSocket* server,
                                          QeshAsyncSocket* connection,
                                          QeshAsyncServerSocket_OnBufferMoved on_buffer_moved);
