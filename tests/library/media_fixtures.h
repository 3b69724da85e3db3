// Real media files for the library tests, made with the ffmpeg program once
// per build tree and shared read-only by every test process (each test case
// runs in a process of its own, so regenerating per process would be slow).
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#ifndef DMS_BIN_DIR
#error "DMS_BIN_DIR must name the build's bin folder"
#endif

namespace libtest {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Runs a shell command quietly; true on exit status 0.
inline bool Run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The folder with the fixtures:
//   tagged.mp3   3 s, artist/album/genre/composer tags, no cover art
//   cover.mp3    2 s, tags and a 300x300 JPEG front cover
//   photo.jpg    4000x3000
//   picture.png  640x480
//   movie.mp4    H.264 320x240 + AAC, 2 s, fades in from black
//   cut.mp3      tagged.mp3 cut off after 3000 bytes
//   broken.jpg   photo.jpg with its compressed body overwritten by junk
//   junk.mp4     bytes that are no media at all
//   image.bmp, image.tif (160x90), anim.gif (160x90, 1 s), tone.wav (1 s),
//   clip.mpg (MPEG-2 program stream), clip.avi (MPEG-4 part 2), clip.wmv
//   (all 176x144, 1 s)
inline const std::string& FixtureDir() {
  static const std::string dir = [] {
    std::string final_dir = std::string(DMS_BIN_DIR) + "/../tests/library-fixtures-v3";
    if (Exists(final_dir + "/done")) return final_dir;
    // Test processes start in parallel: one makes the files while the others
    // wait for it.
    struct Lock {
      int fd;
      ~Lock() {
        if (fd >= 0) ::close(fd);  // closing releases the flock
      }
    } lock{::open((final_dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)};
    if (lock.fd >= 0) ::flock(lock.fd, LOCK_EX);
    if (Exists(final_dir + "/done")) return final_dir;
    // Made beside the final folder so that the rename below is atomic.
    std::string tmpl = final_dir + "-tmp-XXXXXX";
    std::string tmp = mkdtemp(tmpl.data());
    const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    const std::string tags =
        " -metadata artist='Ann \"Quote\" O'\\''Neil' -metadata album='Blue Album'"
        " -metadata genre=Jazz -metadata composer='Cole Porter' -metadata title=Song ";
    bool ok = Run(ff + "-f lavfi -i sine=frequency=440:duration=3 -c:a libmp3lame -b:a 64k" +
                  tags + "'" + tmp + "/tagged.mp3'") &&
              Run(ff + "-f lavfi -i testsrc=size=300x300 -frames:v 1 '" + tmp + "/cover.jpg'") &&
              Run(ff + "-f lavfi -i sine=frequency=660:duration=2 -i '" + tmp +
                  "/cover.jpg' -map 0 -map 1 -c:a libmp3lame -b:a 64k -c:v copy -id3v2_version 3"
                  " -metadata:s:v comment='Cover (front)'" +
                  tags + "'" + tmp + "/cover.mp3'") &&
              Run(ff + "-f lavfi -i testsrc2=size=4000x3000 -frames:v 1 -q:v 4 '" + tmp +
                  "/photo.jpg'") &&
              Run(ff + "-f lavfi -i testsrc=size=640x480 -frames:v 1 '" + tmp + "/picture.png'") &&
              Run(ff + "-f lavfi -i testsrc=size=320x240:rate=10:duration=2 -f lavfi"
                       " -i sine=duration=2 -vf fade=in:0:2 -c:v libx264 -preset ultrafast"
                       " -pix_fmt yuv420p -c:a aac -shortest '" +
                  tmp + "/movie.mp4'");
    for (const char* still : {"image.bmp", "image.tif"}) {
      ok = ok && Run(ff + "-f lavfi -i testsrc=size=160x90 -frames:v 1 '" + tmp + "/" + still + "'");
    }
    ok = ok &&
         Run(ff + "-f lavfi -i testsrc=size=160x90:rate=5:duration=1 '" + tmp + "/anim.gif'") &&
         Run(ff + "-f lavfi -i sine=duration=1 '" + tmp + "/tone.wav'");
    for (const char* clip : {"clip.mpg", "clip.avi", "clip.wmv"}) {
      ok = ok && Run(ff + "-f lavfi -i testsrc=size=176x144:rate=25:duration=1 -f lavfi"
                          " -i sine=duration=1 -shortest '" + tmp + "/" + clip + "'");
    }
    if (!ok) {
      ADD_FAILURE() << "ffmpeg could not make the media fixtures in " << tmp;
      return tmp;
    }
    std::string mp3 = ReadAll(tmp + "/tagged.mp3");
    WriteAll(tmp + "/cut.mp3", mp3.substr(0, 3000));
    std::string jpg = ReadAll(tmp + "/photo.jpg");
    for (size_t i = jpg.size() / 3; i < jpg.size() * 2 / 3; ++i) {
      jpg[i] = static_cast<char>((i * 7919) & 0xFF);
    }
    WriteAll(tmp + "/broken.jpg", jpg);
    std::string junk(20000, '\0');
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 2654435761u) >> 13);
    WriteAll(tmp + "/junk.mp4", junk);
    WriteAll(tmp + "/done", "");
    // Another test process may have won the race; its folder serves as well.
    if (::rename(tmp.c_str(), final_dir.c_str()) != 0) {
      Run("rm -rf '" + tmp + "'");
    }
    return final_dir;
  }();
  return dir;
}

inline std::string Fixture(const std::string& name) { return FixtureDir() + "/" + name; }

// An MP3 file with an ID3v2.4 tag of UTF-8 text frames (id, bytes as they
// are, whatever they hold) in place of the tag of the fixture tagged.mp3.
inline std::string Id3v24Tagged(const std::vector<std::pair<std::string, std::string>>& frames) {
  auto syncsafe = [](size_t n) {
    return std::string{static_cast<char>((n >> 21) & 0x7F), static_cast<char>((n >> 14) & 0x7F),
                       static_cast<char>((n >> 7) & 0x7F), static_cast<char>(n & 0x7F)};
  };
  std::string mp3 = ReadAll(Fixture("tagged.mp3"));
  size_t old_tag = 0;
  if (mp3.size() > 10 && mp3.compare(0, 3, "ID3") == 0) {
    old_tag = 10 + ((static_cast<size_t>(mp3[6]) << 21) | (static_cast<size_t>(mp3[7]) << 14) |
                    (static_cast<size_t>(mp3[8]) << 7) | static_cast<size_t>(mp3[9]));
  }
  std::string body;
  for (const auto& [id, text] : frames) {
    std::string content = "\x03" + text;  // encoding: UTF-8
    body += id + syncsafe(content.size()) + std::string(2, '\0') + content;
  }
  return "ID3\x04" + std::string(2, '\0') + syncsafe(body.size()) + body + mp3.substr(old_tag);
}

// A megabyte of the control characters U+0001 to U+001F, over and over.
inline std::string ControlCharacters(size_t size = 1 << 20) {
  std::string text(size, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(1 + i % 31);
  return text;
}

}  // namespace libtest
