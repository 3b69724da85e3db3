// The content directory of the real server process: Browse and Search over a
// library made from real files (written by ffmpeg, added by the media
// library before the server starts), and the media transfer with every Range
// case, the DLNA header checks, HEAD, POST and clients that go away.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "library/db_manager.h"
#include "tests/support/http_client.h"
#include "tests/support/media_cache.h"
#include "tests/support/process.h"
#include "tests/support/wait_until.h"

namespace {

using dmstest::HttpClient;
using dmstest::HttpResponse;
using dmstest::Installation;
using dmstest::Process;

// Counts the entries of /proc/<pid>/fd, one per open descriptor of the process; returns -1 when
// that directory cannot be opened.
int OpenDescriptors(pid_t pid) {
  int count = 0;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  // readdir also returns "." and "..", which are not descriptors.
  return count - 2;
}

// recv with a wait: the test client's socket does not block. With
// MSG_TRUNC in flags the bytes are counted and dropped, not copied.
ssize_t Receive(int fd, char* buffer, size_t size, int timeout_ms = 10000, int flags = 0) {
  // On a timeout or a poll error this returns -1 without calling recv, so a caller's read loop
  // sees got <= 0 and stops.
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return -1;
  return recv(fd, buffer, size, flags);
}

// The whole text of a file.
std::string Slurp(const std::string& path) { return dmstest::ReadFile(path); }

// Each test gets a fresh installation and media folder. SetUp makes the files with ffmpeg, adds
// them to the library in a fixed order so that ObjectIDs 4, 5 and 6 to 15 are known, and only then
// starts the server and learns its port.
class CdsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    media_ = media_dir_.path();
    // The cover frame, genre and artist are what the Browse test expects: the item's genre, its
    // artist and its 4_TN.jpg thumbnail.
    ASSERT_TRUE(dmstest::MakeMedia(media_, "Blue & Green.mp3",
                                   "-f lavfi -i sine=frequency=440:duration=3 -f lavfi -i "
                                   "color=c=red:s=64x64:d=1 -map 0 -map 1 -frames:v 1 -c:v mjpeg "
                                   "-disposition:v attached_pic -metadata genre=Jazz -metadata "
                                   "artist=Ann"));
    ASSERT_TRUE(dmstest::MakeMedia(media_, "moonrise.jpg", "-f lavfi -i testsrc=size=160x120 -frames:v 1"));
    ASSERT_TRUE(dmstest::MakeMedia(media_, "track0.mp3", "-f lavfi -i sine=frequency=300:duration=1"));
    {
      // The library object is destroyed at the end of this block, so its work on the data folder
      // is finished before the server process starts.
      CDBManager library(inst_.data_dir());
      ASSERT_TRUE(library.AddFile("Blue & Green.mp3", media_, ""));  // ObjectID 4
      ASSERT_TRUE(library.AddFile("moonrise.jpg", media_, ""));      // 5
      // Ten identical tracks make eleven audio items with the tagged MP3, enough for the Browse
      // windows, and ten titles with "track" for the paged Search.
      for (int i = 0; i < 10; ++i) {                                  // 6 to 15
        std::string name = "track" + std::to_string(i) + ".mp3";
        // track0 was written by ffmpeg; the other nine are byte-for-byte copies of it.
        if (i > 0) std::filesystem::copy_file(media_ + "/track0.mp3", media_ + "/" + name);
        ASSERT_TRUE(library.AddFile(name, media_, ""));
      }
    }
    ASSERT_TRUE(dmstest::StartServer(inst_, &server_));
    // The address list on stdout is the sign that the server has started; the port is then polled
    // for up to 5000 ms, because ListeningPort returns 0 until the socket listens.
    ASSERT_TRUE(server_.WaitForStdout("IP Address List: ")) << server_.Stderr();
    ASSERT_TRUE(dmstest::WaitUntil([&] { return (port_ = dmstest::ListeningPort()) != 0; }, 5000));
  }

  // One fresh connection per request. The host is both the address connected to and the one the
  // request names. head_only tells ReadResponse not to wait for a body after the head, as for a
  // HEAD request.
  HttpResponse Exchange(const std::string& request, const std::string& host = "127.0.0.1",
                        bool head_only = false) {
    HttpClient client;
    EXPECT_TRUE(client.Connect(port_, host));
    EXPECT_TRUE(client.Send(request));
    return client.ReadResponse(5000, head_only);
  }

  // Each request on a connection of its own, all at once, and what each got
  // until the server closed it. The server closes a connection about a
  // second after a fixed answer, so these are not waited for one by one.
  std::vector<std::string> ExchangesAtOnce(const std::vector<std::string>& requests) {
    std::vector<std::string> replies(requests.size());
    std::vector<std::thread> clients;
    for (size_t i = 0; i < requests.size(); ++i) {
      // The vector is sized before any thread starts, so it never reallocates, and each thread
      // writes only its own slot, so no lock is needed. i is captured by value; the by-reference
      // captures stay valid until the joins below.
      clients.emplace_back([&, i] { replies[i] = dmstest::HttpExchange(port_, requests[i], 8000); });
    }
    for (std::thread& client : clients) client.join();
    return replies;
  }

  HttpResponse Soap(const std::string& service, const std::string& action, const std::string& args,
                    const std::string& host = "127.0.0.1") {
    return Exchange(SoapRequest(service, action, args, host), host);
  }

  // Builds a complete raw HTTP POST to /<service>/control. SOAPACTION is "<service
  // type>#<action>", and Content-Length is the size of the envelope. HOST carries the given
  // address and the port, and the Browse test expects that address in the URLs the server returns.
  std::string SoapRequest(const std::string& service, const std::string& action,
                          const std::string& args, const std::string& host = "127.0.0.1") {
    std::string type = "urn:schemas-upnp-org:service:" + service + ":1";
    std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<s:Body><u:" + action + " xmlns:u=\"" + type + "\">" + args + "</u:" + action +
        "></s:Body></s:Envelope>";
    return "POST /" + service + "/control HTTP/1.1\r\nHOST: " + host + ":" +
           std::to_string(port_) + "\r\nSOAPACTION: \"" + type + "#" + action +
           "\"\r\nCONTENT-TYPE: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }

  // Sends empty SortCriteria, so results come in the container's own order; a count of 0 asks for
  // every child from start on.
  static std::string BrowseArgs(const std::string& id, const std::string& flag,
                                const std::string& filter, int start, int count) {
    return "<ObjectID>" + id + "</ObjectID><BrowseFlag>" + flag + "</BrowseFlag><Filter>" +
           filter + "</Filter><StartingIndex>" + std::to_string(start) +
           "</StartingIndex><RequestedCount>" + std::to_string(count) +
           "</RequestedCount><SortCriteria></SortCriteria>";
  }

  HttpResponse Browse(const std::string& id, const std::string& flag, const std::string& filter,
                      int start = 0, int count = 0, const std::string& host = "127.0.0.1") {
    return Soap("ContentDirectory", "Browse", BrowseArgs(id, flag, filter, start, count), host);
  }

  // The criteria are placed in the XML as given, so callers must pass quotes already escaped as
  // &quot;.
  HttpResponse Search(const std::string& criteria, int start = 0, int count = 0) {
    return Soap("ContentDirectory", "Search",
                "<ContainerID>0</ContainerID><SearchCriteria>" + criteria +
                    "</SearchCriteria><Filter></Filter><StartingIndex>" + std::to_string(start) +
                    "</StartingIndex><RequestedCount>" + std::to_string(count) +
                    "</RequestedCount><SortCriteria></SortCriteria>");
  }

  // extra must be whole header lines, each ending in CRLF; the final CRLF ends the head. version
  // lets a test send HTTP/1.0.
  std::string Get(const std::string& path, const std::string& extra = "",
                  const std::string& method = "GET", const std::string& version = "1.1") {
    return "" + method + " /content" + path + " HTTP/" + version + "\r\nHost: 127.0.0.1:" +
           std::to_string(port_) + "\r\n" + extra + "\r\n";
  }

  Installation inst_;
  // The media, in memory where the system allows: one test streams a file of
  // 5 GiB, mostly a hole, which read from disk would fill the cache with zeros.
  dmstest::TempDir media_dir_{dmstest::MemoryTempParent()};
  Process server_;
  std::string media_;
  uint16_t port_ = 0;
};

std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  size_t begin = text.find(open);
  if (begin == std::string::npos) return "<none>";
  begin += open.size();
  return text.substr(begin, text.find(close, begin) - begin);
}

// The search resumes one byte after each hit, so overlapping matches are counted: "aa" occurs
// twice in "aaa".
int CountOf(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST_F(CdsServerTest, BrowseRootChildrenItemsAndWindows) {
  HttpResponse root = Browse("0", "BrowseMetadata", "*");
  ASSERT_EQ(root.status, 200) << root.head << root.body;
  // The Result is XML inside the SOAP body, so its quotes and angle brackets arrive escaped; the
  // root lists three children.
  EXPECT_NE(root.body.find("&lt;container id=&quot;0&quot; parentID=&quot;-1&quot; "
                           "restricted=&quot;0&quot; searchable=&quot;0&quot; childCount=&quot;3&quot;"),
            std::string::npos)
      << root.body;
  EXPECT_EQ(Between(root.body, "<TotalMatches>", "<"), "1");
  EXPECT_EQ(Between(root.body, "<UpdateID>", "<"), "0");

  // The @childCount filter makes each child carry its childCount attribute.
  HttpResponse top = Browse("0", "BrowseDirectChildren", "@childCount");
  EXPECT_EQ(Between(top.body, "<NumberReturned>", "<"), "3");
  // Audio holds the 11 audio items, video none and the image container the one JPEG; the find
  // positions must come in the order audio, video, image.
  size_t audio = top.body.find("id=&quot;1&quot; parentID=&quot;0&quot; restricted=&quot;0&quot; "
                               "childCount=&quot;11&quot;&gt;\r\n&lt;dc:title&gt;audio");
  size_t video = top.body.find("id=&quot;2&quot; parentID=&quot;0&quot; restricted=&quot;0&quot; "
                               "childCount=&quot;0&quot;&gt;\r\n&lt;dc:title&gt;video");
  size_t image = top.body.find("id=&quot;3&quot; parentID=&quot;0&quot; restricted=&quot;0&quot; "
                               "childCount=&quot;1&quot;&gt;\r\n&lt;dc:title&gt;image");
  ASSERT_NE(audio, std::string::npos) << top.body;
  EXPECT_LT(audio, video);
  EXPECT_LT(video, image);

  // The tagged MP3 with its thumbnail, with URLs on the address asked.
  for (const std::string host : {"127.0.0.1", "10.213.0.1"}) {
    // The request goes to this address and names it in HOST, and both res URLs must carry the same
    // address.
    HttpResponse item = Browse("4", "BrowseMetadata", "*", 0, 0, host);
    const std::string& b = item.body;
    // The "&" of the title is escaped twice, once in the DIDL and once in the envelope: "&"
    // becomes "&amp;" and then "&amp;amp;".
    EXPECT_NE(b.find("<Result>&lt;DIDL-Lite xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot; "
                     "xmlns:upnp=&quot;urn:schemas-upnp-org:metadata-1-0/upnp/&quot; "
                     "xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot; "
                     "xmlns:dlna=&quot;urn:schemas-dlna-org:metadata-1-0/&quot;&gt;\r\n&lt;item "
                     "id=&quot;4&quot; parentID=&quot;1&quot; restricted=&quot;0&quot; "
                     "dlna:dlnaManaged=&quot;4&quot;&gt;\r\n&lt;dc:title&gt;Blue &amp;amp; "
                     "Green&lt;/dc:title&gt;\r\n&lt;upnp:class&gt;object.item.audioItem"),
              std::string::npos)
        << b;
    EXPECT_NE(b.find("\r\n&lt;upnp:genre&gt;Jazz&lt;/upnp:genre&gt;"), std::string::npos);
    EXPECT_NE(b.find("\r\n&lt;upnp:artist&gt;Ann&lt;/upnp:artist&gt;"), std::string::npos);
    std::string base = "http://" + host + ":" + std::to_string(port_) + "/content/4/";
    size_t file = b.find("&gt;" + base + "4.mp3&lt;/res&gt;");
    // The thumbnail res must be the last element of the item and of the DIDL, after the file's own
    // res.
    size_t thumb = b.find("&gt;" + base + "4_TN.jpg&lt;/res&gt;\r\n&lt;/item&gt;\r\n&lt;/DIDL-Lite&gt;</Result>");
    EXPECT_NE(file, std::string::npos) << b;
    EXPECT_NE(thumb, std::string::npos) << b;
    EXPECT_LT(file, thumb);
  }

  // Windows over the 11 audio items (ObjectIDs 4 and 6 to 15).
  HttpResponse window = Browse("1", "BrowseDirectChildren", "", 5, 2);
  // The children in order are IDs 4, 6, 7, 8, 9, 10, 11 and so on; starting at index 5 with a
  // count of 2 gives IDs 10 and 11.
  EXPECT_EQ(Between(window.body, "<NumberReturned>", "<"), "2");
  EXPECT_EQ(Between(window.body, "<TotalMatches>", "<"), "11");
  EXPECT_NE(window.body.find("&lt;item id=&quot;10&quot;"), std::string::npos) << window.body;
  EXPECT_NE(window.body.find("&lt;item id=&quot;11&quot;"), std::string::npos);
  EXPECT_EQ(CountOf(window.body, "&lt;item "), 2);
  // A count of 0 means all from the start index on: 11 - 3 = 8.
  HttpResponse rest = Browse("1", "BrowseDirectChildren", "", 3, 0);
  EXPECT_EQ(Between(rest.body, "<NumberReturned>", "<"), "8");
  // A start past the last index (10) returns nothing, but still reports the full total.
  HttpResponse beyond = Browse("1", "BrowseDirectChildren", "", 11, 5);
  EXPECT_EQ(Between(beyond.body, "<NumberReturned>", "<"), "0");
  EXPECT_EQ(Between(beyond.body, "<TotalMatches>", "<"), "11");

  // Unknown objects and the children of an item: an empty success.
  for (const char* id : {"999", "nonsense", "4"}) {
    // An unknown numeric ID, a non-numeric ID and an item all give a 200 with an empty DIDL and
    // zero counts, not a UPnP error.
    HttpResponse none = Browse(id, "BrowseDirectChildren", "*");
    EXPECT_EQ(none.status, 200);
    EXPECT_NE(none.body.find("&gt;\r\n&lt;/DIDL-Lite&gt;</Result>\r\n<NumberReturned>0</NumberReturned>"
                             "\r\n<TotalMatches>0</TotalMatches>\r\n<UpdateID>0</UpdateID>"),
              std::string::npos)
        << none.body;
  }
}

TEST_F(CdsServerTest, ConcurrentClientsAndPipelinedRequestsGetTheirOwnAnswersInOrder) {
  // The answers one client gets alone, window by window.
  std::vector<std::string> expected;
  for (int start = 0; start < 11; ++start) {
    // Windows starting at 9 and 10 run past the end and hold 2 and 1 items; each expected body is
    // the single-client answer to compare against byte for byte.
    expected.push_back(Browse("1", "BrowseDirectChildren", "*", start, 3).body);
    ASSERT_EQ(Between(expected.back(), "<TotalMatches>", "<"), "11");
  }
  // Four clients at once, each on one kept-alive connection with two
  // requests sent before either answer is read.
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    // An ASSERT failing inside this lambda ends only this thread's lambda; the join below still
    // waits for it.
    clients.emplace_back([&, c] {
      HttpClient client;
      ASSERT_TRUE(client.Connect(port_));
      for (int round = 0; round < 10; ++round) {
        // Both starts stay in 0 to 10, so expected always has an entry; for example c = 3 and
        // round = 9 give first = 12 % 11 = 1 and second = 17 % 11 = 6.
        int first = (c + round) % 11, second = (c + round + 5) % 11;
        // Both requests go out in one send, so the second is already waiting while the server
        // answers the first.
        ASSERT_TRUE(client.Send(
            SoapRequest("ContentDirectory", "Browse",
                        BrowseArgs("1", "BrowseDirectChildren", "*", first, 3)) +
            SoapRequest("ContentDirectory", "Browse",
                        BrowseArgs("1", "BrowseDirectChildren", "*", second, 3))));
        // The answers must come back in the order sent; equality with the single-client bodies
        // shows that no answer was mixed with another client's or swapped with its pair.
        HttpResponse one = client.ReadResponse();
        HttpResponse two = client.ReadResponse();
        ASSERT_TRUE(one.complete && two.complete) << c << "/" << round;
        EXPECT_TRUE(one.body == expected[first]) << c << "/" << round;
        EXPECT_TRUE(two.body == expected[second]) << c << "/" << round;
      }
    });
  }
  for (std::thread& client : clients) client.join();
}

TEST_F(CdsServerTest, SearchAndSmallActions) {
  // Excluding items that have an @refID leaves exactly the 11 audio files.
  HttpResponse audio = Search(
      "upnp:class derivedfrom &quot;object.item.audioItem&quot; and @refID exists false");
  EXPECT_EQ(Between(audio.body, "<TotalMatches>", "<"), "11") << audio.body;
  HttpResponse title = Search("dc:title contains &quot;i&quot;");
  // moonrise only: the containers audio, video and image never match.
  EXPECT_EQ(Between(title.body, "<TotalMatches>", "<"), "1") << title.body;
  EXPECT_EQ(title.body.find("container"), std::string::npos);
  HttpResponse root = Search("dc:title contains &quot;oo&quot;");
  EXPECT_EQ(Between(root.body, "<TotalMatches>", "<"), "2");  // root and moonrise
  // Of the 10 matches, starting at 8 leaves 2, fewer than the 5 asked for.
  HttpResponse paged = Search("track", 8, 5);
  EXPECT_EQ(Between(paged.body, "<NumberReturned>", "<"), "2");
  EXPECT_EQ(Between(paged.body, "<TotalMatches>", "<"), "10");

  // Each expected text needs only to appear somewhere in the answer body. This server announces
  // empty search and sort capabilities, and a connection ID other than 0 gets UPnP error 706.
  struct Case {
    std::string service, action, args, expected;
  } cases[] = {
      {"ContentDirectory", "GetSystemUpdateID", "", "<Id>0</Id>"},
      {"ContentDirectory", "GetSearchCapabilities", "", "<SearchCaps></SearchCaps>"},
      {"ContentDirectory", "GetSortCapabilities", "", "<SortCaps></SortCaps>"},
      {"ConnectionManager", "GetProtocolInfo", "",
       "<Source>http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM,http-get:*:audio/L16;rate=44100;"
       "channels=2:DLNA.ORG_PN=LPCM,"},
      {"ConnectionManager", "GetCurrentConnectionIDs", "", "<ConnectionIDs>0</ConnectionIDs>"},
      {"ConnectionManager", "GetCurrentConnectionInfo", "<ConnectionID>0</ConnectionID>",
       "<RcsID>-1</RcsID><AVTransportID>-1</AVTransportID><ProtocolInfo></ProtocolInfo>"
       "<PeerConnectionManager></PeerConnectionManager><PeerConnectionID>-1</PeerConnectionID>"
       "<Direction>Output</Direction><Status>Unknown</Status>"},
      {"ConnectionManager", "GetCurrentConnectionInfo", "<ConnectionID>5</ConnectionID>",
       "<errorCode>706</errorCode><errorDescription>Connection does not exist.</errorDescription>"},
  };
  for (const Case& c : cases) {
    HttpResponse r = Soap(c.service, c.action, c.args);
    EXPECT_NE(r.body.find(c.expected), std::string::npos) << c.action << "\n" << r.body;
  }
  // The source list must end with the PNG entry, and the sink list must be empty.
  EXPECT_NE(Soap("ConnectionManager", "GetProtocolInfo", "").body.find(
                "http-get:*:image/png:DLNA.ORG_PN=PNG_LRG</Source><Sink></Sink>"),
            std::string::npos);
}

TEST_F(CdsServerTest, GetHeadAndEveryRangeCase) {
  const std::string file = Slurp(media_ + "/Blue & Green.mp3");
  const int64_t size = static_cast<int64_t>(file.size());
  // The file must be large enough that ranges such as 500- and 10-19 lie inside it.
  ASSERT_GT(size, 3000);
  const std::string features = "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";

  for (const char* version : {"1.1", "1.0"}) {
    HttpResponse whole = Exchange(Get("/4/4.mp3", "", "GET", version));
    ASSERT_TRUE(whole.complete) << whole.head;
    // Only the HTTP/1.0 answer carries Connection: close; the 1.1 answer keeps the connection.
    const std::string closes = std::string(version) == "1.0" ? "Connection: close\r\n" : "";
    EXPECT_EQ(whole.head, "HTTP/1.1 200 OK\r\n" + closes + "Content-Length: " + std::to_string(size) +
                              "\r\ntransferMode.dlna.org: Streaming\r\ncontentFeatures.dlna.org: " +
                              features + "\r\nContent-Type: audio/mpeg\r\n\r\n");
    // The body is sent with a Content-Length, not chunked.
    EXPECT_FALSE(whole.chunked);
    EXPECT_TRUE(whole.body == file) << version;
  }
  // The same head for HEAD, and no body.
  HttpResponse head = Exchange(Get("/4/4.mp3", "", "HEAD"), "127.0.0.1", true);
  EXPECT_EQ(head.status, 200);
  // HEAD reports the file's full length, the same as the head of a GET.
  EXPECT_EQ(head.Field("Content-Length"), std::to_string(size));

  // Worked cases: -100 is the last 100 bytes; an end past the file is cut to size - 1; a start
  // equal to size is an empty 206 with Content-Length 0; a suffix longer than the file or a start
  // past the end gives 416; several ranges, "Bytes" and a space before "=" give 400.
  struct RangeCase {
    std::string range;
    int status;
    int64_t first, last;  // the expected range when status is 206
  } cases[] = {
      {"bytes=0-", 206, 0, size - 1},
      {"bytes=-100", 206, size - 100, size - 1},
      {"bytes=500-" + std::to_string(size + 999), 206, 500, size - 1},
      {"bytes=10-19", 206, 10, 19},
      {"bytes=" + std::to_string(size) + "-", 206, size, size - 1},
      {"bytes=-" + std::to_string(size + 1000), 416, 0, 0},
      {"bytes=" + std::to_string(size + 1) + "-", 416, 0, 0},
      {"bytes=0-10,20-30", 400, 0, 0},
      {"Bytes=0-", 400, 0, 0},
      {"bytes =0-", 400, 0, 0},
  };
  // The refused ones, each answered and closed (each asked to close, and
  // its answer says so).
  std::vector<const RangeCase*> refused;
  // The refused cases are asked all at once on connections of their own, since each is answered
  // and then closed only after a delay.
  std::vector<std::string> requests;
  for (const RangeCase& c : cases) {
    if (c.status == 206) continue;
    refused.push_back(&c);
    requests.push_back(Get("/4/4.mp3", "Range: " + c.range + "\r\nConnection: close\r\n"));
  }
  std::vector<std::string> replies = ExchangesAtOnce(requests);
  for (size_t i = 0; i < refused.size(); ++i) {
    // refused and replies are built in the same order, so index i pairs each case with its answer;
    // only the head is compared.
    const char* text = refused[i]->status == 416
                           ? "HTTP/1.1 416 Invalid Range\r\nConnection: close\r\n\r\n"
                           : "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(replies[i].substr(0, strlen(text)), text) << refused[i]->range;
  }
  for (const RangeCase& c : cases) {
    if (c.status != 206) continue;
    HttpClient client;
    ASSERT_TRUE(client.Connect(port_));
    // Each accepted range gets a connection of its own and no Connection: close, so the same
    // connection can be reused below.
    client.Send(Get("/4/4.mp3", "Range: " + c.range + "\r\n"));
    HttpResponse r = client.ReadResponse();
    EXPECT_EQ(r.status, 206) << c.range;
    EXPECT_EQ(r.Field("Content-Range"), "bytes " + std::to_string(c.first) + "-" +
                                             std::to_string(c.last) + "/" + std::to_string(size));
    // The length is last - first + 1: for bytes=10-19 that is 10; for the empty range, size - 1 -
    // size + 1 = 0.
    EXPECT_EQ(r.Field("Content-Length"), std::to_string(c.last - c.first + 1));
    EXPECT_TRUE(r.body == file.substr(static_cast<size_t>(c.first),
                                      static_cast<size_t>(c.last - c.first + 1)))
        << c.range;
    // The connection stays for the next request.
    client.Send(Get("/4/4.mp3", "Range: bytes=0-0\r\n"));
    // A one-byte range on the same connection shows it was kept open after the range answer.
    EXPECT_EQ(client.ReadResponse().body, file.substr(0, 1)) << c.range;
  }
  // The empty range's transfer prints its read error, then its finished
  // line once the body has ended; the chain may print the client's next
  // request in between.
  ASSERT_TRUE(server_.WaitForStdout("Read Error!\r\n"));
  // The finished line is searched for only after the position of the read error, so it must come
  // later.
  EXPECT_TRUE(dmstest::WaitUntil([&] {
    std::string out = server_.Stdout();
    return out.find("Finished responding HTTP-GET request.\r\n", out.find("Read Error!\r\n")) !=
           std::string::npos;
  }, 5000, 10));
  // The logged request shows the file's real path; its Range line ends in a bare LF.
  EXPECT_TRUE(server_.WaitForStdout("Webrequest (http-get) (GET): " + media_ + "/Blue & Green.mp3\r\n"
                                    "\tRange Requested: bytes=0-\n"));
}

TEST_F(CdsServerTest, DlnaHeaderChecksAndFixedAnswers) {
  // Worked cases: an unknown object gives 500; getcontentFeatures 0 gives 400; Interactive
  // together with a PlaySpeed gives 400; a time seek or a PlaySpeed alone gives 406 with its own
  // reason; Streaming asked of an image gives 406.
  struct Case {
    std::string path, extra, method, answer;
  } cases[] = {
      {"/99/99.mp3", "", "GET", "HTTP/1.1 500 Invalid Request\r\n\r\n"},
      {"/4/4.mp3", "getcontentFeatures.dlna.org: 0\r\n", "GET", "HTTP/1.1 400 Bad Request\r\n\r\n"},
      {"/4/4.mp3", "transferMode.dlna.org: Interactive\r\nPlaySpeed.dlna.org: speed=2\r\n", "GET",
       "HTTP/1.1 400 Bad Request\r\n\r\n"},
      {"/4/4.mp3", "TimeSeekRange.dlna.org: npt=10-\r\n", "GET",
       "HTTP/1.1 406 Time-based seek not supported\r\n\r\n"},
      {"/4/4.mp3", "PlaySpeed.dlna.org: speed=2\r\n", "GET",
       "HTTP/1.1 406 PlaySpeeds not supported\r\n\r\n"},
      {"/5/5.jpg", "transferMode.dlna.org: Streaming\r\n", "GET",
       "HTTP/1.1 406 Not Acceptable\r\n\r\n"},
  };
  // POST is refused and the connection closed right after the answer, which
  // says so; any other method is not answered, and its connection closed
  // about 3 s later. They run while the other cases are asked.
  struct Unanswered {
    const char* method;
    HttpClient client;
    std::chrono::steady_clock::time_point sent;
  } unanswered[] = {{"POST", {}, {}}, {"PUT", {}, {}}};
  for (Unanswered& u : unanswered) {
    ASSERT_TRUE(u.client.Connect(port_));
    u.sent = std::chrono::steady_clock::now();
    u.client.Send(Get("/4/4.mp3", "", u.method));
  }

  std::vector<std::string> requests;
  // Connection: close follows the case's own header lines, and the method is the case's.
  for (const Case& c : cases) requests.push_back(Get(c.path, c.extra + "Connection: close\r\n", c.method));
  std::vector<std::string> replies = ExchangesAtOnce(requests);
  // Each asked to close, so each answer says it closes.
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string answer = cases[i].answer;
    // The close header is inserted right after the status line: "HTTP/1.1 400 Bad Request\r\n" +
    // "Connection: close\r\n" + "\r\n".
    answer.insert(answer.find("\r\n") + 2, "Connection: close\r\n");
    EXPECT_EQ(replies[i], answer) << cases[i].extra;
  }

  // An image asked for in Interactive mode, with features requested, is served whole and the mode
  // is echoed in the answer.
  HttpResponse image = Exchange(Get("/5/5.jpg", "transferMode.dlna.org: Interactive\r\n"
                                                "getcontentFeatures.dlna.org: 1\r\n"));
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.Field("transferMode.dlna.org"), "Interactive");
  EXPECT_EQ(image.Field("Content-Type"), "image/jpeg");
  EXPECT_TRUE(image.body == Slurp(media_ + "/moonrise.jpg"));
  // A Range wins over a time seek.
  HttpResponse seek = Exchange(Get("/4/4.mp3", "Range: bytes=0-9\r\nTimeSeekRange.dlna.org: npt=1-\r\n"));
  // The answer is a partial one for the bytes, not a 406 for the time seek.
  EXPECT_EQ(seek.status, 206);

  for (Unanswered& u : unanswered) {
    // Reads until the server closes or 8000 ms pass; the time measured from the send shows how
    // long the server kept the connection.
    std::string got = u.client.ReadUntilClose(8000);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - u.sent).count();
    const bool post = std::string(u.method) == "POST";
    // POST gets a bare 400 status line and a close; PUT gets no bytes at all.
    EXPECT_EQ(got, post ? "HTTP/1.1 400\r\nConnection: close\r\n\r\n" : "") << u.method;
    if (!post) {
      EXPECT_GT(seconds, 2.0) << u.method;
    }
    // Both connections must be closed within 7 s, so neither one waits for the read timeout.
    EXPECT_LT(seconds, 7.0) << u.method;
  }
  // A known path whose file is gone.
  ASSERT_EQ(unlink((media_ + "/moonrise.jpg").c_str()), 0);
  // The object is still in the library, so the missing file gives 404 and not the 500 of an
  // unknown object.
  EXPECT_EQ(dmstest::HttpExchange(port_, Get("/5/5.jpg", "Connection: close\r\n")),
            "HTTP/1.1 404 File Not Found\r\nConnection: close\r\n\r\n");
}

TEST_F(CdsServerTest, AbortedTransfersLeakNothingAndLargeFilesServe) {
  // The served file grows past 4 GiB after it was added (sparse, so cheap).
  const std::string big = media_ + "/track3.mp3";
  // 5 GiB + 12345 = 5368721465 bytes; truncate grows the file with a hole, so its size now differs
  // from the size it had when added.
  const int64_t size = (5LL << 30) + 12345;
  ASSERT_EQ(truncate(big.c_str(), size), 0);

  HttpResponse head = Exchange(Get("/9/9.mp3", "", "HEAD"), "127.0.0.1", true);
  // HEAD reports the file's current size, not the size it had when added.
  EXPECT_EQ(head.Field("Content-Length"), std::to_string(size));
  HttpResponse tail = Exchange(Get("/9/9.mp3", "Range: bytes=5368709000-\r\n"));
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.Field("Content-Range"),
            "bytes 5368709000-" + std::to_string(size - 1) + "/" + std::to_string(size));
  // 5368721465 - 5368709000 = 12465 bytes in the tail.
  EXPECT_EQ(tail.body.size(), static_cast<size_t>(size - 5368709000LL));
  // This range spans the 4 GiB boundary (4294967296), so the offsets need more than 32 bits; its
  // 16 bytes lie in the hole and are zeros.
  HttpResponse middle = Exchange(Get("/9/9.mp3", "Range: bytes=4294967290-4294967305\r\n"));
  EXPECT_EQ(middle.Field("Content-Range"), "bytes 4294967290-4294967305/" + std::to_string(size));
  EXPECT_EQ(middle.body, std::string(16, '\0'));

  // Connections closed by the client go at the server's next turns.
  ASSERT_TRUE(dmstest::WaitUntil([&] { return dmstest::OpenConnections(port_) == 0; }, 10000, 10));
  // The baseline is taken only once no connections remain, so it counts no client sockets.
  int before = OpenDescriptors(server_.pid());
  ASSERT_GT(before, 0);
  for (int i = 0; i < 200; ++i) {
    HttpClient client;
    ASSERT_TRUE(client.Connect(port_));
    client.Send(Get("/9/9.mp3"));
    char buffer[65536];
    // At least one byte must arrive, so the transfer has begun before the client goes away.
    ssize_t got = Receive(client.fd(), buffer, sizeof buffer);
    ASSERT_GT(got, 0);
    // Half the clients call Close with true and half with false, so both ways are covered.
    client.Close(i % 2 == 0);
  }
  // Every transfer notices its client gone and ends.
  EXPECT_TRUE(dmstest::WaitUntil([&] {
    // Each of the 200 aborted transfers must print its own line; the failure message shows the
    // count reached.
    return CountOf(server_.Stdout(), "HTTP-GET request aborted by client endpoint.\r\n") == 200;
  }, 30000, 20)) << CountOf(server_.Stdout(), "aborted by client");
  int after = -1;
  // after stays -1 unless connections reach zero; the loop stops once the descriptor count is back
  // at or below the baseline.
  dmstest::WaitUntil([&] {
    return dmstest::OpenConnections(port_) == 0 && (after = OpenDescriptors(server_.pid())) <= before;
  }, 10000, 10);
  // Equal counts mean the aborted transfers left no descriptor or socket open.
  EXPECT_EQ(after, before);

  // The whole file still streams, every byte of it.
  HttpClient client;
  ASSERT_TRUE(client.Connect(port_));
  client.Send(Get("/9/9.mp3"));
  std::string headers;
  int64_t body = 0;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    // The body is only counted.
    bool in_body = headers.find("\r\n\r\n") != std::string::npos;
    // Until the blank line after the head arrives, reads take at most 4096 bytes and are kept;
    // after it, up to 1 MiB per read is counted and dropped.
    ssize_t got = Receive(client.fd(), buffer.data(), in_body ? buffer.size() : 4096, 10000,
                          in_body ? MSG_TRUNC : 0);
    if (got <= 0) break;
    if (!in_body) {
      headers.append(buffer.data(), static_cast<size_t>(got));
      size_t end = headers.find("\r\n\r\n");
      if (end != std::string::npos) {
        // Bytes read together with the head that lie past the blank line already belong to the
        // body, so they are counted and cut off the head.
        body = static_cast<int64_t>(headers.size() - end - 4);
        headers.resize(end + 4);
      }
    } else {
      body += got;
    }
    // The loop stops once the whole body has arrived instead of waiting for the 10 s read timeout.
    if (body >= size) break;
  }
  EXPECT_NE(headers.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos);
  EXPECT_EQ(body, size);
}

}  // namespace
