// A realistic home library (tests/support/realistic_library.h) shared with
// the real server, first with the flat views, then with the full ones after
// a restart, then flat again: what is listed, each item's class, MIME type
// and DLNA profile as the independent checker (gupnp-dlna-info) judges the
// file, the junk kept out and counted, the tags, album art and subtitles of
// the full views, and the flat views' answers unchanged by a library the
// full views filled.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "extract/media_probe.h"
#include "tests/support/dlna_checker.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/realistic_library.h"
#include "tests/support/server_control.h"
#include "tests/support/wait_until.h"

namespace {

using dmstest::HttpClient;
using dmstest::HttpResponse;
using dmstest::Installation;
using dmstest::LibraryFile;
using dmstest::Process;
using Role = LibraryFile::Role;

// One item of a Browse answer, taken from its DIDL-Lite.
struct Item {
  // Fields stay empty when their element is absent from the item, since Element returns an empty
  // string then; track and date are kept as the text the answer carries.
  std::string id, parent, title, upnp_class, artist, album, track, date;
  std::string album_art, album_art_profile;
  // The text of each sec:CaptionInfoEx in the item, unescaped, in document order; the sec:type
  // attribute is matched but not kept.
  std::vector<std::string> captions;
  struct Res {
    // resolution is empty when the res element has no such attribute; url is the unescaped element
    // text.
    std::string protocol_info, resolution, url;
  };
  std::vector<Res> res;
};

// The Result of a SOAP answer as the DIDL-Lite document it carries (the
// text values still escaped once).
std::string ResultDocument(const std::string& body) {
  // Only the first <Result> and the first </Result> are used; if either is missing the document is
  // empty and Items finds no items.
  size_t begin = body.find("<Result>");
  size_t end = body.find("</Result>");
  if (begin == std::string::npos || end == std::string::npos) return {};
  std::string text = body.substr(begin + 8, end - begin - 8);
  std::string out;
  // A single unescaping pass, so doubly escaped text keeps one level: "&amp;lt;" fails the first
  // three tests, matches "&amp;" and becomes "&", then "lt;" is copied, giving "&lt;".
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 4, "&lt;") == 0) { out += '<'; i += 4; }
    else if (text.compare(i, 4, "&gt;") == 0) { out += '>'; i += 4; }
    else if (text.compare(i, 6, "&quot;") == 0) { out += '"'; i += 6; }
    else if (text.compare(i, 5, "&amp;") == 0) { out += '&'; i += 5; }
    else out += text[i++];
  }
  return out;
}

std::string Element(const std::string& xml, const std::string& name) {
  std::smatch m;
  // The name may be followed by attributes after a space, and the text may not contain '<', so an
  // element holding child elements yields empty; only the first match counts.
  if (!std::regex_search(xml, m, std::regex("<" + name + "(?: [^>]*)?>([^<]*)</" + name + ">"))) {
    return {};
  }
  return dmstest::XmlUnescaped(m[1]);
}

std::vector<Item> Items(const std::string& body) {
  std::vector<Item> items;
  const std::string doc = ResultDocument(body);
  // The lazy body makes each item end at its own first </item>; the id attribute must come
  // directly before parentID, or the item is skipped. The patterns are static, so they are
  // compiled once.
  static const std::regex kItem(R"re(<item id="([^"]*)" parentID="([^"]*)"[^>]*>([\s\S]*?)</item>)re");
  static const std::regex kRes(R"re(<res protocolInfo="([^"]*)"([^>]*)>([^<]*)</res>)re");
  // Only the first albumArtURI is read, and only when dlna:profileID is its sole attribute.
  static const std::regex kArt(R"re(<upnp:albumArtURI dlna:profileID="([^"]*)">([^<]*)<)re");
  static const std::regex kCaption(R"re(<sec:CaptionInfoEx sec:type="([^"]*)">([^<]*)<)re");
  for (std::sregex_iterator it(doc.begin(), doc.end(), kItem), end; it != end; ++it) {
    Item item;
    item.id = (*it)[1];
    item.parent = (*it)[2];
    const std::string inner = (*it)[3];
    item.title = Element(inner, "dc:title");
    item.upnp_class = Element(inner, "upnp:class");
    item.artist = Element(inner, "upnp:artist");
    item.album = Element(inner, "upnp:album");
    item.track = Element(inner, "upnp:originalTrackNumber");
    item.date = Element(inner, "dc:date");
    std::smatch m;
    if (std::regex_search(inner, m, kArt)) {
      item.album_art_profile = m[1];
      item.album_art = dmstest::XmlUnescaped(m[2]);
    }
    for (std::sregex_iterator c(inner.begin(), inner.end(), kCaption), e; c != e; ++c) {
      item.captions.push_back(dmstest::XmlUnescaped((*c)[2]));
    }
    for (std::sregex_iterator r(inner.begin(), inner.end(), kRes), e; r != e; ++r) {
      // Resolution starts empty and is filled from the res element's remaining attributes when
      // they hold one.
      Item::Res res{dmstest::XmlUnescaped((*r)[1]), "", dmstest::XmlUnescaped((*r)[3])};
      std::smatch resolution;
      const std::string attributes = (*r)[2];
      if (std::regex_search(attributes, resolution, std::regex("resolution=\"([^\"]*)\""))) {
        res.resolution = resolution[1];
      }
      item.res.push_back(res);
    }
    items.push_back(item);
  }
  return items;
}

// "http-get:*:<mime>:[DLNA.ORG_PN=<profile>;]DLNA.ORG_OP=..." taken apart.
void SplitProtocolInfo(const std::string& info, std::string* mime, std::string* profile) {
  // Splits at the first three colons: fields[2] is the MIME type and the rest is the fourth field.
  // For "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01" this gives "audio/mpeg" and profile
  // "MP3".
  std::vector<std::string> fields;
  size_t begin = 0;
  for (int i = 0; i < 3; ++i) {
    size_t colon = info.find(':', begin);
    fields.push_back(info.substr(begin, colon - begin));
    begin = colon + 1;
  }
  *mime = fields[2];
  std::string rest = info.substr(begin);
  profile->clear();
  // A fourth field of "*", or one not starting with the profile key, leaves the profile empty;
  // with no ';' the profile runs to the end.
  if (rest.rfind("DLNA.ORG_PN=", 0) == 0) *profile = rest.substr(12, rest.find(';') - 12);
}

std::string Ext(const std::string& path) {
  // Includes the dot and lowercases, so "Photos/IMG.JPG" gives ".jpg".
  std::string ext = path.substr(path.rfind('.'));
  for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::string Stem(const std::string& path) {
  // Drops the folders and only the last extension: "Videos/Movie.eng.srt" gives "Movie.eng".
  std::string name = path.substr(path.rfind('/') + 1);
  return name.substr(0, name.rfind('.'));
}

class RealisticLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dmstest::DlnaCheckerInstalled()) << "gupnp-dlna-info is missing (gupnp-dlna-tools)";
    root_ = media_.path() + "/Home";
    ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
    ASSERT_TRUE(dmstest::MakeRealisticLibrary(root_, &files_));
    // The checker's verdicts, a few files at once: the machine may be busy.
    constexpr size_t kAtOnce = 4;
    // Batches of four: every future of a batch is joined before the next batch starts, so at most
    // four checker runs overlap.
    for (size_t first = 0; first < files_.size(); first += kAtOnce) {
      std::vector<std::future<dmstest::CheckerVerdict>> verdicts;
      const size_t end = std::min(files_.size(), first + kAtOnce);
      for (size_t i = first; i < end; ++i) {
        const LibraryFile& file = files_[i];
        const std::string path = root_ + "/" + file.path;
        // Only media and album art are judged; other files get a default verdict, so lookups in
        // verdicts_ never miss.
        const bool judged = file.role == Role::kMedia || file.role == Role::kAlbumArt;
        const bool mpeg_audio = file.mime == "audio/mpeg";
        // The lambda copies path and flags and captures this only for scratch_, which outlives the
        // futures.
        verdicts.push_back(std::async(std::launch::async, [=, this] {
          return judged ? dmstest::JudgeDlnaProfile(path, mpeg_audio, scratch_.path())
                        : dmstest::CheckerVerdict{};
        }));
      }
      // Verdicts are keyed by the path relative to the library folder, the same key Listing uses.
      for (size_t i = first; i < end; ++i) verdicts_[files_[i].path] = verdicts[i - first].get();
    }
  }

  void Start(const char* views) {
    // The views setting is written before the server starts, so each Start picks the views afresh.
    dmstest::WriteFile(inst_.ini_path(), std::string("[MediaServer]\nViews=") + views + "\n");
    server_ = std::make_unique<Process>();
    ASSERT_TRUE(dmstest::StartServer(inst_, server_.get()));
    ASSERT_TRUE(server_->WaitForStdout("IP Address List: ")) << server_->Stderr();
    // port_ is set inside the predicate, so it holds the listening port once the wait succeeds
    // within five seconds.
    ASSERT_TRUE(dmstest::WaitUntil([&] { return (port_ = dmstest::ListeningPort()) != 0; }, 5000));
  }

  void Stop() {
    std::string out;
    // A clean stop is expected: the tool exits with 0 and the server follows within twenty
    // seconds.
    EXPECT_EQ(0, dmstest::RunTool(inst_, {"dmsctl", "stop"}, &out)) << out;
    EXPECT_EQ(0, server_->Wait(20000)) << server_->Stderr();
  }

  // The summary line of a walk of the library folder ("AddFolder" or
  // "Rescan"), once it is there.
  std::string WalkSummary(const std::string& what) {
    const std::string start = what + " " + root_ + ": ";
    std::string line;
    // Long walks report their progress in lines that start alike.
    dmstest::WaitUntil([&] {
      const std::string out = server_->Stdout();
      // Every occurrence of the prefix is checked, skipping progress lines; a line without its
      // newline yet is treated as not there, and the poll retries.
      for (size_t at = out.find(start); at != std::string::npos; at = out.find(start, at + 1)) {
        const size_t end = out.find('\n', at);
        if (end == std::string::npos) return false;
        line = out.substr(at, end - at);
        if (line.find(" files added in ") != std::string::npos) return true;
      }
      return false;
    }, 120000, 50);
    return line;
  }

  HttpResponse Soap(const std::string& service, const std::string& action,
                    const std::string& args) {
    // Each SOAP call uses a fresh connection, so no state carries between calls.
    HttpClient client;
    EXPECT_TRUE(client.Connect(port_));
    client.Send(dmstest::SoapRequest(port_, service, action, args));
    return client.ReadResponse(10000);
  }

  std::vector<Item> Children(const std::string& id) {
    // RequestedCount 0 asks for all children at once.
    return Items(Soap("ContentDirectory", "Browse",
                      "<ObjectID>" + id + "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag>"
                      "<Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>0"
                      "</RequestedCount><SortCriteria></SortCriteria>")
                     .body);
  }

  // Every listed item by the path of its file, below the library folder.
  std::map<std::string, Item> Listing() {
    std::map<std::string, std::string> paths;  // ObjectID -> path
    sqlite3* db = nullptr;
    // The server's database maps ObjectIDs to files; it is opened read-only with a busy timeout,
    // since the server may be writing.
    const std::string file = inst_.data_dir() + "/server.db";
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT ObjectID, RealPath FROM ObjectInfo WHERE Type = 'item'", -1,
                       &stmt, nullptr);
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      std::string real = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
      paths[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] =
          real.substr(root_.size() + 1);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    std::map<std::string, Item> listing;
    // Items are gathered from the three flat containers; each must report the container browsed as
    // its parent and appear in only one of them.
    for (const char* container : {"1", "2", "3"}) {
      for (Item& item : Children(container)) {
        EXPECT_EQ(item.parent, container) << item.title;
        EXPECT_EQ(listing.count(paths[item.id]), 0u) << paths[item.id];
        listing[paths[item.id]] = std::move(item);
      }
    }
    return listing;
  }

  HttpResponse Get(const std::string& url, const std::string& extra = "",
                   const std::string& method = "GET") {
    // Only URLs on this server are accepted; the prefix is cut so the request line carries just
    // the path.
    const std::string prefix = "http://127.0.0.1:" + std::to_string(port_);
    EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
    HttpClient client;
    EXPECT_TRUE(client.Connect(port_));
    client.Send(method + " " + url.substr(prefix.size()) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                extra + "\r\n");
    // For HEAD the client is told not to expect a body.
    return client.ReadResponse(10000, method == "HEAD");
  }

  // What the flat views answer for every file they take in.
  void ExpectFlatAnswers() {
    std::map<std::string, Item> listing = Listing();
    for (const LibraryFile& file : files_) {
      SCOPED_TRACE(file.path);
      // A file is listed exactly when it is marked flat and is media or album art; anything else
      // must be absent.
      const bool listed = file.flat && (file.role == Role::kMedia || file.role == Role::kAlbumArt);
      ASSERT_EQ(listing.count(file.path), listed ? 1u : 0u);
      if (!listed) continue;
      const Item& item = listing[file.path];
      const std::string ext = Ext(file.path);
      EXPECT_EQ(item.title, Stem(file.path));
      const char* classes[][2] = {{".aac", "object.item"}, {".mp3", "object.item.audioItem"},
                                  {".wav", "object.item.audioItem"},
                                  {".wma", "object.item.audioItem"},
                                  {".jpg", "object.item.imageItem"},
                                  {".png", "object.item.imageItem"},
                                  {".gif", "object.item.imageItem"}};
      // Any extension missing from the table is expected as a video item, and ".aac" only as a
      // plain object.item.
      std::string expected_class = "object.item.videoItem";
      for (auto& c : classes) {
        if (ext == c[0]) expected_class = c[1];
      }
      EXPECT_EQ(item.upnp_class, expected_class);
      ASSERT_FALSE(item.res.empty());
      std::string mime, profile;
      SplitProtocolInfo(item.res[0].protocol_info, &mime, &profile);
      const std::map<std::string, std::string> table_mime = {
          {".mp3", "audio/mpeg"}, {".aac", "application/octet-stream"}, {".wav", "audio/wav"},
          {".wma", "audio/x-ms-wma"}, {".jpg", "image/jpeg"}, {".png", "image/png"},
          {".gif", "image/gif"}, {".mp4", "video/mp4"}, {".avi", "application/octet-stream"},
          {".mpg", "video/mpeg"}};
      EXPECT_EQ(mime, table_mime.at(ext));
      // The flat views claim a profile where their table does (and for
      // ".mp4"), and only the one the checker names.
      const dmstest::CheckerVerdict& verdict = verdicts_[file.path];
      const bool claims = ext == ".mp3" || ext == ".wma" || ext == ".jpg" || ext == ".png" ||
                          ext == ".mpg" || ext == ".mp4";
      // The file's own profile wins; otherwise the checker's profile counts only when its MIME
      // matches the served one. For ".avi" nothing is claimed, so the profile must be empty.
      const std::string expected =
          !claims ? "" : !file.own_profile.empty() ? file.own_profile
                       : verdict.mime == mime      ? verdict.profile
                                                   : "";
      EXPECT_EQ(profile, expected) << verdict.how;
      EXPECT_TRUE(item.album_art.empty());
      EXPECT_TRUE(item.captions.empty());
      // Any res beyond the first must be a 120x120 thumbnail.
      for (size_t i = 1; i < item.res.size(); ++i) EXPECT_EQ(item.res[i].resolution, "120x120");
    }
    // The count check ensures nothing outside the expected set was listed.
    EXPECT_EQ(listing.size(),
              static_cast<size_t>(std::count_if(files_.begin(), files_.end(), [](auto& f) {
                return f.flat && (f.role == Role::kMedia || f.role == Role::kAlbumArt);
              })));
  }

  Installation inst_;
  dmstest::TempDir media_;
  dmstest::TempDir scratch_;
  std::string root_;
  std::vector<LibraryFile> files_;
  std::map<std::string, dmstest::CheckerVerdict> verdicts_;
  std::unique_ptr<Process> server_;
  uint16_t port_ = 0;
};

TEST_F(RealisticLibraryTest, FlatThenFullThenFlatAgain) {
  // The flat views: the files of their table, junk left out and counted.
  Start("flat");
  std::string out;
  ASSERT_EQ(0, dmstest::RunTool(inst_, {"dmsctl", "add-folder", root_}, &out)) << out;
  const std::string flat_summary = WalkSummary("AddFolder");
  // The walk's summary must report the junk kept out: two hidden files, two non-media files, one
  // empty file.
  EXPECT_NE(flat_summary.find("; 2 hidden, 2 not media, 1 empty"), std::string::npos)
      << flat_summary;
  ExpectFlatAnswers();
  HttpResponse protocols = Soap("ConnectionManager", "GetProtocolInfo", "");
  // The protocol list must advertise the JPEG profile at its start and PNG_LRG as its last entry.
  EXPECT_NE(protocols.body.find("<Source>http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM,"),
            std::string::npos);
  EXPECT_NE(protocols.body.find("DLNA.ORG_PN=PNG_LRG</Source>"), std::string::npos);
  Stop();

  // The full views after a restart: the rescan adds what only they take in.
  Start("full");
  // No add-folder here: the library is still registered, so the server rescans it on start and the
  // summary comes from that walk.
  const std::string rescan = WalkSummary("Rescan");
  EXPECT_NE(rescan.find("; 2 hidden, 2 not media, 1 empty"), std::string::npos) << rescan;
  std::map<std::string, Item> listing = Listing();
  for (const LibraryFile& file : files_) {
    SCOPED_TRACE(file.path);
    // The full views list media only; album art files are not items of their own.
    ASSERT_EQ(listing.count(file.path), file.role == Role::kMedia ? 1u : 0u);
    if (file.role != Role::kMedia) continue;
    const Item& item = listing[file.path];
    const char* expected_class = file.kind == "audio"   ? "object.item.audioItem.musicTrack"
                                 : file.kind == "image" ? "object.item.imageItem.photo"
                                                        : "object.item.videoItem";
    EXPECT_EQ(item.upnp_class, expected_class);
    ASSERT_FALSE(item.res.empty());
    std::string mime, profile;
    SplitProtocolInfo(item.res[0].protocol_info, &mime, &profile);
    const dmstest::CheckerVerdict& verdict = verdicts_[file.path];
    if (file.own_profile.empty()) {
      EXPECT_EQ(profile, verdict.profile) << verdict.how;
      // Without a checker profile the served MIME must be the file's own; with one, the checker's
      // MIME.
      EXPECT_EQ(mime, verdict.profile.empty() ? file.mime : verdict.mime);
    } else {
      // A family the checker's profile set lacks: it names none, and the
      // streams meet the published constraints (tested with the profiles).
      EXPECT_EQ(verdict.profile, "");
      EXPECT_EQ(profile, file.own_profile);
      EXPECT_EQ(mime, file.mime);
    }
    if (!file.title.empty()) {
      EXPECT_EQ(item.title, file.title);
      EXPECT_EQ(item.artist, file.artist);
      EXPECT_EQ(item.album, file.album);
      EXPECT_EQ(item.track, std::to_string(file.track));
      EXPECT_EQ(item.date, "2019-01-01");
    } else {
      EXPECT_EQ(item.title, Stem(file.path));
    }
    // Album art: the track's own picture, or its folder's.
    if (file.kind == "audio" && file.path.find("Blue Album/") != std::string::npos) {
      ASSERT_FALSE(item.album_art.empty());
      EXPECT_EQ(item.album_art_profile, "JPEG_TN");
      HttpResponse art = Get(item.album_art);
      ASSERT_EQ(art.status, 200);
      EXPECT_EQ(art.Field("Content-Type"), "image/jpeg");
      const std::string saved = scratch_.path() + "/art.jpg";
      dmstest::WriteFile(saved, art.body);
      std::unique_ptr<MediaProbe> probe = MediaProbe::Open(saved);
      ASSERT_TRUE(probe);
      EXPECT_EQ(probe->facts().container, "jpeg");
      EXPECT_LE(probe->facts().width, 160);
      EXPECT_LE(probe->facts().height, 160);
    }
  }
  // A 4:3 photo's thumbnail says its real size; the camera's date is the photo's.
  const Item& photo = listing["Photos/2019/medium.jpg"];
  // The first res is the photo itself and the second its thumbnail, whose 4:3 size is 120x90
  // rather than 120x120.
  ASSERT_EQ(photo.res.size(), 2u);
  EXPECT_EQ(photo.res[1].resolution, "120x90");
  EXPECT_EQ(listing["Photos/2019/IMG_0001.jpg"].date, "2019-05-01T10:20:30");
  // The movie's subtitles: res elements, sec:CaptionInfoEx, and the header.
  const Item& movie = listing["Videos/Movie.mkv"];
  ASSERT_EQ(movie.captions.size(), 2u);
  std::vector<std::string> subtitle_res;
  for (const Item::Res& res : movie.res) {
    // Subtitle res elements are picked out by protocolInfo and must list the same URLs, in the
    // same order, as the captions.
    if (res.protocol_info == "http-get:*:text/srt:*") subtitle_res.push_back(res.url);
  }
  EXPECT_EQ(subtitle_res, movie.captions);
  // The caption header is answered only when asked for: with the request field it names the first
  // caption; without it the field is empty.
  HttpResponse caption = Get(movie.res[0].url, "getcaptioninfo.sec: 1\r\n", "HEAD");
  EXPECT_EQ(caption.Field("CaptionInfo.sec"), movie.captions[0]);
  EXPECT_EQ(Get(movie.res[0].url, "", "HEAD").Field("CaptionInfo.sec"), "");
  std::map<std::string, std::string> subtitles;
  // Each caption body is mapped to its URL, so both subtitle files must be served byte for byte.
  for (const std::string& url : movie.captions) subtitles[Get(url).body] = url;
  EXPECT_EQ(subtitles.count(dmstest::ReadFile(root_ + "/Videos/Movie.srt")), 1u);
  EXPECT_EQ(subtitles.count(dmstest::ReadFile(root_ + "/Videos/Movie.eng.srt")), 1u);

  protocols = Soap("ConnectionManager", "GetProtocolInfo", "");
  for (const char* entry : {"http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_HP_HD_AAC",
                            "http-get:*:audio/flac:*", "http-get:*:text/srt:*",
                            "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN"}) {
    EXPECT_NE(protocols.body.find(entry), std::string::npos) << entry;
  }
  Stop();

  // Subtitles that came and went while the server was down: the rescan at
  // the next start notes them, with nothing else to add.
  ASSERT_EQ(::unlink((root_ + "/Videos/Movie.srt").c_str()), 0);
  // A new subtitle appears and one vanishes while the server is down, so only the startup rescan
  // can see them.
  dmstest::WriteFile(root_ + "/Videos/Movie.fr.srt", "1\n00:00:00,000 --> 00:00:01,000\nSalut\n");
  Start("full");
  std::vector<std::string> captions;
  // Polled, since the rescan runs after start; both caption bodies are fetched and sorted, and the
  // wait ends once there are two and the first is the new French one.
  EXPECT_TRUE(dmstest::WaitUntil([&] {
    captions.clear();
    std::map<std::string, Item> now = Listing();
    for (const std::string& url : now["Videos/Movie.mkv"].captions) {
      captions.push_back(Get(url).body);
    }
    std::sort(captions.begin(), captions.end());
    return captions.size() == 2 && captions[0].find("Salut") != std::string::npos;
  }, 120000, 200));
  // Sorted: the French one's cue ends first.
  EXPECT_EQ(captions, std::vector<std::string>({dmstest::ReadFile(root_ + "/Videos/Movie.fr.srt"),
                                                dmstest::ReadFile(root_ + "/Videos/Movie.eng.srt")}));
  Stop();

  // Flat again: the full views' additions are kept but not shown.
  Start("flat");
  // Back on the flat views, the answers must match the first run exactly, although the database
  // now holds the full views' additions.
  ExpectFlatAnswers();
  Stop();
}

}  // namespace
