// Paging through the full views' large lists: a flat container and a
// folder of 6,000 tracks sorted by title, date and track number, and a list
// of 3,000 albums. The
// windows near the start are read on their own from the indexes and those
// further in from a kept list; every window must be the same slice of one
// order, and say the same TotalMatches, wherever it starts.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cds/cds_browse.h"
#include "cds/cds_views.h"
#include "library/db_manager.h"
#include "tests/support/process.h"

namespace {

constexpr int kTracks = 6000;

// Track i is titled "Track <n>" with n = kNumber(i), a permutation of
// 0..kTracks-1 but for two: the tracks numbered 6 and 7 are both titled
// "track 5" and "TRACK 5", so that 5 is shared three times (case ignored).
int Number(int i) { return (i * 7919) % kTracks; }

std::string TitleOf(int i) {
  const int n = Number(i);
  if (n == 6) return "track 5";
  if (n == 7) return "TRACK 5";
  return "Track " + std::to_string(n);
}

class LargeListsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = new dmstest::TempDir();
    library_ = new CDBManager(data_->path() + "/TELVOR DMS");
    MediaDatabase::AddBatch batch(library_->database());
    for (int i = 0; i < kTracks; ++i) {
      Status added = library_->database()->AddItem(
          [&](int id, ItemRows* rows) {
            const std::string name = "f" + std::to_string(i);
            rows->parent_id = "1";
            rows->title = name;
            rows->folder_path = "/music";
            rows->real_path = "/music/" + name + ".mp3";
            rows->ext = ".mp3";
            rows->upnp_class = "object.item.audioItem";
            rows->resources.push_back({rows->real_path,
                                       "/" + std::to_string(id) + "/" + std::to_string(id) + ".mp3",
                                       "http-get:*:audio/mpeg:*", "1000", "0:00:01", "", "",
                                       ".mp3"});
            rows->facts.assign(kItemFactsColumnCount, "");
            rows->facts[kItemFactsKind] = "audio";
            rows->facts[kItemFactsUPnPClass] = "object.item.audioItem.musicTrack";
            rows->facts[kItemFactsMimeType] = "audio/mpeg";
            rows->facts[kItemFactsTitle] = TitleOf(i);
            rows->facts[kItemFactsArtist] = "Ann";
            rows->facts[kItemFactsAlbum] = "Album " + std::to_string(i / 2);
            rows->facts[kItemFactsDate] = std::to_string(2000 + i % 20);
            rows->facts[kItemFactsTrackNumber] = std::to_string(i % 12 + 1);
          },
          &batch);
      ASSERT_TRUE(added.ok()) << added.reason();
    }
  }
  static void TearDownTestSuite() {
    delete library_;
    delete data_;
  }

  struct Page {
    std::vector<std::string> titles;
    uint32_t total = 0;
  };

  static Page Browse(const std::string& id, uint32_t start, uint32_t count,
                     const std::string& sort = "") {
    CdsRequest request;
    request.kind = kCdsBrowseDirectChildren;
    request.object_id = id;
    request.filter = "*";
    request.starting_index = start;
    request.requested_count = count;
    request.sort_criteria = sort;
    std::string didl;
    std::optional<uint32_t> update_id;
    const CdsBrowseCounts counts = CdsViews_Run(
        library_, request, CdsFilter_Parse("*"), CdsBrowse_UrlPrefix(inet_addr("10.213.0.1"), 1),
        [&](std::string&& piece) {
          didl += piece;
          return true;
        },
        &update_id);
    Page page;
    page.total = counts.matched;
    static const std::regex kTitle("&lt;dc:title&gt;(.*?)&lt;/dc:title&gt;");
    for (std::sregex_iterator it(didl.begin(), didl.end(), kTitle), end; it != end; ++it) {
      page.titles.push_back((*it)[1]);
    }
    EXPECT_EQ(page.titles.size(), counts.returned);
    return page;
  }

  // The titles in natural order, ascending or descending, ties in the
  // order the tracks were added.
  static std::vector<std::string> ByTitle(bool descending = false) {
    std::vector<std::pair<int, int>> keys;  // (number in the title, track)
    for (int i = 0; i < kTracks; ++i) {
      const int n = Number(i);
      keys.emplace_back(n == 6 || n == 7 ? 5 : n, i);
    }
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
      return descending ? a.first > b.first : a.first < b.first;
    });
    std::vector<std::string> titles;
    for (const auto& key : keys) titles.push_back(TitleOf(key.second));
    return titles;
  }

  static dmstest::TempDir* data_;
  static CDBManager* library_;
};

dmstest::TempDir* LargeListsTest::data_ = nullptr;
CDBManager* LargeListsTest::library_ = nullptr;

TEST_F(LargeListsTest, SortedWindowsAreSlicesOfOneOrderWhereverTheyStart) {
  const std::vector<std::string> up = ByTitle();
  ASSERT_EQ(up.size(), static_cast<size_t>(kTracks));
  ASSERT_EQ(up[1], "Track 1");
  ASSERT_EQ(up[2], "Track 2");  // natural order: 2 before 10
  Page folders = Browse("F", 0, 0);
  ASSERT_EQ(folders.titles, std::vector<std::string>{"music"});
  std::string folder;
  {
    // The folder's ID, from the answer's first container.
    CdsRequest request;
    request.kind = kCdsBrowseDirectChildren;
    request.object_id = "F";
    std::string didl;
    std::optional<uint32_t> update_id;
    CdsViews_Run(library_, request, CdsFilter_Parse("*"), "", [&](std::string&& piece) {
      didl += piece;
      return true;
    }, &update_id);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(didl, m, std::regex("container id=&quot;([^&]+)&quot;")));
    folder = m[1];
  }
  for (const std::string& id : {std::string("1"), folder}) {
    SCOPED_TRACE(id);
    // Near the start, across the change of reading, far in, at the end.
    for (uint32_t start : {0u, 2u, 1990u, 4990u, 5000u, 5990u}) {
      SCOPED_TRACE(start);
      Page page = Browse(id, start, 20, "+dc:title");
      EXPECT_EQ(page.total, static_cast<uint32_t>(kTracks));
      const size_t end = std::min<size_t>(up.size(), start + 20);
      EXPECT_EQ(page.titles, std::vector<std::string>(up.begin() + start, up.begin() + end));
    }
  }
  // Descending: the titles the other way, the three that share a key in
  // the order they were added.
  const std::vector<std::string> down = ByTitle(true);
  for (uint32_t start : {0u, kTracks - 8u}) {
    EXPECT_EQ(Browse("1", start, 8, "-dc:title").titles,
              std::vector<std::string>(down.begin() + start, down.begin() + start + 8));
  }
  EXPECT_EQ(std::vector<std::string>(down.end() - 5, down.end() - 1),
            (std::vector<std::string>{"Track 4", "Track 3", "Track 2", "Track 1"}));
  // Everything at once is the same order.
  EXPECT_EQ(Browse("1", 0, 0, "+dc:title").titles, up);
}

TEST_F(LargeListsTest, DateAndTrackOrdersPageAsWell) {
  struct Case {
    const char* sort;
    int (*key)(int track);  // ascending key of track i
  };
  const Case cases[] = {
      {"-dc:date", [](int i) { return -(i % 20); }},
      {"+upnp:originalTrackNumber", [](int i) { return i % 12; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sort);
    std::vector<int> tracks(kTracks);
    for (int i = 0; i < kTracks; ++i) tracks[i] = i;
    std::stable_sort(tracks.begin(), tracks.end(),
                     [&](int a, int b) { return c.key(a) < c.key(b); });
    for (uint32_t start : {0u, 4990u, 5000u, 5990u}) {
      SCOPED_TRACE(start);
      Page page = Browse("1", start, 10, c.sort);
      EXPECT_EQ(page.total, static_cast<uint32_t>(kTracks));
      std::vector<std::string> expected;
      for (uint32_t i = start; i < start + 10; ++i) expected.push_back(TitleOf(tracks[i]));
      EXPECT_EQ(page.titles, expected);
    }
  }
}

TEST_F(LargeListsTest, AContainerOfThousandsOfContainersPagesTheSameOrder) {
  // 3,000 albums of one artist, "Album 0" to "Album 2999" in natural order.
  for (uint32_t start : {0u, 1999u, 2000u, 2950u}) {
    SCOPED_TRACE(start);
    Page page = Browse("MB", start, 50);
    EXPECT_EQ(page.total, 3000u);
    ASSERT_EQ(page.titles.size(), 50u);
    for (uint32_t i = 0; i < 50; ++i) {
      EXPECT_EQ(page.titles[i], "Album " + std::to_string(start + i));
    }
  }
}

}  // namespace
