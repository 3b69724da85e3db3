// The control channel's wire format, shared by the server and dmsctl: where
// the socket lives, how a frame is laid out, the UTF-16LE payload texts, and
// the replies of requests that ask for one.
//
// A frame of type 0 or 1 gets one signed 32-bit answer and nothing else, as
// every client of the channel expects. A frame of type 2 (kFrameRequest) is
// a copy-data frame whose sender also wants to know why: its answer is
// followed by a 32-bit byte count and that many bytes of UTF-8 reply, the
// reason when the answer is kAnswerRefused. The codes that only make sense
// with a reply (status, folders, the progress of an add) are taken only in a
// request frame; sent as copy-data they stay "any other code".
#pragma once

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/program_folders.h"
#include "runtime/utf16.h"

namespace control {

// Frame types.
constexpr uint32_t kFrameCopyData = 0;  // a code of the copy-data table, with a payload
constexpr uint32_t kFramePlain = 1;     // a plain message number, no payload
constexpr uint32_t kFrameRequest = 2;   // a copy-data code whose answer carries a reply

// Copy-data codes.
constexpr uint32_t kCodeAddFolder = 2024;
constexpr uint32_t kCodeRemoveFolder = 2025;
constexpr uint32_t kCodeSetFriendlyName = 2028;
constexpr uint32_t kCodeAddFile = 2031;
constexpr uint32_t kCodeRemoveFile = 2032;
constexpr uint32_t kCodeRemoveObject = 2033;

// Request codes: taken only in a request frame, each answered with a reply
// of records (below). A request frame of 2024 or 2025 replies the ticket of
// the folder command it queued, as decimal text.
//   status: "name" N; "udn" U; "url" URL (one per address); "subscribers" N;
//     "data" FOLDER; "settings" FILE; "items" KIND COUNT (audio, video,
//     image, and other when there are any); "folder" COUNT PATH (one per
//     shared folder); "files" COUNT (items added one by one); "scan" COMMAND
//     PATH PHASE DONE TOTAL ELAPSED_MS (the folder command being applied);
//     "waiting" N (commands queued behind it). While the server stops, name,
//     UDN, URLs and subscribers are left out.
//   folders: "folder" COUNT PATH, one per shared folder, in the order shared.
//   folder progress: "command" C; "path" P; "phase" (queued, listing,
//     adding, done); "files" DONE TOTAL; "added" N; "elapsed" MS (since the
//     adds began); "failed" when nothing could be done; "summary" LINE once
//     the command has its summary line.
constexpr uint32_t kCodeStatus = 2040;
constexpr uint32_t kCodeFolders = 2041;
constexpr uint32_t kCodeFolderProgress = 2042;  // payload: the ticket, as decimal text

// Plain message numbers.
constexpr uint32_t kMessageSaveFolderList = 2026;
constexpr uint32_t kMessageStop = 2027;

// The payload buffer holds 260 UTF-16 code units, terminator included.
constexpr uint32_t kMaxPayloadBytes = 520;
constexpr size_t kFrameHeaderBytes = 12;

// Answers: one signed 32-bit little-endian number per frame.
constexpr int32_t kAnswerHandled = 0;
constexpr int32_t kAnswerRefused = -1;

// A reply is at most this long; a longer one is cut at a record's end.
constexpr uint32_t kMaxReplyBytes = 256 * 1024;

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

// UTF-16 code units as little-endian bytes.
inline std::string Utf16leBytes(const std::u16string& units) {
  std::string out;
  for (char16_t unit : units) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  return out;
}

// Little-endian bytes as UTF-16 code units, ending at the first zero unit
// like the zero-filled buffer the payload is copied into. An odd last byte
// is the low half of a unit whose high half is zero.
inline std::u16string Utf16leUnits(const std::string& in) {
  std::u16string units;
  for (size_t i = 0; i < in.size(); i += 2) {
    unsigned lo = static_cast<unsigned char>(in[i]);
    unsigned hi = i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) : 0;
    char16_t unit = static_cast<char16_t>(lo | hi << 8);
    if (unit == 0) break;
    units.push_back(unit);
  }
  return units;
}

// UTF-8 to UTF-16LE bytes. Invalid sequences become U+FFFD.
inline std::string Utf8ToUtf16le(const std::string& in) { return Utf16leBytes(Utf8ToUtf16(in)); }

// UTF-16LE bytes (see Utf16leUnits) to UTF-8. Lone surrogates become U+FFFD.
inline std::string Utf16leToUtf8(const std::string& in) { return Utf16ToUtf8(Utf16leUnits(in)); }

// Replies are records, one a line, fields parted by tabs; the first field
// names the record. Inside a field a tab, a line feed, a carriage return
// and a backslash are written as a backslash followed by 't', 'n', 'r' or a
// second backslash, so a field may hold any text (a path with a line break).
inline void AppendRecord(std::string* reply, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (std::string_view field : fields) {
    if (!first) reply->push_back('\t');
    first = false;
    for (char c : field) {
      switch (c) {
        case '\t': *reply += "\\t"; break;
        case '\n': *reply += "\\n"; break;
        case '\r': *reply += "\\r"; break;
        case '\\': *reply += "\\\\"; break;
        default: reply->push_back(c);
      }
    }
  }
  reply->push_back('\n');
}

inline std::vector<std::vector<std::string>> ParseRecords(std::string_view reply) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < reply.size(); ++i) {
    char c = reply[i];
    if (c == '\n') {
      records.push_back(std::move(fields));
      fields.assign(1, std::string());
    } else if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\\' && i + 1 < reply.size()) {
      char e = reply[++i];
      fields.back().push_back(e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e);
    } else {
      fields.back().push_back(c);
    }
  }
  if (fields.size() > 1 || !fields[0].empty()) records.push_back(std::move(fields));
  return records;
}

// Paths travel as UTF-16LE in which a byte that is no UTF-8 is a lone
// surrogate (PathToUtf16), so that a path of any bytes arrives as it is; a
// path that is well-formed UTF-8 is sent as Utf8ToUtf16le sends it.
inline std::string PathToUtf16le(const std::string& path) { return Utf16leBytes(PathToUtf16(path)); }

inline std::string PathFromUtf16le(const std::string& in) { return PathFromUtf16(Utf16leUnits(in)); }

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
