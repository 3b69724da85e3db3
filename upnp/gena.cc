/*
 * Handles event subscriptions for the ConnectionManager and ContentDirectory services and sends
 * their change notifications. MediaServer_Eventing holds a subscriber list per event path and the
 * latest escaped value of each evented variable, all guarded by MediaServer_Lock. A SUBSCRIBE
 * either renews an expiry by SID or adds a subscriber holding one extra reference. The answer is
 * sent first, and a chain timer then delivers the initial event and gives that reference back. A
 * value change sends a NOTIFY through the web client to every unexpired subscriber of the owning
 * service, and each pending NOTIFY takes a reference of its own.
 */
#include "upnp/gena.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "http/packet.h"
#include "http/web_client.h"
#include "http/web_server.h"
#include "runtime/async_socket.h"
#include "runtime/chain.h"
#include "runtime/clock.h"
#include "runtime/text_utils.h"
#include "runtime/timer.h"
#include "upnp/device_info.h"
#include "upnp/gena_subscribers.h"
#include "upnp/gena_texts.h"

namespace {

constexpr char kConnectionManagerPath[] = "/ConnectionManager/event";
constexpr char kContentDirectoryPath[] = "/ContentDirectory/event";

// Indexed by the numeric value of MediaServer_EventedVariable, so this order must match that
// enumeration. The same index selects the entry in eventing->values.
const char* const kVariableNames[kMediaServerEventedVariableCount] = {"SourceProtocolInfo", "SinkProtocolInfo",
                                       "CurrentConnectionIDs", "ContainerUpdateIDs",
                                       "SystemUpdateID"};

// These are the three ConnectionManager variables; every other variable is evented on the
// ContentDirectory list.
bool IsConnectionManager(MediaServer_EventedVariable variable) {
  return variable == MediaServer_EventedVariable::kSourceProtocolInfo ||
         variable == MediaServer_EventedVariable::kSinkProtocolInfo ||
         variable == MediaServer_EventedVariable::kCurrentConnectionIDs;
}

// The list for an event path, or null.
MediaServer_SubscriberList* ListForPath(MediaServer_Eventing* eventing, const char* path,
                                        int length) {
  // The path must match byte for byte and in full length, so a trailing slash or a query makes the
  // path unknown.
  auto is = [path, length](const char* expected) {
    int expected_length = static_cast<int>(std::strlen(expected));
    return path != nullptr && length == expected_length &&
           std::memcmp(path, expected, static_cast<size_t>(length)) == 0;
  };
  if (is(kConnectionManagerPath)) return &eventing->connection_manager;
  if (is(kContentDirectoryPath)) return &eventing->content_directory;
  return nullptr;
}

// The last field of that name (case ignored), as the field list holds them.
const QeshPacketField* LastField(const QeshPacket* request, const char* name) {
  int length = static_cast<int>(std::strlen(name));
  const QeshPacketField* found = nullptr;
  // The whole list is walked, so the last occurrence wins when a field repeats. Requiring equal
  // lengths makes the case-blind comparison cover the whole name.
  for (const QeshPacketField* f = request->first_field; f != nullptr; f = f->next) {
    if (f->name_length == length && strncasecmp(f->name, name, static_cast<size_t>(length)) == 0) {
      found = f;
    }
  }
  return found;
}

// Expiries are kept on the monotonic clock, which a change of the calendar
// clock (a first NTP sync) does not move.
int64_t ExpiryMs(int64_t now_ms, long granted_seconds) {
  // Widening before the multiply keeps the seconds from overflowing a long. Example: now at 5000
  // ms with 1800 s granted gives 1,805,000.
  return now_ms + static_cast<int64_t>(granted_seconds) * 1000;
}

// The web client's word on one NOTIFY: the subscriber stays unless no
// response head came back.
void OnNotifyResponse(QeshWebClientState*, int, QeshPacket* head, char*, int* begin, int end,
                      int done, void* user1, void*, int*) {
  *begin = end;  // the body of an event response means nothing here
  // Only the call with done equal to -1 decides anything; earlier calls just consume the body. A
  // non-null head tells MediaServer_CompleteNotify that a response head arrived.
  if (done != -1) return;
  auto* subscriber = static_cast<MediaServer_Subscriber*>(user1);
  std::lock_guard<QeshMutex> hold(MediaServer_Lock());
  MediaServer_CompleteNotify(subscriber, head != nullptr);
}

// Fills the NOTIFY for one subscriber and hands it to the web client. Under
// the lock.
void NotifyLocked(MediaServer_Eventing* eventing, MediaServer_Subscriber* subscriber,
                  const std::string& property) {
  // The current seq goes into this NOTIFY and is advanced only afterwards, so each NOTIFY to a
  // subscriber carries the next number in turn.
  std::string text = MediaServer_FormatNotify(subscriber->callback_path,
                                              subscriber->callback_address,
                                              subscriber->callback_port, subscriber->sid,
                                              subscriber->seq, property);
  ++subscriber->seq;
  // The pending request keeps its own reference because the subscriber pointer travels as user
  // data to OnNotifyResponse. The subscriber may leave its list before the response arrives.
  ++subscriber->references;
  QeshWebClient_PipelineRequest(eventing->client, subscriber->callback_address,
                                subscriber->callback_port, std::move(text), OnNotifyResponse,
                                subscriber, nullptr);
}

// How long after its SUBSCRIBE answer a new subscriber gets its initial
// event. A control point learns the SID from the answer; an event that
// overtakes it (it comes on a connection of its own) is lost to some control
// points, GUPnP's among them, together with every later event of the
// subscription.
constexpr int kInitialEventDelayMs = 200;

// An initial event waiting for its turn, with the subscriber's reference
// taken by MediaServer_Subscribe. The eventing state outlives the chain's
// timers: its owner ends after them.
struct PendingInitialEvent {
  MediaServer_Eventing* eventing;
  MediaServer_Subscriber* subscriber;
};

void SendPendingInitialEvent(void* data) {
  auto* pending = static_cast<PendingInitialEvent*>(data);
  // MediaServer_SendInitialEvent gives back the reference taken by MediaServer_Subscribe, so only
  // the holder is deleted here.
  MediaServer_SendInitialEvent(pending->eventing, pending->subscriber);
  delete pending;
}

// The chain ended first: only the reference goes.
void DropPendingInitialEvent(void* data) {
  auto* pending = static_cast<PendingInitialEvent*>(data);
  {
    std::lock_guard<QeshMutex> hold(MediaServer_Lock());
    MediaServer_ReleaseSubscriber(pending->subscriber);
  }
  delete pending;
}

std::string EscapePath(const std::string& path) {
  std::string escaped(static_cast<size_t>(QeshUrl_EscapedSize(path.c_str())), '\0');
  int written = QeshUrl_Escape(escaped.data(), path.c_str());
  // The code takes written as counting the terminating zero, so the string is cut one byte
  // shorter. A non-positive result leaves it empty.
  escaped.resize(written > 0 ? static_cast<size_t>(written - 1) : 0);
  return escaped;
}

}  // namespace

MediaServer_Eventing* MediaServer_CreateEventing(QeshWebClient* client) {
  auto* eventing = new MediaServer_Eventing;
  eventing->client = client;
  return eventing;
}

void MediaServer_CloseEventing(MediaServer_Eventing* eventing) {
  std::lock_guard<QeshMutex> hold(MediaServer_Lock());
  // Once closed is set, later value changes only store their value, new subscriptions are refused
  // and pending initial events send nothing.
  eventing->closed = true;
  MediaServer_ClearSubscribers(&eventing->connection_manager);
  MediaServer_ClearSubscribers(&eventing->content_directory);
}

void MediaServer_DestroyEventing(MediaServer_Eventing* eventing) {
  if (eventing == nullptr) return;
  // Closing first clears both lists under the lock, before the memory goes.
  MediaServer_CloseEventing(eventing);
  delete eventing;
}

void MediaServer_SetEventedValue(MediaServer_Eventing* eventing,
                                 MediaServer_EventedVariable variable, const char* text) {
  if (text == nullptr) text = "";
  // Escaping happens before the lock is taken. The buffer has one byte for the terminating zero,
  // and QeshXmlEscape's return becomes the length.
  std::string escaped(static_cast<size_t>(QeshXmlEscapeLength(text)) + 1, '\0');
  escaped.resize(static_cast<size_t>(QeshXmlEscape(escaped.data(), text)));

  int index = static_cast<int>(variable);
  std::lock_guard<QeshMutex> hold(MediaServer_Lock());
  // The value is stored even after closing, so MediaServer_GetEventedValue and later initial
  // events see the newest text.
  eventing->values[index] = escaped;
  if (eventing->closed) return;
  MediaServer_SubscriberList* list = IsConnectionManager(variable)
                                         ? &eventing->connection_manager
                                         : &eventing->content_directory;
  if (list->head == nullptr) return;
  std::string property = MediaServer_PropertyText(kVariableNames[index], escaped);
  // A subscriber whose expiry equals this moment still counts as live.
  const int64_t now_ms = QeshClock_NowMs();
  for (MediaServer_Subscriber* s = list->head; s != nullptr; s = s->next) {
    // Expired ones are skipped here and purged by the next new subscription.
    if (s->expiry_ms >= now_ms) NotifyLocked(eventing, s, property);
  }
}

void MediaServer_SetEventedSystemUpdateID(MediaServer_Eventing* eventing, uint32_t value) {
  char text[16];
  // Sixteen bytes hold the longest uint32_t in decimal: ten digits plus the zero.
  std::snprintf(text, sizeof text, "%u", value);
  MediaServer_SetEventedValue(eventing, MediaServer_EventedVariable::kSystemUpdateID, text);
}

std::string MediaServer_GetEventedValue(MediaServer_Eventing* eventing,
                                        MediaServer_EventedVariable variable) {
  std::lock_guard<QeshMutex> hold(MediaServer_Lock());
  return eventing->values[static_cast<int>(variable)];
}

std::string MediaServer_Subscribe(MediaServer_Eventing* eventing, QeshPacket* request,
                                  uint32_t peer_address, uint32_t local_address,
                                  MediaServer_Subscriber** initial) {
  *initial = nullptr;
  const QeshPacketField* sid = LastField(request, "SID");
  const QeshPacketField* callback = LastField(request, "Callback");
  const QeshPacketField* timeout = LastField(request, "Timeout");
  // A missing Timeout header still goes through MediaServer_GrantedSeconds, which picks the
  // granted time for both a renewal and a new subscription.
  long granted = timeout != nullptr
                     ? MediaServer_GrantedSeconds(timeout->value, timeout->value_length)
                     : MediaServer_GrantedSeconds(nullptr, 0);
  MediaServer_SubscriberList* list = ListForPath(eventing, request->path, request->path_length);

  // A SID makes the request a renewal whatever else it carries. Only the expiry moves, and the
  // answer repeats the stored SID with the newly granted time.
  if (sid != nullptr) {
    // Renewal.
    if (list == nullptr) return kMediaServerPreconditionFailed;
    std::lock_guard<QeshMutex> hold(MediaServer_Lock());
    MediaServer_Subscriber* subscriber =
        MediaServer_FindSubscriber(list, sid->value, sid->value_length);
    if (subscriber == nullptr) return kMediaServerPreconditionFailed;
    subscriber->expiry_ms = ExpiryMs(QeshClock_NowMs(), granted);
    return MediaServer_SubscribeAnswer(subscriber->sid, granted);
  }

  // A new subscription to an unknown path gets a different answer from a renewal on an unknown
  // path.
  if (list == nullptr) return kMediaServerInvalidServiceName;

  // The destination is checked before the lock is taken: it needs the
  // interface list, and it depends on nothing the lock guards.
  MediaServer_Callback destination;
  bool usable = callback != nullptr &&
                MediaServer_ParseCallback(callback->value, callback->value_length,
                                          &destination) &&
                MediaServer_IsCallbackAllowed(destination.address, peer_address, local_address,
                                              MediaServer_InterfaceNetmask(local_address),
                                              MediaServer_IsOwnAddress(destination.address));

  std::lock_guard<QeshMutex> hold(MediaServer_Lock());
  if (eventing->closed) return kMediaServerPreconditionFailed;
  const int64_t now_ms = QeshClock_NowMs();
  // Purging before counting keeps expired subscribers from taking room. Both limits are checked
  // before the callback, so a full list is reported even when the callback is unusable.
  MediaServer_PurgeExpired(list, now_ms);
  if (list->count >= kMediaServerMaxSubscribers ||
      MediaServer_CountSubscribersFrom(list, peer_address) >= kMediaServerMaxSubscribersPerHost) {
    return kMediaServerTooManySubscribers;
  }
  if (!usable) return kMediaServerPreconditionFailed;

  auto* subscriber = new MediaServer_Subscriber;
  MediaServer_MakeSid(subscriber->sid);
  subscriber->sid_length = kMediaServerSidLength;
  subscriber->callback_address = destination.address;
  subscriber->callback_port = destination.port;
  subscriber->callback_path = EscapePath(destination.path);
  subscriber->expiry_ms = ExpiryMs(now_ms, granted);
  subscriber->host = peer_address;
  MediaServer_AddSubscriber(list, subscriber);
  ++subscriber->references;  // for the initial event still to be sent
  *initial = subscriber;
  return MediaServer_SubscribeAnswer(subscriber->sid, granted);
}

void MediaServer_SendInitialEvent(MediaServer_Eventing* eventing,
                                  MediaServer_Subscriber* subscriber) {
  std::lock_guard<QeshMutex> hold(MediaServer_Lock());
  // The reference is given back on every path, so a subscriber that was removed, or an eventing
  // closed during the delay, still gets its count back.
  if (!subscriber->removed && !eventing->closed) {
    using V = MediaServer_EventedVariable;
    auto value = [eventing](V v) -> const std::string& {
      return eventing->values[static_cast<int>(v)];
    };
    // The owning service is found by comparing the subscriber's list pointer, and the initial
    // event carries every evented value of that service at once.
    std::string property =
        subscriber->list == &eventing->connection_manager
            ? MediaServer_ConnectionManagerInitialProperty(value(V::kSourceProtocolInfo),
                                                           value(V::kSinkProtocolInfo),
                                                           value(V::kCurrentConnectionIDs))
            : MediaServer_ContentDirectoryInitialProperty(value(V::kContainerUpdateIDs),
                                                          value(V::kSystemUpdateID));
    NotifyLocked(eventing, subscriber, property);
  }
  MediaServer_ReleaseSubscriber(subscriber);
}

std::string MediaServer_Unsubscribe(MediaServer_Eventing* eventing, QeshPacket* request) {
  const QeshPacketField* sid = LastField(request, "SID");
  MediaServer_SubscriberList* list = ListForPath(eventing, request->path, request->path_length);
  if (list == nullptr) return kMediaServerPreconditionFailed;
  std::lock_guard<QeshMutex> hold(MediaServer_Lock());
  MediaServer_Subscriber* subscriber =
      sid != nullptr ? MediaServer_FindSubscriber(list, sid->value, sid->value_length) : nullptr;
  if (subscriber != nullptr) MediaServer_RemoveSubscriber(subscriber);
  return MediaServer_UnsubscribeAnswer(subscriber != nullptr);
}

void MediaServer_HandleSubscribe(MediaServer_Eventing* eventing, QeshWebSession* session,
                                 QeshPacket* request) {
  QeshWebSession_AssertOnChainThread(session);
  uint32_t peer = request->peer_address.sin_addr.s_addr;
  // A zero address in the request falls back to the remote address of the session's socket, which
  // feeds the per-host limit and the callback check.
  if (peer == 0 && session->connection != nullptr) {
    peer = QeshAsyncSocket_GetRemoteInterface(session->connection);
  }
  MediaServer_Subscriber* initial = nullptr;
  std::string answer = MediaServer_Subscribe(eventing, request, peer,
                                             QeshWebSession_GetLocalAddress(session), &initial);
  // The answer is queued before the initial event is scheduled, so the control point has its SID
  // before any NOTIFY.
  QeshWebSession_SendRaw(session, std::move(answer), 1);
  if (initial == nullptr) return;
  QeshChain* chain =
      session->connection != nullptr ? QeshAsyncSocket_GetChain(session->connection) : nullptr;
  // Without a chain there is no timer, so the initial event goes out at once and gives back the
  // reference itself.
  if (chain == nullptr) {
    MediaServer_SendInitialEvent(eventing, initial);
    return;
  }
  auto* pending = new PendingInitialEvent{eventing, initial};
  // The timer owns pending from here; either callback deletes it and settles the subscriber's
  // reference.
  QeshTimer_Add(QeshChain_GetTimer(chain), pending, kInitialEventDelayMs, SendPendingInitialEvent,
                DropPendingInitialEvent);
}

void MediaServer_HandleUnsubscribe(MediaServer_Eventing* eventing, QeshWebSession* session,
                                   QeshPacket* request) {
  QeshWebSession_AssertOnChainThread(session);
  QeshWebSession_SendRaw(session, MediaServer_Unsubscribe(eventing, request), 1);
}

int MediaServer_GetSubscriberCount(MediaServer_Eventing* eventing, const char* path) {
  MediaServer_SubscriberList* list =
      ListForPath(eventing, path, static_cast<int>(std::strlen(path)));
  // Unknown paths give -1. The count may include expired subscribers, because they are purged only
  // when a new subscription arrives.
  if (list == nullptr) return -1;
  std::lock_guard<QeshMutex> hold(MediaServer_Lock());
  return list->count;
}
