// Datagram sockets on the event chain: a QeshAsyncSocket whose handle is a
// bound UDP socket, delivering each datagram whole with its sender, plus
// the multicast options SSDP needs. The socket belongs to the chain like any
// link; remove it with QeshChain_SafeRemove.
#pragma once

#include <cstdint>

#include "runtime/async_socket.h"

struct QeshChain;
class ChainLink;

// One datagram: data[0, length) from sender (network order) and port (host
// order). Setting *pause to 1 stops reading as for a TCP connection.
using QeshAsyncUDPSocket_OnData = void (*)(QeshAsyncSocket* socket, char* data, int length,
                                           uint32_t sender_address, uint16_t sender_port,
                                           void* user, void* user2, int* pause);
using QeshAsyncUDPSocket_OnSendOK = void (*)(QeshAsyncSocket* socket, void* user, void* user2);

// Opens a datagram socket bound to local_interface (network order) with
// address reuse set to `reuse`. Inside OnData, QeshAsyncSocket_GetArrival
// tells the interface each datagram came in on. With lowest == highest that port is bound
// once, and null is returned when it is taken; otherwise random ports from
// lowest up to (not including) highest are tried until one binds.
QeshAsyncSocket* QeshAsyncUDPSocket_Create(QeshChain* chain, int buffer_size,
                                           uint32_t local_interface, uint16_t lowest,
                                           uint16_t highest, int reuse,
                                           QeshAsyncUDPSocket_OnData on_data,
                                           QeshAsyncUDPSocket_OnSendOK on_send_ok, void* user);

// Joins group on the interface (both network order) and records the
// interface as the socket's local interface, or 0 when the join failed.
// A socket that joined receives only the groups it joined itself, on the
// interface it joined them: several sockets on one port each joined on
// another interface then see each datagram once between them. Returns the
// platform's result (0 on success).
int QeshAsyncUDPSocket_JoinMulticastGroup(QeshAsyncSocket* socket, uint32_t local_interface,
                                          uint32_t group);
void QeshAsyncUDPSocket_SetMulticastInterface(QeshAsyncSocket* socket, uint32_t local_interface);
void QeshAsyncUDPSocket_SetMulticastTTL(QeshAsyncSocket* socket, int ttl);
// The port the socket is bound to (host order).
uint16_t QeshAsyncUDPSocket_GetBoundPort(QeshAsyncSocket* socket);

// The socket as the chain link it is (for QeshChain_SafeRemove).
ChainLink* QeshAsyncUDPSocket_AsLink(QeshAsyncSocket* socket);
