// The web client: sends requests that other modules have formatted and hands
// the responses back through a callback. It keeps one state per destination
// (IPv4 address and port); requests to one destination wait in that state's
// queue and go out one at a time on a single connection, each after the
// previous response has been read. An idle connection is closed after 3
// seconds and its state parked for reuse (at most 20 parked); a destination
// that cannot be reached is retried after 0, 1, 2, 4 and 8 seconds and then
// given up, failing its queued requests with error code 5.
//
// Every request gets exactly one call with done = -1: its final response, a
// call without a head when its connection failed before the response, or
// error 5 when the destination was given up or the client ended.
//
// QeshWebClient_PipelineRequest and QeshWebClient_GetStateCounts may be
// called from any thread; everything else, callbacks included, runs on the
// chain thread (asserted in debug builds). The client is a chain link owned
// by the chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct QeshChain;
struct QeshPacket;
struct QeshWebClient;
struct QeshWebClientState;
struct QeshWebRequest;

// Error code of a request that was abandoned (destination given up, client
// destroyed).
constexpr int kQeshWebClientGaveUp = 5;

// A response, or the end of a request. head is null when no response head
// arrived. The body bytes are buffer[*begin, end); done is -1 on the last call
// for the request, else 0. Called without the client's lock.
using QeshWebClient_OnResponse = void (*)(QeshWebClientState* state, int error, QeshPacket* head,
                                          char* buffer, int* begin, int end, int done,
                                          void* user1, void* user2, int* pause);

// Makes a client with `connections` connection records: at most that many
// destinations are served at once, the others wait their turn.
QeshWebClient* QeshWebClient_Create(int connections, QeshChain* chain);

// Queues a request for the destination (address in network order, port in
// host order). The request is buffer1, then buffer2 when not null; a buffer
// with ownership 0 was malloc'ed and is freed by the client, any other
// ownership leaves it the caller's (it must outlive the request). A request
// whose first buffer begins with "HEAD " (any case) expects no response body.
// The handle may be ignored; it is freed with the request. Any thread.
QeshWebRequest* QeshWebClient_PipelineRequest(QeshWebClient* client, uint32_t address,
                                              uint16_t port, char* buffer1, size_t length1,
                                              int ownership1, char* buffer2, size_t length2,
                                              int ownership2, QeshWebClient_OnResponse on_response,
                                              void* user1, void* user2);
// The same for a request held in one string, which the client takes.
QeshWebRequest* QeshWebClient_PipelineRequest(QeshWebClient* client, uint32_t address,
                                              uint16_t port, std::string request,
                                              QeshWebClient_OnResponse on_response, void* user1,
                                              void* user2);

// The local IPv4 address (network order) of the state's current or last
// connection; 0 before one was established.
uint32_t QeshWebClient_GetLocalAddress(QeshWebClientState* state);

// How many destination states the client keeps, and how many of them are
// parked without a connection. For diagnostics and tests.
void QeshWebClient_GetStateCounts(QeshWebClient* client, int* states, int* parked);
