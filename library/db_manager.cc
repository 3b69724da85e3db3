#include "library/db_manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "library/library_log.h"
#include "runtime/program_folders.h"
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

CDBManager::CDBManager() : CDBManager(DataFolder()) {}

CDBManager::CDBManager(std::string data_folder)
    : data_folder_(TrimTrailingSlashes(std::move(data_folder))),
      database_(data_folder_ + "/server.db"),
      importer_(data_folder_),
      shared_folders_(&database_,
                      SharedFolders::Library{
                          [this](std::string_view file_name, std::string_view folder,
                                 std::string_view root_folder) {
                            return AddFile(file_name, folder, root_folder);
                          },
                          [this](std::string_view path) { return RemoveFile(path); }}) {
  InitDB();
  StartDirectoryWatcher();
}

CDBManager::~CDBManager() = default;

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
