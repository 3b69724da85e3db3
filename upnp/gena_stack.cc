#include "upnp/gena_stack.h"

#include "upnp/gena.h"
#include "upnp/media_server.h"

namespace {

// The stack's web client, lists and values, seen as an eventing record.
// Cheap to make for each call, so the stack needs no record of its own.
struct StackEventing : MediaServer_Eventing {
  explicit StackEventing(MediaServer* stack) {
    client = stack->web_client;
    connection_manager = &stack->connection_manager_subscribers;
    content_directory = &stack->content_directory_subscribers;
    values = stack->evented_values;
  }
};

static_assert(static_cast<int>(MediaServer_EventedVariable::kSystemUpdateID) == kSystemUpdateID &&
                  static_cast<int>(MediaServer_EventedVariable::kSourceProtocolInfo) ==
                      kSourceProtocolInfo &&
                  static_cast<int>(MediaServer_EventedVariable::kContainerUpdateIDs) ==
                      kContainerUpdateIDs,
              "the stack stores the evented values in the order eventing indexes them");

void OnSubscribe(MediaServer* stack, QeshWebSession* session, QeshPacket* head) {
  StackEventing eventing(stack);
  MediaServer_HandleSubscribe(&eventing, session, head);
}

void OnUnsubscribe(MediaServer* stack, QeshWebSession* session, QeshPacket* head) {
  StackEventing eventing(stack);
  MediaServer_HandleUnsubscribe(&eventing, session, head);
}

void Set(MediaServer* stack, MediaServer_EventedVariable variable, const char* text) {
  if (stack == nullptr) return;
  StackEventing eventing(stack);
  MediaServer_SetEventedValue(&eventing, variable, text);
}

}  // namespace

void MediaServer_InstallEventing(MediaServer* stack) {
  MediaServer_EventHooks hooks;
  hooks.subscribe = OnSubscribe;
  hooks.unsubscribe = OnUnsubscribe;
  // The stack clears its lists itself when it ends.
  MediaServer_SetEventHooks(stack, hooks);
}

void MediaServer_SetSourceProtocolInfo(MediaServer* stack, const char* text) {
  Set(stack, MediaServer_EventedVariable::kSourceProtocolInfo, text);
}

void MediaServer_SetSinkProtocolInfo(MediaServer* stack, const char* text) {
  Set(stack, MediaServer_EventedVariable::kSinkProtocolInfo, text);
}

void MediaServer_SetCurrentConnectionIDs(MediaServer* stack, const char* text) {
  Set(stack, MediaServer_EventedVariable::kCurrentConnectionIDs, text);
}

void MediaServer_SetContainerUpdateIDs(MediaServer* stack, const char* text) {
  Set(stack, MediaServer_EventedVariable::kContainerUpdateIDs, text);
}

void MediaServer_SetSystemUpdateID(MediaServer* stack, uint32_t value) {
  if (stack == nullptr) return;
  StackEventing eventing(stack);
  MediaServer_SetEventedSystemUpdateID(&eventing, value);
}
