// Browse and Search against a real library: a database made by the media
// library from real files that ffmpeg writes for the test.
#include "cds/cds_browse.h"

#include <arpa/inet.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "library/db_manager.h"
#include "tests/support/media_cache.h"
#include "tests/support/process.h"

namespace {

using dmstest::TempDir;

// Collects each DIDL piece that the browse callback hands over, along with the counts the browse
// returns.
struct Result {
  std::vector<std::string> pieces;
  CdsBrowseCounts counts;
  std::string Joined() const {
    std::string all;
    for (const std::string& piece : pieces) all += piece;
    return all;
  }
};

// The media files are made once for the whole suite, while each test gets a fresh data directory
// and a fresh library built from those files.
class BrowseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new TempDir();
    const std::string& m = media_->path();
    // Three seconds of tone with an attached 64x64 JPEG cover and the genre and artist tags. It is
    // added first in SetUp, so it becomes object 4, after the root 0 and the containers 1 to 3.
    ASSERT_TRUE(dmstest::MakeMedia(m, "Blue & Green.mp3",
                                   "-f lavfi -i sine=frequency=440:duration=3 -f lavfi -i "
                                   "color=c=red:s=64x64:d=1 -map 0 -map 1 -frames:v 1 -c:v mjpeg "
                                   "-disposition:v attached_pic -metadata genre=Jazz -metadata "
                                   "artist=Ann"));
    ASSERT_TRUE(dmstest::MakeMedia(m, "track0.mp3", "-f lavfi -i sine=frequency=300:duration=1"));
    // Eleven copies of track0 give the audio container 13 children in all.
    for (int i = 1; i < 12; ++i) {
      std::filesystem::copy_file(m + "/track0.mp3", m + "/track" + std::to_string(i) + ".mp3");
    }
    // One image and one video, so the image and video containers hold one child each.
    ASSERT_TRUE(dmstest::MakeMedia(m, "moonrise.jpg", "-f lavfi -i testsrc=size=160x120 -frames:v 1"));
    ASSERT_TRUE(dmstest::MakeMedia(m, "Moon walk.mp4",
                                   "-f lavfi -i testsrc=size=160x120:duration=1 -pix_fmt yuv420p"));
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  // Files are added in a fixed order, so the tests can rely on stable object IDs.
  void SetUp() override {
    library_ = std::make_unique<CDBManager>(data_.path() + "/TELVOR DMS");
    const std::string& m = media_->path();
    ASSERT_TRUE(library_->AddFile("Blue & Green.mp3", m, ""));
    for (int i = 0; i < 12; ++i) {
      ASSERT_TRUE(library_->AddFile("track" + std::to_string(i) + ".mp3", m, ""));
    }
    ASSERT_TRUE(library_->AddFile("moonrise.jpg", m, ""));
    ASSERT_TRUE(library_->AddFile("Moon walk.mp4", m, ""));
  }

  Result Run(CdsRequestKind kind, const std::string& id, const char* filter, uint32_t start = 0,
             uint32_t count = 0, const std::string& criteria = "", Views views = Views::kFlat) {
    CdsRequest request;
    request.kind = kind;
    request.object_id = id;
    request.filter = filter;
    request.starting_index = start;
    request.requested_count = count;
    request.search_criteria = criteria;
    Result result;
    // The filter goes in twice: as raw text inside the request and as its parsed form.
    result.counts = CdsBrowse_Run(library_.get(), request, CdsFilter_Parse(filter),
                                  CdsBrowse_UrlPrefix(inet_addr("10.213.0.1"), 50123),
                                  views, [&](std::string&& didl) {
                                    // Each piece is kept as its own vector entry, so the tests can
                                    // compare items one by one.
                                    result.pieces.push_back(std::move(didl));
                                    return true;
                                  });
    return result;
  }

  // Shared by every test in the suite and freed in TearDownTestSuite.
  static TempDir* media_;
  TempDir data_;
  std::unique_ptr<CDBManager> library_;
};

TempDir* BrowseTest::media_ = nullptr;

TEST_F(BrowseTest, RootMetadataAndTopContainersWithTheirChildCounts) {
  // Each piece is escaped DIDL beginning with CRLF, and a find result of 0 checks the prefix. The
  // root reports childCount 3, one for each top container.
  Result root = Run(kCdsBrowseMetadata, "0", "*");
  ASSERT_EQ(root.pieces.size(), 1u);
  EXPECT_EQ(root.counts.matched, 1u);
  EXPECT_EQ(root.pieces[0].find("\r\n&lt;container id=&quot;0&quot; parentID=&quot;-1&quot; "
                                "restricted=&quot;0&quot; searchable=&quot;0&quot; "
                                "childCount=&quot;3&quot; dlna:dlnaManaged=&quot;3&quot;&gt;"
                                "\r\n&lt;dc:title&gt;root&lt;/dc:title&gt;"),
            0u)
      << root.pieces[0];

  // With the "@childCount" filter, each top container carries its count: audio has 13, video 1 and
  // image 1.
  Result top = Run(kCdsBrowseDirectChildren, "0", "@childCount");
  ASSERT_EQ(top.pieces.size(), 3u);
  EXPECT_EQ(top.counts.matched, 3u);
  const char* expected[] = {
      "\r\n&lt;container id=&quot;1&quot; parentID=&quot;0&quot; restricted=&quot;0&quot; "
      "childCount=&quot;13&quot;&gt;\r\n&lt;dc:title&gt;audio&lt;/dc:title&gt;"
      "\r\n&lt;upnp:class&gt;object.container.storageFolder&lt;/upnp:class&gt;"
      "\r\n&lt;/container&gt;",
      "\r\n&lt;container id=&quot;2&quot; parentID=&quot;0&quot; restricted=&quot;0&quot; "
      "childCount=&quot;1&quot;&gt;\r\n&lt;dc:title&gt;video&lt;/dc:title&gt;"
      "\r\n&lt;upnp:class&gt;object.container.storageFolder&lt;/upnp:class&gt;"
      "\r\n&lt;/container&gt;",
      "\r\n&lt;container id=&quot;3&quot; parentID=&quot;0&quot; restricted=&quot;0&quot; "
      "childCount=&quot;1&quot;&gt;\r\n&lt;dc:title&gt;image&lt;/dc:title&gt;"
      "\r\n&lt;upnp:class&gt;object.container.storageFolder&lt;/upnp:class&gt;"
      "\r\n&lt;/container&gt;",
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(top.pieces[i], expected[i]);
}

TEST_F(BrowseTest, TaggedMp3WithThumbnail) {
  // The title's '&' is escaped twice, once inside the DIDL (&amp;) and once more when the DIDL
  // itself is escaped, which gives &amp;amp;.
  Result item = Run(kCdsBrowseMetadata, "4", "*");
  ASSERT_EQ(item.pieces.size(), 1u);
  const std::string& didl = item.pieces[0];
  EXPECT_EQ(didl.find("\r\n&lt;item id=&quot;4&quot; parentID=&quot;1&quot; restricted=&quot;0&quot; "
                      "dlna:dlnaManaged=&quot;4&quot;&gt;"
                      "\r\n&lt;dc:title&gt;Blue &amp;amp; Green&lt;/dc:title&gt;"
                      "\r\n&lt;upnp:class&gt;object.item.audioItem&lt;/upnp:class&gt;"
                      "\r\n&lt;dc:creator&gt;"),
            0u)
      << didl;
  EXPECT_NE(didl.find("\r\n&lt;upnp:genre&gt;Jazz&lt;/upnp:genre&gt;"), std::string::npos);
  EXPECT_NE(didl.find("\r\n&lt;upnp:artist&gt;Ann&lt;/upnp:artist&gt;"), std::string::npos);
  EXPECT_NE(didl.find("\r\n&lt;dc:date&gt;"), std::string::npos);
  size_t file_res = didl.find("\r\n&lt;res protocolInfo=&quot;http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;");
  size_t thumb_res = didl.find("\r\n&lt;res protocolInfo=&quot;http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_");
  ASSERT_NE(file_res, std::string::npos) << didl;
  ASSERT_NE(thumb_res, std::string::npos) << didl;
  // The file's resource comes before the thumbnail's.
  EXPECT_LT(file_res, thumb_res);
  EXPECT_NE(didl.find(" duration=&quot;0:00:03.000&quot;"), std::string::npos) << didl;
  EXPECT_NE(didl.find("&gt;http://10.213.0.1:50123/content/4/4.mp3&lt;/res&gt;"), std::string::npos);
  // The thumbnail's resource has a zero duration and a resolution.
  EXPECT_NE(didl.find(" duration=&quot;0:00:00.000&quot; resolution=&quot;"), std::string::npos);
  // The thumbnail URL is the file URL with "_TN.jpg" in place of the extension, and it is the last
  // element before </item>.
  EXPECT_NE(didl.find("&gt;http://10.213.0.1:50123/content/4/4_TN.jpg&lt;/res&gt;\r\n&lt;/item&gt;"),
            std::string::npos)
      << didl;
}

// The full views show what the facts know: the class of a music track, the
// tags, album art (the cover, made the thumbnail) with its profile, the
// stream facts on the file's res, the thumbnail's real size. The same rows
// give the flat answer above.
TEST_F(BrowseTest, FullViewsShowTheFactsOfAnItem) {
  // The full views make the item a musicTrack, fill in creator from the artist tag and add
  // albumArtURI with the JPEG_TN profile.
  Result item = Run(kCdsBrowseMetadata, "4", "*", 0, 0, "", Views::kFull);
  ASSERT_EQ(item.pieces.size(), 1u);
  const std::string& didl = item.pieces[0];
  const std::string thumbnail = "http://10.213.0.1:50123/content/4/4_TN.jpg";
  EXPECT_EQ(didl.find("\r\n&lt;item id=&quot;4&quot; parentID=&quot;1&quot; restricted=&quot;0&quot; "
                      "dlna:dlnaManaged=&quot;4&quot;&gt;"
                      "\r\n&lt;dc:title&gt;Blue &amp;amp; Green&lt;/dc:title&gt;"
                      "\r\n&lt;upnp:class&gt;object.item.audioItem.musicTrack&lt;/upnp:class&gt;"
                      "\r\n&lt;dc:creator&gt;Ann&lt;/dc:creator&gt;"
                      "\r\n&lt;upnp:genre&gt;Jazz&lt;/upnp:genre&gt;"
                      "\r\n&lt;upnp:artist&gt;Ann&lt;/upnp:artist&gt;"
                      "\r\n&lt;upnp:albumArtURI dlna:profileID=&quot;JPEG_TN&quot;&gt;" +
                      thumbnail + "&lt;/upnp:albumArtURI&gt;\r\n&lt;dc:date&gt;"),
            0u)
      << didl;
  EXPECT_NE(didl.find("\r\n&lt;res protocolInfo=&quot;http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;"
                      "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000&quot; "
                      "bitrate=&quot;"),
            std::string::npos)
      << didl;
  // The test tone is mono at 44100 Hz.
  EXPECT_NE(didl.find(" duration=&quot;0:00:03.000&quot; nrAudioChannels=&quot;1&quot; "),
            std::string::npos);
  EXPECT_NE(didl.find(" sampleFrequency=&quot;44100&quot; size=&quot;"), std::string::npos);
  // The thumbnail's resolution is the 64x64 size of the embedded cover.
  EXPECT_NE(didl.find("\r\n&lt;res protocolInfo=&quot;http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN;"
                      "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=00F00000000000000000000000000000&quot; "
                      "resolution=&quot;64x64&quot; size=&quot;"),
            std::string::npos)
      << didl;
  EXPECT_EQ(didl.find("upnp:album&gt;"), std::string::npos);  // no album tag: no element
  EXPECT_EQ(didl.find("upnp:actor"), std::string::npos);
}

TEST_F(BrowseTest, ItemsCarryTheSameResourcesWhicheverWayTheyAreFound) {
  const std::string alone = Run(kCdsBrowseMetadata, "4", "*").Joined();
  ASSERT_NE(alone.find("4_TN.jpg"), std::string::npos) << alone;
  // Asking for one child of the audio container gives its first child, object 4.
  Result children = Run(kCdsBrowseDirectChildren, "1", "*", 0, 1);
  ASSERT_EQ(children.pieces.size(), 1u);
  EXPECT_EQ(children.pieces[0], alone);
  Result by_class = Run(kCdsSearch, "0", "*", 0, 1,
                        "upnp:class derivedfrom \"object.item.audioItem\"");
  ASSERT_EQ(by_class.pieces.size(), 1u);
  EXPECT_EQ(by_class.pieces[0], alone);
  Result by_title = Run(kCdsSearch, "0", "*", 0, 0, "dc:title contains \"Green\"");
  ASSERT_EQ(by_title.pieces.size(), 1u);
  EXPECT_EQ(by_title.pieces[0], alone);
  // Every item of a page has its file resource.
  Result page = Run(kCdsBrowseDirectChildren, "1", "res", 3, 5);
  ASSERT_EQ(page.pieces.size(), 5u);
  for (const std::string& piece : page.pieces) {
    EXPECT_NE(piece.find("&lt;res protocolInfo=&quot;http-get:*:audio/mpeg:"), std::string::npos)
        << piece;
  }
}

TEST_F(BrowseTest, UnknownIdsAndChildrenOfAnItemGiveNothing) {
  // "4" is an item, so it has no children. "999", "abc" and the empty ID name no object.
  for (const char* id : {"999", "abc", "", "4"}) {
    Result r = Run(kCdsBrowseDirectChildren, id, "*");
    EXPECT_TRUE(r.pieces.empty()) << id;
    EXPECT_EQ(r.counts.matched, 0u) << id;
  }
  Result r = Run(kCdsBrowseMetadata, "999", "*");
  EXPECT_TRUE(r.pieces.empty());
  EXPECT_EQ(r.counts.matched, 0u);
}

TEST_F(BrowseTest, WindowsAreSlicesOfTheWholeList) {
  Result all = Run(kCdsBrowseDirectChildren, "1", "*");
  ASSERT_EQ(all.pieces.size(), 13u);
  ASSERT_EQ(all.counts.matched, 13u);
  struct Window {
    uint32_t start, count;
  } windows[] = {{0, 1}, {5, 2}, {12, 5}, {13, 1}, {100, 0}, {3, 0}, {0, 13}, {0, 50}};
  for (const Window& w : windows) {
    Result r = Run(kCdsBrowseDirectChildren, "1", "*", w.start, w.count);
    std::vector<std::string> expected;
    // The expected slice is worked out from the full list, and a count of 0 means no upper bound.
    for (uint32_t i = w.start; i < all.pieces.size() && (w.count == 0 || i < w.start + w.count); ++i) {
      expected.push_back(all.pieces[i]);
    }
    EXPECT_EQ(r.pieces, expected) << w.start << "+" << w.count;
    EXPECT_EQ(r.counts.returned, expected.size());
    // matched stays at the whole count, 13, whatever the window.
    EXPECT_EQ(r.counts.matched, 13u);
  }
}

TEST_F(BrowseTest, ConcurrentBrowsesSeeEveryCommittedChange) {
  // Several threads browse at once, each on a read connection of its own
  // with its own kept lists; after a change none of them may answer from a
  // list read before it.
  auto browse_everywhere = [&](uint32_t expected) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      // Each of the six threads starts at its own offset from 0 to 5, so with 13 or 14 children
      // every three-item window is full.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          Result r = Run(kCdsBrowseDirectChildren, "1", "*", static_cast<uint32_t>(t), 3);
          EXPECT_EQ(r.counts.matched, expected);
          EXPECT_EQ(r.counts.returned, 3u);
          EXPECT_EQ(r.pieces.size(), 3u);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  };
  browse_everywhere(13);
  // The extra file lives in the data directory rather than the media directory, and is added and
  // then removed so that matched goes 13, 14, 13.
  const std::string extra = data_.path() + "/extra.mp3";
  ASSERT_EQ(std::system(("cp '" + media_->path() + "/track0.mp3' '" + extra + "'").c_str()), 0);
  ASSERT_TRUE(library_->AddFile("extra.mp3", data_.path(), ""));
  browse_everywhere(14);
  ASSERT_TRUE(library_->RemoveFile(extra));
  browse_everywhere(13);
}

TEST_F(BrowseTest, EachItemCarriesItsOwnFilesDateWhateverItsFolder) {
  // Files of two folders, in turns, and a row whose folder does not hold its
  // file: each date is the file's own modification time.
  const std::string other = data_.path() + "/other";
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  ASSERT_EQ(std::system(("cp '" + media_->path() + "/track0.mp3' '" + other + "/o1.mp3' && cp '" +
                         media_->path() + "/track0.mp3' '" + other + "/o2.mp3'").c_str()), 0);
  ASSERT_TRUE(library_->AddFile("o1.mp3", other, ""));
  ASSERT_TRUE(library_->AddFile("o2.mp3", other, ""));
  // This points o2's row at the media directory, which holds no o2.mp3.
  ASSERT_TRUE(library_->database()->Execute(
      "UPDATE ObjectInfo SET FolderPath = ? WHERE Title = 'o2';", {media_->path()}));
  // Sets both the access and modification times to when.
  auto set_date = [](const std::string& path, time_t when) {
    struct timeval times[2] = {{when, 0}, {when, 0}};
    return ::utimes(path.c_str(), times) == 0;
  };
  // Formats in local time, in the same shape as the expected dc:date value.
  auto date_text = [](time_t when) {
    struct tm local;
    localtime_r(&when, &local);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return std::string(text);
  };
  // 86400 seconds is one day, so the three files get three different dates.
  const time_t base = 1300000000;
  ASSERT_TRUE(set_date(media_->path() + "/track3.mp3", base));
  ASSERT_TRUE(set_date(other + "/o1.mp3", base + 86400));
  ASSERT_TRUE(set_date(other + "/o2.mp3", base + 2 * 86400));
  std::string all = Run(kCdsBrowseDirectChildren, "1", "dc:date").Joined();
  for (const auto& [title, when] : std::vector<std::pair<std::string, time_t>>{
           {"track3", base}, {"o1", base + 86400}, {"o2", base + 2 * 86400}}) {
    size_t item = all.find("&lt;dc:title&gt;" + title + "&lt;/dc:title&gt;");
    ASSERT_NE(item, std::string::npos) << title;
    // The search starts at the item, so each date is looked for only inside its own item.
    size_t end = all.find("&lt;/item&gt;", item);
    EXPECT_NE(all.substr(item, end - item).find("&lt;dc:date&gt;" + date_text(when) + "&lt;"),
              std::string::npos)
        << title << ": " << all.substr(item, end - item);
  }
}

TEST_F(BrowseTest, SearchByClassAndByTitle) {
  const std::string audio = "upnp:class derivedfrom \"object.item.audioItem\" and @refID exists false";
  // The object ID is not checked by this search: "whatever" still yields all 13 audio items.
  Result r = Run(kCdsSearch, "whatever", "", 0, 0, audio);
  EXPECT_EQ(r.counts.matched, 13u);
  // The image test comes first when both classes are named.
  r = Run(kCdsSearch, "0", "", 0, 0,
          "upnp:class derivedfrom \"object.item.audioItem\" or upnp:class derivedfrom "
          "\"object.item.imageItem\"");
  // Only the image item matches, not the 13 audio items plus the image.
  ASSERT_EQ(r.counts.matched, 1u);
  EXPECT_NE(r.pieces[0].find("moonrise"), std::string::npos);

  // LIKE ignores ASCII case.
  r = Run(kCdsSearch, "0", "", 0, 0, "dc:title contains \"moon\"");
  EXPECT_EQ(r.counts.matched, 2u);
  // The top containers never match a search; the root does.
  r = Run(kCdsSearch, "0", "", 0, 0, "dc:title contains \"i\"");
  EXPECT_EQ(r.counts.matched, 1u);  // moonrise
  for (const std::string& piece : r.pieces) EXPECT_EQ(piece.find("container"), std::string::npos);
  r = Run(kCdsSearch, "0", "", 0, 0, "dc:title contains \"oo\"");
  EXPECT_EQ(r.counts.matched, 3u);  // root, moonrise, Moon walk
  // The root comes first among the matches.
  EXPECT_NE(r.pieces[0].find("&lt;container id=&quot;0&quot;"), std::string::npos);
  // Without quotes the whole criteria text is searched.
  r = Run(kCdsSearch, "0", "", 0, 0, "track1");
  // Plain text with no quotes is matched as a title substring.
  EXPECT_EQ(r.counts.matched, 3u);  // track1, track10, track11
  r = Run(kCdsSearch, "0", "", 1, 1, "track1");
  EXPECT_EQ(r.counts.matched, 3u);
  // matched counts the whole result, while returned counts only the window.
  EXPECT_EQ(r.counts.returned, 1u);
}

TEST(BrowseTextTest, TitleSearchText) {
  // The text between the first and the last double quote is taken. With a single quote, the text
  // after it is taken, and with none, the whole text.
  EXPECT_EQ(CdsBrowse_TitleSearchText("dc:title contains \"moon\""), "moon");
  EXPECT_EQ(CdsBrowse_TitleSearchText("no quotes"), "no quotes");
  EXPECT_EQ(CdsBrowse_TitleSearchText("one \"quote"), "quote");
  EXPECT_EQ(CdsBrowse_TitleSearchText("a \"b\" c \"d\" e"), "b\" c \"d");
  EXPECT_EQ(CdsBrowse_UrlPrefix(inet_addr("127.0.0.1"), 8080), "http://127.0.0.1:8080/content");
}

}  // namespace
