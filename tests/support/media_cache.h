// Test support: media files made with the ffmpeg program once per build tree.
// Every test case runs in a process of its own, so files made in a suite's
// set-up would be made again for each of its cases; made once and copied,
// they cost a copy.
#pragma once

#include <string>

namespace dmstest {

// Puts into `folder` the file `name` that `ffmpeg <ffmpeg_args> <file>`
// writes. The first call for those arguments in the build tree runs ffmpeg
// and keeps the file; later calls, from any process, copy it. False when
// ffmpeg fails.
bool MakeMedia(const std::string& folder, const std::string& name, const std::string& ffmpeg_args);

}  // namespace dmstest
