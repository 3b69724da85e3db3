// One look into a media file, made once per added file: its facts
// (container, streams, tags, dimensions, duration, Exif; media_facts.h),
// the same as the detail texts that the metadata rules read, and the picture
// from which its thumbnail is made.
//
// JPEG files are read with libjpeg-turbo (header only for the details; the
// camera's Exif thumbnail or a scaled decode for the preview); everything
// else with libavformat and libavcodec. Not for sharing between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "library/media_facts.h"

struct AVFormatContext;
struct AVFrame;

// A packed 8-bit RGB picture.
struct RgbBitmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 3 bytes, rows top down
};

class MediaProbe {
 public:
  // Detail columns, numbered as the desktop's file details are.
  static constexpr int kColumnArtist = 13;
  static constexpr int kColumnAlbum = 14;
  static constexpr int kColumnGenre = 16;
  static constexpr int kColumnDuration = 27;    // "H:MM:SS"
  static constexpr int kColumnDimensions = 31;  // "?W x H?"
  static constexpr int kColumnComposer = 219;
  static constexpr int kColumnFrameHeight = 280;
  static constexpr int kColumnFrameWidth = 281;

  // nullptr when the file cannot be opened for reading (missing, not a
  // regular file, no permission). A file whose contents no reader
  // understands still gives a probe; its details are empty and it has no
  // picture. Reads of a file are bounded, so a huge damaged file costs no
  // more than a small one.
  static std::unique_ptr<MediaProbe> Open(const std::string& path);

  ~MediaProbe();
  MediaProbe(const MediaProbe&) = delete;
  MediaProbe& operator=(const MediaProbe&) = delete;

  // The detail text of a column; empty when the file has no value for it.
  std::string Detail(int column) const;

  // Size of the file in bytes when it was opened.
  int64_t file_size() const { return facts_.size; }

  // What the look found (everything but the thumbnail, which
  // ExtractPicture makes). The container is empty when nothing understood
  // the contents.
  const MediaFacts& facts() const { return facts_; }

  // A preview of the file scaled to fit box_width by box_height, keeping the
  // aspect ratio (never enlarged): the picture itself, a frame a little into
  // a video, or the cover art of an audio file. False when there is none.
  bool ExtractPicture(int box_width, int box_height, RgbBitmap* out);

 private:
  explicit MediaProbe(std::string path);
  bool ProbeJpeg();
  // Reads the JPEG file into jpeg_ up to limit bytes; true when all of that
  // could be read.
  bool ReadJpeg(size_t limit);
  void ProbeWithAvformat();
  // The streams, tags and container details of the file FFmpeg opened.
  void ReadAvformatFacts();
  bool ExtractVideoFrame(int box_width, int box_height, RgbBitmap* out);

  // Bytes of a JPEG file. The storage is borrowed from a small pool of the
  // thread and given back with its capacity: whole photos of megabytes,
  // freshly allocated and zero-filled for every file, cost more than their
  // decoding headers.
  class JpegBytes {
   public:
    JpegBytes() = default;
    ~JpegBytes();
    JpegBytes(const JpegBytes&) = delete;
    JpegBytes& operator=(const JpegBytes&) = delete;
    const uint8_t* data() const { return storage_.get(); }
    uint8_t* data() { return storage_.get(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Room for n bytes, keeping the first size() ones; the rest is not
    // cleared. False when the memory cannot be had.
    bool Reserve(size_t n);
    void Resize(size_t n) { size_ = n; }  // n within what Reserve gave
    void Clear();

   private:
    std::unique_ptr<uint8_t[]> storage_;
    size_t capacity_ = 0;
    size_t size_ = 0;
  };

  struct Reader;
  std::string path_;
  MediaFacts facts_;
  std::unique_ptr<Reader> reader_;  // the file behind format_
  // JPEG files: the start of the file, or all of it once the picture had to
  // be decoded.
  JpegBytes jpeg_;
  int jpeg_fd_ = -1;
  size_t jpeg_file_size_ = 0;
  AVFormatContext* format_ = nullptr;
  AVFrame* still_ = nullptr;  // decoded picture of a single-image file
  int picture_width_ = 0;     // main picture or video frame; 0 when none
  int picture_height_ = 0;
  int video_stream_ = -1;  // a moving-picture stream, not cover art
  int cover_stream_ = -1;  // attached cover art
  int64_t duration_us_ = -1;
};

// A preview of the file at path fitting width by height (see
// MediaProbe::ExtractPicture); false when the file cannot be read or has
// nothing to show.
bool ExtractThumbnail(const std::string& path, int width, int height, RgbBitmap* out);

// Scales a decoded JPEG held in memory to fit the box (libjpeg-turbo decodes
// at the smallest DCT scale that still covers the box).
bool DecodeJpegToFit(const uint8_t* data, size_t size, int box_width, int box_height,
                     RgbBitmap* out);

// The bitmap as JPEG bytes in *out.
bool EncodeJpeg(const RgbBitmap& bitmap, int quality, std::string* out);

// Writes the bitmap as a JPEG file at path, replacing an existing file.
bool EncodeJpegFile(const RgbBitmap& bitmap, const std::string& path, int quality);
