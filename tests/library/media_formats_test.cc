/*
 * Checks the extension tables, protocol-info serialization, the bit layout of CDS media classes
 * and the defaults of new media objects, each against fixed expected values.
 */
#include "library/media_formats.h"

#include <gtest/gtest.h>

#include "media/cds_media_object.h"

namespace {

// Every expected DLNA.ORG_FLAGS value ends in these 24 zeros after eight significant hex digits,
// making 32 digits in all.
const std::string kZeros24(24, '0');

// Extensions match with or without the leading dot and in any case, so JPG and .jpg give one text.
// Audio and video rows expect flags 01700000 and image rows 00F00000. The .aac and .asx rows,
// which have no profile, expect 00700000.
TEST(BuildProtocolInfo, WorkedTexts) {
  struct Case {
    const char* ext;
    std::string expected;
  } cases[] = {
      {".mp3", "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000" + kZeros24},
      {"JPG", "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=00F00000" + kZeros24},
      {".jpg", "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=00F00000" + kZeros24},
      {".avi", "http-get:*:application/octet-stream:DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000" + kZeros24},
      {".aac", "http-get:*:application/octet-stream:DLNA.ORG_OP=01;DLNA.ORG_FLAGS=00700000" + kZeros24},
      {".asx", "http-get:*:audio/x-ms-asx:DLNA.ORG_OP=01;DLNA.ORG_FLAGS=00700000" + kZeros24},
      {".mp4", "http-get:*:video/mp4:DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000" + kZeros24},
      {".PNG", "http-get:*:image/png:DLNA.ORG_PN=PNG_LRG;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=00F00000" + kZeros24},
      {".pcm", "http-get:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000" + kZeros24},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildProtocolInfo(c.ext), c.expected) << c.ext;
}

TEST(ExtensionTables, LookupRules) {
  // mpg is in the table but .mpeg is not, so .mpeg falls back to application/octet-stream. A null
  // extension yields null, not the fallback.
  EXPECT_STREQ(GetMimeType(".JPEG"), "image/jpeg");
  EXPECT_STREQ(GetMimeType("mpg"), "video/mpeg");
  EXPECT_STREQ(GetMimeType(".mpeg"), "application/octet-stream");
  EXPECT_STREQ(GetMimeType(".xyz"), "application/octet-stream");
  EXPECT_EQ(GetMimeType(nullptr), nullptr);
  EXPECT_STREQ(GetDLNAProfile(".mpg"), "MPEG_PS_NTSC");
  EXPECT_STREQ(GetDLNAProfile(".asf"), "MPEG4_P2_ASF_SP_G726");
  EXPECT_STREQ(GetDLNAProfile(".didls"), "DIDL_S");
  EXPECT_STREQ(GetDLNAProfile(".mp4"), "");
  EXPECT_STREQ(GetDLNAProfile(".gif"), "");
  // These values follow the layout checked in the CdsMediaClass test: 0xA000 is item 0x8000 plus 8
  // << 10, the audioItem level. 0xB000 adds 12 << 10 for videoItem, and a bare 0x8000 is what
  // unknown and empty extensions get.
  EXPECT_EQ(GetMediaClass(".3gp"), 0xA000u);
  EXPECT_EQ(GetMediaClass(".wmv"), 0xB000u);
  EXPECT_EQ(GetMediaClass(".didls"), 0xA800u);
  EXPECT_EQ(GetMediaClass(".asx"), 0x5000u);
  EXPECT_EQ(GetMediaClass(".txt"), 0x8000u);
  EXPECT_EQ(GetMediaClass(""), 0x8000u);
  // Longer than 30 characters matches nothing, even with a known tail.
  std::string long_ext = "." + std::string(29, 'a') + "mp3";
  EXPECT_EQ(GetMediaClass(long_ext.c_str()), 0x8000u);
  EXPECT_STREQ(GetMimeType(long_ext.c_str()), "application/octet-stream");
  std::string ext30 = "." + std::string(29, 'q');
  EXPECT_STREQ(GetMimeType(ext30.c_str()), "application/octet-stream");
}

TEST(DLNAProtocolInfoSerialize, ProtocolsVersionsAndParameters) {
  // At version 1.5 the expected flags 80100000 hold the sender-paced bit, taken from the lowest
  // bit of SenderPaced, plus the 1.5 bit.
  DLNAProtocolInfo rtsp;
  rtsp.Protocol = 2;
  rtsp.TimeSeek = 1;
  rtsp.RangeSeek = 1;
  rtsp.MimeType = "video/mpeg";
  rtsp.DlnaMajorVersion = 1;
  rtsp.DlnaMinorVersion = 5;
  rtsp.SenderPaced = 3;  // only the lowest bit counts
  EXPECT_EQ(DLNAProtocolInfo_Serialize(rtsp),
            "rtsp-rtp-udp:*:video/mpeg:DLNA.ORG_OP=01;DLNA.ORG_FLAGS=80100000" + kZeros24);

  // At version 1.4 the expected text has DLNA.ORG_OP=00 and 32 zero flag digits, although three
  // mode fields are set.
  DLNAProtocolInfo old;
  old.Protocol = 1;
  old.MimeType = "audio/mpeg";
  old.DlnaMajorVersion = 1;
  old.DlnaMinorVersion = 4;
  old.StreamingMode = old.BackgroundMode = old.HttpStalling = 1;
  EXPECT_EQ(DLNAProtocolInfo_Serialize(old),
            "http-get:*:audio/mpeg:DLNA.ORG_OP=00;DLNA.ORG_FLAGS=" + std::string(32, '0'));

  // Protocol 7 gives an empty protocol name and no OP field appears. CI 5 is written as 1,
  // MaxSpeed 2 and 5 as 2.5, and play speeds are comma-joined. Of the further parameters,
  // DLNA.ORG_PN is dropped in favour of Profile, while X.ORG_A follows the flags.
  DLNAProtocolInfo full;
  full.Protocol = 7;
  full.MimeType = "x/y";
  full.Profile = "P";
  full.PlaySpeeds = {"-2", "2"};
  full.ConversionIndicator = 5;
  full.MaxSpeedMajor = 2;
  full.MaxSpeedMinor = 5;
  full.DlnaMajorVersion = 1;
  full.DlnaMinorVersion = 6;  // later than 1.5: flags written, no 1.5 bit
  full.LimitedRangeSeek = 1;
  full.FurtherParameters = {{"DLNA.ORG_PN", "ignored"}, {"X.ORG_A", "1"}};
  EXPECT_EQ(DLNAProtocolInfo_Serialize(full),
            ":*:x/y:DLNA.ORG_PN=P;DLNA.ORG_PS=-2,2;DLNA.ORG_CI=1;DLNA.ORG_MAXSP=2.5;"
            "DLNA.ORG_FLAGS=20000000" +
                kZeros24 + ";X.ORG_A=1");

  auto* heap = new DLNAProtocolInfo(full);
  DLNAProtocolInfo_Destroy(heap);  // ASan checks the ownership
}

TEST(CdsMediaClass, TextsAndValidity) {
  // These texts show bits 10 to 13 as the first level (5 storageFolder, 8 audioItem, 9 imageItem,
  // 12 videoItem) and bits 6 to 9 as the next (8 musicTrack); for example, 0xA400 is 0x8000 plus 9
  // << 10.
  EXPECT_EQ(CdsMediaClass_ToText(0x5400), "object.container.storageFolder");
  EXPECT_EQ(CdsMediaClass_ToText(0xA400), "object.item.imageItem");
  EXPECT_EQ(CdsMediaClass_ToText(0x4000), "object.container");
  EXPECT_EQ(CdsMediaClass_ToText(0x8000 | (8 << 10) | (8 << 6)), "object.item.audioItem.musicTrack");
  // Levels combine freely.
  EXPECT_EQ(CdsMediaClass_ToText(0x4000 | (12 << 10)), "object.container.videoItem");
  // 0xC000 sets both top bits. 0x7400 is a container with first level 13. 0x4340 is a container
  // with an empty first level but a second level of 13.
  EXPECT_EQ(CdsMediaClass_Validate(0xC000), -2);
  EXPECT_EQ(CdsMediaClass_Validate(0x7400), -3);
  EXPECT_EQ(CdsMediaClass_Validate(0x4340), -4);
  EXPECT_EQ(CdsMediaClass_Validate(0xB000), 0);
  EXPECT_TRUE(CdsMediaClass_IsContainer(0x5400));
  EXPECT_FALSE(CdsMediaClass_IsContainer(0xA000));
}

TEST(CdsMediaObject, NewReleaseAndResources) {
  CdsMediaObject* object = CdsMediaObject_New();
  EXPECT_EQ(object->media_class, 0u);
  EXPECT_FALSE(object->title.has_value());
  CdsMediaResource first = CdsMediaResource_New();
  EXPECT_EQ(first.resume_upload, 0);
  EXPECT_EQ(first.size, -1);
  EXPECT_EQ(first.duration, -1);
  EXPECT_EQ(first.resolution_x, -1);
  EXPECT_FALSE(first.url.has_value());
  first.url = "a";
  CdsMediaResource second = CdsMediaResource_New();
  second.url = "b";
  CdsMediaObject_AppendResource(object, first);
  CdsMediaObject_AppendResource(object, second);
  ASSERT_EQ(object->resources.size(), 2u);
  EXPECT_EQ(object->resources[0].url, "a");
  EXPECT_EQ(object->resources[1].url, "b");
  // One release frees a fresh object (ASan reports a leak otherwise).
  CdsMediaObject_Release(object);
  CdsMediaObject_Release(nullptr);
}

}  // namespace
