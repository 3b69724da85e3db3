// DLNA media format profiles (DLNA.ORG_PN) from the facts of a file: the
// profile its container and streams fit, with the MIME type that profile
// goes with, or none. A profile is a promise to the renderer about codecs,
// sizes, frame rates and bit rates; a file is given one only when its
// probed streams keep every part of that promise that the facts can show,
// and none when something is unknown or beyond it.
//
// Covered: JPEG_TN/SM/MED/LRG (and the two icon sizes), PNG_TN/LRG, MP3,
// MP3X, the AAC profiles in MP4 and ADTS (AAC_ISO_320, AAC_ISO,
// AAC_MULT5_ISO, HEAAC_L2_ISO and their ADTS forms), WMA (WMABASE, WMAFULL,
// WMAPRO), WMV (WMVMED_BASE, WMVMED_FULL, WMVHIGH_FULL), MPEG-2 program
// streams (MPEG_PS_PAL, MPEG_PS_NTSC) and transport streams (MPEG_TS_SD_EU,
// MPEG_TS_SD_NA, MPEG_TS_HD_NA), H.264 in MP4 (AVC_MP4_BL_*, _MP_SD_*,
// _MP_HD_*, _HP_HD_*) and in transport streams (AVC_TS_MP_SD_*,
// AVC_TS_MP_HD_*, AVC_TS_HP_*_MPEG1_L2), each transport stream profile in
// its three packet forms (188-byte "_ISO", 192-byte with time stamps "_T",
// 192-byte with zero time stamps).
#pragma once

#include <string>
#include <vector>

#include "library/media_facts.h"

struct DlnaProfile {
  std::string name;  // "JPEG_MED"; empty: none
  std::string mime;  // the MIME type the profile is announced with
};

// The profile the file fits; an empty name when it fits none.
DlnaProfile DlnaProfileOf(const MediaFacts& facts);

// Every profile DlnaProfileOf can give, each once, with its MIME type.
const std::vector<DlnaProfile>& AllDlnaProfiles();

// The profile of a JPEG picture of this size (no icon sizes: for pictures
// the server makes, such as thumbnails); empty beyond 4096x4096.
std::string JpegProfileOfSize(int width, int height);
