#include "library/db_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include "library/library_log.h"
#include "library/media_formats.h"
#include "library/media_probe.h"
#include "runtime/utf16.h"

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

constexpr int kThumbnailSize = 120;
constexpr int kThumbnailQuality = 85;
constexpr int kBusyTimeoutMs = 10000;
// A batch commits after this many files or this long, whichever comes
// first, so that a long walk shows its items as it goes and a crash costs
// little of it.
constexpr int kBatchFiles = 256;
// Statement texts kept prepared per connection.
constexpr size_t kMaxCachedStatements = 64;
constexpr auto kBatchInterval = std::chrono::seconds(1);
// Longest file name most Linux file systems take.
constexpr size_t kMaxFileNameBytes = 255;

struct MediaKind {
  const char* ext;
  const char* kind;
};

// Which files are media, by lower-case extension.
constexpr MediaKind kMediaKinds[] = {
    {".jpg", "image"}, {".png", "image"}, {".bmp", "image"}, {".tif", "image"},
    {".gif", "image"}, {".wmv", "video"}, {".mpg", "video"}, {".mpeg", "video"},
    {".asf", "video"}, {".avi", "video"}, {".mp4", "video"}, {".mp3", "audio"},
    {".wav", "audio"}, {".pcm", "audio"}, {".aac", "audio"}, {".wma", "audio"},
};

const char* MediaKindOf(const std::string& ext) {
  for (const MediaKind& k : kMediaKinds) {
    if (ext == k.ext) return k.kind;
  }
  return nullptr;
}

bool MakeFolders(const std::string& path) {
  if (path.empty()) return false;
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

constexpr char kTempThumbnailPrefix[] = ".thumbnail-";

// Thumbnails that an add made and never placed because its process died
// first: ".thumbnail-<pid>-<n>.jpg" of a process that no longer runs.
void RemoveOrphanedThumbnails(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const size_t prefix_size = sizeof kTempThumbnailPrefix - 1;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.substr(0, prefix_size) != kTempThumbnailPrefix) continue;
    long pid = std::atol(std::string(name.substr(prefix_size)).c_str());
    if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
      ::unlink((folder + "/" + std::string(name)).c_str());
    }
  }
  ::closedir(dir);
}

// Size in bytes as decimal text; "-1" when the file cannot be opened.
std::string FileSizeText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "-1";
  struct stat st;
  int rc = ::fstat(fd, &st);
  ::close(fd);
  if (rc != 0) return "-1";
  return std::to_string(static_cast<long long>(st.st_size));
}

// The longest prefix of text, at most max bytes, that ends on a whole UTF-8
// character.
std::string_view Utf8Prefix(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// Prepares sql on db and binds params. nullptr when it cannot be prepared.
sqlite3_stmt* PrepareBound(sqlite3* db, const std::string& sql,
                           const std::vector<std::string>& params) {
  if (db == nullptr) return nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  for (size_t i = 0; i < params.size(); ++i) {
    if (sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].data(),
                          static_cast<int>(params[i].size()), SQLITE_TRANSIENT) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return nullptr;
    }
  }
  return stmt;
}

}  // namespace

// A statement is in the map while idle and taken out while a thread runs
// it, so that two threads never step the same one; a second thread running
// the same text meanwhile prepares its own.
struct CDBManager::StatementCache {
  std::mutex mutex;
  std::unordered_map<std::string, sqlite3_stmt*> idle;

  ~StatementCache() { Clear(); }
  void Clear() {
    // Finalized outside our lock: finalizing takes the connection's lock,
    // which statement runs hold while they take ours.
    std::unordered_map<std::string, sqlite3_stmt*> statements;
    {
      std::lock_guard<std::mutex> guard(mutex);
      statements.swap(idle);
    }
    for (auto& entry : statements) sqlite3_finalize(entry.second);
  }
};

struct CDBManager::ReadConnection {
  sqlite3* db = nullptr;
  int number = 0;  // in opening order
  StatementCache statements;

  ~ReadConnection() {
    statements.Clear();
    sqlite3_close_v2(db);
  }
};

namespace {

// The read connection a ReadScope keeps for this thread, and whose it is.
struct PinnedRead {
  const CDBManager* library = nullptr;
  CDBManager::ReadConnection* connection = nullptr;
};
thread_local PinnedRead t_pinned_read;

}  // namespace

struct CDBManager::AddedFile {
  std::string title;
  std::string ext;
  const char* kind = nullptr;
  std::string folder;
  std::string root;
  std::string full_path;
};

CDBManager::CDBManager() : CDBManager(DefaultDataFolder()) {}

CDBManager::CDBManager(std::string data_folder)
    : data_folder_(std::move(data_folder)),
      write_statements_(std::make_unique<StatementCache>()) {
  // SQLite's memory statistics take one process-wide lock on every
  // allocation, which readers on several threads would queue on. Only
  // possible before SQLite's first use; later it is refused and harmless.
  static std::once_flag no_memory_statistics;
  std::call_once(no_memory_statistics, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  while (data_folder_.size() > 1 && data_folder_.back() == '/') data_folder_.pop_back();
  shared_folder_list_path_ = data_folder_ + "/SharedFolderList.ini";
  InitDB();
  StartDirectoryWatcher();
}

CDBManager::~CDBManager() {
  // First, so that no event arrives while the database goes.
  if (watcher_ != nullptr) watcher_->Destroy();
  {
    std::lock_guard<std::mutex> guard(write_mutex_);
    CommitBatchLocked();
  }
  readers_.clear();
  idle_readers_.clear();
  write_statements_->Clear();
  sqlite3_close_v2(db_);
}

std::string CDBManager::DefaultDataFolder() {
  std::string base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] != '\0') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
      const passwd* pw = getpwuid(getuid());
      home = pw != nullptr ? pw->pw_dir : "/tmp";
    }
    base = std::string(home) + "/.local/share";
  }
  return base + "/TELVOR DMS";
}

bool CDBManager::ExecuteFixed(const char* sql, std::string* error) {
  if (db_ == nullptr) {
    if (error != nullptr) *error = "database not open";
    return false;
  }
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK && error != nullptr) {
    *error = message != nullptr ? message : sqlite3_errstr(rc);
  }
  sqlite3_free(message);
  return rc == SQLITE_OK;
}

bool CDBManager::InitDB() {
  std::lock_guard<std::mutex> guard(write_mutex_);
  if (db_ != nullptr) return true;
  MakeFolders(data_folder_);
  std::string db_path = database_path();
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(db_path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return false;
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // Write-ahead logging lets the readers (browsing, streaming) go on while a
  // file is being added; NORMAL sync keeps every commit atomic across crashes.
  ExecuteFixed("PRAGMA journal_mode=WAL;");
  ExecuteFixed("PRAGMA synchronous=NORMAL;");

  // The tables and the root containers appear together or not at all.
  ExecuteFixed("BEGIN IMMEDIATE;");
  ExecuteFixed(kCreateObjectInfo);
  if (ExecuteFixed(kCreateResInfo)) {
    for (const char* insert : kRootContainers) ExecuteFixed(insert);
  }
  for (const char* index : kIndexes) ExecuteFixed(index);
  ExecuteFixed("COMMIT;");

  RemoveOrphanedThumbnails(data_folder_);

  DBRows rows;
  Query("SELECT MAX(ObjectID) FROM ObjectInfo", {}, &rows);
  int max_id = 3;  // the root containers, should the table have lost them
  if (!rows.empty() && !rows[0].empty() && !rows[0][0].empty()) {
    max_id = std::max(3, std::atoi(rows[0][0].c_str()));
  }
  m_nObjectCnt = max_id + 1;
  LibraryDiagnostic("[QARNDMS]CDBManager::InitDB, m_nObjectCnt:%d", m_nObjectCnt.load());
  return true;
}

CDBManager::ReadConnection* CDBManager::AcquireReader() {
  std::unique_lock<std::mutex> guard(readers_mutex_);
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
  if (sqlite3_open_v2(database_path().c_str(), &reader->db,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    readers_failed_ = true;
    return nullptr;
  }
  sqlite3_busy_timeout(reader->db, kBusyTimeoutMs);
  readers_.push_back(std::move(reader));
  return readers_.back().get();
}

void CDBManager::ReleaseReader(ReadConnection* reader) {
  {
    std::lock_guard<std::mutex> guard(readers_mutex_);
    idle_readers_.push_back(reader);
  }
  reader_released_.notify_one();
}

CDBManager::ReadConnection* CDBManager::PinnedReader() const {
  return t_pinned_read.library == this ? t_pinned_read.connection : nullptr;
}

CDBManager::ReadScope::ReadScope(CDBManager* library) : library_(library) {
  // Nested, or inside a scope of another manager: the outer scope keeps its pin.
  if (library_ == nullptr || t_pinned_read.library != nullptr) return;
  ReadConnection* reader = library_->AcquireReader();
  if (reader == nullptr) return;
  t_pinned_read = {library_, reader};
  pinned_ = true;
}

CDBManager::ReadScope::~ReadScope() {
  if (!pinned_) return;
  ReadConnection* reader = t_pinned_read.connection;
  t_pinned_read = {};
  library_->ReleaseReader(reader);
}

std::string CDBManager::ReadVersion() {
  ReadScope scope(this);
  ReadConnection* reader = PinnedReader();
  DBRows rows;
  Query("PRAGMA data_version;", {}, &rows);
  std::string version = std::to_string(reader != nullptr ? reader->number : 0) + ":";
  if (!rows.empty() && !rows[0].empty()) version += rows[0][0];
  return version + ":" + std::to_string(object_count());
}

bool CDBManager::Query(const std::string& sql, const std::vector<std::string>& params,
                       DBRows* rows) {
  ReadConnection* pinned = PinnedReader();
  ReadConnection* reader = pinned != nullptr ? pinned : AcquireReader();
  QueryOn(reader != nullptr ? reader->db : db_,
          reader != nullptr ? &reader->statements : write_statements_.get(), sql, params, rows);
  if (reader != nullptr && reader != pinned) ReleaseReader(reader);
  return true;
}

void CDBManager::QueryOn(sqlite3* db, StatementCache* cache, const std::string& sql,
                         const std::vector<std::string>& params, DBRows* rows) {
  sqlite3_stmt* stmt = CachedStatement(cache, db, sql, params);
  if (stmt == nullptr) return;
  int columns = sqlite3_column_count(stmt);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    DBRow row;
    row.reserve(columns);
    for (int i = 0; i < columns; ++i) {
      const unsigned char* text = sqlite3_column_text(stmt, i);
      int size = sqlite3_column_bytes(stmt, i);
      row.emplace_back(text != nullptr ? std::string(reinterpret_cast<const char*>(text), size)
                                       : std::string());
    }
    rows->push_back(std::move(row));
  }
  ReleaseStatement(cache, sql, stmt);
}

sqlite3_stmt* CDBManager::CachedStatement(StatementCache* cache, sqlite3* db,
                                          const std::string& sql,
                                          const std::vector<std::string>& params) {
  if (db == nullptr) return nullptr;
  sqlite3_stmt* stmt = nullptr;
  {
    std::lock_guard<std::mutex> guard(cache->mutex);
    auto it = cache->idle.find(sql);
    if (it != cache->idle.end()) {
      stmt = it->second;
      cache->idle.erase(it);
    }
  }
  if (stmt == nullptr &&
      sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()) + 1,
                         SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  if (stmt == nullptr) return nullptr;  // only white space or a comment
  for (size_t i = 0; i < params.size(); ++i) {
    if (sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].data(),
                          static_cast<int>(params[i].size()), SQLITE_TRANSIENT) != SQLITE_OK) {
      ReleaseStatement(cache, sql, stmt);
      return nullptr;
    }
  }
  return stmt;
}

void CDBManager::ReleaseStatement(StatementCache* cache, const std::string& sql,
                                  sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  {
    std::lock_guard<std::mutex> guard(cache->mutex);
    // Texts made up on the fly must not pile up.
    if (cache->idle.size() < kMaxCachedStatements && cache->idle.emplace(sql, stmt).second) return;
  }
  sqlite3_finalize(stmt);
}

bool CDBManager::Execute(const std::string& sql, const std::vector<std::string>& params,
                         std::string* error) {
  // Statements of other threads must not land inside an add's transaction.
  std::lock_guard<std::mutex> guard(write_mutex_);
  CommitBatchLocked();
  return ExecuteLocked(sql, params, error);
}

bool CDBManager::ExecuteLocked(const std::string& sql, const std::vector<std::string>& params,
                               std::string* error) {
  if (db_ == nullptr) {
    if (error != nullptr) *error = "database not open";
    return false;
  }
  // The connection's error text is only meaningful while no other thread
  // uses the connection.
  sqlite3_mutex* mutex = sqlite3_db_mutex(db_);
  sqlite3_mutex_enter(mutex);
  sqlite3_stmt* stmt = CachedStatement(write_statements_.get(), db_, sql, params);
  int rc = stmt != nullptr ? sqlite3_step(stmt) : sqlite3_errcode(db_);
  bool ok = rc == SQLITE_DONE || rc == SQLITE_ROW;
  if (!ok && error != nullptr) *error = sqlite3_errmsg(db_);
  if (stmt != nullptr) ReleaseStatement(write_statements_.get(), sql, stmt);
  sqlite3_mutex_leave(mutex);
  return ok;
}

bool CDBManager::SaveSharedFolderList() {
  FILE* f = std::fopen(shared_folder_list_path_.c_str(), "wb");
  if (f == nullptr) return false;
  DBRows rows;
  Query("select distinct RootFolderPath from ObjectInfo;", {}, &rows);
  for (const DBRow& row : rows) {
    if (row.empty() || row[0].empty()) continue;
    std::fputs(row[0].c_str(), f);
    std::fputs("?\r\n", f);
    LibraryDiagnostic("%s", row[0].c_str());
  }
  return std::fclose(f) == 0;
}

std::string CDBManager::ThumbnailPath(int object_id, std::string_view title) const {
  std::string prefix = std::to_string(object_id) + "_";
  const std::string suffix = "_TN.jpg";
  // A long title would make a file name the file system refuses.
  size_t room = kMaxFileNameBytes - prefix.size() - suffix.size();
  return data_folder_ + "/" + prefix + std::string(Utf8Prefix(title, room)) + suffix;
}

bool CDBManager::GetMetadata(const std::string& folder, const std::string& file_name,
                             ObjectMetadata* object, ResourceMetadata* resource,
                             std::string_view media_kind) {
  std::unique_ptr<MediaProbe> probe = MediaProbe::Open(JoinPath(folder, file_name));
  bool ok = probe != nullptr && ReadMetadataFromDetails(
                                    [&probe](int column, std::string* text) {
                                      *text = probe->Detail(column);
                                      return true;
                                    },
                                    media_kind, object, resource);
  if (!ok) LibraryDiagnostic("[CDBManager::GetMetadata] Fail to GetMetadata !!!");
  return ok;
}

bool CDBManager::GenerateThumbnail(const std::string& source, const std::string& thumbnail_path) {
  RgbBitmap bitmap;
  if (!ExtractThumbnail(source, kThumbnailSize, kThumbnailSize, &bitmap)) {
    LibraryDiagnostic("generate thumbnail fail!!");
    return false;
  }
  EncodeJpegFile(bitmap, thumbnail_path, kThumbnailQuality);
  return true;
}

bool CDBManager::AddFile(std::string_view file_name, std::string_view folder,
                         std::string_view root_folder) {
  return AddFileImpl(file_name, folder, root_folder, nullptr);
}

bool CDBManager::AddFile(std::u16string_view file_name, std::u16string_view folder,
                         std::u16string_view root_folder) {
  return AddFileImpl(Utf16ToUtf8(file_name), Utf16ToUtf8(folder), Utf16ToUtf8(root_folder),
                     nullptr);
}

bool CDBManager::AddFile(std::string_view file_name, std::string_view folder,
                         std::string_view root_folder, AddBatch* batch) {
  return AddFileImpl(file_name, folder, root_folder, batch);
}

CDBManager::AddBatch::~AddBatch() { library_->EndBatch(); }

void CDBManager::EndBatch() {
  std::lock_guard<std::mutex> guard(write_mutex_);
  CommitBatchLocked();
}

void CDBManager::CommitBatchLocked() {
  if (!batch_open_) return;
  batch_open_ = false;
  std::string error;
  if (!ExecuteFixed("COMMIT;", &error)) {
    // The batch's items are gone as a whole; so must be their thumbnails.
    LibraryDiagnostic("[CDBManager::AddFile] %s", error.c_str());
    ExecuteFixed("ROLLBACK;");
    for (const std::string& path : batch_thumbnails_) ::unlink(path.c_str());
  }
  batch_files_ = 0;
  batch_thumbnails_.clear();
}

bool CDBManager::AddFileImpl(std::string_view file_name, std::string_view folder,
                             std::string_view root_folder, AddBatch* batch) {
  size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return false;
  AddedFile file;
  file.title = std::string(file_name.substr(0, dot));
  file.ext = std::string(file_name.substr(dot));
  for (char& c : file.ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  file.kind = MediaKindOf(file.ext);
  if (file.kind == nullptr) return false;
  file.folder = std::string(folder);
  file.root = std::string(root_folder);
  file.full_path = JoinPath(folder, file_name);

  // One look into the file serves the metadata and the thumbnail.
  ObjectMetadata object;
  ResourceMetadata resource;
  std::unique_ptr<MediaProbe> probe = MediaProbe::Open(file.full_path);
  if (!probe || !ReadMetadataFromDetails(
                    [&probe](int column, std::string* text) {
                      *text = probe->Detail(column);
                      return true;
                    },
                    file.kind, &object, &resource)) {
    LibraryDiagnostic("[CDBManager::GetMetadata] Fail to GetMetadata !!!");
    return false;
  }
  std::string parent_id = "3";
  std::string upnp_class = "object.item.imageItem";
  if (std::string_view(file.kind) == "video") {
    parent_id = "2";
    upnp_class = "object.item.videoItem";
  } else if (std::string_view(file.kind) == "audio") {
    parent_id = "1";
    upnp_class = "object.item.audioItem";
  }

  // The preview is made before the ObjectID is known, under a name of its
  // own, so that slow decoding never holds up other adds and removals.
  std::string temp_thumbnail = data_folder_ + "/" + kTempThumbnailPrefix +
                               std::to_string(getpid()) + "-" + std::to_string(temp_counter_++) +
                               ".jpg";
  RgbBitmap bitmap;
  bool have_thumbnail = probe->ExtractPicture(kThumbnailSize, kThumbnailSize, &bitmap);
  probe.reset();
  if (!have_thumbnail) {
    LibraryDiagnostic("generate thumbnail fail!!");
  } else if (!EncodeJpegFile(bitmap, temp_thumbnail, kThumbnailQuality)) {
    // No resource may name a thumbnail file that is not there.
    ::unlink(temp_thumbnail.c_str());
    have_thumbnail = false;
  }
  std::string size = FileSizeText(file.full_path);
  std::string protocol_info = BuildProtocolInfo(file.ext);

  std::lock_guard<std::mutex> guard(write_mutex_);
  const int n = m_nObjectCnt.load();
  const std::string id = std::to_string(n);
  std::string thumbnail_path;
  if (have_thumbnail) {
    thumbnail_path = ThumbnailPath(n, file.title);
    if (::rename(temp_thumbnail.c_str(), thumbnail_path.c_str()) != 0) {
      ::unlink(temp_thumbnail.c_str());
      have_thumbnail = false;
    }
  }

  std::string error;
  bool ok;
  bool in_savepoint = false;
  if (batch != nullptr) {
    if (!batch_open_) {
      batch_open_ = ExecuteFixed("BEGIN IMMEDIATE;", &error);
      batch_started_ = std::chrono::steady_clock::now();
    }
    ok = batch_open_ && ExecuteFixed("SAVEPOINT add_file;", &error);
    in_savepoint = ok;
  } else {
    // A single add is committed at once, so the open batch goes first.
    CommitBatchLocked();
    ok = ExecuteFixed("BEGIN IMMEDIATE;", &error);
  }
  ok = ok && ExecuteLocked(kInsertObject,
                           {id, parent_id, file.title, file.root, file.folder, file.full_path,
                            object.Creator, object.Artist, object.Actor, object.Genre, object.Album,
                            object.Author, file.ext, upnp_class},
                           &error);
  ok =
      ok && ExecuteLocked(kInsertResource,
                          {id, file.full_path, "/" + id + "/" + id + file.ext, protocol_info, size,
                           resource.Duration, resource.ResolutionX, resource.ResolutionY, file.ext},
                          &error);
  if (ok && have_thumbnail) {
    ok = ExecuteLocked(kInsertResource,
                       {id, thumbnail_path, "/" + id + "/" + id + "_TN.jpg",
                        BuildProtocolInfo(".jpg"), FileSizeText(thumbnail_path), "",
                        std::to_string(kThumbnailSize), std::to_string(kThumbnailSize), ".jpg"},
                       &error);
  }
  ok = ok && ExecuteFixed(batch != nullptr ? "RELEASE add_file;" : "COMMIT;", &error);
  if (!ok) {
    // Nothing of the item may stay behind: no row without the others.
    LibraryDiagnostic("[CDBManager::AddFile] %s", error.c_str());
    if (have_thumbnail) ::unlink(thumbnail_path.c_str());
    if (batch == nullptr) {
      ExecuteFixed("ROLLBACK;");
    } else if (in_savepoint) {
      ExecuteFixed("ROLLBACK TO add_file;");
      ExecuteFixed("RELEASE add_file;");
      if (sqlite3_get_autocommit(db_) != 0) {
        // Some errors (a full disk, I/O) take back the whole transaction,
        // and with it the batch's earlier files.
        batch_open_ = false;
        for (const std::string& path : batch_thumbnails_) ::unlink(path.c_str());
        batch_files_ = 0;
        batch_thumbnails_.clear();
      }
    }
    return false;
  }
  ++m_nObjectCnt;
  if (batch != nullptr) {
    if (have_thumbnail) batch_thumbnails_.push_back(thumbnail_path);
    if (++batch_files_ >= kBatchFiles ||
        std::chrono::steady_clock::now() - batch_started_ >= kBatchInterval) {
      CommitBatchLocked();
    }
  }
  return true;
}

bool CDBManager::RemoveObject(const std::string& lookup_sql, const std::string& key) {
  std::lock_guard<std::mutex> guard(write_mutex_);
  if (db_ == nullptr) return false;
  CommitBatchLocked();
  // The lookup runs on the writing connection so that it sees the adds that
  // just committed and cannot race with another removal.
  std::string id;
  {
    sqlite3_stmt* stmt = PrepareBound(db_, lookup_sql, {key});
    if (stmt == nullptr) return false;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      if (text != nullptr) id = reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(stmt);
  }
  if (id.empty()) return false;
  ExecuteFixed("BEGIN IMMEDIATE;");
  std::string error;
  if (!ExecuteLocked("DELETE FROM ResInfo WHERE ParentID = ?;", {id}, &error)) {
    LibraryDiagnostic("%s", error.c_str());
  }
  if (!ExecuteLocked("DELETE FROM ObjectInfo WHERE ObjectID = ?;", {id}, &error)) {
    LibraryDiagnostic("%s", error.c_str());
  }
  ExecuteFixed("COMMIT;");
  return true;
}

int CDBManager::RemoveRootFolder(std::string_view root) {
  std::lock_guard<std::mutex> guard(write_mutex_);
  if (db_ == nullptr) return 0;
  CommitBatchLocked();
  std::string error;
  const std::vector<std::string> params = {std::string(root)};
  bool ok = ExecuteFixed("BEGIN IMMEDIATE;", &error);
  ok = ok && ExecuteLocked(
                 "DELETE FROM ResInfo WHERE ParentID IN (SELECT ObjectID FROM ObjectInfo WHERE "
                 "Type = 'item' AND RootFolderPath = ?);",
                 params, &error);
  ok = ok && ExecuteLocked("DELETE FROM ObjectInfo WHERE Type = 'item' AND RootFolderPath = ?;",
                           params, &error);
  const int removed = ok ? sqlite3_changes(db_) : 0;
  ok = ok && ExecuteFixed("COMMIT;", &error);
  if (!ok) {
    LibraryDiagnostic("[CDBManager::RemoveRootFolder] %s", error.c_str());
    ExecuteFixed("ROLLBACK;");
    return 0;
  }
  return removed;
}

bool CDBManager::RemoveFile(std::string_view path) {
  return RemoveObject("SELECT ObjectID FROM ObjectInfo WHERE RealPath = ?;", std::string(path));
}

bool CDBManager::RemoveFile(std::u16string_view path) { return RemoveFile(Utf16ToUtf8(path)); }

bool CDBManager::RemoveFileByObjectID(std::string_view object_id) {
  LibraryDiagnostic("TELVDMS RemoveFileByObjectID");
  LibraryDiagnostic("%.*s", static_cast<int>(object_id.size()), object_id.data());
  // Only items: removing a root container would leave the library without
  // it for good, since the roots are only made with a new database.
  return RemoveObject("SELECT ObjectID FROM ObjectInfo WHERE ObjectID = ? AND Type = 'item';",
                      std::string(object_id));
}

bool CDBManager::RemoveFileByObjectID(std::u16string_view object_id) {
  return RemoveFileByObjectID(Utf16ToUtf8(object_id));
}

void CDBManager::SetContentChangedHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> guard(handler_mutex_);
  content_changed_ = std::move(handler);
}
