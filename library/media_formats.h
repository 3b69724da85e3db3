// File formats: what a file is and how it is announced. By extension, the
// fixed tables of the flat views (MIME type, DLNA media format profile,
// content-directory class, and which files are media); by content, the
// identification of both views from a file's facts; and the protocolInfo
// text that describes a served file to renderers (res@protocolInfo and
// contentFeatures.dlna.org).
//
// The table lookups take extensions without regard to letter case; one
// without a leading "." gets one put in front; one longer than 30
// characters matches nothing.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "library/media_facts.h"
#include "library/views.h"
#include "media/cds_media_object.h"
#include "runtime/status.h"

// MIME type of the extension; "application/octet-stream" for unknown ones,
// nullptr when ext is nullptr. The text is a constant.
const char* GetMimeType(const char* ext);

// DLNA.ORG_PN profile of the extension; "" when none can be claimed.
const char* GetDLNAProfile(const char* ext);

// Content-directory class of the extension; 0x8000 (object.item) for unknown.
CdsMediaClass GetMediaClass(const char* ext);

// One protocolInfo text with its DLNA 1.5 parameters. Only the lowest bit of
// each flag field counts. The record and its fields keep the names that the
// content directory and the media transfer have always used for them.
struct DLNAProtocolInfo {
  int TimeSeek = 0;
  int RangeSeek = 0;
  std::string Profile;  // DLNA.ORG_PN; empty: not written
  std::string MimeType;
  std::vector<std::string> PlaySpeeds;  // DLNA.ORG_PS
  int ConversionIndicator = 0;
  int Protocol = 0;  // 1 http-get, 2 rtsp-rtp-udp, other: no protocol text
  int SenderPaced = 0;
  int LimitedTimeSeek = 0;
  int LimitedRangeSeek = 0;
  int PlayContainer = 0;
  int S0Increasing = 0;
  int SNIncreasing = 0;
  int RtspPause = 0;
  int HttpStalling = 0;
  int StreamingMode = 0;
  int InteractiveMode = 0;
  int BackgroundMode = 0;
  int MaxSpeedMajor = 0;
  int MaxSpeedMinor = 0;
  int DlnaMajorVersion = 0;
  int DlnaMinorVersion = 0;
  // Written as "name=value;" in name order, except names that the fields
  // above already write.
  std::map<std::string, std::string> FurtherParameters;
};

// The protocolInfo text of the record.
std::string DLNAProtocolInfo_Serialize(const DLNAProtocolInfo& info);

// Frees a record made with new. Records on the stack need nothing.
void DLNAProtocolInfo_Destroy(DLNAProtocolInfo* info);

// The protocolInfo text stored for a file with this extension: http-get,
// DLNA 1.5, byte ranges, background transfer, plus interactive (images) or
// streaming (audio, video) transfer.
std::string BuildProtocolInfo(std::string_view ext);

// The same for a MIME type and profile (empty: none); the class of the
// item decides the transfer modes as above.
std::string BuildProtocolInfo(std::string_view mime, std::string_view profile,
                              CdsMediaClass media_class);

// The media kind, "image", "video" or "audio", that a lower-case extension
// (with its ".") gives a file in the flat views; nullptr for an extension
// that makes no media file there (".jpeg" and ".3gp" included).
const char* FlatMediaKind(std::string_view ext);

// Every extension FlatMediaKind knows, in table order.
std::vector<std::string> FlatMediaExtensions();

// The media kind a lower-case extension promises when the views take in
// files with it: the flat table's, and for the full views also the common
// formats beyond it (".flac", ".m4a", ".ogg", ".opus", ".mkv", ".webm",
// ".mov", ".ts", ".jpeg", ".webp" and more; README has the list). nullptr
// for an extension the views leave out.
const char* MediaKindOfExtension(std::string_view ext, Views views);

// What a file is, as it is announced.
struct MediaFormat {
  std::string kind;  // "image", "video" or "audio"
  std::string mime;
  std::string profile;  // DLNA.ORG_PN; empty: none
  CdsMediaClass media_class = kCdsClassItem;
};

// What the flat views make of a file with this lower-case extension (one
// of the flat table's) and these facts: kind, MIME type and class by the
// table; the profile the contents fit when the table claims one for the
// extension (".mp4" too), and only one announced with the table's MIME
// type. An error "not media" when the contents are no media at all (raw
// ".pcm" samples have no header and are taken as they come).
Status IdentifyFlat(const MediaFacts& facts, std::string_view ext, MediaFormat* format);

// What the full views make of it: kind, MIME type and profile by the
// contents (the profile's MIME type when there is one), whatever the
// extension says; the class a music track, a photo or a video. An error
// "not media" as above.
Status IdentifyFull(const MediaFacts& facts, std::string_view ext, MediaFormat* format);

// Every protocolInfo the full views can announce, joined by ",": those with
// a DLNA profile first, then the MIME types that go out without one.
std::string FullSourceProtocolInfo();

// The MIME type of a subtitle file by its lower-case extension (".srt",
// ".ass", ".ssa", ".vtt", ".smi", ".sami"); nullptr for any other.
const char* SubtitleMimeType(std::string_view ext);
