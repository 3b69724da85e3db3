// Where the full views place an item, what their containers are called, and
// the natural order of sort keys.
#include "library/view_tree.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

ViewItem Track(const std::string& artist, const std::string& album_artist,
               const std::string& album, const std::string& genre) {
  ViewItem item;
  item.kind = "audio";
  item.title = "Song";
  item.file_name = "song.mp3";
  item.artist = artist;
  item.album_artist = album_artist;
  item.album = album;
  item.genre = genre;
  item.folder = "/home/music/Various";
  item.root = "/home/music";
  return item;
}

// Each place as the titles of its containers, "/"-joined, by the fixed
// container it hangs from.
std::map<std::string, std::string> Titles(const ViewItem& item) {
  std::map<std::string, std::string> titles;
  for (const ViewPlacement& place : ViewTree_Place(item)) {
    std::string path;
    for (const ViewContainer& c : place.path) path += (path.empty() ? "" : "/") + c.title;
    titles[place.path.front().parent_id] = path;
  }
  return titles;
}

TEST(ViewTreeTest, TracksUnderTheirAlbumArtistWithUnknownForMissingTags) {
  struct Case {
    ViewItem item;
    std::string artists, albums, genres;
  } cases[] = {
      {Track("Ann", "", "Blue", "Jazz"), "Ann/Blue", "Blue", "Jazz/Ann/Blue"},
      // A compilation: every track's album artist is the same.
      {Track("Guest One", "Various Artists", "Hits", "Pop"), "Various Artists/Hits", "Hits",
       "Pop/Various Artists/Hits"},
      {Track("", "", "", ""), "Unknown/Unknown", "Unknown", "Unknown/Unknown/Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.artists);
    std::map<std::string, std::string> titles = Titles(c.item);
    EXPECT_EQ(titles["F"], "music/Various");
    EXPECT_EQ(titles["MA"], c.artists);
    EXPECT_EQ(titles["MB"], c.albums);
    EXPECT_EQ(titles["MG"], c.genres);
    EXPECT_EQ(titles.size(), 4u);
  }
  // Two tracks of a compilation share every container.
  auto ids = [](const ViewItem& item) {
    std::vector<std::string> all;
    for (const ViewPlacement& place : ViewTree_Place(item)) all.push_back(place.path.back().id);
    return all;
  };
  EXPECT_EQ(ids(Track("Guest One", "Various Artists", "Hits", "Pop")),
            ids(Track("Guest Two", "Various Artists", "Hits", "Pop")));
  // An artist named "Unknown" is not the container of the untagged.
  EXPECT_NE(ids(Track("Unknown", "", "", "")), ids(Track("", "", "", "")));
}

TEST(ViewTreeTest, IdsComeFromWhatTheContainersShow) {
  ViewItem a = Track("Ann", "", "Blue", "Jazz");
  ViewItem b = a;
  b.title = "Other song";
  b.file_name = "other.mp3";
  b.track = 7;
  std::vector<ViewPlacement> pa = ViewTree_Place(a), pb = ViewTree_Place(b);
  ASSERT_EQ(pa.size(), pb.size());
  for (size_t i = 0; i < pa.size(); ++i) {
    ASSERT_EQ(pa[i].path.size(), pb[i].path.size());
    for (size_t j = 0; j < pa[i].path.size(); ++j) {
      EXPECT_EQ(pa[i].path[j].id, pb[i].path[j].id);
      // Made IDs: the kind's prefix, a dot, 16 hex digits; no "$".
      EXPECT_EQ(pa[i].path[j].id.find('$'), std::string::npos);
      EXPECT_EQ(pa[i].path[j].id.size() - pa[i].path[j].id.find('.'), 17u);
    }
  }
  // The artist's album hangs from the artist, the genre's from the genre's artist.
  EXPECT_EQ(pa[1].path[1].parent_id, pa[1].path[0].id);
  EXPECT_EQ(pa[3].path[2].parent_id, pa[3].path[1].id);
  // Another album of the artist: same artist container, another album.
  b.album = "Red";
  pb = ViewTree_Place(b);
  EXPECT_EQ(pa[1].path[0].id, pb[1].path[0].id);
  EXPECT_NE(pa[1].path[1].id, pb[1].path[1].id);
}

TEST(ViewTreeTest, FoldersFromTheSharedFolderDown) {
  ViewItem photo;
  photo.kind = "image";
  photo.title = "IMG_1";
  photo.file_name = "IMG_1.jpg";
  photo.folder = "/srv/share/Photos/2019/Trip";
  photo.root = "/srv/share/";
  photo.date = "2019-05-01T10:20:30";
  std::map<std::string, std::string> titles = Titles(photo);
  EXPECT_EQ(titles["F"], "share/Photos/2019/Trip");
  EXPECT_EQ(titles["PF"], "share/Photos/2019/Trip");
  EXPECT_EQ(titles["PD"], "2019/2019-05");
  // Folders of the Folders view and of the pictures' one are distinct.
  std::vector<ViewPlacement> places = ViewTree_Place(photo);
  EXPECT_NE(places[0].path.back().id, places[1].path.back().id);
  // Outside any shared folder (an added file), its folder stands alone;
  // no date, no month.
  photo.root = "";
  photo.date = "";
  titles = Titles(photo);
  EXPECT_EQ(titles["F"], "Trip");
  EXPECT_EQ(titles["PD"], "Unknown");
  photo.date = "2021";
  EXPECT_EQ(Titles(photo)["PD"], "2021");
  // Album art pictures are in no view.
  photo.album_art = true;
  EXPECT_TRUE(ViewTree_Place(photo).empty());
}

TEST(ViewTreeTest, NaturalOrderAndReferences) {
  // Digits by value, case ignored, accented letters beside their base
  // letter (not after "z"), bytes that are no UTF-8 still ordered.
  std::vector<std::string> names = {"Track 10", "track 2", "Track 1", "Album", "a10b", "a9b",
                                    "\xC3\x89vasion", "zebra", "Ewan", "Eva", "\xC3\xA9t\xC3\xA9",
                                    "Etre", "ete", "\xE6\x97\xA5\xE6\x9C\xAC", "b\xFF"};
  std::sort(names.begin(), names.end(), [](const std::string& x, const std::string& y) {
    return ViewTree_NaturalKey(x) < ViewTree_NaturalKey(y);
  });
  EXPECT_EQ(names, (std::vector<std::string>{
                       "a9b", "a10b", "Album", "b\xFF", "ete", "\xC3\xA9t\xC3\xA9", "Etre",
                       "Eva", "\xC3\x89vasion", "Ewan", "Track 1", "track 2", "Track 10",
                       "zebra", "\xE6\x97\xA5\xE6\x9C\xAC"}));
  EXPECT_EQ(ViewTree_NaturalKey("Abc"), ViewTree_NaturalKey("aBC"));
  EXPECT_LE(ViewTree_NaturalKey(std::string(10000, 'x')).size(), 200u);

  std::string container, object;
  EXPECT_TRUE(ViewTree_SplitReference("MAA.0123456789abcdef$57", &container, &object));
  EXPECT_EQ(container, "MAA.0123456789abcdef");
  EXPECT_EQ(object, "57");
  for (const char* text : {"57", "MA", "$57", "MA$", "MA$5x"}) {
    EXPECT_FALSE(ViewTree_SplitReference(text, &container, &object)) << text;
  }
}

}  // namespace
