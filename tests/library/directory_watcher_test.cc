// The directory watcher plug-in, loaded from the build's bin folder with
// dlopen as the server loads it, on real folders.
#include "watcher/directory_watcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "library/shared_folders.h"
#include "runtime/utf16.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

// Converts a reported UTF-16 path back to the byte path used on disk, so each recorded event can
// be compared as one string with paths the tests build. The tests expect names of any bytes to
// survive this round trip through Wide and back.
std::string Narrow(const char16_t* s) { return PathFromUtf16(s); }

std::u16string Wide(const std::string& path) { return PathToUtf16(path); }

// Turns each watcher callback into one line of text in events_, with mu_ guarding it because the
// tests read the list from their own thread. The tests compare whole lists, so any extra or split
// event makes a test fail.
class RecordingHandler : public CDirectoryWatcher_EventHandler {
 public:
  void On_FileAdded(const char16_t* p) override { Add("added " + Narrow(p)); }
  void On_FileRemoved(const char16_t* p) override { Add("removed " + Narrow(p)); }
  void On_FileModified(const char16_t* p) override { Add("modified " + Narrow(p)); }
  // Old and new path go into one entry, so a rename must arrive as one event rather than as a
  // removal plus an addition.
  void On_FileNameChanged(const char16_t* a, const char16_t* b) override {
    Add("renamed " + Narrow(a) + " -> " + Narrow(b));
  }
  // Waits until `event` was seen; then returns every event so far and forgets them.
  std::vector<std::string> WaitFor(const std::string& event, int timeout_ms = 5000) {
    // wait_for also returns when the timeout runs out without a match. The list is handed back
    // anyway, so the caller's EXPECT shows what did arrive instead of the test hanging. Events
    // seen before the awaited one stay in the returned list.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (const auto& e : events_)
        if (e == event) return true;
      return false;
    });
    // Copy and clear under the lock, so the next call starts from an empty list. Any event that
    // came in after the awaited one but before this point is returned here too.
    auto out = events_;
    events_.clear();
    return out;
  }
  // Used to show that nothing arrives. It sleeps the full time (300 ms by default), then takes
  // whatever was recorded, so an empty result means no event came in that window.
  std::vector<std::string> Settle(int ms = 300) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::lock_guard<std::mutex> lock(mu_);
    auto out = events_;
    events_.clear();
    return out;
  }

 private:
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

class DirectoryWatcherTest : public ::testing::Test {
 protected:
  // The handler is set before the root is watched. The root path is canonicalized so the paths the
  // tests build match the resolved paths the watcher reports. "sub" exists before AddDirectory, so
  // creating it reports nothing.
  void SetUp() override {
    Status loaded = LoadDirectoryWatcher(DMS_BIN_DIR, &watcher_);
    ASSERT_TRUE(loaded.ok()) << loaded.reason();
    watcher_->SetEventHandler(&handler_);
    root_ = fs::canonical(dir_.path()).string() + "/root";
    fs::create_directories(root_ + "/sub");
    ASSERT_TRUE(watcher_->AddDirectory(Wide(root_).c_str()));
  }
  void TearDown() override {
    // watcher_ stays null if loading failed in SetUp, and TearDown still runs then.
    if (watcher_) watcher_->Destroy();
  }

  // Writes a file into the root and waits until it is reported. The watcher
  // takes its events in order, so every change made before is dealt with by
  // then.
  void Barrier() {
    // The counter gives every marker a new name, so a later Barrier cannot be satisfied by an
    // earlier marker. Events recorded before the marker are cleared and go unchecked.
    const std::string marker = root_ + "/barrier" + std::to_string(++barriers_);
    dmstest::WriteFile(marker, "");
    std::vector<std::string> events = handler_.WaitFor("added " + marker);
    // WaitFor also returns on timeout, so this check is what fails the test when the marker never
    // comes.
    EXPECT_NE(std::find(events.begin(), events.end(), "added " + marker), events.end());
  }

  dmstest::TempDir dir_;
  RecordingHandler handler_;
  CDirectoryWatcher* watcher_ = nullptr;
  std::string root_;
  int barriers_ = 0;
};

TEST_F(DirectoryWatcherTest, CreateWriteModifyRenameDelete) {
  std::string f = root_ + "/sub/song one.mp3";
  // Creating and writing the file is a single add. Each step below compares the whole list, so
  // each change must give exactly one event.
  dmstest::WriteFile(f, "data");
  // Reported once, when the writer is done, not when the name first appears.
  EXPECT_EQ(std::vector<std::string>{"added " + f}, handler_.WaitFor("added " + f));

  dmstest::WriteFile(f, "more data");
  EXPECT_EQ(std::vector<std::string>{"modified " + f}, handler_.WaitFor("modified " + f));

  std::string g = root_ + "/renamed.mp3";
  // Moving from sub to the root is one rename across folders, not a removal and an addition.
  fs::rename(f, g);
  std::string rename = "renamed " + f + " -> " + g;
  EXPECT_EQ(std::vector<std::string>{rename}, handler_.WaitFor(rename));

  fs::remove(g);
  EXPECT_EQ(std::vector<std::string>{"removed " + g}, handler_.WaitFor("removed " + g));
}

TEST_F(DirectoryWatcherTest, FoldersCreatedLaterAreWatchedToo) {
  // Two nested folders made at once, the deeper one with non-ASCII bytes in its name. Barrier
  // swallows whatever events creating them gave.
  std::string deep = root_ + "/new/\xC3\xA9t\xC3\xA9 2024";
  fs::create_directories(deep);
  Barrier();  // the new folders are watched by now
  std::string f = deep + "/clip.mp4";
  dmstest::WriteFile(f, "x");
  auto events = handler_.WaitFor("added " + f);
  EXPECT_EQ(std::vector<std::string>{"added " + f}, events);
}

TEST_F(DirectoryWatcherTest, FolderMovedInReportsItsFilesAndMovedOutStopsReporting) {
  // A folder outside root_ but inside the temp folder, so the files written there are not
  // reported.
  std::string outside = dir_ / "outside";
  fs::create_directories(outside + "/inner");
  dmstest::WriteFile(outside + "/a.jpg", "a");
  dmstest::WriteFile(outside + "/inner/b.jpg", "b");
  fs::rename(outside, root_ + "/moved");
  // The two additions may come in either order, hence the sort. The whole-list check also shows
  // that the moved folder gives no event of its own.
  auto events = handler_.WaitFor("added " + root_ + "/moved/inner/b.jpg");
  std::sort(events.begin(), events.end());
  EXPECT_EQ((std::vector<std::string>{"added " + root_ + "/moved/a.jpg",
                                      "added " + root_ + "/moved/inner/b.jpg"}),
            events);

  // A file moved out of the watched tree is gone from its point of view.
  fs::rename(root_ + "/moved/a.jpg", dir_ / "a.jpg");
  EXPECT_EQ(std::vector<std::string>{"removed " + root_ + "/moved/a.jpg"},
            handler_.WaitFor("removed " + root_ + "/moved/a.jpg"));

  // The folder moved out: gone with its files, and changes inside it no
  // longer count.
  fs::rename(root_ + "/moved", dir_ / "gone");
  // One event for the folder alone; inner/b.jpg inside it gets no removal of its own.
  EXPECT_EQ(std::vector<std::string>{"removed " + root_ + "/moved"},
            handler_.WaitFor("removed " + root_ + "/moved"));
  dmstest::WriteFile(dir_ / "gone/inner/c.jpg", "c");
  EXPECT_TRUE(handler_.Settle().empty());
}

TEST_F(DirectoryWatcherTest, RenamedFoldersAndNamesOfAnyBytesAreReportedAsTheyAre) {
  // The folder rename is one event, and files in it are then reported under the new name.
  std::string rename = "renamed " + root_ + "/sub -> " + root_ + "/Sub 2";
  fs::rename(root_ + "/sub", root_ + "/Sub 2");
  EXPECT_EQ(std::vector<std::string>{rename}, handler_.WaitFor(rename));
  std::string f = root_ + "/Sub 2/latin1 \xE9t\xE9 \xFF.mp3";
  dmstest::WriteFile(f, "x");
  EXPECT_EQ(std::vector<std::string>{"added " + f}, handler_.WaitFor("added " + f));
}

TEST_F(DirectoryWatcherTest, RemovedRootStopsReportingButNestedRootStays) {
  std::string nested = root_ + "/sub";
  // The nested folder is registered as a root of its own. A second removal of the outer root
  // returns false because it is no longer registered.
  ASSERT_TRUE(watcher_->AddDirectory(Wide(nested).c_str()));
  ASSERT_TRUE(watcher_->RemoveDirectory(Wide(root_).c_str()));
  EXPECT_FALSE(watcher_->RemoveDirectory(Wide(root_).c_str()));
  // Written first and never reported. Since the watcher keeps order, any event for it would show
  // up in the list checked below.
  dmstest::WriteFile(root_ + "/top.mp3", "x");
  std::string f = nested + "/kept.mp3";
  dmstest::WriteFile(f, "x");
  EXPECT_EQ(std::vector<std::string>{"added " + f}, handler_.WaitFor("added " + f));
}

TEST(DirectoryWatcherLoader, MissingLibraryGivesNoWatcher) {
  dmstest::TempDir empty;
  CDirectoryWatcher* watcher = nullptr;
  // A folder without the library gives a failing status and leaves the out pointer null.
  EXPECT_FALSE(LoadDirectoryWatcher(empty.path(), &watcher).ok());
  EXPECT_EQ(nullptr, watcher);
}

TEST(DirectoryWatcherPlugin, AddingMissingFolderFails) {
  CDirectoryWatcher* w = nullptr;
  ASSERT_TRUE(LoadDirectoryWatcher(DMS_BIN_DIR, &w).ok());
  // A path that does not exist cannot be added. Without a fixture, Destroy is called by hand.
  EXPECT_FALSE(w->AddDirectory(u"/no/such/folder"));
  w->Destroy();
}

}  // namespace
