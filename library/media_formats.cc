/*
 * Maps file extensions to a MIME type, DLNA profile and content-directory class through one fixed
 * table. It also identifies files by their probed contents for the flat and full views, and turns
 * the results into protocolInfo text. Lookup is the single search behind GetMimeType,
 * GetDLNAProfile and GetMediaClass, and IdentifyFlat builds on those per-extension answers.
 * IdentifyFull goes by ContentKind, DlnaProfileOf and ContentMimeType instead. BuildProtocolInfo
 * fills a DLNAProtocolInfo record with fixed DLNA 1.5 settings plus transfer modes chosen by
 * class, and DLNAProtocolInfo_Serialize writes the record out as text.
 */
#include "library/media_formats.h"

#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "library/media_profiles.h"

namespace {

// One row of the extension table; an empty profile means no DLNA.ORG_PN is claimed for that
// extension.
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

// The answer for any extension the table lacks or that Lookup refuses as too long.
const FormatEntry kUnknown = {"", "application/octet-stream", "", kCdsClassItem};

constexpr size_t kMaxExtLength = 30;

// Normalizes the extension into a stack buffer and scans the table linearly with a
// case-insensitive compare; e.g. "MP3" becomes ".MP3" and matches the ".mp3" row. The length check
// comes first so the copy always fits: a 30-character extension without a dot needs 1 + 30 + 1 =
// 32 bytes, exactly the buffer. An empty extension becomes "." and matches nothing.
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

// Writes "<protocol>:*:<mime>:" followed by parameters in a fixed order: PN, OP, PS, CI, MAXSP,
// FLAGS, then the further ones. FLAGS is always written, so the text always ends in a parameter
// and only its trailing ";" needs dropping at the end. Only the lowest bit of each flag field is
// read, so 2 counts as off and 3 as on.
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
    // OP is two digits, time seek then byte-range seek; the record BuildProtocolInfo makes yields
    // "DLNA.ORG_OP=01". For RTSP the range digit is always 0.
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
  // Written only when the two parts do not add up to zero, e.g. 2 and 0 give
  // "DLNA.ORG_MAXSP=2.0;".
  if (info.MaxSpeedMajor + info.MaxSpeedMinor != 0) {
    std::snprintf(buf, sizeof buf, "DLNA.ORG_MAXSP=%d.%d;", info.MaxSpeedMajor, info.MaxSpeedMinor);
    text += buf;
  }

  uint32_t flags = 0;
  // Only exactly 1.5 sets 0x00100000; 1.6 and later keep the per-field bits below but not this
  // one, and any other major version writes all zeros.
  if (info.DlnaMajorVersion == 1 && info.DlnaMinorVersion == 5) flags = 0x00100000;
  if (info.DlnaMajorVersion == 1 && info.DlnaMinorVersion >= 5) {
    auto bit = [&flags](int field, int position) {
      if (field & 1) flags |= uint32_t{1} << position;
    };
    // Worked example: for a streamed item BuildProtocolInfo's record sets 0x00100000, HttpStalling
    // (bit 21, 0x00200000), BackgroundMode (bit 22, 0x00400000) and StreamingMode (bit 24,
    // 0x01000000), so FLAGS reads "01700000" followed by 24 zeros; with InteractiveMode (bit 23)
    // in place of streaming it reads "00F00000".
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
  // Eight upper-case hex digits then 24 literal zeros, 32 digits in all; the whole parameter is 15
  // + 32 + 1 = 48 characters, well inside the 96-byte buffer.
  std::snprintf(buf, sizeof buf, "DLNA.ORG_FLAGS=%08" PRIX32 "%024d;", flags, 0);
  text += buf;

  static const char* const kWrittenAbove[] = {"DLNA.ORG_PN", "DLNA.ORG_OP",    "DLNA.ORG_PS",
                                              "DLNA.ORG_CI", "DLNA.ORG_MAXSP", "DLNA.ORG_FLAGS"};
  // Further parameters come out in map order, sorted by name. Any of the six names above is
  // skipped even when its field wrote nothing, so a "DLNA.ORG_PN" entry with an empty Profile
  // still never appears.
  for (const auto& [name, value] : info.FurtherParameters) {
    bool skip = false;
    for (const char* known : kWrittenAbove) skip = skip || name == known;
    if (!skip) text += name + "=" + value + ";";
  }
  if (!text.empty() && text.back() == ';') text.pop_back();
  return text;
}

void DLNAProtocolInfo_Destroy(DLNAProtocolInfo* info) { delete info; }

// Each getter does its own table lookup on a NUL-terminated copy of the extension, since they take
// C strings; an unknown extension yields "application/octet-stream" and no profile.
std::string BuildProtocolInfo(std::string_view ext) {
  std::string ext_text(ext);
  return BuildProtocolInfo(GetMimeType(ext_text.c_str()), GetDLNAProfile(ext_text.c_str()),
                           GetMediaClass(ext_text.c_str()));
}

std::string BuildProtocolInfo(std::string_view mime, std::string_view profile,
                              CdsMediaClass media_class) {
  // Every item gets http-get, DLNA 1.5, byte-range seek, HTTP stalling and background mode. Only
  // the class adds interactive or streaming mode, and a class whose major part is not 2, or whose
  // level is none of 8, 9 and 12, gets neither.
  DLNAProtocolInfo info;
  info.DlnaMajorVersion = 1;
  info.DlnaMinorVersion = 5;
  info.HttpStalling = 1;
  info.RangeSeek = 1;
  info.Protocol = 1;
  info.BackgroundMode = 1;
  // Items only; any sub class (a music track, a photo).
  if (CdsMediaClass_Major(media_class) == 2) {
    const unsigned level = CdsMediaClass_Class(media_class);
    if (level == 9) {
      info.InteractiveMode = 1;
    } else if (level == 8 || level == 12) {
      info.StreamingMode = 1;
    }
  }
  info.MimeType = std::string(mime);
  info.Profile = std::string(profile);
  return DLNAProtocolInfo_Serialize(info);
}

namespace {

struct MediaKindEntry {
  const char* ext;
  const char* kind;
};

// Which files the flat views take in, by lower-case extension.
constexpr MediaKindEntry kFlatMediaKinds[] = {
    {".jpg", "image"}, {".png", "image"}, {".bmp", "image"}, {".tif", "image"},
    {".gif", "image"}, {".wmv", "video"}, {".mpg", "video"}, {".mpeg", "video"},
    {".asf", "video"}, {".avi", "video"}, {".mp4", "video"}, {".mp3", "audio"},
    {".wav", "audio"}, {".pcm", "audio"}, {".aac", "audio"}, {".wma", "audio"},
};

// The further extensions the full views take in. The contents decide what
// such a file is; the kind here is what its name promises.
constexpr MediaKindEntry kFullMediaKinds[] = {
    {".jpeg", "image"}, {".tiff", "image"}, {".webp", "image"}, {".heic", "image"},
    {".heif", "image"}, {".flac", "audio"}, {".m4a", "audio"},  {".ogg", "audio"},
    {".oga", "audio"},  {".opus", "audio"}, {".aif", "audio"},  {".aiff", "audio"},
    {".mkv", "video"},  {".webm", "video"}, {".mov", "video"},  {".m4v", "video"},
    {".ts", "video"},   {".m2ts", "video"}, {".mts", "video"},  {".flv", "video"},
    {".3gp", "video"},
};

// Item classes of the full views.
constexpr CdsMediaClass kMusicTrack = kCdsClassAudioItem | (8u << 6);
constexpr CdsMediaClass kPhoto = kCdsClassImageItem | (9u << 6);

constexpr char kIsoMedia[] = "mov,mp4,m4a,3gp,3g2,mj2";
constexpr char kRawPcmMime[] = "audio/L16;rate=44100;channels=2";

// WebM holds only these codecs; a Matroska file with any other is no WebM.
bool IsWebmCodec(const std::string& codec) {
  return codec == "vp8" || codec == "vp9" || codec == "av1" || codec == "vorbis" ||
         codec == "opus";
}

// The media kind of the contents: a picture, a moving picture, or sound.
const char* ContentKind(const MediaFacts& facts) {
  // A file counts as "image" by the still-picture flag or a JPEG or GIF container, as "video" with
  // any video stream, and otherwise as "audio", even with no audio stream at all.
  if (facts.still_picture || facts.container == "jpeg" || facts.container == "gif") {
    return "image";
  }
  if (facts.FirstStream(MediaStreamFacts::Type::kVideo) != nullptr) return "video";
  return "audio";
}

// The MIME type players expect for the contents.
std::string ContentMimeType(const MediaFacts& facts, const std::string& kind,
                            std::string_view ext) {
  // Goes by the probe's container name. Image containers are tried only for image contents, and an
  // image in any other container falls through to the audio and video checks below, possibly
  // ending as "application/octet-stream".
  const std::string& c = facts.container;
  const bool video = kind == "video";
  if (kind == "image") {
    if (c == "jpeg" || c == "jpeg_pipe") return "image/jpeg";
    if (c == "png_pipe") return "image/png";
    if (c == "gif") return "image/gif";
    if (c == "bmp_pipe") return "image/bmp";
    if (c == "tiff_pipe") return "image/tiff";
    if (c == "webp_pipe") return "image/webp";
    if (c == kIsoMedia) return "image/heic";
  }
  if (c == "mp3") return "audio/mpeg";
  if (c == "flac") return "audio/flac";
  if (c == "ogg") return video ? "video/ogg" : "audio/ogg";
  if (c == "wav") return "audio/wav";
  if (c == "aiff") return "audio/aiff";
  if (c == "aac") return "audio/aac";
  if (c == "mpegts") return "video/mp2t";
  if (c == "mpeg") return "video/mpeg";
  if (c == "avi") return "video/x-msvideo";
  if (c == "flv") return "video/x-flv";
  // ASF without video is WMA; ASF video is WMV only when its first video stream is a WMV or VC-1
  // codec, and plain ASF otherwise.
  if (c == "asf") {
    if (!video) return "audio/x-ms-wma";
    const MediaStreamFacts* v = facts.FirstStream(MediaStreamFacts::Type::kVideo);
    const bool wmv = v->codec == "wmv1" || v->codec == "wmv2" || v->codec == "wmv3" ||
                     v->codec == "vc1";
    return wmv ? "video/x-ms-wmv" : "video/x-ms-asf";
  }
  // The whole joined name of the ISO-media family is compared, not one member of it. A brand
  // starting "3g" gives 3GPP for audio or video, the "qt  " brand (two trailing spaces) gives
  // QuickTime only for video, and everything else is MP4.
  if (c == kIsoMedia) {
    const std::string_view brand = facts.brand;
    if (brand.substr(0, 2) == "3g") return video ? "video/3gpp" : "audio/3gpp";
    if (brand == "qt  " && video) return "video/quicktime";
    return video ? "video/mp4" : "audio/mp4";
  }
  if (c == "matroska,webm") {
    bool webm = true;
    // Only audio and video streams are checked and other stream types are ignored, so a file with
    // no audio or video stream still counts as WebM.
    for (const MediaStreamFacts& stream : facts.streams) {
      if (stream.type == MediaStreamFacts::Type::kAudio ||
          stream.type == MediaStreamFacts::Type::kVideo) {
        webm = webm && IsWebmCodec(stream.codec);
      }
    }
    if (webm) return video ? "video/webm" : "audio/webm";
    return video ? "video/x-matroska" : "audio/x-matroska";
  }
  // Reached only when no container matched; a ".pcm" name then still gets the raw PCM type.
  if (ext == ".pcm") return kRawPcmMime;
  return "application/octet-stream";
}

// What no contents can tell: raw samples without a header.
bool IsRawPcm(const MediaFacts& facts, std::string_view ext) {
  // A ".pcm" file counts as raw samples only when the probe found no media in it; one with a
  // recognizable container is identified like any other file.
  return ext == ".pcm" && !facts.IsMedia();
}

}  // namespace

// Exact, case-sensitive match, so callers must lower-case first: ".MP3" gives nullptr.
const char* FlatMediaKind(std::string_view ext) {
  for (const MediaKindEntry& entry : kFlatMediaKinds) {
    if (ext == entry.ext) return entry.kind;
  }
  return nullptr;
}

std::vector<std::string> FlatMediaExtensions() {
  std::vector<std::string> extensions;
  for (const MediaKindEntry& entry : kFlatMediaKinds) extensions.push_back(entry.ext);
  return extensions;
}

// The flat table is checked first for both views, so the full views give the same kind for flat
// extensions and only add kFullMediaKinds on top. For example, ".3gp" is "video" in the full views
// and nothing in the flat ones.
const char* MediaKindOfExtension(std::string_view ext, Views views) {
  if (const char* kind = FlatMediaKind(ext)) return kind;
  if (views != Views::kFull) return nullptr;
  for (const MediaKindEntry& entry : kFullMediaKinds) {
    if (ext == entry.ext) return entry.kind;
  }
  return nullptr;
}

Status IdentifyFlat(const MediaFacts& facts, std::string_view ext, MediaFormat* format) {
  const char* kind = FlatMediaKind(ext);
  if (kind == nullptr) return Status::Error("not a media file");
  // Computed before the media check because raw ".pcm" is the one case accepted without probed
  // media.
  const bool raw = IsRawPcm(facts, ext);
  if (!facts.IsMedia() && !raw) return Status::Error("not media");
  const std::string ext_text(ext);
  format->kind = kind;
  // Kind, MIME type and class come from the tables by extension, not from the contents. For
  // example, ".aac" is in the flat kind table but not the format table, so it gets
  // "application/octet-stream", object.item and no profile.
  format->mime = GetMimeType(ext_text.c_str());
  format->media_class = GetMediaClass(ext_text.c_str());
  format->profile.clear();
  // Only where the table makes a claim (and for ".mp4", where it leaves the
  // claim open) is one made, and only the one the contents keep.
  if (*GetDLNAProfile(ext_text.c_str()) == '\0' && ext != ".mp4") return Status::Ok();
  if (raw) {
    format->profile = GetDLNAProfile(ext_text.c_str());
    return Status::Ok();
  }
  // A content profile is kept only when its MIME type equals the table's; a ".mp3" file keeps the
  // profile its contents fit only if that profile is announced as "audio/mpeg", and otherwise gets
  // none.
  DlnaProfile profile = DlnaProfileOf(facts);
  if (profile.mime == format->mime) format->profile = std::move(profile.name);
  return Status::Ok();
}

// Raw ".pcm" samples are settled before the media check, since the probe finds nothing in them.
// Otherwise the contents decide everything: the MIME type comes from the profile when
// DlnaProfileOf finds one, and from ContentMimeType only when there is none, so profile and MIME
// type never disagree.
Status IdentifyFull(const MediaFacts& facts, std::string_view ext, MediaFormat* format) {
  if (IsRawPcm(facts, ext)) {
    format->kind = "audio";
    format->mime = kRawPcmMime;
    format->profile = "LPCM";
    format->media_class = kMusicTrack;
    return Status::Ok();
  }
  if (!facts.IsMedia()) return Status::Error("not media");
  format->kind = ContentKind(facts);
  DlnaProfile profile = DlnaProfileOf(facts);
  format->profile = std::move(profile.name);
  format->mime = format->profile.empty() ? ContentMimeType(facts, format->kind, ext)
                                         : std::move(profile.mime);
  format->media_class = format->kind == "audio"   ? kMusicTrack
                        : format->kind == "image" ? kPhoto
                                                  : kCdsClassVideoItem;
  return Status::Ok();
}

// Order: raw LPCM first, then each profile from AllDlnaProfiles as
// "http-get:*:<mime>:DLNA.ORG_PN=<name>", then the profile-less MIME types with "*" as the fourth
// field, e.g. "http-get:*:image/jpeg:*". The last four are the subtitle types SubtitleMimeType
// gives.
std::string FullSourceProtocolInfo() {
  std::string list;
  auto add = [&list](const std::string& entry) {
    if (!list.empty()) list += ',';
    list += "http-get:*:" + entry;
  };
  add(std::string(kRawPcmMime) + ":DLNA.ORG_PN=LPCM");
  for (const DlnaProfile& profile : AllDlnaProfiles()) {
    add(profile.mime + ":DLNA.ORG_PN=" + profile.name);
  }
  for (const char* mime :
       {"image/jpeg", "image/png", "image/gif", "image/bmp", "image/tiff", "image/webp",
        "image/heic", "audio/mpeg", "audio/mp4", "audio/aac", "audio/flac", "audio/ogg",
        "audio/wav", "audio/aiff", "audio/x-ms-wma", "audio/3gpp", "audio/webm",
        "audio/x-matroska", "video/mp4", "video/mpeg", "video/mp2t", "video/x-matroska",
        "video/webm", "video/quicktime", "video/x-msvideo", "video/x-flv", "video/3gpp",
        "video/ogg", "video/x-ms-wmv", "video/x-ms-asf", "text/srt", "text/x-ssa",
        "text/vtt", "smi/caption"}) {
    add(std::string(mime) + ":*");
  }
  return list;
}

// Exact, case-sensitive compare; each result is one of the subtitle types FullSourceProtocolInfo
// lists at its end.
const char* SubtitleMimeType(std::string_view ext) {
  if (ext == ".srt") return "text/srt";
  if (ext == ".ass" || ext == ".ssa") return "text/x-ssa";
  if (ext == ".vtt") return "text/vtt";
  if (ext == ".smi" || ext == ".sami") return "smi/caption";
  return nullptr;
}
