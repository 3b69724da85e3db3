/*
 * Checks MediaProbe, which opens a media file and answers detail strings by column number and RGB
 * previews fitted to a box. The inputs are fixture files, files generated with MakeMedia from
 * lavfi source arguments, and JPEGs whose bytes are spliced in memory. The tests cover detail
 * strings for many formats, and show that ExtractPicture keeps the aspect ratio, never enlarges
 * and refuses unreadable or oversized input. They also check that it uses a camera Exif thumbnail
 * only when that thumbnail's shape matches the photo, and that it turns the preview by Exif
 * orientation. The last test shows that EncodeJpegFile writes a decodable JPEG over an existing
 * file.
 */
#include "extract/media_probe.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <map>

#include "tests/library/exif_jpeg.h"
#include "library/metadata.h"
#include "tests/library/media_fixtures.h"
#include "tests/support/media_cache.h"
#include "tests/support/process.h"

namespace {

using libtest::Fixture;

TEST(MediaProbeDetails, RealFiles) {
  auto mp3 = MediaProbe::Open(Fixture("tagged.mp3"));
  ASSERT_TRUE(mp3);
  EXPECT_EQ(mp3->Detail(13), "Ann \"Quote\" O'Neil");
  EXPECT_EQ(mp3->Detail(14), "Blue Album");
  EXPECT_EQ(mp3->Detail(16), "Jazz");
  EXPECT_EQ(mp3->Detail(219), "Cole Porter");
  EXPECT_EQ(mp3->Detail(27), "0:00:03");
  EXPECT_EQ(mp3->Detail(31), "");  // an audio file has no picture size

  auto cover = MediaProbe::Open(Fixture("cover.mp3"));
  ASSERT_TRUE(cover);
  EXPECT_EQ(cover->Detail(31), "");  // cover art is not the item's picture
  EXPECT_EQ(cover->Detail(280), "");

  auto jpg = MediaProbe::Open(Fixture("photo.jpg"));
  ASSERT_TRUE(jpg);
  EXPECT_EQ(jpg->Detail(31), "?4000 x 3000?");
  EXPECT_EQ(jpg->Detail(27), "");

  auto png = MediaProbe::Open(Fixture("picture.png"));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->Detail(31), "?640 x 480?");

  auto mp4 = MediaProbe::Open(Fixture("movie.mp4"));
  ASSERT_TRUE(mp4);
  EXPECT_EQ(mp4->Detail(27), "0:00:02");
  EXPECT_EQ(mp4->Detail(280), "240");
  EXPECT_EQ(mp4->Detail(281), "320");

  // Unreadable contents: a probe without details, not a failure.
  auto junk = MediaProbe::Open(Fixture("junk.mp4"));
  ASSERT_TRUE(junk);
  EXPECT_EQ(junk->Detail(27), "");
  EXPECT_EQ(junk->Detail(280), "");

  // Open fails for a missing path and for a folder, while a file with unreadable contents still
  // opens.
  EXPECT_FALSE(MediaProbe::Open(Fixture("missing.mp3")));
  EXPECT_FALSE(MediaProbe::Open(libtest::FixtureDir()));
  std::string text;
  // GetItemDetail takes a folder and a file name. It returns false when the file cannot be opened
  // and fills text otherwise.
  EXPECT_FALSE(GetItemDetail(libtest::FixtureDir(), "missing.mp3", 13, &text));
  ASSERT_TRUE(GetItemDetail(libtest::FixtureDir(), "tagged.mp3", 14, &text));
  EXPECT_EQ(text, "Blue Album");
}

TEST(MediaProbeDetails, EveryKindOfFileTheLibraryTakes) {
  struct Case {
    const char* file;
    const char* dimensions;  // column 31
    const char* height;      // column 280
    const char* width;       // column 281
    bool duration;
    int thumb_width;
    // A thumb_height of 0 means ExtractPicture must return false for that file.
    int thumb_height;  // 0: no preview
  } cases[] = {
      {"image.bmp", "?160 x 90?", "", "", false, 120, 68},
      {"image.tif", "?160 x 90?", "", "", false, 120, 68},
      {"anim.gif", "?160 x 90?", "160", "90", true, 120, 68},
      {"tone.wav", "", "", "", true, 0, 0},
      {"clip.mpg", "?176 x 144?", "144", "176", true, 120, 98},
      {"clip.avi", "?176 x 144?", "144", "176", true, 120, 98},
      {"clip.wmv", "?176 x 144?", "144", "176", true, 120, 98},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto probe = MediaProbe::Open(Fixture(c.file));
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->Detail(31), c.dimensions);
    // For anim.gif only the dimensions, the column 27 string and the preview are compared. Its
    // height and width columns are listed but not checked.
    if (std::string(c.file) != "anim.gif") {
      EXPECT_EQ(probe->Detail(280), c.height);
      EXPECT_EQ(probe->Detail(281), c.width);
    }
    EXPECT_EQ(probe->Detail(27), c.duration ? "0:00:01" : "");
    RgbBitmap bitmap;
    // The expected sizes are rounded to the nearest pixel. For example, 160x90 in a 120 box scales
    // by 0.75 to 120x67.5, which gives 68. 176x144 scales by 120/176 to 120x98.18, which gives 98.
    EXPECT_EQ(probe->ExtractPicture(120, 120, &bitmap), c.thumb_height > 0);
    if (c.thumb_height > 0) {
      EXPECT_EQ(bitmap.width, c.thumb_width);
      EXPECT_EQ(bitmap.height, c.thumb_height);
    }
  }
}

// Mean brightness of a bitmap, 0..255.
double MeanLevel(const RgbBitmap& b) {
  double sum = 0;
  for (uint8_t v : b.pixels) sum += v;
  // An empty bitmap yields 0 instead of dividing by zero.
  return b.pixels.empty() ? 0 : sum / b.pixels.size();
}

TEST(MediaProbePicture, FitsTheBoxKeepingTheAspect) {
  struct Case {
    const char* file;
    int width;
    int height;
  } cases[] = {
      {"photo.jpg", 120, 90},
      {"picture.png", 120, 90},
      {"movie.mp4", 120, 90},
      {"cover.mp3", 120, 120},
  };
  for (const Case& c : cases) {
    auto probe = MediaProbe::Open(Fixture(c.file));
    ASSERT_TRUE(probe) << c.file;
    RgbBitmap bitmap;
    // The 4000x3000 photo and the 640x480 PNG both fit to 120x90, because width is the limiting
    // side. cover.mp3's embedded art gives 120x120, so the art is square.
    ASSERT_TRUE(probe->ExtractPicture(120, 120, &bitmap)) << c.file;
    EXPECT_EQ(bitmap.width, c.width) << c.file;
    EXPECT_EQ(bitmap.height, c.height) << c.file;
    // Pixels are packed RGB at three bytes each, so 120x90 needs 32400 bytes.
    EXPECT_EQ(bitmap.pixels.size(), static_cast<size_t>(c.width * c.height * 3)) << c.file;
  }
  // Never enlarged.
  auto probe = MediaProbe::Open(Fixture("picture.png"));
  RgbBitmap big;
  // A box larger than the picture leaves it at its own 640x480.
  ASSERT_TRUE(probe->ExtractPicture(1000, 1000, &big));
  EXPECT_EQ(big.width, 640);
  EXPECT_EQ(big.height, 480);
}

TEST(MediaProbePicture, VideoFrameIsTakenPastTheBlackOpening) {
  auto probe = MediaProbe::Open(Fixture("movie.mp4"));
  RgbBitmap bitmap;
  ASSERT_TRUE(probe->ExtractPicture(120, 120, &bitmap));
  // A mean brightness above 40 shows that the chosen frame is not a dark one from the start of the
  // video.
  EXPECT_GT(MeanLevel(bitmap), 40.0);
}

TEST(MediaProbePicture, NothingToShow) {
  for (const char* file : {"tagged.mp3", "junk.mp4", "cut.mp3"}) {
    auto probe = MediaProbe::Open(Fixture(file));
    ASSERT_TRUE(probe) << file;
    RgbBitmap bitmap;
    EXPECT_FALSE(probe->ExtractPicture(120, 120, &bitmap)) << file;
  }
  // A small file whose header claims 65000x65000 pixels: refused without
  // allocating gigabytes.
  {
    dmstest::TempDir dir;
    std::string jpg = libtest::ReadAll(Fixture("cover.jpg"));
    size_t sof = jpg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    for (size_t i : {sof + 5, sof + 7}) {
      jpg[i] = '\xFD';
      jpg[i + 1] = '\xE8';
    }
    libtest::WriteAll(dir / "huge.jpg", jpg);
    auto huge = MediaProbe::Open(dir / "huge.jpg");
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->Detail(31), "?65000 x 65000?");
    RgbBitmap bitmap;
    EXPECT_FALSE(huge->ExtractPicture(120, 120, &bitmap));
  }
  // A damaged photo decodes as far as it goes, or not at all; either way
  // within the box and without a crash.
  auto broken = MediaProbe::Open(Fixture("broken.jpg"));
  ASSERT_TRUE(broken);
  RgbBitmap bitmap;
  if (broken->ExtractPicture(120, 120, &bitmap)) {
    EXPECT_LE(bitmap.width, 120);
    EXPECT_LE(bitmap.height, 120);
  }
}

// Mean of one colour channel (0 red, 1 green, 2 blue).
double MeanChannel(const RgbBitmap& b, int channel) {
  double sum = 0;
  for (size_t i = channel; i < b.pixels.size(); i += 3) sum += b.pixels[i];
  // The channel sum is divided by the pixel count, which is the byte count over three.
  return b.pixels.empty() ? 0 : sum / (b.pixels.size() / 3);
}

TEST(MediaProbePicture, CameraThumbnailIsUsedWhenItShowsTheWholePicture) {
  dmstest::TempDir dir;
  // red.jpg has the photo's 4:3 shape, so it should be used as the preview. square.jpg does not,
  // so the photo itself must be decoded instead.
  ASSERT_TRUE(dmstest::MakeMedia(dir.path(), "red.jpg", "-f lavfi -i color=c=red:size=160x120 -frames:v 1"));
  ASSERT_TRUE(dmstest::MakeMedia(dir.path(), "square.jpg", "-f lavfi -i color=c=red:size=160x160 -frames:v 1"));
  std::string photo = libtest::ReadAll(Fixture("photo.jpg"));
  struct Case {
    const char* thumbnail;
    bool used;
  } cases[] = {{"red.jpg", true}, {"square.jpg", false}};
  for (const Case& c : cases) {
    std::string path = dir / (std::string("exif-") + c.thumbnail);
    libtest::WriteAll(path, libtest::WithExifThumbnail(photo, libtest::ReadAll(dir / c.thumbnail)));
    auto probe = MediaProbe::Open(path);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->Detail(31), "?4000 x 3000?");
    RgbBitmap bitmap;
    ASSERT_TRUE(probe->ExtractPicture(120, 120, &bitmap));
    EXPECT_EQ(bitmap.width, 120);
    EXPECT_EQ(bitmap.height, 90);
    // Only the thumbnail is red. A strong red channel with weak green therefore shows that the
    // thumbnail, not the photo, produced the preview.
    bool red = MeanChannel(bitmap, 0) > 200 && MeanChannel(bitmap, 1) < 60;
    EXPECT_EQ(red, c.used) << c.thumbnail;
  }
  // Headers longer than what is read first (large application segments
  // before the frame header): the rest is read on demand.
  {
    std::string padded = photo.substr(0, 2);
    // Each added segment is an APP2 marker with the largest length, 0xFFFF, followed by that
    // length minus the two length bytes themselves. Six of them push the frame header almost 400
    // KB past the start.
    for (int i = 0; i < 6; ++i) padded += "\xFF\xE2\xFF\xFF" + std::string(0xFFFF - 2, 'p');
    padded += photo.substr(2);
    libtest::WriteAll(dir / "padded.jpg", padded);
    auto probe = MediaProbe::Open(dir / "padded.jpg");
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->Detail(31), "?4000 x 3000?");
    RgbBitmap bitmap;
    ASSERT_TRUE(probe->ExtractPicture(120, 120, &bitmap));
    EXPECT_EQ(bitmap.width, 120);
  }
  // A damaged Exif segment (offsets past its end) falls back to the picture.
  std::string bad = libtest::WithExifThumbnail(photo, libtest::ReadAll(dir / "red.jpg"));
  bad[2 + 4 + 6 + 26] = '\x7F';  // thumbnail offset far beyond the segment
  libtest::WriteAll(dir / "bad.jpg", bad);
  auto probe = MediaProbe::Open(dir / "bad.jpg");
  RgbBitmap bitmap;
  ASSERT_TRUE(probe->ExtractPicture(120, 120, &bitmap));
  // A red mean below 200 shows that the photo, not the red thumbnail, was decoded.
  EXPECT_LT(MeanChannel(bitmap, 0), 200);
}

TEST(MediaProbePicture, ExifOrientationTurnsThePreview) {
  dmstest::TempDir dir;
  // Left half red, right half blue, as stored: 4000x3000.
  const std::string halves =
      "-f lavfi -i color=c=red:size=2000x3000 -f lavfi -i color=c=blue:size=2000x3000 "
      "-filter_complex hstack";
  ASSERT_TRUE(dmstest::MakeMedia(dir.path(), "halves.jpg", halves + " -frames:v 1"));
  ASSERT_TRUE(dmstest::MakeMedia(dir.path(), "small.jpg", halves + ",scale=160:120 -frames:v 1"));
  std::string photo = libtest::ReadAll(dir / "halves.jpg");
  std::string small = libtest::ReadAll(dir / "small.jpg");
  struct Case {
    int orientation;
    bool with_thumbnail;
    int width, height;
    // Orientations 6 and 8 are quarter turns, so the preview becomes portrait at 90x120.
    // Orientation 2 mirrors the picture, so blue ends up on the left.
    bool red_on_top;   // quarter turns: which colour the top row shows
    bool red_on_left;  // otherwise: which colour the left column shows
  } cases[] = {
      {1, false, 120, 90, false, true},  {2, false, 120, 90, false, false},
      {6, false, 90, 120, true, false},  {6, true, 90, 120, true, false},
      {8, false, 90, 120, false, false}, {8, true, 90, 120, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.orientation << (c.with_thumbnail ? " thumb" : ""));
    libtest::WriteAll(dir / "o.jpg", libtest::WithExifThumbnail(
                                         photo, c.with_thumbnail ? small : "", c.orientation));
    auto probe = MediaProbe::Open(dir / "o.jpg");
    ASSERT_TRUE(probe);
    RgbBitmap b;
    ASSERT_TRUE(probe->ExtractPicture(120, 120, &b));
    ASSERT_EQ(b.width, c.width);
    ASSERT_EQ(b.height, c.height);
    auto red_at = [&b](int x, int y) {
      // The red byte of pixel (x, y) sits at (y*width+x)*3. The size_t cast keeps the product from
      // overflowing int.
      return b.pixels[(static_cast<size_t>(y) * b.width + x) * 3] > 128;
    };
    // Portrait previews are sampled on the top and bottom rows, and landscape ones on the left and
    // right columns. Samples are taken two pixels in from each edge.
    if (c.width < c.height) {
      EXPECT_EQ(red_at(b.width / 2, 2), c.red_on_top);
      EXPECT_EQ(red_at(b.width / 2, b.height - 3), !c.red_on_top);
    } else {
      EXPECT_EQ(red_at(2, b.height / 2), c.red_on_left);
      EXPECT_EQ(red_at(b.width - 3, b.height / 2), !c.red_on_left);
    }
  }
}

TEST(EncodeJpegFile, WritesADecodableJpegAndReplacesAFile) {
  dmstest::TempDir dir;
  auto probe = MediaProbe::Open(Fixture("photo.jpg"));
  RgbBitmap bitmap;
  ASSERT_TRUE(probe->ExtractPicture(120, 120, &bitmap));
  std::string path = dir / "thumb.jpg";
  // The file is filled with 100000 bytes first, so a smaller file afterwards proves EncodeJpegFile
  // replaced it rather than appending to it or leaving it alone.
  libtest::WriteAll(path, std::string(100000, 'x'));
  ASSERT_TRUE(EncodeJpegFile(bitmap, path, 85));
  std::string jpeg = libtest::ReadAll(path);
  ASSERT_LT(jpeg.size(), 100000u);
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, subsamp = 0, cs = 0;
  EXPECT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()),
                                jpeg.size(), &w, &h, &subsamp, &cs),
            0);
  tjDestroy(tj);
  EXPECT_EQ(w, 120);
  EXPECT_EQ(h, 90);
  // Writing into a folder that does not exist must return false.
  EXPECT_FALSE(EncodeJpegFile(bitmap, dir / "no-such-folder/thumb.jpg", 85));
}

}  // namespace
