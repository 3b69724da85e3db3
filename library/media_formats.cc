#include "library/media_formats.h"

#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

struct FormatEntry {
  const char* ext;
  const char* mime;
  const char* profile;
  CdsMediaClass media_class;
};

// ".mp4" claims no profile: the extension says nothing about the codecs,
// resolution or bit rate inside, and every MP4 profile (AVC_MP4_*, MPEG4_P2_*)
// constrains those, so any fixed claim would be false for most files.
const FormatEntry kFormats[] = {
    {".jpg", "image/jpeg", "JPEG_SM", kCdsClassImageItem},
    {".jpeg", "image/jpeg", "JPEG_SM", kCdsClassImageItem},
    {".png", "image/png", "PNG_LRG", kCdsClassImageItem},
    {".tif", "image/tif", "", kCdsClassImageItem},
    {".gif", "image/gif", "", kCdsClassImageItem},
    {".bmp", "image/bmp", "", kCdsClassImageItem},
    {".mp3", "audio/mpeg", "MP3", kCdsClassAudioItem},
    {".wma", "audio/x-ms-wma", "WMABASE", kCdsClassAudioItem},
    {".wav", "audio/wav", "", kCdsClassAudioItem},
    {".pcm", "audio/L16;rate=44100;channels=2", "LPCM", kCdsClassAudioItem},
    {".3gp", "audio/3gpp", "AMR_3GPP", kCdsClassAudioItem},
    {".mpg", "video/mpeg", "MPEG_PS_NTSC", kCdsClassVideoItem},
    {".mpeg", "application/octet-stream", "", kCdsClassVideoItem},
    {".mp4", "video/mp4", "", kCdsClassVideoItem},
    {".wmv", "video/x-ms-wmv", "WMVMED_BASE", kCdsClassVideoItem},
    {".asf", "video/x-ms-asf", "MPEG4_P2_ASF_SP_G726", kCdsClassVideoItem},
    {".avi", "application/octet-stream", "", kCdsClassVideoItem},
    {".asx", "audio/x-ms-asx", "", kCdsClassPlaylistContainer},
    {".didls", "text/xml", "DIDL_S", kCdsClassPlaylistItem},
    {".txt", "text/plain", "", kCdsClassItem},
};

const FormatEntry kUnknown = {"", "application/octet-stream", "", kCdsClassItem};

constexpr size_t kMaxExtLength = 30;

const FormatEntry& Lookup(std::string_view ext) {
  if (ext.size() > kMaxExtLength) return kUnknown;
  char dotted[kMaxExtLength + 2];
  size_t n = 0;
  if (ext.empty() || ext[0] != '.') dotted[n++] = '.';
  std::memcpy(dotted + n, ext.data(), ext.size());
  n += ext.size();
  dotted[n] = '\0';
  for (const FormatEntry& entry : kFormats) {
    if (strcasecmp(entry.ext, dotted) == 0) return entry;
  }
  return kUnknown;
}

}  // namespace

const char* GetMimeType(const char* ext) {
  if (ext == nullptr) return nullptr;
  return Lookup(ext).mime;
}

const char* GetDLNAProfile(const char* ext) {
  if (ext == nullptr) return "";
  return Lookup(ext).profile;
}

CdsMediaClass GetMediaClass(const char* ext) {
  if (ext == nullptr) return kCdsClassItem;
  return Lookup(ext).media_class;
}

std::string DLNAProtocolInfo_Serialize(const DLNAProtocolInfo& info) {
  std::string text;
  if (info.Protocol == 1) {
    text = "http-get";
  } else if (info.Protocol == 2) {
    text = "rtsp-rtp-udp";
  }
  text += ":*:";
  text += info.MimeType;
  text += ':';
  if (!info.Profile.empty()) text += "DLNA.ORG_PN=" + info.Profile + ";";

  char buf[96];
  if (info.Protocol == 1) {
    std::snprintf(buf, sizeof buf, "DLNA.ORG_OP=%d%d;", info.TimeSeek & 1, info.RangeSeek & 1);
    text += buf;
  } else if (info.Protocol == 2) {
    std::snprintf(buf, sizeof buf, "DLNA.ORG_OP=0%d;", info.TimeSeek & 1);
    text += buf;
  }
  if (!info.PlaySpeeds.empty()) {
    text += "DLNA.ORG_PS=";
    for (size_t i = 0; i < info.PlaySpeeds.size(); ++i) {
      if (i > 0) text += ',';
      text += info.PlaySpeeds[i];
    }
    text += ';';
  }
  if (info.ConversionIndicator != 0) text += "DLNA.ORG_CI=1;";
  if (info.MaxSpeedMajor + info.MaxSpeedMinor != 0) {
    std::snprintf(buf, sizeof buf, "DLNA.ORG_MAXSP=%d.%d;", info.MaxSpeedMajor, info.MaxSpeedMinor);
    text += buf;
  }

  uint32_t flags = 0;
  if (info.DlnaMajorVersion == 1 && info.DlnaMinorVersion == 5) flags = 0x00100000;
  if (info.DlnaMajorVersion == 1 && info.DlnaMinorVersion >= 5) {
    auto bit = [&flags](int field, int position) {
      if (field & 1) flags |= uint32_t{1} << position;
    };
    bit(info.SenderPaced, 31);
    bit(info.LimitedTimeSeek, 30);
    bit(info.LimitedRangeSeek, 29);
    bit(info.PlayContainer, 28);
    bit(info.S0Increasing, 27);
    bit(info.SNIncreasing, 26);
    bit(info.RtspPause, 25);
    bit(info.StreamingMode, 24);
    bit(info.InteractiveMode, 23);
    bit(info.BackgroundMode, 22);
    bit(info.HttpStalling, 21);
  }
  std::snprintf(buf, sizeof buf, "DLNA.ORG_FLAGS=%08" PRIX32 "%024d;", flags, 0);
  text += buf;

  static const char* const kWrittenAbove[] = {"DLNA.ORG_PN", "DLNA.ORG_OP",    "DLNA.ORG_PS",
                                              "DLNA.ORG_CI", "DLNA.ORG_MAXSP", "DLNA.ORG_FLAGS"};
  for (const auto& [name, value] : info.FurtherParameters) {
    bool skip = false;
    for (const char* known : kWrittenAbove) skip = skip || name == known;
    if (!skip) text += name + "=" + value + ";";
  }
  if (!text.empty() && text.back() == ';') text.pop_back();
  return text;
}

void DLNAProtocolInfo_Destroy(DLNAProtocolInfo* info) { delete info; }

std::string BuildProtocolInfo(std::string_view ext) {
  std::string ext_text(ext);
  DLNAProtocolInfo info;
  info.DlnaMajorVersion = 1;
  info.DlnaMinorVersion = 5;
  info.HttpStalling = 1;
  info.RangeSeek = 1;
  info.Protocol = 1;
  info.BackgroundMode = 1;
  CdsMediaClass cls = GetMediaClass(ext_text.c_str());
  if (cls == kCdsClassImageItem) {
    info.InteractiveMode = 1;
  } else if (cls == kCdsClassAudioItem || cls == kCdsClassVideoItem) {
    info.StreamingMode = 1;
  }
  info.MimeType = GetMimeType(ext_text.c_str());
  info.Profile = GetDLNAProfile(ext_text.c_str());
  return DLNAProtocolInfo_Serialize(info);
}
