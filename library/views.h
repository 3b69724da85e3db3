// The two servers the settings file's Views key chooses between.
//
// Flat: the three lists "audio", "video" and "image" with the files and the
// answers the server has always given (its fixed extension table decides
// which files are added and how they are typed), mended only where an answer
// was false. Full: every common format identified by its contents, tag
// titles and the other facts of a file, album art, subtitles and, later,
// folder, music and photo views.
//
// Start-up reads the key once and hands the value to the library and the
// content directory; nothing below reads the settings file.
#pragma once

#include <string_view>

enum class Views { kFlat, kFull };

// "flat" and "full", ASCII letter case ignored. False for any other text;
// *views is then left as it was.
bool ParseViews(std::string_view text, Views* views);

// "flat" or "full".
const char* ViewsName(Views views);
