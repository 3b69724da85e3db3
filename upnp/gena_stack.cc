/*
 * Forwards each typed setter to the generic evented-value setter on the stack's own eventing
 * record, so the content logic never reaches MediaServer_Eventing directly; a null stack ends the
 * call before anything is stored or sent.
 */
#include "upnp/gena_stack.h"

#include "upnp/gena.h"
#include "upnp/media_server.h"

namespace {

// Shared by the four text setters; only the variable differs between them.
void Set(MediaServer* stack, MediaServer_EventedVariable variable, const char* text) {
  if (stack == nullptr) return;
  MediaServer_SetEventedValue(&stack->eventing, variable, text);
}

}  // namespace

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
  MediaServer_SetEventedSystemUpdateID(&stack->eventing, value);
}
