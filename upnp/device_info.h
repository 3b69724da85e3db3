// The device-information record: the texts the device description shows and
// the stored description texts. One record per process, filled by start-up
// and by MediaServer_Create, read whenever a description is served.
#pragma once

#include <optional>
#include <string>

#include "runtime/thread_checks.h"
#include "upnp/stored_texts.h"

struct MediaServer_DeviceInfo {
  const MediaServer_ServiceRecord* connection_manager;
  const MediaServer_ServiceRecord* content_directory;
  // Plain texts, inserted XML-escaped into the description as the elements
  // of the same names. friendly_name may change while the server runs: read
  // and replace it only under MediaServer_Lock().
  std::string friendly_name;
  std::string udn;  // without "uuid:"
  std::string serial_number;
  // Filled by start-up; the stack gives a default only to a text nobody
  // set (an empty text that was set stays empty).
  std::optional<std::string> manufacturer;
  std::optional<std::string> manufacturer_url;
  std::optional<std::string> model_description;
  std::optional<std::string> model_name;
  std::optional<std::string> model_number;
  std::optional<std::string> model_url;
  MediaServer_StoredText device_description;
};

// The process-wide record.
MediaServer_DeviceInfo* MediaServer_GetDeviceInfo();

// The stack's lock: guards the friendly name, the subscriber lists and the
// evented values. There is one stack per process, so the lock is one too.
QeshMutex& MediaServer_Lock();

// Makes a copy of `text` the new friendlyName; null changes nothing. It shows
// in the next device description. Any thread.
void MediaServer_SetFriendlyName(const char* text);

// Gives the texts nobody has set the stack's defaults.
void MediaServer_SetDefaultDeviceTexts(MediaServer_DeviceInfo* info);
