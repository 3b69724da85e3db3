// The control channel's wire format, shared by the server and dmsctl: where
// the socket lives, how a frame is laid out, and the UTF-16LE payload texts.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/program_folders.h"
#include "runtime/utf16.h"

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
  for (char16_t unit : Utf8ToUtf16(in)) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  return out;
}

// UTF-16LE bytes to UTF-8, ending at the first zero code unit like the
// zero-filled buffer the payload is copied into. An odd last byte is the low
// half of a unit whose high half is zero. Lone surrogates become U+FFFD.
inline std::string Utf16leToUtf8(const std::string& in) {
  std::u16string units;
  for (size_t i = 0; i < in.size(); i += 2) {
    unsigned lo = static_cast<unsigned char>(in[i]);
    unsigned hi = i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) : 0;
    char16_t unit = static_cast<char16_t>(lo | hi << 8);
    if (unit == 0) break;
    units.push_back(unit);
  }
  return Utf16ToUtf8(units);
}

inline std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The folder that holds the control socket and its lock file: the session's
// runtime folder, or else the data folder.
inline std::string ControlFolderPath() {
  std::string run = EnvOrEmpty("XDG_RUNTIME_DIR");
  return run.empty() ? DataFolder() : run;
}

inline std::string ControlSocketPath() { return ControlFolderPath() + "/TELVOR_DMS.sock"; }
inline std::string ControlLockPath() { return ControlFolderPath() + "/TELVOR_DMS.lock"; }

}  // namespace control
