// The device settings file DMS_DeviceInfo.ini: where it is found, reading
// and writing single keys with the usual INI rules, the device UDN and the
// advertised friendly name.
#pragma once

#include <string>

#include "library/views.h"
#include "runtime/program_folders.h"

// The settings file in use: DMS_DeviceInfo.ini in `executable_folder` when
// that file exists; otherwise the one in the configuration folder
// (ConfigFolder, runtime/program_folders.h), which need not exist yet: the
// first start writes it with the new UDN. Only looks.
std::string SettingsFilePath(const std::string& executable_folder = ExecutableFolder());

// The value of `key` in `[section]` of the INI file at `path`; the empty
// string when the file, the section or the key is missing. Section and key
// names match without regard to ASCII case; blanks around the value and one
// pair of enclosing quotes are dropped.
std::string ReadProfileString(const std::string& path, const std::string& section,
                              const std::string& key);

// Sets `key` in `[section]`, keeping every other line of the file; creates the
// file (with its missing folders) or the section when missing. The file is replaced atomically (written
// beside it, then renamed), so a crash never leaves half a file. Line breaks
// in the value become blanks: a value is one line of the file. Returns false
// when the file cannot be written.
bool WriteProfileString(const std::string& path, const std::string& section,
                        const std::string& key, const std::string& value);

// Writes a new 36-character UDN (upper-case hex groups 8-4-4-4-12) at the start
// of `buffer`, which the caller has zero-filled with room for 37 bytes, and
// returns its length; -1 for a null buffer. Draws from the kernel's random
// source, so that two devices started in the same second differ.
int GenerateUDN(char* buffer);

// The host name as the system reports it; empty when it cannot be read.
std::string HostName();

// The advertised friendly name: "<host> (<configured name>)".
std::string AdvertisedFriendlyName(const std::string& host, const std::string& friendly_name);

// Everything start-up reads from the settings file, in reading order.
struct DeviceSettings {
  std::string friendly_name;             // as configured
  std::string advertised_friendly_name;  // host name joined with it
  std::string device_udn;                // without "uuid:"
  std::string model_name;
  std::string model_number;
  std::string manufacturer;
  std::string manufacturer_url;
  std::string model_description;
  // Views: flat when the key is missing, empty or unknown.
  Views views = Views::kFlat;
};

// Reads the settings in the documented order, then Views; an empty
// DeviceUDN is replaced by a new one that is written back (a failed write is
// ignored). A Views value that is not known gives the flat views and one
// diagnostic line on standard error.
DeviceSettings LoadDeviceSettings(const std::string& path);
