// The real server with hostile or unlucky shared folders: links that lead
// out of them, names and tags of any bytes, a data folder on a disk that
// fills up, a kill during an add, and files renamed and moved while it runs.
// What it serves stays inside the shares, every answer is well-formed XML,
// what it stores is what it says it stored, and it remembers what it shares.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/library/media_fixtures.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/server_control.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using dmstest::Ctl;
using dmstest::Installation;
using dmstest::Process;

// The server is asked through its files and the control tool: not too often.
template <typename Done>
bool WaitUntil(Done done, int timeout_ms = 20000) {
  return dmstest::WaitUntil(done, timeout_ms, 50);
}

void CopyFixture(const std::string& name, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(libtest::Fixture(name), to, fs::copy_options::overwrite_existing);
}

std::set<std::string> ItemPaths(const Installation& inst) {
  auto paths = dmstest::DatabaseColumn(inst, "SELECT RealPath FROM ObjectInfo WHERE Type = 'item';");
  return std::set<std::string>(paths.begin(), paths.end());
}

std::string ObjectIdOf(const Installation& inst, const std::string& path) {
  auto ids = dmstest::DatabaseColumn(inst, "SELECT ObjectID FROM ObjectInfo WHERE RealPath = ?;",
                                     path);
  return ids.empty() ? "" : ids[0];
}

uint16_t WaitForPort() {
  uint16_t port = 0;
  EXPECT_TRUE(WaitUntil([&] { return (port = dmstest::ListeningPort()) != 0; }));
  return port;
}

// The status code and body of a request on a connection of its own.
std::pair<int, std::string> Exchange(uint16_t port, const std::string& request) {
  dmstest::HttpClient client;
  if (!client.Connect(port) || !client.Send(request)) return {0, ""};
  dmstest::HttpResponse response = client.ReadResponse(10000);
  return {response.status, response.body};
}

std::pair<int, std::string> GetContent(uint16_t port, const std::string& object_id,
                                       const std::string& ext) {
  return Exchange(port, "GET /content/" + object_id + "/" + object_id + ext +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// Parses document with Python's expat, which takes well-formed XML 1.0 and
// nothing else; so is the DIDL-Lite text of a Result element inside it.
// The number of objects of each Result, joined by ","; "error: ..." when a
// document is not well-formed.
std::string ParseStrictly(const std::string& document) {
  static const char kScript[] =
      "import sys, xml.etree.ElementTree as ET\n"
      "try:\n"
      "    root = ET.fromstring(open(sys.argv[1], 'rb').read())\n"
      "    counts = [str(len(ET.fromstring(e.text.encode('utf-8'))))\n"
      "              for e in root.iter() if e.tag == 'Result']\n"
      "    print(','.join(counts), end='')\n"
      "except Exception as e:\n"
      "    print('error: %s' % e, end='')\n";
  dmstest::TempDir dir;
  dmstest::WriteFile(dir / "script.py", kScript);
  dmstest::WriteFile(dir / "document.xml", document);
  std::string command = "/usr/bin/python3 '" + (dir / "script.py") + "' '" +
                        (dir / "document.xml") + "' > '" + (dir / "out") + "' 2>&1";
  if (std::system(command.c_str()) != 0) return "error: python3 failed";
  return dmstest::ReadFile(dir / "out");
}

TEST(SharedFilesProcess, LinksLeadNowhereOutsideTheShares) {
  Installation inst;
  dmstest::TempDir media;
  const std::string root = media / "Share";
  CopyFixture("tagged.mp3", root + "/song.mp3");
  CopyFixture("tagged.mp3", media / "outside/secret.mp3");
  fs::create_symlink(inst.data_dir() + "/server.db", root + "/db.mp3");
  fs::create_symlink(media / "outside/secret.mp3", root + "/secret.mp3");
  Process server;
  ASSERT_TRUE(dmstest::StartAndWait(inst, &server));
  ASSERT_EQ(0, Ctl(inst, {"add-folder", root}));
  ASSERT_TRUE(server.WaitForStdout("AddFolder " + root + ": 1 of 3 files added", 60000))
      << server.Stdout();
  EXPECT_NE(server.Stdout().find(" s; 1 in the data folder, 1 outside the shared folders\n"),
            std::string::npos)
      << server.Stdout();
  EXPECT_EQ(ItemPaths(inst), std::set<std::string>{root + "/song.mp3"});

  uint16_t port = WaitForPort();
  const std::string id = ObjectIdOf(inst, root + "/song.mp3");
  EXPECT_EQ(GetContent(port, id, ".mp3").first, 200);
  // The file swapped (in one step, so the item stays) for a link to the
  // database after the add: not served.
  fs::create_symlink(inst.data_dir() + "/server.db", media / "swap");
  fs::rename(media / "swap", root + "/song.mp3");
  auto [status, body] = GetContent(port, id, ".mp3");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body.find("SQLite format"), std::string::npos);
  dmstest::StopWithCtl(inst, &server);
}

TEST(SharedFilesProcess, EveryAnswerIsWellFormedXmlWhateverNamesAndTagsHold) {
  Installation inst;
  dmstest::WriteFile(inst.ini_path(), "[MediaServer]\r\nFriendlyName=Den \xFF\x01\x1F<1>\r\n");
  dmstest::TempDir media;
  const std::string root = media / "Share";
  fs::create_directories(root);
  const std::string tagged = libtest::Id3v24Tagged({{"TPE1", libtest::ControlCharacters()},
                                                    {"TALB", "\x01\x02\x03"},
                                                    {"TCON", "Jazz\x01\xEF\xBF\xBF"}});
  for (const std::string& name : {std::string("bad\xFF\xFE\x01\x1F.mp3"),
                                  std::string(251, '\xFE') + ".mp3",  // 255 bytes
                                  std::string("Tom & Jerry \x02<x>.mp3")}) {
    dmstest::WriteFile(root + "/" + name, tagged);
  }
  Process server;
  ASSERT_TRUE(dmstest::StartAndWait(inst, &server));
  ASSERT_EQ(0, Ctl(inst, {"add-folder", root}));
  ASSERT_TRUE(server.WaitForStdout("AddFolder " + root + ": 3 of 3 files added", 60000))
      << server.Stdout();
  uint16_t port = WaitForPort();

  auto soap = [&](const std::string& action, const std::string& args) {
    return Exchange(port, dmstest::SoapRequest(port, "ContentDirectory", action, args));
  };
  struct Case {
    const char* what;
    std::pair<int, std::string> answer;
    const char* objects;  // in each Result
  } cases[] = {
      {"root", soap("Browse", dmstest::BrowseArguments("0", "BrowseDirectChildren", "*")), "3"},
      {"audio", soap("Browse", dmstest::BrowseArguments("1", "BrowseDirectChildren", "*")), "3"},
      {"one item", soap("Browse", dmstest::BrowseArguments("4", "BrowseMetadata", "*")), "1"},
      {"by title", soap("Search", dmstest::SearchArguments("dc:title contains \"bad\"", "*")), "1"},
      {"by class",
       soap("Search",
            dmstest::SearchArguments("upnp:class derivedfrom \"object.item.audioItem\"", "*")),
       "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.answer.first, 200);
    EXPECT_EQ(ParseStrictly(c.answer.second), c.objects);
  }
  auto description = [&] {
    return Exchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  };
  auto [status, text] = description();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(ParseStrictly(text), "");
  EXPECT_NE(text.find("(Den \xEF\xBF\xBD&lt;1&gt;)</friendlyName>"), std::string::npos) << text;
  ASSERT_EQ(0, Ctl(inst, {"rename", "Kitchen \x01\x02 TV"}));
  std::tie(status, text) = description();
  EXPECT_EQ(ParseStrictly(text), "");
  EXPECT_NE(text.find("<friendlyName>Kitchen  TV</friendlyName>"), std::string::npos) << text;
  dmstest::StopWithCtl(inst, &server);
}

// Mounts a file system of `size` at folder, in a mount namespace of this
// test process (and the server it starts) alone. False when this process
// may not.
bool MountPrivateTmpfs(const std::string& folder, const std::string& size) {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

TEST(SharedFilesProcess, AFullDiskIsReportedAndTheServerGoesOn) {
  Installation inst;
  if (!MountPrivateTmpfs(inst.data_home(), "384k")) {
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  }
  dmstest::TempDir media;
  const std::string root = media / "Share";
  const int kFiles = 600;
  // Long names make big rows: the database outgrows the disk within the walk.
  for (int i = 0; i < kFiles; ++i) {
    CopyFixture("tagged.mp3", root + "/" + std::string(180, 'n') + std::to_string(i) + ".mp3");
  }
  Process server;
  ASSERT_TRUE(dmstest::StartAndWait(inst, &server));
  ASSERT_EQ(0, Ctl(inst, {"add-folder", root}));
  const std::regex summary("AddFolder " + root + ": ([0-9]+) of 600 files added in [0-9.]+ s; "
                           "([0-9]+) failed: disk full\n");
  std::string out;  // the text the match points into
  std::smatch found;
  ASSERT_TRUE(WaitUntil([&] {
    out = server.Stdout();
    return std::regex_search(out, found, summary);
  }, 120000)) << server.Stdout();
  const int added = std::stoi(found[1]);
  const int failed = std::stoi(found[2]);
  // What the summary counts as added is what the database holds.
  EXPECT_GT(failed, 0);
  EXPECT_EQ(added + failed, kFiles);
  EXPECT_EQ(static_cast<int>(ItemPaths(inst).size()), added);

  // It goes on serving.
  uint16_t port = WaitForPort();
  auto browse = Exchange(port, dmstest::SoapRequest(port, "ContentDirectory", "Browse",
                                                     dmstest::BrowseArguments("1", "BrowseMetadata", "")));
  EXPECT_EQ(browse.first, 200);
  EXPECT_EQ(ParseStrictly(browse.second), "1");

  // With room again, the same folder is completed, nothing twice.
  ASSERT_EQ(mount("tmpfs", inst.data_home().c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0)
      << std::strerror(errno);
  ASSERT_EQ(0, Ctl(inst, {"add-folder", root}));
  const std::string rest = std::to_string(failed);
  ASSERT_TRUE(server.WaitForStdout("AddFolder " + root + ": " + rest + " of " + rest +
                                       " files added",
                                   120000))
      << server.Stdout();
  EXPECT_EQ(static_cast<int>(ItemPaths(inst).size()), kFiles);
  EXPECT_EQ(dmstest::DatabaseColumn(inst, "SELECT COUNT(*) FROM ObjectInfo WHERE Type = 'item';"),
            std::vector<std::string>{std::to_string(kFiles)});
  dmstest::StopWithCtl(inst, &server);
}

TEST(SharedFilesProcess, SharedFoldersAreRememberedAsFolders) {
  Installation inst;
  dmstest::TempDir media;
  const std::string empty = media / "Empty for now";
  const std::string big = media / "Big";
  fs::create_directories(empty);
  for (int i = 0; i < 40; ++i) CopyFixture("photo.jpg", big + "/" + std::to_string(i) + ".jpg");
  {
    Process server;
    ASSERT_TRUE(dmstest::StartAndWait(inst, &server));
    ASSERT_EQ(0, Ctl(inst, {"add-folder", empty}));
    ASSERT_TRUE(server.WaitForStdout("AddFolder " + empty + ": 0 of 0 files added", 30000));
    // The walk of a big folder is cut short by a kill before it stored anything.
    ASSERT_EQ(0, Ctl(inst, {"add-folder", big}));
    server.Signal(SIGKILL);
    server.Wait();
  }
  CopyFixture("tagged.mp3", empty + "/while down.mp3");
  Process server;
  ASSERT_TRUE(dmstest::StartAndWait(inst, &server));
  // Both are walked again at the start, and the empty one is watched.
  EXPECT_TRUE(WaitUntil([&] { return ItemPaths(inst).size() == 41; }, 120000))
      << server.Stdout() << server.Stderr();
  CopyFixture("tagged.mp3", empty + "/later.mp3");
  EXPECT_TRUE(WaitUntil([&] { return ItemPaths(inst).count(empty + "/later.mp3") == 1; }))
      << server.Stderr();
  ASSERT_EQ(0, Ctl(inst, {"save-folders"}));
  EXPECT_EQ(dmstest::ReadFile(inst.data_dir() + "/SharedFolderList.ini"),
            empty + "?\r\n" + big + "?\r\n");

  // Removed, it is forgotten: not walked again at the next start.
  ASSERT_EQ(0, Ctl(inst, {"remove-folder", big}));
  ASSERT_TRUE(server.WaitForStdout("RemoveFolder " + big + ": 40 items removed", 30000));
  dmstest::StopWithCtl(inst, &server);
  Process again;
  ASSERT_TRUE(dmstest::StartAndWait(inst, &again));
  ASSERT_EQ(0, Ctl(inst, {"save-folders"}));
  EXPECT_EQ(dmstest::ReadFile(inst.data_dir() + "/SharedFolderList.ini"), empty + "?\r\n");
  EXPECT_EQ(ItemPaths(inst).size(), 2u);
  dmstest::StopWithCtl(inst, &again);
}

TEST(SharedFilesProcess, TheWatcherFollowsRenamesMovesAndNewFolders) {
  Installation inst;
  dmstest::TempDir media;
  const std::string root = media / "Share";
  const std::string outside = media / "Elsewhere";
  CopyFixture("tagged.mp3", root + "/a.mp3");
  fs::create_directories(outside);
  Process server;
  ASSERT_TRUE(dmstest::StartAndWait(inst, &server));
  ASSERT_EQ(0, Ctl(inst, {"add-folder", root}));
  ASSERT_TRUE(server.WaitForStdout("AddFolder " + root + ": 1 of 1 files added", 60000));
  const std::string id = ObjectIdOf(inst, root + "/a.mp3");
  auto has = [&](const std::string& path) { return ItemPaths(inst).count(path) == 1; };

  // Written under a name of its own, then renamed into place.
  CopyFixture("tagged.mp3", root + "/download.mp3.part");
  fs::rename(root + "/download.mp3.part", root + "/download.mp3");
  EXPECT_TRUE(WaitUntil([&] { return has(root + "/download.mp3"); })) << server.Stderr();
  // In folders made after the share.
  CopyFixture("movie.mp4", root + "/new/deeper/clip.mp4");
  EXPECT_TRUE(WaitUntil([&] { return has(root + "/new/deeper/clip.mp4"); })) << server.Stderr();
  // Moved in from outside.
  CopyFixture("picture.png", outside + "/picture.png");
  fs::rename(outside + "/picture.png", root + "/new/picture.png");
  EXPECT_TRUE(WaitUntil([&] { return has(root + "/new/picture.png"); })) << server.Stderr();
  // Moved in over a file that is an item already: still one item. The file
  // written after it is reported after it.
  CopyFixture("tagged.mp3", outside + "/download.mp3");
  fs::rename(outside + "/download.mp3", root + "/download.mp3");
  CopyFixture("tagged.mp3", root + "/new/after.mp3");
  EXPECT_TRUE(WaitUntil([&] { return has(root + "/new/after.mp3"); })) << server.Stderr();
  EXPECT_EQ(dmstest::DatabaseColumn(inst, "SELECT ObjectID FROM ObjectInfo WHERE RealPath = ?;",
                                    root + "/download.mp3")
                .size(),
            1u);

  // Renamed: the same ObjectID, and its URL serves the file at its new name.
  fs::rename(root + "/a.mp3", root + "/Renamed.mp3");
  EXPECT_TRUE(WaitUntil([&] { return ObjectIdOf(inst, root + "/Renamed.mp3") == id; }))
      << server.Stderr();
  uint16_t port = WaitForPort();
  auto [status, body] = GetContent(port, id, ".mp3");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body.size(), fs::file_size(root + "/Renamed.mp3"));

  // Moved out, a file and a folder: their items go.
  fs::rename(root + "/Renamed.mp3", outside + "/Renamed.mp3");
  fs::rename(root + "/new", outside + "/new");
  EXPECT_TRUE(WaitUntil([&] {
    return ItemPaths(inst) == std::set<std::string>{root + "/download.mp3"};
  })) << server.Stderr();
  dmstest::StopWithCtl(inst, &server);
}

}  // namespace
