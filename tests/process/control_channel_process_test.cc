// The control channel of the real server, driven with the real dmsctl: each
// code and its effect on the database, refusals, the single-instance start,
// shared folders with the directory watcher, and the stop.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/library/media_fixtures.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/server_control.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using dmstest::Installation;
using dmstest::Process;
using dmstest::Ctl;
using dmstest::ReadFile;
using dmstest::StartServer;

// The two lines the server prints on stdout while it shuts down, with CRLF endings; they are
// searched for as one string, so both must appear back to back and in this order.
const char kPoolLines[] = "Stopping Thread Pool...\r\nThread Pool Destroyed...\r\n";
// The exact stderr line of a start that finds a server already running; it is matched as a
// substring of the refused process's stderr.
const char kAlreadyRuns[] = "[DMS][_tmain] find the QEDMS window, QEDMS already exists, exit!!!";

// The server's state is asked through its files and the control tool, so
// not too often.
bool WaitUntil(const std::function<bool()>& done) { return dmstest::WaitUntil(done, 15000, 50); }

// Used to check that the socket file is still on disk after the server was killed with SIGKILL.
std::string SocketPath(const Installation& inst) { return dmstest::ControlSocketPath(inst); }

// A failed ASSERT_TRUE here returns only from this helper, so the calling test goes on and its
// later checks fail against a server that never came up.
void Start(const Installation& inst, Process* server) {
  ASSERT_TRUE(dmstest::StartAndWait(inst, server));
}

void StopServer(const Installation& inst, Process* server) { dmstest::StopWithCtl(inst, server); }

// Returns one column of the query's result rows as strings; a query with a single '?' takes its
// value from param.
std::vector<std::string> Column(const Installation& inst, const std::string& sql,
                                const std::string& param = "") {
  return dmstest::DatabaseColumn(inst, sql, param);
}

// Every item row, from shared folders and from add-file alike, as a set, so row order and repeats
// do not matter.
std::set<std::string> ItemPaths(const Installation& inst) {
  auto v = Column(inst, "SELECT RealPath FROM ObjectInfo WHERE Type = 'item';");
  return std::set<std::string>(v.begin(), v.end());
}

// No Type filter here: the set holds the RealPath of every row stored under exactly this root
// string.
std::set<std::string> ItemPathsOfRoot(const Installation& inst, const std::string& root) {
  auto v = Column(inst, "SELECT RealPath FROM ObjectInfo WHERE RootFolderPath = ?;", root);
  return std::set<std::string>(v.begin(), v.end());
}

void CopyFixture(const std::string& name, const std::string& to) {
  // copy_file does not create missing folders, so the parents are made first; overwriting lets the
  // same target be written again.
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(libtest::Fixture(name), to, fs::copy_options::overwrite_existing);
}

TEST(ControlProcess, StopIsAnsweredAndTheServerEnds) {
  Installation inst;
  Process server;
  Start(inst, &server);
  StopServer(inst, &server);
  // Read only after the stop, so the output already holds the shutdown lines.
  std::string out = server.Stdout();
  EXPECT_NE(std::string::npos, out.find(kPoolLines)) << out;
  // Nothing runs any more: dmsctl says so clearly and fails.
  std::string msg;
  // After the stop, dmsctl is expected to end with 2 and say that nothing runs; save-folders is
  // the probe in these tests because a running server answers it with 0.
  EXPECT_EQ(2, Ctl(inst, {"save-folders"}, &msg));
  EXPECT_NE(std::string::npos, msg.find("no media server is running")) << msg;
}

TEST(ControlProcess, SecondStartExitsAndStaleSocketIsReplaced) {
  Installation inst;
  Process first;
  Start(inst, &first);
  Process second;
  ASSERT_TRUE(StartServer(inst, &second));
  // The refused start still exits with 0, and it never prints the Digital Media Server line to
  // stdout.
  EXPECT_EQ(0, second.Wait(15000));
  EXPECT_NE(std::string::npos, second.Stderr().find(kAlreadyRuns)) << second.Stderr();
  EXPECT_EQ(std::string::npos, second.Stdout().find("Digital Media Server")) << second.Stdout();
  EXPECT_EQ(0, Ctl(inst, {"save-folders"}));  // the first one still serves

  // A server that died leaves its socket file behind; the next start takes over.
  first.Signal(SIGKILL);
  first.Wait();
  // SIGKILL gave the server no chance to remove its socket file; without that file on disk the
  // takeover below would not be tested.
  ASSERT_TRUE(fs::exists(SocketPath(inst)));
  Process third;
  Start(inst, &third);
  // Polled, since dmsctl reaches the new server only once it has taken over the socket path the
  // killed one left.
  EXPECT_TRUE(WaitUntil([&] { return Ctl(inst, {"save-folders"}) == 0; }));
  StopServer(inst, &third);
}

TEST(ControlProcess, OfTwoSimultaneousStartsOneServes) {
  Installation inst;
  Process a, b;
  ASSERT_TRUE(StartServer(inst, &a));
  ASSERT_TRUE(StartServer(inst, &b));
  Process* gone = nullptr;
  // Picks the first of the two that has ended, a before b if both have; polling stops as soon as
  // either has.
  ASSERT_TRUE(WaitUntil([&] {
    gone = !a.Running() ? &a : !b.Running() ? &b : nullptr;
    return gone != nullptr;
  }));
  // The other one is the survivor that must go on serving.
  Process* serving = gone == &a ? &b : &a;
  EXPECT_EQ(0, gone->Wait());
  EXPECT_NE(std::string::npos, gone->Stderr().find(kAlreadyRuns)) << gone->Stderr();
  EXPECT_TRUE(WaitUntil([&] { return Ctl(inst, {"save-folders"}) == 0; }));
  EXPECT_TRUE(serving->Running());
  StopServer(inst, serving);
}

TEST(ControlProcess, FileCodesChangeTheLibrary) {
  Installation inst;
  dmstest::TempDir media;
  std::string folder = media / "Mix Tapes/\xC3\x9Cn\xC3\xAF \xE2\x99\xAA";
  std::string song = folder + "/Song one.mp3";
  CopyFixture("tagged.mp3", song);
  dmstest::WriteFile(folder + "/notes.txt", "text");
  Process server;
  Start(inst, &server);

  // A relative path is made absolute by dmsctl.
  std::string out;
  // The shell changes into the song's folder ($0) and execs dmsctl ($1) with a bare file name, so
  // only dmsctl's own resolution against its working folder can find the file; the quotes keep the
  // spaces in both paths.
  ASSERT_EQ(0, RunTool(inst, {"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" add-file 'Song one.mp3'",
                              folder, inst.bin_dir() + "/dmsctl"},
                       &out))
      << out;
  // The answer comes after the add, so the item is already there.
  EXPECT_EQ(std::set<std::string>{song}, ItemPaths(inst));
  // The single result row holds an empty RootFolderPath for an item added by add-file.
  EXPECT_EQ((std::vector<std::string>{""}),
            Column(inst, "SELECT RootFolderPath FROM ObjectInfo WHERE RealPath = ?;", song));
  // Exit 0 here, yet the item set is unchanged: the text file is not taken into the library.
  EXPECT_EQ(0, Ctl(inst, {"add-file", folder + "/notes.txt"}));
  EXPECT_EQ(std::set<std::string>{song}, ItemPaths(inst));

  // Removing by path empties the library again.
  EXPECT_EQ(0, Ctl(inst, {"remove-file", song}));
  EXPECT_TRUE(ItemPaths(inst).empty());

  EXPECT_EQ(0, Ctl(inst, {"add-file", song}));
  // remove-object takes the ObjectID, so the id of the re-added song is read from the database
  // first.
  auto ids = Column(inst, "SELECT ObjectID FROM ObjectInfo WHERE RealPath = ?;", song);
  ASSERT_EQ(1u, ids.size());
  EXPECT_EQ(0, Ctl(inst, {"remove-object", ids[0]}));
  EXPECT_TRUE(ItemPaths(inst).empty());
  // No ResInfo rows are left either, so removing the object also removed its resources.
  EXPECT_TRUE(Column(inst, "SELECT ParentID FROM ResInfo;").empty());

  // Over-long payloads are refused and change nothing.
  EXPECT_EQ(0, Ctl(inst, {"add-file", song}));
  // 300 extra bytes push the path over the channel's limit; dmsctl ends with 1 and says the
  // request was refused, and the song stays.
  EXPECT_EQ(1, Ctl(inst, {"remove-file", song + std::string(300, 'x')}, &out));
  EXPECT_NE(std::string::npos, out.find("refused")) << out;
  // A raw send with a 261-byte payload is refused the same way.
  EXPECT_EQ(1, Ctl(inst, {"send", "2032", std::string(261, 'a')}));
  EXPECT_EQ(std::set<std::string>{song}, ItemPaths(inst));

  // The friendly name goes to the settings file; the list file is written
  // for 2026 and for any unknown code.
  EXPECT_EQ(0, Ctl(inst, {"rename", "Den TV \xE2\x98\x85"}));
  // The new name is written as a FriendlyName line of the settings file.
  EXPECT_NE(std::string::npos,
            ReadFile(inst.config_ini_path()).find("FriendlyName=Den TV \xE2\x98\x85"))
      << ReadFile(inst.config_ini_path());
  std::string list = inst.data_dir() + "/SharedFolderList.ini";
  // An unknown code still makes the server write SharedFolderList.ini.
  EXPECT_EQ(0, Ctl(inst, {"send", "9999"}));
  EXPECT_TRUE(fs::exists(list));
  EXPECT_EQ("", ReadFile(list));  // the only item came without a root folder
  fs::remove(list);
  // With --plain, code 4711 leaves the list file unwritten; save-folders then writes it again.
  EXPECT_EQ(0, Ctl(inst, {"send", "--plain", "4711"}));
  EXPECT_FALSE(fs::exists(list));
  EXPECT_EQ(0, Ctl(inst, {"save-folders"}));
  EXPECT_TRUE(fs::exists(list));
  StopServer(inst, &server);
}

TEST(ControlProcess, SharedFolderIsAddedWatchedAndRemoved) {
  Installation inst;
  dmstest::TempDir media;
  std::string root = media / "Shared Media";
  // Five media files at various depths, one with an upper-case extension, names with spaces and
  // non-ASCII bytes; all five must be found.
  const std::vector<std::pair<std::string, std::string>> media_files = {
      {"tagged.mp3", "a.mp3"},
      {"cover.mp3", "Albums/\xC3\x89t\xC3\xA9 2024/01 Intro.MP3"},
      {"picture.png", "Albums/\xC3\x89t\xC3\xA9 2024/scans/back.png"},
      {"photo.jpg", "Photos/deep/er/IMG 0001.jpg"},
      {"movie.mp4", "Video/clip.mp4"},
  };
  std::set<std::string> expected;
  for (const auto& [fixture, rel] : media_files) {
    CopyFixture(fixture, root + "/" + rel);
    expected.insert(root + "/" + rel);
  }
  dmstest::WriteFile(root + "/readme.txt", "x");
  // Neither the text file nor the .jpeg copy counts, so the summary reads 5 of 5.
  CopyFixture("photo.jpg", root + "/Photos/same.jpeg");  // no media extension of the library
  Process server;
  Start(inst, &server);

  // The path is given with a trailing slash, yet the summary and the list file below expect the
  // root without it.
  ASSERT_EQ(0, Ctl(inst, {"add-folder", root + "/"}));
  ASSERT_TRUE(server.WaitForStdout("AddFolder " + root + ": 5 of 5 files added", 60000))
      << server.Stdout() << server.Stderr();
  EXPECT_EQ(expected, ItemPathsOfRoot(inst, root));
  EXPECT_EQ(0, Ctl(inst, {"save-folders"}));
  // Exactly one line: the root, a question mark, CRLF.
  EXPECT_EQ(root + "?\r\n", ReadFile(inst.data_dir() + "/SharedFolderList.ini"));

  // Adding it again adds nothing twice.
  ASSERT_EQ(0, Ctl(inst, {"add-folder", root}));
  // The second add finds nothing new: 0 of 0, and the count stays at five.
  ASSERT_TRUE(server.WaitForStdout("AddFolder " + root + ": 0 of 0 files added", 30000));
  EXPECT_EQ(5u, ItemPaths(inst).size());

  // A new media file in a folder that holds items appears after a moment;
  // a deleted one vanishes.
  std::string later = root + "/Video/later clip.mp4";
  CopyFixture("movie.mp4", later);
  EXPECT_TRUE(WaitUntil([&] { return ItemPathsOfRoot(inst, root).count(later) == 1; }))
      << server.Stderr();
  fs::remove(root + "/a.mp3");
  EXPECT_TRUE(WaitUntil([&] { return ItemPathsOfRoot(inst, root).count(root + "/a.mp3") == 0; }))
      << server.Stderr();
  // Five again, since one file came and one went.
  EXPECT_EQ(5u, ItemPaths(inst).size());

  ASSERT_EQ(0, Ctl(inst, {"remove-folder", root}));
  // The folder's items go in the background, so the test polls until none remain.
  EXPECT_TRUE(WaitUntil([&] { return ItemPaths(inst).empty(); })) << server.Stderr();
  EXPECT_TRUE(Column(inst, "SELECT ParentID FROM ResInfo;").empty());
  StopServer(inst, &server);
}

TEST(ControlProcess, ChangesWhileDownAreFoundAtTheNextStart) {
  Installation inst;
  dmstest::TempDir media;
  std::string root = media / "Library";
  CopyFixture("tagged.mp3", root + "/keep.mp3");
  CopyFixture("tagged.mp3", root + "/sub/gone.mp3");
  {
    // Scoped so this Process is gone before the second server starts on the same installation.
    Process server;
    Start(inst, &server);
    ASSERT_EQ(0, Ctl(inst, {"add-folder", root}));
    // Only a prefix of the summary is matched, since the rest of the line holds the time taken.
    ASSERT_TRUE(server.WaitForStdout("AddFolder " + root + ": 2 of 2", 60000));
    StopServer(inst, &server);
  }
  fs::remove(root + "/sub/gone.mp3");
  CopyFixture("picture.png", root + "/new/found.png");
  Process server;
  Start(inst, &server);
  // After the restart the deleted file is gone and the file in the new subfolder is in, without
  // any dmsctl call.
  std::set<std::string> expected = {root + "/keep.mp3", root + "/new/found.png"};
  EXPECT_TRUE(WaitUntil([&] { return ItemPathsOfRoot(inst, root) == expected; }))
      << server.Stdout() << server.Stderr();
  // The stored root is watched again from the start.
  std::string later = root + "/later.mp3";
  CopyFixture("tagged.mp3", later);
  EXPECT_TRUE(WaitUntil([&] { return ItemPathsOfRoot(inst, root).count(later) == 1; }))
      << server.Stderr();
  StopServer(inst, &server);
}

// Returns the text after the first open up to the next close; "" when open is missing, and the
// rest of the text when close is missing, since npos minus a still exceeds what is left. Example:
// "<a>x</a>" with "<a>" and "</a>" gives a = 3, close found at 4, so "x".
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  size_t a = text.find(open);
  if (a == std::string::npos) return "";
  a += open.size();
  return text.substr(a, text.find(close, a) - a);
}

TEST(ControlProcess, RenameShowsInTheDeviceDescriptionAtOnce) {
  Installation inst;
  Process server;
  Start(inst, &server);
  uint16_t port = 0;
  // ListeningPort gives 0 until the server listens; the lambda stores the port it found.
  ASSERT_TRUE(WaitUntil([&] { return (port = dmstest::ListeningPort()) != 0; }));
  auto description = [&] {
    dmstest::HttpClient client;
    // A failed connect yields an empty body, which the UDN assert then catches.
    if (!client.Connect(port)) return std::string();
    client.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return client.ReadResponse().body;
  };
  std::string before = description();
  ASSERT_NE("", Between(before, "<UDN>", "</UDN>")) << before;
  ASSERT_EQ(0, Ctl(inst, {"rename", "Den & TV"}));
  std::string after = description();
  // The ampersand in the new name comes back escaped in the XML, and the UDN stays the same across
  // the rename.
  EXPECT_EQ("Den &amp; TV", Between(after, "<friendlyName>", "</friendlyName>")) << after;
  EXPECT_EQ(Between(before, "<UDN>", "</UDN>"), Between(after, "<UDN>", "</UDN>"));
  StopServer(inst, &server);
}

TEST(ControlProcess, WithoutTheWatcherLibraryEverythingElseWorks) {
  Installation inst;
  // The watcher library is deleted before the start; adding and removing still work without it.
  fs::remove(inst.bin_dir() + "/libDirectoryWatcher.so");
  dmstest::TempDir media;
  std::string root = media / "M";
  CopyFixture("tagged.mp3", root + "/a.mp3");
  Process server;
  Start(inst, &server);
  ASSERT_EQ(0, Ctl(inst, {"add-folder", root}));
  ASSERT_TRUE(server.WaitForStdout("AddFolder " + root + ": 1 of 1 files added", 60000));
  EXPECT_EQ(0, Ctl(inst, {"remove-file", root + "/a.mp3"}));
  EXPECT_TRUE(ItemPaths(inst).empty());
  StopServer(inst, &server);
}

// No server is started: help and usage errors are answered by dmsctl alone, and 64 is its exit
// code for a bad command line.
TEST(ControlProcess, HelpAndUsageErrors) {
  Installation inst;
  std::string out;
  EXPECT_EQ(0, Ctl(inst, {"--help"}, &out));
  for (const char* word : {"add-file", "remove-object", "add-folder", "rename", "stop", "send"}) {
    EXPECT_NE(std::string::npos, out.find(word)) << word;
  }
  EXPECT_EQ(64, Ctl(inst, {"frobnicate"}, &out));
  EXPECT_NE(std::string::npos, out.find("unknown command")) << out;
  EXPECT_EQ(64, Ctl(inst, {"add-file"}, &out));
}

}  // namespace
