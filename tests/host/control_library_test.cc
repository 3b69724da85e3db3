// The control channel wired to a real media library (SQLite file, real media
// files): what each code changes, and how often the content-changed hook
// fires.
#include "host/library_control.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/control_frame.h"
#include "library/db_manager.h"
#include "tests/library/media_fixtures.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

// Uses a new connection for each frame and closes it after the answer. 99 means the connect, the
// send or the four-byte read failed. MSG_WAITALL keeps recv waiting until all four answer bytes
// arrive.
int32_t SendFrame(const std::string& socket_path, uint32_t type, uint32_t code,
                  const std::string& utf8) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return 99;
  }
  std::string frame = control::EncodeFrame(type, code, control::Utf8ToUtf16le(utf8));
  unsigned char b[4];
  bool ok = send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size()) &&
            recv(fd, b, 4, MSG_WAITALL) == 4;
  close(fd);
  return ok ? static_cast<int32_t>(control::GetU32(b)) : 99;
}

class ControlLibraryTest : public ::testing::Test {
 protected:
  // LibraryControl joins the started channel to the library. The hooks count content_changed calls
  // and name the settings file that code 2028 writes.
  void SetUp() override {
    library_ = std::make_unique<CDBManager>(dir_ / "data");
    channel_ = std::make_unique<ControlChannel>(dir_ / "ctl.sock");
    ASSERT_TRUE(channel_->Start());
    ControlHostHooks hooks;
    hooks.content_changed = [this] { ++updates_; };
    hooks.settings_path = dir_ / "DMS_DeviceInfo.ini";
    control_ = std::make_unique<LibraryControl>(channel_.get(), library_.get(), hooks);
  }
  void TearDown() override {
    // control_ was built from raw pointers to the channel and library, so it goes first, then the
    // channel, then the library.
    control_.reset();
    channel_.reset();
    library_.reset();
  }
  int32_t Send(uint32_t code, const std::string& text) {
    return SendFrame(channel_->socket_path(), control::kFrameCopyData, code, text);
  }
  // Collects the first column of each row. An empty param means the statement binds no value.
  std::set<std::string> Column(const std::string& sql, const std::string& param = "") {
    DBRows rows;
    library_->Query(sql, param.empty() ? std::vector<std::string>{} : std::vector<std::string>{param},
                    &rows);
    std::set<std::string> out;
    for (const auto& r : rows) out.insert(r.at(0));
    return out;
  }

  dmstest::TempDir dir_;
  std::unique_ptr<CDBManager> library_;
  std::unique_ptr<ControlChannel> channel_;
  std::unique_ptr<LibraryControl> control_;
  std::atomic<int> updates_{0};
};

TEST_F(ControlLibraryTest, FileCodesChangeRowsAndRaiseTheUpdateOnlyOnChange) {
  // A name with quote characters checks that the path is stored and read back unchanged.
  std::string song = dir_ / "music/it's \"quoted\".mp3";
  fs::create_directories(dir_ / "music");
  fs::copy_file(libtest::Fixture("tagged.mp3"), song);

  EXPECT_EQ(0, Send(2031, song));
  EXPECT_EQ(std::set<std::string>{song}, Column("SELECT RealPath FROM ObjectInfo WHERE Type = 'item';"));
  EXPECT_EQ(1, updates_.load());
  // A missing file is still answered 0; only the unchanged update count shows that nothing was
  // added.
  EXPECT_EQ(0, Send(2031, dir_ / "music/missing.mp3"));  // no such file: nothing added
  EXPECT_EQ(1, updates_.load());

  auto ids = Column("SELECT ObjectID FROM ObjectInfo WHERE RealPath = ?;", song);
  ASSERT_EQ(1u, ids.size());
  // Code 2033 takes the object ID as text.
  EXPECT_EQ(0, Send(2033, *ids.begin()));
  EXPECT_EQ(2, updates_.load());
  // Removing something already gone, by ID or by path, answers 0 and raises no update.
  EXPECT_EQ(0, Send(2033, *ids.begin()));  // already gone
  EXPECT_EQ(0, Send(2032, song));
  EXPECT_EQ(2, updates_.load());
  EXPECT_TRUE(Column("SELECT RealPath FROM ObjectInfo WHERE Type = 'item';").empty());

  EXPECT_EQ(0, Send(2028, "Kitchen"));
  // Code 2028 writes the name into the settings file given in the hooks.
  EXPECT_NE(std::string::npos, dmstest::ReadFile(dir_ / "DMS_DeviceInfo.ini").find("FriendlyName=Kitchen"));
}

TEST_F(ControlLibraryTest, FolderCommandsFillAndEmptyTheLibrary) {
  std::string root = dir_ / "Shared \xC3\xA9";
  fs::create_directories(root + "/a/b");
  // A sibling whose name starts with the root's name; its file must not count as under the root.
  fs::create_directories(dir_ / "Shared \xC3\xA9x");  // same prefix, another folder
  fs::copy_file(libtest::Fixture("tagged.mp3"), root + "/one.mp3");
  fs::copy_file(libtest::Fixture("picture.png"), root + "/a/b/two.png");
  fs::copy_file(libtest::Fixture("movie.mp4"), root + "/a/three.mp4");
  fs::copy_file(libtest::Fixture("tagged.mp3"), dir_ / "Shared \xC3\xA9x/other.mp3");
  dmstest::WriteFile(root + "/a/notes.txt", "x");

  // Already in the library through the other folder: untouched by this root.
  EXPECT_EQ(0, Send(2031, dir_ / "Shared \xC3\xA9x/other.mp3"));
  // The add above raised one update. The counter is reset so only the folder commands are counted.
  updates_ = 0;
  EXPECT_EQ(0, Send(2024, root));
  // The answer comes before the walk ends, so the test waits for the queued command.
  control_->WaitForFolderCommands();
  // notes.txt has no media name, so three of the four files are taken.
  EXPECT_EQ((std::set<std::string>{root + "/one.mp3", root + "/a/b/two.png", root + "/a/three.mp4"}),
            Column("SELECT RealPath FROM ObjectInfo WHERE RootFolderPath = ?;", root));
  EXPECT_EQ(1, updates_.load());

  EXPECT_EQ(0, Send(2025, root));
  control_->WaitForFolderCommands();
  EXPECT_EQ(std::set<std::string>{dir_ / "Shared \xC3\xA9x/other.mp3"},
            Column("SELECT RealPath FROM ObjectInfo WHERE Type = 'item';"));
  // No resource is left without its item.
  EXPECT_TRUE(Column("SELECT ParentID FROM ResInfo WHERE ParentID NOT IN "
                     "(SELECT ObjectID FROM ObjectInfo);")
                  .empty());
  // Backs up the check above: other.mp3 still has resources, so the empty result means only the
  // removed items' rows went.
  EXPECT_FALSE(Column("SELECT ParentID FROM ResInfo;").empty());
  EXPECT_EQ(2, updates_.load());
  // The thumbnails of the removed items went with them (other.mp3 has none).
  for (const auto& entry : fs::directory_iterator(dir_ / "data")) {
    EXPECT_EQ(entry.path().string().find("_TN.jpg"), std::string::npos) << entry.path();
  }
}

TEST_F(ControlLibraryTest, AFolderIsRecordedWhenSharedAndForgottenWhenRemoved) {
  std::string root = dir_ / "Shared";
  fs::create_directories(root);
  fs::create_directory_symlink(root, dir_ / "Link to shared");
  // Shared through a link: the folder itself is recorded, at once.
  EXPECT_EQ(0, Send(2024, dir_ / "Link to shared"));
  std::vector<std::string> roots;
  ASSERT_TRUE(library_->SharedFolderPaths(&roots));
  EXPECT_EQ(roots, std::vector<std::string>{root});
  // A folder that does not exist is still answered 0, and the list checked below stays empty.
  EXPECT_EQ(0, Send(2024, dir_ / "no such folder"));
  control_->WaitForFolderCommands();
  // Removing through the link forgets the folder it leads to, leaving no shared folders.
  EXPECT_EQ(0, Send(2025, dir_ / "Link to shared"));
  control_->WaitForFolderCommands();
  roots.clear();
  ASSERT_TRUE(library_->SharedFolderPaths(&roots));
  EXPECT_TRUE(roots.empty());
}

TEST_F(ControlLibraryTest, AFolderWalkTakesInEachSharedFileOnceAndCountsWhatItMayNot) {
  std::string root = dir_ / "Shared";
  std::string data = dir_ / "data";
  fs::create_directories(root + "/sub");
  fs::create_directories(dir_ / "outside");
  fs::copy_file(libtest::Fixture("tagged.mp3"), root + "/sub/song.mp3");
  fs::copy_file(libtest::Fixture("tagged.mp3"), dir_ / "outside/secret.mp3");
  fs::create_symlink(root + "/sub/song.mp3", root + "/same song.mp3");
  fs::create_symlink("sub", root + "/sub again");
  fs::create_symlink(data + "/server.db", root + "/db.mp3");
  fs::create_symlink(dir_ / "outside/secret.mp3", root + "/secret.mp3");
  fs::create_symlink(dir_ / "outside", root + "/outside");
  fs::create_symlink("loop.mp3", root + "/loop.mp3");
  fs::create_symlink("nothing.mp3", root + "/dangling.mp3");
  // A named pipe with a media name; the result below shows the walk does not add it.
  ASSERT_EQ(0, mkfifo((root + "/pipe.mp3").c_str(), 0600));
  ASSERT_EQ(0, symlink("/dev/zero", (root + "/zero.mp3").c_str()));
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, Send(2024, root));
  control_->WaitForFolderCommands();
  std::string out = testing::internal::GetCapturedStdout();
  // Seven files counted: one added and six refused, grouped by reason as 3, 1, 1 and 1.
  EXPECT_NE(out.find("AddFolder " + root + ": 1 of 7 files added in "), std::string::npos) << out;
  EXPECT_NE(out.find(" s; 3 outside the shared folders, 1 broken link, 1 in the data folder, "
                     "1 too many levels of links\n"),
            std::string::npos)
      << out;
  // Only the real file under the root enters the library, once, under its own path.
  EXPECT_EQ(std::set<std::string>{root + "/sub/song.mp3"},
            Column("SELECT RealPath FROM ObjectInfo WHERE Type = 'item';"));
}

}  // namespace
