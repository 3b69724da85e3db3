// e2e-library FOLDER: makes the realistic home library
// (tests/support/realistic_library.h) in FOLDER for the end-to-end scripts,
// which cannot call the C++ test support themselves, and prints one line
// per file made, its fields parted by tabs:
//   path  role  kind  title  artist  album  track
// role is media, album-art, subtitle, hidden, empty or not-media. Exit
// status 0, or 1 when the library could not be made.
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/realistic_library.h"

namespace {

const char* RoleName(dmstest::LibraryFile::Role role) {
  using Role = dmstest::LibraryFile::Role;
  switch (role) {
    case Role::kMedia: return "media";
    case Role::kAlbumArt: return "album-art";
    case Role::kSubtitle: return "subtitle";
    case Role::kHidden: return "hidden";
    case Role::kEmpty: return "empty";
    case Role::kNotMedia: return "not-media";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: e2e-library FOLDER\n");
    return 64;
  }
  std::vector<dmstest::LibraryFile> files;
  if (!dmstest::MakeRealisticLibrary(argv[1], &files)) {
    std::fprintf(stderr, "e2e-library: ffmpeg failed\n");
    return 1;
  }
  for (const dmstest::LibraryFile& file : files) {
    std::printf("%s\t%s\t%s\t%s\t%s\t%s\t%d\n", file.path.c_str(), RoleName(file.role),
                file.kind.c_str(), file.title.c_str(), file.artist.c_str(), file.album.c_str(),
                file.track);
  }
  return 0;
}
