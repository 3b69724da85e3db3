// The full views' tree on the realistic home library
// (tests/support/realistic_library.h), browsed over real sockets from the
// real server: the root with the flat containers and the views, music by
// artist, album and genre, folders, pictures by date, the references to
// the items, the errors for what does not exist, the same IDs after a
// restart, containers that go with their last item, and a renamed folder.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/realistic_library.h"
#include "tests/support/server_control.h"
#include "tests/support/wait_until.h"

namespace {

using dmstest::HttpClient;
using dmstest::HttpResponse;

// One container or item of a DIDL-Lite Result.
struct Object {
  bool container = false;
  std::string id, parent, ref, title, upnp_class, child_count;
};

std::string Attribute(const std::string& tag, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(tag, m, std::regex(" " + name + "=\"([^\"]*)\""))) return {};
  return dmstest::XmlUnescaped(m[1]);
}

std::string Element(const std::string& xml, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(xml, m, std::regex("<" + name + "(?: [^>]*)?>([^<]*)</" + name + ">"))) {
    return {};
  }
  return dmstest::XmlUnescaped(m[1]);
}

std::string Argument(const std::string& body, const std::string& name) {
  size_t begin = body.find("<" + name + ">");
  size_t end = body.find("</" + name + ">");
  if (begin == std::string::npos || end == std::string::npos) return {};
  begin += name.size() + 2;
  return body.substr(begin, end - begin);
}

std::vector<Object> Objects(const std::string& body) {
  const std::string doc = dmstest::XmlUnescaped(Argument(body, "Result"));
  static const std::regex kObject(R"re(<(container|item)( [^>]*)>([\s\S]*?)</\1>)re");
  std::vector<Object> objects;
  for (std::sregex_iterator it(doc.begin(), doc.end(), kObject), end; it != end; ++it) {
    Object o;
    o.container = (*it)[1] == "container";
    const std::string tag = (*it)[2];
    o.id = Attribute(tag, "id");
    o.parent = Attribute(tag, "parentID");
    o.ref = Attribute(tag, "refID");
    o.child_count = Attribute(tag, "childCount");
    o.title = Element((*it)[3], "dc:title");
    o.upnp_class = Element((*it)[3], "upnp:class");
    objects.push_back(o);
  }
  return objects;
}

class ViewsTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = media_.path() + "/Home";
    ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
    ASSERT_TRUE(dmstest::MakeRealisticLibrary(root_, &files_));
  }

  void Start(const char* views) {
    dmstest::WriteFile(inst_.ini_path(), std::string("[MediaServer]\nViews=") + views + "\n");
    server_ = std::make_unique<dmstest::Process>();
    ASSERT_TRUE(dmstest::StartServer(inst_, server_.get()));
    ASSERT_TRUE(server_->WaitForStdout("IP Address List: ")) << server_->Stderr();
    ASSERT_TRUE(dmstest::WaitUntil([&] { return (port_ = dmstest::ListeningPort()) != 0; }, 5000));
  }

  void Stop() {
    std::string out;
    EXPECT_EQ(0, dmstest::RunTool(inst_, {"dmsctl", "stop"}, &out)) << out;
    EXPECT_EQ(0, server_->Wait(20000)) << server_->Stderr();
  }

  void WaitForWalk(const std::string& what) {
    const std::string start = what + " " + root_ + ": ";
    ASSERT_TRUE(dmstest::WaitUntil([&] {
      const std::string out = server_->Stdout();
      size_t at = out.find(start);
      return at != std::string::npos && out.find(" files added in ", at) != std::string::npos;
    }, 120000, 50)) << server_->Stdout();
  }

  HttpResponse Soap(const std::string& action, const std::string& args) {
    HttpClient client;
    EXPECT_TRUE(client.Connect(port_));
    client.Send(dmstest::SoapRequest(port_, "ContentDirectory", action, args));
    return client.ReadResponse(10000);
  }

  HttpResponse Browse(const std::string& id, const char* flag, int start = 0, int count = 0,
                      const std::string& sort = "") {
    return Soap("Browse", "<ObjectID>" + id + "</ObjectID><BrowseFlag>" + flag +
                              "</BrowseFlag><Filter>*</Filter><StartingIndex>" +
                              std::to_string(start) + "</StartingIndex><RequestedCount>" +
                              std::to_string(count) + "</RequestedCount><SortCriteria>" + sort +
                              "</SortCriteria>");
  }

  std::vector<Object> Children(const std::string& id, int start = 0, int count = 0) {
    return Objects(Browse(id, "BrowseDirectChildren", start, count).body);
  }

  // The child titled `title` of container `id`.
  Object Child(const std::string& id, const std::string& title) {
    for (const Object& o : Children(id)) {
      if (o.title == title) return o;
    }
    ADD_FAILURE() << "no \"" << title << "\" in " << id;
    return {};
  }

  // Follows a path of titles from `id`.
  Object Path(std::string id, const std::vector<std::string>& titles) {
    Object o;
    for (const std::string& title : titles) {
      o = Child(id, title);
      id = o.id;
    }
    return o;
  }

  std::vector<std::string> Titles(const std::string& id) {
    std::vector<std::string> titles;
    for (const Object& o : Children(id)) titles.push_back(o.title);
    return titles;
  }

  // Every container below id, each as "parent|id|title", and every item
  // reference, walked depth first.
  void Walk(const std::string& id, std::set<std::string>* seen) {
    for (const Object& o : Children(id)) {
      EXPECT_EQ(o.parent, id) << o.id;
      seen->insert(o.parent + "|" + o.id + "|" + o.title + "|" + o.ref);
      if (o.container) Walk(o.id, seen);
    }
  }

  std::string ErrorCode(const HttpResponse& response) {
    return Argument(response.body, "errorCode") + " " + Argument(response.body, "errorDescription");
  }

  dmstest::Installation inst_;
  dmstest::TempDir media_;
  std::string root_;
  std::vector<dmstest::LibraryFile> files_;
  std::unique_ptr<dmstest::Process> server_;
  uint16_t port_ = 0;
};

TEST_F(ViewsTreeTest, BrowsedKeptAcrossARestartAndPrunedByRemovals) {
  Start("full");
  std::string out;
  ASSERT_EQ(0, dmstest::RunTool(inst_, {"dmsctl", "add-folder", root_}, &out)) << out;
  WaitForWalk("AddFolder");

  // The root: the flat containers as they were, then the views.
  std::vector<Object> top = Children("0");
  std::vector<std::string> top_ids;
  for (const Object& o : top) top_ids.push_back(o.id + ":" + o.title);
  EXPECT_EQ(top_ids, (std::vector<std::string>{"1:audio", "2:video", "3:image", "F:Folders",
                                                "M:Music", "P:Pictures", "V:Videos"}));
  std::vector<Object> root = Objects(Browse("0", "BrowseMetadata").body);
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].child_count, "7");
  EXPECT_EQ(Titles("M"), (std::vector<std::string>{"Artists", "Albums", "Genres",
                                                   "Recently added"}));

  // Artists: album artists in natural order, the untagged under "Unknown".
  EXPECT_EQ(Titles("MA"), (std::vector<std::string>{"Ann Artist", "Bob Band", "Unknown"}));
  const Object ann = Child("MA", "Ann Artist");
  EXPECT_EQ(ann.upnp_class, "object.container.person.musicArtist");
  const Object blue = Child(ann.id, "Blue Album");
  EXPECT_EQ(blue.upnp_class, "object.container.album.musicAlbum");
  EXPECT_EQ(blue.child_count, "2");
  // The tracks in track order, each a reference to the item of the flat list.
  std::vector<Object> tracks = Children(blue.id);
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].title, "Intro");
  EXPECT_EQ(tracks[1].title, "\xC3\x89vasion");
  // A client's order comes before the album's own.
  std::vector<Object> by_title =
      Objects(Browse(blue.id, "BrowseDirectChildren", 0, 0, "+dc:title").body);
  ASSERT_EQ(by_title.size(), 2u);
  EXPECT_EQ(by_title[0].title, "\xC3\x89vasion");
  EXPECT_EQ(by_title[0].ref, tracks[1].ref);
  std::map<std::string, std::string> flat_audio;
  for (const Object& o : Children("1")) flat_audio[o.id] = o.title;
  for (const Object& track : tracks) {
    EXPECT_EQ(track.id, blue.id + "$" + track.ref);
    EXPECT_EQ(track.parent, blue.id);
    EXPECT_EQ(track.upnp_class, "object.item.audioItem.musicTrack");
    EXPECT_EQ(flat_audio[track.ref], track.title);
    std::vector<Object> same = Objects(Browse(track.id, "BrowseMetadata").body);
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0].parent, blue.id);
    EXPECT_EQ(same[0].ref, track.ref);
  }
  EXPECT_EQ(Titles(Path("MA", {"Unknown", "Unknown"}).id).size(), 10u);
  EXPECT_EQ(Titles(Path("MG", {"Jazz", "Bob Band", "Live"}).id),
            (std::vector<std::string>{"Opening", "Encore"}));
  EXPECT_EQ(Titles(Path("MB", {"Live"}).id), (std::vector<std::string>{"Opening", "Encore"}));
  EXPECT_EQ(Children("MR").size(), 14u);

  // Folders as on disk, media only: no hidden folder, no album art.
  EXPECT_EQ(Titles(Path("F", {"Home"}).id),
            (std::vector<std::string>{"Music", "Photos", "Videos"}));
  EXPECT_EQ(Titles(Path("F", {"Home", "Music", "Ann Artist", "Blue Album"}).id),
            (std::vector<std::string>{"Intro", "\xC3\x89vasion"}));
  EXPECT_EQ(Titles(Path("F", {"Home", "Music"}).id),
            (std::vector<std::string>{"Ann Artist", "Bob Band", "Misc"}));
  // Pictures by the day they were taken, and by folder; videos by folder.
  EXPECT_EQ(Titles(Path("PD", {"2019", "2019-05"}).id), (std::vector<std::string>{"IMG_0001"}));
  EXPECT_EQ(Titles(Path("PF", {"Home"}).id), (std::vector<std::string>{"Photos"}));
  EXPECT_EQ(Titles(Path("VF", {"Home"}).id), (std::vector<std::string>{"Videos"}));
  EXPECT_EQ(Children("VR").size(), 10u);

  // Paging through a container gives its list piece by piece.
  std::vector<std::string> paged;
  for (int start = 0; start < 12; start += 5) {
    for (const Object& o : Children("MR", start, 5)) paged.push_back(o.id);
  }
  std::vector<std::string> whole;
  for (const Object& o : Children("MR")) whole.push_back(o.id);
  EXPECT_EQ(std::vector<std::string>(paged.begin(), paged.begin() + 12),
            std::vector<std::string>(whole.begin(), whole.begin() + 12));

  // What does not exist: 701 for a Browse, 710 for a Search in it.
  for (const std::string& id : {std::string("MA.0000000000000000"), std::string("nothing"),
                                blue.id + "$999999", blue.id + "$" + tracks[0].ref + "0",
                                std::string("0999"), std::string("")}) {
    EXPECT_EQ(ErrorCode(Browse(id, "BrowseMetadata")), "701 No such object") << id;
  }
  auto search = [&](const std::string& id, const std::string& text) {
    return Soap("Search", "<ContainerID>" + id + "</ContainerID><SearchCriteria>dc:title "
                          "contains \"" + text + "\"</SearchCriteria><Filter>*</Filter>"
                          "<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount>"
                          "<SortCriteria></SortCriteria>");
  };
  for (const std::string& id : {std::string("MA.0000000000000000"), tracks[0].ref, tracks[0].id}) {
    EXPECT_EQ(ErrorCode(search(id, "o")), "710 No such container") << id;
  }
  // A Search in a view container finds only what is below it.
  std::vector<Object> found = Objects(search(blue.id, "Intro").body);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].title, "Intro");
  EXPECT_EQ(Objects(search(Path("F", {"Home", "Music"}).id, "Intro").body).size(), 1u);
  EXPECT_EQ(Objects(search("PD", "Intro").body).size(), 0u);
  const size_t everywhere = Objects(search("0", "o").body).size();
  EXPECT_GT(everywhere, 10u);
  EXPECT_EQ(everywhere, Objects(search("1", "o").body).size() +
                            Objects(search("2", "o").body).size() +
                            Objects(search("3", "o").body).size());

  // A restart: every container and reference keeps its ID.
  std::set<std::string> before;
  Walk("0", &before);
  const std::string artists_update = Argument(Browse("MA", "BrowseDirectChildren").body, "UpdateID");
  Stop();
  Start("full");
  WaitForWalk("Rescan");
  std::set<std::string> after;
  Walk("0", &after);
  EXPECT_EQ(before, after);
  EXPECT_EQ(Argument(Browse("MA", "BrowseDirectChildren").body, "UpdateID"), artists_update);

  // The last tracks of an artist go: the artist and its albums go with
  // them, everywhere, and the containers holding them change.
  const Object bob = Child("MA", "Bob Band");
  const Object live = Path("MB", {"Live"});
  const Object live_folder = Path("F", {"Home", "Music", "Bob Band"});
  for (const char* name : {"01 Opening.flac", "02 Encore.m4a"}) {
    ASSERT_EQ(0, dmstest::RunTool(inst_, {"dmsctl", "remove-file",
                                          root_ + "/Music/Bob Band/Live/" + name}, &out))
        << out;
  }
  EXPECT_EQ(Titles("MA"), (std::vector<std::string>{"Ann Artist", "Unknown"}));
  EXPECT_EQ(Titles(Path("F", {"Home", "Music"}).id),
            (std::vector<std::string>{"Ann Artist", "Misc"}));
  for (const std::string& id : {bob.id, live.id, live_folder.id}) {
    EXPECT_EQ(ErrorCode(Browse(id, "BrowseMetadata")), "701 No such object") << id;
  }
  EXPECT_NE(Argument(Browse("MA", "BrowseDirectChildren").body, "UpdateID"), artists_update);
  // Jazz keeps Ann Artist.
  EXPECT_EQ(Titles(Path("MG", {"Jazz"}).id), (std::vector<std::string>{"Ann Artist"}));

  // A folder renamed on disk: its items keep their IDs and move to the
  // folder of the new name, the old one goes.
  const Object misc = Path("F", {"Home", "Music", "Misc"});
  const std::vector<std::string> misc_titles = Titles(misc.id);
  ASSERT_EQ(::rename((root_ + "/Music/Misc").c_str(), (root_ + "/Music/Various").c_str()), 0);
  const std::string music = Path("F", {"Home", "Music"}).id;
  EXPECT_TRUE(dmstest::WaitUntil([&] {
    return Titles(music) == std::vector<std::string>{"Ann Artist", "Various"};
  }, 60000, 50));
  EXPECT_EQ(Titles(Path("F", {"Home", "Music", "Various"}).id), misc_titles);
  EXPECT_EQ(ErrorCode(Browse(misc.id, "BrowseMetadata")), "701 No such object");
  EXPECT_EQ(Titles(Path("MA", {"Unknown", "Unknown"}).id).size(), 10u);
  Stop();
}

}  // namespace
