// Eventing on the MediaServer stack: the SUBSCRIBE and UNSUBSCRIBE hooks of
// its front door, and the setters through which the content logic publishes
// the evented state variables. The stack keeps the subscriber lists and the
// values; the setters may be called from any thread.
#pragma once

#include <cstdint>

struct MediaServer;

// Plugs eventing into the stack's front door. Called once after
// MediaServer_Create, before the chain runs.
void MediaServer_InstallEventing(MediaServer* stack);

// Each stores the value (XML-escaped) and sends it to every live subscriber
// of its service. A null text counts as empty.
void MediaServer_SetSourceProtocolInfo(MediaServer* stack, const char* text);
void MediaServer_SetSinkProtocolInfo(MediaServer* stack, const char* text);
void MediaServer_SetCurrentConnectionIDs(MediaServer* stack, const char* text);
void MediaServer_SetContainerUpdateIDs(MediaServer* stack, const char* text);
void MediaServer_SetSystemUpdateID(MediaServer* stack, uint32_t value);
