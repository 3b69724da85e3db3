// The event subscribers of one service: a list, newest first, of the control
// points that asked for notifications, with reference counts so that a
// subscriber taken out of its list lives on until the last notification under
// way for it has completed. Nothing here locks: every operation runs under
// the stack's lock (MediaServer_Lock()).
#pragma once

#include <cstdint>
#include <string>

#include "upnp/gena_texts.h"

// A service takes no more subscribers than this at a time, and no more than
// kMediaServerMaxSubscribersPerHost of them from one host, so that one
// control point cannot fill the list and lock every other one out.
constexpr int kMediaServerMaxSubscribers = 64;
constexpr int kMediaServerMaxSubscribersPerHost = 3;

struct MediaServer_SubscriberList;

struct MediaServer_Subscriber {
  char sid[kMediaServerSidLength + 1] = {};
  int sid_length = 0;
  uint32_t seq = 0;                 // event key of the next NOTIFY
  uint32_t callback_address = 0;    // IPv4, network order
  uint16_t callback_port = 80;
  std::string callback_path;        // percent-escaped
  int references = 1;               // the list's, plus one per NOTIFY under way
  int removed = 0;                  // out of its list; the list's reference is gone
  int64_t expiry_ms = 0;            // QeshClock_NowMs(); alive while now <= expiry
  uint32_t host = 0;                // the address it subscribed from, network order
  MediaServer_Subscriber* next = nullptr;
  MediaServer_Subscriber* previous = nullptr;
  MediaServer_SubscriberList* list = nullptr;
};

struct MediaServer_SubscriberList {
  MediaServer_Subscriber* head = nullptr;
  int count = 0;
};

// Puts a new subscriber (holding its list reference) at the head.
void MediaServer_AddSubscriber(MediaServer_SubscriberList* list, MediaServer_Subscriber* subscriber);
// The subscriber whose SID is exactly sid[0, length), or null.
MediaServer_Subscriber* MediaServer_FindSubscriber(MediaServer_SubscriberList* list,
                                                   const char* sid, int length);
// Takes the subscriber out of its list, marks it removed and drops the list's
// reference (which may free it). Does nothing to one already removed.
void MediaServer_RemoveSubscriber(MediaServer_Subscriber* subscriber);
// Removes every subscriber whose expiry is earlier than now_ms.
void MediaServer_PurgeExpired(MediaServer_SubscriberList* list, int64_t now_ms);
// How many subscribers of the list subscribed from `host`.
int MediaServer_CountSubscribersFrom(const MediaServer_SubscriberList* list, uint32_t host);
// Removes every subscriber (the stack is going away).
void MediaServer_ClearSubscribers(MediaServer_SubscriberList* list);
// Drops one reference; frees the subscriber at the last. True when freed.
bool MediaServer_ReleaseSubscriber(MediaServer_Subscriber* subscriber);
// The end of one NOTIFY exchange: drops its reference and, when no response
// head came back (refused, reset, closed without an answer, given up), takes
// the subscriber out of its list. A response of any status keeps it.
void MediaServer_CompleteNotify(MediaServer_Subscriber* subscriber, bool got_response);
