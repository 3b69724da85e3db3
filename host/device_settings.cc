/*
 * Reads and writes single keys of an INI settings file and builds the device settings from it.
 * Both directions parse the whole file into classified lines: reading returns the first matching
 * entry, while writing edits those lines in place and replaces the file through a synced temporary
 * file and a rename. LoadDeviceSettings reads the keys one by one, and when DeviceUDN is empty it
 * generates one and writes it back before reading the rest.
 */
#include "host/device_settings.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "runtime/program_folders.h"

namespace {

const char kSettingsFileName[] = "DMS_DeviceInfo.ini";

const char kSection[] = "MediaServer";

// Only ASCII A–Z are folded, so other bytes, including non-ASCII letters, must match exactly.
bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Strips spaces, tabs and carriage returns at both ends: "  a b \r" gives "a b"; an all-blank
// string gives "".
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// One line of an INI file, classified.
struct IniLine {
  std::string text;     // without the line break
  std::string section;  // for a "[name]" line
  std::string key;      // for a "key=value" line
  std::string value;
  bool is_section = false;
  bool is_entry = false;
};

// Every line of the file becomes one IniLine, blank and comment lines included. A '[' line without
// ']' is neither a section nor an entry. Quotes are stripped only when both ends carry the same
// kind: 'x' gives x, while "x' stays as it is.
std::vector<IniLine> ParseIni(const std::string& contents) {
  std::vector<IniLine> lines;
  std::istringstream in(contents);
  std::string raw;
  while (std::getline(in, raw)) {
    // Dropping the carriage return lets CRLF files parse like LF files.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    IniLine line;
    line.text = raw;
    std::string t = Trim(raw);
    if (!t.empty() && t[0] == '[') {
      size_t close = t.find(']');
      if (close != std::string::npos) {
        line.is_section = true;
        // The name is what lies between '[' and the first ']', trimmed; anything after ']' is
        // ignored.
        line.section = Trim(t.substr(1, close - 1));
      }
    } else if (!t.empty() && t[0] != ';' && t[0] != '#') {
      size_t eq = t.find('=');
      if (eq != std::string::npos) {
        line.is_entry = true;
        line.key = Trim(t.substr(0, eq));
        line.value = Trim(t.substr(eq + 1));
        if (line.value.size() >= 2 && ((line.value.front() == '"' && line.value.back() == '"') ||
                                       (line.value.front() == '\'' && line.value.back() == '\''))) {
          line.value = line.value.substr(1, line.value.size() - 2);
        }
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

bool ReadWholeFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

}  // namespace

namespace {

// A missing or empty value gives the flat views silently; only a value ParseViews rejects is
// reported.
Views ReadViews(const std::string& path) {
  const std::string value = ReadProfileString(path, kSection, "Views");
  Views views = Views::kFlat;
  if (!value.empty() && !ParseViews(value, &views)) {
    std::fprintf(stderr, "[DMS] Views=%s is not known; the flat views are used\n", value.c_str());
  }
  return views;
}

}  // namespace

std::string SettingsFilePath(const std::string& executable_folder) {
  std::string beside = executable_folder + "/" + kSettingsFileName;
  struct stat st;
  // The file beside the executable wins whenever stat succeeds on that path.
  if (::stat(beside.c_str(), &st) == 0) return beside;
  return ConfigFolder() + "/" + kSettingsFileName;
}

std::string ReadProfileString(const std::string& path, const std::string& section,
                              const std::string& key) {
  std::string contents;
  // An unreadable file reads like a missing one.
  if (!ReadWholeFile(path, &contents)) return "";
  bool in_section = false;
  for (const IniLine& line : ParseIni(contents)) {
    if (line.is_section) {
      // The flag is re-evaluated at every header, so entries in a later section of the same name
      // are searched too; the first match wins.
      in_section = EqualsIgnoreCase(line.section, section);
    } else if (in_section && line.is_entry && EqualsIgnoreCase(line.key, key)) {
      return line.value;
    }
  }
  return "";
}

bool WriteProfileString(const std::string& path, const std::string& section,
                        const std::string& key, const std::string& value) {
  std::string clean = value;
  for (char& c : clean) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  std::string contents;
  // The result is ignored: a missing file starts from empty contents and is created below.
  ReadWholeFile(path, &contents);
  // A single CRLF anywhere makes every line of the rewritten file end in CRLF.
  const std::string eol = contents.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::vector<IniLine> lines = ParseIni(contents);

  const std::string entry = key + "=" + clean;
  bool in_section = false, done = false;
  // Set after the header and after each non-blank line, so a new key goes before the blank lines
  // that part sections: in "[MediaServer]", "A=1", "", "[Other]" it is 2, and the key lands at
  // index 2.
  size_t section_end = 0;  // index after the last line of our section
  bool section_found = false;
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    if (lines[i].is_section) {
      // Only the first section with the matching name is edited; the walk stops at the next
      // header.
      if (in_section) break;
      in_section = EqualsIgnoreCase(lines[i].section, section);
      if (in_section) {
        section_found = true;
        section_end = i + 1;
      }
      continue;
    }
    if (!in_section) continue;
    if (lines[i].is_entry && EqualsIgnoreCase(lines[i].key, key)) {
      // Only the text is replaced, so the key is written with the caller's spelling of its case.
      lines[i].text = entry;
      done = true;
    } else if (!Trim(lines[i].text).empty()) {
      section_end = i + 1;
    }
  }
  if (!done) {
    IniLine added;
    added.text = entry;
    if (section_found) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(section_end), added);
    } else {
      IniLine header;
      header.text = "[" + section + "]";
      lines.push_back(header);
      lines.push_back(added);
    }
  }

  std::string out;
  for (const IniLine& line : lines) out += line.text + eol;

  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code ignored;  // a folder that cannot be made fails the open below
  if (!folder.empty()) std::filesystem::create_directories(folder, ignored);
  const std::string temp = path + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t written = 0;
  while (written < out.size()) {
    ssize_t n = write(fd, out.data() + written, out.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      unlink(temp.c_str());
      return false;
    }
    written += static_cast<size_t>(n);
  }
  // fsync before the rename ensures the renamed file holds the data; a failing close also discards
  // the temporary file.
  bool ok = fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

// Each of the 32 random bytes yields one hex digit from its low four bits: 8+4+4+4+12 digits plus
// four dashes make 36 characters. No terminator is written.
int GenerateUDN(char* buffer) {
  if (buffer == nullptr) return -1;
  static const char kHex[] = "0123456789ABCDEF";
  static const int kGroups[] = {8, 4, 4, 4, 12};
  unsigned char random[32];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so it loops; any error other than EINTR stops the
  // loop.
  while (got < sizeof(random)) {
    ssize_t n = getrandom(random + got, sizeof(random) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got < sizeof(random)) {  // no kernel source: fall back to the library's
    std::random_device device;
    // A partial draw is discarded: all 32 bytes are refilled.
    for (auto& b : random) b = static_cast<unsigned char>(device());
  }
  int pos = 0, digit = 0;
  for (int g = 0; g < 5; ++g) {
    if (g > 0) buffer[pos++] = '-';
    for (int i = 0; i < kGroups[g]; ++i, ++digit) buffer[pos++] = kHex[random[digit] & 0x0F];
  }
  return pos;
}

std::string HostName() {
  std::vector<char> buf(256, '\0');
  for (;;) {
    // One byte is held back and zeroed, because a truncated name may lack its terminator. The
    // buffer doubles on ENAMETOOLONG; the last size tried is 131072.
    if (gethostname(buf.data(), buf.size() - 1) == 0) {
      buf.back() = '\0';
      return buf.data();
    }
    if (errno != ENAMETOOLONG || buf.size() > 65536) return "";
    buf.assign(buf.size() * 2, '\0');
  }
}

// Host "den" and name "Media" give "den (Media)"; an empty name gives "den ()".
std::string AdvertisedFriendlyName(const std::string& host, const std::string& friendly_name) {
  return host + " (" + friendly_name + ")";
}

DeviceSettings LoadDeviceSettings(const std::string& path) {
  DeviceSettings s;
  s.friendly_name = ReadProfileString(path, kSection, "FriendlyName");
  s.advertised_friendly_name = AdvertisedFriendlyName(HostName(), s.friendly_name);
  s.device_udn = ReadProfileString(path, kSection, "DeviceUDN");
  if (s.device_udn.empty()) {
    // 37 zero bytes: 36 characters plus the terminator GenerateUDN does not write.
    char udn[37] = {0};
    GenerateUDN(udn);
    s.device_udn = udn;
    // Whether or not the write succeeds, the new UDN is used for this run.
    WriteProfileString(path, kSection, "DeviceUDN", s.device_udn);
  }
  s.model_name = ReadProfileString(path, kSection, "ModelName");
  s.model_number = ReadProfileString(path, kSection, "ModelNumber");
  s.manufacturer = ReadProfileString(path, kSection, "Manufacturer");
  s.manufacturer_url = ReadProfileString(path, kSection, "ManufacturerURL");
  s.model_description = ReadProfileString(path, kSection, "ModelDescription");
  s.views = ReadViews(path);
  return s;
}
