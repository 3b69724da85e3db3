// SSDP for the device: per local IPv4 address a sending socket (announcements
// and byebyes), per interface a receiving socket on port 1900 (searches), the
// announcement cycle on the chain's timers, and the delayed search answers,
// each from the one address of the interface the search came in on.
// Everything runs on the chain thread (asserted in debug builds). The stack
// (upnp/media_server.h) owns one of these and drives it from its PreSelect
// and Destroy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/local_address.h"

struct QeshChain;
struct QeshTimer;
struct QeshAsyncSocket;

struct MediaServer_Ssdp {
  QeshChain* chain = nullptr;
  QeshTimer* timers = nullptr;
  std::string udn;  // without "uuid:"
  int port = 0;     // of the web server, for LOCATION
  int notify_period = 1800;
  std::vector<QeshLocalAddress> addresses;  // loopback last
  std::vector<QeshAsyncSocket*> senders;    // per address; null when it could not be made
  // One per interface, joined on its first address; null when port 1900 was
  // taken. An interface with several addresses hears each search once.
  std::vector<QeshAsyncSocket*> receivers;
};

// Reads the local address list and opens both sockets for every address.
void MediaServer_SsdpOpen(MediaServer_Ssdp* ssdp);
// First turn: the byebye set, then the announcement cycle after 0 to 499 ms.
void MediaServer_SsdpStart(MediaServer_Ssdp* ssdp);
// The addresses changed: the old sockets leave the chain, new ones are opened
// and every kind is announced once after 0 to 499 ms. The cycle goes on.
void MediaServer_SsdpAddressesChanged(MediaServer_Ssdp* ssdp);
// Replaces the sockets by new ones for the same list, announcing nothing.
void MediaServer_SsdpReopen(MediaServer_Ssdp* ssdp);
// Every kind twice from every address, as ssdp:byebye.
void MediaServer_SsdpSendByebye(MediaServer_Ssdp* ssdp);
// Forgets the sockets (the chain owns and closes them).
void MediaServer_SsdpForgetSockets(MediaServer_Ssdp* ssdp);
