// The extractor's answer carries exactly the facts that reading the file in
// this process gives: what the library stores is what it stored when the
// server read files itself.
#include <gtest/gtest.h>

#include <string>

#include "extract/file_facts.h"
#include "library/extract_pool.h"
#include "library/extract_protocol.h"
#include "tests/library/media_fixtures.h"
#include "tests/support/process.h"
#include "tests/support/realistic_library.h"

namespace {

TEST(ExtractorAnswer, TheSameFactsAsReadInProcess) {
  ExtractPoolOptions options;
  options.helper_path = std::string(DMS_BIN_DIR) + "/dms-extract";
  ExtractPool pool(options);
  dmstest::TempDir dir;
  // Large answers too: a megabyte tag.
  libtest::WriteAll(dir / "big-tag.mp3",
                    libtest::Id3v24Tagged({{"TPE1", libtest::ControlCharacters()},
                                           {"TALB", "Blue \xff\xfe Album"}}));
  std::vector<std::string> files = {dir / "big-tag.mp3"};
  for (const char* name : {"tagged.mp3", "cover.mp3", "photo.jpg", "picture.png", "movie.mp4",
                           "cut.mp3", "broken.jpg", "junk.mp4", "image.bmp", "image.tif",
                           "anim.gif", "tone.wav", "clip.mpg", "clip.avi", "clip.wmv"}) {
    files.push_back(libtest::Fixture(name));
  }
  for (const std::string& file : files) {
    for (int box : {0, 120, 160}) {
      SCOPED_TRACE(file + " " + std::to_string(box));
      MediaFacts in_process, through_helper;
      ASSERT_TRUE(FileFacts_ReadPath(file, box, &in_process));
      ASSERT_TRUE(pool.Extract(file, box, &through_helper));
      EXPECT_EQ(ExtractBody_Facts(through_helper), ExtractBody_Facts(in_process));
      EXPECT_EQ(through_helper.container, in_process.container);
      EXPECT_EQ(through_helper.streams.size(), in_process.streams.size());
      EXPECT_EQ(through_helper.tags.album, in_process.tags.album);
      EXPECT_EQ(through_helper.thumbnail_jpeg, in_process.thumbnail_jpeg);
    }
  }
}

// Every file of a realistic home library, junk included: its facts, its
// thumbnail and its album art picture, through a helper and in process.
TEST(ExtractorAnswer, EveryFileOfARealisticLibrary) {
  ExtractPoolOptions options;
  options.helper_path = std::string(DMS_BIN_DIR) + "/dms-extract";
  ExtractPool pool(options);
  dmstest::TempDir dir;
  std::vector<dmstest::LibraryFile> files;
  ASSERT_TRUE(dmstest::MakeRealisticLibrary(dir.path(), &files));
  ASSERT_GT(files.size(), 30u);
  for (const dmstest::LibraryFile& file : files) {
    for (int box : {0, 120, 160}) {
      SCOPED_TRACE(file.path + " " + std::to_string(box));
      MediaFacts in_process, through_helper;
      Status read = FileFacts_ReadPath(dir / file.path, box, &in_process);
      Status extracted = pool.Extract(dir / file.path, box, &through_helper);
      EXPECT_EQ(extracted.reason(), read.reason());
      EXPECT_EQ(ExtractBody_Facts(through_helper), ExtractBody_Facts(in_process));
    }
  }
}

}  // namespace
