// The MediaServer device stack: one chain link that makes the process a UPnP
// AV MediaServer:1 with a ConnectionManager:1 and a ContentDirectory:1
// service. It owns the web server that serves descriptions, control and
// eventing (and the media prefix the content logic binds), the SSDP sockets
// and announcements, and the front door that routes every request the
// prefix handlers leave. The chain owns the stack: it is released by the
// chain's end (MediaServer_Destroy), after its byebye.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "runtime/chain.h"
#include "upnp/gena.h"
#include "upnp/ssdp.h"

struct QeshChain;
struct QeshTimer;
struct QeshPacket;
struct QeshWebServer;
struct QeshWebSession;

struct MediaServer : public ChainLink {
  void PreSelect(QeshSocketSet* readset, QeshSocketSet* writeset, QeshSocketSet* errorset,
                 int* wait_ms) override;
  void Destroy() override;  // MediaServer_Destroy

  QeshChain* chain = nullptr;
  std::atomic<int> addresses_changed{0};
  std::string device_uuid;  // "uuid:" + UDN
  std::string serial_number;
  void* user = nullptr;  // the content logic's object
  QeshTimer* timers = nullptr;
  QeshWebServer* web_server = nullptr;
  int started = 0;
  MediaServer_Ssdp ssdp;  // local addresses, SSDP sockets, port and notify period
  // The web client for event notifications, the subscriber lists and the
  // evented values (upnp/gena.h).
  MediaServer_Eventing eventing;
};

// Creates the stack on the chain: device texts, web server (port 0: any free
// port), SSDP sockets for every local address. Nothing is sent before the
// chain's first turn. udn is without "uuid:"; notify_period in seconds.
MediaServer* MediaServer_Create(QeshChain* chain, const char* friendly_name, const char* udn,
                                const char* serial_number, int notify_period, uint16_t port);
// The stack's Destroy (the chain calls it when it ends): the byebye set, then
// the subscribers and the sockets are let go, and eventing stops (a setter
// called later only stores its value). The chain frees the object.
void MediaServer_Destroy(MediaServer* stack);
// The process's stack, or null before MediaServer_Create and after the end.
MediaServer* MediaServer_GetInstance();

// Called from any thread: the next turn reopens the SSDP sockets for the new
// address list and announces the device on it.
void MediaServer_AddressesChanged(MediaServer* stack);

QeshWebServer* MediaServer_GetWebServer(MediaServer* stack);
// The web server's port, for URLs built while answering on a session.
uint16_t MediaServer_GetPort(QeshWebSession* session);
// The local IPv4 address (network order) of the session's connection.
uint32_t MediaServer_GetLocalAddress(QeshWebSession* session);
void MediaServer_SetUser(MediaServer* stack, void* user);
void* MediaServer_GetUser(MediaServer* stack);

// The front door: the receive handler of every stack session.
void MediaServer_OnReceive(QeshWebSession* session, QeshPacket* head, char* buffer, int* begin,
                           int end, int done);
