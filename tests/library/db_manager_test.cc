#include "library/db_manager.h"
#include "library/extract_pool.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "library/media_formats.h"
#include "library/view_tree.h"
#include "runtime/utf16.h"
#include "media_fixtures.h"
#include "tests/library/exif_jpeg.h"
#include "tests/support/media_cache.h"
#include "tests/support/process.h"
#include "tests/support/scoped_env.h"

namespace {

using libtest::Exists;
using libtest::Fixture;

// Rows read straight from the database file, independent of CDBManager.
DBRows Sql(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  DBRows rows;
  EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    DBRow row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const unsigned char* t = sqlite3_column_text(stmt, i);
      row.push_back(t ? reinterpret_cast<const char*>(t) : "<null>");
    }
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

std::string One(const std::string& db_path, const std::string& sql) {
  DBRows rows = Sql(db_path, sql);
  return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
}

std::string FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? std::to_string(st.st_size) : "-1";
}

// Dimensions of a JPEG file.
std::pair<int, int> JpegSize(const std::string& path) {
  std::string data = libtest::ReadAll(path);
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, s = 0, c = 0;
  tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(data.data()), data.size(), &w, &h,
                      &s, &c);
  tjDestroy(tj);
  return {w, h};
}

void CopyFile(const std::string& from, const std::string& to) {
  libtest::WriteAll(to, libtest::ReadAll(from));
}

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    libtest::FixtureDir();  // made before any timing-sensitive step
    data_ = dir_ / "data/TELVOR DMS";
    media_ = dir_ / "media";
    ASSERT_EQ(::mkdir(media_.c_str(), 0700), 0);
  }
  std::string db() const { return data_ + "/server.db"; }
  // The thumbnail files in the data folder, and those that rows name.
  std::set<std::string> ThumbnailFiles() const {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(data_)) {
      std::string name = entry.path().filename().string();
      if (name.size() > 7 && name.substr(name.size() - 7) == "_TN.jpg") out.insert(entry.path());
    }
    return out;
  }
  std::set<std::string> NamedThumbnails() const {
    std::set<std::string> out;
    for (const DBRow& row : Sql(db(), "SELECT RealPath FROM ResInfo WHERE Ext = '.jpg' AND "
                                      "VirtualPath LIKE '%_TN.jpg'")) {
      out.insert(row[0]);
    }
    return out;
  }
  // A copy of a fixture in the media folder under a name of our choosing.
  std::string Media(const std::string& fixture, const std::string& name) {
    CopyFile(Fixture(fixture), media_ + "/" + name);
    return media_ + "/" + name;
  }

  dmstest::TempDir dir_;
  std::string data_;
  std::string media_;
};

TEST_F(LibraryTest, FirstStartCreatesFolderSchemaAndRoots) {
  testing::internal::CaptureStderr();
  CDBManager m(data_);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[QARNDMS]CDBManager::InitDB, m_nObjectCnt:4\n"), std::string::npos) << err;
  EXPECT_EQ(m.object_count(), 4);
  ASSERT_TRUE(Exists(db()));

  EXPECT_EQ(One(db(), "SELECT sql FROM sqlite_master WHERE name = 'ObjectInfo'"),
            "CREATE TABLE ObjectInfo (ObjectID\tINTEGER PRIMARY KEY, ParentID\tTEXT DEFAULT '', "
            "Title\tTEXT DEFAULT '', RootFolderPath\tTEXT DEFAULT '', FolderPath\tTEXT DEFAULT '', "
            "Type\tTEXT DEFAULT '', RealPath\tTEXT DEFAULT '', Creator\tTEXT DEFAULT '', "
            "Artist\tTEXT DEFAULT '', Actor\tTEXT DEFAULT '', Genre\tTEXT DEFAULT '', "
            "Album\tTEXT DEFAULT '', Author\tTEXT DEFAULT '', Ext\tTEXT DEFAULT '', "
            "UPnPClass\tTEXT DEFAULT '')");
  EXPECT_EQ(One(db(), "SELECT sql FROM sqlite_master WHERE name = 'ResInfo'"),
            "CREATE TABLE ResInfo (ParentID\tINTEGER, RealPath\tTEXT DEFAULT '', "
            "VirtualPath\tTEXT DEFAULT '', ProtocolInfo\tTEXT DEFAULT '', Size\tTEXT DEFAULT '', "
            "Duration\tTEXT DEFAULT '', ResolutionX\tTEXT DEFAULT '', ResolutionY\tTEXT DEFAULT '', "
            "Bitrate\tTEXT DEFAULT '', BitsPerSample\tTEXT DEFAULT '', "
            "SampleFrequence\tTEXT DEFAULT '', Ext\tTEXT DEFAULT '')");
  DBRows roots = Sql(db(), "SELECT * FROM ObjectInfo ORDER BY ObjectID");
  ASSERT_EQ(roots.size(), 4u);
  const char* titles[] = {"root", "audio", "video", "image"};
  for (int i = 0; i < 4; ++i) {
    DBRow expected(15, "");
    expected[0] = std::to_string(i);
    expected[1] = i == 0 ? "-1" : "0";
    expected[2] = titles[i];
    expected[5] = "container";
    EXPECT_EQ(roots[i], expected);
  }
  // The sqlite3 shell reads the file as it is.
  EXPECT_TRUE(libtest::Run("sqlite3 '" + db() + "' 'PRAGMA integrity_check; SELECT * FROM ResInfo;'"));
}

TEST_F(LibraryTest, RestartContinuesObjectIdsAndReusesARemovedHighestOne) {
  {
    CDBManager m(data_);
    Status written = m.database()->Execute(
        "INSERT INTO ObjectInfo(ObjectID, ParentID, Type) VALUES(?, '1', 'item')", {"57"});
    ASSERT_TRUE(written.ok()) << written.reason();
    written = m.database()->Execute("INSERT INTO Nowhere VALUES(?)", {"1"});
    EXPECT_FALSE(written.ok());
    EXPECT_NE(written.reason().find("Nowhere"), std::string::npos) << written.reason();
  }
  // Unplaced thumbnails of a process that has gone are cleared at start;
  // those of a running one stay.
  std::string orphan = data_ + "/.thumbnail-999999999-0.jpg";
  std::string live = data_ + "/.thumbnail-" + std::to_string(getpid()) + "-99.jpg";
  libtest::WriteAll(orphan, "x");
  libtest::WriteAll(live, "x");
  {
    testing::internal::CaptureStderr();
    CDBManager m(data_);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(Exists(orphan));
    EXPECT_TRUE(Exists(live));
    EXPECT_NE(err.find("m_nObjectCnt:58"), std::string::npos) << err;
    EXPECT_EQ(m.object_count(), 58);
    EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM ObjectInfo WHERE Type = 'container'"), "4");
    Media("tagged.mp3", "a.mp3");
    ASSERT_TRUE(m.AddFile(std::string_view("a.mp3"), std::string_view(media_), ""));
    EXPECT_EQ(One(db(), "SELECT MAX(ObjectID) FROM ObjectInfo"), "58");
    ASSERT_TRUE(m.RemoveFileByObjectID(std::string_view("58")));
  }
  CDBManager again(data_);
  EXPECT_EQ(again.object_count(), 58);
}

// A database of an older build (no schema version yet) is brought to the
// newest version at its first open, its rows intact; one of a newer build
// is used as it is.
TEST_F(LibraryTest, OlderDatabasesAreUpgradedInPlaceAndNewerOnesLeftAlone) {
  Media("tagged.mp3", "song.mp3");
  int newest = 0;
  {
    CDBManager m(data_);
    ASSERT_TRUE(m.AddFile(std::string_view("song.mp3"), std::string_view(media_), ""));
    newest = m.database()->schema_version();
  }
  ASSERT_GE(newest, 1);
  DBRows before = Sql(db(), "SELECT * FROM ObjectInfo ORDER BY ObjectID");
  DBRows resources_before = Sql(db(), "SELECT * FROM ResInfo ORDER BY VirtualPath");
  ASSERT_TRUE(libtest::Run("sqlite3 '" + db() + "' 'PRAGMA user_version=0;'"));
  {
    CDBManager m(data_);
    EXPECT_EQ(m.database()->schema_version(), newest);
    EXPECT_EQ(m.object_count(), 5);
  }
  EXPECT_EQ(One(db(), "PRAGMA user_version"), std::to_string(newest));
  EXPECT_EQ(Sql(db(), "SELECT * FROM ObjectInfo ORDER BY ObjectID"), before);
  EXPECT_EQ(Sql(db(), "SELECT * FROM ResInfo ORDER BY VirtualPath"), resources_before);

  // Version 1 knew a shared folder only through its items: version 2
  // records each such folder as shared.
  {
    CDBManager m(data_);
    ASSERT_TRUE(m.AddFile(std::string_view("song.mp3"), std::string_view(media_), media_));
  }
  ASSERT_TRUE(libtest::Run("sqlite3 '" + db() +
                           "' 'DROP TABLE SharedFolders; PRAGMA user_version=1;'"));
  {
    CDBManager m(data_);
    std::vector<std::string> roots;
    EXPECT_TRUE(m.SharedFolderPaths(&roots));
    EXPECT_EQ(roots, std::vector<std::string>{media_});
  }

  ASSERT_TRUE(libtest::Run("sqlite3 '" + db() + "' 'PRAGMA user_version=999;'"));
  {
    CDBManager m(data_);
    EXPECT_EQ(m.database()->schema_version(), 999);
    DBRows rows;
    EXPECT_TRUE(m.Query("SELECT Title FROM ObjectInfo WHERE ObjectID = 4", {}, &rows));
    EXPECT_EQ(rows, DBRows({{"song"}}));
  }
}

// Databases written by earlier builds, each with three files: an MP3 with
// cover art, a 1024x768 JPEG and an H.264 MP4, each with its thumbnail.
// tests/library/data/server-v1.db is of schema version 1 (added with dmsctl
// add-file); server-v2.db of version 2, with the shared folders table (the
// three added with dmsctl add-folder). Opened by this build each gains the
// steps it lacks (the full views' tables filled from its items), its own
// rows untouched, and works as any library: an added
// file gets its facts, a removed one takes its rows along, a restart finds
// nothing more to upgrade.
TEST_F(LibraryTest, DatabasesOfEarlierSchemasAreUpgradedInPlaceWithTheirRowsIntact) {
  ASSERT_EQ(::mkdir((dir_ / "data").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
  struct Case {
    const char* file;
    const char* version;
    const char* shared_folders;
  };
  for (const Case& c :
       {Case{"server-v1.db", "1", ""}, Case{"server-v2.db", "2", "/tmp/h15-v2db/media"}}) {
    SCOPED_TRACE(c.file);
    ::unlink(db().c_str());
    CopyFile(std::string(DMS_SOURCE_DIR) + "/tests/library/data/" + c.file, db());
    ASSERT_EQ(One(db(), "PRAGMA user_version"), c.version);
    const DBRows objects = Sql(db(), "SELECT * FROM ObjectInfo ORDER BY ObjectID");
    const DBRows resources = Sql(db(), "SELECT * FROM ResInfo ORDER BY rowid");
    ASSERT_EQ(objects.size(), 7u);
    ASSERT_EQ(resources.size(), 6u);
    {
      CDBManager m(data_);
      ASSERT_TRUE(m.InitDB());
      EXPECT_EQ(m.database()->schema_version(), 6);
      // The full views' tables hold the stored items from the start.
      EXPECT_EQ(One(db(), "SELECT COUNT(DISTINCT ObjectID) FROM ViewMembers"), "3");
      EXPECT_EQ(m.object_count(), 7);
      EXPECT_EQ(Sql(db(), "SELECT * FROM ObjectInfo ORDER BY ObjectID"), objects);
      EXPECT_EQ(Sql(db(), "SELECT * FROM ResInfo ORDER BY rowid"), resources);
      EXPECT_EQ(
          One(db(), "SELECT COALESCE(group_concat(RootFolderPath), '') FROM SharedFolders"),
          c.shared_folders);
      for (const char* table : {"ItemFacts", "ItemFiles"}) {
        EXPECT_EQ(One(db(), std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
      }
      // The search texts hold the items as they were, by their own texts.
      EXPECT_EQ(Sql(db(), "SELECT ObjectID, Title FROM ItemTexts ORDER BY ObjectID"),
                Sql(db(), "SELECT ObjectID, Title FROM ObjectInfo WHERE Type = 'item' ORDER BY "
                          "ObjectID"));
      // Each item's title key under its flat container, and how many each
      // of those shows.
      EXPECT_EQ(Sql(db(), "SELECT ObjectID, ParentID FROM ItemSortKeys ORDER BY ObjectID"),
                Sql(db(), "SELECT ObjectID, ParentID FROM ObjectInfo WHERE Type = 'item' ORDER "
                          "BY ObjectID"));
      EXPECT_EQ(One(db(), "SELECT group_concat(Items) FROM (SELECT Items FROM ViewContainers "
                          "WHERE ContainerID IN ('1', '2', '3') ORDER BY ContainerID)"),
                "1,1,1");
      Media("tagged.mp3", "new.mp3");
      ASSERT_TRUE(m.AddFile(std::string_view("new.mp3"), std::string_view(media_), ""));
      EXPECT_EQ(One(db(), "SELECT Artist FROM ItemFacts WHERE ObjectID = 7"),
                "Ann \"Quote\" O'Neil");
      EXPECT_TRUE(m.RemoveFileByObjectID(std::string_view("7")));
      EXPECT_TRUE(m.RemoveFileByObjectID(std::string_view("4")));
      EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM ItemFacts"), "0");
      EXPECT_EQ(One(db(), "SELECT COUNT(DISTINCT ObjectID) FROM ViewMembers"), "2");
      EXPECT_EQ(One(db(), "SELECT group_concat(ObjectID) FROM ItemTexts"), "5,6");
      EXPECT_EQ(One(db(), "SELECT group_concat(ObjectID) FROM (SELECT ObjectID FROM ItemSortKeys "
                          "ORDER BY ObjectID)"),
                "5,6");
      EXPECT_EQ(One(db(), "SELECT group_concat(Items) FROM (SELECT Items FROM ViewContainers "
                          "WHERE ContainerID IN ('1', '2', '3') ORDER BY ContainerID)"),
                "0,1,1");
      EXPECT_EQ(One(db(), "SELECT group_concat(rowid) FROM ItemSearch WHERE ItemSearch MATCH "
                          "'Title : \"song\"'"),
                One(db(), "SELECT group_concat(ObjectID) FROM ObjectInfo WHERE Type = 'item' AND "
                          "Title LIKE '%song%'"));
    }
    EXPECT_EQ(One(db(), "PRAGMA user_version"), "6");
    DBRows kept = objects;
    kept.erase(kept.begin() + 4);  // ObjectID 4, removed above
    EXPECT_EQ(Sql(db(), "SELECT * FROM ObjectInfo ORDER BY ObjectID"), kept);
    EXPECT_TRUE(libtest::Run("sqlite3 '" + db() + "' 'PRAGMA integrity_check;' | grep -qx ok"));
  }
}

// A step that cannot be applied leaves the database as it was before that
// step, at the version of the steps before it, and the library unopened.
TEST_F(LibraryTest, AnUpgradeStepThatFailsIsTakenBackWhole) {
  ASSERT_EQ(::mkdir((dir_ / "data").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
  CopyFile(std::string(DMS_SOURCE_DIR) + "/tests/library/data/server-v1.db", db());
  // A view where the step makes a table: the table is taken as there, the
  // index on it then fails.
  ASSERT_TRUE(libtest::Run("sqlite3 '" + db() + "' 'CREATE VIEW ItemFiles AS SELECT 1 AS ObjectID;'"));
  CDBManager m(data_);
  EXPECT_FALSE(m.InitDB());
  EXPECT_EQ(One(db(), "PRAGMA user_version"), "2");
  EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'SharedFolders'"), "1");
  EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'ItemFacts'"), "0");
  EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM ObjectInfo"), "7");
}

// Where the data folder lies is runtime/program_folders' rule (tested
// there); a library given no folder of its own makes and uses that one.
TEST_F(LibraryTest, DefaultConstructorUsesTheDataFolder) {
  dmstest::ScopedEnv xdg("XDG_DATA_HOME"), home("HOME");
  setenv("XDG_DATA_HOME", "", 1);
  setenv("HOME", (dir_ / "home").c_str(), 1);
  CDBManager m;
  EXPECT_TRUE(Exists(dir_ / "home/.local/share/TELVOR DMS/server.db"));
}

TEST_F(LibraryTest, UnopenableDatabase) {
  libtest::WriteAll(dir_ / "file", "x");  // a file where the folder should be
  CDBManager m(dir_ / "file/TELVOR DMS");
  EXPECT_FALSE(m.InitDB());
  EXPECT_EQ(m.object_count(), 0);
  DBRows rows;
  EXPECT_FALSE(m.Query("SELECT * FROM ObjectInfo", {}, &rows));
  EXPECT_TRUE(rows.empty());
  Media("tagged.mp3", "a.mp3");
  EXPECT_FALSE(m.AddFile(std::string_view("a.mp3"), std::string_view(media_), ""));
  EXPECT_FALSE(m.RemoveFile(std::string_view(media_ + "/a.mp3")));
}

TEST_F(LibraryTest, QueryBindsParametersAndReportsErrors) {
  CDBManager m(data_);
  DBRows rows;
  // A statement that cannot be prepared, a value too many, and a step that
  // fails after rows came: each is reported, and none leaves a row behind.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(m.Query("SELEC * FROM ObjectInfo", {}, &rows));
  EXPECT_FALSE(m.Query("SELECT Title FROM ObjectInfo WHERE ObjectID = ?", {"0", "1"}, &rows));
  EXPECT_FALSE(m.Query("SELECT CASE WHEN ObjectID < 3 THEN ObjectID "
                       "ELSE abs(-9223372036854775807 - 1) END FROM ObjectInfo ORDER BY ObjectID",
                       {}, &rows));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[CDBManager::Query] near \"SELEC\": syntax error\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("integer overflow"), std::string::npos) << err;
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(m.Query("SELECT NULL, 'x', 5", {}, &rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (DBRow{"", "x", "5"}));
  rows.clear();
  // A hostile value stays a value.
  EXPECT_TRUE(m.Query("SELECT Title FROM ObjectInfo WHERE Title = ?", {"x' OR '1'='1"}, &rows));
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(m.Query("SELECT Title FROM ObjectInfo WHERE ParentID = ? ORDER BY ObjectID", {"0"},
                      &rows));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2][0], "image");

  // The same text again (a kept statement): new values, none left from
  // the last run, and a change committed in between is seen.
  const std::string by_parent = "SELECT Title FROM ObjectInfo WHERE ParentID = ? ORDER BY ObjectID";
  rows.clear();
  m.Query(by_parent, {"-1"}, &rows);
  EXPECT_EQ(rows, (DBRows{{"root"}}));
  rows.clear();
  m.Query(by_parent, {}, &rows);
  EXPECT_TRUE(rows.empty());
  ASSERT_TRUE(m.database()->Execute("UPDATE ObjectInfo SET Title = 'top' WHERE ObjectID = 0;", {}));
  rows.clear();
  m.Query(by_parent, {"-1"}, &rows);
  EXPECT_EQ(rows, (DBRows{{"top"}}));
  // Threads running one text at once each get their own rows.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&m, &by_parent, t] {
      const std::string parent = t % 2 == 0 ? "0" : "-1";
      for (int i = 0; i < 200; ++i) {
        DBRows mine;
        m.Query(by_parent, {parent}, &mine);
        EXPECT_EQ(mine.size(), parent == "0" ? 3u : 1u);
      }
    });
  }
  for (auto& t : threads) t.join();
}

TEST_F(LibraryTest, SharedFolderList) {
  CDBManager m(data_);
  std::string list = data_ + "/SharedFolderList.ini";
  const std::string music = media_ + "/Müsic", other = media_ + "/other";
  ASSERT_EQ(::mkdir(music.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  Media("tagged.mp3", "Müsic/a.mp3");
  Media("tagged.mp3", "Müsic/b.mp3");
  Media("tagged.mp3", "other/b.mp3");
  ASSERT_TRUE(m.AddFile(std::string_view("a.mp3"), std::string_view(music), ""));
  ASSERT_TRUE(m.SaveSharedFolderList());
  EXPECT_EQ(libtest::ReadAll(list), "");
  ASSERT_TRUE(m.AddFile(std::string_view("a.mp3"), std::string_view(music), music));
  ASSERT_TRUE(m.AddFile(std::string_view("b.mp3"), std::string_view(music), music));
  ASSERT_TRUE(m.AddFile(std::string_view("b.mp3"), std::string_view(other), other));
  ASSERT_TRUE(m.SaveSharedFolderList());
  std::string text = libtest::ReadAll(list);
  EXPECT_TRUE(text == music + "?\r\n" + other + "?\r\n" || text == other + "?\r\n" + music + "?\r\n")
      << text;
  // A recorded shared folder is listed first, items or not.
  const std::string empty = media_ + "/empty";
  ASSERT_TRUE(m.RecordSharedFolder(empty));
  ASSERT_TRUE(m.SaveSharedFolderList());
  EXPECT_EQ(libtest::ReadAll(list), empty + "?\r\n" + text);
  ASSERT_TRUE(m.ForgetSharedFolder(empty));
  ASSERT_TRUE(m.SaveSharedFolderList());
  EXPECT_EQ(libtest::ReadAll(list), text);
  // Roots that cannot be read leave the list as it was.
  ASSERT_TRUE(m.database()->Execute("ALTER TABLE ObjectInfo RENAME TO Hidden;", {}));
  EXPECT_FALSE(m.SaveSharedFolderList());
  EXPECT_EQ(libtest::ReadAll(list), text);
  ASSERT_TRUE(m.database()->Execute("ALTER TABLE Hidden RENAME TO ObjectInfo;", {}));
  ::unlink(list.c_str());
  ASSERT_EQ(::mkdir(list.c_str(), 0700), 0);
  EXPECT_FALSE(m.SaveSharedFolderList());
}

TEST_F(LibraryTest, StartingTheWatcherSaysWhetherOneRuns) {
  CDBManager m(data_);
  EXPECT_FALSE(m.StartDirectoryWatcher());  // no plug-in beside the test program
  SharedFolders with_plugin(m.database(), {}, DMS_BIN_DIR);
  Status started = with_plugin.StartWatcher(&m);
  EXPECT_TRUE(started.ok()) << started.reason();
  SharedFolders without_plugin(m.database(), {}, dir_.path());
  started = without_plugin.StartWatcher(&m);
  EXPECT_FALSE(started.ok());
  EXPECT_NE(started.reason().find("libDirectoryWatcher.so"), std::string::npos) << started.reason();
}

TEST_F(LibraryTest, AddFileWritesTheRowsOfEachKind) {
  CDBManager m(data_);
  struct Case {
    const char* fixture;
    const char* name;
    const char* parent;
    const char* cls;
    const char* ext;
    const char* duration;
    const char* x;
    const char* y;
    bool thumbnail;
    const char* artist;
    // The table's MIME type with the profile the contents fit: a 4000x3000
    // JPEG is no JPEG_SM, and the small H.264 movie fits a baseline profile.
    const char* protocol_info;
  } cases[] = {
      {"tagged.mp3", "Song.MP3", "1", "object.item.audioItem", ".mp3", "0:00:03", "", "", false,
       "Ann \"Quote\" O'Neil",
       "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000"},
      {"cover.mp3", "with cover.mp3", "1", "object.item.audioItem", ".mp3", "0:00:02", "", "", true,
       "Ann \"Quote\" O'Neil",
       "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000"},
      {"photo.jpg", "Photo.JPG", "3", "object.item.imageItem", ".jpg", "", "4000", "3000", true, "",
       "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=00F00000000000000000000000000000"},
      {"picture.png", "picture.png", "3", "object.item.imageItem", ".png", "", "640", "480", true, "",
       "http-get:*:image/png:DLNA.ORG_PN=PNG_LRG;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=00F00000000000000000000000000000"},
      {"movie.mp4", "movie.mp4", "2", "object.item.videoItem", ".mp4", "0:00:02", "320", "240", true,
       "",
       "http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000"},
  };
  int n = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Media(c.fixture, c.name);
    ASSERT_TRUE(m.AddFile(std::string_view(c.name), std::string_view(media_), media_));
    std::string id = std::to_string(n);
    std::string title(c.name, std::string(c.name).rfind('.'));
    DBRows obj = Sql(db(), "SELECT * FROM ObjectInfo WHERE ObjectID = " + id);
    ASSERT_EQ(obj.size(), 1u);
    bool audio = std::string(c.parent) == "1";
    DBRow expected = {id, c.parent, title, media_, media_, "item", path,
                      c.artist, c.artist, c.artist, audio ? "Jazz" : "", audio ? "Blue Album" : "",
                      audio ? "Cole Porter" : "", c.ext, c.cls};
    EXPECT_EQ(obj[0], expected);

    DBRows res = Sql(db(), "SELECT * FROM ResInfo WHERE ParentID = " + id + " ORDER BY rowid");
    ASSERT_EQ(res.size(), c.thumbnail ? 2u : 1u);
    DBRow file = {id, path, "/" + id + "/" + id + c.ext, c.protocol_info, FileSize(path),
                  c.duration, c.x, c.y, "", "", "", c.ext};
    EXPECT_EQ(res[0], file);
    if (c.thumbnail) {
      std::string tn = data_ + "/" + id + "_" + title + "_TN.jpg";
      DBRow thumb = {id, tn, "/" + id + "/" + id + "_TN.jpg", BuildProtocolInfo(".jpg"),
                     FileSize(tn), "", "120", "120", "", "", "", ".jpg"};
      EXPECT_EQ(res[1], thumb);
      auto [w, h] = JpegSize(tn);
      EXPECT_TRUE(w > 0 && h > 0 && w <= 120 && h <= 120 && (w == 120 || h == 120)) << w << "x" << h;
    }
    ++n;
    EXPECT_EQ(m.object_count(), n);
  }
  // No temporary files are left in the data folder.
  EXPECT_TRUE(libtest::Run("test -z \"$(ls -A '" + data_ + "' | grep '^\\.')\""));
}

TEST_F(LibraryTest, ExtensionRules) {
  CDBManager m(data_);
  struct Case {
    const char* name;
    bool added;
    const char* title;
  } cases[] = {
      {"archive.tar.mp3", true, "archive.tar"},
      {".mp3", false, nullptr},  // hidden
      {"photo.jpeg", false, nullptr},
      {"README", false, nullptr},
      {"clip.3gp", false, nullptr},
      {"notes.txt", false, nullptr},
      {"song.mp3.bak", false, nullptr},
      {"Loud.Wav", true, "Loud"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Media("tagged.mp3", c.name);
    int before = m.object_count();
    EXPECT_EQ(m.AddFile(std::string_view(c.name), std::string_view(media_), ""), c.added);
    std::string real = media_ + "/" + c.name;
    DBRows rows = Sql(db(), "SELECT Title FROM ObjectInfo WHERE RealPath = '" + real + "'");
    if (c.added) {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0][0], c.title);
      EXPECT_EQ(m.object_count(), before + 1);
    } else {
      EXPECT_TRUE(rows.empty());
      EXPECT_EQ(m.object_count(), before);
    }
  }
  EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM ResInfo WHERE ParentID NOT IN "
                      "(SELECT ObjectID FROM ObjectInfo)"),
            "0");
}

TEST_F(LibraryTest, MissingAndDamagedFiles) {
  CDBManager m(data_);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(m.AddFile(std::string_view("gone.mp3"), std::string_view(media_), ""));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[CDBManager::GetMetadata] Fail to GetMetadata !!!"), std::string::npos);
  EXPECT_EQ(m.object_count(), 4);
  EXPECT_FALSE(m.AddFile(std::string_view("folder.mp3"), std::string_view(media_ + "/none"), ""));
  // Not regular files: a FIFO must not block the add, a folder is no media.
  ASSERT_EQ(::mkfifo((media_ + "/pipe.mp3").c_str(), 0600), 0);
  EXPECT_FALSE(m.AddFile(std::string_view("pipe.mp3"), std::string_view(media_), ""));
  ASSERT_EQ(::mkdir((media_ + "/dir.jpg").c_str(), 0700), 0);
  EXPECT_FALSE(m.AddFile(std::string_view("dir.jpg"), std::string_view(media_), ""));
  EXPECT_EQ(m.object_count(), 4);

  // Damaged contents: the item without what could not be read.
  for (const char* name : {"cut.mp3", "broken.jpg"}) {
    SCOPED_TRACE(name);
    Media(name, name);
    EXPECT_TRUE(m.AddFile(std::string_view(name), std::string_view(media_), ""));
  }
  EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM ObjectInfo WHERE Type = 'item'"), "2");
}

// Junk stays out in both views, each file with the reason the folder
// summary counts: hidden names (macOS's "._" files, anything in a hidden
// folder below the shared one), empty files, and bytes that are no media
// whatever their name.
TEST_F(LibraryTest, JunkStaysOutWithItsReason) {
  ASSERT_EQ(::mkdir((media_ + "/.Trash").c_str(), 0700), 0);
  Media("tagged.mp3", ".Trash/deleted.mp3");
  Media("tagged.mp3", "song.mp3");
  libtest::WriteAll(media_ + "/._song.mp3", std::string("\x00\x05\x16\x07", 4) + std::string(4000, 'x'));
  libtest::WriteAll(media_ + "/empty.mp3", "");
  libtest::WriteAll(media_ + "/notes.mp3", "milk\nbread\n");
  libtest::WriteAll(media_ + "/zeros.mp3", std::string(100000, '\0'));
  Media("junk.mp4", "noise.mp4");
  struct Case {
    const char* name;
    const char* folder;  // below the media folder
    const char* reason;  // "" added
  } cases[] = {
      {"._song.mp3", "", "hidden"},    {"deleted.mp3", "/.Trash", "hidden"},
      {"empty.mp3", "", "empty"},      {"notes.mp3", "", "not media"},
      {"zeros.mp3", "", "not media"},  {"noise.mp4", "", "not media"},
      {"song.mp3", "", ""},
  };
  for (Views views : {Views::kFlat, Views::kFull}) {
    dmstest::TempDir data;
    CDBManager m(data.path(), views);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(ViewsName(views)) + " " + c.name);
      Status added = m.ImportFile(c.name, media_ + c.folder, media_);
      EXPECT_EQ(added.reason(), c.reason);
    }
    DBRows rows;
    ASSERT_TRUE(m.Query("SELECT Title FROM ObjectInfo WHERE Type = 'item'", {}, &rows));
    EXPECT_EQ(rows, DBRows({{"song"}}));
  }
}

// The facts of each file are stored beside its rows, the same in both
// views: format by contents, tags (any text encoding), stream facts, Exif.
TEST_F(LibraryTest, TagsAndFactsAreStoredBesideTheRows) {
  ASSERT_TRUE(dmstest::MakeMedia(
      media_, "tagged full.mp3",
      "-f lavfi -i sine=duration=3 -c:a libmp3lame -b:a 128k -id3v2_version 3 -metadata "
      "title='Blue & Green' -metadata artist=Ann -metadata album_artist='Various Artists' "
      "-metadata album=Colours -metadata genre=Jazz -metadata composer=Cole "
      "-metadata date=2019-05-01 -metadata track=3/12 -metadata disc=2/2"));
  // An ID3v1 tag of Latin-1 text, and no other tag (FFmpeg reads ID3v1 only then).
  ASSERT_TRUE(dmstest::MakeMedia(media_, "latin.mp3",
                                 "-f lavfi -i sine=duration=1 -c:a libmp3lame -write_id3v2 0 "
                                 "-write_xing 0 -fflags +bitexact"));
  std::string id3v1(128, '\0');
  id3v1.replace(0, 3, "TAG");
  id3v1.replace(3, 9, "Caf\xE9 \xE0 la");
  libtest::WriteAll(media_ + "/latin.mp3", libtest::ReadAll(media_ + "/latin.mp3") + id3v1);
  libtest::WriteAll(media_ + "/camera.jpg",
                    libtest::WithExifThumbnail(libtest::ReadAll(Fixture("photo.jpg")), "", 6,
                                               "2018:12:24 18:30:00"));
  Media("movie.mp4", "movie.mp4");
  for (Views views : {Views::kFlat, Views::kFull}) {
    SCOPED_TRACE(ViewsName(views));
    dmstest::TempDir data;
    CDBManager m(data.path(), views);
    for (const char* name : {"tagged full.mp3", "latin.mp3", "camera.jpg", "movie.mp4"}) {
      ASSERT_TRUE(m.AddFile(std::string_view(name), std::string_view(media_), "")) << name;
    }
    auto facts = [&m](const std::string& id, const std::string& columns) {
      DBRows rows;
      m.Query("SELECT " + columns + " FROM ItemFacts WHERE ObjectID = ?", {id}, &rows);
      return rows.empty() ? DBRow() : rows[0];
    };
    EXPECT_EQ(facts("4", "Kind, UPnPClass, MimeType, Profile, Container, Title, Artist, "
                         "AlbumArtist, Album, Genre, Composer, Date, TrackNumber, DiscNumber, "
                         "SampleRate, Channels, Bitrate, AudioCodec, Width, AlbumArt"),
              DBRow({"audio", "object.item.audioItem.musicTrack", "audio/mpeg", "MP3", "mp3",
                     "Blue & Green", "Ann", "Various Artists", "Colours", "Jazz", "Cole",
                     "2019-05-01", "3", "2", "44100", "1", "128000", "mp3", "", ""}));
    EXPECT_NEAR(std::stoi(facts("4", "DurationMs")[0]), 3000, 100);
    EXPECT_EQ(facts("5", "Title"), DBRow({"Caf\xC3\xA9 \xC3\xA0 la"}));
    // The preview is turned as the camera says; the date is the camera's.
    EXPECT_EQ(facts("6", "Kind, Profile, Width, Height, DateTaken, Date, Orientation, "
                         "ThumbnailWidth, ThumbnailHeight"),
              DBRow({"image", "JPEG_LRG", "4000", "3000", "2018-12-24T18:30:00",
                     "2018-12-24T18:30:00", "6", "90", "120"}));
    EXPECT_EQ(facts("7", "Kind, VideoCodec, AudioCodec, Width, Height, FrameRate"),
              DBRow({"video", "h264", "aac", "320", "240", "10/1"}));
  }
}

// A track without a picture of its own shows its folder's (made once, at
// most 160x160); a video takes the subtitles named like it; the watcher and
// the rescan add and drop subtitles that come and go later.
TEST_F(LibraryTest, AlbumArtAndSubtitlesAreNotedWithTheirItems) {
  ASSERT_EQ(::mkdir((media_ + "/Album").c_str(), 0700), 0);
  Media("tagged.mp3", "Album/one.mp3");
  Media("tagged.mp3", "Album/two.mp3");
  Media("cover.mp3", "Album/own.mp3");
  Media("picture.png", "Album/AlbumArtSmall.png");
  Media("photo.jpg", "Album/Cover.JPG");
  Media("movie.mp4", "Film.mp4");
  for (const char* name : {"Film.srt", "Film.eng.srt", "Film.en.vtt", "Filmography.srt", "film.srt"}) {
    libtest::WriteAll(media_ + "/" + name, "1\n00:00:00,000 --> 00:00:01,000\nHi\n");
  }
  libtest::WriteAll(media_ + "/Film.ssa", "");  // empty: no subtitle
  CDBManager m(data_);
  ASSERT_TRUE(m.RecordSharedFolder(media_));
  int changes = 0;
  m.SetContentChangedHandler([&changes] { ++changes; });
  for (const char* name : {"one.mp3", "two.mp3", "own.mp3", "Cover.JPG"}) {
    ASSERT_TRUE(m.AddFile(std::string_view(name), std::string_view(media_ + "/Album"), media_));
  }
  ASSERT_TRUE(m.AddFile(std::string_view("Film.mp4"), std::string_view(media_), media_));

  DBRows art = Sql(db(), "SELECT ObjectID, RealPath, VirtualPath, MimeType, Width, Height FROM "
                         "ItemFiles WHERE Role = 'albumart' ORDER BY ObjectID");
  ASSERT_EQ(art.size(), 2u);  // not own.mp3, which has its cover
  EXPECT_EQ(art[0][2], "/4/4_AA.jpg");
  EXPECT_EQ(art[1][2], "/5/5_AA.jpg");
  EXPECT_EQ(art[0][1], art[1][1]);  // one picture for the folder, the first by name: Cover.JPG
  EXPECT_EQ(art[0][3], "image/jpeg");
  EXPECT_EQ(JpegSize(art[0][1]), std::make_pair(160, 120));
  EXPECT_EQ(art[0][4] + "x" + art[0][5], "160x120");
  EXPECT_EQ(One(db(), "SELECT AlbumArt FROM ItemFacts WHERE ObjectID = 7"), "1");

  auto subtitles = [this] {
    return Sql(db(), "SELECT RealPath, VirtualPath, MimeType, Language FROM ItemFiles WHERE "
                     "Role = 'subtitle' ORDER BY VirtualPath");
  };
  EXPECT_EQ(subtitles(), DBRows({{media_ + "/Film.en.vtt", "/8/8_1.vtt", "text/vtt", "en"},
                                 {media_ + "/Film.eng.srt", "/8/8_2.srt", "text/srt", "eng"},
                                 {media_ + "/Film.srt", "/8/8_3.srt", "text/srt", ""}}));

  // Later: one more comes, one goes, through the watcher.
  libtest::WriteAll(media_ + "/Film.fr.ass", "[Script Info]\n");
  m.On_FileAdded(Utf8ToUtf16(media_ + "/Film.fr.ass").c_str());
  ASSERT_EQ(::unlink((media_ + "/Film.srt").c_str()), 0);
  m.On_FileRemoved(Utf8ToUtf16(media_ + "/Film.srt").c_str());
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(subtitles(), DBRows({{media_ + "/Film.en.vtt", "/8/8_1.vtt", "text/vtt", "en"},
                                 {media_ + "/Film.eng.srt", "/8/8_2.srt", "text/srt", "eng"},
                                 {media_ + "/Film.fr.ass", "/8/8_4.ass", "text/x-ssa", "fr"}}));
  // Noted once, and only with a video it belongs to.
  EXPECT_FALSE(m.AttachSideFile(media_ + "/Film.fr.ass"));
  EXPECT_FALSE(m.AttachSideFile(media_ + "/Filmography.srt"));
  EXPECT_EQ(m.SideFilesBelow(media_).size(), 3u);
  EXPECT_TRUE(m.DetachSideFile(media_ + "/Film.fr.ass"));
  EXPECT_FALSE(m.DetachSideFile(media_ + "/Film.fr.ass"));
  // The video's removal takes its side files along.
  ASSERT_TRUE(m.RemoveFileByObjectID(std::string_view("8")));
  EXPECT_TRUE(subtitles().empty());
}

// Damage and hostility cost no more than a look within the read bounds: a
// tag that claims two gigabytes, garbage in a tag, a subtitle of 100 MB.
TEST_F(LibraryTest, BadInputIsReadWithinBoundsAndSaysWhy) {
  const std::string mp3 = libtest::ReadAll(Fixture("tagged.mp3"));
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  // ID3v2.3: the largest tag there is, holding a picture frame of 2 GB; the
  // audio lies 300 MB on (a sparse file: no disk space).
  {
    std::string head = std::string("ID3\x03\x00\x00\x7F\x7F\x7F\x7F", 10) + "APIC" +
                       be32(0x7FFFFFF0) + std::string("\0\0\0image/jpeg\0\x03\0\xFF\xD8\xFF", 19);
    libtest::WriteAll(media_ + "/huge tag.mp3", head);
    ASSERT_EQ(::truncate((media_ + "/huge tag.mp3").c_str(), 300 << 20), 0);
    std::ofstream(media_ + "/huge tag.mp3", std::ios::app | std::ios::binary) << mp3;
  }
  // Frames of nonsense in an ID3v2.4 tag before real audio.
  libtest::WriteAll(media_ + "/garbled.mp3", std::string("ID3\x04\x00\x00\x00\x00\x01\x00", 10) +
                                                 std::string(128, '\xFF') + mp3);
  Media("movie.mp4", "Film.mp4");
  libtest::WriteAll(media_ + "/Film.srt", "1\n00:00:00,000 --> 00:00:01,000\nHi\n");
  libtest::WriteAll(media_ + "/Film.fre.srt", "");
  ASSERT_EQ(::truncate((media_ + "/Film.fre.srt").c_str(), 100 << 20), 0);

  CDBManager m(data_);
  testing::internal::CaptureStderr();
  for (const char* name : {"huge tag.mp3", "garbled.mp3"}) {
    Status added = m.ImportFile(name, media_, "");
    EXPECT_TRUE(added.ok() || added.reason() == "not media") << name << ": " << added.reason();
  }
  EXPECT_TRUE(m.AddFile(std::string_view("Film.mp4"), std::string_view(media_), ""));
  EXPECT_FALSE(m.AttachSideFile(media_ + "/Film.fre.srt"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("subtitle larger than 16777216 bytes left out: " + media_ + "/Film.fre.srt"),
            std::string::npos)
      << err;
  EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM ItemFiles WHERE Role = 'subtitle'"), "1");
}

TEST_F(LibraryTest, SizesOfFilesBeyondTwoGigabytes) {
  CDBManager m(data_);
  // An MP3 that goes on for gigabytes: sparse, no disk space used.
  std::string path = Media("tagged.mp3", "big.mp3");
  ASSERT_EQ(::truncate(path.c_str(), 5368709120LL), 0);
  ASSERT_TRUE(m.AddFile(std::string_view("big.mp3"), std::string_view(media_), ""));
  EXPECT_EQ(One(db(), "SELECT Size FROM ResInfo WHERE ParentID = 4"), "5368709120");
}

TEST_F(LibraryTest, NamesAndPathsOfAnyShape) {
  CDBManager m(data_);
  std::string deep = media_;
  for (int i = 0; i < 12; ++i) {
    deep += "/" + std::string(60, 'd') + std::to_string(i);
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  }
  const std::string names[] = {
      "It's \"quoted\".mp3",
      "Ünïcödé – 日本語 song.mp3",
      "  spaces  .mp3",
      "semi;colon'); DROP TABLE ObjectInfo; --.mp3",
      std::string(240, 'L') + ".jpg",  // its thumbnail name must be shortened
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    bool jpg = name.size() > 200;
    CopyFile(Fixture(jpg ? "photo.jpg" : "cover.mp3"), deep + "/" + name);
    ASSERT_TRUE(m.AddFile(std::string_view(name), std::string_view(deep), media_));
    DBRows rows;
    m.Query("SELECT o.Title, COUNT(r.ParentID) FROM ObjectInfo o JOIN ResInfo r "
            "ON r.ParentID = o.ObjectID WHERE o.RealPath = ? GROUP BY o.ObjectID",
            {deep + "/" + name}, &rows);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], name.substr(0, name.rfind('.')));
    EXPECT_EQ(rows[0][1], "2");  // file and thumbnail
  }
  DBRows thumbs;
  m.Query("SELECT RealPath FROM ResInfo WHERE Ext = '.jpg' AND VirtualPath LIKE '%_TN.jpg'", {},
          &thumbs);
  ASSERT_EQ(thumbs.size(), 5u);
  for (const DBRow& t : thumbs) EXPECT_TRUE(Exists(t[0])) << t[0];
  // Beyond what the system can open: a plain false.
  std::string too_deep = deep;
  for (int i = 0; i < 70; ++i) too_deep += "/" + std::string(60, 'x');
  EXPECT_FALSE(m.AddFile(std::string_view("a.mp3"), std::string_view(too_deep), ""));
  EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM ObjectInfo"), "9");
}

TEST_F(LibraryTest, Removals) {
  CDBManager m(data_);
  std::string path = Media("cover.mp3", "Twice.mp3");
  ASSERT_TRUE(m.AddFile(std::string_view("Twice.mp3"), std::string_view(media_), ""));
  ASSERT_TRUE(m.AddFile(std::string_view("Twice.mp3"), std::string_view(media_), ""));
  EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM ObjectInfo WHERE RealPath = '" + path + "'"), "2");

  std::string upper = media_ + "/TWICE.mp3";
  EXPECT_FALSE(m.RemoveFile(std::string_view(upper)));
  EXPECT_TRUE(m.RemoveFile(std::string_view(path)));
  EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM ObjectInfo WHERE RealPath = '" + path + "'"), "1");
  EXPECT_TRUE(m.RemoveFile(std::u16string_view(Utf8ToUtf16(path))));
  EXPECT_FALSE(m.RemoveFile(std::string_view(path)));
  EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM ResInfo"), "0");

  Media("photo.jpg", "p.jpg");
  ASSERT_TRUE(m.AddFile(std::string_view("p.jpg"), std::string_view(media_), ""));
  std::string id = std::to_string(m.object_count() - 1);
  EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM ResInfo WHERE ParentID = " + id), "2");
  std::string thumb = One(db(), "SELECT RealPath FROM ResInfo WHERE VirtualPath LIKE '%_TN.jpg'");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(m.RemoveFileByObjectID(std::string_view(id)));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("TELVDMS RemoveFileByObjectID\n" + id + "\n"), std::string::npos) << err;
  EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM ResInfo"), "0");
  EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM ObjectInfo"), "4");
  EXPECT_FALSE(Exists(thumb));  // the thumbnail file goes with its item
  EXPECT_FALSE(m.RemoveFileByObjectID(std::string_view(id)));
  EXPECT_FALSE(m.RemoveFileByObjectID(std::string_view("")));
  EXPECT_FALSE(m.RemoveFileByObjectID(std::u16string_view(u"0")));  // root containers stay
  EXPECT_FALSE(m.RemoveFileByObjectID(std::string_view("1 OR 1=1")));
  EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM ObjectInfo"), "4");
}

TEST_F(LibraryTest, ThumbnailGeneration) {
  CDBManager m(data_);
  std::string out = dir_ / "tn.jpg";
  libtest::WriteAll(out, std::string(50000, 'z'));
  EXPECT_TRUE(m.GenerateThumbnail(Fixture("photo.jpg"), out));
  EXPECT_EQ(JpegSize(out), std::make_pair(120, 90));  // the old file is replaced
  testing::internal::CaptureStderr();
  EXPECT_FALSE(m.GenerateThumbnail(Fixture("tagged.mp3"), dir_ / "none.jpg"));
  EXPECT_FALSE(m.GenerateThumbnail(dir_ / "missing.png", dir_ / "none.jpg"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("generate thumbnail fail!!"), std::string::npos);
  EXPECT_FALSE(Exists(dir_ / "none.jpg"));

  ObjectMetadata o;
  ResourceMetadata r;
  ASSERT_TRUE(m.GetMetadata(libtest::FixtureDir(), "movie.mp4", &o, &r, "video"));
  EXPECT_EQ(r.resolution_y, "240");
  EXPECT_EQ(r.resolution_x, "320");
  EXPECT_FALSE(m.GetMetadata(libtest::FixtureDir(), "nothing.mp4", &o, &r, "video"));
}

TEST_F(LibraryTest, ConcurrentAddsGetDistinctObjectIds) {
  CDBManager m(data_);
  Media("cover.mp3", "c.mp3");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(m.AddFile(std::string_view("c.mp3"), std::string_view(media_), ""));
        DBRows rows;
        m.Query("SELECT COUNT(*) FROM ObjectInfo o WHERE Type = 'item' AND "
                "(SELECT COUNT(*) FROM ResInfo r WHERE r.ParentID = o.ObjectID) != 2",
                {}, &rows);
        EXPECT_EQ(rows.at(0).at(0), "0");  // readers never see half an item
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.object_count(), 36);
  EXPECT_EQ(One(db(), "SELECT COUNT(DISTINCT ObjectID) FROM ObjectInfo WHERE Type = 'item'"), "32");
  EXPECT_EQ(One(db(), "SELECT COUNT(DISTINCT VirtualPath) FROM ResInfo"), "64");
}

TEST_F(LibraryTest, ReadScopesKeepOneConnectionWhoseVersionFollowsEveryChange) {
  CDBManager m(data_);
  Media("cover.mp3", "c.mp3");
  {
    MediaDatabase::ReadScope scope(m.database());
    const std::string before = m.database()->ReadVersion();
    EXPECT_EQ(m.database()->ReadVersion(), before);  // nothing changed
    {
      MediaDatabase::ReadScope nested(m.database());
      EXPECT_EQ(m.database()->ReadVersion(), before);  // the same connection
    }
    ASSERT_TRUE(m.AddFile(std::string_view("c.mp3"), std::string_view(media_), ""));
    const std::string after = m.database()->ReadVersion();
    EXPECT_NE(after, before);
    EXPECT_EQ(after.substr(0, after.find(':')), before.substr(0, before.find(':')));
    // A change made outside this process is seen too.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "UPDATE ObjectInfo SET Title = 'x' WHERE ObjectID = 4;",
                           nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_NE(m.database()->ReadVersion(), after);
  }
  // Readers on many threads at once, each holding a connection, while a
  // writer adds: every reader sees whole items and its connection's own
  // number.
  std::atomic<bool> adding{true};
  std::thread writer([&] {
    for (int i = 0; i < 6; ++i) {
      EXPECT_TRUE(m.AddFile(std::string_view("c.mp3"), std::string_view(media_), ""));
    }
    adding = false;
  });
  std::vector<std::thread> readers;
  std::mutex numbers_lock;
  std::set<std::string> numbers;
  std::atomic<int> holding{0};
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      MediaDatabase::ReadScope scope(m.database());
      const std::string version = m.database()->ReadVersion();
      {
        std::lock_guard<std::mutex> guard(numbers_lock);
        numbers.insert(version.substr(0, version.find(':')));
      }
      ++holding;
      while (holding < 6) std::this_thread::yield();  // all six hold theirs at once
      do {
        DBRows rows;
        m.Query("SELECT COUNT(*) FROM ObjectInfo o WHERE Type = 'item' AND "
                "(SELECT COUNT(*) FROM ResInfo r WHERE r.ParentID = o.ObjectID) != 2",
                {}, &rows);
        EXPECT_EQ(rows.at(0).at(0), "0");
      } while (adding);
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(numbers.size(), 6u);  // six scopes at once: six connections
  EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM ObjectInfo WHERE Type = 'item'"), "7");
}

TEST_F(LibraryTest, AKilledAddNeverLeavesAnItemWithoutItsResource) {
  { CDBManager create(data_); }
  Media("cover.mp3", "c.mp3");
  int first_add[2];
  ASSERT_EQ(::pipe(first_add), 0);
  // The child must not start life with the extractors' watching thread of
  // this process (ThreadSanitizer refuses threads after such a fork).
  ExtractPool::Shared().EndIdleHelpersNow();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(first_add[0]);
    CDBManager m(data_);
    for (int i = 0; i < 100000; ++i) {
      m.AddFile(std::string_view("c.mp3"), std::string_view(media_), "");
      if (i == 0) {
        // The parent kills us while later adds run, however slow this build is.
        ssize_t n = ::write(first_add[1], "x", 1);
        (void)n;
      }
    }
    _exit(0);
  }
  ::close(first_add[1]);
  char byte;
  ASSERT_EQ(::read(first_add[0], &byte, 1), 1);
  ::close(first_add[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  CDBManager after(data_);
  EXPECT_GT(after.object_count(), 4);
  // A thumbnail made but not yet placed by the killed add is cleared away.
  EXPECT_TRUE(libtest::Run("test -z \"$(ls -A '" + data_ + "' | grep '^\\.thumbnail-')\""));
  EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM ObjectInfo o WHERE Type = 'item' AND NOT EXISTS "
                      "(SELECT 1 FROM ResInfo r WHERE r.ParentID = o.ObjectID AND "
                      "r.VirtualPath = '/' || o.ObjectID || '/' || o.ObjectID || '.mp3')"),
            "0");
  EXPECT_EQ(One(db(), "PRAGMA integrity_check"), "ok");
}

TEST_F(LibraryTest, BatchedAddsAreStoredWholeAndAFailedFileTakesBackOnlyItsRows) {
  CDBManager m(data_);
  Media("cover.mp3", "c.mp3");
  Media("cover.mp3", "bad.mp3");
  // A resource the database refuses fails that file after its item row.
  ASSERT_TRUE(m.database()->Execute("CREATE TRIGGER refuse BEFORE INSERT ON ResInfo WHEN "
                                    "NEW.RealPath LIKE '%bad%' BEGIN SELECT RAISE(ABORT, "
                                    "'refused'); END;",
                                    {}));
  const std::string half_items =
      "SELECT COUNT(*) FROM ObjectInfo o WHERE Type = 'item' AND "
      "(SELECT COUNT(*) FROM ResInfo r WHERE r.ParentID = o.ObjectID) != 2";
  {
    MediaDatabase::AddBatch batch(m.database());
    std::vector<std::thread> threads;
    // More files than one batch transaction holds.
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 75; ++i) {
          EXPECT_TRUE(m.AddFile("c.mp3", media_, media_, &batch));
          EXPECT_FALSE(m.AddFile("bad.mp3", media_, media_, &batch));
          DBRows rows;
          m.Query(half_items, {}, &rows);
          EXPECT_EQ(rows.at(0).at(0), "0");  // readers never see half an item
        }
      });
    }
    // A single add meanwhile is committed at once.
    EXPECT_TRUE(m.AddFile(std::string_view("c.mp3"), std::string_view(media_), dir_.path()));
    EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM ObjectInfo WHERE RootFolderPath = '" + dir_.path() +
                            "'"),
              "1");
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM ObjectInfo WHERE RootFolderPath = '" + media_ + "'"),
            "300");
  EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM ObjectInfo WHERE RealPath LIKE '%bad%'"), "0");
  EXPECT_EQ(One(db(), half_items), "0");
  EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM ResInfo WHERE ParentID NOT IN "
                      "(SELECT ObjectID FROM ObjectInfo)"),
            "0");
  EXPECT_FALSE(libtest::Run("ls '" + data_ + "' | grep -q '_bad_TN.jpg'"));
  EXPECT_EQ(m.object_count(), 305);

  // A shared folder goes with all of its rows, the others stay.
  int removed = -1;
  EXPECT_TRUE(m.RemoveRootFolder(media_, &removed));
  EXPECT_EQ(removed, 300);
  EXPECT_TRUE(m.RemoveRootFolder(media_, &removed));
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM ObjectInfo WHERE Type = 'item'"), "1");
  EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM ResInfo"), "2");
  EXPECT_EQ(ThumbnailFiles(), NamedThumbnails());
  EXPECT_EQ(ThumbnailFiles().size(), 1u);
}

TEST_F(LibraryTest, AKilledBatchNeverLeavesAnItemWithoutItsResource) {
  { CDBManager create(data_); }
  Media("cover.mp3", "c.mp3");
  // The child must not start life with the extractors' watching thread of
  // this process (ThreadSanitizer refuses threads after such a fork).
  ExtractPool::Shared().EndIdleHelpersNow();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CDBManager m(data_);
    MediaDatabase::AddBatch batch(m.database());
    for (int i = 0; i < 100000; ++i) m.AddFile("c.mp3", media_, "", &batch);
    _exit(0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  CDBManager after(data_);
  EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM ObjectInfo o WHERE Type = 'item' AND NOT EXISTS "
                      "(SELECT 1 FROM ResInfo r WHERE r.ParentID = o.ObjectID AND "
                      "r.VirtualPath = '/' || o.ObjectID || '/' || o.ObjectID || '.mp3')"),
            "0");
  // The thumbnails of the adds that the kill took back are gone too.
  EXPECT_EQ(ThumbnailFiles(), NamedThumbnails());
  EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM ResInfo WHERE ParentID NOT IN "
                      "(SELECT ObjectID FROM ObjectInfo)"),
            "0");
  EXPECT_EQ(One(db(), "PRAGMA integrity_check"), "ok");
}

TEST_F(LibraryTest, WatcherEventsAddAndRemoveTheFilesOfSharedFolders) {
  CDBManager m(data_);
  int changes = 0;
  m.SetContentChangedHandler([&changes] { ++changes; });
  // Shared, and empty still: new files come in all the same.
  ASSERT_TRUE(m.RecordSharedFolder(media_));

  std::string added = Media("tagged.mp3", "new.mp3");
  m.On_FileAdded(Utf8ToUtf16(added).c_str());
  EXPECT_EQ(One(db(), "SELECT RootFolderPath FROM ObjectInfo WHERE RealPath = '" + added + "'"),
            media_);
  EXPECT_EQ(changes, 1);

  // A folder made after the share holds no item yet: its files come in too.
  ASSERT_EQ(::mkdir((media_ + "/sub").c_str(), 0700), 0);
  std::string fresh = Media("tagged.mp3", "sub/x.mp3");
  m.On_FileAdded(Utf8ToUtf16(fresh).c_str());
  EXPECT_EQ(changes, 2);
  m.On_FileAdded(Utf8ToUtf16(Media("tagged.mp3", "notes.txt")).c_str());
  CopyFile(Fixture("tagged.mp3"), dir_ / "not shared.mp3");
  m.On_FileAdded(Utf8ToUtf16(dir_ / "not shared.mp3").c_str());
  m.On_FileModified(u"/a");
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM ObjectInfo WHERE Type = 'item'"), "2");

  m.On_FileRemoved(Utf8ToUtf16(added).c_str());
  m.On_FileRemoved(u"/not/known.mp3");
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM ObjectInfo WHERE Type = 'item'"), "1");
  // A folder that left the shares takes its items along.
  m.On_FileRemoved(Utf8ToUtf16(media_ + "/sub").c_str());
  EXPECT_EQ(changes, 4);
  EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM ObjectInfo WHERE Type = 'item'"), "0");
}

// A folder moved takes the subtitles beside its videos along; a subtitle
// renamed away is forgotten. A file only the full views take in, renamed
// while the library is served flat, takes its item away instead of leaving
// it at a path where nothing is.
TEST_F(LibraryTest, MovesTakeTheFilesBesideAnItemAlong) {
  ASSERT_EQ(::mkdir((media_ + "/film").c_str(), 0700), 0);
  Media("movie.mp4", "film/Film.mp4");
  libtest::WriteAll(media_ + "/film/Film.srt", "1\n00:00:00,000 --> 00:00:01,000\nHi\n");
  ASSERT_TRUE(dmstest::MakeMedia(media_, "song.flac", "-f lavfi -i sine=duration=1 -c:a flac"));
  auto move = [](CDBManager* m, const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0);
    m->On_FileNameChanged(Utf8ToUtf16(from).c_str(), Utf8ToUtf16(to).c_str());
  };
  auto subtitles = [this] {
    return Sql(db(), "SELECT RealPath FROM ItemFiles WHERE Role = 'subtitle' ORDER BY RealPath");
  };
  {
    CDBManager m(data_, Views::kFull);
    ASSERT_TRUE(m.RecordSharedFolder(media_));
    ASSERT_TRUE(
        m.AddFile(std::string_view("Film.mp4"), std::string_view(media_ + "/film"), media_));
    ASSERT_TRUE(m.AddFile(std::string_view("song.flac"), std::string_view(media_), media_));
    EXPECT_EQ(subtitles(), DBRows({{media_ + "/film/Film.srt"}}));
    move(&m, media_ + "/film", media_ + "/films");
    EXPECT_EQ(subtitles(), DBRows({{media_ + "/films/Film.srt"}}));
    std::string served;
    DBRows row = Sql(db(), "SELECT * FROM ItemFiles WHERE Role = 'subtitle'");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_TRUE(m.CheckServedItemFile(row[0], &served));
    EXPECT_EQ(served, media_ + "/films/Film.srt");
    move(&m, media_ + "/films/Film.srt", media_ + "/films/Film.srt.old");
    EXPECT_TRUE(subtitles().empty());
  }
  CDBManager flat(data_, Views::kFlat);
  move(&flat, media_ + "/song.flac", media_ + "/tune.flac");
  EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM ObjectInfo WHERE RealPath LIKE '%.flac'"), "0");
  EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM ItemFacts"), "1");
}

// A file without a title tag is shown by its name: renamed, it is searched
// and sorted by the new one.
TEST_F(LibraryTest, ARenamedFileIsSearchedAndSortedByItsNewName) {
  CDBManager m(data_);
  ASSERT_TRUE(m.RecordSharedFolder(media_));
  const std::string from = Media("photo.jpg", "x.jpg"), to = media_ + "/Beach 2.jpg";
  ASSERT_TRUE(m.AddFile(std::string_view("x.jpg"), std::string_view(media_), media_));
  ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0);
  m.On_FileNameChanged(Utf8ToUtf16(from).c_str(), Utf8ToUtf16(to).c_str());
  EXPECT_EQ(One(db(), "SELECT t.Title || '|' || k.Title FROM ItemTexts AS t JOIN ItemSortKeys AS "
                      "k ON k.ObjectID = t.ObjectID WHERE t.ObjectID = 4"),
            "Beach 2|" + ViewTree_NaturalKey("Beach 2", 1024));
}

// Keys made by another collation (an older build, another ICU) are made
// again when the library opens, and the containers' UpdateIDs move on.
TEST_F(LibraryTest, SortKeysOfAnotherCollationAreMadeAgain) {
  const std::string keys =
      "SELECT (SELECT group_concat(hex(Title)) FROM ItemSortKeys) || '|' || "
      "(SELECT group_concat(hex(SortKey)) FROM (SELECT SortKey FROM ViewMembers ORDER BY "
      "ContainerID, ObjectID)) || '|' || (SELECT group_concat(hex(SortKey)) FROM (SELECT SortKey "
      "FROM ViewContainers ORDER BY ContainerID))";
  const std::string update_ids =
      "SELECT group_concat(ContainerID || '=' || UpdateID) FROM (SELECT * FROM ViewContainers "
      "ORDER BY ContainerID)";
  std::string made, ids;
  {
    CDBManager m(data_);
    ASSERT_TRUE(m.RecordSharedFolder(media_));
    Media("photo.jpg", "\xC3\x89vasion 2.jpg");
    ASSERT_TRUE(m.AddFile(std::string_view("\xC3\x89vasion 2.jpg"), std::string_view(media_), media_));
    made = One(db(), keys);
    ids = One(db(), update_ids);
  }
  EXPECT_EQ(One(db(), "SELECT Name FROM SortCollation"), ViewTree_CollationName());
  // Opened again under the same collation: nothing is made again.
  { CDBManager m(data_); ASSERT_TRUE(m.InitDB()); }
  EXPECT_EQ(One(db(), update_ids), ids);

  ASSERT_TRUE(libtest::Run("sqlite3 '" + db() +
                           "' \"UPDATE ItemSortKeys SET Title = 'old'; UPDATE ViewMembers SET "
                           "SortKey = 'old'; UPDATE ViewContainers SET SortKey = 'old'; UPDATE "
                           "SortCollation SET Name = 'ascii natural 1';\""));
  { CDBManager m(data_); ASSERT_TRUE(m.InitDB()); }
  EXPECT_EQ(One(db(), keys), made);
  EXPECT_EQ(One(db(), "SELECT Name FROM SortCollation"), ViewTree_CollationName());
  // Each container's UpdateID is one past what it was.
  std::string raised;
  for (const DBRow& row : Sql(db(), "SELECT ContainerID, UpdateID FROM ViewContainers ORDER BY "
                                    "ContainerID")) {
    raised += (raised.empty() ? "" : ",") + row[0] + "=";
    raised += std::to_string(std::stoll(row[1]) - 1);
  }
  EXPECT_EQ(raised, ids);
  EXPECT_EQ(One(db(), "SELECT group_concat(Items) FROM (SELECT Items FROM ViewContainers "
                      "WHERE ContainerID IN ('1', '2', '3') ORDER BY ContainerID)"),
            "0,0,1");
}

TEST_F(LibraryTest, RenamedFilesKeepTheirObjectIds) {
  CDBManager m(data_);
  int changes = 0;
  m.SetContentChangedHandler([&changes] { ++changes; });
  ASSERT_TRUE(m.RecordSharedFolder(media_));
  ASSERT_EQ(::mkdir((media_ + "/album").c_str(), 0700), 0);
  std::string a = Media("cover.mp3", "album/a.mp3");
  std::string b = Media("tagged.mp3", "album/b.mp3");
  ASSERT_TRUE(m.AddFile(std::string_view("a.mp3"), std::string_view(media_ + "/album"), media_));
  ASSERT_TRUE(m.AddFile(std::string_view("b.mp3"), std::string_view(media_ + "/album"), media_));
  auto rename = [&](const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0);
    m.On_FileNameChanged(Utf8ToUtf16(from).c_str(), Utf8ToUtf16(to).c_str());
  };
  auto item = [&](const std::string& id) {
    DBRows rows = Sql(db(), "SELECT o.RealPath, o.FolderPath, o.Title, r.RealPath FROM ObjectInfo o "
                            "JOIN ResInfo r ON r.ParentID = o.ObjectID AND r.Ext != '.jpg' OR "
                            "r.ParentID = o.ObjectID AND o.Ext = '.jpg' WHERE o.ObjectID = " + id);
    return rows.empty() ? DBRow() : rows[0];
  };

  // Renamed, and then its folder: the same ObjectID at the new path.
  std::string a2 = media_ + "/album/Intro.mp3";
  rename(a, a2);
  EXPECT_EQ(item("4"), (DBRow{a2, media_ + "/album", "Intro", a2}));
  rename(media_ + "/album", media_ + "/Album 2024");
  std::string a3 = media_ + "/Album 2024/Intro.mp3", b3 = media_ + "/Album 2024/b.mp3";
  EXPECT_EQ(item("4"), (DBRow{a3, media_ + "/Album 2024", "Intro", a3}));
  EXPECT_EQ(item("5").at(0), b3);
  EXPECT_EQ(changes, 2);

  // Over another item's file: that item goes, with its thumbnail.
  rename(b3, a3);
  EXPECT_EQ(item("5").at(0), a3);
  EXPECT_TRUE(item("4").empty());
  EXPECT_EQ(ThumbnailFiles(), NamedThumbnails());
  // Renamed into place, as downloads are: a new item.
  std::string part = Media("tagged.mp3", "Album 2024/c.mp3.part");
  rename(part, media_ + "/Album 2024/c.mp3");
  EXPECT_EQ(One(db(), "SELECT ObjectID FROM ObjectInfo WHERE Title = 'c'"), "6");
  // Given a name that is no media file's, or another kind's: the item goes
  // (and a file of another kind comes in as a new item).
  rename(a3, media_ + "/Album 2024/a.mp3.bak");
  EXPECT_TRUE(item("5").empty());
  rename(media_ + "/Album 2024/c.mp3", media_ + "/Album 2024/c.wav");
  EXPECT_EQ(One(db(), "SELECT ObjectID FROM ObjectInfo WHERE RealPath = '" + media_ +
                          "/Album 2024/c.wav'"),
            "7");
  EXPECT_EQ(One(db(), "SELECT COUNT(*) FROM ObjectInfo WHERE Type = 'item'"), "1");
}

TEST_F(LibraryTest, ThumbnailsGoWithTheirItemsAndStrayOnesAtTheNextStart) {
  std::set<std::string> kept;
  {
    CDBManager m(data_);
    for (const char* name : {"1.jpg", "2.jpg", "3.jpg", "4.jpg"}) Media("picture.png", name);
    ASSERT_TRUE(m.AddFile(std::string_view("1.jpg"), std::string_view(media_), media_));
    ASSERT_TRUE(m.AddFile(std::string_view("2.jpg"), std::string_view(media_), media_));
    ASSERT_TRUE(m.AddFile(std::string_view("3.jpg"), std::string_view(media_), ""));
    ASSERT_TRUE(m.AddFile(std::string_view("4.jpg"), std::string_view(media_), ""));
    ASSERT_EQ(ThumbnailFiles().size(), 4u);
    EXPECT_TRUE(m.RemoveFile(std::string_view(media_ + "/3.jpg")));
    EXPECT_TRUE(m.RemoveFileByObjectID(std::string_view("7")));
    int removed = 0;
    EXPECT_TRUE(m.RemoveRootFolder(media_, &removed));
    EXPECT_EQ(removed, 2);
    EXPECT_TRUE(ThumbnailFiles().empty());
    ASSERT_TRUE(m.AddFile(std::string_view("1.jpg"), std::string_view(media_), ""));
    kept = ThumbnailFiles();
    ASSERT_EQ(kept.size(), 1u);
  }
  // Files that no row names: only those named as this server names its
  // thumbnails, and only plain files, go at the next start.
  for (const char* stray : {"99_gone_TN.jpg", "8_1_TN.jpg"}) libtest::WriteAll(data_ + "/" + stray, "x");
  for (const char* other : {"notes_TN.jpg", "7_keep.jpg", "5x_TN.jpg", "mine.txt"}) {
    libtest::WriteAll(data_ + "/" + other, "x");
    kept.insert(data_ + "/" + other);
  }
  ASSERT_EQ(::mkdir((data_ + "/12_dir_TN.jpg").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(Fixture("photo.jpg").c_str(), (data_ + "/13_link_TN.jpg").c_str()), 0);
  kept.insert(data_ + "/12_dir_TN.jpg");
  kept.insert(data_ + "/13_link_TN.jpg");
  CDBManager again(data_);
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(data_)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("server.db", 0) != 0) left.insert(entry.path());
  }
  EXPECT_EQ(left, kept);
}

TEST_F(LibraryTest, NamesAndTagsOfAnyBytesAreStoredAsTextXmlCanCarry) {
  CDBManager m(data_);
  // An MP3 whose ID3v2.4 tag holds a megabyte of control characters, bytes
  // that are no UTF-8, and characters XML forbids.
  std::string tagged = libtest::Id3v24Tagged({{"TPE1", libtest::ControlCharacters()},
                                              {"TALB", "Blue \xff\xfe Album"},
                                              {"TCON", "Jazz\x01\x1f\xEF\xBF\xBF"},
                                              {"TIT2", "Song"}});
  const std::string names[] = {"bad\xff\xfe\x01\x1f.mp3",
                               std::string(251, '\xfe') + ".mp3"};  // 255 bytes
  for (const std::string& name : names) libtest::WriteAll(media_ + "/" + name, tagged);
  for (const std::string& name : names) {
    SCOPED_TRACE(name.substr(0, 12));
    ASSERT_TRUE(m.AddFile(std::string_view(name), std::string_view(media_), media_));
  }
  DBRows items = Sql(db(), "SELECT * FROM ObjectInfo WHERE Type = 'item' ORDER BY ObjectID");
  ASSERT_EQ(items.size(), 2u);
  std::string replacement;
  for (int i = 0; i < 251; ++i) replacement += "\xEF\xBF\xBD";
  EXPECT_EQ(items[0][kObjectInfoTitle], "bad\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(items[1][kObjectInfoTitle], replacement);
  for (size_t i = 0; i < items.size(); ++i) {
    // The path that opens the file keeps its bytes.
    EXPECT_EQ(items[i][kObjectInfoRealPath], media_ + "/" + names[i]);
    // Of the megabyte only what XML allows is left; a tag that is no UTF-8
    // is read as Latin-1, as old tags are written.
    EXPECT_EQ(items[i][kObjectInfoArtist].find_first_not_of("\t\n\r"), std::string::npos);
    EXPECT_EQ(items[i][kObjectInfoAlbum], "Blue \xC3\xBF\xC3\xBE Album");
    EXPECT_EQ(items[i][kObjectInfoGenre], "Jazz");
    for (int column : {kObjectInfoTitle, kObjectInfoCreator, kObjectInfoArtist, kObjectInfoActor,
                       kObjectInfoGenre, kObjectInfoAlbum, kObjectInfoAuthor}) {
      EXPECT_TRUE(IsXmlText(items[i][column])) << "column " << column;
    }
  }
}

}  // namespace
