#include "upnp/device_info.h"

namespace {

// The maker's name and web address shown when start-up left them empty.
constexpr char kMakerName[] = "Telvor";
constexpr char kMakerUrl[] = "https://www.telvor.example/dms";

MediaServer_DeviceInfo g_device_info = {
    &kMediaServerConnectionManagerRecord,
    &kMediaServerContentDirectoryRecord,
    {}, {}, {}, {}, {}, {}, {}, {}, {},
    kMediaServerDeviceTemplate,
};

}  // namespace

MediaServer_DeviceInfo* MediaServer_GetDeviceInfo() { return &g_device_info; }

std::mutex& MediaServer_Lock() {
  static std::mutex lock;
  return lock;
}

void MediaServer_SetFriendlyName(const char* text) {
  if (text == nullptr) return;
  std::string copy(text);
  std::lock_guard<std::mutex> guard(MediaServer_Lock());
  g_device_info.friendlyName.swap(copy);
}

void MediaServer_SetDefaultDeviceTexts(MediaServer_DeviceInfo* info) {
  if (!info->manufacturer) info->manufacturer = kMakerName;
  if (!info->manufacturerURL) info->manufacturerURL = kMakerUrl;
  if (!info->modelDescription) info->modelDescription = "UPnP/AV 1.0 Compliant Media Server";
  if (!info->modelName) info->modelName = "Digital Media Server";
  if (!info->modelNumber) info->modelNumber = "None";
  if (!info->modelURL) info->modelURL = kMakerUrl;
}
