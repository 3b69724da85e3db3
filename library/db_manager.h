// CDBManager: the media library. Owns the media database server.db (tables
// ObjectInfo and ResInfo) in the per-user data folder "TELVOR DMS", hands
// out ObjectIDs, adds and removes media files with their metadata and
// thumbnails, runs the content directory's queries, writes
// SharedFolderList.ini, and receives the directory watcher's events.
//
// Thread safety: every method may be called from any thread. Reads go
// through a connection of their own and see only committed items; writes
// (adds, removals) are serialized by the manager, and each file's rows are
// committed together, so no reader ever sees an item without its resources.
//
// Texts are UTF-8; the UTF-16 overloads convert at the boundary.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "watcher/directory_watcher.h"
#include "library/metadata.h"

struct sqlite3;
struct sqlite3_stmt;

// Result rows of CDBManager::Query: each row has one text per result column,
// in select-list order; NULL gives an empty text.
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

class CDBManager : public CDirectoryWatcher_EventHandler {
 public:
  // Uses the platform's data folder: $XDG_DATA_HOME/TELVOR DMS, or
  // $HOME/.local/share/TELVOR DMS.
  CDBManager();
  // Uses data_folder instead (created with its parents when missing).
  explicit CDBManager(std::string data_folder);
  ~CDBManager() override;

  CDBManager(const CDBManager&) = delete;
  CDBManager& operator=(const CDBManager&) = delete;

  // Groups the adds made through it (from any number of threads) into few
  // transactions, for walks over whole folders: each file's rows go into a
  // savepoint of their own, so that a failed file takes back only its rows,
  // and the outer transaction is committed every few hundred files, after a
  // second, before any other write, and when the batch ends. Readers see an
  // item together with its resources or not at all; a crash loses at most
  // the adds not yet committed, never half an item. Must end before the
  // manager does.
  class AddBatch {
   public:
    explicit AddBatch(CDBManager* library) : library_(library) {}
    // Commits the adds still pending.
    ~AddBatch();
    AddBatch(const AddBatch&) = delete;
    AddBatch& operator=(const AddBatch&) = delete;

   private:
    friend class CDBManager;
    CDBManager* library_;
  };

  // Directory watcher events, in the receiver's slot order. Paths are
  // zero-terminated UTF-16 full file paths. Called on the watcher's thread.
  void On_FileAdded(const char16_t* lpszFileName) override;
  void On_FileRemoved(const char16_t* lpszFileName) override;
  void On_FileModified(const char16_t* lpszFileName) override;
  void On_FileNameChanged(const char16_t* lpszOldFileName,
                          const char16_t* lpszNewFileName) override;

  // The folder "TELVOR DMS" under the XDG data home.
  static std::string DefaultDataFolder();

  // Opens (or creates) the database, its tables and the root containers, and
  // counts the objects. False when the database cannot be opened.
  bool InitDB();

  // Runs a SELECT with "?" placeholders, binding params in order, and
  // appends the rows to *rows. Always true; a statement that cannot be
  // prepared yields no rows. Reads run on read-only connections of their
  // own (one per concurrent reader, opened as needed), so readers on
  // different threads never wait for each other or for a writer.
  bool Query(const std::string& sql, const std::vector<std::string>& params, DBRows* rows);

  // Keeps one read connection for the calling thread while it lives: every
  // Query the thread makes through this manager meanwhile runs on it, and
  // ReadVersion describes it. Scopes may nest.
  // A read-only connection with its statements, used by one thread at a time.
  struct ReadConnection;
  class ReadScope {
   public:
    explicit ReadScope(CDBManager* library);
    ~ReadScope();
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

   private:
    CDBManager* library_;
    bool pinned_ = false;  // false for a nested scope, which leaves the pin to the outer one
  };

  // A text that differs from the last one read on the same connection
  // whenever the library may have changed in between (another connection
  // committed, or an ObjectID was handed out); it starts with the
  // connection's own number and a ':'. Meant for use inside a ReadScope.
  std::string ReadVersion();

  // Runs a statement without result rows (create, insert, delete), binding
  // params in order. False with the library's error text in *error (when
  // given) on failure.
  bool Execute(const std::string& sql, const std::vector<std::string>& params,
               std::string* error = nullptr);

  // Writes SharedFolderList.ini: "<root folder>?\r\n" for each distinct
  // non-empty RootFolderPath. False when the file cannot be created.
  bool SaveSharedFolderList();

  // Adds the media file folder/file_name as an item under the audio, video or
  // image container, with its file resource and, when a preview can be made,
  // a thumbnail resource. root_folder may be empty. False (and nothing
  // written) when the file is no media file by its extension, cannot be
  // read, or its rows cannot be stored.
  bool AddFile(std::string_view file_name, std::string_view folder, std::string_view root_folder);
  bool AddFile(std::u16string_view file_name, std::u16string_view folder,
               std::u16string_view root_folder);
  // The same within a batch (nullptr: on its own, committed at once). True
  // means stored, visible to readers once the batch commits.
  bool AddFile(std::string_view file_name, std::string_view folder, std::string_view root_folder,
               AddBatch* batch);

  // Removes every item whose RootFolderPath is root, with its resources, in
  // one transaction. Returns how many items went (0 also on failure).
  int RemoveRootFolder(std::string_view root);

  // Removes the first item whose RealPath is exactly path, with its
  // resources. False when no item has that path. The thumbnail file stays.
  bool RemoveFile(std::string_view path);
  bool RemoveFile(std::u16string_view path);

  // Removes the item with this ObjectID (decimal text) and its resources.
  // False when there is none. The root containers are never removed.
  bool RemoveFileByObjectID(std::string_view object_id);
  bool RemoveFileByObjectID(std::u16string_view object_id);

  // Reads the metadata of folder/file_name for a "video", "audio" or "image"
  // file. False (with a diagnostic line) when the file cannot be read.
  bool GetMetadata(const std::string& folder, const std::string& file_name, ObjectMetadata* object,
                   ResourceMetadata* resource, std::string_view media_kind);

  // Writes a JPEG preview of source, fitting 120 by 120, to thumbnail_path
  // (replacing a file there). False (with a diagnostic line) when the file
  // has nothing to show.
  bool GenerateThumbnail(const std::string& source, const std::string& thumbnail_path);

  // Loads the directory watcher plug-in beside the executable and hands it
  // the known root folders. The system runs without a watcher when the
  // plug-in is missing. Always false.
  bool StartDirectoryWatcher();

  // Called after a watcher event added or removed an item, so that the
  // content directory can raise its SystemUpdateID.
  void SetContentChangedHandler(std::function<void()> handler);

  // ObjectID that the next added item receives.
  int object_count() const { return m_nObjectCnt.load(); }
  const std::string& data_folder() const { return data_folder_; }
  const std::string& shared_folder_list_path() const { return shared_folder_list_path_; }
  std::string database_path() const { return data_folder_ + "/server.db"; }

 private:
  struct AddedFile;
  bool AddFileImpl(std::string_view file_name, std::string_view folder,
                   std::string_view root_folder, AddBatch* batch);
  // Commits the open batch transaction, if any; for a holder of write_mutex_
  // that is about to write on its own.
  void CommitBatchLocked();
  void EndBatch();
  // Statements are prepared once per connection and text, and kept.
  struct StatementCache;
  static constexpr size_t kMaxReadConnections = 8;
  // An idle read connection, a new one, or (all being in use) the next one
  // handed back; nullptr when none can be opened (reads then share db_).
  ReadConnection* AcquireReader();
  void ReleaseReader(ReadConnection* reader);
  // The calling thread's connection of an enclosing ReadScope, if any.
  ReadConnection* PinnedReader() const;
  void QueryOn(sqlite3* db, StatementCache* cache, const std::string& sql,
               const std::vector<std::string>& params, DBRows* rows);
  // The statement of sql on db with params bound, from cache or newly
  // prepared; nullptr when it cannot be prepared. Hand it back with
  // ReleaseStatement once done.
  sqlite3_stmt* CachedStatement(StatementCache* cache, sqlite3* db, const std::string& sql,
                                const std::vector<std::string>& params);
  void ReleaseStatement(StatementCache* cache, const std::string& sql, sqlite3_stmt* stmt);

  bool RemoveObject(const std::string& lookup_sql, const std::string& key);
  // Execute for a caller that holds write_mutex_.
  bool ExecuteLocked(const std::string& sql, const std::vector<std::string>& params,
                     std::string* error);
  // Runs a fixed statement text; false with *error on failure.
  bool ExecuteFixed(const char* sql, std::string* error = nullptr);
  std::string ThumbnailPath(int object_id, std::string_view title) const;

  std::atomic<int> m_nObjectCnt{0};
  sqlite3* db_ = nullptr;       // writes; opened by InitDB
  std::string data_folder_;
  std::string shared_folder_list_path_;
  // Serializes adds and removals: ObjectIDs are read and raised, and each
  // file's rows committed, without interleaving.
  std::mutex write_mutex_;
  std::atomic<unsigned> temp_counter_{0};
  // The batch transaction open on db_ (guarded by write_mutex_): how many
  // files it holds, since when, and the thumbnails placed for them, which
  // must go should it fail to commit.
  bool batch_open_ = false;
  int batch_files_ = 0;
  std::chrono::steady_clock::time_point batch_started_;
  std::vector<std::string> batch_thumbnails_;
  std::unique_ptr<StatementCache> write_statements_;  // of db_
  // Read connections: all that were opened, and those not in use.
  std::mutex readers_mutex_;
  std::condition_variable reader_released_;
  std::vector<std::unique_ptr<ReadConnection>> readers_;
  std::vector<ReadConnection*> idle_readers_;
  bool readers_failed_ = false;  // opening one failed: reads share db_
  CDirectoryWatcher* watcher_ = nullptr;  // owned; freed by its Destroy()
  std::mutex handler_mutex_;
  std::function<void()> content_changed_;
};
