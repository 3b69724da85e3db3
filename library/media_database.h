// MediaDatabase: the media database server.db, with its tables ObjectInfo
// (one row per container or item) and ResInfo (one row per file a renderer
// can fetch), and every connection and statement the library runs on it.
//
// One connection writes: the schema, adds and removals. Reads run on
// read-only connections of their own, one per concurrent reader, opened as
// needed, so that readers on different threads never wait for each other or
// for a writer; a ReadScope keeps one of them for a thread across several
// queries. Every connection keeps its statements prepared for reuse. Writes
// are serialized here: ObjectIDs are handed out, and each item's rows
// committed, without interleaving, so no reader ever sees an item without its
// resources; an AddBatch groups many adds into few transactions.
//
// Every text of an item is stored as well-formed UTF-8 without the
// characters XML cannot carry (ToXmlText, runtime/utf16.h), whatever the
// file's name or tags held; paths keep their bytes, so that the file can
// always be opened. A thumbnail's file goes with its item: the removals
// hand back the resources they removed.
//
// Besides ObjectInfo and ResInfo the database records the shared folders
// (table SharedFolders), each from the moment it is shared until it is
// removed, whether it holds items or not.
//
// Thread safety: every method may be called from any thread. Results: Status,
// whose reason is SQLite's error text where SQLite refused ("disk full" for
// a full disk).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "library/view_tree.h"
#include "runtime/status.h"
#include "runtime/thread_checks.h"

struct sqlite3;

// Result rows of a query: each row has one text per result column, in
// select-list order; NULL gives an empty text.
using DBRow = std::vector<std::string>;
using DBRows = std::vector<DBRow>;

// Columns of ObjectInfo and ResInfo by position, as "SELECT *" returns them.
enum ObjectInfoColumn {
  kObjectInfoObjectID = 0,
  kObjectInfoParentID,
  kObjectInfoTitle,
  kObjectInfoRootFolderPath,
  kObjectInfoFolderPath,
  kObjectInfoType,
  kObjectInfoRealPath,
  kObjectInfoCreator,
  kObjectInfoArtist,
  kObjectInfoActor,
  kObjectInfoGenre,
  kObjectInfoAlbum,
  kObjectInfoAuthor,
  kObjectInfoExt,
  kObjectInfoUPnPClass,
};
enum ResInfoColumn {
  kResInfoParentID = 0,
  kResInfoRealPath,
  kResInfoVirtualPath,
  kResInfoProtocolInfo,
  kResInfoSize,
  kResInfoDuration,
  kResInfoResolutionX,
  kResInfoResolutionY,
  kResInfoBitrate,
  kResInfoBitsPerSample,
  kResInfoSampleFrequence,
  kResInfoExt,
};

// Columns of the tables beside them (schema version 3), by position.
//
// ItemFacts: one row per item with what the full views show of it and what
// the navigation reads: the format by content, the tags, the main stream
// facts, the Exif of a photo, the thumbnail's real size, and whether the
// file is a folder's album art picture. Numbers are stored as decimal texts
// (empty: unknown), texts in UTF-8.
enum ItemFactsColumn {
  kItemFactsObjectID = 0,
  kItemFactsKind,       // "audio", "video", "image"
  kItemFactsUPnPClass,  // "object.item.audioItem.musicTrack"
  kItemFactsMimeType,
  kItemFactsProfile,    // DLNA.ORG_PN; empty: none
  kItemFactsContainer,  // the demuxer that read the file ("jpeg" for libjpeg-turbo)
  kItemFactsTitle,
  kItemFactsArtist,
  kItemFactsAlbumArtist,
  kItemFactsAlbum,
  kItemFactsGenre,
  kItemFactsComposer,
  kItemFactsDate,  // tag date or Exif date taken, "YYYY[-MM[-DD[THH:MM:SS]]]"
  kItemFactsTrackNumber,
  kItemFactsDiscNumber,
  kItemFactsDurationMs,
  kItemFactsBitrate,  // bits per second
  kItemFactsSampleRate,
  kItemFactsChannels,
  kItemFactsBitsPerSample,
  kItemFactsWidth,
  kItemFactsHeight,
  kItemFactsFrameRate,  // "num/den"
  kItemFactsVideoCodec,
  kItemFactsAudioCodec,
  kItemFactsDateTaken,
  kItemFactsOrientation,
  kItemFactsThumbnailWidth,
  kItemFactsThumbnailHeight,
  kItemFactsAlbumArt,  // "1": the file is a folder's album art picture
  kItemFactsColumnCount,
};

// ItemFiles: files served beside an item in the full views, each under a
// virtual path of its own.
enum ItemFilesColumn {
  kItemFilesObjectID = 0,
  kItemFilesRole,  // "subtitle" or "albumart"
  kItemFilesRealPath,
  kItemFilesVirtualPath,
  kItemFilesMimeType,
  kItemFilesLanguage,  // of a subtitle: from its name ("en", "eng"); empty unknown
  kItemFilesWidth,
  kItemFilesHeight,
  kItemFilesSize,
  kItemFilesColumnCount,
};

// ItemTexts and ItemSearch (schema version 5): per item (ObjectID) the
// texts Title, Creator, Artist, Album and Genre as the full views present
// them (cds/cds_properties.h), with an index per text (ASCII letter case
// ignored) for equality; and an SQLite FTS5 index with the trigram
// tokenizer over the same texts for substrings ("ItemSearch MATCH 'Title :
// \"abc\"'", rowid the ObjectID). Triggers on ItemFacts, ObjectInfo and
// ItemTexts keep both in step with every add and removal.
//
// ItemSortKeys (schema version 6): per item the full views show (ObjectID),
// its flat container (ParentID), the natural-order key of its title
// (Title, view_tree.h), its dc:date as presented (Date, ASCII letter case
// ignored) and its track number (Track, NULL unknown), each indexed after
// the container, so that a flat container's items sorted by one of them are
// read from an index; triggers on ItemTexts keep it, and keep the Items of
// the flat containers' ViewContainers rows counting its rows of each.

// The rows of one new item (Type "item"), without its ObjectID, which
// MediaDatabase::AddItem hands out: the ObjectInfo row, the ResInfo rows in
// the order they are stored, the item's facts and side files, and
// the files made for the item (its thumbnail), which are deleted again
// should its rows not be kept.
struct ItemRows {
  struct Resource {
    std::string real_path;
    std::string virtual_path;
    std::string protocol_info;
    std::string size;
    std::string duration;
    std::string resolution_x;
    std::string resolution_y;
    std::string ext;
  };

  std::string parent_id;
  std::string title;
  std::string root_folder_path;
  std::string folder_path;
  std::string real_path;
  std::string creator;
  std::string artist;
  std::string actor;
  std::string genre;
  std::string album;
  std::string author;
  std::string ext;
  std::string upnp_class;
  std::vector<Resource> resources;
  // The ItemFacts row, a text per kItemFacts... column (AddItem sets the
  // ObjectID); empty: no row.
  std::vector<std::string> facts;
  // ItemFiles rows, a text per kItemFiles... column (ObjectIDs set by
  // AddItem).
  std::vector<std::vector<std::string>> item_files;
  std::vector<std::string> files;
};

// Tables of the full views (schema version 4), maintained with the items:
//   ViewContainers(ContainerID, ParentID, Title, Class, SortKey, UpdateID):
//     every container of the tree but the root, and a row for the UpdateID
//     of "1", "2" and "3" (ParentID empty);
//   ViewMembers(ContainerID, SortKey, ObjectID): the items each made
//     container holds, in SortKey order. "Recently added" has no members:
//     it lists the newest items of its kind from ItemFacts.
enum ViewContainersColumn {
  kViewContainersContainerID = 0,
  kViewContainersParentID,
  kViewContainersTitle,
  kViewContainersClass,
  kViewContainersSortKey,
  kViewContainersUpdateID,
  kViewContainersContainers,  // how many containers it holds
  kViewContainersItems,       // how many items (of ViewMembers; of "1", "2", "3": of ItemSortKeys) it holds
};

// A resource of an item that a removal took away: the item's ObjectID, the
// file the resource served and its path below "/content".
struct RemovedResource {
  std::string object_id;
  std::string real_path;
  std::string virtual_path;
};

class MediaDatabase {
 public:
  // Nothing is opened until Open.
  explicit MediaDatabase(std::string path);
  // Commits the adds of a batch still pending and closes every connection.
  ~MediaDatabase();

  MediaDatabase(const MediaDatabase&) = delete;
  MediaDatabase& operator=(const MediaDatabase&) = delete;

  // Opens the database file (created when absent; its folder must exist),
  // creates the tables, the root containers and the indexes of a new
  // database, and counts the objects. Nothing happens when it is open
  // already. On failure the database stays closed: queries and writes then
  // fail with "database not open".
  Status Open();
  bool is_open() const { return open_.load(); }

  // The schema version of the open database (-1 when closed): Open brings
  // an older database up to the newest version this build knows.
  int schema_version();

  // ObjectID that the next added item receives: one above the highest
  // ObjectID stored when the database was opened, raised by every add.
  int next_object_id() const { return next_object_id_.load(); }

  // Runs a SELECT with "?" placeholders, binding params in order, and
  // appends the result rows to *rows. An error when the statement cannot be
  // prepared, a parameter cannot be bound or a step fails; *rows is then as
  // it was.
  Status Query(const std::string& sql, const std::vector<std::string>& params, DBRows* rows);

  // Keeps one read connection for the calling thread while it lives: every
  // Query the thread makes on this database meanwhile runs on it, and
  // ReadVersion describes it. Scopes may nest; the outer one keeps the pin.
  class ReadScope {
   public:
    explicit ReadScope(MediaDatabase* database);
    ~ReadScope();
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

   private:
    MediaDatabase* database_;
    bool pinned_ = false;  // false for a nested scope, which leaves the pin to the outer one
  };

  // A text that differs from the last one read on the same connection
  // whenever the library may have changed in between (another connection
  // committed, or an ObjectID was handed out); it starts with the
  // connection's own number and a ':'. Meant for use inside a ReadScope.
  std::string ReadVersion();

  // Lets the read connections that no thread uses now give back the pages
  // they cache (they read them again when next asked). For quiet times.
  // Any thread.
  void ReleaseIdleMemory();

  // Runs a statement without result rows (create, insert, delete, update),
  // binding params in order.
  Status Execute(const std::string& sql, const std::vector<std::string>& params);

  // Groups the adds made through it (from any number of threads) into few
  // transactions, for walks over whole folders: each item's rows go into a
  // savepoint of their own, so that a failed item takes back only its rows,
  // and the outer transaction is committed every few hundred items, after a
  // second, before any other write, and when the batch ends. Readers see an
  // item together with its resources or not at all; a crash loses at most
  // the adds not yet committed, never half an item. Must end before the
  // database does.
  //
  // An add that AddItem reported stored may still be lost when its
  // transaction cannot be committed (a full disk): the batch counts those.
  class AddBatch {
   public:
    explicit AddBatch(MediaDatabase* database) : database_(database) {}
    // Commits the adds still pending.
    ~AddBatch();
    AddBatch(const AddBatch&) = delete;
    AddBatch& operator=(const AddBatch&) = delete;

    // Commits the adds still pending, and tells how many of the adds made
    // through this batch that AddItem reported stored were lost since
    // because their transaction failed, and why (the last reason).
    int End(std::string* reason);

   private:
    friend class MediaDatabase;
    MediaDatabase* database_;
    // Guarded by the database's write_mutex_.
    int pending_ = 0;  // its adds in the open transaction
    int lost_ = 0;
    std::string lost_reason_;
  };

  // Fills the rows of the new item whose ObjectID is object_id. Runs while
  // every other write waits, so it must be quick (no reading of media).
  using ItemFiller = std::function<void(int object_id, ItemRows* rows)>;

  // Stores a new item under the next ObjectID: calls fill with that ID, then
  // stores the rows it made, all or none, within batch (nullptr: in a
  // transaction of its own, committed at once). On success the next ObjectID
  // is one higher; on failure nothing of the item stays, its files included.
  Status AddItem(const ItemFiller& fill, AddBatch* batch);

  // Removes the item whose RealPath is exactly real_path (the first one the
  // database finds, when the file was added twice), or the item with this
  // ObjectID (decimal text; never a container), with all its resources.
  // *found tells whether there was such an item; when there was, both
  // deletes are attempted whatever the first one gave, and the error names
  // every delete that failed, one line each. The item's resources are
  // appended to *resources (may be null) once they are gone.
  // *found tells whether a file at real_path is an item, counting the adds
  // of an open batch.
  Status HasItemAt(std::string_view real_path, bool* found);
  Status RemoveItemByPath(std::string_view real_path, bool* found,
                          std::vector<RemovedResource>* resources = nullptr);
  Status RemoveItemByObjectID(std::string_view object_id, bool* found,
                              std::vector<RemovedResource>* resources = nullptr);

  // Removes every item whose RootFolderPath is root, or whose RealPath lies
  // below folder, with their resources, in one transaction; *removed is how
  // many items went (0 on failure), and their resources are appended to
  // *resources (may be null).
  Status RemoveItemsOfRoot(std::string_view root, int* removed,
                           std::vector<RemovedResource>* resources = nullptr);
  Status RemoveItemsBelow(std::string_view folder, int* removed,
                          std::vector<RemovedResource>* resources = nullptr);

  // A file of the library got a new path (renamed or moved within the
  // shared folders): the item whose RealPath is old_path keeps its ObjectID
  // and its resources and takes the new path, folder and root, and
  // new_title where its title was old_title (a title of its own, from a
  // tag, stays); an item that had the new path already goes (its resources
  // are appended to *replaced, which may be null). *found tells whether an
  // item had the old path.
  Status MoveItem(std::string_view old_path, std::string_view new_path, std::string_view old_title,
                  std::string_view new_title, std::string_view root, bool* found,
                  std::vector<RemovedResource>* replaced = nullptr);
  // A folder got a new path: every item below old_folder keeps its ObjectID
  // and takes the path below new_folder, and the root; *moved is how many.
  Status MoveItemsBelow(std::string_view old_folder, std::string_view new_folder,
                        std::string_view root, int* moved);

  // The shared folders, in the order they were shared; recording one that
  // is recorded already, or forgetting one that is not, changes nothing.
  Status RecordSharedFolder(std::string_view root);
  Status ForgetSharedFolder(std::string_view root);
  Status SharedFolderPaths(std::vector<std::string>* roots);

  // The containers of the full views (and "1", "2", "3") whose children
  // changed since the last call, each with its UpdateID now, in ID order.
  // Kept only after KeepContainerChanges (the full views' server calls it
  // at start-up), at most kMaxContainerChanges of them between two calls:
  // beyond that a change is counted only in the UpdateIDs themselves.
  void KeepContainerChanges();
  std::vector<std::pair<std::string, int64_t>> TakeContainerChanges();
  static constexpr size_t kMaxContainerChanges = 1000;

  // A change of a view container's children: how many containers and items
  // it gains (negative: loses).
  struct ViewChange {
    std::string id;
    int64_t containers = 0;
    int64_t items = 0;
  };

 private:
  struct StatementCache;
  struct ReadConnection;
  // The read connection that a ReadScope keeps for this thread, and whose
  // it is.
  struct PinnedRead {
    const MediaDatabase* database = nullptr;
    ReadConnection* connection = nullptr;
  };
  static thread_local PinnedRead pinned_read_;

  // An idle read connection, a new one, or (all being in use) the next one
  // handed back; nullptr when none can be opened (reads then share the
  // writing connection).
  ReadConnection* AcquireReader();
  void ReleaseReader(ReadConnection* reader);
  // The calling thread's connection of an enclosing ReadScope, if any.
  ReadConnection* PinnedReader() const;

  Status RemoveItem(const char* lookup_sql, std::string_view key, bool* found,
                    std::vector<RemovedResource>* resources);
  // For a holder of write_mutex_: removes the items whose ObjectIDs the
  // statement selects (with params), with their resources, in one
  // transaction.
  Status RemoveItemsLocked(const char* select_ids_sql, const std::vector<std::string>& params,
                           int* removed, std::vector<RemovedResource>* resources);
  // For a holder of write_mutex_: the rows of a SELECT on the writing
  // connection, which sees every committed and pending write.
  Status QueryLocked(const char* sql, const std::vector<std::string>& params, DBRows* rows);
  // For a holder of write_mutex_: the facts and side files rows
  // of an item, inserted and deleted with its other rows.
  Status InsertItemFactsLocked(const std::string& id, const ItemRows& item);
  Status DeleteItemFactsLocked(const std::string& id);
  // For a holder of write_mutex_: the full views' containers and members
  // (view_tree.h). InsertItemViewsLocked places one new item, raising the
  // UpdateID of each container whose children change to `change`;
  // RemoveItemViewsLocked takes out the items that objects_sql (a SELECT of
  // ObjectIDs, with params) names, and the containers left with nothing
  // below them; ReplaceItemViewsLocked places moved items anew;
  // FillViewsLocked makes the fixed containers and places every item stored
  // (a schema step).
  Status InsertItemViewsLocked(const std::string& id, const ViewItem& item, int64_t change);
  Status RemoveItemViewsLocked(const std::string& objects_sql,
                               const std::vector<std::string>& params, int64_t change);
  Status ReplaceItemViewsLocked(const std::string& objects_sql,
                                const std::vector<std::string>& params, int64_t change);
  // Places the items of rows read with kViewItemColumns (view_tree.h).
  Status PlaceItemRowsLocked(const DBRows& rows, int64_t change);
  Status PruneViewContainerLocked(std::string id, int64_t change);
  // Sets the container's UpdateID to `change`, adds to its counts and notes
  // the change.
  Status TouchViewContainerLocked(const ViewChange& c, int64_t change);
  Status FillViewsLocked();
  // For a holder of write_mutex_: runs a statement on the writing
  // connection, and a fixed statement text without parameters.
  Status ExecuteLocked(const std::string& sql, const std::vector<std::string>& params);
  Status ExecuteFixed(const char* sql);
  // Commits the open batch transaction, if any, before a write of its own.
  void CommitBatchLocked();
  // Forgets the open batch after its transaction is gone: the files made
  // for its items go with them, and their batches count them as lost.
  void DropBatchLocked(const std::string& reason);
  void EndBatch();
  void CloseLocked();
  // PRAGMA user_version of db_ (-1 when it cannot be read), and the steps
  // that bring it to the newest version.
  int SchemaVersionLocked();
  Status UpgradeSchemaLocked();
  // Makes every stored sort key again when they were made by another
  // collation than ViewTree_CollationName() names (an older build, another
  // ICU): keys of two collations side by side would mix two orders. All or
  // nothing: on an error the keys stay as they were.
  Status RefreshSortKeysLocked();

  const std::string path_;
  std::atomic<bool> open_{false};
  std::atomic<int> next_object_id_{0};
  // The number of the last change of the full views' containers (their
  // highest UpdateID); guarded by write_mutex_.
  int64_t view_change_ = 0;
  // Containers changed since the last TakeContainerChanges. A write notes
  // its changes while it holds write_mutex_, and a ChangesNotice made before
  // that lock adds them here once the lock is let go.
  class ChangesNotice {
   public:
    explicit ChangesNotice(MediaDatabase* database) : database_(database) {}
    ~ChangesNotice();
    ChangesNotice(const ChangesNotice&) = delete;
    ChangesNotice& operator=(const ChangesNotice&) = delete;

   private:
    MediaDatabase* database_;
  };
  std::atomic<bool> keep_changes_{false};
  QeshMutex changes_mutex_{QeshLockRank::kLibraryChanges};
  std::map<std::string, int64_t> container_changes_;  // guarded by changes_mutex_

  // Serializes every write: ObjectIDs are read and raised, and each item's
  // rows committed, without interleaving.
  QeshMutex write_mutex_{QeshLockRank::kLibraryWrite};
  sqlite3* db_ = nullptr;  // the writing connection; set and closed under write_mutex_
  std::unique_ptr<StatementCache> write_statements_;  // of db_
  // The batch transaction open on db_ (guarded by write_mutex_): how many
  // items it holds, since when, and the files made for them, which must go
  // should it fail to commit.
  bool batch_open_ = false;
  int batch_items_ = 0;
  std::vector<AddBatch*> batch_owners_;  // whose adds the open transaction holds
  std::chrono::steady_clock::time_point batch_started_;
  std::vector<std::string> batch_files_;

  // Read connections: all that were opened, and those not in use.
  QeshMutex readers_mutex_{QeshLockRank::kLibraryReaders};
  std::condition_variable_any reader_released_;
  std::vector<std::unique_ptr<ReadConnection>> readers_;
  std::vector<ReadConnection*> idle_readers_;
  bool readers_failed_ = false;  // opening one failed: reads share db_
};
