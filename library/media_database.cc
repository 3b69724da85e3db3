#include "library/media_database.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "library/library_log.h"
#include "library/path_guard.h"
#include "runtime/utf16.h"
#include "library/view_tree.h"

namespace {

constexpr char kCreateObjectInfo[] =
    "CREATE TABLE ObjectInfo ("
    "ObjectID\tINTEGER PRIMARY KEY, "
    "ParentID\tTEXT DEFAULT '', "
    "Title\tTEXT DEFAULT '', "
    "RootFolderPath\tTEXT DEFAULT '', "
    "FolderPath\tTEXT DEFAULT '', "
    "Type\tTEXT DEFAULT '', "
    "RealPath\tTEXT DEFAULT '', "
    "Creator\tTEXT DEFAULT '', "
    "Artist\tTEXT DEFAULT '', "
    "Actor\tTEXT DEFAULT '', "
    "Genre\tTEXT DEFAULT '', "
    "Album\tTEXT DEFAULT '', "
    "Author\tTEXT DEFAULT '', "
    "Ext\tTEXT DEFAULT '', "
    "UPnPClass\tTEXT DEFAULT ''"
    ");";

constexpr char kCreateResInfo[] =
    "CREATE TABLE ResInfo ("
    "ParentID\tINTEGER, "
    "RealPath\tTEXT DEFAULT '', "
    "VirtualPath\tTEXT DEFAULT '', "
    "ProtocolInfo\tTEXT DEFAULT '', "
    "Size\tTEXT DEFAULT '', "
    "Duration\tTEXT DEFAULT '', "
    "ResolutionX\tTEXT DEFAULT '', "
    "ResolutionY\tTEXT DEFAULT '', "
    "Bitrate\tTEXT DEFAULT '', "
    "BitsPerSample\tTEXT DEFAULT '', "
    "SampleFrequence\tTEXT DEFAULT '', "
    "Ext\tTEXT DEFAULT ''"
    ");";

constexpr const char* kRootContainers[] = {
    "INSERT INTO ObjectInfo(ObjectID, ParentID, Title, Type) VALUES('0', '-1', 'root', "
    "'container');",
    "INSERT INTO ObjectInfo(ObjectID, ParentID, Title, Type) VALUES('1', '0', 'audio', "
    "'container');",
    "INSERT INTO ObjectInfo(ObjectID, ParentID, Title, Type) VALUES('2', '0', 'video', "
    "'container');",
    "INSERT INTO ObjectInfo(ObjectID, ParentID, Title, Type) VALUES('3', '0', 'image', "
    "'container');",
};

// Lookups that browsing, streaming, removals and the watcher make.
constexpr const char* kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS ResInfo_ParentID ON ResInfo(ParentID);",
    "CREATE INDEX IF NOT EXISTS ResInfo_VirtualPath ON ResInfo(VirtualPath);",
    "CREATE INDEX IF NOT EXISTS ObjectInfo_ParentID ON ObjectInfo(ParentID);",
    "CREATE INDEX IF NOT EXISTS ObjectInfo_RealPath ON ObjectInfo(RealPath);",
    "CREATE INDEX IF NOT EXISTS ObjectInfo_FolderPath ON ObjectInfo(FolderPath);",
    "CREATE INDEX IF NOT EXISTS ObjectInfo_RootFolderPath ON ObjectInfo(RootFolderPath);",
    "CREATE INDEX IF NOT EXISTS ObjectInfo_UPnPClass ON ObjectInfo(UPnPClass);",
};

constexpr char kInsertObject[] =
    "INSERT INTO ObjectInfo(ObjectID, ParentID, Title, RootFolderPath, FolderPath, Type, RealPath, "
    "Creator, Artist, Actor, Genre, Album, Author, Ext, UPnPClass) "
    "VALUES(?, ?, ?, ?, ?, 'item', ?, ?, ?, ?, ?, ?, ?, ?, ?);";

constexpr char kInsertResource[] =
    "INSERT INTO ResInfo(ParentID, RealPath, VirtualPath, ProtocolInfo, Size, Duration, "
    "ResolutionX, ResolutionY, Ext) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?);";

// The schema's history. A database carries the version of the last step
// applied to it (PRAGMA user_version; 0 for one written before versions were
// kept, whose tables are those of version 1). Each later step adds tables or
// indexes beside ObjectInfo and ResInfo, which never change shape, and is
// applied with its version mark in one transaction, so that a database is
// either at the old version or the new one. A database of a newer build is
// used as it is: its further tables are left alone.
struct SchemaStep {
  int version;
  std::vector<const char*> statements;
  // Then the full views' containers are filled from the items stored.
  bool fill_views = false;
};

// The texts row of an item whose facts row `new` was just written; its
// ObjectInfo row is written first.
#define ITEM_TEXTS_FROM_FACTS                                                         \
  "INSERT INTO ItemTexts(ObjectID, Title, Creator, Artist, Album, Genre) "            \
  "SELECT new.ObjectID, COALESCE(NULLIF(new.Title, ''), o.Title, ''), "               \
  "COALESCE(NULLIF(new.Artist, ''), new.AlbumArtist, ''), COALESCE(new.Artist, ''), " \
  "COALESCE(new.Album, ''), COALESCE(new.Genre, '') "                                 \
  "FROM ObjectInfo AS o WHERE o.ObjectID = new.ObjectID;"
// The texts rows of the items of ObjectInfo AS o that a WHERE clause after
// it selects, those without facts (of an older build) by their ObjectInfo
// texts.
#define ITEM_TEXTS_OF_OBJECTS                                                                     \
  "INSERT INTO ItemTexts(ObjectID, Title, Creator, Artist, Album, Genre) "                        \
  "SELECT o.ObjectID, COALESCE(NULLIF(f.Title, ''), o.Title, ''), "                               \
  "CASE WHEN f.ObjectID IS NULL THEN COALESCE(o.Creator, '') "                                    \
  "ELSE COALESCE(NULLIF(f.Artist, ''), f.AlbumArtist, '') END, "                                  \
  "CASE WHEN f.ObjectID IS NULL THEN COALESCE(o.Artist, '') ELSE COALESCE(f.Artist, '') END, "   \
  "CASE WHEN f.ObjectID IS NULL THEN COALESCE(o.Album, '') ELSE COALESCE(f.Album, '') END, "     \
  "CASE WHEN f.ObjectID IS NULL THEN COALESCE(o.Genre, '') ELSE COALESCE(f.Genre, '') END "      \
  "FROM ObjectInfo AS o LEFT JOIN ItemFacts AS f ON f.ObjectID = o.ObjectID "
// The date and track keys of an item from its facts row f, as the full
// views present them (cds/cds_properties.cc): a tag's year or month stands
// for its first day; an unknown track is NULL.
#define SORT_KEYS_OF_FACTS                                                              \
  "(CASE length(COALESCE(f.Date, '')) WHEN 4 THEN f.Date || '-01-01' WHEN 7 THEN "      \
  "f.Date || '-01' ELSE COALESCE(f.Date, '') END), NULLIF(f.TrackNumber, '')"
const SchemaStep kSchemaSteps[] = {
    {1, {}},  // ObjectInfo, ResInfo, the root containers and kIndexes
    // The shared folders, remembered as folders: before, a folder was known
    // only through the items found in it.
    {2,
     {"CREATE TABLE IF NOT EXISTS SharedFolders (RootFolderPath TEXT PRIMARY KEY);",
      "INSERT OR IGNORE INTO SharedFolders(RootFolderPath) SELECT RootFolderPath FROM ObjectInfo "
      "WHERE RootFolderPath != '' GROUP BY RootFolderPath ORDER BY MIN(ObjectID);"}},
    // The facts of each item: its format by contents, tags and stream
    // facts, and the files served beside it (subtitles, album art).
    {3,
     {"CREATE TABLE IF NOT EXISTS ItemFacts ("
      "ObjectID INTEGER PRIMARY KEY, Kind TEXT DEFAULT '', UPnPClass TEXT DEFAULT '', "
      "MimeType TEXT DEFAULT '', Profile TEXT DEFAULT '', Container TEXT DEFAULT '', "
      "Title TEXT DEFAULT '', Artist TEXT DEFAULT '', AlbumArtist TEXT DEFAULT '', "
      "Album TEXT DEFAULT '', Genre TEXT DEFAULT '', Composer TEXT DEFAULT '', "
      "Date TEXT DEFAULT '', TrackNumber INTEGER, DiscNumber INTEGER, DurationMs INTEGER, "
      "Bitrate INTEGER, SampleRate INTEGER, Channels INTEGER, BitsPerSample INTEGER, "
      "Width INTEGER, Height INTEGER, FrameRate TEXT DEFAULT '', VideoCodec TEXT DEFAULT '', "
      "AudioCodec TEXT DEFAULT '', DateTaken TEXT DEFAULT '', Orientation INTEGER, "
      "ThumbnailWidth INTEGER, ThumbnailHeight INTEGER, AlbumArt INTEGER);",
      // The full views leave album art pictures out of every list.
      "CREATE INDEX IF NOT EXISTS ItemFacts_AlbumArt ON ItemFacts(AlbumArt);",
      "CREATE TABLE IF NOT EXISTS ItemFiles ("
      "ObjectID INTEGER, Role TEXT DEFAULT '', RealPath TEXT DEFAULT '', "
      "VirtualPath TEXT DEFAULT '', MimeType TEXT DEFAULT '', Language TEXT DEFAULT '', "
      "Width INTEGER, Height INTEGER, Size INTEGER);",
      "CREATE INDEX IF NOT EXISTS ItemFiles_ObjectID ON ItemFiles(ObjectID);",
      "CREATE INDEX IF NOT EXISTS ItemFiles_VirtualPath ON ItemFiles(VirtualPath);",
      "CREATE INDEX IF NOT EXISTS ItemFiles_RealPath ON ItemFiles(RealPath);"}},
    // The containers of the full views (view_tree.h) and the items each
    // holds, kept at every add and removal. A container's UpdateID is the
    // number of the last change of its children, Containers and Items how
    // many of each it holds; "1", "2" and "3" have a row for their UpdateID,
    // with no parent.
    {4,
     {"CREATE TABLE IF NOT EXISTS ViewContainers ("
      "ContainerID TEXT PRIMARY KEY, ParentID TEXT NOT NULL, Title TEXT NOT NULL DEFAULT '', "
      "Class TEXT NOT NULL DEFAULT '', SortKey TEXT NOT NULL DEFAULT '', "
      "UpdateID INTEGER NOT NULL DEFAULT 0, Containers INTEGER NOT NULL DEFAULT 0, "
      "Items INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;",
      "CREATE INDEX IF NOT EXISTS ViewContainers_ParentID ON "
      "ViewContainers(ParentID, SortKey, ContainerID);",
      "CREATE INDEX IF NOT EXISTS ViewContainers_UpdateID ON ViewContainers(UpdateID);",
      "CREATE TABLE IF NOT EXISTS ViewMembers ("
      "ContainerID TEXT NOT NULL, SortKey TEXT NOT NULL, ObjectID INTEGER NOT NULL, "
      "PRIMARY KEY (ContainerID, SortKey, ObjectID)) WITHOUT ROWID;",
      "CREATE INDEX IF NOT EXISTS ViewMembers_ObjectID ON ViewMembers(ObjectID, ContainerID);",
      // "Recently added": the newest items of a kind.
      "CREATE INDEX IF NOT EXISTS ItemFacts_Kind ON ItemFacts(Kind, ObjectID);"},
     true},
    // The texts the full views search most, as they present them (the
    // formulas of cds/cds_properties.cc): each item's title, creator,
    // artist, album and genre in ItemTexts, with an index per text for
    // equality, and a trigram index over them for substrings (ItemSearch,
    // whose texts are those of ItemTexts). Triggers keep both in step with
    // every add and removal.
    {5,
     {"CREATE TABLE IF NOT EXISTS ItemTexts (ObjectID INTEGER PRIMARY KEY, Title TEXT, "
      "Creator TEXT, Artist TEXT, Album TEXT, Genre TEXT);",
      "CREATE INDEX IF NOT EXISTS ItemTexts_Title ON ItemTexts(Title COLLATE NOCASE);",
      "CREATE INDEX IF NOT EXISTS ItemTexts_Creator ON ItemTexts(Creator COLLATE NOCASE);",
      "CREATE INDEX IF NOT EXISTS ItemTexts_Artist ON ItemTexts(Artist COLLATE NOCASE);",
      "CREATE INDEX IF NOT EXISTS ItemTexts_Album ON ItemTexts(Album COLLATE NOCASE);",
      "CREATE INDEX IF NOT EXISTS ItemTexts_Genre ON ItemTexts(Genre COLLATE NOCASE);",
      "CREATE VIRTUAL TABLE IF NOT EXISTS ItemSearch USING fts5(Title, Creator, Artist, Album, "
      "Genre, content = 'ItemTexts', content_rowid = 'ObjectID', tokenize = 'trigram');",
      "CREATE TRIGGER IF NOT EXISTS ItemSearch_Added AFTER INSERT ON ItemTexts BEGIN "
      "INSERT INTO ItemSearch(rowid, Title, Creator, Artist, Album, Genre) VALUES(new.ObjectID, "
      "new.Title, new.Creator, new.Artist, new.Album, new.Genre); END;",
      "CREATE TRIGGER IF NOT EXISTS ItemSearch_Removed AFTER DELETE ON ItemTexts BEGIN "
      "INSERT INTO ItemSearch(ItemSearch, rowid, Title, Creator, Artist, Album, Genre) "
      "VALUES('delete', old.ObjectID, old.Title, old.Creator, old.Artist, old.Album, old.Genre); "
      "END;",
      "CREATE TRIGGER IF NOT EXISTS ItemTexts_FactsAdded AFTER INSERT ON ItemFacts BEGIN "
      "DELETE FROM ItemTexts WHERE ObjectID = new.ObjectID; " ITEM_TEXTS_FROM_FACTS " END;",
      "CREATE TRIGGER IF NOT EXISTS ItemTexts_FactsChanged AFTER UPDATE ON ItemFacts BEGIN "
      "DELETE FROM ItemTexts WHERE ObjectID IN (old.ObjectID, new.ObjectID); "
      ITEM_TEXTS_FROM_FACTS " END;",
      "CREATE TRIGGER IF NOT EXISTS ItemTexts_FactsRemoved AFTER DELETE ON ItemFacts BEGIN "
      "DELETE FROM ItemTexts WHERE ObjectID = old.ObjectID; END;",
      "CREATE TRIGGER IF NOT EXISTS ItemTexts_ItemRemoved AFTER DELETE ON ObjectInfo "
      "WHEN old.Type = 'item' BEGIN DELETE FROM ItemTexts WHERE ObjectID = old.ObjectID; END;",
      // The items already stored, those without facts (of an older build)
      // by their ObjectInfo texts.
      "DELETE FROM ItemTexts;",
      ITEM_TEXTS_OF_OBJECTS "WHERE o.Type = 'item';"}},
    // The keys the full views sort their items by most, for every item
    // they show, by its flat container: the title's in natural order
    // (view_tree.h), dc:date as they present it, the track number; so that
    // a container's items sorted by one of them are read from an index
    // instead of sorted per request. Also how many items each flat
    // container shows (the Items of its ViewContainers row). Triggers on
    // ItemTexts keep them with the texts; the title's key is made by the
    // function natural_sort_key, which the writing connection defines.
    {6,
     {"CREATE TABLE IF NOT EXISTS ItemSortKeys (ObjectID INTEGER PRIMARY KEY, "
      "ParentID TEXT NOT NULL DEFAULT '', Title TEXT NOT NULL DEFAULT '', "
      "Date TEXT COLLATE NOCASE NOT NULL DEFAULT '', Track INTEGER);",
      "CREATE INDEX IF NOT EXISTS ItemSortKeys_Title ON ItemSortKeys(ParentID, Title);",
      // Newest first is the order asked for most: the index holds it, ties
      // in ObjectID order (the rowid that ends every index ascends).
      "CREATE INDEX IF NOT EXISTS ItemSortKeys_Date ON ItemSortKeys(ParentID, Date DESC);",
      "CREATE INDEX IF NOT EXISTS ItemSortKeys_Track ON ItemSortKeys(ParentID, Track);",
      "DELETE FROM ItemSortKeys;",
      "INSERT INTO ItemSortKeys(ObjectID, ParentID, Title, Date, Track) SELECT t.ObjectID, "
      "COALESCE(o.ParentID, ''), natural_sort_key(COALESCE(t.Title, '')), " SORT_KEYS_OF_FACTS
      " FROM ItemTexts AS t JOIN ObjectInfo AS o ON o.ObjectID = t.ObjectID LEFT JOIN ItemFacts "
      "AS f ON f.ObjectID = t.ObjectID WHERE f.AlbumArt IS NOT 1;",
      "CREATE TRIGGER IF NOT EXISTS ItemSortKeys_Added AFTER INSERT ON ItemTexts BEGIN "
      "INSERT OR REPLACE INTO ItemSortKeys(ObjectID, ParentID, Title, Date, Track) SELECT "
      "o.ObjectID, COALESCE(o.ParentID, ''), natural_sort_key(COALESCE(new.Title, '')), "
      SORT_KEYS_OF_FACTS " FROM ObjectInfo AS o LEFT JOIN ItemFacts AS f ON f.ObjectID = "
      "o.ObjectID WHERE o.ObjectID = new.ObjectID AND f.AlbumArt IS NOT 1; END;",
      "CREATE TRIGGER IF NOT EXISTS ItemSortKeys_Removed AFTER DELETE ON ItemTexts BEGIN "
      "DELETE FROM ItemSortKeys WHERE ObjectID = old.ObjectID; END;",
      "CREATE TRIGGER IF NOT EXISTS ItemSortKeys_Counted AFTER INSERT ON ItemSortKeys BEGIN "
      "UPDATE ViewContainers SET Items = Items + 1 WHERE ContainerID = new.ParentID AND "
      "ParentID = ''; END;",
      "CREATE TRIGGER IF NOT EXISTS ItemSortKeys_Uncounted AFTER DELETE ON ItemSortKeys BEGIN "
      "UPDATE ViewContainers SET Items = Items - 1 WHERE ContainerID = old.ParentID AND "
      "ParentID = ''; END;",
      "UPDATE ViewContainers SET Items = (SELECT COUNT(*) FROM ItemSortKeys WHERE "
      "ItemSortKeys.ParentID = ViewContainers.ContainerID) WHERE ParentID = '';",
      // The collation the stored keys were made by (RefreshSortKeysLocked).
      "CREATE TABLE IF NOT EXISTS SortCollation (Name TEXT NOT NULL);"}},
};

// Statements of the item facts tables; a "?" per column.
std::string InsertStatement(const char* table, size_t columns) {
  std::string sql = std::string("INSERT INTO ") + table + " VALUES(";
  for (size_t i = 0; i < columns; ++i) sql += i == 0 ? "?" : ", ?";
  return sql + ");";
}

const std::string kInsertItemFacts = InsertStatement("ItemFacts", kItemFactsColumnCount);
const std::string kInsertItemFile = InsertStatement("ItemFiles", kItemFilesColumnCount);
constexpr const char* kDeleteItemFacts[] = {
    "DELETE FROM ItemFacts WHERE ObjectID = ?;",
    "DELETE FROM ItemFiles WHERE ObjectID = ?;",
};

constexpr char kInsertViewContainer[] =
    "INSERT OR IGNORE INTO ViewContainers(ContainerID, ParentID, Title, Class, SortKey, UpdateID) "
    "VALUES(?, ?, ?, ?, ?, ?);";
constexpr char kInsertViewMember[] =
    "INSERT OR IGNORE INTO ViewMembers(ContainerID, SortKey, ObjectID) VALUES(?, ?, ?);";
constexpr char kTouchViewContainer[] =
    "UPDATE ViewContainers SET UpdateID = ?, Containers = Containers + ?, Items = Items + ? WHERE "
    "ContainerID = ?;";

int NumberOr(const std::string& text, int otherwise) {
  return text.empty() ? otherwise : std::atoi(text.c_str());
}

// What the view tree reads of an item: its ObjectInfo values and its facts
// (a text per kItemFacts... column; empty for an item stored without them,
// whose kind its flat container tells).
ViewItem ViewItemOf(const std::string& parent_id, const std::string& title,
                    const std::string& real_path, const std::string& folder,
                    const std::string& root, const std::vector<std::string>& facts) {
  ViewItem item;
  item.kind = parent_id == "1" ? "audio" : parent_id == "2" ? "video" : "image";
  item.title = title;
  item.file_name = real_path.substr(real_path.rfind('/') + 1);
  item.folder = folder;
  item.root = root;
  if (facts.size() < kItemFactsColumnCount) return item;
  if (!facts[kItemFactsKind].empty()) item.kind = facts[kItemFactsKind];
  if (!facts[kItemFactsTitle].empty()) item.title = facts[kItemFactsTitle];
  item.artist = facts[kItemFactsArtist];
  item.album_artist = facts[kItemFactsAlbumArtist];
  item.album = facts[kItemFactsAlbum];
  item.genre = facts[kItemFactsGenre];
  item.date = !facts[kItemFactsDate].empty() ? facts[kItemFactsDate] : facts[kItemFactsDateTaken];
  item.track = NumberOr(facts[kItemFactsTrackNumber], -1);
  item.disc = NumberOr(facts[kItemFactsDiscNumber], -1);
  item.album_art = facts[kItemFactsAlbumArt] == "1";
  return item;
}

// Adds a change of a container's children to *changes.
void NoteViewChange(std::vector<MediaDatabase::ViewChange>* changes, const std::string& id,
                    int64_t containers, int64_t items) {
  for (MediaDatabase::ViewChange& known : *changes) {
    if (known.id == id) {
      known.containers += containers;
      known.items += items;
      return;
    }
  }
  changes->push_back(MediaDatabase::ViewChange{id, containers, items});
}

// What the view tree reads of stored items: ObjectInfo's values, then the
// facts (from kViewItemFactsAt on).
constexpr char kViewItemColumns[] =
    "SELECT ObjectInfo.ObjectID, ObjectInfo.ParentID, ObjectInfo.Title, ObjectInfo.RealPath, "
    "ObjectInfo.FolderPath, ObjectInfo.RootFolderPath, ItemFacts.* FROM ObjectInfo LEFT JOIN "
    "ItemFacts ON ItemFacts.ObjectID = ObjectInfo.ObjectID";
constexpr size_t kViewItemFactsAt = 6;

constexpr char kNotOpen[] = "database not open";
constexpr int kBusyTimeoutMs = 10000;
// A batch commits after this many items or this long, whichever comes
// first, so that a long walk shows its items as it goes and a crash costs
// little of it.
constexpr int kBatchItems = 256;
constexpr auto kBatchInterval = std::chrono::seconds(1);
// Statement texts kept prepared per connection.
constexpr size_t kMaxCachedStatements = 64;
// Read connections open at most at once.
constexpr size_t kMaxReadConnections = 8;

void RemoveFiles(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) ::unlink(path.c_str());
}

// natural_sort_key(text): the text's key in natural order
// (ViewTree_NaturalKey), long enough that only very long titles share one.
constexpr size_t kMaxTitleKey = 1024;
void NaturalSortKey(sqlite3_context* context, int, sqlite3_value** values) {
  const unsigned char* text = sqlite3_value_text(values[0]);
  if (text == nullptr) {
    sqlite3_result_text(context, "", 0, SQLITE_STATIC);
    return;
  }
  const std::string key = ViewTree_NaturalKey(
      std::string_view(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(sqlite3_value_bytes(values[0]))),
      kMaxTitleKey);
  sqlite3_result_text(context, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
}

// Why SQLite refused: a full disk in words a summary can count, anything
// else in SQLite's own.
std::string RefusalText(int rc, const char* message) {
  if ((rc & 0xFF) == SQLITE_FULL) return "disk full";
  return message != nullptr ? message : sqlite3_errstr(rc);
}

// The texts of an item as they are stored: whatever a file's name or tags
// held, well-formed UTF-8 that XML can carry. Paths keep their bytes.
void MakeTextsStorable(ItemRows* item) {
  for (std::string* text :
       {&item->parent_id, &item->title, &item->creator, &item->artist, &item->actor, &item->genre,
        &item->album, &item->author, &item->ext, &item->upnp_class}) {
    if (!IsXmlText(*text)) *text = ToXmlText(*text);
  }
  for (ItemRows::Resource& res : item->resources) {
    for (std::string* text : {&res.virtual_path, &res.protocol_info, &res.size, &res.duration,
                              &res.resolution_x, &res.resolution_y, &res.ext}) {
      if (!IsXmlText(*text)) *text = ToXmlText(*text);
    }
  }
}

}  // namespace

// A statement is in the map while idle and taken out while a thread runs
// it, so that two threads never step the same one; a second thread running
// the same text meanwhile prepares its own.
struct MediaDatabase::StatementCache {
  QeshMutex mutex{QeshLockRank::kLibraryStatements};
  std::unordered_map<std::string, sqlite3_stmt*> idle;

  ~StatementCache() { Clear(); }

  void Clear() {
    // Finalized outside our lock: finalizing takes the connection's lock,
    // which statement runs hold while they take ours.
    std::unordered_map<std::string, sqlite3_stmt*> statements;
    {
      std::lock_guard<QeshMutex> guard(mutex);
      statements.swap(idle);
    }
    for (auto& entry : statements) sqlite3_finalize(entry.second);
  }

  // The statement of sql on db with params bound, kept or newly prepared.
  // Hand it back with Release once done.
  Status Take(sqlite3* db, const std::string& sql, const std::vector<std::string>& params,
              sqlite3_stmt** out) {
    *out = nullptr;
    if (db == nullptr) return Status::Error(kNotOpen);
    sqlite3_stmt* stmt = nullptr;
    {
      std::lock_guard<QeshMutex> guard(mutex);
      auto it = idle.find(sql);
      if (it != idle.end()) {
        stmt = it->second;
        idle.erase(it);
      }
    }
    if (stmt == nullptr) {
      int rc = sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()) + 1,
                                  SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
      if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return Status::Error(sqlite3_errmsg(db));
      }
      if (stmt == nullptr) return Status::Error("no statement in the text");  // blanks or a comment
    }
    for (size_t i = 0; i < params.size(); ++i) {
      int rc = sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].data(),
                                 static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
      if (rc != SQLITE_OK) {
        Status error = Status::Error(sqlite3_errstr(rc));
        Release(sql, stmt);
        return error;
      }
    }
    *out = stmt;
    return Status::Ok();
  }

  void Release(const std::string& sql, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    {
      std::lock_guard<QeshMutex> guard(mutex);
      // Texts made up on the fly must not pile up.
      if (idle.size() < kMaxCachedStatements && idle.emplace(sql, stmt).second) return;
    }
    sqlite3_finalize(stmt);
  }
};

struct MediaDatabase::ReadConnection {
  sqlite3* db = nullptr;
  int number = 0;  // in opening order
  StatementCache statements;

  ~ReadConnection() {
    statements.Clear();
    sqlite3_close_v2(db);
  }
};

thread_local MediaDatabase::PinnedRead MediaDatabase::pinned_read_;

namespace {
// The view containers this thread changed under the write lock, handed to
// the database's list of changes once the lock is let go (ChangesNotice).
thread_local std::vector<std::pair<std::string, int64_t>> t_view_changes;
}  // namespace

namespace {

// Runs stmt to its end, appending its rows. *rows keeps only what it had
// should a step fail.
Status StepRows(sqlite3* db, sqlite3_stmt* stmt, DBRows* rows) {
  const size_t rows_before = rows->size();
  const int columns = sqlite3_column_count(stmt);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    DBRow row;
    row.reserve(static_cast<size_t>(columns));
    for (int i = 0; i < columns; ++i) {
      const unsigned char* text = sqlite3_column_text(stmt, i);
      int size = sqlite3_column_bytes(stmt, i);
      row.emplace_back(text != nullptr ? std::string(reinterpret_cast<const char*>(text),
                                                     static_cast<size_t>(size))
                                       : std::string());
    }
    rows->push_back(std::move(row));
  }
  if (rc == SQLITE_DONE) return Status::Ok();
  rows->resize(rows_before);
  return Status::Error(sqlite3_errmsg(db));
}

}  // namespace

MediaDatabase::MediaDatabase(std::string path)
    : path_(std::move(path)), write_statements_(std::make_unique<StatementCache>()) {
  // SQLite's memory statistics take one process-wide lock on every
  // allocation, which readers on several threads would queue on. Only
  // possible before SQLite's first use; later it is refused and harmless.
  static std::once_flag no_memory_statistics;
  std::call_once(no_memory_statistics, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

MediaDatabase::~MediaDatabase() {
  std::lock_guard<QeshMutex> guard(write_mutex_);
  CommitBatchLocked();
  CloseLocked();
}

void MediaDatabase::CloseLocked() {
  open_ = false;
  {
    std::lock_guard<QeshMutex> guard(readers_mutex_);
    idle_readers_.clear();
    readers_.clear();
  }
  write_statements_->Clear();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

Status MediaDatabase::ExecuteFixed(const char* sql) {
  if (db_ == nullptr) return Status::Error(kNotOpen);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  Status result = rc == SQLITE_OK ? Status::Ok() : Status::Error(RefusalText(rc, message));
  sqlite3_free(message);
  return result;
}

Status MediaDatabase::Open() {
  ChangesNotice notice(this);
  std::lock_guard<QeshMutex> guard(write_mutex_);
  if (db_ != nullptr) return Status::Ok();
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    Status error = Status::Error(db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return error;
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // The triggers that keep the sort keys call it (schema version 6).
  sqlite3_create_function_v2(db_, "natural_sort_key", 1,
                             SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                             NaturalSortKey, nullptr, nullptr, nullptr);
  // Write-ahead logging lets the readers (browsing, streaming) go on while a
  // file is being added; NORMAL sync keeps every commit atomic across crashes.
  ExecuteFixed("PRAGMA journal_mode=WAL;");
  ExecuteFixed("PRAGMA synchronous=NORMAL;");
  // The journal of each add's savepoint and of statements that run
  // triggers stays in memory rather than in temporary files.
  ExecuteFixed("PRAGMA temp_store=MEMORY;");

  // The tables and the root containers appear together or not at all. On
  // every start after the first the tables exist and their statements fail
  // harmlessly; only a new ResInfo table means a new database.
  ExecuteFixed("BEGIN IMMEDIATE;");
  ExecuteFixed(kCreateObjectInfo);
  if (ExecuteFixed(kCreateResInfo)) {
    for (const char* insert : kRootContainers) ExecuteFixed(insert);
  }
  for (const char* index : kIndexes) ExecuteFixed(index);
  ExecuteFixed("COMMIT;");
  Status upgraded = UpgradeSchemaLocked();
  if (upgraded) {
    // Lists whose keys cannot be made again keep the order they had: no
    // reason to refuse the library; the next start tries again.
    Status refreshed = RefreshSortKeysLocked();
    if (!refreshed) LibraryDiagnostic("[MediaDatabase::Open] %s", refreshed.reason().c_str());
  }
  if (!upgraded) {
    CloseLocked();
    return Status::Error("cannot upgrade the database: " + upgraded.reason());
  }

  DBRows rows;
  Status counted = Query("SELECT MAX(ObjectID) FROM ObjectInfo", {}, &rows);
  if (!counted) {
    CloseLocked();
    return Status::Error("cannot count the objects: " + counted.reason());
  }
  int max_id = 3;  // the root containers, should the table have lost them
  if (!rows.empty() && !rows[0].empty() && !rows[0][0].empty()) {
    max_id = std::max(3, std::atoi(rows[0][0].c_str()));
  }
  next_object_id_ = max_id + 1;
  rows.clear();
  if (Query("SELECT MAX(UpdateID) FROM ViewContainers", {}, &rows) && !rows.empty() &&
      !rows[0].empty()) {
    view_change_ = std::atoll(rows[0][0].c_str());
  }
  open_ = true;
  return Status::Ok();
}

int MediaDatabase::SchemaVersionLocked() {
  sqlite3_stmt* stmt = nullptr;
  int version = -1;
  if (sqlite3_prepare_v2(db_, "PRAGMA user_version;", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    version = sqlite3_column_int(stmt, 0);
  }
  sqlite3_finalize(stmt);
  return version;
}

Status MediaDatabase::UpgradeSchemaLocked() {
  int version = SchemaVersionLocked();
  if (version < 0) return Status::Error(sqlite3_errmsg(db_));
  for (const SchemaStep& step : kSchemaSteps) {
    if (step.version <= version) continue;
    Status applied = ExecuteFixed("BEGIN IMMEDIATE;");
    for (const char* statement : step.statements) {
      if (!applied) break;
      applied = ExecuteFixed(statement);
    }
    if (applied && step.fill_views) applied = FillViewsLocked();
    if (applied) {
      const std::string mark = "PRAGMA user_version=" + std::to_string(step.version) + ";";
      applied = ExecuteFixed(mark.c_str());
    }
    if (applied) applied = ExecuteFixed("COMMIT;");
    if (!applied) {
      ExecuteFixed("ROLLBACK;");
      return Status::Error("schema version " + std::to_string(step.version) + ": " +
                           applied.reason());
    }
    version = step.version;
  }
  return Status::Ok();
}

Status MediaDatabase::RefreshSortKeysLocked() {
  const std::string collation = ViewTree_CollationName();
  DBRows rows;
  Status result = QueryLocked("SELECT Name FROM SortCollation;", {}, &rows);
  if (!result) return Status::Error("sort keys: " + result.reason());
  if (rows.size() == 1 && !rows[0].empty() && rows[0][0] == collation) return Status::Ok();
  // The views are placed anew from the stored items; each container keeps
  // its UpdateID, raised by one since the order of its children may differ.
  result = ExecuteFixed("BEGIN IMMEDIATE;");
  for (const char* statement :
       {"UPDATE ItemSortKeys SET Title = natural_sort_key(COALESCE((SELECT Title FROM ItemTexts "
        "WHERE ItemTexts.ObjectID = ItemSortKeys.ObjectID), ''));",
        "DROP TABLE IF EXISTS temp.KeptUpdateIDs;",
        "CREATE TEMP TABLE KeptUpdateIDs AS SELECT ContainerID, UpdateID FROM ViewContainers;",
        "DELETE FROM ViewMembers;", "DELETE FROM ViewContainers;"}) {
    if (result) result = ExecuteFixed(statement);
  }
  if (result) result = FillViewsLocked();
  for (const char* statement :
       {"UPDATE ViewContainers SET UpdateID = 1 + (SELECT k.UpdateID FROM temp.KeptUpdateIDs AS k "
        "WHERE k.ContainerID = ViewContainers.ContainerID) WHERE ContainerID IN "
        "(SELECT ContainerID FROM temp.KeptUpdateIDs);",
        "UPDATE ViewContainers SET Items = (SELECT COUNT(*) FROM ItemSortKeys WHERE "
        "ItemSortKeys.ParentID = ViewContainers.ContainerID) WHERE ParentID = '';",
        "DROP TABLE temp.KeptUpdateIDs;", "DELETE FROM SortCollation;"}) {
    if (result) result = ExecuteFixed(statement);
  }
  if (result) result = ExecuteLocked("INSERT INTO SortCollation(Name) VALUES(?);", {collation});
  if (result) result = ExecuteFixed("COMMIT;");
  if (!result) {
    ExecuteFixed("ROLLBACK;");
    return Status::Error("sort keys: " + result.reason());
  }
  return Status::Ok();
}

int MediaDatabase::schema_version() {
  std::lock_guard<QeshMutex> guard(write_mutex_);
  return db_ != nullptr ? SchemaVersionLocked() : -1;
}

MediaDatabase::ReadConnection* MediaDatabase::AcquireReader() {
  std::unique_lock<QeshMutex> guard(readers_mutex_);
  for (;;) {
    if (readers_failed_ || db_ == nullptr) return nullptr;
    if (!idle_readers_.empty()) {
      ReadConnection* reader = idle_readers_.back();
      idle_readers_.pop_back();
      return reader;
    }
    if (readers_.size() < kMaxReadConnections) break;
    reader_released_.wait(guard);
  }
  // Each connection serves one thread at a time, so SQLite's own locking
  // of every call is not needed.
  auto reader = std::make_unique<ReadConnection>();
  reader->number = static_cast<int>(readers_.size()) + 1;
  if (sqlite3_open_v2(path_.c_str(), &reader->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    readers_failed_ = true;
    return nullptr;
  }
  sqlite3_busy_timeout(reader->db, kBusyTimeoutMs);
  readers_.push_back(std::move(reader));
  return readers_.back().get();
}

void MediaDatabase::ReleaseReader(ReadConnection* reader) {
  {
    std::lock_guard<QeshMutex> guard(readers_mutex_);
    idle_readers_.push_back(reader);
  }
  reader_released_.notify_one();
}

void MediaDatabase::ReleaseIdleMemory() {
  // Under the lock, no thread takes an idle connection meanwhile, and none
  // is closed.
  std::lock_guard<QeshMutex> guard(readers_mutex_);
  for (ReadConnection* reader : idle_readers_) sqlite3_db_release_memory(reader->db);
}

MediaDatabase::ReadConnection* MediaDatabase::PinnedReader() const {
  return pinned_read_.database == this ? pinned_read_.connection : nullptr;
}

MediaDatabase::ReadScope::ReadScope(MediaDatabase* database) : database_(database) {
  // Nested, or inside a scope of another database: the outer scope keeps its pin.
  if (database_ == nullptr || pinned_read_.database != nullptr) return;
  ReadConnection* reader = database_->AcquireReader();
  if (reader == nullptr) return;
  pinned_read_ = {database_, reader};
  pinned_ = true;
}

MediaDatabase::ReadScope::~ReadScope() {
  if (!pinned_) return;
  ReadConnection* reader = pinned_read_.connection;
  pinned_read_ = {};
  database_->ReleaseReader(reader);
}

std::string MediaDatabase::ReadVersion() {
  ReadScope scope(this);
  ReadConnection* reader = PinnedReader();
  DBRows rows;
  Query("PRAGMA data_version;", {}, &rows);
  std::string version = std::to_string(reader != nullptr ? reader->number : 0) + ":";
  if (!rows.empty() && !rows[0].empty()) version += rows[0][0];
  return version + ":" + std::to_string(next_object_id());
}

Status MediaDatabase::Query(const std::string& sql, const std::vector<std::string>& params,
                            DBRows* rows) {
  ReadConnection* pinned = PinnedReader();
  ReadConnection* reader = pinned != nullptr ? pinned : AcquireReader();
  sqlite3* db = reader != nullptr ? reader->db : db_;
  StatementCache* cache = reader != nullptr ? &reader->statements : write_statements_.get();
  sqlite3_stmt* stmt = nullptr;
  Status result = cache->Take(db, sql, params, &stmt);
  if (result) {
    result = StepRows(db, stmt, rows);
    cache->Release(sql, stmt);
  }
  if (reader != nullptr && reader != pinned) ReleaseReader(reader);
  return result;
}

Status MediaDatabase::Execute(const std::string& sql, const std::vector<std::string>& params) {
  // Statements of other threads must not land inside an add's transaction.
  std::lock_guard<QeshMutex> guard(write_mutex_);
  CommitBatchLocked();
  return ExecuteLocked(sql, params);
}

Status MediaDatabase::ExecuteLocked(const std::string& sql,
                                    const std::vector<std::string>& params) {
  if (db_ == nullptr) return Status::Error(kNotOpen);
  // The connection's error text is only meaningful while no other thread
  // uses the connection.
  sqlite3_mutex* mutex = sqlite3_db_mutex(db_);
  sqlite3_mutex_enter(mutex);
  sqlite3_stmt* stmt = nullptr;
  Status result = write_statements_->Take(db_, sql, params, &stmt);
  if (result) {
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
      result = Status::Error(RefusalText(rc, sqlite3_errmsg(db_)));
    }
    write_statements_->Release(sql, stmt);
  }
  sqlite3_mutex_leave(mutex);
  return result;
}

MediaDatabase::AddBatch::~AddBatch() { database_->EndBatch(); }

int MediaDatabase::AddBatch::End(std::string* reason) {
  database_->EndBatch();
  std::lock_guard<QeshMutex> guard(database_->write_mutex_);
  if (reason != nullptr) *reason = lost_reason_;
  return lost_;
}

void MediaDatabase::EndBatch() {
  std::lock_guard<QeshMutex> guard(write_mutex_);
  CommitBatchLocked();
}

void MediaDatabase::CommitBatchLocked() {
  if (!batch_open_) return;
  Status committed = ExecuteFixed("COMMIT;");
  if (!committed) {
    LibraryDiagnostic("[CDBManager::AddFile] %s", committed.reason().c_str());
    ExecuteFixed("ROLLBACK;");
    DropBatchLocked(committed.reason());
    return;
  }
  batch_open_ = false;
  for (AddBatch* owner : batch_owners_) owner->pending_ = 0;
  batch_owners_.clear();
  batch_items_ = 0;
  batch_files_.clear();
}

void MediaDatabase::DropBatchLocked(const std::string& reason) {
  batch_open_ = false;
  RemoveFiles(batch_files_);
  for (AddBatch* owner : batch_owners_) {
    owner->lost_ += owner->pending_;
    owner->pending_ = 0;
    owner->lost_reason_ = reason;
  }
  batch_owners_.clear();
  batch_items_ = 0;
  batch_files_.clear();
}

Status MediaDatabase::AddItem(const ItemFiller& fill, AddBatch* batch) {
  ChangesNotice notice(this);
  std::lock_guard<QeshMutex> guard(write_mutex_);
  const int object_id = next_object_id_.load();
  const std::string id = std::to_string(object_id);
  ItemRows item;
  fill(object_id, &item);
  MakeTextsStorable(&item);

  Status result;
  bool in_savepoint = false;
  if (batch != nullptr) {
    if (!batch_open_) {
      result = ExecuteFixed("BEGIN IMMEDIATE;");
      batch_open_ = result.ok();
      batch_started_ = std::chrono::steady_clock::now();
    }
    if (result) result = ExecuteFixed("SAVEPOINT add_file;");
    in_savepoint = result.ok();
  } else {
    // A single add is committed at once, so the open batch goes first.
    CommitBatchLocked();
    result = ExecuteFixed("BEGIN IMMEDIATE;");
  }
  if (result) {
    result = ExecuteLocked(kInsertObject, {id, item.parent_id, item.title, item.root_folder_path,
                                           item.folder_path, item.real_path, item.creator,
                                           item.artist, item.actor, item.genre, item.album,
                                           item.author, item.ext, item.upnp_class});
  }
  for (const ItemRows::Resource& res : item.resources) {
    if (!result) break;
    result = ExecuteLocked(kInsertResource,
                           {id, res.real_path, res.virtual_path, res.protocol_info, res.size,
                            res.duration, res.resolution_x, res.resolution_y, res.ext});
  }
  if (result) result = InsertItemFactsLocked(id, item);
  const int64_t change = view_change_ + 1;
  if (result) {
    result = InsertItemViewsLocked(
        id,
        ViewItemOf(item.parent_id, item.title, item.real_path, item.folder_path,
                   item.root_folder_path, item.facts),
        change);
  }
  if (result) result = ExecuteFixed(batch != nullptr ? "RELEASE add_file;" : "COMMIT;");
  if (!result) {
    // Nothing of the item may stay behind: no row without the others.
    RemoveFiles(item.files);
    if (batch == nullptr) {
      ExecuteFixed("ROLLBACK;");
    } else if (in_savepoint) {
      ExecuteFixed("ROLLBACK TO add_file;");
      ExecuteFixed("RELEASE add_file;");
      // Some errors (a full disk, I/O) take back the whole transaction,
      // and with it the batch's earlier items.
      if (sqlite3_get_autocommit(db_) != 0) DropBatchLocked(result.reason());
    } else if (batch_open_ && sqlite3_get_autocommit(db_) != 0) {
      DropBatchLocked(result.reason());
    }
    return result;
  }
  ++next_object_id_;
  view_change_ = change;
  if (batch != nullptr) {
    batch_files_.insert(batch_files_.end(), item.files.begin(), item.files.end());
    if (batch->pending_++ == 0) batch_owners_.push_back(batch);
    if (++batch_items_ >= kBatchItems ||
        std::chrono::steady_clock::now() - batch_started_ >= kBatchInterval) {
      CommitBatchLocked();
    }
  }
  return Status::Ok();
}

Status MediaDatabase::InsertItemFactsLocked(const std::string& id, const ItemRows& item) {
  auto insert = [&](const std::string& sql, std::vector<std::string> row, size_t columns) {
    row.resize(columns);
    row[0] = id;
    return ExecuteLocked(sql, row);
  };
  Status result;
  if (!item.facts.empty()) result = insert(kInsertItemFacts, item.facts, kItemFactsColumnCount);
  for (const std::vector<std::string>& file : item.item_files) {
    if (result) result = insert(kInsertItemFile, file, kItemFilesColumnCount);
  }
  return result;
}

Status MediaDatabase::QueryLocked(const char* sql, const std::vector<std::string>& params,
                                  DBRows* rows) {
  if (db_ == nullptr) return Status::Error(kNotOpen);
  sqlite3_stmt* stmt = nullptr;
  Status result = write_statements_->Take(db_, sql, params, &stmt);
  if (result) {
    result = StepRows(db_, stmt, rows);
    write_statements_->Release(sql, stmt);
  }
  return result;
}

Status MediaDatabase::DeleteItemFactsLocked(const std::string& id) {
  Status result;
  for (const char* remove : kDeleteItemFacts) {
    if (result) result = ExecuteLocked(remove, {id});
  }
  return result;
}

namespace {

constexpr char kResourcesOfItem[] =
    "SELECT ParentID, RealPath, VirtualPath FROM ResInfo WHERE ParentID = ?;";

void AppendResources(const DBRows& rows, std::vector<RemovedResource>* resources) {
  if (resources == nullptr) return;
  for (const DBRow& row : rows) {
    if (row.size() >= 3) resources->push_back(RemovedResource{row[0], row[1], row[2]});
  }
}

// "<folder>/" and the first text after every path below it: a byte-wise
// range of the paths below folder ('0' follows '/').
std::vector<std::string> BelowRange(std::string_view folder) {
  std::string base(folder == "/" ? "" : folder);
  return {base + "/", base + "0"};
}

}  // namespace

Status MediaDatabase::RemoveItem(const char* lookup_sql, std::string_view key, bool* found,
                                 std::vector<RemovedResource>* resources) {
  *found = false;
  ChangesNotice notice(this);
  std::lock_guard<QeshMutex> guard(write_mutex_);
  if (db_ == nullptr) return Status::Error(kNotOpen);
  CommitBatchLocked();
  // The lookup runs on the writing connection so that it sees the adds that
  // just committed and cannot race with another removal.
  DBRows rows;
  Status looked_up = QueryLocked(lookup_sql, {std::string(key)}, &rows);
  if (!looked_up) return looked_up;
  if (rows.empty() || rows[0].empty() || rows[0][0].empty()) return Status::Ok();
  *found = true;
  const std::string& id = rows[0][0];
  DBRows removed;
  QueryLocked(kResourcesOfItem, {id}, &removed);
  ExecuteFixed("BEGIN IMMEDIATE;");
  std::string errors;
  const int64_t change = ++view_change_;
  if (Status removed = RemoveItemViewsLocked("SELECT ?", {id}, change); !removed) {
    errors += removed.reason();
  }
  for (const char* remove :
       {"DELETE FROM ResInfo WHERE ParentID = ?;", "DELETE FROM ObjectInfo WHERE ObjectID = ?;"}) {
    Status deleted = ExecuteLocked(remove, {id});
    if (!deleted) errors += (errors.empty() ? "" : "\n") + deleted.reason();
  }
  if (Status deleted = DeleteItemFactsLocked(id); !deleted) {
    errors += (errors.empty() ? "" : "\n") + deleted.reason();
  }
  Status committed = ExecuteFixed("COMMIT;");
  if (!committed) {
    ExecuteFixed("ROLLBACK;");
    errors += (errors.empty() ? "" : "\n") + committed.reason();
  } else if (errors.empty()) {
    AppendResources(removed, resources);
  }
  return errors.empty() ? Status::Ok() : Status::Error(errors);
}

Status MediaDatabase::HasItemAt(std::string_view real_path, bool* found) {
  *found = false;
  std::lock_guard<QeshMutex> guard(write_mutex_);
  if (db_ == nullptr) return Status::Error(kNotOpen);
  DBRows rows;
  Status result = QueryLocked(
      "SELECT 1 FROM ObjectInfo WHERE RealPath = ? AND Type = 'item' LIMIT 1;",
      {std::string(real_path)}, &rows);
  *found = result.ok() && !rows.empty();
  return result;
}

Status MediaDatabase::RemoveItemByPath(std::string_view real_path, bool* found,
                                       std::vector<RemovedResource>* resources) {
  return RemoveItem("SELECT ObjectID FROM ObjectInfo WHERE RealPath = ?;", real_path, found,
                    resources);
}

Status MediaDatabase::RemoveItemByObjectID(std::string_view object_id, bool* found,
                                           std::vector<RemovedResource>* resources) {
  // Only items: removing a root container would leave the library without
  // it for good, since the roots are only made with a new database.
  return RemoveItem("SELECT ObjectID FROM ObjectInfo WHERE ObjectID = ? AND Type = 'item';",
                    object_id, found, resources);
}

Status MediaDatabase::RemoveItemsLocked(const char* select_ids_sql,
                                        const std::vector<std::string>& params, int* removed,
                                        std::vector<RemovedResource>* resources) {
  *removed = 0;
  if (db_ == nullptr) return Status::Error(kNotOpen);
  CommitBatchLocked();
  const std::string ids = std::string("(") + select_ids_sql + ")";
  DBRows gone;
  Status result = ExecuteFixed("BEGIN IMMEDIATE;");
  if (result) {
    result = QueryLocked(("SELECT ParentID, RealPath, VirtualPath FROM ResInfo WHERE ParentID IN " +
                          ids + ";").c_str(),
                         params, &gone);
  }
  if (result) {
    result = RemoveItemViewsLocked(select_ids_sql, params, ++view_change_);
  }
  for (const char* table :
       {"ResInfo WHERE ParentID", "ItemFacts WHERE ObjectID", "ItemFiles WHERE ObjectID"}) {
    if (!result) break;
    result = ExecuteLocked(std::string("DELETE FROM ") + table + " IN " + ids + ";", params);
  }
  if (result) {
    result = ExecuteLocked("DELETE FROM ObjectInfo WHERE ObjectID IN " + ids + ";", params);
  }
  const int changes = result ? sqlite3_changes(db_) : 0;
  if (result) result = ExecuteFixed("COMMIT;");
  if (!result) {
    ExecuteFixed("ROLLBACK;");
    return result;
  }
  *removed = changes;
  AppendResources(gone, resources);
  return Status::Ok();
}

Status MediaDatabase::RemoveItemsOfRoot(std::string_view root, int* removed,
                                        std::vector<RemovedResource>* resources) {
  ChangesNotice notice(this);
  std::lock_guard<QeshMutex> guard(write_mutex_);
  return RemoveItemsLocked(
      "SELECT ObjectID FROM ObjectInfo WHERE Type = 'item' AND RootFolderPath = ?",
      {std::string(root)}, removed, resources);
}

Status MediaDatabase::RemoveItemsBelow(std::string_view folder, int* removed,
                                       std::vector<RemovedResource>* resources) {
  *removed = 0;
  ChangesNotice notice(this);
  std::lock_guard<QeshMutex> guard(write_mutex_);
  // Most removed paths are files without an item: no write for them.
  DBRows any;
  Status looked_up = QueryLocked(
      "SELECT 1 FROM ObjectInfo WHERE Type = 'item' AND RealPath >= ? AND RealPath < ? LIMIT 1;",
      BelowRange(folder), &any);
  if (!looked_up || any.empty()) return looked_up;
  return RemoveItemsLocked(
      "SELECT ObjectID FROM ObjectInfo WHERE Type = 'item' AND RealPath >= ? AND RealPath < ?",
      BelowRange(folder), removed, resources);
}

Status MediaDatabase::MoveItem(std::string_view old_path, std::string_view new_path,
                               std::string_view old_title, std::string_view new_title,
                               std::string_view root, bool* found,
                               std::vector<RemovedResource>* replaced) {
  *found = false;
  ChangesNotice notice(this);
  std::lock_guard<QeshMutex> guard(write_mutex_);
  if (db_ == nullptr) return Status::Error(kNotOpen);
  CommitBatchLocked();
  DBRows rows;
  Status result = QueryLocked("SELECT ObjectID FROM ObjectInfo WHERE RealPath = ? AND Type = 'item';",
                              {std::string(old_path)}, &rows);
  if (!result) return result;
  if (rows.empty() || rows[0].empty()) return Status::Ok();
  *found = true;
  const std::string id = rows[0][0];
  const std::string new_real(new_path);
  std::string folder, name;
  SplitPath(new_real, &folder, &name);
  const std::string stored_old_title = ToXmlText(old_title);
  const std::string stored_title = ToXmlText(new_title);

  // A file that the move replaced is gone.
  DBRows others;
  result = QueryLocked("SELECT ObjectID FROM ObjectInfo WHERE RealPath = ? AND ObjectID != ?;",
                       {new_real, id}, &others);
  for (const DBRow& other : others) {
    if (!result) break;
    int one = 0;
    result = RemoveItemsLocked("SELECT ObjectID FROM ObjectInfo WHERE ObjectID = ?", {other[0]},
                               &one, replaced);
  }
  if (result) result = ExecuteFixed("BEGIN IMMEDIATE;");
  if (result) {
    result = ExecuteLocked(
        "UPDATE ResInfo SET RealPath = ? WHERE ParentID = ? AND RealPath = ?;",
        {new_real, id, std::string(old_path)});
  }
  if (result) {
    result = ExecuteLocked(
        "UPDATE ObjectInfo SET RealPath = ?, FolderPath = ?, RootFolderPath = ?, "
        "Title = CASE WHEN Title = ? THEN ? ELSE Title END WHERE ObjectID = ?;",
        {new_real, folder, std::string(root), stored_old_title, stored_title, id});
  }
  // Its title may have changed with its name: its texts and sort keys follow.
  if (result) result = ExecuteLocked("DELETE FROM ItemTexts WHERE ObjectID = ?;", {id});
  if (result) result = ExecuteLocked(ITEM_TEXTS_OF_OBJECTS "WHERE o.ObjectID = ?;", {id});
  // Its folder, and with it its place in the folder views, changed.
  if (result) result = ReplaceItemViewsLocked("SELECT ?", {id}, ++view_change_);
  if (result) result = ExecuteFixed("COMMIT;");
  if (!result) ExecuteFixed("ROLLBACK;");
  return result;
}

Status MediaDatabase::MoveItemsBelow(std::string_view old_folder, std::string_view new_folder,
                                     std::string_view root, int* moved) {
  *moved = 0;
  ChangesNotice notice(this);
  std::lock_guard<QeshMutex> guard(write_mutex_);
  if (db_ == nullptr) return Status::Error(kNotOpen);
  DBRows rows;
  Status result = QueryLocked(
      "SELECT ObjectID, RealPath, FolderPath FROM ObjectInfo WHERE Type = 'item' AND "
      "RealPath >= ? AND RealPath < ?;",
      BelowRange(old_folder), &rows);
  if (!result || rows.empty()) return result;
  CommitBatchLocked();
  // Paths are changed byte by byte here: SQLite's text functions count
  // characters, and a path need not be UTF-8.
  auto moved_path = [&](const std::string& path) {
    return std::string(new_folder) + path.substr(old_folder.size());
  };
  result = ExecuteFixed("BEGIN IMMEDIATE;");
  for (const DBRow& row : rows) {
    if (!result) break;
    if (row.size() < 3) continue;
    const std::string real = moved_path(row[1]);
    const std::string folder =
        IsPathWithin(row[2], old_folder) ? moved_path(row[2]) : row[2];
    result = ExecuteLocked("UPDATE ResInfo SET RealPath = ? WHERE ParentID = ? AND RealPath = ?;",
                           {real, row[0], row[1]});
    if (result) {
      result = ExecuteLocked(
          "UPDATE ObjectInfo SET RealPath = ?, FolderPath = ?, RootFolderPath = ? "
          "WHERE ObjectID = ?;",
          {real, folder, std::string(root), row[0]});
    }
  }
  // Subtitles beside the moved videos move with them.
  DBRows side_files;
  if (result) {
    result = QueryLocked(
        "SELECT rowid, RealPath FROM ItemFiles WHERE RealPath >= ? AND RealPath < ?;",
        BelowRange(old_folder), &side_files);
  }
  for (const DBRow& row : side_files) {
    if (!result) break;
    if (row.size() < 2) continue;
    result = ExecuteLocked("UPDATE ItemFiles SET RealPath = ? WHERE rowid = ?;",
                           {moved_path(row[1]), row[0]});
  }
  if (result) {
    const std::vector<std::string> range = BelowRange(new_folder);
    result = ReplaceItemViewsLocked(
        "SELECT ObjectID FROM ObjectInfo WHERE Type = 'item' AND RealPath >= ? AND RealPath < ?",
        range, ++view_change_);
  }
  if (result) result = ExecuteFixed("COMMIT;");
  if (!result) {
    ExecuteFixed("ROLLBACK;");
    return result;
  }
  *moved = static_cast<int>(rows.size());
  return Status::Ok();
}

Status MediaDatabase::RecordSharedFolder(std::string_view root) {
  return Execute("INSERT OR IGNORE INTO SharedFolders(RootFolderPath) VALUES(?);",
                 {std::string(root)});
}

Status MediaDatabase::ForgetSharedFolder(std::string_view root) {
  return Execute("DELETE FROM SharedFolders WHERE RootFolderPath = ?;", {std::string(root)});
}

Status MediaDatabase::SharedFolderPaths(std::vector<std::string>* roots) {
  DBRows rows;
  Status read = Query("SELECT RootFolderPath FROM SharedFolders ORDER BY rowid;", {}, &rows);
  for (const DBRow& row : rows) {
    if (!row.empty() && !row[0].empty()) roots->push_back(row[0]);
  }
  return read;
}

Status MediaDatabase::InsertItemViewsLocked(const std::string& id, const ViewItem& item,
                                            int64_t change) {
  const std::string change_text = std::to_string(change);
  // The containers whose children change, with how many containers and
  // items they gain.
  std::vector<ViewChange> changes;
  Status result;
  for (const ViewPlacement& place : ViewTree_Place(item)) {
    for (const ViewContainer& c : place.path) {
      if (!result) return result;
      result = ExecuteLocked(kInsertViewContainer,
                             {c.id, c.parent_id, c.title, c.upnp_class, c.sort_key, change_text});
      if (result && sqlite3_changes(db_) > 0) NoteViewChange(&changes, c.parent_id, 1, 0);
    }
    if (!result || place.path.empty()) continue;
    result = ExecuteLocked(kInsertViewMember, {place.path.back().id, place.sort_key, id});
    if (result) NoteViewChange(&changes, place.path.back().id, 0, sqlite3_changes(db_));
  }
  if (!item.album_art) {
    for (const std::string& container : ViewTree_ContainersOfKind(item.kind)) {
      NoteViewChange(&changes, container, 0, 0);
    }
  }
  for (const ViewChange& c : changes) {
    if (result) result = TouchViewContainerLocked(c, change);
  }
  return result;
}

Status MediaDatabase::RemoveItemViewsLocked(const std::string& objects_sql,
                                            const std::vector<std::string>& params,
                                            int64_t change) {
  DBRows members;
  Status result = QueryLocked(("SELECT ContainerID, COUNT(*) FROM ViewMembers WHERE ObjectID IN (" +
                               objects_sql + ") GROUP BY ContainerID;")
                                  .c_str(),
                              params, &members);
  DBRows kinds;
  if (result) {
    result = QueryLocked(
        ("SELECT DISTINCT ObjectInfo.ParentID, ItemFacts.Kind FROM ObjectInfo LEFT JOIN ItemFacts "
         "ON ItemFacts.ObjectID = ObjectInfo.ObjectID WHERE ObjectInfo.ObjectID IN (" +
         objects_sql + ");")
            .c_str(),
        params, &kinds);
  }
  if (result) {
    result =
        ExecuteLocked("DELETE FROM ViewMembers WHERE ObjectID IN (" + objects_sql + ");", params);
  }
  for (const DBRow& row : members) {
    if (!result || row.size() < 2) continue;
    result = TouchViewContainerLocked(ViewChange{row[0], 0, -std::atoll(row[1].c_str())}, change);
    if (result) result = PruneViewContainerLocked(row[0], change);
  }
  for (const DBRow& row : kinds) {
    if (row.size() < 2) continue;
    const std::string kind = !row[1].empty() ? row[1]
                             : row[0] == "1" ? "audio"
                             : row[0] == "2" ? "video"
                                             : "image";
    for (const std::string& container : ViewTree_ContainersOfKind(kind)) {
      if (result) result = TouchViewContainerLocked(ViewChange{container, 0, 0}, change);
    }
  }
  return result;
}

Status MediaDatabase::PruneViewContainerLocked(std::string id, int64_t change) {
  // Up from the container while it is left empty: an empty made container
  // goes, and its parent holds one container less.
  for (;;) {
    if (ViewTree_IsFixed(id)) return Status::Ok();
    DBRows rows;
    Status result = QueryLocked(
        "SELECT ParentID, Containers, Items FROM ViewContainers WHERE ContainerID = ?;", {id},
        &rows);
    if (!result) return result;
    if (rows.empty() || rows[0].size() < 3 || rows[0][1] != "0" || rows[0][2] != "0") {
      return Status::Ok();
    }
    result = ExecuteLocked("DELETE FROM ViewContainers WHERE ContainerID = ?;", {id});
    if (result) result = TouchViewContainerLocked(ViewChange{rows[0][0], -1, 0}, change);
    if (!result) return result;
    id = rows[0][0];
  }
}

Status MediaDatabase::TouchViewContainerLocked(const ViewChange& c, int64_t change) {
  Status result = ExecuteLocked(kTouchViewContainer, {std::to_string(change),
                                                      std::to_string(c.containers),
                                                      std::to_string(c.items), c.id});
  if (result && keep_changes_.load()) t_view_changes.emplace_back(c.id, change);
  return result;
}

MediaDatabase::ChangesNotice::~ChangesNotice() {
  // Runs after the write lock is let go: the two locks are never nested.
  std::vector<std::pair<std::string, int64_t>> changes;
  changes.swap(t_view_changes);
  if (changes.empty()) return;
  std::lock_guard<QeshMutex> guard(database_->changes_mutex_);
  for (auto& [id, change] : changes) {
    if (database_->container_changes_.size() < kMaxContainerChanges ||
        database_->container_changes_.count(id) != 0) {
      database_->container_changes_[id] = change;
    }
  }
}

void MediaDatabase::KeepContainerChanges() { keep_changes_ = true; }

std::vector<std::pair<std::string, int64_t>> MediaDatabase::TakeContainerChanges() {
  std::map<std::string, int64_t> changes;
  {
    std::lock_guard<QeshMutex> guard(changes_mutex_);
    changes.swap(container_changes_);
  }
  return {changes.begin(), changes.end()};
}

Status MediaDatabase::PlaceItemRowsLocked(const DBRows& rows, int64_t change) {
  Status result;
  for (const DBRow& row : rows) {
    if (!result) break;
    if (row.size() < kViewItemFactsAt) continue;
    std::vector<std::string> facts;
    if (row.size() >= kViewItemFactsAt + kItemFactsColumnCount && !row[kViewItemFactsAt].empty()) {
      facts.assign(row.begin() + kViewItemFactsAt, row.end());
    }
    result = InsertItemViewsLocked(row[0], ViewItemOf(row[1], row[2], row[3], row[4], row[5], facts),
                                   change);
  }
  return result;
}

Status MediaDatabase::ReplaceItemViewsLocked(const std::string& objects_sql,
                                             const std::vector<std::string>& params,
                                             int64_t change) {
  Status result = RemoveItemViewsLocked(objects_sql, params, change);
  DBRows rows;
  if (result) {
    result = QueryLocked((std::string(kViewItemColumns) + " WHERE ObjectInfo.ObjectID IN (" +
                          objects_sql + ");")
                             .c_str(),
                         params, &rows);
  }
  if (result) result = PlaceItemRowsLocked(rows, change);
  return result;
}

Status MediaDatabase::FillViewsLocked() {
  Status result;
  const std::vector<ViewContainer>& fixed = ViewTree_FixedContainers();
  for (const ViewContainer& c : fixed) {
    const auto children = std::count_if(fixed.begin(), fixed.end(), [&](const ViewContainer& f) {
      return f.parent_id == c.id;
    });
    if (result) {
      result = ExecuteLocked(
          "INSERT OR IGNORE INTO ViewContainers(ContainerID, ParentID, Title, Class, SortKey, "
          "UpdateID, Containers) VALUES(?, ?, ?, ?, ?, 0, ?);",
          {c.id, c.parent_id, c.title, c.upnp_class, c.sort_key, std::to_string(children)});
    }
  }
  for (const char* flat : {"1", "2", "3"}) {
    if (result) result = ExecuteLocked(kInsertViewContainer, {flat, "", "", "", "", "0"});
  }
  // The items stored so far, a slice at a time.
  std::string after = "0";
  const std::string slice = std::string(kViewItemColumns) +
                            " WHERE ObjectInfo.Type = 'item' AND ObjectInfo.ObjectID > ? ORDER BY "
                            "ObjectInfo.ObjectID LIMIT 1000;";
  while (result) {
    DBRows rows;
    result = QueryLocked(slice.c_str(), {after}, &rows);
    if (!result || rows.empty()) break;
    result = PlaceItemRowsLocked(rows, 1);
    after = rows.back()[0];
  }
  return result;
}
