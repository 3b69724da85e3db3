#include "library/db_manager.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "library/library_log.h"
#include "library/media_formats.h"
#include "library/side_files.h"
#include "runtime/utf16.h"

namespace {

std::string TrimTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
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

std::string FromWide(const char16_t* text) {
  return text != nullptr ? Utf16ToUtf8(text) : std::string();
}

}  // namespace

CDBManager::CDBManager() : CDBManager(DefaultDataFolder()) {}

CDBManager::CDBManager(std::string data_folder, Views views)
    : data_folder_(TrimTrailingSlashes(std::move(data_folder))),
      database_(data_folder_ + "/server.db"),
      importer_(data_folder_, views),
      shared_folders_(&database_,
                      SharedFolders::Library{
                          [this](std::string_view file_name, std::string_view folder,
                                 std::string_view root_folder) {
                            return AddFile(file_name, folder, root_folder);
                          },
                          [this](std::string_view path) { return RemoveFile(path); },
                          [this](std::string_view path) { return AttachSideFile(path); },
                          [this](std::string_view path) { return DetachSideFile(path); }}) {
  // The full views event the containers whose children changed.
  if (views == Views::kFull) database_.KeepContainerChanges();
  InitDB();
  StartDirectoryWatcher();
}

CDBManager::~CDBManager() = default;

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

bool CDBManager::InitDB() {
  if (database_.is_open()) return true;
  MakeFolders(data_folder_);
  if (!database_.Open()) return false;
  importer_.RemoveOrphanedThumbnails();
  LibraryDiagnostic("[QARNDMS]CDBManager::InitDB, m_nObjectCnt:%d", database_.next_object_id());
  return true;
}

bool CDBManager::Query(const std::string& sql, const std::vector<std::string>& params,
                       DBRows* rows) {
  Status read = database_.Query(sql, params, rows);
  if (!read) LibraryDiagnostic("[CDBManager::Query] %s", read.reason().c_str());
  return read.ok();
}

bool CDBManager::SaveSharedFolderList() {
  Status saved = shared_folders_.SaveList(data_folder_ + "/SharedFolderList.ini");
  if (!saved) LibraryDiagnostic("[CDBManager::SaveSharedFolderList] %s", saved.reason().c_str());
  return saved.ok();
}

bool CDBManager::AddFile(std::string_view file_name, std::string_view folder,
                         std::string_view root_folder, MediaDatabase::AddBatch* batch) {
  return ImportFile(file_name, folder, root_folder, batch).ok();
}

Status CDBManager::ImportFile(std::string_view file_name, std::string_view folder,
                              std::string_view root_folder, MediaDatabase::AddBatch* batch) {
  MediaImporter::PreparedFile file;
  Status prepared = importer_.Prepare(file_name, folder, root_folder, &file);
  if (!prepared) return prepared;
  Status stored = database_.AddItem(
      [this, &file](int object_id, ItemRows* rows) { importer_.FillRows(&file, object_id, rows); },
      batch);
  if (!stored) LibraryDiagnostic("[CDBManager::AddFile] %s", stored.reason().c_str());
  return stored;
}

bool CDBManager::IsMediaFileName(std::string_view file_name) const {
  MediaFileName name;
  return ParseMediaFileName(file_name, &name, importer_.views());
}

bool CDBManager::AttachSideFile(std::string_view path) {
  const size_t slash = path.rfind('/');
  SubtitleName name;
  if (slash == std::string_view::npos || !ParseSubtitleName(path.substr(slash + 1), &name)) {
    return false;
  }
  const std::string folder(path.substr(0, slash));
  const std::string real_path(path);
  if (IsUnfitSubtitle(real_path)) {
    LibraryDiagnostic("[CDBManager::AttachSideFile] empty or larger than %lld bytes: %s",
                      kMaxSubtitleBytes, real_path.c_str());
    return false;
  }
  // The videos of the folder it belongs to: "Movie" for Movie.en.srt, and
  // "Movie.en" when that is a video's name.
  DBRows videos;
  const std::string with_language =
      name.language.empty() ? name.base : name.base + "." + name.language;
  Status read = database_.Query(
      "SELECT ObjectInfo.ObjectID, ObjectInfo.Title FROM ObjectInfo JOIN ItemFacts ON ItemFacts.ObjectID = "
      "ObjectInfo.ObjectID WHERE ObjectInfo.FolderPath = ? AND ObjectInfo.Type = 'item' AND "
      "ItemFacts.Kind = 'video' AND ObjectInfo.Title IN (?, ?) AND NOT EXISTS (SELECT 1 FROM "
      "ItemFiles WHERE ItemFiles.ObjectID = ObjectInfo.ObjectID AND ItemFiles.RealPath = ?);",
      {folder, name.base, with_language, real_path}, &videos);
  bool attached = false;
  for (const DBRow& video : videos) {
    const std::string& id = video[0];
    DBRows taken;
    database_.Query("SELECT VirtualPath FROM ItemFiles WHERE ObjectID = ?;", {id}, &taken);
    // The first number no subtitle of the video has.
    int n = 1;
    for (bool free = false; !free; n += free ? 0 : 1) {
      const std::string prefix = "/" + id + "/" + id + "_" + std::to_string(n) + ".";
      free = true;
      for (const DBRow& row : taken) free = free && row[0].compare(0, prefix.size(), prefix) != 0;
    }
    std::vector<std::string> row(kItemFilesColumnCount);
    row[kItemFilesObjectID] = id;
    row[kItemFilesRole] = "subtitle";
    row[kItemFilesRealPath] = real_path;
    row[kItemFilesVirtualPath] = "/" + id + "/" + id + "_" + std::to_string(n) + name.ext;
    row[kItemFilesMimeType] = SubtitleMimeType(name.ext);
    row[kItemFilesLanguage] = video[1] == name.base ? name.language : "";
    Status stored = database_.Execute(
        "INSERT INTO ItemFiles VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?);", row);
    if (!stored) LibraryDiagnostic("[CDBManager::AttachSideFile] %s", stored.reason().c_str());
    attached = attached || stored.ok();
  }
  if (!read) LibraryDiagnostic("[CDBManager::AttachSideFile] %s", read.reason().c_str());
  return attached;
}

bool CDBManager::DetachSideFile(std::string_view path) {
  DBRows known;
  database_.Query("SELECT COUNT(*) FROM ItemFiles WHERE RealPath = ? AND Role = 'subtitle';",
                  {std::string(path)}, &known);
  if (known.empty() || known[0].empty() || known[0][0] == "0") return false;
  Status removed = database_.Execute(
      "DELETE FROM ItemFiles WHERE RealPath = ? AND Role = 'subtitle';", {std::string(path)});
  if (!removed) LibraryDiagnostic("[CDBManager::DetachSideFile] %s", removed.reason().c_str());
  return removed.ok();
}

std::vector<std::string> CDBManager::SideFilesBelow(std::string_view folder) {
  const std::string base = TrimTrailingSlashes(std::string(folder));
  DBRows rows;
  // A byte-wise range: every path that starts with "<folder>/" ('0' follows '/').
  database_.Query(
      "SELECT DISTINCT RealPath FROM ItemFiles WHERE Role = 'subtitle' AND RealPath >= ? AND "
      "RealPath < ?;",
      {base + "/", base + "0"}, &rows);
  std::vector<std::string> paths;
  for (DBRow& row : rows) paths.push_back(std::move(row[0]));
  return paths;
}

bool CDBManager::AddFile(std::u16string_view file_name, std::u16string_view folder,
                         std::u16string_view root_folder) {
  return AddFile(Utf16ToUtf8(file_name), Utf16ToUtf8(folder), Utf16ToUtf8(root_folder));
}

bool CDBManager::RemoveFile(std::string_view path) {
  bool found = false;
  Status removed = database_.RemoveItemByPath(path, &found);
  if (!removed) LibraryDiagnostic("%s", removed.reason().c_str());
  return found;
}

bool CDBManager::RemoveFile(std::u16string_view path) { return RemoveFile(Utf16ToUtf8(path)); }

bool CDBManager::RemoveFileByObjectID(std::string_view object_id) {
  LibraryDiagnostic("TELVDMS RemoveFileByObjectID");
  LibraryDiagnostic("%.*s", static_cast<int>(object_id.size()), object_id.data());
  bool found = false;
  Status removed = database_.RemoveItemByObjectID(object_id, &found);
  if (!removed) LibraryDiagnostic("%s", removed.reason().c_str());
  return found;
}

bool CDBManager::RemoveFileByObjectID(std::u16string_view object_id) {
  return RemoveFileByObjectID(Utf16ToUtf8(object_id));
}

Status CDBManager::RemoveRootFolder(std::string_view root, int* removed) {
  Status result = database_.RemoveItemsOfRoot(root, removed);
  if (!result) LibraryDiagnostic("[CDBManager::RemoveRootFolder] %s", result.reason().c_str());
  return result;
}

bool CDBManager::GetMetadata(const std::string& folder, const std::string& file_name,
                             ObjectMetadata* object, ResourceMetadata* resource,
                             std::string_view media_kind) {
  MediaFacts facts;
  Status read = ReadMediaFacts(JoinPath(folder, file_name), false, &facts);
  if (read) read = MetadataFromFacts(facts, media_kind, object, resource);
  if (!read) LibraryDiagnostic("[CDBManager::GetMetadata] Fail to GetMetadata !!!");
  return read.ok();
}

bool CDBManager::GenerateThumbnail(const std::string& source, const std::string& thumbnail_path) {
  MediaFacts facts;
  if (!ReadMediaFacts(source, true, &facts) || facts.thumbnail_jpeg.empty()) {
    LibraryDiagnostic("generate thumbnail fail!!");
    return false;
  }
  FILE* f = std::fopen(thumbnail_path.c_str(), "wb");
  if (f != nullptr) {
    std::fwrite(facts.thumbnail_jpeg.data(), 1, facts.thumbnail_jpeg.size(), f);
    std::fclose(f);
  }
  return true;
}

bool CDBManager::StartDirectoryWatcher() { return shared_folders_.StartWatcher(this).ok(); }

void CDBManager::SetContentChangedHandler(std::function<void()> handler) {
  shared_folders_.SetContentChangedHandler(std::move(handler));
}

void CDBManager::On_FileAdded(const char16_t* file_name) {
  shared_folders_.FileAdded(FromWide(file_name));
}

void CDBManager::On_FileRemoved(const char16_t* file_name) {
  shared_folders_.FileRemoved(FromWide(file_name));
}

void CDBManager::On_FileModified(const char16_t* file_name) {
  shared_folders_.FileModified(FromWide(file_name));
}

void CDBManager::On_FileNameChanged(const char16_t* old_file_name,
                                    const char16_t* new_file_name) {
  shared_folders_.FileRenamed(FromWide(old_file_name), FromWide(new_file_name));
}
