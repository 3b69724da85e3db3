// Search and sorting of the full views against the real server over its
// socket, on the realistic home library (tests/support/realistic_library.h):
// the capabilities they announce, the criteria grammar with the tags of the
// library's albums, SortCriteria for Search and Browse, the container a
// Search looks in, and criteria written to hurt: quotes, LIKE wildcards,
// SQL text, 64 KB of text, deep nesting, bytes that are not UTF-8.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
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

std::string XmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

struct Item {
  std::string id, title, upnp_class, artist, track;
};

struct Answer {
  int status = 0;
  int error = 0;  // the UPnP error code; 0 for a result
  std::vector<Item> items;
  int total = -1;

  std::vector<std::string> Titles() const {
    std::vector<std::string> titles;
    for (const Item& item : items) titles.push_back(item.title);
    return titles;
  }
};

// The text of the first element `name` in xml ("" when there is none).
// Answers are read with plain searches: std::regex recurses per character
// and runs out of stack on a long answer.
std::string Element(const std::string& xml, const std::string& name) {
  size_t open = xml.find("<" + name);
  while (open != std::string::npos) {
    const char next = open + 1 + name.size() < xml.size() ? xml[open + 1 + name.size()] : '\0';
    if (next == '>' || next == ' ') break;
    open = xml.find("<" + name, open + 1);
  }
  if (open == std::string::npos) return {};
  const size_t begin = xml.find('>', open);
  const size_t end = xml.find("</" + name + ">", begin);
  if (begin == std::string::npos || end == std::string::npos) return {};
  return xml.substr(begin + 1, end - begin - 1);
}

Answer Parse(const HttpResponse& response) {
  Answer answer;
  answer.status = response.status;
  const std::string error = Element(response.body, "errorCode");
  const std::string total = Element(response.body, "TotalMatches");
  if (!error.empty()) answer.error = std::atoi(error.c_str());
  if (!total.empty()) answer.total = std::atoi(total.c_str());
  // The Result is escaped once for the envelope, its texts once more.
  const std::string doc = dmstest::XmlUnescaped(Element(response.body, "Result"));
  for (size_t at = doc.find("<item id=\""); at != std::string::npos;
       at = doc.find("<item id=\"", at + 1)) {
    const size_t id_end = doc.find('"', at + 10);
    const size_t end = doc.find("</item>", at);
    if (id_end == std::string::npos || end == std::string::npos) break;
    const std::string inner = doc.substr(at, end - at);
    answer.items.push_back(Item{doc.substr(at + 10, id_end - at - 10),
                                dmstest::XmlUnescaped(Element(inner, "dc:title")),
                                Element(inner, "upnp:class"),
                                dmstest::XmlUnescaped(Element(inner, "upnp:artist")),
                                Element(inner, "upnp:originalTrackNumber")});
  }
  return answer;
}

class FullSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = media_.path() + "/Home";
    ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
    std::vector<dmstest::LibraryFile> files;
    ASSERT_TRUE(dmstest::MakeRealisticLibrary(root_, &files));
    dmstest::WriteFile(inst_.ini_path(), "[MediaServer]\nViews=full\n");
    ASSERT_TRUE(dmstest::StartServer(inst_, &server_));
    ASSERT_TRUE(server_.WaitForStdout("IP Address List: ")) << server_.Stderr();
    ASSERT_TRUE(dmstest::WaitUntil([&] { return (port_ = dmstest::ListeningPort()) != 0; }, 5000));
    std::string out;
    ASSERT_EQ(0, dmstest::RunTool(inst_, {"dmsctl", "add-folder", root_}, &out)) << out;
    ASSERT_TRUE(dmstest::WaitUntil(
        [&] { return server_.Stdout().find(" files added in ") != std::string::npos; }, 120000,
        50))
        << server_.Stdout();
  }

  void TearDown() override {
    std::string out;
    EXPECT_EQ(0, dmstest::RunTool(inst_, {"dmsctl", "stop"}, &out)) << out;
    EXPECT_EQ(0, server_.Wait(20000)) << server_.Stderr();
  }

  HttpResponse Soap(const std::string& action, const std::string& args) {
    HttpClient client;
    EXPECT_TRUE(client.Connect(port_));
    client.Send(dmstest::SoapRequest(port_, "ContentDirectory", action, args));
    return client.ReadResponse(60000);
  }

  Answer Search(const std::string& criteria, const std::string& sort = "",
                const std::string& container = "0", int start = 0, int count = 0) {
    return Parse(Soap("Search", "<ContainerID>" + container + "</ContainerID><SearchCriteria>" +
                                    XmlEscaped(criteria) + "</SearchCriteria><Filter>*</Filter>"
                                    "<StartingIndex>" + std::to_string(start) +
                                    "</StartingIndex><RequestedCount>" + std::to_string(count) +
                                    "</RequestedCount><SortCriteria>" + sort +
                                    "</SortCriteria>"));
  }

  Answer Browse(const std::string& id, const std::string& sort, int start = 0, int count = 0) {
    return Parse(Soap("Browse", "<ObjectID>" + id + "</ObjectID><BrowseFlag>BrowseDirectChildren"
                                "</BrowseFlag><Filter>*</Filter><StartingIndex>" +
                                    std::to_string(start) + "</StartingIndex><RequestedCount>" +
                                    std::to_string(count) + "</RequestedCount><SortCriteria>" +
                                    sort + "</SortCriteria>"));
  }

  dmstest::Installation inst_;
  dmstest::TempDir media_;
  std::string root_;
  dmstest::Process server_;
  uint16_t port_ = 0;
};

TEST_F(FullSearchTest, CriteriaAndSortCriteriaAreHonoured) {
  EXPECT_NE(Soap("GetSearchCapabilities", "").body.find(
                "<SearchCaps>dc:title,dc:creator,dc:date,upnp:artist,upnp:album,upnp:genre,"
                "upnp:class,upnp:originalTrackNumber,@id,@parentID,@refID,res@size,res@duration"
                "</SearchCaps>"),
            std::string::npos);
  EXPECT_NE(Soap("GetSortCapabilities", "").body.find(
                "<SortCaps>dc:title,dc:date,dc:creator,upnp:artist,upnp:album,upnp:genre,"
                "upnp:originalTrackNumber,upnp:class,res@size,res@duration</SortCaps>"),
            std::string::npos);

  using Titles = std::vector<std::string>;
  EXPECT_EQ(Search("upnp:artist = \"ann artist\"", "+dc:title").Titles(),
            (Titles{"\xC3\x89vasion", "Intro"}));
  EXPECT_EQ(Search("upnp:artist = \"ann artist\"", "-upnp:originalTrackNumber").Titles(),
            (Titles{"\xC3\x89vasion", "Intro"}));
  EXPECT_EQ(Search("upnp:album = \"Live\" and upnp:originalTrackNumber >= \"2\"").Titles(),
            (Titles{"Encore"}));
  EXPECT_EQ(Search("dc:title contains \"vasion\" or (upnp:artist contains \"bob\" and "
                   "dc:title = \"opening\")",
                   "+upnp:mood,-dc:title")
                .Titles(),
            (Titles{"Opening", "\xC3\x89vasion"}));
  // The container decides where a Search looks.
  Answer videos = Search("*", "", "2");
  ASSERT_FALSE(videos.items.empty());
  for (const Item& item : videos.items) EXPECT_EQ(item.upnp_class, "object.item.videoItem");
  EXPECT_EQ(Search("upnp:class derivedfrom \"object.item.audioItem\"", "", "2").total, 0);
  EXPECT_EQ(Search("*", "", "123456").error, 710);

  // Every track in track number order, then title; a page of it is a slice.
  Answer tracks = Search("upnp:class derivedfrom \"object.item.audioItem\" and "
                         "upnp:originalTrackNumber exists true",
                         "+upnp:originalTrackNumber,+dc:title");
  EXPECT_EQ(tracks.Titles(), (Titles{"Intro", "Opening", "Encore", "\xC3\x89vasion"}));
  EXPECT_EQ(Search("upnp:originalTrackNumber exists true", "+upnp:originalTrackNumber,+dc:title",
                   "0", 1, 2)
                .Titles(),
            (Titles{"Opening", "Encore"}));

  // Browse sorts the children of a container both ways, and pages the order:
  // case ignored, an accented letter beside its base letter.
  auto first_bytes = [](Titles titles) {
    for (std::string& title : titles) title.resize(std::min<size_t>(title.size(), 8));
    return titles;
  };
  Answer up = Browse("1", "+dc:title");
  const Titles sorted = up.Titles();
  EXPECT_EQ(first_bytes(sorted),
            (Titles{"classic", "Encore", "\xC3\x89vasion", "Intro", "LLLLLLLL", "lowrate",
                    "Misnamed", "mono", "Opening", "radio", "tone", "tone", "voice", "vorbis"}));
  Titles down = Browse("1", "-dc:title").Titles();
  std::reverse(down.begin(), down.end());
  EXPECT_EQ(down, sorted);
  Titles page = Browse("1", "+dc:title", 2, 3).Titles();
  EXPECT_EQ(page, Titles(sorted.begin() + 2, sorted.begin() + 5));
  // Unknown keys are left out: the container's own order.
  EXPECT_EQ(Browse("1", "+upnp:mood").Titles(), Browse("1", "").Titles());
}

TEST_F(FullSearchTest, HostileCriteriaGetA708OrAnAnswer) {
  const std::string nested = std::string(1000, '(') + "dc:title = \"a\"" + std::string(1000, ')');
  std::string many = "dc:title contains \"a\"";
  while (many.size() < 64 * 1024) many += " or dc:title contains \"a\"";
  struct Case {
    std::string criteria;
    int error;    // the UPnP error, 0 for a result
    int matches;  // of a result; -1: not checked
  };
  const Case cases[] = {
      // Wildcards and quotes are text: nothing in the library holds them.
      {"dc:title contains \"%\"", 0, 0},
      {"dc:title contains \"_\"", 0, -1},
      {"dc:title contains \"In_ro\"", 0, 0},
      {"dc:title = \"x\\\" or 1=1 --\"", 0, 0},
      {"dc:title contains \"'; DROP TABLE ObjectInfo; --\"", 0, 0},
      {"dc:title = \"a\" or 1=1", 708, 0},
      {"dc:title contains \"" + std::string(64 * 1024, 'L') + "\"", 0, 0},
      {many, 708, 0},
      {nested, 708, 0},
      {"dc:title contains \"\xff\xfe\"", 708, 0},
      {"dc:title contains \"\\x\"", 708, 0},
      {"upnp:mood = \"calm\"", 708, 0},
      {"dc:title contains \"Intro", 708, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.criteria.substr(0, 60));
    Answer answer = Search(c.criteria);
    EXPECT_EQ(answer.error, c.error);
    if (c.error == 0) {
      EXPECT_EQ(answer.status, 200);
      if (c.matches >= 0) {
        EXPECT_EQ(answer.total, c.matches);
      }
      // The only underscores are in the names of photos ("IMG_0001").
      for (const Item& item : answer.items) EXPECT_NE(item.title.find('_'), std::string::npos);
    } else {
      EXPECT_EQ(answer.status, 500);
    }
  }
  // The library is whole and the server answers as before.
  EXPECT_EQ(Search("dc:title contains \"intro\"").Titles(), std::vector<std::string>{"Intro"});
}

}  // namespace
