// File formats by extension: MIME type, DLNA media format profile and
// content-directory class, and the protocolInfo text that describes a served
// file to renderers (res@protocolInfo and contentFeatures.dlna.org).
//
// Extensions are looked up without regard to letter case; one without a
// leading "." gets one put in front; one longer than 30 characters matches
// nothing.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "media/cds_media_object.h"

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
