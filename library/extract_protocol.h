// The frames that the server and its media extractor (dms-extract, started
// by extract_pool.h) exchange over their socket pair: one request per file,
// one answer per request, each a frame.
//
// A frame is a 12-byte header and a body:
//   "DMSX"  4 bytes, the magic
//   version 1 byte (kExtractVersion); a frame of another version is refused
//   type    1 byte (ExtractFrameType)
//   0, 0    2 bytes, reserved
//   length  4 bytes, little endian: the body's size, at most kExtractMaxBody
// The body is a list of fields, each a 2-byte tag, a 4-byte length (both
// little endian) and that many bytes of value. An integer value is 8 bytes,
// little endian, two's complement; a text is its bytes; a group is itself a
// list of fields. Tags a reader does not know are skipped, so that a field
// can be added without a new version; a field of the wrong size, a length
// past the end of its list, or a frame past kExtractMaxBody is malformed.
//
// The request carries the file's path (for the readers that look at the
// name) and the size of the preview box; the file itself travels beside it
// as an open descriptor (SCM_RIGHTS), so the extractor opens nothing. The
// answer carries the facts (media_facts.h), or an error with its reason.
//
// The parsers take bytes from a process that may have been taken over: they
// read nothing outside what they are given, bound every size, and say
// "malformed" for anything else (tests/fuzz/extract_answer_fuzz.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "library/media_facts.h"
#include "runtime/status.h"

inline constexpr char kExtractMagic[4] = {'D', 'M', 'S', 'X'};
inline constexpr uint8_t kExtractVersion = 1;
inline constexpr size_t kExtractHeaderSize = 12;
// The largest body either side accepts: far above any real answer (a
// preview is a few kilobytes, tags are bounded by the demuxers).
inline constexpr uint32_t kExtractMaxBody = 16u << 20;

// The extractor's exit status when memory could not be had: it went over
// its address-space limit.
inline constexpr int kExtractExitOutOfMemory = 3;

enum class ExtractFrameType : uint8_t {
  kRequest = 1,  // server -> extractor: one file
  kFacts = 2,    // extractor -> server: the facts of that file
  kError = 3,    // extractor -> server: the request could not be served
};

// One file to look into.
struct ExtractRequest {
  std::string path;
  // The preview fits thumbnail_box by thumbnail_box pixels; 0: no preview.
  int thumbnail_box = 0;
};

// The header of a frame of this type and body size.
std::string ExtractFrame_Header(ExtractFrameType type, size_t body_size);

// The header at the start of bytes (at least kExtractHeaderSize of them):
// its type and body size. An error ("malformed ...", "version N") when it
// is no header of ours, names an unknown type, or a body beyond
// kExtractMaxBody.
Status ExtractFrame_ParseHeader(std::string_view bytes, ExtractFrameType* type,
                                uint32_t* body_size);

// A whole frame (header and body) from the start of bytes: its type, its
// body (pointing into bytes) and in *frame_size how many bytes it took;
// *frame_size is 0 while bytes hold only the start of a frame. An error
// when the header is bad.
Status ExtractFrame_Parse(std::string_view bytes, ExtractFrameType* type, std::string_view* body,
                          size_t* frame_size);

// Bodies, each with its parser. A parser fills its value only from what
// the body holds and fails with "malformed ..." on anything out of place.
std::string ExtractBody_Request(const ExtractRequest& request);
Status ExtractBody_ParseRequest(std::string_view body, ExtractRequest* request);
std::string ExtractBody_Facts(const MediaFacts& facts);
Status ExtractBody_ParseFacts(std::string_view body, MediaFacts* facts);
std::string ExtractBody_Error(std::string_view reason);
Status ExtractBody_ParseError(std::string_view body, std::string* reason);
