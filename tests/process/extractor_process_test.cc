// The real server and its media extractors (dms-extract): the server maps
// no media library, its helpers end when it is idle, and helpers that crash,
// hang, go over a limit or answer garbage fail only their own files, in a
// folder's walk and in later additions alike, while the server serves on.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/extract_pool.h"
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

const char* const kMediaLibraries[] = {"libavformat", "libavcodec", "libavutil", "libswscale",
                                       "libturbojpeg", "libseccomp"};

template <typename Done>
bool WaitUntil(Done done, int timeout_ms = 60000) {
  return dmstest::WaitUntil(done, timeout_ms, 50);
}

void CopyFixture(const std::string& name, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(libtest::Fixture(name), to, fs::copy_options::overwrite_existing);
}

// The processes whose parent is pid, running or ended but not yet waited
// for, with their command names.
std::vector<std::string> Children(pid_t pid) {
  std::vector<std::string> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string stat = dmstest::ReadFile(std::string("/proc/") + entry->d_name + "/stat");
    size_t close = stat.rfind(')');
    size_t open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    int parent = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    if (parent == pid) children.push_back(stat.substr(open + 1, close - open - 1));
  }
  ::closedir(proc);
  return children;
}

std::string Command(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  ::pclose(p);
  return out;
}

int GetStatus(uint16_t port, const std::string& path) {
  dmstest::HttpClient client;
  if (!client.Connect(port) ||
      !client.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    return 0;
  }
  return client.ReadResponse(10000).status;
}

std::string ObjectIdOf(const Installation& inst, const std::string& path) {
  auto ids = dmstest::DatabaseColumn(inst, "SELECT ObjectID FROM ObjectInfo WHERE RealPath = ?;",
                                     path);
  return ids.empty() ? "" : ids[0];
}

TEST(ExtractorProcess, TheServerMapsNoMediaLibraryAndKeepsNoHelperWhenIdle) {
  Installation inst;
  dmstest::TempDir media;
  const std::string root = media / "Share";
  CopyFixture("cover.mp3", root + "/song.mp3");
  CopyFixture("photo.jpg", root + "/photo.jpg");
  CopyFixture("movie.mp4", root + "/movie.mp4");
  CopyFixture("picture.png", root + "/sub/picture.png");
  Process server;
  ASSERT_TRUE(dmstest::StartAndWait(inst, &server));
  ASSERT_EQ(0, Ctl(inst, {"add-folder", root}));
  ASSERT_TRUE(server.WaitForStdout("AddFolder " + root + ": 4 of 4 files added", 120000))
      << server.Stdout() << server.Stderr();
  // Every file got its thumbnail from a helper.
  EXPECT_EQ(dmstest::DatabaseColumn(
                inst, "SELECT COUNT(*) FROM ResInfo WHERE VirtualPath LIKE '%\\_TN.jpg' ESCAPE '\\';"),
            std::vector<std::string>{"4"});

  const std::string maps = dmstest::ReadFile("/proc/" + std::to_string(server.pid()) + "/maps");
  ASSERT_FALSE(maps.empty());
  const std::string needed = Command("readelf -d '" + inst.bin_dir() + "/dms'");
  ASSERT_NE(needed.find("NEEDED"), std::string::npos) << needed;
  for (const char* library : kMediaLibraries) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library;
    EXPECT_EQ(needed.find(library), std::string::npos) << library;
  }
  // The helpers end a few seconds after the last file, and are waited for.
  EXPECT_TRUE(WaitUntil([&] { return Children(server.pid()).empty(); }))
      << testing::PrintToString(Children(server.pid()));

  // A file added later starts one again.
  CopyFixture("tagged.mp3", media / "one.mp3");
  ASSERT_EQ(0, Ctl(inst, {"add-file", media / "one.mp3"}));
  EXPECT_FALSE(ObjectIdOf(inst, media / "one.mp3").empty());
  EXPECT_TRUE(WaitUntil([&] { return Children(server.pid()).empty(); }));
  dmstest::StopWithCtl(inst, &server);
}

// The test build of the helper in place of the real one: it fails on files
// named for it (tests/extract/extract_faults.cc).
TEST(ExtractorProcess, FailingHelpersFailOnlyTheirFilesAndTheServerServesOn) {
  Installation inst;
  fs::copy_file(DMS_FAULTY_EXTRACTOR, inst.bin_dir() + "/dms-extract",
                fs::copy_options::overwrite_existing);
  dmstest::TempDir media;
  const std::string root = media / "Share";
  CopyFixture("tagged.mp3", root + "/good.mp3");
  CopyFixture("photo.jpg", root + "/good.jpg");
  const std::string hang_reason =
      "failed: no answer from the extractor in " +
      std::to_string(kExtractTimeLimit.count() / 1000) + " s";
  struct Fault {
    const char* file;
    const char* reason;
  } faults[] = {
      {"fault-segv.mp3", "failed: the extractor crashed (SIGSEGV)"},
      {"fault-sigkill.mp3", "failed: the extractor was killed (SIGKILL)"},
      {"fault-hang.mp3", hang_reason.c_str()},
      {"fault-garbage.mp3", "failed: the extractor answered garbage (malformed frame header)"},
      {"fault-oversized.mp3", "failed: the extractor answered garbage (oversized frame)"},
      {"fault-memory.mp3", "failed: the extractor went over its memory limit"},
      {"fault-socket.mp3", "failed: the extractor made a forbidden system call"},
  };
  for (const Fault& f : faults) CopyFixture("tagged.mp3", root + "/" + f.file);
  Process server;
  ASSERT_TRUE(dmstest::StartAndWait(inst, &server));
  ASSERT_EQ(0, Ctl(inst, {"add-folder", root}));
  ASSERT_TRUE(server.WaitForStdout("AddFolder " + root + ": 2 of 9 files added", 250000))
      << server.Stdout() << server.Stderr();
  const std::string out = server.Stdout();
  for (const Fault& f : faults) {
    EXPECT_NE(out.find(std::string("1 ") + f.reason), std::string::npos) << f.reason << "\n" << out;
    // The file is named where the reasons are written.
    EXPECT_TRUE(server.WaitForStderr(
        "[DMS] dms-extract: " + root + "/" + f.file + ": " + (f.reason + 8)))
        << server.Stderr();
  }
  EXPECT_FALSE(ObjectIdOf(inst, root + "/good.mp3").empty());
  EXPECT_FALSE(ObjectIdOf(inst, root + "/good.jpg").empty());

  // The server serves on.
  uint16_t port = 0;
  ASSERT_TRUE(WaitUntil([&] { return (port = dmstest::ListeningPort()) != 0; }));
  const std::string id = ObjectIdOf(inst, root + "/good.mp3");
  EXPECT_EQ(GetStatus(port, "/content/" + id + "/" + id + ".mp3"), 200);

  // Later additions go through the same helpers: the control channel's and
  // the watcher's.
  CopyFixture("tagged.mp3", media / "fault-segv-later.mp3");
  // dmsctl says the file was not added.
  EXPECT_EQ(1, Ctl(inst, {"add-file", media / "fault-segv-later.mp3"}));
  EXPECT_TRUE(server.WaitForStderr("[DMS] dms-extract: " + media.path() + "/fault-segv-later.mp3: "
                                   "the extractor crashed (SIGSEGV)"));
  EXPECT_TRUE(ObjectIdOf(inst, media / "fault-segv-later.mp3").empty());
  CopyFixture("tagged.mp3", root + "/late fault-segv.mp3");
  CopyFixture("tagged.mp3", root + "/late.mp3");
  EXPECT_TRUE(WaitUntil([&] { return !ObjectIdOf(inst, root + "/late.mp3").empty(); }))
      << server.Stderr();
  EXPECT_TRUE(server.WaitForStderr("[DMS] dms-extract: " + root +
                                   "/late fault-segv.mp3: the extractor crashed (SIGSEGV)"));
  EXPECT_TRUE(ObjectIdOf(inst, root + "/late fault-segv.mp3").empty());
  EXPECT_EQ(GetStatus(port, "/content/" + id + "/" + id + ".mp3"), 200);

  EXPECT_TRUE(WaitUntil([&] { return Children(server.pid()).empty(); }))
      << testing::PrintToString(Children(server.pid()));
  dmstest::StopWithCtl(inst, &server);
}

}  // namespace
