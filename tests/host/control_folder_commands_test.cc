// The folder command worker against an in-memory library: what it walks,
// what it skips, and the order of adds, watch and update notification.
#include "host/folder_commands.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/media_importer.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

// A library that keeps RealPath -> RootFolderPath and logs the other calls.
class FakeLibrary {
 public:
  // Every callback works on items_, a map from path to root folder, under mu_, so the queue's
  // worker and the test can both use it. record_root, forget_root, watch, unwatch and
  // content_changed only log.
  FolderLibrary Make() {
    FolderLibrary l;
    // Decides by name alone. Expected() shows which fixture names pass: notes.txt, README and
    // nested/photo.jpeg do not.
    l.is_media_file_name = [](const std::string& name) {
      MediaFileName parsed;
      return ParseMediaFileName(name, &parsed, Views::kFlat);
    };
    // Matching folder plus "/" as a prefix keeps a sibling whose name merely starts with the
    // folder's name out of the results.
    l.paths_below = [this](const std::string& folder, std::vector<std::string>* out) {
      std::lock_guard<std::mutex> lock(mu_);
      // Both readers fail this way once MakeUnreadable has run; that is how tests model a library
      // that cannot be read.
      if (unreadable_) return Status::Error("disk I/O error");
      for (const auto& [path, root] : items_)
        if (path.rfind(folder + "/", 0) == 0) out->push_back(path);
      return Status::Ok();
    };
    l.paths_of_root = [this](const std::string& root, std::vector<std::string>* out) {
      std::lock_guard<std::mutex> lock(mu_);
      if (unreadable_) return Status::Error("disk I/O error");
      for (const auto& [path, r] : items_)
        if (r == root) out->push_back(path);
      return Status::Ok();
    };
    l.record_root = [this](const std::string& root) {
      Log("record " + root);
      return Status::Ok();
    };
    l.forget_root = [this](const std::string& root) {
      Log("forget " + root);
      return Status::Ok();
    };
    // A refused name fails with its stored reason before anything is stored, so refused files
    // never enter items_. The key is folder + "/" + name, the same form as the paths the tests
    // expect.
    l.add_file = [this](const std::string& name, const std::string& folder, const std::string& root) {
      std::lock_guard<std::mutex> lock(mu_);
      auto refused = refuse_.find(name);
      if (refused != refuse_.end()) return Status::Error(refused->second);
      items_[folder + "/" + name] = root;
      ++adds_;
      return Status::Ok();
    };
    // Runs the body, then reports lost_ as the adds the batch lost when it ended. The items stay
    // in items_; only the count the worker reports changes.
    l.batch = [this](const std::function<void()>& body) {
      body();
      std::lock_guard<std::mutex> lock(mu_);
      return lost_;
    };
    // The only mutation that logs, so tests see which files a rescan dropped; returns whether the
    // path was present.
    l.remove_file = [this](const std::string& path) {
      std::lock_guard<std::mutex> lock(mu_);
      log_.push_back("remove_file " + path);
      return items_.erase(path) > 0;
    };
    // Counts and removes only items whose root equals this one exactly; items with another root or
    // an empty root survive.
    l.remove_root = [this](const std::string& root) {
      std::lock_guard<std::mutex> lock(mu_);
      int n = 0;
      for (auto it = items_.begin(); it != items_.end();) {
        if (it->second == root) {
          it = items_.erase(it);
          ++n;
        } else {
          ++it;
        }
      }
      return n;
    };
    // Logs adds_ as of the watch, so tests can tell whether watching came before or after the
    // walk's adds.
    l.watch = [this](const std::string& root) { Log("watch " + root + " after " + std::to_string(adds_) + " adds"); };
    l.unwatch = [this](const std::string& root) { Log("unwatch " + root); };
    l.content_changed = [this] { Log("content_changed"); };
    return l;
  }
  void Log(const std::string& s) {
    std::lock_guard<std::mutex> lock(mu_);
    log_.push_back(s);
  }
  std::vector<std::string> TakeLog() {
    std::lock_guard<std::mutex> lock(mu_);
    auto out = log_;
    log_.clear();
    return out;
  }
  std::map<std::string, std::string> items() {
    std::lock_guard<std::mutex> lock(mu_);
    return items_;
  }
  // Writes without the lock, so it is used only before any queue starts.
  void Put(const std::string& path, const std::string& root) { items_[path] = root; }
  // Adds of a file of this name fail with the reason.
  void Refuse(const std::string& name, const std::string& reason) { refuse_[name] = reason; }
  // Reading the library's paths fails from now on.
  void MakeUnreadable() { unreadable_ = true; }
  // The next batches lose this many of their adds when they end.
  void LoseAdds(int count, const std::string& reason) { lost_ = LostAdds{count, reason}; }
  // Every item goes.
  void Forget() {
    // Refusals and lost adds stay set; only the items go.
    std::lock_guard<std::mutex> lock(mu_);
    items_.clear();
  }

 private:
  std::mutex mu_;
  bool unreadable_ = false;
  LostAdds lost_;
  std::map<std::string, std::string> items_;
  std::vector<std::string> log_;
  std::map<std::string, std::string> refuse_;
  int adds_ = 0;
};

class FolderCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root's name has a space and the nested names have non-ASCII bytes, so paths must pass
    // through the walk unchanged. Files without media names sit beside media files at several
    // depths.
    root_ = dir_ / "My Music";
    for (const char* f : {"a.mp3", "B.JPG", "notes.txt", "README", "nested/deeper/c.mp4",
                          "nested/\xC3\xA9t\xC3\xA9 d\xC3\xA9j\xC3\xA0/d \xE6\x97\xA5.wav",
                          "nested/photo.jpeg"}) {
      fs::path p = fs::path(root_) / f;
      fs::create_directories(p.parent_path());
      dmstest::WriteFile(p.string(), "x");
    }
  }
  std::set<std::string> Expected() {
    // The four fixture files with media names: everything a walk of root_ should add.
    return {root_ + "/a.mp3", root_ + "/B.JPG", root_ + "/nested/deeper/c.mp4",
            root_ + "/nested/\xC3\xA9t\xC3\xA9 d\xC3\xA9j\xC3\xA0/d \xE6\x97\xA5.wav"};
  }
  std::set<std::string> Keys() {
    std::set<std::string> out;
    for (const auto& [k, v] : lib_.items()) out.insert(k);
    return out;
  }

  dmstest::TempDir dir_;
  std::string root_;
  FakeLibrary lib_;
};

TEST_F(FolderCommandsTest, AddFolderWatchesThenAddsMediaFilesOnceAndNotifiesOnce) {
  // An item with an empty root, as a single-file add leaves it. The "after 3 adds" below shows
  // AddFolder does not add it again.
  lib_.Put(root_ + "/a.mp3", "");  // already added through add-file
  FolderCommandQueue queue(lib_.Make(), 3);
  // The trailing slash is dropped: the roots stored and logged are root_ without it.
  queue.Push({"AddFolder", root_ + "/"});
  queue.WaitIdle();
  EXPECT_EQ(Expected(), Keys());
  for (const auto& [path, root] : lib_.items()) {
    if (path != root_ + "/a.mp3") {
      EXPECT_EQ(root_, root) << path;
    }
  }
  // Watched before the walk: a file written while it runs is not missed.
  EXPECT_EQ((std::vector<std::string>{"record " + root_, "watch " + root_ + " after 0 adds",
                                      "content_changed"}),
            lib_.TakeLog());

  // Again: nothing new, so watched again but no update.
  queue.Push({"AddFolder", root_});
  queue.WaitIdle();
  // The first walk made three adds because a.mp3 was already present. The second walk adds
  // nothing, so no content_changed follows.
  EXPECT_EQ((std::vector<std::string>{"record " + root_, "watch " + root_ + " after 3 adds"}),
            lib_.TakeLog());
}

TEST_F(FolderCommandsTest, TheSummaryCountsTheFilesNotAddedByReason) {
  lib_.Refuse("a.mp3", "failed: disk full");
  lib_.Refuse("B.JPG", "failed: disk full");
  lib_.Refuse("c.mp4", "empty");
  // Of four media files, the fake refuses three. With no loss, one is added and the refusals are
  // grouped by reason. With one add lost at commit, that add is counted under the lost reason too,
  // giving 3 failed: disk full.
  struct Case {
    int lost;  // adds of the batch lost when it ended (its commit failed)
    const char* added;
    const char* reasons;
  } cases[] = {
      {0, ": 1 of 4 files added in ", " s; 2 failed: disk full, 1 empty\n"},
      {1, ": 0 of 4 files added in ", " s; 3 failed: disk full, 1 empty\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lost);
    lib_.LoseAdds(c.lost, "failed: disk full");
    testing::internal::CaptureStdout();
    {
      // A fresh queue for each case; its block ends before stdout is read.
      FolderCommandQueue queue(lib_.Make(), 2);
      queue.Push({"AddFolder", root_});
      queue.WaitIdle();
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("AddFolder " + root_ + c.added), std::string::npos) << out;
    EXPECT_NE(out.find(c.reasons), std::string::npos) << out;
    // Clears the items so the next case walks from nothing; refusals and lost adds stay.
    lib_.Forget();
  }
}

TEST_F(FolderCommandsTest, ALibraryThatCannotBeReadIsNotWalked) {
  FolderCommandQueue queue(lib_.Make(), 2);
  queue.Push({"AddFolder", root_});
  queue.WaitIdle();
  // Drops the first walk's log, so only the second round's calls are checked.
  lib_.TakeLog();
  fs::remove(root_ + "/a.mp3");
  dmstest::WriteFile(root_ + "/nested/new.aac", "x");
  lib_.MakeUnreadable();
  testing::internal::CaptureStdout();
  // Every file would look new and be added a second time, or look
  // vanished: nothing changes, the folder stays shared and watched.
  queue.Push({"AddFolder", root_});
  // Reconcile reports itself as "Rescan" in its message.
  queue.Push({"Reconcile", root_});
  queue.WaitIdle();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("AddFolder " + root_ + ": cannot read the library: disk I/O error\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Rescan " + root_ + ": cannot read the library: disk I/O error\n"),
            std::string::npos)
      << out;
  // a.mp3 is still listed and new.aac is not: neither command changed the library.
  EXPECT_EQ(Expected(), Keys());
  // AddFolder still records and watches the root after failing to read; Reconcile logs nothing, so
  // no update is raised.
  EXPECT_EQ((std::vector<std::string>{"record " + root_, "watch " + root_ + " after 4 adds"}),
            lib_.TakeLog());
}

TEST_F(FolderCommandsTest, AWalkListsEachFileOnceAndLeavesLinksOutToTheLibrary) {
  const std::string outside = dir_ / "outside";
  fs::create_directories(outside + "/folder");
  dmstest::WriteFile(outside + "/far.mp3", "x");
  // The target is inside the root, so the walk sees one file under two names.
  fs::create_symlink(root_ + "/a.mp3", root_ + "/again.mp3");      // the same file: once
  // The expected set holds none of nested's files under the link's name, so they are added only
  // once.
  fs::create_symlink("nested", root_ + "/nested link");             // walked anyway
  fs::create_symlink(outside + "/far.mp3", root_ + "/far.mp3");     // for the library to refuse
  fs::create_symlink(outside + "/folder", root_ + "/far folder");   // likewise
  fs::create_symlink("loop.mp3", root_ + "/loop.mp3");              // likewise
  fs::create_symlink(outside + "/far.mp3", root_ + "/far.txt");     // no media name
  FolderCommandQueue queue(lib_.Make(), 2);
  queue.Push({"AddFolder", root_});
  queue.WaitIdle();
  auto expected = Expected();
  // Links leading outside or into a loop are passed on unresolved. The fake accepts them, so they
  // appear under the link's own path. far.txt does not appear, since it has no media name.
  for (const char* link : {"/far.mp3", "/far folder", "/loop.mp3"}) expected.insert(root_ + link);
  // The file and the link to it are one file, reached by whichever came first.
  auto keys = Keys();
  // Each erase returns 1 or 0, so a sum of exactly one means only one of the two names was added.
  EXPECT_EQ(keys.erase(root_ + "/a.mp3") + keys.erase(root_ + "/again.mp3"), 1u);
  expected.erase(root_ + "/a.mp3");
  EXPECT_EQ(expected, keys);
}

TEST_F(FolderCommandsTest, RemoveFolderTakesOnlyItsOwnItems) {
  lib_.Put("/elsewhere/x.mp3", "/elsewhere");
  // An item with an empty root belongs to no folder and must survive RemoveFolder.
  lib_.Put("/loose/y.mp3", "");
  FolderCommandQueue queue(lib_.Make(), 2);
  queue.Push({"AddFolder", root_});
  queue.Push({"RemoveFolder", root_});
  queue.Push({"RemoveFolder", "/not/shared"});
  // A relative path is ignored and adds nothing to the log.
  queue.Push({"AddFolder", "relative/path"});
  queue.WaitIdle();
  EXPECT_EQ((std::set<std::string>{"/elsewhere/x.mp3", "/loose/y.mp3"}), Keys());
  auto log = lib_.TakeLog();
  // Three entries from AddFolder come first. Then forget, unwatch and content_changed for the
  // removal. Last, forget and unwatch for the unshared folder, which removed nothing and so raises
  // no update.
  ASSERT_EQ(8u, log.size());
  EXPECT_EQ("forget " + root_, log[3]);
  EXPECT_EQ("unwatch " + root_, log[4]);
  EXPECT_EQ("content_changed", log[5]);
  EXPECT_EQ("forget /not/shared", log[6]);
  EXPECT_EQ("unwatch /not/shared", log[7]);
}

TEST_F(FolderCommandsTest, ReconcileAddsNewFilesAndDropsVanishedOnes) {
  FolderCommandQueue queue(lib_.Make(), 2);
  queue.Push({"AddFolder", root_});
  queue.WaitIdle();
  lib_.TakeLog();
  fs::remove(root_ + "/a.mp3");
  dmstest::WriteFile(root_ + "/nested/new.aac", "x");
  queue.Push({"Reconcile", root_});
  queue.WaitIdle();
  auto expected = Expected();
  expected.erase(root_ + "/a.mp3");
  expected.insert(root_ + "/nested/new.aac");
  EXPECT_EQ(expected, Keys());
  // The fake logs no adds, so the new file shows only in the items; one content_changed covers
  // both changes.
  EXPECT_EQ((std::vector<std::string>{"remove_file " + root_ + "/a.mp3", "content_changed"}),
            lib_.TakeLog());

  // Unchanged disk: no update. A root that is gone entirely keeps its items.
  queue.Push({"Reconcile", root_});
  queue.WaitIdle();
  // With the root renamed away, Reconcile must not treat its items as vanished.
  fs::rename(root_, dir_ / "unplugged");
  queue.Push({"Reconcile", root_});
  queue.WaitIdle();
  EXPECT_EQ(expected, Keys());
  EXPECT_TRUE(lib_.TakeLog().empty());
}

TEST(FolderCommandNames, Slashes) {
  // Every trailing slash goes, but a path made only of slashes keeps one, the root.
  EXPECT_EQ("/a/b", TrimTrailingSlashes("/a/b//"));
  EXPECT_EQ("/", TrimTrailingSlashes("///"));
}

}  // namespace
