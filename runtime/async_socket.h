// A non-blocking socket driven by the event chain: an outgoing TCP
// connection, an accepted one, or a bound datagram socket. It owns a growing
// receive buffer whose unconsumed bytes are offered again with the next ones,
// so a message split over several reads is seen whole, and a send queue, so
// that any thread can send without blocking. The record is a chain link owned
// by the chain; it is reused for one connection after another, and keeps its
// receive buffer from one to the next until it is given back.
//
// A stream connection whose queued bytes the peer takes none of for 60
// seconds (a peer that stopped reading) is closed. The socket's timers (that
// one, the connect time-out, the deferred close after a failed write) live
// on the chain's own timer list.
//
// Every callback runs on the chain thread, except OnDisconnect after a
// QeshAsyncSocket_Disconnect from another thread (it runs on that thread).
// Callbacks are called with the socket's lock released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct QeshChain;
struct QeshAsyncSocket;

using QeshAsyncSocket_OnInterrupt = void (*)(QeshAsyncSocket* socket, void* user);
// Bytes are available: buffer[0, available). The callback stores in *consumed
// how many it used; the rest stays and is offered again with later bytes.
// Through the pointers it may replace its OnInterrupt and user, and pause
// reading by setting *pause to 1.
using QeshAsyncSocket_OnData = void (*)(QeshAsyncSocket* socket, char* buffer, int* consumed,
                                        int available, QeshAsyncSocket_OnInterrupt* on_interrupt,
                                        void** user, int* pause);
// An outgoing connect ended: result -1 connected, 0 failed.
using QeshAsyncSocket_OnConnect = void (*)(QeshAsyncSocket* socket, int result, void* user);
using QeshAsyncSocket_OnDisconnect = void (*)(QeshAsyncSocket* socket, void* user);
// The send queue has been written out completely by the chain.
using QeshAsyncSocket_OnSendOK = void (*)(QeshAsyncSocket* socket, void* user);
// The unconsumed bytes moved: add `displacement` to every pointer into them.
using QeshAsyncSocket_OnBufferMoved = void (*)(QeshAsyncSocket* socket, void* user,
                                               ptrdiff_t displacement);

// What becomes of bytes handed to a send.
enum QeshOwnership : int {
  kQeshOwned = 0,         // malloc'ed; the socket frees it once written or dropped
  kQeshConstant = 1,      // outlives the send; never freed nor copied
  kQeshCopyIfQueued = 2,  // valid during the call only; copied if it must wait
};

// Results of the send operations.
constexpr int kQeshSendDone = 0;    // every byte written at once
constexpr int kQeshSendQueued = 1;  // bytes remain queued; OnSendOK follows
constexpr int kQeshSendFailed = -4; // socket closed, or the write failed

// A free socket record, added to the chain. Each connection it carries gets
// a receive buffer of initial_size bytes to begin with.
QeshAsyncSocket* QeshAsyncSocket_Create(QeshChain* chain, int initial_size,
                                        QeshAsyncSocket_OnData on_data,
                                        QeshAsyncSocket_OnConnect on_connect,
                                        QeshAsyncSocket_OnDisconnect on_disconnect,
                                        QeshAsyncSocket_OnSendOK on_send_ok);

// Starts an outgoing connection (addresses in network order, port in host
// order). A connect not answered within 30 seconds reports OnConnect(0).
// Chain thread only (asserted in debug builds), as is UseThisSocket.
void QeshAsyncSocket_ConnectTo(QeshAsyncSocket* socket, uint32_t local_interface,
                               uint32_t remote_address, uint16_t remote_port,
                               QeshAsyncSocket_OnInterrupt on_interrupt, void* user);
// Takes over an accepted (or bound datagram) handle; *handle is taken.
void QeshAsyncSocket_UseThisSocket(QeshAsyncSocket* socket, int* handle,
                                   QeshAsyncSocket_OnInterrupt on_interrupt, void* user);
// The same for a stream handle that accept4 made non-blocking: nothing to
// ask the system about it. Chain thread only.
void QeshAsyncSocket_UseAcceptedSocket(QeshAsyncSocket* socket, int handle,
                                       QeshAsyncSocket_OnInterrupt on_interrupt, void* user);
// Gives a free record (no connection on it) back: its timers go now, the
// record at the chain's next turn. Nothing may use it afterwards. Chain
// thread only.
void QeshAsyncSocket_Release(QeshAsyncSocket* socket);

// Sends bytes (to an address for a datagram socket; 0 and 0 otherwise).
// Any thread. Returns kQeshSendDone, kQeshSendQueued or kQeshSendFailed.
int QeshAsyncSocket_SendTo(QeshAsyncSocket* socket, const char* buffer, size_t length,
                           uint32_t remote_address, uint16_t remote_port, QeshOwnership ownership);
// The socket takes the string (ownership 0 without a malloc'ed buffer).
int QeshAsyncSocket_SendTo(QeshAsyncSocket* socket, std::string bytes, uint32_t remote_address,
                           uint16_t remote_port);
int QeshAsyncSocket_Send(QeshAsyncSocket* socket, const char* buffer, size_t length,
                         QeshOwnership ownership);
int QeshAsyncSocket_Send(QeshAsyncSocket* socket, std::string bytes);
// Sends `length` bytes of the file open in fd from `offset` on, in order with
// the byte sends, read as the connection takes them (never held whole in
// memory, however long the range). The socket takes fd in every case and
// closes it once the bytes are written or dropped (a caller that keeps the
// file hands over a dup). A file that ends before `length` bytes fails the
// connection. Stream sockets only.
//
// With wait_ms > 0, bytes the connection does not take at once are written
// on the calling thread as it takes them, for up to wait_ms, while the chain
// keeps off them: a sender that keeps one fast connection busy (a media
// transfer) does its own writing instead of handing every full socket buffer
// to the chain, which serves every connection. kQeshSendDone then means all
// were written in time (no OnSendOK follows); kQeshSendQueued that some
// remain, which the chain writes and reports with OnSendOK as usual.
//
// more_follows: the sender will send more of the stream right after this
// range (a piece of a longer body), so the range's last bytes may wait for
// it in the kernel rather than leave as a short segment of their own.
int QeshAsyncSocket_SendFile(QeshAsyncSocket* socket, int fd, int64_t offset, int64_t length,
                             int wait_ms = 0, bool more_follows = false);

// Gathering: while on, byte sends to the peer are queued and joined into
// one buffer instead of each being written at once; they return
// kQeshSendQueued (OnSendOK follows as usual), except that a buffer reaching
// kQeshGatherLimit bytes is written then and there. Turning it off writes
// what was gathered: kQeshSendDone when nothing is left waiting then (no
// OnSendOK follows for it: the caller goes on as after a send that was
// done), kQeshSendQueued when the chain writes the rest and reports OnSendOK
// at its next turn, kQeshSendFailed when the write failed. An answer made of
// many small pieces then costs one write instead of one per piece; the
// bytes are the same. Any thread; the connection's user turns it on and off
// in pairs.
constexpr size_t kQeshGatherLimit = 64 * 1024;
int QeshAsyncSocket_GatherSends(QeshAsyncSocket* socket, int on);

// The stream ends with what has been sent: once the queue is written out
// the peer sees the end of the stream (the connection stays open for
// reading until it is closed). Nothing may be sent afterwards. Any thread.
void QeshAsyncSocket_EndSending(QeshAsyncSocket* socket);
// Closes the connection and reports OnDisconnect (on the calling thread); a
// socket already closed is left alone. Any thread.
void QeshAsyncSocket_Disconnect(QeshAsyncSocket* socket);
// Ends a pause: the buffered bytes are offered again at the next turn. Any thread.
void QeshAsyncSocket_Resume(QeshAsyncSocket* socket);

// Opens a TCP socket in *handle and binds it. A non-zero port is bound once
// with address reuse; returns the port or 0 when the bind failed (the handle
// stays open). Port 0 picks random ports from 50000 to 64999 until one binds
// (giving up with 0 after many failures). local_address in network order.
uint16_t QeshBindTcpSocket(uint32_t local_address, uint16_t port, int* handle);

int QeshAsyncSocket_IsFree(QeshAsyncSocket* socket);
// The receive buffer and the unconsumed bytes in it, [begin, end). Chain
// thread only (asserted in debug builds).
void QeshAsyncSocket_GetBuffer(QeshAsyncSocket* socket, char** buffer, int* begin, int* end);
uint32_t QeshAsyncSocket_GetRemoteInterface(QeshAsyncSocket* socket);  // network order
uint16_t QeshAsyncSocket_GetRemotePort(QeshAsyncSocket* socket);
// The interface set by the owner, else the local address of the handle.
uint32_t QeshAsyncSocket_GetLocalInterface(QeshAsyncSocket* socket);
void QeshAsyncSocket_SetLocalInterface(QeshAsyncSocket* socket, uint32_t address);
// Where the datagram being delivered arrived, for a datagram handle with
// IP_PKTINFO on: the index of the interface it came in on, and the local
// address a reply to its sender goes out from (network order); 0 and 0 when
// the system did not say. Chain thread only (asserted in debug builds).
void QeshAsyncSocket_GetArrival(QeshAsyncSocket* socket, unsigned* interface_index,
                                uint32_t* reply_address);
void QeshAsyncSocket_SetRemoteAddress(QeshAsyncSocket* socket, uint32_t address, uint16_t port);
// The handle field, for socket options.
int* QeshAsyncSocket_GetSocket(QeshAsyncSocket* socket);
void* QeshAsyncSocket_GetUser(QeshAsyncSocket* socket);
void QeshAsyncSocket_SetUser(QeshAsyncSocket* socket, void* user);
void QeshAsyncSocket_SetBufferMoved(QeshAsyncSocket* socket,
                                    QeshAsyncSocket_OnBufferMoved on_buffer_moved);
// Bytes accepted by sends and not yet written.
int64_t QeshAsyncSocket_GetPendingBytes(QeshAsyncSocket* socket);
// Bytes read since the connection began. Any thread.
int64_t QeshAsyncSocket_GetReceivedBytes(QeshAsyncSocket* socket);
// How long bytes have been waiting with none taken by the peer, in
// milliseconds; 0 when nothing waits. Any thread.
int64_t QeshAsyncSocket_GetSendStallMs(QeshAsyncSocket* socket);
// True when bytes from the peer wait to be read: in the receive buffer, or
// still in the system's. Chain thread only (asserted in debug builds).
bool QeshAsyncSocket_HasUnreadBytes(QeshAsyncSocket* socket);
QeshChain* QeshAsyncSocket_GetChain(QeshAsyncSocket* socket);
