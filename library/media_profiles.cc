/*
 * Picks the DLNA media profile (name and MIME type) that a probed file's facts match, or an empty
 * profile when none fits. DlnaProfileOf routes on the container string: JPEG and PNG go to
 * size-based picture profiles, audio-only files to the MP3, AAC or WMA checks, and files with
 * video to the MPEG-2 program or transport stream, WMV or H.264 checks. Each check sorts the audio
 * with AudioCodecOf, then tests frame size, frame rate, H.264 profile and level, and bit rate in a
 * fixed order where the first match wins. AllDlnaProfiles lists the profiles these checks return,
 * built once on first use.
 */
#include "library/media_profiles.h"

#include <cmath>
#include <string_view>

namespace {

using Type = MediaStreamFacts::Type;

// A zero or negative side never fits, so an unknown dimension rules the profile out. Sides are not
// swapped: a 1080 by 1920 portrait frame does not fit a 1920 by 1080 box.
bool FitsBox(int width, int height, int max_width, int max_height) {
  return width > 0 && height > 0 && width <= max_width && height <= max_height;
}

struct Size {
  int width;
  int height;
};

// Sizes must match exactly; 1920 by 1088, for instance, matches no entry.
bool IsOneOf(const MediaStreamFacts& video, std::initializer_list<Size> sizes) {
  for (const Size& size : sizes) {
    if (video.width == size.width && video.height == size.height) return true;
  }
  return false;
}

// The 0.01 tolerance lets 30000/1001 (about 29.97003) match 29.97, while 29.95 matches neither
// 29.97 nor 30.
bool RateIs(const MediaStreamFacts& video, double fps) {
  return std::fabs(video.frame_rate() - fps) < 0.01;
}

bool IsPalRate(const MediaStreamFacts& video) { return RateIs(video, 25); }
// Both 29.97 and exactly 30 frames per second count as NTSC.
bool IsNtscRate(const MediaStreamFacts& video) {
  return RateIs(video, 30000.0 / 1001) || RateIs(video, 30);
}

// What an audio stream is, as far as the profiles tell audio apart.
enum class AudioCodec {
  kAacLc,        // AAC low complexity
  kHeAac,        // HE-AAC (v1 or v2)
  kMp3,          // MPEG-1 layer 3 at 32, 44.1 or 48 kHz
  kMp3Extended,  // MPEG-2 layer 3 at 16, 22.05 or 24 kHz
  kMp2,          // MPEG-1 layer 2 at 32, 44.1 or 48 kHz
  kAc3,
  kEac3,
  kLpcm,
  kWma,     // WMA standard (version 1 or 2)
  kWmaPro,
  kOther,
};

// The codec and profile strings are compared as FFmpeg names them. AAC with an empty or any other
// profile is kOther. MP3 or MP2 at a rate outside the listed ones, including an unknown rate of 0,
// is also kOther.
AudioCodec AudioCodecOf(const MediaStreamFacts& audio) {
  const std::string& codec = audio.codec;
  const int rate = audio.sample_rate;
  const bool mpeg1_rate = rate == 32000 || rate == 44100 || rate == 48000;
  if (codec == "aac") {
    if (audio.profile == "LC") return AudioCodec::kAacLc;
    if (audio.profile == "HE-AAC" || audio.profile == "HE-AACv2") return AudioCodec::kHeAac;
    return AudioCodec::kOther;
  }
  if (codec == "mp3") {
    if (mpeg1_rate) return AudioCodec::kMp3;
    if (rate == 16000 || rate == 22050 || rate == 24000) return AudioCodec::kMp3Extended;
    return AudioCodec::kOther;
  }
  if (codec == "mp2") return mpeg1_rate ? AudioCodec::kMp2 : AudioCodec::kOther;
  if (codec == "ac3") return AudioCodec::kAc3;
  if (codec == "eac3") return AudioCodec::kEac3;
  if (codec == "pcm_dvd" || codec == "pcm_bluray" || codec == "pcm_s16be") return AudioCodec::kLpcm;
  if (codec == "wmav1" || codec == "wmav2") return AudioCodec::kWma;
  if (codec == "wmapro") return AudioCodec::kWmaPro;
  return AudioCodec::kOther;
}

// The bit rate of a stream, or of the whole file when the stream's is
// unknown and it is the only stream that counts; 0 unknown.
int64_t BitRate(const MediaFacts& facts, const MediaStreamFacts& stream) {
  if (stream.bit_rate > 0) return stream.bit_rate;
  // The file's rate is used only when exactly one video or audio stream exists. With both a video
  // and an audio stream the container rate covers both, so it is not credited to either. Example:
  // an MP3 with no stream rate and a file rate of 128000 gives 128000.
  return facts.CountStreams(Type::kVideo) + facts.CountStreams(Type::kAudio) == 1 ? facts.bit_rate
                                                                                 : 0;
}

// An unknown rate (0) fails every upper bound, so a profile that sets a bit rate limit is never
// given to a stream without a known rate.
bool BitRateAtMost(const MediaFacts& facts, const MediaStreamFacts& stream, int64_t max) {
  const int64_t rate = BitRate(facts, stream);
  return rate > 0 && rate <= max;
}

// Audio that DLNA's video profiles accept: at most 48 kHz, and for AAC LC,
// MP3, MP2 and LPCM at most two channels; AC-3 and E-AC-3 up to 5.1, AAC
// "MULT5" up to six.
bool AudioSane(const MediaStreamFacts& audio) {
  // Only the common bounds are tested here: 8 to 48 kHz and one to six channels. Callers that need
  // two channels test Stereo as well.
  return audio.sample_rate >= 8000 && audio.sample_rate <= 48000 && audio.channels >= 1 &&
         audio.channels <= 6;
}

// Mono passes too; an unknown channel count of 0 fails.
bool Stereo(const MediaStreamFacts& audio) { return audio.channels >= 1 && audio.channels <= 2; }

// Files that DLNA's profiles describe hold one stream of each kind at most;
// cover art, subtitles and data streams (a DVD's navigation packets) aside.
bool SimpleStreams(const MediaFacts& facts) {
  // A file with two audio tracks, for example, gets no profile from DlnaProfileOf.
  return facts.CountStreams(Type::kVideo) <= 1 && facts.CountStreams(Type::kAudio) <= 1;
}

DlnaProfile Named(std::string name, std::string mime) {
  return DlnaProfile{std::move(name), std::move(mime)};
}

// The exact icon sizes are tested first because 48 by 48 and 120 by 120 would otherwise fall into
// the thumbnail box. Example: a PNG of 800 by 600 gives PNG_LRG, a JPEG of 800 by 600 gives
// JPEG_MED, and a 5000 by 3000 picture of either kind gives nothing.
DlnaProfile PictureProfile(const MediaFacts& facts, bool png) {
  const int w = facts.width, h = facts.height;
  const char* mime = png ? "image/png" : "image/jpeg";
  const std::string prefix = png ? "PNG_" : "JPEG_";
  if (w == 48 && h == 48) return Named(prefix + "SM_ICO", mime);
  if (w == 120 && h == 120) return Named(prefix + "LRG_ICO", mime);
  if (FitsBox(w, h, 160, 160)) return Named(prefix + "TN", mime);
  if (png) return FitsBox(w, h, 4096, 4096) ? Named("PNG_LRG", mime) : DlnaProfile{};
  std::string name = JpegProfileOfSize(w, h);
  return name.empty() ? DlnaProfile{} : Named(name, mime);
}

// Both a lower and an upper rate bound apply. A 44.1 kHz stereo MP3 at 128 kbps gives MP3, 64 kbps
// at 22.05 kHz gives MP3X, and any MP3 with an unknown rate gives nothing.
DlnaProfile Mp3Profile(const MediaFacts& facts, const MediaStreamFacts& audio) {
  if (!Stereo(audio)) return {};
  switch (AudioCodecOf(audio)) {
    case AudioCodec::kMp3:
      if (BitRateAtMost(facts, audio, 320000) && BitRate(facts, audio) >= 32000) {
        return Named("MP3", "audio/mpeg");
      }
      return {};
    case AudioCodec::kMp3Extended:
      if (BitRateAtMost(facts, audio, 160000) && BitRate(facts, audio) >= 8000) {
        return Named("MP3X", "audio/mpeg");
      }
      return {};
    default:
      return {};
  }
}

// AAC alone, in an MP4 file (iso) or as ADTS frames (adts).
DlnaProfile AacProfile(const MediaFacts& facts, const MediaStreamFacts& audio, bool adts) {
  if (audio.sample_rate < 8000 || audio.sample_rate > 48000) return {};
  const std::string suffix = adts ? "_ADTS" : "_ISO";
  const char* mime = adts ? "audio/vnd.dlna.adts" : "audio/mp4";
  switch (AudioCodecOf(audio)) {
    case AudioCodec::kAacLc:
      if (Stereo(audio)) {
        // The 320 kbps bound is tested first: 256 kbps stereo AAC gets the _320 name, 400 kbps the
        // plain name, and above 576 kbps nothing. Mono AAC takes this branch as well.
        if (BitRateAtMost(facts, audio, 320000)) return Named("AAC" + suffix + "_320", mime);
        if (BitRateAtMost(facts, audio, 576000)) return Named("AAC" + suffix, mime);
        return {};
      }
      // Three to six channels up to 1.44 Mbps get the multichannel name; more than six channels
      // get nothing.
      if (audio.channels <= 6 && BitRateAtMost(facts, audio, 1440000)) {
        return Named("AAC_MULT5" + suffix, mime);
      }
      return {};
    case AudioCodec::kHeAac:
      if (Stereo(audio) && BitRateAtMost(facts, audio, 288000)) {
        return Named("HEAAC_L2" + suffix, mime);
      }
      return {};
    default:
      return {};
  }
}

DlnaProfile WmaProfile(const MediaFacts& facts, const MediaStreamFacts& audio) {
  const char* mime = "audio/x-ms-wma";
  switch (AudioCodecOf(audio)) {
    case AudioCodec::kWma:
      if (!Stereo(audio) || audio.sample_rate > 48000) return {};
      // 192999 makes 192 kbps WMABASE and 193 kbps WMAFULL, up to 385 kbps.
      if (BitRateAtMost(facts, audio, 192999)) return Named("WMABASE", mime);
      if (BitRateAtMost(facts, audio, 385000)) return Named("WMAFULL", mime);
      return {};
    case AudioCodec::kWmaPro:
      // WMA Pro is allowed up to eight channels and 96 kHz, unlike the standard codec above.
      if (audio.channels <= 8 && audio.sample_rate <= 96000 &&
          BitRateAtMost(facts, audio, 1500000)) {
        return Named("WMAPRO", mime);
      }
      return {};
    default:
      return {};
  }
}

DlnaProfile WmvProfile(const MediaFacts& facts, const MediaStreamFacts& video,
                       const MediaStreamFacts* audio) {
  if (video.codec != "wmv3" || (video.profile != "Main" && video.profile != "Simple")) return {};
  if (audio == nullptr || AudioCodecOf(*audio) != AudioCodec::kWma || !Stereo(*audio) ||
      audio->sample_rate > 48000) {
    return {};
  }
  const char* mime = "video/x-ms-wmv";
  // A frame rate above 30 or an unknown rate of 0 or less rules out every WMV profile.
  if (video.frame_rate() > 30.01 || video.frame_rate() <= 0) return {};
  if (FitsBox(video.width, video.height, 720, 576)) {
    // The rate tested is the audio stream's own, because the file also holds a video stream.
    // Example: 640 by 480 video with 128 kbps audio gives WMVMED_BASE, 1280 by 720 with the same
    // audio WMVHIGH_FULL, and audio of unknown rate nothing.
    if (BitRateAtMost(facts, *audio, 192999)) return Named("WMVMED_BASE", mime);
    if (BitRateAtMost(facts, *audio, 385000)) return Named("WMVMED_FULL", mime);
    return {};
  }
  if (FitsBox(video.width, video.height, 1920, 1080) && BitRateAtMost(facts, *audio, 385000)) {
    return Named("WMVHIGH_FULL", mime);
  }
  return {};
}

// MPEG-2 video at main profile, main level (SD) or high level (HD).
bool Mpeg2Main(const MediaStreamFacts& video) {
  // An empty profile is accepted as main as well.
  return video.codec == "mpeg2video" && (video.profile == "Main" || video.profile.empty());
}

enum class Mpeg2Form { kNone, kPal, kNtsc, kHd };

// Example: 720 by 576 at 25 fps is kPal, 720 by 576 at 29.97 fps is kNone, and 1920 by 1080 at
// 29.97, 30 or 59.94 fps is kHd.
Mpeg2Form Mpeg2FormOf(const MediaStreamFacts& video) {
  if (!Mpeg2Main(video)) return Mpeg2Form::kNone;
  if (IsPalRate(video) && IsOneOf(video, {{720, 576}, {704, 576}, {544, 576}, {480, 576},
                                          {352, 576}, {352, 288}})) {
    return Mpeg2Form::kPal;
  }
  if (IsNtscRate(video) && IsOneOf(video, {{720, 480}, {704, 480}, {544, 480}, {480, 480},
                                           {352, 480}, {352, 240}})) {
    return Mpeg2Form::kNtsc;
  }
  if ((IsNtscRate(video) || RateIs(video, 60000.0 / 1001)) &&
      IsOneOf(video, {{1920, 1080}, {1440, 1080}, {1280, 720}})) {
    return Mpeg2Form::kHd;
  }
  return Mpeg2Form::kNone;
}

DlnaProfile ProgramStreamProfile(const MediaFacts& facts, const MediaStreamFacts& video,
                                 const MediaStreamFacts* audio) {
  if (audio == nullptr) return {};
  const AudioCodec codec = AudioCodecOf(*audio);
  if (codec != AudioCodec::kAc3 && codec != AudioCodec::kLpcm) return {};
  if (audio->sample_rate != 48000 || !AudioSane(*audio)) return {};
  // The video rate is compared directly rather than through BitRateAtMost, so an unknown rate of 0
  // passes. HD video gets no program stream profile.
  if (video.bit_rate > 9800000) return {};
  switch (Mpeg2FormOf(video)) {
    case Mpeg2Form::kPal:
      return Named("MPEG_PS_PAL", "video/mpeg");
    case Mpeg2Form::kNtsc:
      return Named("MPEG_PS_NTSC", "video/mpeg");
    default:
      return {};
  }
}

// A transport stream profile in the packet form of the file.
DlnaProfile TransportForm(const MediaFacts& facts, const std::string& name) {
  // 188-byte packets give the _ISO name with video/mpeg. 192-byte packets give the _T name when
  // ts_time_stamps is set and the plain name otherwise. Any other packet size, including an
  // unknown 0, gives nothing.
  if (facts.ts_packet_size == 188) return Named(name + "_ISO", "video/mpeg");
  if (facts.ts_packet_size == 192) {
    return Named(facts.ts_time_stamps ? name + "_T" : name, "video/vnd.dlna.mpeg-tts");
  }
  return {};
}

DlnaProfile Mpeg2TransportProfile(const MediaFacts& facts, const MediaStreamFacts& video,
                                  const MediaStreamFacts* audio) {
  if (audio == nullptr || !AudioSane(*audio)) return {};
  const AudioCodec codec = AudioCodecOf(*audio);
  switch (Mpeg2FormOf(video)) {
    case Mpeg2Form::kPal:
      // PAL accepts AC-3 or stereo MP2, while NTSC and HD below accept AC-3 only.
      if (codec == AudioCodec::kAc3 || (codec == AudioCodec::kMp2 && Stereo(*audio))) {
        return TransportForm(facts, "MPEG_TS_SD_EU");
      }
      return {};
    case Mpeg2Form::kNtsc:
      return codec == AudioCodec::kAc3 ? TransportForm(facts, "MPEG_TS_SD_NA") : DlnaProfile{};
    case Mpeg2Form::kHd:
      return codec == AudioCodec::kAc3 ? TransportForm(facts, "MPEG_TS_HD_NA") : DlnaProfile{};
    default:
      return {};
  }
}

// H.264 profiles, each accepting the streams that a decoder of it plays:
// a constrained baseline stream is also a main and a high profile stream,
// a main profile stream also a high one.
bool AvcBaseline(const MediaStreamFacts& v) {
  // Plain Baseline is accepted here but not by AvcMain, which takes only the constrained subset.
  return v.profile == "Constrained Baseline" || v.profile == "Baseline";
}
bool AvcMain(const MediaStreamFacts& v) {
  return v.profile == "Constrained Baseline" || v.profile == "Main";
}
bool AvcHigh(const MediaStreamFacts& v) { return AvcMain(v) || v.profile == "High"; }

bool AvcLevelAtMost(const MediaStreamFacts& v, int level) {
  // Levels are compared as ten times the H.264 level, so 31 is level 3.1; an unknown level of 0
  // fails.
  return v.level > 0 && v.level <= level;
}

// The audio part of the name of an H.264 profile of main level and above:
// "AAC_MULT5", "MPEG1_L3", "AC3" or "EAC3"; empty for other audio.
std::string AvcAudioName(const MediaStreamFacts& audio) {
  // AAC LC of any accepted channel count, stereo included, gets AAC_MULT5. MP3 must be stereo and
  // at an MPEG-1 rate.
  if (!AudioSane(audio)) return {};
  switch (AudioCodecOf(audio)) {
    case AudioCodec::kAacLc:
      return "AAC_MULT5";
    case AudioCodec::kMp3:
      return Stereo(audio) ? "MPEG1_L3" : "";
    case AudioCodec::kAc3:
      return "AC3";
    case AudioCodec::kEac3:
      return "EAC3";
    default:
      return {};
  }
}

DlnaProfile AvcMp4Profile(const MediaFacts& facts, const MediaStreamFacts& video,
                          const MediaStreamFacts& audio) {
  const char* mime = "video/mp4";
  const AudioCodec codec = AudioCodecOf(audio);
  const bool aac_stereo = codec == AudioCodec::kAacLc && Stereo(audio) && AudioSane(audio);
  const double fps = video.frame_rate();
  if (fps <= 0) return {};
  // The total file rate, not the stream's, bounds the CIF15 profile. Example: constrained
  // baseline, 320 by 240, 15 fps, level 1.2, stereo AAC, file at 400 kbps gives
  // AVC_MP4_BL_CIF15_AAC_520. A constrained baseline stream failing both checks can still match
  // the main and high profile names below.
  if (AvcBaseline(video) && aac_stereo) {
    if (FitsBox(video.width, video.height, 352, 288) && fps <= 15.01 &&
        AvcLevelAtMost(video, 12) && facts.bit_rate > 0 && facts.bit_rate <= 520000) {
      return Named("AVC_MP4_BL_CIF15_AAC_520", mime);
    }
    if (FitsBox(video.width, video.height, 720, 576) && AvcLevelAtMost(video, 30)) {
      return Named("AVC_MP4_BL_L3L_SD_AAC", mime);
    }
  }
  const std::string audio_name = AvcAudioName(audio);
  if (AvcMain(video) && !audio_name.empty()) {
    // The SD test comes before the HD ones, so stereo AAC at 720 by 576 gets
    // AVC_MP4_MP_SD_AAC_MULT5.
    if (FitsBox(video.width, video.height, 720, 576) && AvcLevelAtMost(video, 30)) {
      return Named("AVC_MP4_MP_SD_" + audio_name, mime);
    }
    if (aac_stereo && video.width == 1280 && video.height == 720 && AvcLevelAtMost(video, 31)) {
      return Named("AVC_MP4_MP_HD_720p_AAC", mime);
    }
    if (aac_stereo && IsOneOf(video, {{1920, 1080}, {1440, 1080}}) && AvcLevelAtMost(video, 40)) {
      return Named("AVC_MP4_MP_HD_1080i_AAC", mime);
    }
  }
  // Main and constrained baseline streams also reach here. A 1280 by 720 main stream with AC-3
  // audio fails the 720p check, then gets nothing here either.
  if (AvcHigh(video) && FitsBox(video.width, video.height, 1920, 1080) &&
      AvcLevelAtMost(video, 40)) {
    if (aac_stereo) return Named("AVC_MP4_HP_HD_AAC", mime);
    if (codec == AudioCodec::kEac3 && AudioSane(audio)) return Named("AVC_MP4_HP_HD_EAC3", mime);
  }
  return {};
}

DlnaProfile AvcTransportProfile(const MediaFacts& facts, const MediaStreamFacts& video,
                                const MediaStreamFacts& audio) {
  // SD wins when both hold. A 720 by 576 stream at level 4.0 fails SD and gets the HD name.
  const bool sd = FitsBox(video.width, video.height, 720, 576) && AvcLevelAtMost(video, 30);
  const bool hd = FitsBox(video.width, video.height, 1920, 1080) && AvcLevelAtMost(video, 40);
  if (!sd && !hd) return {};
  const std::string size = sd ? "SD" : "HD";
  const std::string audio_name = AvcAudioName(audio);
  // E-AC-3 has no transport stream name. High profile streams with audio other than stereo MP2 get
  // nothing.
  if (AvcMain(video) && !audio_name.empty() && audio_name != "EAC3") {
    return TransportForm(facts, "AVC_TS_MP_" + size + "_" + audio_name);
  }
  if (AvcHigh(video) && AudioCodecOf(audio) == AudioCodec::kMp2 && Stereo(audio)) {
    return TransportForm(facts, "AVC_TS_HP_" + size + "_MPEG1_L2");
  }
  return {};
}

bool IsIsoMediaForMp4(const MediaFacts& facts) {
  // The container string is the name of FFmpeg's MOV/MP4 demuxer. QuickTime ("qt  ") and 3GPP
  // ("3g..") brands are excluded, so .mov and .3gp files get no MP4 profile, while an empty brand
  // is accepted.
  if (facts.container != "mov,mp4,m4a,3gp,3g2,mj2") return false;
  const std::string_view brand = facts.brand;
  return brand != "qt  " && brand.substr(0, 2) != "3g";
}

}  // namespace

const std::vector<DlnaProfile>& AllDlnaProfiles() {
  // The function-local static is built once, on the first call.
  static const std::vector<DlnaProfile> profiles = [] {
    std::vector<DlnaProfile> all;
    for (const char* name : {"JPEG_SM_ICO", "JPEG_LRG_ICO", "JPEG_TN", "JPEG_SM", "JPEG_MED",
                             "JPEG_LRG"}) {
      all.push_back(Named(name, "image/jpeg"));
    }
    for (const char* name : {"PNG_SM_ICO", "PNG_LRG_ICO", "PNG_TN", "PNG_LRG"}) {
      all.push_back(Named(name, "image/png"));
    }
    all.push_back(Named("MP3", "audio/mpeg"));
    all.push_back(Named("MP3X", "audio/mpeg"));
    for (const char* name : {"AAC_ISO_320", "AAC_ISO", "AAC_MULT5_ISO", "HEAAC_L2_ISO"}) {
      all.push_back(Named(name, "audio/mp4"));
    }
    for (const char* name : {"AAC_ADTS_320", "AAC_ADTS", "AAC_MULT5_ADTS", "HEAAC_L2_ADTS"}) {
      all.push_back(Named(name, "audio/vnd.dlna.adts"));
    }
    for (const char* name : {"WMABASE", "WMAFULL", "WMAPRO"}) {
      all.push_back(Named(name, "audio/x-ms-wma"));
    }
    for (const char* name : {"WMVMED_BASE", "WMVMED_FULL", "WMVHIGH_FULL"}) {
      all.push_back(Named(name, "video/x-ms-wmv"));
    }
    all.push_back(Named("MPEG_PS_PAL", "video/mpeg"));
    all.push_back(Named("MPEG_PS_NTSC", "video/mpeg"));
    for (const char* name :
         {"AVC_MP4_BL_CIF15_AAC_520", "AVC_MP4_BL_L3L_SD_AAC", "AVC_MP4_MP_SD_AAC_MULT5",
          "AVC_MP4_MP_SD_MPEG1_L3", "AVC_MP4_MP_SD_AC3", "AVC_MP4_MP_SD_EAC3",
          "AVC_MP4_MP_HD_720p_AAC", "AVC_MP4_MP_HD_1080i_AAC", "AVC_MP4_HP_HD_AAC",
          "AVC_MP4_HP_HD_EAC3"}) {
      all.push_back(Named(name, "video/mp4"));
    }
    std::vector<std::string> transport = {"MPEG_TS_SD_EU", "MPEG_TS_SD_NA", "MPEG_TS_HD_NA"};
    for (const char* size : {"SD", "HD"}) {
      for (const char* audio : {"AAC_MULT5", "MPEG1_L3", "AC3"}) {
        transport.push_back(std::string("AVC_TS_MP_") + size + "_" + audio);
      }
    }
    transport.push_back("AVC_TS_HP_SD_MPEG1_L2");
    transport.push_back("AVC_TS_HP_HD_MPEG1_L2");
    // Each transport name appears in the three forms TransportForm can return.
    for (const std::string& name : transport) {
      all.push_back(Named(name, "video/vnd.dlna.mpeg-tts"));
      all.push_back(Named(name + "_T", "video/vnd.dlna.mpeg-tts"));
      all.push_back(Named(name + "_ISO", "video/mpeg"));
    }
    return all;
  }();
  return profiles;
}

std::string JpegProfileOfSize(int width, int height) {
  // Example: 640 by 480 gives JPEG_SM, 641 by 480 JPEG_MED, 4096 by 4096 JPEG_LRG; a zero side or
  // a side above 4096 gives an empty name.
  if (FitsBox(width, height, 160, 160)) return "JPEG_TN";
  if (FitsBox(width, height, 640, 480)) return "JPEG_SM";
  if (FitsBox(width, height, 1024, 768)) return "JPEG_MED";
  if (FitsBox(width, height, 4096, 4096)) return "JPEG_LRG";
  return {};
}

DlnaProfile DlnaProfileOf(const MediaFacts& facts) {
  const std::string& container = facts.container;
  if (container == "jpeg" || container == "jpeg_pipe") return PictureProfile(facts, false);
  if (container == "png_pipe") return PictureProfile(facts, true);
  // Still pictures in any other container, and files with more than one video or audio stream, get
  // no profile.
  if (facts.still_picture || !SimpleStreams(facts)) return {};

  const MediaStreamFacts* video = facts.FirstStream(Type::kVideo);
  const MediaStreamFacts* audio = facts.FirstStream(Type::kAudio);
  if (video == nullptr) {
    if (audio == nullptr) return {};
    if (container == "mp3") return Mp3Profile(facts, *audio);
    if (container == "aac") return AacProfile(facts, *audio, true);
    if (IsIsoMediaForMp4(facts)) return AacProfile(facts, *audio, false);
    if (container == "asf") return WmaProfile(facts, *audio);
    return {};
  }
  // Program streams and ASF are routed before the missing-audio test because their checks take a
  // null audio stream and reject it themselves.
  if (container == "mpeg") return ProgramStreamProfile(facts, *video, audio);
  if (container == "asf") return WmvProfile(facts, *video, audio);
  if (audio == nullptr) return {};
  if (container == "mpegts") {
    if (video->codec == "mpeg2video") return Mpeg2TransportProfile(facts, *video, audio);
    if (video->codec == "h264") return AvcTransportProfile(facts, *video, *audio);
    return {};
  }
  // Only H.264 in MP4 gets a video profile from ISO media; other codecs there get nothing.
  if (IsIsoMediaForMp4(facts) && video->codec == "h264") {
    return AvcMp4Profile(facts, *video, *audio);
  }
  return {};
}
