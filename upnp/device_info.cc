/*
 * Holds the one process-wide device record and the stack's lock. The record is initialised
 * statically with both service records and the device template, and with every text empty until
 * start-up fills it. The lock is a function-local static, so it is built on first use.
 */
#include "upnp/device_info.h"

#include <mutex>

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

QeshMutex& MediaServer_Lock() {
  static QeshMutex lock{QeshLockRank::kMediaServerStack};
  return lock;
}

void MediaServer_SetFriendlyName(const char* text) {
  if (text == nullptr) return;
  std::string copy(text);
  std::lock_guard<QeshMutex> guard(MediaServer_Lock());
  // The copy is made before locking, so the allocation happens outside the lock. After the swap,
  // copy holds the old name, which is freed after the guard has released the lock.
  g_device_info.friendly_name.swap(copy);
}

void MediaServer_SetDefaultDeviceTexts(MediaServer_DeviceInfo* info) {
  if (!info->manufacturer) info->manufacturer = kMakerName;
  if (!info->manufacturer_url) info->manufacturer_url = kMakerUrl;
  if (!info->model_description) info->model_description = "UPnP/AV 1.0 Compliant Media Server";
  if (!info->model_name) info->model_name = "Digital Media Server";
  if (!info->model_number) info->model_number = "None";
  if (!info->model_url) info->model_url = kMakerUrl;
}
