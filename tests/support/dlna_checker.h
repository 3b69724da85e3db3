// Test support: the independent DLNA profile checker, gupnp-dlna-info
// (Debian's gupnp-dlna-tools, reading files with GStreamer), as the judge of
// the profiles the server announces. It takes about half a second a file;
// callers run several at once.
//
// Where the checker cannot see what its profiles ask for, it is helped in
// ways that keep its verdict its own:
//  - GStreamer's parsers of MPEG-2 video and of ADTS AAC report no bit rate
//    before the checker decides, and its strict profiles need one, so it
//    names none for any such file; its relaxed profiles, which leave the
//    bit rate out, are asked then.
//  - With an Info (Xing) frame at the start of an MP3, which LAME and
//    ffmpeg write, GStreamer reports no bit rate either; the checker then
//    judges a copy of the same frames without it.
#pragma once

#include <string>

namespace dmstest {

struct CheckerVerdict {
  std::string profile;  // empty: no profile fits
  std::string mime;     // the profile's MIME type
  std::string how;      // "strict", "relaxed" or "strict, without the Info frame"
};

// True when gupnp-dlna-info can be run.
bool DlnaCheckerInstalled();

// The checker's verdict on the file. scratch_folder holds the copy of an
// MP3 (mpeg_audio: the file holds MPEG audio).
CheckerVerdict JudgeDlnaProfile(const std::string& path, bool mpeg_audio,
                                const std::string& scratch_folder);

}  // namespace dmstest
