// DLNA profiles from facts, and what each of the views makes of a file.
// Real files and the independent checker are the process test's
// (tests/process/realistic_library_test.cc); here the edges of each
// profile's constraints, and the families the checker's profile set lacks
// (H.264 high profile in MP4, H.264 in transport streams, HE-AAC, WMV), on
// facts made to measure.
#include "library/media_profiles.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "library/media_formats.h"
#include "library/media_importer.h"

namespace {

using Type = MediaStreamFacts::Type;

// Builds the facts of one audio stream. A bit rate of 0 is the unknown case: the mp3 case expects
// no profile for it, while the ADTS case supplies the rate on the file facts instead.
MediaStreamFacts Audio(const std::string& codec, int rate, int channels, int64_t bit_rate,
                       const std::string& profile = "") {
  MediaStreamFacts s;
  s.type = Type::kAudio;
  s.codec = codec;
  s.profile = profile;
  s.sample_rate = rate;
  s.channels = channels;
  s.bit_rate = bit_rate;
  return s;
}

// Builds the facts of one video stream. The frame rate is the fraction fps_num / fps_den, so 30000
// and 1001 give about 29.97. The cases pass levels times ten, such as 41 for level 4.1, and -1
// where they give no level.
MediaStreamFacts Video(const std::string& codec, const std::string& profile, int level, int width,
                       int height, int fps_num, int fps_den = 1) {
  MediaStreamFacts s;
  s.type = Type::kVideo;
  s.codec = codec;
  s.profile = profile;
  s.level = level;
  s.width = width;
  s.height = height;
  s.frame_rate_num = fps_num;
  s.frame_rate_den = fps_den;
  return s;
}

// Wraps streams into file facts with a fixed size of 1000 bytes. The width and height of the first
// video stream become the file's, and the zero check keeps a later video stream from replacing
// them.
MediaFacts Facts(const std::string& container, std::vector<MediaStreamFacts> streams,
                 int64_t bit_rate = 0) {
  MediaFacts f;
  f.container = container;
  f.streams = std::move(streams);
  f.bit_rate = bit_rate;
  f.size = 1000;
  for (const MediaStreamFacts& s : f.streams) {
    if (s.type == Type::kVideo && f.width == 0) {
      f.width = s.width;
      f.height = s.height;
    }
  }
  return f;
}

// A still picture has no streams. Its size goes straight onto the file facts and still_picture
// marks it, which is what the JPEG and PNG cases rely on.
MediaFacts Picture(const std::string& container, int width, int height) {
  MediaFacts f = Facts(container, {});
  f.still_picture = true;
  f.width = width;
  f.height = height;
  return f;
}

// The cases expect 188-byte packets to give _ISO profiles with video/mpeg, and 192-byte packets to
// give video/vnd.dlna.mpeg-tts. The _T suffix appears only when stamped is true, so 192 bytes with
// zero stamps yields MPEG_TS_HD_NA.
MediaFacts Transport(int packet_size, bool stamped, std::vector<MediaStreamFacts> streams) {
  MediaFacts f = Facts("mpegts", std::move(streams));
  f.ts_packet_size = packet_size;
  f.ts_time_stamps = stamped;
  return f;
}

// The container text is the one ffmpeg's MP4 demuxer reports for the whole family, so brand alone
// separates the variants. The cases accept isom, mp42 and M4A, and expect nothing for 3gp4 or for
// qt followed by two spaces.
MediaFacts Mp4(const std::string& brand, std::vector<MediaStreamFacts> streams,
               int64_t bit_rate = 0) {
  MediaFacts f = Facts("mov,mp4,m4a,3gp,3g2,mj2", std::move(streams), bit_rate);
  f.brand = brand;
  return f;
}

// Profile texts as Video receives them; the cases also pass High 10, which is expected to get no
// DLNA profile.
const std::string kMain = "Main", kHigh = "High", kBase = "Constrained Baseline";

// Boundaries traced by the cases: a 640x480 JPEG is JPEG_SM, but 641x480 and the turned 480x640
// are JPEG_MED, so the sides are not swapped before comparing. 4096x4096 is still JPEG_LRG, while
// 4097 wide gets nothing. An MP3 at 320 kbit/s fits MP3, 384 kbit/s fits nothing, 22.05 kHz gives
// MP3X and 8 kHz nothing. Stereo AAC LC at 128 kbit/s is AAC_ISO_320, and at 500 kbit/s it is
// AAC_ISO.
TEST(DlnaProfiles, EachFamilyAtTheEdgesOfItsConstraints) {
  const MediaStreamFacts aac = Audio("aac", 48000, 2, 128000, "LC");
  const MediaStreamFacts ac3 = Audio("ac3", 48000, 6, 448000);
  // An empty profile always comes with an empty MIME type. For H.264, Main at level 3.2 with
  // 720p60 lands in AVC_MP4_HP_HD_AAC. High at level 4.1, 4K and High 10 get nothing, as does an
  // MP4 with two audio streams or none.
  struct Case {
    const char* what;
    MediaFacts facts;
    const char* profile;  // "" none
    const char* mime;
  } cases[] = {
      {"jpeg thumbnail", Picture("jpeg", 160, 120), "JPEG_TN", "image/jpeg"},
      {"jpeg small", Picture("jpeg", 640, 480), "JPEG_SM", "image/jpeg"},
      {"jpeg small turned", Picture("jpeg", 480, 640), "JPEG_MED", "image/jpeg"},
      {"jpeg just over small", Picture("jpeg", 641, 480), "JPEG_MED", "image/jpeg"},
      {"jpeg large edge", Picture("jpeg", 4096, 4096), "JPEG_LRG", "image/jpeg"},
      {"jpeg beyond large", Picture("jpeg", 4097, 3000), "", ""},
      {"jpeg icon", Picture("jpeg", 120, 120), "JPEG_LRG_ICO", "image/jpeg"},
      {"png thumbnail", Picture("png_pipe", 150, 100), "PNG_TN", "image/png"},
      {"png beyond large", Picture("png_pipe", 5000, 300), "", ""},
      {"gif", Picture("gif", 320, 240), "", ""},
      {"mp3", Facts("mp3", {Audio("mp3", 44100, 2, 320000)}), "MP3", "audio/mpeg"},
      {"mp3 too fast", Facts("mp3", {Audio("mp3", 44100, 2, 384000)}), "", ""},
      {"mp3 at 22.05 kHz", Facts("mp3", {Audio("mp3", 22050, 1, 64000)}), "MP3X", "audio/mpeg"},
      {"mp3 at 8 kHz", Facts("mp3", {Audio("mp3", 8000, 1, 16000)}), "", ""},
      {"mp3 bit rate unknown", Facts("mp3", {Audio("mp3", 44100, 2, 0)}), "", ""},
      {"mp3 in mp4", Mp4("isom", {Audio("mp3", 44100, 2, 128000)}), "", ""},
      {"aac iso 320", Mp4("M4A ", {aac}), "AAC_ISO_320", "audio/mp4"},
      {"aac iso", Mp4("M4A ", {Audio("aac", 48000, 2, 500000, "LC")}), "AAC_ISO", "audio/mp4"},
      {"aac iso 5.1", Mp4("M4A ", {Audio("aac", 48000, 6, 384000, "LC")}), "AAC_MULT5_ISO",
       "audio/mp4"},
      {"he-aac", Mp4("M4A ", {Audio("aac", 44100, 2, 64000, "HE-AAC")}), "HEAAC_L2_ISO",
       "audio/mp4"},
      {"aac in 3gp", Mp4("3gp4", {aac}), "", ""},
      {"aac adts", Facts("aac", {Audio("aac", 44100, 2, 0, "LC")}, 128000), "AAC_ADTS_320",
       "audio/vnd.dlna.adts"},
      {"wma", Facts("asf", {Audio("wmav2", 44100, 2, 192000)}), "WMABASE", "audio/x-ms-wma"},
      {"wma full", Facts("asf", {Audio("wmav2", 48000, 2, 320000)}), "WMAFULL", "audio/x-ms-wma"},
      {"wma pro", Facts("asf", {Audio("wmapro", 96000, 6, 768000)}), "WMAPRO", "audio/x-ms-wma"},
      {"wmv", Facts("asf", {Video("wmv3", kMain, -1, 720, 480, 30000, 1001), Audio("wmav2", 44100, 2, 128000)}),
       "WMVMED_BASE", "video/x-ms-wmv"},
      {"wmv hd", Facts("asf", {Video("wmv3", kMain, -1, 1280, 720, 30), Audio("wmav2", 44100, 2, 256000)}),
       "WMVHIGH_FULL", "video/x-ms-wmv"},
      {"wmv of another codec", Facts("asf", {Video("msmpeg4v3", "", -1, 320, 240, 25), Audio("wmav2", 44100, 2, 64000)}),
       "", ""},
      {"dvd pal", Facts("mpeg", {Video("mpeg2video", kMain, 8, 720, 576, 25), Audio("ac3", 48000, 2, 192000)}),
       "MPEG_PS_PAL", "video/mpeg"},
      {"dvd ntsc", Facts("mpeg", {Video("mpeg2video", kMain, 8, 720, 480, 30000, 1001), Audio("pcm_dvd", 48000, 2, 1536000)}),
       "MPEG_PS_NTSC", "video/mpeg"},
      {"pal size at ntsc rate", Facts("mpeg", {Video("mpeg2video", kMain, 8, 720, 576, 30000, 1001), Audio("ac3", 48000, 2, 192000)}),
       "", ""},
      {"dvd with mp2 sound", Facts("mpeg", {Video("mpeg2video", kMain, 8, 720, 576, 25), Audio("mp2", 48000, 2, 224000)}),
       "", ""},
      {"mpeg-1", Facts("mpeg", {Video("mpeg1video", "", -1, 352, 288, 25), Audio("mp2", 44100, 2, 224000)}),
       "", ""},
      {"mpeg-2 ts eu", Transport(188, false, {Video("mpeg2video", kMain, 8, 720, 576, 25), Audio("mp2", 48000, 2, 192000)}),
       "MPEG_TS_SD_EU_ISO", "video/mpeg"},
      {"mpeg-2 ts na stamped", Transport(192, true, {Video("mpeg2video", kMain, 8, 720, 480, 30000, 1001), ac3}),
       "MPEG_TS_SD_NA_T", "video/vnd.dlna.mpeg-tts"},
      {"mpeg-2 ts hd zero stamps", Transport(192, false, {Video("mpeg2video", kMain, 4, 1920, 1080, 30000, 1001), ac3}),
       "MPEG_TS_HD_NA", "video/vnd.dlna.mpeg-tts"},
      {"avc mp4 baseline cif", Mp4("isom", {Video("h264", kBase, 12, 352, 288, 15), Audio("aac", 48000, 2, 96000, "LC")}, 400000),
       "AVC_MP4_BL_CIF15_AAC_520", "video/mp4"},
      {"avc mp4 baseline sd", Mp4("isom", {Video("h264", kBase, 30, 720, 576, 25), aac}, 2000000),
       "AVC_MP4_BL_L3L_SD_AAC", "video/mp4"},
      {"avc mp4 main sd ac3", Mp4("isom", {Video("h264", kMain, 30, 720, 576, 25), ac3}),
       "AVC_MP4_MP_SD_AC3", "video/mp4"},
      {"avc mp4 main sd mp3", Mp4("isom", {Video("h264", kMain, 30, 640, 480, 30), Audio("mp3", 44100, 2, 128000)}),
       "AVC_MP4_MP_SD_MPEG1_L3", "video/mp4"},
      {"avc mp4 main 720p", Mp4("mp42", {Video("h264", kMain, 31, 1280, 720, 30), aac}),
       "AVC_MP4_MP_HD_720p_AAC", "video/mp4"},
      // Beyond the main profile's 720p level: within the high profile's HD.
      {"avc mp4 main 720p60", Mp4("mp42", {Video("h264", kMain, 32, 1280, 720, 60), aac}),
       "AVC_MP4_HP_HD_AAC", "video/mp4"},
      {"avc mp4 main 1080", Mp4("isom", {Video("h264", kMain, 40, 1920, 1080, 25), aac}),
       "AVC_MP4_MP_HD_1080i_AAC", "video/mp4"},
      {"avc mp4 high 1080", Mp4("isom", {Video("h264", kHigh, 40, 1920, 1080, 30), aac}),
       "AVC_MP4_HP_HD_AAC", "video/mp4"},
      {"avc mp4 high 720 e-ac-3", Mp4("isom", {Video("h264", kHigh, 31, 1280, 720, 25), Audio("eac3", 48000, 6, 640000)}),
       "AVC_MP4_HP_HD_EAC3", "video/mp4"},
      {"avc mp4 high level 4.1", Mp4("isom", {Video("h264", kHigh, 41, 1920, 1080, 30), aac}),
       "", ""},
      {"avc mp4 high 4k", Mp4("isom", {Video("h264", kHigh, 51, 3840, 2160, 30), aac}), "", ""},
      {"avc mp4 high 10", Mp4("isom", {Video("h264", "High 10", 40, 1920, 1080, 30), aac}), "",
       ""},
      {"avc mp4 two soundtracks", Mp4("isom", {Video("h264", kMain, 31, 1280, 720, 25), aac, aac}),
       "", ""},
      {"avc mp4 silent", Mp4("isom", {Video("h264", kMain, 31, 1280, 720, 25)}), "", ""},
      {"avc quicktime", Mp4("qt  ", {Video("h264", kMain, 31, 1280, 720, 25), aac}), "", ""},
      {"avc ts main sd", Transport(188, false, {Video("h264", kMain, 30, 720, 576, 25), aac}),
       "AVC_TS_MP_SD_AAC_MULT5_ISO", "video/mpeg"},
      {"avc ts main hd ac3 stamped", Transport(192, true, {Video("h264", kMain, 40, 1920, 1080, 25), ac3}),
       "AVC_TS_MP_HD_AC3_T", "video/vnd.dlna.mpeg-tts"},
      {"avc ts main hd mp3 zero stamps", Transport(192, false, {Video("h264", kMain, 40, 1280, 720, 50), Audio("mp3", 48000, 2, 192000)}),
       "AVC_TS_MP_HD_MPEG1_L3", "video/vnd.dlna.mpeg-tts"},
      {"avc ts high mp2", Transport(188, false, {Video("h264", kHigh, 40, 1920, 1080, 25), Audio("mp2", 48000, 2, 256000)}),
       "AVC_TS_HP_HD_MPEG1_L2_ISO", "video/mpeg"},
      {"avc ts high aac", Transport(188, false, {Video("h264", kHigh, 40, 1920, 1080, 25), aac}),
       "", ""},
      {"avc in matroska", Facts("matroska,webm", {Video("h264", kMain, 31, 1280, 720, 25), aac}),
       "", ""},
  };
  // Collects every listed profile name and fails on any name listed twice, so that each profile a
  // case receives can be checked against the list.
  std::set<std::string> known;
  for (const DlnaProfile& profile : AllDlnaProfiles()) {
    EXPECT_TRUE(known.insert(profile.name).second) << "twice: " << profile.name;
  }
  for (const Case& c : cases) {
    // Labels every failure inside this iteration with the case's description, since the table has
    // no other identifier.
    SCOPED_TRACE(c.what);
    DlnaProfile profile = DlnaProfileOf(c.facts);
    EXPECT_EQ(profile.name, c.profile);
    EXPECT_EQ(profile.mime, c.mime);
    if (!profile.name.empty()) {
      EXPECT_EQ(known.count(profile.name), 1u);
    }
  }
}

// What each view makes of a file: the flat views by the extension's table,
// with a profile only where the table claims one and only the true one;
// the full views by the contents.
TEST(MediaIdentity, FlatByTheTableFullByTheContents) {
  // One set of facts goes through both views under several extensions. The flat answer follows the
  // extension: an MP3 named .aac gets the .aac row's application/octet-stream and a bare
  // object.item, while the full view reports MP3 and musicTrack whatever the name.
  const MediaFacts mp3 = Facts("mp3", {Audio("mp3", 44100, 2, 128000)});
  const MediaFacts big_jpeg = Picture("jpeg", 4000, 3000);
  const MediaFacts avc = Mp4("isom", {Video("h264", kMain, 31, 1280, 720, 25),
                                      Audio("aac", 48000, 2, 128000, "LC")});
  const MediaFacts pal = Facts("mpeg", {Video("mpeg2video", kMain, 8, 720, 576, 25),
                                        Audio("ac3", 48000, 2, 192000)});
  // No streams, only a size of 100. Under .mp3 both views are expected to refuse it as not media,
  // yet under .pcm both still report LPCM raw samples.
  MediaFacts nothing;
  nothing.size = 100;
  // Flat views give plain audioItem and imageItem classes where full views give musicTrack and
  // photo, while video gets videoItem in both. A .mkv name is refused by the flat view with its
  // own reason, not the one given for empty facts.
  struct Case {
    const char* what;
    MediaFacts facts;
    const char* ext;
    const char* flat;  // "kind mime profile class", or the error
    const char* full;
  } cases[] = {
      {"mp3", mp3, ".mp3", "audio audio/mpeg MP3 object.item.audioItem",
       "audio audio/mpeg MP3 object.item.audioItem.musicTrack"},
      {"mp3 named as aac", mp3, ".aac", "audio application/octet-stream - object.item",
       "audio audio/mpeg MP3 object.item.audioItem.musicTrack"},
      {"mp3 named as video", mp3, ".avi", "video application/octet-stream - object.item.videoItem",
       "audio audio/mpeg MP3 object.item.audioItem.musicTrack"},
      {"large photo", big_jpeg, ".jpg", "image image/jpeg JPEG_LRG object.item.imageItem",
       "image image/jpeg JPEG_LRG object.item.imageItem.photo"},
      {"jpeg named as png", big_jpeg, ".png", "image image/png - object.item.imageItem",
       "image image/jpeg JPEG_LRG object.item.imageItem.photo"},
      {"h.264 mp4", avc, ".mp4", "video video/mp4 AVC_MP4_MP_HD_720p_AAC object.item.videoItem",
       "video video/mp4 AVC_MP4_MP_HD_720p_AAC object.item.videoItem"},
      {"mp4 named as mkv", avc, ".mkv", "not a media file",
       "video video/mp4 AVC_MP4_MP_HD_720p_AAC object.item.videoItem"},
      {"pal dvd", pal, ".mpg", "video video/mpeg MPEG_PS_PAL object.item.videoItem",
       "video video/mpeg MPEG_PS_PAL object.item.videoItem"},
      {"pal dvd as .mpeg", pal, ".mpeg", "video application/octet-stream - object.item.videoItem",
       "video video/mpeg MPEG_PS_PAL object.item.videoItem"},
      {"raw samples", nothing, ".pcm",
       "audio audio/L16;rate=44100;channels=2 LPCM object.item.audioItem",
       "audio audio/L16;rate=44100;channels=2 LPCM object.item.audioItem.musicTrack"},
      {"not media", nothing, ".mp3", "not media", "not media"},
  };
  // Turns one result into the compared text. It gives the status reason on failure, otherwise
  // kind, MIME type, the profile or - when it is empty, and the class text from
  // CdsMediaClass_ToText.
  auto text = [](const Status& status, const MediaFormat& format) {
    if (!status) return status.reason();
    return format.kind + " " + format.mime + " " + (format.profile.empty() ? "-" : format.profile) +
           " " + CdsMediaClass_ToText(format.media_class);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each view fills a MediaFormat of its own, so nothing one view sets can show up in the
    // other's check.
    MediaFormat flat, full;
    EXPECT_EQ(text(IdentifyFlat(c.facts, c.ext, &flat), flat), c.flat);
    EXPECT_EQ(text(IdentifyFull(c.facts, c.ext, &full), full), c.full);
  }
}

// Only the last extension counts, in any case: archive.tar.mpeg is video and song.mp3.bak nothing.
// The flat view refuses names the full view takes, such as .jpeg, .3gp, .flac, .mkv, .m2ts and
// .webp. README, .txt and .srt are refused by both.
TEST(MediaIdentity, NamesTheViewsTakeIn) {
  struct Case {
    const char* name;
    const char* flat;  // kind, or "" not taken in
    const char* full;
  } cases[] = {
      {"a.MP3", "audio", "audio"},      {"archive.tar.mpeg", "video", "video"},
      {"photo.jpeg", "", "image"},      {"clip.3gp", "", "video"},
      {"Song.FLAC", "", "audio"},       {"film.mkv", "", "video"},
      {"show.m2ts", "", "video"},       {"pic.webp", "", "image"},
      {"README", "", ""},               {"notes.txt", "", ""},
      {"song.mp3.bak", "", ""},         {"Movie.srt", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaFileName flat, full;
    // A refused name is compared as an empty kind, matching the empty entries of the table.
    EXPECT_EQ(ParseMediaFileName(c.name, &flat, Views::kFlat) ? flat.kind : "", c.flat);
    EXPECT_EQ(ParseMediaFileName(c.name, &full, Views::kFull) ? full.kind : "", c.full);
  }
  // A name starting with ._ is hidden, and so is a file under a dot-folder below the root, such as
  // .Trash. Dots in the root path itself or inside a folder name like a.b do not hide, and with an
  // empty root /x/.y is expected not hidden.
  EXPECT_TRUE(IsHiddenFile("._song.mp3", "/music", "/music"));
  EXPECT_TRUE(IsHiddenFile("song.mp3", "/music/.Trash/a", "/music"));
  EXPECT_FALSE(IsHiddenFile("song.mp3", "/home/.local/music/a", "/home/.local/music"));
  EXPECT_FALSE(IsHiddenFile("song.mp3", "/music/a.b", "/music"));
  EXPECT_FALSE(IsHiddenFile("song.mp3", "/x/.y", ""));
}

// Each profile must appear as http-get:*:mime:DLNA.ORG_PN=name followed by a comma. The comma
// makes the name match whole, so AAC_ISO is not found merely as the start of AAC_ISO_320.
TEST(MediaIdentity, TheFullSourceListNamesEveryProfileOnce) {
  const std::string list = FullSourceProtocolInfo();
  for (const DlnaProfile& profile : AllDlnaProfiles()) {
    const std::string entry = "http-get:*:" + profile.mime + ":DLNA.ORG_PN=" + profile.name;
    EXPECT_NE(list.find(entry + ","), std::string::npos) << entry;
  }
  // Besides the profile entries, the list must carry the LPCM entry with its rate and channels,
  // and a subtitle entry whose last field is a wildcard.
  EXPECT_NE(list.find("http-get:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM,"),
            std::string::npos);
  EXPECT_NE(list.find("http-get:*:text/srt:*"), std::string::npos);
  // Two commas in a row would mean an empty entry, which must never appear.
  EXPECT_EQ(list.find(",,"), std::string::npos);
}

}  // namespace
