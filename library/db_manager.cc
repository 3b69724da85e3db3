/*
 * Joins the media library's parts: a MediaDatabase that holds the rows, a MediaImporter that reads
 * files and makes thumbnails, a PathGuard that decides which real paths may be taken in or served,
 * and SharedFolders, which turns watcher events into calls back into this class. The constructor
 * opens the database and then starts the watcher. Watcher events pass through SharedFolders to the
 * lambdas given at construction, and from there to AddFile, RemoveFile, MoveFile and the side-file
 * methods. Each removal collects the removed resources from the database and hands them to the
 * importer, so thumbnail files go with their rows.
 */
#include "library/db_manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "library/library_log.h"
#include "library/media_formats.h"
#include "library/side_files.h"
#include "runtime/program_folders.h"
#include "runtime/utf16.h"

namespace {

// The size check keeps a lone "/" intact: "/data//" becomes "/data", and "/" stays "/".
std::string TrimTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Creates each prefix that ends before a '/', then the whole path, with mode 0700, and treats
// EEXIST as success. For "/a/b" the search starts at index 1, so it makes "/a" and then "/a/b".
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
  // mkdir also reports EEXIST when a component is a regular file, so the result is true only if
  // the final path really is a directory.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Watcher paths carry the bytes of names that are not UTF-8 (PathToUtf16).
std::string FromWide(const char16_t* text) {
  // A null pointer gives an empty path rather than a conversion of null.
  return text != nullptr ? PathFromUtf16(text) : std::string();
}

// The name of a thumbnail that a resource row names: "/<id>/<id>_TN.jpg".
bool IsThumbnailResource(const std::string& object_id, const std::string& virtual_path) {
  // For object_id "12", only "/12/12_TN.jpg" matches; "/12/13_TN.jpg" or "/12/12_TN.png" do not.
  return virtual_path == "/" + object_id + "/" + object_id + "_TN.jpg";
}

}  // namespace

// Delegates with the default views from the declaration.
CDBManager::CDBManager() : CDBManager(DataFolder()) {}

// Members are built in declaration order, so data_folder_ is trimmed before database_, importer_
// and guard_ use it. shared_folders_ comes last, so the lambdas below, which use this, guard_ and
// database_, only ever see parts that are already built.
CDBManager::CDBManager(std::string data_folder, Views views)
    : data_folder_(TrimTrailingSlashes(std::move(data_folder))),
      database_(data_folder_ + "/server.db"),
      importer_(data_folder_, views),
      guard_(data_folder_),
      shared_folders_(&database_,
                      SharedFolders::Library{
                          [this](std::string_view file_name, std::string_view folder,
                                 std::string_view root_folder) {
                            return AddFile(file_name, folder, root_folder);
                          },
                          [this](std::string_view path) { return RemoveFile(path); },
                          [this](const std::string& old_path, const std::string& new_path,
                                 const std::string& root, bool* handled) {
                            return MoveFile(old_path, new_path, root, handled);
                          },
                          [this](const std::string& folder) { return RemoveFolderItems(folder); },
                          [this](const std::string& path, const std::string& root) {
                            std::string real_path;
                            // The guard is asked without a roots provider, and the resolved path
                            // is discarded: only the verdict reaches SharedFolders.
                            return guard_.CheckNewFile(path, root, nullptr, &real_path).ok();
                          },
                          [this](std::string_view path) { return AttachSideFile(path); },
                          [this](std::string_view path) { return DetachSideFile(path); },
                          [this](const std::string& path) {
                            bool found = false;
                            // A failed lookup counts as "no item there".
                            return database_.HasItemAt(path, &found).ok() && found;
                          }}) {
  // Both results are ignored, so the manager exists even when the database or the watcher fails.
  InitDB();
  StartDirectoryWatcher();
}

CDBManager::~CDBManager() = default;

bool CDBManager::InitDB() {
  // Further calls do nothing once the database is open.
  if (database_.is_open()) return true;
  // The result is not checked; a folder that cannot be made shows up as Open failing.
  MakeFolders(data_folder_);
  if (!database_.Open()) return false;
  // Thumbnails that no row names: of adds rolled back (a crash, a failed
  // commit) and of removals made before thumbnails went with their items.
  DBRows thumbnails;
  // ESCAPE makes the "_" literal; without it, "_" would match any single character.
  if (database_.Query("SELECT ParentID, RealPath, VirtualPath FROM ResInfo WHERE VirtualPath LIKE "
                      "'%\\_TN.jpg' ESCAPE '\\';",
                      {}, &thumbnails)) {
    std::set<std::string> named;
    for (const DBRow& row : thumbnails) {
      // Only rows whose virtual path is exactly that item's own thumbnail name count. The set
      // holds the last component of RealPath: "/x/y/n.jpg" gives "n.jpg", and a path without '/'
      // is kept whole.
      if (row.size() < 3 || !IsThumbnailResource(row[0], row[2])) continue;
      size_t slash = row[1].rfind('/');
      named.insert(slash == std::string::npos ? row[1] : row[1].substr(slash + 1));
    }
    // This runs only when the query succeeded, so a failed read never makes every thumbnail look
    // orphaned.
    importer_.RemoveOrphanedThumbnails(named);
  }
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
  // The boolean form drops the reason that ImportFile gives.
  return ImportFile(file_name, folder, root_folder, batch).ok();
}

Status CDBManager::ImportFile(std::string_view file_name, std::string_view folder,
                              std::string_view root_folder, MediaDatabase::AddBatch* batch) {
  // The item is the file itself, wherever a link led; only files that may
  // be shared are read at all.
  std::string real_path;
  // The roots callback lets the guard read the recorded shared folders only when it needs them.
  // real_path receives the path with links resolved.
  Status allowed = guard_.CheckNewFile(
      JoinPath(folder, file_name), std::string(root_folder),
      [this] {
        std::vector<std::string> roots;
        database_.SharedFolderPaths(&roots);
        return roots;
      },
      &real_path);
  // A file that is simply not there fails below as any unreadable file does.
  if (!allowed && allowed.reason() != kNoSuchFile) return allowed;
  // With no resolved path, the joined path is used so that Prepare reports the read failure.
  if (!allowed) real_path = JoinPath(folder, file_name);
  std::string real_folder, real_name;
  // The folder and name come from the resolved path, so the item is stored where the link leads.
  SplitPath(real_path, &real_folder, &real_name);
  MediaImporter::PreparedFile file;
  // The files beside it as it is itself: where it may be shared from.
  const std::string root(root_folder);
  // Prepare calls this for the files beside the media file. Each is checked against the same root,
  // and a refusal is logged, but only the boolean reaches Prepare.
  auto may_share = [this, &root](const std::string& path) {
    std::string resolved;
    Status allowed = guard_.CheckNewFile(path, root, nullptr, &resolved);
    if (!allowed) {
      LibraryDiagnostic("[CDBManager::AddFile] %s: %s", path.c_str(), allowed.reason().c_str());
    }
    return allowed.ok();
  };
  Status prepared = importer_.Prepare(real_name, real_folder, root_folder, &file, may_share);
  if (!prepared) return prepared;
  // AddItem supplies the new ObjectID to the filler. The filler captures file by reference, so it
  // is valid only while this call runs.
  Status stored = database_.AddItem(
      [this, &file](int object_id, ItemRows* rows) { importer_.FillRows(&file, object_id, rows); },
      batch);
  if (!stored) {
    LibraryDiagnostic("[CDBManager::AddFile] %s", stored.reason().c_str());
    return Status::Error("failed: " + stored.reason());
  }
  return stored;
}

bool CDBManager::IsMediaFileName(std::string_view file_name) const {
  MediaFileName name;
  // The check is by name only, with the importer's views; the file is not opened.
  return ParseMediaFileName(file_name, &name, importer_.views());
}

bool CDBManager::AttachSideFile(std::string_view path) {
  const size_t slash = path.rfind('/');
  SubtitleName name;
  // Paths without a '/' or names that are not subtitles return false before anything is read.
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
  // Without a language, both title parameters are name.base, so the IN test matches one title.
  const std::string with_language =
      name.language.empty() ? name.base : name.base + "." + name.language;
  // The NOT EXISTS clause skips videos that already hold this RealPath, so a repeated attach finds
  // no rows and returns false.
  Status read = database_.Query(
      "SELECT ObjectInfo.ObjectID, ObjectInfo.Title, ObjectInfo.RootFolderPath FROM ObjectInfo "
      "JOIN ItemFacts ON ItemFacts.ObjectID = "
      "ObjectInfo.ObjectID WHERE ObjectInfo.FolderPath = ? AND ObjectInfo.Type = 'item' AND "
      "ItemFacts.Kind = 'video' AND ObjectInfo.Title IN (?, ?) AND NOT EXISTS (SELECT 1 FROM "
      "ItemFiles WHERE ItemFiles.ObjectID = ObjectInfo.ObjectID AND ItemFiles.RealPath = ?);",
      {folder, name.base, with_language, real_path}, &videos);
  bool attached = false;
  for (const DBRow& video : videos) {
    const std::string& id = video[0];
    // As a media file would be: only where it may be shared with the video.
    std::string resolved;
    // Each video is checked against its own RootFolderPath, so one subtitle can be allowed for one
    // video and refused for another.
    if (Status allowed = guard_.CheckNewFile(real_path, video[2], nullptr, &resolved); !allowed) {
      LibraryDiagnostic("[CDBManager::AttachSideFile] %s: %s", real_path.c_str(),
                        allowed.reason().c_str());
      continue;
    }
    DBRows taken;
    database_.Query("SELECT VirtualPath FROM ItemFiles WHERE ObjectID = ?;", {id}, &taken);
    // The first number no subtitle of the video has.
    int n = 1;
    // n grows until no taken VirtualPath starts with "/<id>/<id>_<n>.". With "/5/5_1.srt" taken,
    // n=1 is busy and n=2 is free. The trailing dot keeps "_1." from matching "_12.srt".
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
    // Only a video titled with the bare base gets the language; for a video titled "Movie.en" the
    // language is already part of its name.
    row[kItemFilesLanguage] = video[1] == name.base ? name.language : "";
    Status stored = database_.Execute(
        "INSERT INTO ItemFiles VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?);", row);
    if (!stored) LibraryDiagnostic("[CDBManager::AttachSideFile] %s", stored.reason().c_str());
    // True when at least one insert succeeded.
    attached = attached || stored.ok();
  }
  // A failed read is only logged; the loop ran over whatever rows were there.
  if (!read) LibraryDiagnostic("[CDBManager::AttachSideFile] %s", read.reason().c_str());
  return attached;
}

bool CDBManager::DetachSideFile(std::string_view path) {
  DBRows known;
  // Counting first means an unknown path, or a failed count, returns false without running a
  // delete.
  database_.Query("SELECT COUNT(*) FROM ItemFiles WHERE RealPath = ? AND Role = 'subtitle';",
                  {std::string(path)}, &known);
  if (known.empty() || known[0].empty() || known[0][0] == "0") return false;
  Status removed = database_.Execute(
      "DELETE FROM ItemFiles WHERE RealPath = ? AND Role = 'subtitle';", {std::string(path)});
  if (!removed) LibraryDiagnostic("[CDBManager::DetachSideFile] %s", removed.reason().c_str());
  return removed.ok();
}

std::vector<std::string> CDBManager::SideFilesBelow(std::string_view folder) {
  // Trimming keeps "/m/" from becoming the range bounds "/m//" and "/m/0".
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
  // Converts to UTF-8 and adds outside any batch.
  return AddFile(Utf16ToUtf8(file_name), Utf16ToUtf8(folder), Utf16ToUtf8(root_folder));
}

bool CDBManager::RemoveFile(std::string_view path) {
  bool found = false;
  std::vector<RemovedResource> resources;
  // Thumbnails are removed for whatever resources came back, even when the removal reported a
  // failure. The result is found, not the status.
  Status removed = database_.RemoveItemByPath(path, &found, &resources);
  if (!removed) LibraryDiagnostic("%s", removed.reason().c_str());
  importer_.RemoveThumbnailsOf(resources);
  return found;
}

bool CDBManager::RemoveFile(std::u16string_view path) { return RemoveFile(Utf16ToUtf8(path)); }

bool CDBManager::RemoveFileByObjectID(std::string_view object_id) {
  LibraryDiagnostic("TELVDMS RemoveFileByObjectID");
  // The precision argument bounds the output, because a string_view need not end in a zero byte.
  LibraryDiagnostic("%.*s", static_cast<int>(object_id.size()), object_id.data());
  bool found = false;
  std::vector<RemovedResource> resources;
  Status removed = database_.RemoveItemByObjectID(object_id, &found, &resources);
  if (!removed) LibraryDiagnostic("%s", removed.reason().c_str());
  importer_.RemoveThumbnailsOf(resources);
  return found;
}

bool CDBManager::RemoveFileByObjectID(std::u16string_view object_id) {
  return RemoveFileByObjectID(Utf16ToUtf8(object_id));
}

Status CDBManager::RemoveRootFolder(std::string_view root, int* removed) {
  std::vector<RemovedResource> resources;
  // As with single removals, the thumbnails of the reported resources are deleted whatever the
  // status.
  Status result = database_.RemoveItemsOfRoot(root, removed, &resources);
  if (!result) LibraryDiagnostic("[CDBManager::RemoveRootFolder] %s", result.reason().c_str());
  importer_.RemoveThumbnailsOf(resources);
  return result;
}

// These three pass straight through to the database, without diagnostics.
Status CDBManager::RecordSharedFolder(std::string_view root) {
  return database_.RecordSharedFolder(root);
}

Status CDBManager::ForgetSharedFolder(std::string_view root) {
  return database_.ForgetSharedFolder(root);
}

Status CDBManager::SharedFolderPaths(std::vector<std::string>* roots) {
  return database_.SharedFolderPaths(roots);
}

Status CDBManager::CheckServedFile(const DBRow& resource, std::string* real_path) {
  // Rows too short to hold the VirtualPath column are refused before any index is read.
  if (resource.size() <= kResInfoVirtualPath) return Status::Error("no such resource");
  const std::string& object_id = resource[kResInfoParentID];
  DBRows rows;
  Status read = database_.Query("SELECT RootFolderPath FROM ObjectInfo WHERE ObjectID = ?;",
                                {object_id}, &rows);
  // The root comes from the item's ObjectInfo row. A missing row becomes "no such item", so
  // rows[0][0] is read only when it exists.
  if (read && (rows.empty() || rows[0].empty())) read = Status::Error("no such item");
  if (read) {
    // The thumbnail flag is true only for the item's own "/<id>/<id>_TN.jpg" resource.
    read = guard_.CheckServedFile(resource[kResInfoRealPath], rows[0][0],
                                  IsThumbnailResource(object_id, resource[kResInfoVirtualPath]),
                                  real_path);
  }
  if (!read) {
    LibraryDiagnostic("[CDBManager::CheckServedFile] %s: %s",
                      resource[kResInfoRealPath].c_str(), read.reason().c_str());
  }
  return read;
}

Status CDBManager::CheckServedItemFile(const DBRow& item_file, std::string* real_path) {
  if (item_file.size() <= kItemFilesVirtualPath) return Status::Error("no such file");
  DBRows rows;
  Status read = database_.Query("SELECT RootFolderPath FROM ObjectInfo WHERE ObjectID = ?;",
                                {item_file[kItemFilesObjectID]}, &rows);
  if (read && (rows.empty() || rows[0].empty())) read = Status::Error("no such item");
  if (read) {
    // Only rows with the role "albumart" take the thumbnail branch of the check; subtitles are
    // checked as shared files.
    read = guard_.CheckServedFile(item_file[kItemFilesRealPath], rows[0][0],
                                  item_file[kItemFilesRole] == "albumart", real_path);
  }
  if (!read) {
    LibraryDiagnostic("[CDBManager::CheckServedItemFile] %s: %s",
                      item_file[kItemFilesRealPath].c_str(), read.reason().c_str());
  }
  return read;
}

bool CDBManager::MoveFile(const std::string& old_path, const std::string& new_path,
                          const std::string& root, bool* handled) {
  *handled = true;
  std::string old_folder, old_name, real_path;
  SplitPath(old_path, &old_folder, &old_name);
  // An empty root means the new path lies outside the shared folders. The guard is not asked, and
  // real_path stays empty.
  Status allowed = root.empty() ? Status::Error("outside the shared folders")
                                : guard_.CheckNewFile(new_path, root, nullptr, &real_path);
  std::string real_folder, real_name;
  SplitPath(real_path, &real_folder, &real_name);
  MediaFileName before, after;
  // The library may hold items of either views' names (a library made with
  // the full views, served flat); the new name must be one these views take.
  const bool old_is_media = ParseMediaFileName(old_name, &before, Views::kFull);
  // The item keeps its ObjectID only when the new path is allowed, its name parses in these views
  // and the extension is unchanged. "a.mp4" to "b.mp4" moves it; "a.mp4" to "a.mkv" takes the
  // removal branch.
  if (old_is_media && allowed && ParseMediaFileName(real_name, &after, importer_.views()) &&
      after.ext == before.ext) {
    bool found = false;
    std::vector<RemovedResource> replaced;
    Status moved =
        database_.MoveItem(old_path, real_path, before.title, after.title, root, &found, &replaced);
    // The thumbnails of resources that MoveItem reports as replaced are deleted.
    importer_.RemoveThumbnailsOf(replaced);
    if (!moved) LibraryDiagnostic("[CDBManager::MoveFile] %s", moved.reason().c_str());
    // If no item had old_path, control falls through to the folder handling, because a folder's
    // name can also parse as a media name.
    if (found) return moved.ok();
  } else if (old_is_media && RemoveFile(old_path)) {
    // The item cannot follow its file (another kind, or a place that is not
    // shared): it goes, and the new path is looked at as a new file.
    *handled = false;
    // handled false tells the caller to add new_path as a new file.
    return true;
  }
  // A folder: its items follow it where it is still shared.
  int moved = 0;
  Status result;
  // With a root, the items follow the folder. Without one, the folder has left the shared folders
  // and its items are removed.
  if (!root.empty()) {
    result = database_.MoveItemsBelow(old_path, new_path, root, &moved);
  } else {
    std::vector<RemovedResource> resources;
    result = database_.RemoveItemsBelow(old_path, &moved, &resources);
    importer_.RemoveThumbnailsOf(resources);
  }
  if (!result) LibraryDiagnostic("[CDBManager::MoveFile] %s", result.reason().c_str());
  // Nothing moved or removed means old_path was neither an item nor a folder of items.
  if (moved > 0) return true;
  *handled = false;
  return false;
}

bool CDBManager::RemoveFolderItems(const std::string& folder) {
  int removed = 0;
  std::vector<RemovedResource> resources;
  Status result = database_.RemoveItemsBelow(folder, &removed, &resources);
  if (!result) LibraryDiagnostic("[CDBManager::RemoveFolderItems] %s", result.reason().c_str());
  importer_.RemoveThumbnailsOf(resources);
  // True only when at least one item was removed.
  return removed > 0;
}

bool CDBManager::GetMetadata(const std::string& folder, const std::string& file_name,
                             ObjectMetadata* object, ResourceMetadata* resource,
                             std::string_view media_kind) {
  MediaFacts facts;
  // The flag is false here and true in GenerateThumbnail, which uses facts.thumbnail_jpeg.
  Status read = ReadMediaFacts(JoinPath(folder, file_name), false, &facts);
  if (read) read = MetadataFromFacts(facts, media_kind, object, resource);
  // The line carries no reason from the failed step.
  if (!read) LibraryDiagnostic("[CDBManager::GetMetadata] Fail to GetMetadata !!!");
  return read.ok();
}

bool CDBManager::GenerateThumbnail(const std::string& source, const std::string& thumbnail_path) {
  MediaFacts facts;
  // Facts read without preview bytes count as a failure.
  if (!ReadMediaFacts(source, true, &facts) || facts.thumbnail_jpeg.empty()) {
    LibraryDiagnostic("generate thumbnail fail!!");
    return false;
  }
  // "wb" truncates any file already at thumbnail_path.
  FILE* f = std::fopen(thumbnail_path.c_str(), "wb");
  if (f != nullptr) {
    std::fwrite(facts.thumbnail_jpeg.data(), 1, facts.thumbnail_jpeg.size(), f);
    std::fclose(f);
  }
  return true;
}

// This manager is the watcher's event handler; the Status is reduced to a boolean.
bool CDBManager::StartDirectoryWatcher() { return shared_folders_.StartWatcher(this).ok(); }

void CDBManager::SetContentChangedHandler(std::function<void()> handler) {
  // The handler is kept in SharedFolders, which runs the watcher events.
  shared_folders_.SetContentChangedHandler(std::move(handler));
}

void CDBManager::On_FileAdded(const char16_t* file_name) {
  // A null path reaches SharedFolders as an empty string.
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
  // Both paths are passed on; SharedFolders can answer through the MoveFile lambda given at
  // construction.
  shared_folders_.FileRenamed(FromWide(old_file_name), FromWide(new_file_name));
}
