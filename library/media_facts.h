// The facts of one media file: what a single look into it tells about its
// container, its streams, its tags and its pictures. A plain value, made by
// the probe (media_probe.h) and read by everything that decides what the
// file is and how it is presented: identification and DLNA profiles
// (media_formats.h, media_profiles.h), the metadata rules (metadata.h) and
// the rows of the item (media_importer.h). Nothing in it points into the
// probe or a decoder, so a value can be made in one process and read in
// another.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One stream of the file as the demuxer reports it.
struct MediaStreamFacts {
  enum class Type { kAudio, kVideo, kCoverArt, kSubtitle, kOther };
  Type type = Type::kOther;
  std::string codec;    // FFmpeg's codec name: "h264", "aac", "mp3", "mpeg2video"; "" unknown
  std::string profile;  // the codec's profile name: "Main", "High", "LC", "HE-AAC"; "" unknown
  int level = -1;       // H.264: 31 for level 3.1; -1 unknown
  int width = 0;        // video and cover art: pixels; 0 unknown
  int height = 0;
  // Display shape of a pixel (video); 0/0 unknown.
  int pixel_aspect_num = 0;
  int pixel_aspect_den = 0;
  // Frames per second as a fraction (video); 0/0 unknown.
  int frame_rate_num = 0;
  int frame_rate_den = 0;
  int sample_rate = 0;      // audio: Hz; 0 unknown
  int channels = 0;         // audio; 0 unknown
  int bits_per_sample = 0;  // 0 unknown
  int64_t bit_rate = 0;     // bits per second; 0 unknown
  std::string language;     // ISO 639 code from the container; "" none

  double frame_rate() const {
    return frame_rate_den > 0 ? static_cast<double>(frame_rate_num) / frame_rate_den : 0;
  }
};

// The tags of the file, as UTF-8 texts; empty when absent.
struct MediaTags {
  std::string title;
  std::string artist;
  std::string album_artist;
  std::string album;
  std::string genre;
  std::string composer;
  std::string date;  // as the tag holds it: "2019", "2019-05-01", "2019-05-01T10:20:30"
  int track = 0;     // track number within its disc; 0 none
  int disc = 0;      // disc number; 0 none
};

struct MediaFacts {
  // Size of the file in bytes.
  int64_t size = 0;
  // What read the file: FFmpeg's demuxer name ("mp3", "mov,mp4,m4a,3gp,3g2,mj2",
  // "matroska,webm", "mpegts", "png_pipe") or "jpeg" for a JPEG read by
  // libjpeg-turbo. Empty when nothing understood the contents.
  std::string container;
  // The major brand of an ISO media file ("isom", "M4A ", "qt  ", "3gp4");
  // empty for other containers.
  std::string brand;
  // MPEG transport streams: 188 or 192 bytes per packet; 0 otherwise. A
  // 192-byte packet starts with a 4-byte time stamp, all zero when unset.
  int ts_packet_size = 0;
  bool ts_time_stamps = false;
  int64_t duration_ms = -1;  // -1 unknown
  int64_t bit_rate = 0;      // the whole file's, bits per second; 0 unknown
  // The main picture: a still picture's size, or the first video stream's;
  // 0 when there is none.
  int width = 0;
  int height = 0;
  // A single picture (a photo, a drawing), as opposed to a moving one.
  bool still_picture = false;
  std::vector<MediaStreamFacts> streams;
  MediaTags tags;
  // Exif of a photo: when it was taken ("2019-05-01T10:20:30", empty when
  // unknown) and how it is to be turned (1 as stored, 2-8 mirrored and/or
  // turned).
  std::string date_taken;
  int orientation = 1;

  // The preview as JPEG bytes and its size; empty when the file has nothing
  // to show or none was asked for.
  std::string thumbnail_jpeg;
  int thumbnail_width = 0;
  int thumbnail_height = 0;

  // The first stream of the type, or nullptr.
  const MediaStreamFacts* FirstStream(MediaStreamFacts::Type type) const;
  int CountStreams(MediaStreamFacts::Type type) const;
  // True when the contents were understood as something that can be
  // played or shown: a picture, an audio stream with its sample rate and
  // channels, or a video stream with its frame size.
  bool IsMedia() const;
};

// "H:MM:SS" of a duration in milliseconds (whole seconds, hours not
// limited); empty for an unknown duration.
std::string FormatDuration(int64_t duration_ms);
