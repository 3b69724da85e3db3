// dmsctl against the real server over the real socket: what it says and how
// it ends for requests that did nothing, for bad input and for no server;
// status and folders; add-folder --wait.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/library/media_fixtures.h"
#include "tests/support/process.h"
#include "tests/support/server_control.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using dmstest::Ctl;
using dmstest::Installation;
using dmstest::Process;

// copy_file does not create missing folders, so the parents are made first.
void CopyFixture(const std::string& name, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(libtest::Fixture(name), to, fs::copy_options::overwrite_existing);
}

// Counts newline bytes: a one-line message ending with '\n' counts 1, while a raw line break
// inside a printed path would make it 2.
size_t Lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The item count as the text the query returns, or "" if it gave no row.
std::string ItemCount(const Installation& inst) {
  auto v = dmstest::DatabaseColumn(inst, "SELECT COUNT(*) FROM ObjectInfo WHERE Type = 'item';");
  return v.empty() ? "" : v[0];
}

TEST(DmsctlProcess, EveryBadInputEndsWithOneLineAndItsExitCode) {
  Installation inst;
  dmstest::TempDir media;
  const std::string root = media / "Shared";
  CopyFixture("tagged.mp3", root + "/song.mp3");
  dmstest::WriteFile(root + "/notes.txt", "x");
  dmstest::WriteFile(root + "/script.sh", "#!/bin/sh\n");
  // Lies outside the shared folder, so it is not counted yet; its name holds a real line break.
  CopyFixture("tagged.mp3", media / "line\nbreak.mp3");
  Process server;
  ASSERT_TRUE(dmstest::StartAndWait(inst, &server));
  ASSERT_EQ(0, Ctl(inst, {"add-folder", "--wait", root}));
  const std::string before = ItemCount(inst);
  // Only song.mp3 counts: the text file and the script are not media.
  ASSERT_EQ("1", before);

  // Each case: dmsctl's arguments, the exit code it must end with, and a piece of its single
  // output line.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string message;  // a part of the one line dmsctl prints
  };
  // One slash and 4095 letters make 4096 bytes, which dmsctl refuses with 64.
  const std::string long_path = "/" + std::string(4095, 'p');
  // Code 64 marks malformed command lines and over-long paths; 1 marks well-formed requests that
  // did nothing. A line break in a path is printed as a backslash and n, so the output stays one
  // line.
  const std::vector<Case> cases = {
      {{"frobnicate"}, 64, "unknown command 'frobnicate'"},
      {{}, 64, "no command given"},
      {{"add-file"}, 64, "add-file needs one PATH"},
      {{"add-file", "a", "b"}, 64, "add-file needs one PATH"},
      {{"status", "now"}, 64, "status takes no argument"},
      {{"folders", "all"}, 64, "folders takes no argument"},
      {{"add-folder", "--wait"}, 64, "add-folder needs one PATH"},
      {{"add-folder", "--now", root}, 64, "add-folder needs one PATH"},
      {{"send", "x"}, 64, "not a control code: x"},
      {{"add-file", long_path}, 64, "too long for the control channel (4096 UTF-16 units"},
      {{"add-folder", long_path}, 64, "too long for the control channel"},
      {{"add-folder", media / "missing"}, 1, "add-folder " + media.path() + "/missing: no such folder"},
      {{"add-folder", root + "/song.mp3"}, 1, "song.mp3: not a folder"},
      {{"add-file", root + "/notes.txt"}, 1, "add-file " + root + "/notes.txt: not a media file"},
      {{"add-file", root + "/script.sh"}, 1, "script.sh: not a media file"},
      {{"add-file", root + "/missing.mp3"}, 1, "add-file " + root + "/missing.mp3: "},
      {{"add-file", inst.data_dir() + "/server.db.mp3"}, 1, "server.db.mp3: "},
      {{"add-file", media / "line\nbreak.txt"}, 1, "add-file " + media.path() + "/line\\nbreak.txt: not a media file"},
      {{"remove-file", root + "/missing.mp3"}, 1, "missing.mp3: not in the library"},
      {{"remove-object", "424242"}, 1, "remove-object 424242: no such item"},
      {{"remove-object", "1"}, 1, "remove-object 1: no such item"},  // a root container
      {{"remove-folder", media.path()}, 1, "remove-folder " + media.path() + ": not a shared folder"},
      {{"send", "2032", root + "/missing.mp3"}, 1, "refused the request (answer -1)"},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Arguments are cut to 80 bytes in the trace, so the 4096-byte path does not flood the failure
    // output.
    for (const auto& a : c.args) shown += " [" + a.substr(0, 80) + "]";
    SCOPED_TRACE("dmsctl" + shown);
    std::string out;
    EXPECT_EQ(c.exit_code, Ctl(inst, c.args, &out));
    // Exactly one line, beginning with "dmsctl: " at position 0.
    EXPECT_EQ(1u, Lines(out)) << out;
    EXPECT_EQ(0u, out.find("dmsctl: ")) << out;
    EXPECT_NE(std::string::npos, out.find(c.message)) << out;
  }
  // None of the refused requests changed the library.
  EXPECT_EQ(before, ItemCount(inst));

  // A path with a line break, or with bytes that are no UTF-8, is a path
  // like any other.
  const std::string odd = media / "caf\xE9 \xFF.mp3";
  CopyFixture("tagged.mp3", odd);
  std::string out;
  // Both odd names are accepted; the RealPath query below finds the non-UTF-8 name stored byte for
  // byte.
  EXPECT_EQ(0, Ctl(inst, {"add-file", media / "line\nbreak.mp3"}, &out)) << out;
  EXPECT_EQ(0, Ctl(inst, {"add-file", odd}, &out)) << out;
  EXPECT_EQ(std::vector<std::string>{"1"},
            dmstest::DatabaseColumn(inst, "SELECT COUNT(*) FROM ObjectInfo WHERE RealPath = ?;",
                                    odd));
  EXPECT_EQ(0, Ctl(inst, {"remove-file", odd}, &out)) << out;
  // Two items remain: song.mp3 and the file with the line break.
  EXPECT_EQ("2", ItemCount(inst));
  dmstest::StopWithCtl(inst, &server);
}

// A Unix socket bound at `path` that nobody listens on: what a server that
// was killed leaves behind.
bool LeaveStaleSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating NUL, else the path is refused.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  // bind creates the socket file; closing without listen leaves a file that accepts no connection.
  // A failed socket() makes bind fail too, so the result is false.
  bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return bound;
}

TEST(DmsctlProcess, NoServerAStaleSocketAndAnotherUsersServerAreUnavailable) {
  Installation inst;
  // The runtime folder must exist for the stale socket to be bound inside it below.
  fs::create_directories(inst.runtime_dir());
  std::string out;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"status"}, {"folders"}, {"add-folder", "--wait", "/tmp"}, {"stop"}}) {
    // With no server every command, even stop and add-folder --wait, ends with 69 and a single
    // line.
    EXPECT_EQ(69, Ctl(inst, args, &out)) << args[0];
    EXPECT_EQ(1u, Lines(out)) << out;
    EXPECT_NE(std::string::npos, out.find("no media server is running")) << out;
  }
  ASSERT_TRUE(LeaveStaleSocket(dmstest::ControlSocketPath(inst)));
  EXPECT_EQ(69, Ctl(inst, {"status"}, &out));
  // A leftover socket gets its own message but the same exit code.
  EXPECT_NE(std::string::npos, out.find("a socket left by a server that ended")) << out;

  // Another user may not reach this user's server.
  Process server;
  ASSERT_TRUE(dmstest::StartAndWait(inst, &server));
  // Only root can switch to user 65534 with setpriv, so this check is skipped for any other user.
  if (geteuid() == 0) {
    EXPECT_EQ(69, dmstest::RunTool(inst, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                          "--clear-groups", inst.bin_dir() + "/dmsctl", "status"},
                                   &out));
    EXPECT_EQ(1u, Lines(out)) << out;
    EXPECT_NE(std::string::npos, out.find("is not yours to control (permission denied)")) << out;
  }
  // The owner still reaches the server.
  EXPECT_EQ(0, Ctl(inst, {"status"}, &out)) << out;
  dmstest::StopWithCtl(inst, &server);
}

TEST(DmsctlProcess, StatusAndFoldersTellWhatTheServerHolds) {
  Installation inst;
  dmstest::TempDir media;
  const std::string music = media / "Music";
  // A folder name with a line break, shown escaped in status and folders.
  const std::string odd = media / "Two\nLines";
  CopyFixture("tagged.mp3", music + "/a.mp3");
  CopyFixture("cover.mp3", music + "/b.mp3");
  CopyFixture("movie.mp4", music + "/clip.mp4");
  CopyFixture("photo.jpg", odd + "/p.jpg");
  CopyFixture("picture.png", media / "single.png");
  Process server;
  ASSERT_TRUE(dmstest::StartAndWait(inst, &server));
  uint16_t port = 0;
  // The port appears in the description URLs checked below.
  ASSERT_TRUE(dmstest::WaitUntil([&] { return (port = dmstest::ListeningPort()) != 0; }, 15000));

  std::string out;
  ASSERT_EQ(0, Ctl(inst, {"status"}, &out)) << out;
  EXPECT_NE(std::string::npos, out.find("Items:           0 audio, 0 video, 0 pictures\n")) << out;
  EXPECT_NE(std::string::npos, out.find("Shared folders:  0\n")) << out;
  ASSERT_EQ(0, Ctl(inst, {"folders"}, &out));
  // With nothing shared, folders prints nothing at all.
  EXPECT_EQ("", out);

  ASSERT_EQ(0, Ctl(inst, {"add-folder", "--wait", music}, &out));
  ASSERT_EQ(0, Ctl(inst, {"add-folder", "--wait", odd}, &out));
  ASSERT_EQ(0, Ctl(inst, {"add-file", media / "single.png"}, &out)) << out;
  ASSERT_EQ(0, Ctl(inst, {"rename", "Den TV"}, &out)) << out;

  ASSERT_EQ(0, Ctl(inst, {"status"}, &out)) << out;
  // Counts: a.mp3 and b.mp3 are audio, clip.mp4 is video, p.jpg and single.png are pictures; the
  // two folders hold 3 and 1 items, and single.png is the add-file item.
  for (const std::string& line : {
           std::string("Name:            Den TV\n"),
           "http://10.213.0.1:" + std::to_string(port) + "/\n",
           "                 http://127.0.0.1:" + std::to_string(port) + "/\n",
           "Data folder:     " + inst.data_dir() + "\n",
           "Settings file:   " + inst.config_ini_path() + "\n",
           std::string("Items:           2 audio, 1 video, 2 pictures\n"),
           std::string("Shared folders:  2\n"),
           "         3 items  " + music + "\n",
           "         1 item   " + media.path() + "/Two\\nLines\n",
           std::string("Single files:    1 item added by add-file\n"),
           std::string("Subscribers:     0\n"),
       }) {
    EXPECT_NE(std::string::npos, out.find(line)) << line << "\nin:\n" << out;
  }
  // The UDN and description URL differ from run to run, so only their start is checked.
  EXPECT_NE(std::string::npos, out.find("UDN:             uuid:")) << out;
  EXPECT_NE(std::string::npos, out.find("Description URL: http://")) << out;
  // No line about work in progress, since both adds were waited for.
  EXPECT_EQ(std::string::npos, out.find("In progress:")) << out;

  ASSERT_EQ(0, Ctl(inst, {"folders"}, &out));
  // One folder per line, with the line break of the second name escaped.
  EXPECT_EQ(music + "\n" + media.path() + "/Two\\nLines\n", out);
  ASSERT_EQ(0, Ctl(inst, {"remove-folder", music}, &out)) << out;
  // remove-folder returns before the removal ends, so folders is polled until only the second
  // folder is left.
  EXPECT_TRUE(dmstest::WaitUntil([&] {
    return Ctl(inst, {"folders"}, &out) == 0 && out == media.path() + "/Two\\nLines\n";
  }, 30000)) << out;
  dmstest::StopWithCtl(inst, &server);
}

TEST(DmsctlProcess, AddFolderWaitEndsWithTheSummaryAndFailsWhenNothingCouldBeAdded) {
  Installation inst;
  dmstest::TempDir media;
  const std::string good = media / "Good";
  const std::string bad = media / "Only links out";
  // Twelve pictures and one text file that is not counted.
  for (int i = 0; i < 12; ++i) CopyFixture("photo.jpg", good + "/" + std::to_string(i) + ".jpg");
  dmstest::WriteFile(good + "/readme.txt", "x");
  CopyFixture("tagged.mp3", media / "elsewhere/x.mp3");
  CopyFixture("tagged.mp3", media / "elsewhere/y.mp3");
  fs::create_directories(bad);
  // The folder holds only links to files outside any shared folder, so neither of its two files
  // can be added.
  fs::create_symlink(media / "elsewhere/x.mp3", bad + "/x.mp3");
  fs::create_symlink(media / "elsewhere/y.mp3", bad + "/y.mp3");
  const std::string empty = media / "Empty";
  fs::create_directories(empty);
  Process server;
  ASSERT_TRUE(dmstest::StartAndWait(inst, &server));

  std::string out;
  // With --wait dmsctl returns only after the add and prints the server's summary.
  EXPECT_EQ(0, Ctl(inst, {"add-folder", "--wait", good}, &out)) << out;
  // Progress lines, if the add took long enough for any, come before it;
  // the summary is the last line, the server's own.
  EXPECT_NE(std::string::npos, out.find("AddFolder " + good + ": 12 of 12 files added in ")) << out;
  // The newline after the last summary is the final byte of the output, so no other line follows
  // it.
  EXPECT_EQ(out.size() - 1, out.find('\n', out.rfind("AddFolder " + good + ": 12 of 12"))) << out;
  EXPECT_EQ("12", ItemCount(inst));
  // The server writes the same summary to its own stdout.
  EXPECT_TRUE(server.WaitForStdout("AddFolder " + good + ": 12 of 12 files added in ", 10000));

  // Again: nothing new to add is no failure; neither is an empty folder.
  EXPECT_EQ(0, Ctl(inst, {"add-folder", "--wait", good}, &out)) << out;
  // The repeat adds nothing and still exits with 0.
  EXPECT_NE(std::string::npos, out.find(": 0 of 0 files added in ")) << out;
  EXPECT_EQ(0, Ctl(inst, {"add-folder", "--wait", empty}, &out)) << out;

  // Files found, none could be added: the summary with its reasons, then why
  // dmsctl fails.
  EXPECT_EQ(1, Ctl(inst, {"add-folder", "--wait", bad}, &out));
  // Two files found, none added: exit 1, the summary with its reason, then dmsctl's own line.
  EXPECT_NE(std::string::npos,
            out.find("AddFolder " + bad + ": 0 of 2 files added in "))
      << out;
  EXPECT_NE(std::string::npos, out.find(" s; 2 outside the shared folders\n")) << out;
  EXPECT_NE(std::string::npos, out.find("dmsctl: add-folder " + bad + ": nothing could be added\n"))
      << out;

  // Without --wait the add is only begun.
  EXPECT_EQ(0, Ctl(inst, {"add-folder", empty}, &out));
  // Without --wait the answer comes at once and only says the add has begun.
  EXPECT_NE(std::string::npos,
            out.find("Sharing " + empty + ": its files are added in the background"))
      << out;
  // Once the command ended, the folder is followed.
  CopyFixture("tagged.mp3", empty + "/new.mp3");
  // The watcher picks up the new file in the empty folder: 12 pictures plus 1 makes 13.
  EXPECT_TRUE(dmstest::WaitUntil([&] { return ItemCount(inst) == "13"; }, 30000))
      << server.Stderr();
  dmstest::StopWithCtl(inst, &server);
}

}  // namespace
