/*
 * Builds a test media library in a folder. Plan lists each file with what a test should expect of
 * it (role, kind, MIME type, tags, own profile) and how to get its bytes: either ffmpeg arguments
 * or literal contents. MakeRealisticLibrary walks the plan in order, makes each parent folder,
 * writes literal contents directly, passes ffmpeg arguments to MakeMedia, and appends each
 * LibraryFile to the caller's list once its file is made. At the end it rewrites one planned photo
 * with Exif data, so that photo must come from the plan.
 */
#include "tests/support/realistic_library.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/library/exif_jpeg.h"
#include "tests/support/media_cache.h"
#include "tests/support/process.h"

namespace dmstest {

namespace {

namespace fs = std::filesystem;
using Role = LibraryFile::Role;

// Sources for ffmpeg.
const std::string kSine3 = "-f lavfi -i sine=frequency=440:duration=3 ";
// Gives a 48000 Hz rate for the Opus file, where kSine3 leaves the rate to the generator.
const std::string kSine48 = "-f lavfi -i sine=frequency=440:duration=2:sample_rate=48000 ";

// Two lavfi inputs, a test picture and a tone of the same length, so every video gets a sound
// stream; callers add -shortest to stop at the shorter one. Example: Video("640x360", "25", 2)
// asks for 2 seconds at 25 frames a second.
std::string Video(const std::string& size, const std::string& rate, double seconds) {
  std::ostringstream args;
  args << "-f lavfi -i testsrc2=size=" << size << ":rate=" << rate << ":duration=" << seconds
       << " -f lavfi -i sine=duration=" << seconds << ":sample_rate=48000 ";
  return args.str();
}

std::string H264(const std::string& profile) {
  // yuv420p is the pixel format the baseline, main and high profiles accept, so the encoder cannot
  // pick one they reject.
  return "-c:v libx264 -profile:v " + profile + " -preset veryfast -pix_fmt yuv420p ";
}

std::string Tags(const LibraryFile& file) {
  std::string args;
  // Empty values add nothing, so an untagged file gets no -metadata at all. Values go inside
  // single quotes because MakeMedia's command passes through a shell, which keeps spaces in a
  // title inside one argument.
  auto add = [&args](const char* key, const std::string& value) {
    if (!value.empty()) args += std::string(" -metadata ") + key + "='" + value + "'";
  };
  add("title", file.title);
  add("artist", file.artist);
  add("album_artist", file.artist);
  add("album", file.album);
  // Example: track 2 is written as track=2/10.
  if (file.track > 0) args += " -metadata track=" + std::to_string(file.track) + "/10";
  // Only files with an album also get a genre and a date.
  if (!file.album.empty()) args += " -metadata genre=Jazz -metadata date=2019";
  return args + " ";
}

// One plan entry: ffmpeg when it is non-empty, otherwise contents.
struct Made {
  LibraryFile file;
  std::string ffmpeg;  // arguments; empty: `contents` are written instead
  std::string contents;
};

LibraryFile File(const std::string& path, Role role, bool flat, const std::string& kind,
                 const std::string& mime, const std::string& own_profile = "") {
  LibraryFile file;
  file.path = path;
  file.role = role;
  file.flat = flat;
  file.kind = kind;
  file.mime = mime;
  file.own_profile = own_profile;
  return file;
}

LibraryFile Tagged(LibraryFile file, const std::string& title, const std::string& artist,
                   const std::string& album, int track) {
  file.title = title;
  file.artist = artist;
  file.album = album;
  file.track = track;
  return file;
}

std::vector<Made> Plan() {
  std::vector<Made> plan;
  // Both helpers append in call order, and MakeRealisticLibrary keeps that order in the caller's
  // list.
  auto media = [&plan](LibraryFile file, std::string ffmpeg) {
    plan.push_back(Made{std::move(file), std::move(ffmpeg), ""});
  };
  auto written = [&plan](LibraryFile file, std::string contents) {
    plan.push_back(Made{std::move(file), "", std::move(contents)});
  };
  const std::string album = "Music/Ann Artist/Blue Album/";
  LibraryFile intro = Tagged(File(album + "01 Intro.mp3", Role::kMedia, true, "audio", "audio/mpeg"),
                             "Intro", "Ann Artist", "Blue Album", 1);
  // The tone and one 300x300 frame are mapped together, and the frame is stored as an attached
  // picture, so the MP3 carries embedded cover art beside its ID3v2.3 tags.
  media(intro, kSine3 + "-f lavfi -i testsrc=size=300x300:duration=1 -map 0 -map 1 -frames:v 1 "
               "-c:a libmp3lame -b:a 128k -c:v mjpeg -disposition:v attached_pic "
               "-id3v2_version 3" + Tags(intro));
  LibraryFile evasion =
      Tagged(File(album + "02 \xC3\x89vasion.mp3", Role::kMedia, true, "audio", "audio/mpeg"),
             "\xC3\x89vasion", "Ann Artist", "Blue Album", 2);
  media(evasion, kSine3 + "-c:a libmp3lame -b:a 128k -id3v2_version 3" + Tags(evasion));
  media(File(album + "cover.jpg", Role::kAlbumArt, true, "image", "image/jpeg"),
        "-f lavfi -i testsrc2=size=500x500 -frames:v 1");
  // What macOS leaves beside a file on a shared disk: resource fork bytes.
  written(File(album + "._01 Intro.mp3", Role::kHidden, true, "", ""),
          std::string("\x00\x05\x16\x07\x00\x02\x00\x00Mac OS X        ", 24) +
              std::string(4000, '\x00'));

  const std::string live = "Music/Bob Band/Live/";
  LibraryFile opening = Tagged(File(live + "01 Opening.flac", Role::kMedia, false, "audio",
                                    "audio/flac"),
                               "Opening", "Bob Band", "Live", 1);
  media(opening, kSine3 + "-c:a flac" + Tags(opening));
  LibraryFile encore = Tagged(File(live + "02 Encore.m4a", Role::kMedia, false, "audio",
                                   "audio/mp4"),
                              "Encore", "Bob Band", "Live", 2);
  media(encore, kSine3 + "-c:a aac -b:a 128k" + Tags(encore));
  media(File(live + "Folder.png", Role::kAlbumArt, true, "image", "image/png"),
        "-f lavfi -i testsrc=size=300x300 -frames:v 1");

  const std::string misc = "Music/Misc/";
  media(File(misc + "mono.mp3", Role::kMedia, true, "audio", "audio/mpeg"),
        "-f lavfi -i sine=frequency=300:duration=2 -c:a libmp3lame -b:a 128k");
  media(File(misc + "lowrate.mp3", Role::kMedia, true, "audio", "audio/mpeg"),
        "-f lavfi -i sine=duration=2:sample_rate=22050 -ac 2 -c:a libmp3lame -b:a 64k");
  media(File(misc + "radio.aac", Role::kMedia, true, "audio", "audio/aac"),
        kSine3 + "-ac 2 -c:a aac -b:a 128k -f adts");
  // An MP3 named as AAC: the contents decide.
  media(File(misc + "Misnamed.aac", Role::kMedia, true, "audio", "audio/mpeg"),
        kSine3 + "-c:a libmp3lame -b:a 128k -f mp3");
  media(File(misc + "vorbis.ogg", Role::kMedia, false, "audio", "audio/ogg"),
        kSine3 + "-c:a libvorbis");
  media(File(misc + "voice.opus", Role::kMedia, false, "audio", "audio/ogg"),
        kSine48 + "-c:a libopus");
  // No codec option is given: ffmpeg chooses the format and codec from the file name's extension.
  media(File(misc + "tone.aiff", Role::kMedia, false, "audio", "audio/aiff"), kSine3);
  media(File(misc + "tone.wav", Role::kMedia, true, "audio", "audio/wav"), kSine3);
  media(File(misc + "classic.wma", Role::kMedia, true, "audio", "audio/x-ms-wma"),
        kSine3 + "-ac 2 -c:a wmav2 -b:a 128k");
  // 196 letters plus ".mp3" make a 200-byte file name.
  media(File(misc + std::string(196, 'L') + ".mp3", Role::kMedia, true, "audio", "audio/mpeg"),
        kSine3 + "-c:a libmp3lame -b:a 128k");
  // The folder's name starts with a dot, and the file inside is listed with the hidden role.
  media(File("Music/.hidden/secret.mp3", Role::kHidden, true, "", ""),
        kSine3 + "-c:a libmp3lame -b:a 128k");
  // A zero-byte file and a text file, both with a media extension, for the empty and not-media
  // roles.
  written(File(misc + "empty.mp3", Role::kEmpty, true, "", ""), "");
  written(File(misc + "notes.mp3", Role::kNotMedia, true, "", ""),
          "Things to buy:\nmilk\nbread\n");

  const std::string videos = "Videos/";
  media(File(videos + "Movie.mkv", Role::kMedia, false, "video", "video/x-matroska"),
        Video("640x360", "25", 2) + H264("main") + "-c:a aac -shortest");
  // Both subtitles share Movie.mkv's base name; the second has a language part before the
  // extension.
  written(File(videos + "Movie.srt", Role::kSubtitle, false, "", "text/srt"),
          "1\n00:00:00,000 --> 00:00:01,500\nHello\n\n2\n00:00:01,500 --> 00:00:02,000\nBye\n");
  // The single byte \xE9 followed by a space is not valid UTF-8, so this subtitle is not UTF-8
  // text.
  written(File(videos + "Movie.eng.srt", Role::kSubtitle, false, "", "text/srt"),
          "1\n00:00:00,000 --> 00:00:02,000\nCaf\xE9 (Latin-1)\n");
  media(File(videos + "Holiday 720p.mp4", Role::kMedia, true, "video", "video/mp4"),
        Video("1280x720", "25", 1) + H264("main") + "-c:a aac -b:a 128k -shortest");
  // The last argument fills own_profile, which is empty for most files.
  media(File(videos + "Phone 1080p.mp4", Role::kMedia, true, "video", "video/mp4",
             "AVC_MP4_HP_HD_AAC"),
        Video("1920x1080", "25", 1) + H264("high") + "-c:a aac -b:a 128k -shortest");
  // An MP4 named as Matroska.
  media(File(videos + "Misnamed.mkv", Role::kMedia, false, "video", "video/mp4"),
        Video("352x288", "15", 2) + H264("baseline") + "-c:a aac -b:a 96k -shortest -f mp4");
  media(File(videos + "clip.webm", Role::kMedia, false, "video", "video/webm"),
        Video("640x360", "25", 1) +
            "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -c:a libopus -shortest");
  media(File(videos + "old.avi", Role::kMedia, true, "video", "video/x-msvideo"),
        Video("640x480", "25", 1) + "-c:v mpeg4 -c:a libmp3lame -ar 44100 -shortest");
  // -target pal-dvd sets the codecs and container itself, so only the size, channels and aspect
  // are given.
  media(File(videos + "dvd.mpg", Role::kMedia, true, "video", "video/mpeg"),
        Video("720x576", "25", 2) + "-ac 2 -aspect 4:3 -target pal-dvd");
  media(File(videos + "broadcast.ts", Role::kMedia, false, "video", "video/mpeg",
             "AVC_TS_MP_HD_AAC_MULT5_ISO"),
        Video("1280x720", "25", 1) + H264("main") + "-c:a aac -b:a 128k -shortest");
  // -mpegts_m2ts_mode 1 writes the transport stream in the .m2ts packet layout, with an extra
  // header before each packet.
  media(File(videos + "camera.m2ts", Role::kMedia, false, "video", "video/vnd.dlna.mpeg-tts",
             "AVC_TS_MP_SD_AC3_T"),
        Video("720x576", "25", 1) + H264("main") +
            "-c:a ac3 -shortest -f mpegts -mpegts_m2ts_mode 1");
  media(File(videos + "quick.mov", Role::kMedia, false, "video", "video/quicktime"),
        Video("640x360", "25", 1) + H264("main") + "-c:a aac -shortest");
  std::string noise(30000, '\0');
  // Fills 30000 bytes by a fixed formula, so every run writes the same bytes; the file is listed
  // as not media despite its .mp4 name.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  written(File(videos + "broken.mp4", Role::kNotMedia, true, "", ""), noise);

  const std::string photos = "Photos/";
  // MakeRealisticLibrary later adds Exif data to this very file.
  media(File(photos + "2019/IMG_0001.jpg", Role::kMedia, true, "image", "image/jpeg"),
        "-f lavfi -i testsrc2=size=4000x3000 -frames:v 1 -q:v 5");
  media(File(photos + "2019/medium.jpg", Role::kMedia, true, "image", "image/jpeg"),
        "-f lavfi -i testsrc2=size=1024x768 -frames:v 1");
  media(File(photos + "small.jpeg", Role::kMedia, false, "image", "image/jpeg"),
        "-f lavfi -i testsrc2=size=640x480 -frames:v 1");
  media(File(photos + "drawing.png", Role::kMedia, true, "image", "image/png"),
        "-f lavfi -i testsrc=size=640x480 -frames:v 1");
  media(File(photos + "anim.gif", Role::kMedia, true, "image", "image/gif"),
        "-f lavfi -i testsrc=size=160x120:rate=5:duration=1");
  media(File(photos + "sticker.webp", Role::kMedia, false, "image", "image/webp"),
        "-f lavfi -i testsrc=size=320x240 -frames:v 1 -c:v libwebp");
  // The file name holds spaces and multibyte UTF-8 characters.
  media(File(photos + "\xC3\x89t\xC3\xA9 \xC3\xA0 Paris \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC.jpg",
             Role::kMedia, true, "image", "image/jpeg"),
        "-f lavfi -i testsrc2=size=800x600 -frames:v 1");
  return plan;
}

}  // namespace

bool MakeRealisticLibrary(const std::string& folder, std::vector<LibraryFile>* files) {
  files->clear();
  for (const Made& made : Plan()) {
    const fs::path path = fs::path(folder) / made.file.path;
    std::error_code error;
    // The error_code overload keeps a folder that exists already, or cannot be made, from
    // throwing.
    fs::create_directories(path.parent_path(), error);
    if (made.ffmpeg.empty()) {
      WriteFile(path.string(), made.contents);
    } else {
      // The cache keeps files by name: one of its own for each file here.
      const std::string name = path.filename().string();
      // A failed ffmpeg run stops the build at once; the files already added stay in the caller's
      // list.
      if (!MakeMedia(path.parent_path().string(), name, made.ffmpeg)) return false;
    }
    files->push_back(made.file);
  }
  // A camera's photo: taken on 1 May 2019, to be turned a quarter.
  const std::string photo = folder + "/Photos/2019/IMG_0001.jpg";
  // Reads the generated photo back and writes WithExifThumbnail's result over it, which is why
  // this runs only after every planned file exists.
  WriteFile(photo, libtest::WithExifThumbnail(ReadFile(photo), "", 6, "2019:05:01 10:20:30"));
  return true;
}

}  // namespace dmstest
