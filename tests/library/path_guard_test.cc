// Which files the library takes in and serves: a file by its real path,
// inside its shared folder, never from the data folder; links that lead
// elsewhere, loops, FIFOs and devices refused with their reason; a file
// served only while its real path still lies where it was shared.
#include "library/path_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "library/db_manager.h"
#include "media_fixtures.h"
#include "tests/support/process.h"

namespace {

using libtest::Fixture;

class PathGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_ / "data";
    share_ = dir_ / "share";
    outside_ = dir_ / "outside";
    other_share_ = dir_ / "other share";
    for (const std::string& folder : {share_, outside_, other_share_}) {
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    }
    library_ = std::make_unique<CDBManager>(data_);
    ASSERT_TRUE(library_->RecordSharedFolder(share_));
    ASSERT_TRUE(library_->RecordSharedFolder(other_share_));
  }
  void Copy(const std::string& fixture, const std::string& path) {
    libtest::WriteAll(path, libtest::ReadAll(Fixture(fixture)));
  }
  void Link(const std::string& target, const std::string& path) {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  }
  // The reason an add of share/<name> gives; "added" when it was added.
  std::string Add(const std::string& name, const std::string& root) {
    Status added = library_->ImportFile(name, share_, root);
    return added ? "added" : added.reason();
  }
  std::string One(const std::string& sql, const std::string& param) {
    DBRows rows;
    library_->Query(sql, {param}, &rows);
    return rows.empty() ? "<none>" : rows[0].at(0);
  }

  dmstest::TempDir dir_;
  std::string data_, share_, outside_, other_share_;
  std::unique_ptr<CDBManager> library_;
};

TEST_F(PathGuardTest, OnlyFilesOfTheSharedFolderAreTakenInByTheirRealPath) {
  Copy("tagged.mp3", share_ + "/song.mp3");
  Copy("tagged.mp3", outside_ + "/secret.mp3");
  Copy("tagged.mp3", other_share_ + "/theirs.mp3");
  ASSERT_EQ(::mkfifo((share_ + "/pipe.mp3").c_str(), 0600), 0);
  Link("song.mp3", share_ + "/chain1");
  for (int i = 2; i <= 40; ++i) {
    Link("chain" + std::to_string(i - 1), share_ + "/chain" + std::to_string(i));
  }
  Link("chain40", share_ + "/chain41");
  struct Case {
    const char* name;
    std::string target;  // of the link share/<name>; empty: the file itself
    bool in_root;        // added as a file of the share, or on its own (add-file)
    const char* result;
  } cases[] = {
      {"db.mp3", data_ + "/server.db", true, "in the data folder"},
      {"db2.mp3", data_ + "/server.db", false, "in the data folder"},
      {"out.mp3", outside_ + "/secret.mp3", true, "outside the shared folders"},
      {"outdir.mp3", outside_, true, "outside the shared folders"},
      {"zero.mp3", "/dev/zero", true, "outside the shared folders"},
      {"zero2.mp3", "/dev/zero", false, "not a regular file"},
      {"theirs.mp3", other_share_ + "/theirs.mp3", true, "in another shared folder"},
      {"loop.mp3", "loop.mp3", true, "too many levels of links"},
      {"deep.mp3", "chain41", true, "too many levels of links"},
      {"dangling.mp3", "nothing here.mp3", true, "broken link"},
      {"fifo.mp3", "pipe.mp3", true, "not a regular file"},
      {"pipe.mp3", "", true, "not a regular file"},
      {"chain40", "", true, "added"},  // as deep as links are followed
      {"mine.mp3", outside_ + "/secret.mp3", false, "added"},  // add-file takes the file it names
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.target.empty()) Link(c.target, share_ + "/" + c.name);
    EXPECT_EQ(Add(c.name, c.in_root ? share_ : ""), c.result);
  }
  // Items are the files themselves, by their real paths.
  EXPECT_EQ(One("SELECT Title FROM ObjectInfo WHERE RealPath = ?;", share_ + "/song.mp3"), "song");
  EXPECT_EQ(One("SELECT RootFolderPath FROM ObjectInfo WHERE RealPath = ?;", share_ + "/song.mp3"),
            share_);
  EXPECT_EQ(One("SELECT RealPath FROM ResInfo WHERE RealPath = ?;", outside_ + "/secret.mp3"),
            outside_ + "/secret.mp3");
  EXPECT_EQ(One("SELECT COUNT(*) FROM ObjectInfo WHERE Type = ?;", "item"), "2");
}

TEST_F(PathGuardTest, AFileIsServedOnlyWhileItStillLiesWhereItWasShared) {
  Copy("cover.mp3", share_ + "/a.mp3");
  Copy("cover.mp3", outside_ + "/b.mp3");
  ASSERT_EQ(Add("a.mp3", share_), "added");
  ASSERT_TRUE(library_->ImportFile("b.mp3", outside_, ""));
  auto resource = [&](const std::string& virtual_path) {
    DBRows rows;
    library_->Query("SELECT * FROM ResInfo WHERE VirtualPath = ?;", {virtual_path}, &rows);
    return rows.empty() ? DBRow() : rows[0];
  };
  auto served = [&](const std::string& virtual_path) {
    std::string real;
    Status checked = library_->CheckServedFile(resource(virtual_path), &real);
    return checked ? real : checked.reason();
  };
  EXPECT_EQ(served("/4/4.mp3"), share_ + "/a.mp3");
  EXPECT_EQ(served("/5/5.mp3"), outside_ + "/b.mp3");
  const std::string thumbnail = resource("/4/4_TN.jpg").at(kResInfoRealPath);
  EXPECT_EQ(served("/4/4_TN.jpg"), thumbnail);

  // A link swapped in after the add leads nowhere, not even into the
  // data folder or to another file of the share.
  Copy("tagged.mp3", share_ + "/c.mp3");
  for (const std::string& target : {data_ + "/server.db", outside_ + "/b.mp3", share_ + "/c.mp3"}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(::unlink((share_ + "/a.mp3").c_str()), 0);
    Link(target, share_ + "/a.mp3");
    EXPECT_EQ(served("/4/4.mp3"), target == share_ + "/c.mp3" ? share_ + "/c.mp3"
                                                                : "not shared any more");
  }
  ASSERT_EQ(::unlink((outside_ + "/b.mp3").c_str()), 0);
  Link(share_ + "/c.mp3", outside_ + "/b.mp3");
  EXPECT_EQ(served("/5/5.mp3"), "not shared any more");
  ASSERT_EQ(::unlink(thumbnail.c_str()), 0);
  Link(data_ + "/server.db", thumbnail);
  EXPECT_EQ(served("/4/4_TN.jpg"), "not shared any more");
  ASSERT_EQ(::unlink(thumbnail.c_str()), 0);
  EXPECT_EQ(served("/4/4_TN.jpg"), "no such file");
}

TEST(PathGuardPaths, WithinComparesWholeComponents) {
  EXPECT_TRUE(IsPathWithin("/a/b", "/a/b"));
  EXPECT_TRUE(IsPathWithin("/a/b/c", "/a/b"));
  EXPECT_TRUE(IsPathWithin("/a", "/"));
  EXPECT_FALSE(IsPathWithin("/a/bc", "/a/b"));
  EXPECT_FALSE(IsPathWithin("/a", "/a/b"));
  EXPECT_FALSE(IsPathWithin("relative", "/"));
}

}  // namespace

// Subtitles follow the rules of media files: one whose link leads out of the
// share is not noted, and one noted is served only while it still lies in
// the share. Album art, made by the library, is served as a thumbnail is.
TEST_F(PathGuardTest, FilesBesideAnItemFollowTheSameRules) {
  Copy("movie.mp4", share_ + "/movie.mp4");
  Copy("tagged.mp3", share_ + "/song.mp3");
  Copy("photo.jpg", share_ + "/cover.jpg");
  const std::string cue = "1\n00:00:00,000 --> 00:00:01,000\nHi\n";
  libtest::WriteAll(share_ + "/movie.srt", cue);
  libtest::WriteAll(outside_ + "/elsewhere.srt", cue);
  Link(outside_ + "/elsewhere.srt", share_ + "/movie.en.srt");
  ASSERT_EQ(Add("movie.mp4", share_), "added");
  ASSERT_EQ(Add("song.mp3", share_), "added");
  auto item_file = [&](const std::string& role) {
    DBRows rows;
    library_->Query("SELECT * FROM ItemFiles WHERE Role = ?;", {role}, &rows);
    return rows;
  };
  auto served = [&](const DBRow& row) {
    std::string real;
    Status checked = library_->CheckServedItemFile(row, &real);
    return checked ? real : checked.reason();
  };
  EXPECT_FALSE(library_->AttachSideFile(share_ + "/movie.en.srt"));
  const DBRows subtitles = item_file("subtitle");
  ASSERT_EQ(subtitles.size(), 1u);
  EXPECT_EQ(subtitles[0][kItemFilesRealPath], share_ + "/movie.srt");
  EXPECT_EQ(served(subtitles[0]), share_ + "/movie.srt");
  ASSERT_EQ(::unlink((share_ + "/movie.srt").c_str()), 0);
  Link(outside_ + "/elsewhere.srt", share_ + "/movie.srt");
  EXPECT_EQ(served(subtitles[0]), "not shared any more");

  const DBRows art = item_file("albumart");
  ASSERT_EQ(art.size(), 1u);
  const std::string made = art[0][kItemFilesRealPath];
  EXPECT_EQ(made.rfind(data_ + "/", 0), 0u) << made;
  EXPECT_EQ(served(art[0]), made);
  ASSERT_EQ(::unlink(made.c_str()), 0);
  Link(data_ + "/server.db", made);
  EXPECT_EQ(served(art[0]), "not shared any more");
}
