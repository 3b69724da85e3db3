/*
 * Keeps each service's subscribers in a doubly linked list, newest at the head, whose count
 * follows every link and unlink. A subscriber starts with one reference that its list owns, and
 * each NOTIFY under way holds another. Removal unlinks it, sets `removed` and drops only the
 * list's reference, so whichever release comes last frees the record.
 */
#include "upnp/gena_subscribers.h"

#include <cstring>

void MediaServer_AddSubscriber(MediaServer_SubscriberList* list,
                               MediaServer_Subscriber* subscriber) {
  // The caller's starting reference (1) becomes the list's; references is left as it is here.
  subscriber->list = list;
  subscriber->removed = 0;
  subscriber->previous = nullptr;
  subscriber->next = list->head;
  if (list->head != nullptr) list->head->previous = subscriber;
  list->head = subscriber;
  ++list->count;
}

MediaServer_Subscriber* MediaServer_FindSubscriber(MediaServer_SubscriberList* list,
                                                   const char* sid, int length) {
  for (MediaServer_Subscriber* s = list->head; s != nullptr; s = s->next) {
    if (s->sid_length == length && std::memcmp(s->sid, sid, static_cast<size_t>(length)) == 0) {
      return s;
    }
  }
  return nullptr;
}

void MediaServer_RemoveSubscriber(MediaServer_Subscriber* subscriber) {
  // A second removal, such as a failed NOTIFY after an UNSUBSCRIBE, ends here, so the list's
  // reference is never dropped twice.
  if (subscriber->removed) return;
  MediaServer_SubscriberList* list = subscriber->list;
  if (subscriber->previous != nullptr) {
    subscriber->previous->next = subscriber->next;
  } else {
    list->head = subscriber->next;
  }
  if (subscriber->next != nullptr) subscriber->next->previous = subscriber->previous;
  --list->count;
  subscriber->next = subscriber->previous = nullptr;
  subscriber->list = nullptr;
  subscriber->removed = 1;
  MediaServer_ReleaseSubscriber(subscriber);
}

void MediaServer_PurgeExpired(MediaServer_SubscriberList* list, int64_t now_ms) {
  MediaServer_Subscriber* s = list->head;
  while (s != nullptr) {
    // Read before the removal, which may free s.
    MediaServer_Subscriber* next = s->next;
    // Strict comparison: a subscriber whose expiry equals now_ms stays.
    if (s->expiry_ms < now_ms) MediaServer_RemoveSubscriber(s);
    s = next;
  }
}

int MediaServer_CountSubscribersFrom(const MediaServer_SubscriberList* list, uint32_t host) {
  int count = 0;
  for (const MediaServer_Subscriber* s = list->head; s != nullptr; s = s->next) {
    if (s->host == host) ++count;
  }
  return count;
}

void MediaServer_ClearSubscribers(MediaServer_SubscriberList* list) {
  while (list->head != nullptr) MediaServer_RemoveSubscriber(list->head);
}

bool MediaServer_ReleaseSubscriber(MediaServer_Subscriber* subscriber) {
  if (--subscriber->references > 0) return false;
  delete subscriber;
  return true;
}

void MediaServer_CompleteNotify(MediaServer_Subscriber* subscriber, bool got_response) {
  // Once removed, the list's reference is gone: only this NOTIFY's remains
  // to be dropped, and nothing else may be touched.
  bool was_removed = subscriber->removed != 0;
  if (MediaServer_ReleaseSubscriber(subscriber)) return;
  // A NOTIFY with no response head takes a still-listed subscriber out, dropping the list's
  // reference too.
  if (!got_response && !was_removed) MediaServer_RemoveSubscriber(subscriber);
}
