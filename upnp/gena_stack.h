// The setters through which the content logic publishes the evented state
// variables of the MediaServer stack. Each stores the value in the stack's
// eventing state (upnp/gena.h) and notifies the live subscribers of its
// service. They may be called from any thread.
#pragma once

#include <cstdint>

struct MediaServer;

// A null stack is ignored; a null text counts as empty.
void MediaServer_SetSourceProtocolInfo(MediaServer* stack, const char* text);
void MediaServer_SetSinkProtocolInfo(MediaServer* stack, const char* text);
void MediaServer_SetCurrentConnectionIDs(MediaServer* stack, const char* text);
void MediaServer_SetContainerUpdateIDs(MediaServer* stack, const char* text);
void MediaServer_SetSystemUpdateID(MediaServer* stack, uint32_t value);
