// The control channel's wire format, shared by the server and dmsctl: where
// the socket lives, how a frame is laid out, and the UTF-16LE payload texts.
// Header-only so that dmsctl needs nothing but this file.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

namespace control {

// Frame types.
constexpr uint32_t kFrameCopyData = 0;  // a code of the copy-data table, with a payload
constexpr uint32_t kFramePlain = 1;     // a plain message number, no payload

// Copy-data codes.
constexpr uint32_t kCodeAddFolder = 2024;
constexpr uint32_t kCodeRemoveFolder = 2025;
constexpr uint32_t kCodeSetFriendlyName = 2028;
constexpr uint32_t kCodeAddFile = 2031;
constexpr uint32_t kCodeRemoveFile = 2032;
constexpr uint32_t kCodeRemoveObject = 2033;

// Plain message numbers.
constexpr uint32_t kMessageSaveFolderList = 2026;
constexpr uint32_t kMessageStop = 2027;

// The payload buffer holds 260 UTF-16 code units, terminator included.
constexpr uint32_t kMaxPayloadBytes = 520;
constexpr size_t kFrameHeaderBytes = 12;

// Answers: one signed 32-bit little-endian number per frame.
constexpr int32_t kAnswerHandled = 0;
constexpr int32_t kAnswerRefused = -1;

inline void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline uint32_t GetU32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

struct FrameHeader {
  uint32_t type = 0;
  uint32_t code = 0;
  uint32_t count = 0;
};

inline FrameHeader ParseFrameHeader(const unsigned char* p) {
  return FrameHeader{GetU32(p), GetU32(p + 4), GetU32(p + 8)};
}

inline std::string EncodeFrame(uint32_t type, uint32_t code, const std::string& payload) {
  std::string out;
  PutU32(&out, type);
  PutU32(&out, code);
  PutU32(&out, static_cast<uint32_t>(payload.size()));
  out += payload;
  return out;
}

// UTF-8 to UTF-16LE bytes. Invalid sequences become U+FFFD.
inline std::string Utf8ToUtf16le(const std::string& in) {
  std::string out;
  auto put_unit = [&out](uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
    }
    if (len > 1) {
      bool ok = i + len <= in.size();
      uint32_t v = c & (0xFF >> (len + 1));
      for (size_t k = 1; ok && k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(in[i + k]);
        if ((cc & 0xC0) != 0x80) ok = false;
        v = (v << 6) | (cc & 0x3F);
      }
      static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
      if (ok && v >= kMin[len] && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
        cp = v;
      } else {
        len = 1;
      }
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put_unit(0xD800 | (cp >> 10));
      put_unit(0xDC00 | (cp & 0x3FF));
    } else {
      put_unit(cp);
    }
    i += len;
  }
  return out;
}

// UTF-16LE bytes to UTF-8, ending at the first zero code unit like the
// zero-filled buffer the payload is copied into. An odd last byte is the low
// half of a unit whose high half is zero. Lone surrogates become U+FFFD.
inline std::string Utf16leToUtf8(const std::string& in) {
  std::string out;
  auto unit_at = [&in](size_t i) -> uint32_t {
    uint32_t lo = static_cast<unsigned char>(in[i]);
    uint32_t hi = i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) : 0;
    return lo | hi << 8;
  };
  for (size_t i = 0; i < in.size(); i += 2) {
    uint32_t u = unit_at(i);
    if (u == 0) break;
    uint32_t cp = u;
    if (u >= 0xD800 && u <= 0xDBFF && i + 2 < in.size()) {
      uint32_t lo = unit_at(i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        cp = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      } else {
        cp = 0xFFFD;
      }
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

inline std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The data folder "TELVOR DMS" under the user's XDG data home.
inline std::string DataFolderPath() {
  std::string base = EnvOrEmpty("XDG_DATA_HOME");
  if (base.empty()) base = EnvOrEmpty("HOME") + "/.local/share";
  return base + "/TELVOR DMS";
}

// The folder that holds the control socket and its lock file.
inline std::string ControlFolderPath() {
  std::string run = EnvOrEmpty("XDG_RUNTIME_DIR");
  return run.empty() ? DataFolderPath() : run;
}

inline std::string ControlSocketPath() { return ControlFolderPath() + "/TELVOR_DMS.sock"; }
inline std::string ControlLockPath() { return ControlFolderPath() + "/TELVOR_DMS.lock"; }

}  // namespace control
