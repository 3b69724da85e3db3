/*
 * Tests ReadMetadataFromDetails by handing it the reader of a DetailTable, which answers each
 * column number with its stored text and answers any other column with an empty text. The tests
 * check which columns fill which ObjectMetadata and ResourceMetadata fields for audio, image and
 * video, and when the call reports failure. Setting fail makes every read fail, which stands for a
 * detail source that cannot be read.
 */
#include "library/metadata.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// Metadata rules over given detail texts: the parsing that every detail
// source must satisfy.
struct DetailTable {
  std::map<int, std::string> texts;
  bool fail = false;
  ItemDetailReader reader() {
    return [this](int column, std::string* text) {
      // With fail set, every read returns false before the map is consulted, so no column can be
      // read at all.
      if (fail) return false;
      // A column missing from the map still reads successfully, as an empty text, so an absent
      // detail is not an error.
      auto it = texts.find(column);
      *text = it == texts.end() ? std::string() : it->second;
      return true;
    };
  }
};

TEST(MetadataRules, AudioPeopleAlbumAndDuration) {
  // Column 13 alone is expected to fill creator, artist and actor; 219 gives author and 27 the
  // duration.
  DetailTable d{{{13, "Artist"}, {14, "Album"}, {16, "Genre"}, {219, "Composer"}, {27, "0:03:35"}}};
  ObjectMetadata o;
  ResourceMetadata r;
  ASSERT_TRUE(ReadMetadataFromDetails(d.reader(), "audio", &o, &r));
  EXPECT_EQ(o.creator, "Artist");
  EXPECT_EQ(o.artist, "Artist");
  EXPECT_EQ(o.actor, "Artist");
  EXPECT_EQ(o.album, "Album");
  EXPECT_EQ(o.genre, "Genre");
  EXPECT_EQ(o.author, "Composer");
  EXPECT_EQ(r.duration, "0:03:35");
  // An audio item gets no resolution, so both parts stay empty.
  EXPECT_EQ(r.resolution_x, "");
  EXPECT_EQ(r.resolution_y, "");
}

TEST(MetadataRules, Dimensions) {
  struct Case {
    const char* text;
    bool ok;
    const char* x;
    const char* y;
  } cases[] = {
      {"?640 x 480?", true, "640", "480"},
      {"?1024 x 768?", true, "1024", "768"},
      {"", true, "", ""},
      {"?640 x", false, "", ""},
      {"?640x", false, "", ""},
  };
  // Only column 31 is given, so each case tests the dimension text by itself; an empty text
  // succeeds with no dimensions, and a text that ends after the width fails the whole call.
  for (const Case& c : cases) {
    DetailTable d{{{31, c.text}}};
    ObjectMetadata o;
    ResourceMetadata r;
    EXPECT_EQ(ReadMetadataFromDetails(d.reader(), "image", &o, &r), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r.resolution_x, c.x) << c.text;
      EXPECT_EQ(r.resolution_y, c.y) << c.text;
    }
  }
}

TEST(MetadataRules, VideoTakesFirstTwoShortTextsOf280To299) {
  // Worked case: 280 is empty and skipped, 281 "720" is first and becomes resolution_y, 282 is too
  // long and skipped, 283 "1280" is second and becomes resolution_x, and 284 "99" comes after two
  // were found, so it is ignored.
  DetailTable d{
      {{280, ""}, {281, "720"}, {282, "29.97 frames/second"}, {283, "1280"}, {284, "99"}}};
  ObjectMetadata o;
  ResourceMetadata r;
  ASSERT_TRUE(ReadMetadataFromDetails(d.reader(), "video", &o, &r));
  EXPECT_EQ(r.resolution_y, "720");
  EXPECT_EQ(r.resolution_x, "1280");

  // With a single short text in the range, only the height is set and the width stays empty.
  DetailTable one{{{290, "576"}}};
  ResourceMetadata r1;
  ASSERT_TRUE(ReadMetadataFromDetails(one.reader(), "video", &o, &r1));
  EXPECT_EQ(r1.resolution_y, "576");
  EXPECT_EQ(r1.resolution_x, "");

  // A reader that always fails makes the call return false.
  DetailTable broken{{}, true};
  EXPECT_FALSE(ReadMetadataFromDetails(broken.reader(), "video", &o, &r1));
}
}  // namespace
