// Test support: a small home library as users have them, made with ffmpeg
// (through the media cache) in a folder of the test's: tagged MP3s with and
// without cover art and a folder picture beside them, FLAC, M4A, ADTS AAC,
// Ogg Vorbis, Opus, AIFF, WAV, WMA; H.264 in MKV, MP4 (main, high and
// baseline profile), MOV and transport streams (.ts, .m2ts), VP9 in WebM,
// MPEG-4 in AVI, a PAL DVD program stream, subtitles beside one video;
// JPEG photos with Exif date and orientation, PNG, GIF, WebP, a ".jpeg";
// names with accents, CJK and 200 characters; files whose contents
// contradict their names; and the junk of real disks: macOS "._" files, a
// hidden folder, an empty file, text and noise named like media.
#pragma once

#include <string>
#include <vector>

namespace dmstest {

// What a file of the library is and how the server is to take it.
struct LibraryFile {
  enum class Role {
    kMedia,     // listed
    kAlbumArt,  // a folder picture: album art in the full views, a photo in the flat ones
    kSubtitle,  // announced with its video in the full views
    kHidden,    // junk, counted "hidden"
    kEmpty,     // junk, counted "empty"
    kNotMedia,  // junk, counted "not media"
  };
  std::string path;  // below the library folder
  Role role = Role::kMedia;
  bool flat = false;   // its extension is one the flat views take in
  std::string kind;    // "audio", "video" or "image" by its contents
  // The MIME type the full views give it when the checker names no DLNA
  // profile for it (with own_profile: that profile's MIME type).
  std::string mime;
  // For families the checker's profile set lacks: the profile the file's
  // streams fit by that profile's published constraints. Empty: the
  // checker decides.
  std::string own_profile;
  // Tags the full views show; empty when the file has none.
  std::string title;
  std::string artist;
  std::string album;
  int track = 0;
};

// Makes the library in `folder` (which must exist); false when ffmpeg
// failed. *files lists every file made, media and junk.
bool MakeRealisticLibrary(const std::string& folder, std::vector<LibraryFile>* files);

}  // namespace dmstest
