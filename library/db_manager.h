// CDBManager: the media library as the rest of the server sees it. It owns
// the data folder "TELVOR DMS" with the media database server.db, the
// thumbnails and SharedFolderList.ini, and receives the directory watcher's
// events. Its operations are thin: each hands the work to one of three parts,
// which it owns and which are modules of their own:
//   MediaDatabase (media_database.h): the tables, connections, queries,
//     read scopes, ObjectIDs, batches of adds, removals;
//   MediaImporter (media_importer.h): one file's facts, metadata, thumbnail
//     and rows;
//   SharedFolders (shared_folders.h): the list file, the watcher plug-in and
//     what its events do;
// and a PathGuard (path_guard.h), which says which files may be taken in
// and served.
// Readers that need more than Query (read scopes, batches, statements
// without rows) use database() directly.
//
// Results are booleans, as the callers of these operations have always
// had them; the parts report Status with reasons, and where a boolean has
// to fold a failure in, this class writes the reason as a diagnostic line.
//
// Thread safety: every method may be called from any thread. Texts are
// UTF-8; the UTF-16 overloads convert at the boundary.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "library/media_database.h"
#include "library/media_importer.h"
#include "library/metadata.h"
#include "library/path_guard.h"
#include "library/shared_folders.h"
#include "library/views.h"
#include "runtime/status.h"
#include "watcher/directory_watcher.h"

class CDBManager : public CDirectoryWatcher_EventHandler {
 public:
  // Uses the user's data folder (DataFolder, runtime/program_folders.h).
  // Opens the database (InitDB) and starts the directory watcher
  // (StartDirectoryWatcher); the manager exists whatever they gave.
  CDBManager();
  // Uses data_folder instead (created with its parents when missing). The
  // views decide which files are taken in (see media_importer.h).
  explicit CDBManager(std::string data_folder, Views views = Views::kFlat);
  // Stops the watcher first, so that no event arrives while the rest goes.
  ~CDBManager() override;

  CDBManager(const CDBManager&) = delete;
  CDBManager& operator=(const CDBManager&) = delete;

  // Creates the data folder, opens (or creates) the database with its
  // tables and root containers, and counts the objects. False when the
  // database cannot be opened or counted.
  bool InitDB();

  // Runs a SELECT with "?" placeholders, binding params in order, and
  // appends the rows to *rows (see MediaDatabase::Query). False, with the
  // reason as a diagnostic line and *rows as it was, when the statement
  // cannot be prepared, bound or stepped.
  bool Query(const std::string& sql, const std::vector<std::string>& params, DBRows* rows);

  // Writes SharedFolderList.ini: "<root folder>?\r\n" for each distinct
  // non-empty RootFolderPath. False when the roots cannot be read (the file
  // then stays as it was) or the file cannot be written.
  bool SaveSharedFolderList();

  // Adds the media file folder/file_name as an item under the audio, video
  // or image container, with its file resource and, when a preview can be
  // made, a thumbnail resource. root_folder may be empty. The item is the
  // file at its real path (links resolved), which must be a regular file
  // outside the data folder and, for a root folder, inside that folder.
  // False (and nothing written) when the file may not be taken in, is no
  // media file by its extension, cannot be read, or its rows cannot be
  // stored. Within a batch (nullptr: on its own, committed at once) true
  // means stored, visible to readers once the batch commits.
  bool AddFile(std::string_view file_name, std::string_view folder, std::string_view root_folder,
               MediaDatabase::AddBatch* batch = nullptr);
  bool AddFile(std::u16string_view file_name, std::u16string_view folder,
               std::u16string_view root_folder);
  // AddFile with the reason when the file was not added (see
  // PathGuard::CheckNewFile, "not a media file", a read failure, or
  // "failed: <why>" when its rows could not be stored), for callers that
  // report it.
  Status ImportFile(std::string_view file_name, std::string_view folder,
                    std::string_view root_folder, MediaDatabase::AddBatch* batch = nullptr);

  // True when a file of this name is a candidate of the library's views (by
  // its extension; whether it is media its contents decide at the add).
  bool IsMediaFileName(std::string_view file_name) const;

  // Subtitles beside stored videos (a file named like the video, with an
  // optional language, see side_files.h), which the full views announce with
  // the video. AttachSideFile notes the file at path with every stored video
  // of its folder that it belongs to (true when there was one that did not
  // have it yet); DetachSideFile forgets it (true when it was known);
  // SideFilesBelow lists those known below a folder.
  bool AttachSideFile(std::string_view path);
  bool DetachSideFile(std::string_view path);
  std::vector<std::string> SideFilesBelow(std::string_view folder);

  // Removes the first item whose RealPath is exactly path, with its
  // resources and its thumbnail file. False when no item has that path.
  // True once the item was found, even when a delete failed (its reason is
  // a diagnostic line).
  bool RemoveFile(std::string_view path);
  bool RemoveFile(std::u16string_view path);

  // Removes the item with this ObjectID (decimal text) and its resources,
  // as RemoveFile does. False when there is none. The root containers are
  // never removed.
  bool RemoveFileByObjectID(std::string_view object_id);
  bool RemoveFileByObjectID(std::u16string_view object_id);

  // Removes every item whose RootFolderPath is root, with its resources and
  // thumbnail files, in one transaction; *removed is how many items went. On
  // failure nothing goes and the reason is also a diagnostic line.
  Status RemoveRootFolder(std::string_view root, int* removed);

  // The shared folders (by their real paths), recorded from the moment a
  // folder is shared until it is removed, whether they hold items or not.
  Status RecordSharedFolder(std::string_view root);
  Status ForgetSharedFolder(std::string_view root);
  Status SharedFolderPaths(std::vector<std::string>* roots);

  // For a content request: *real_path is the file to open for a ResInfo
  // row (every column, as "SELECT *" gives it), when it is still shared
  // (see PathGuard::CheckServedFile); the reason otherwise, which is also a
  // diagnostic line.
  Status CheckServedFile(const DBRow& resource, std::string* real_path);
  // The same for an ItemFiles row: a subtitle must still lie in its item's
  // shared folder; album art, which the library made itself, is checked as
  // a thumbnail.
  Status CheckServedItemFile(const DBRow& item_file, std::string* real_path);

  // Reads the metadata of folder/file_name for a "video", "audio" or "image"
  // file. False (with a diagnostic line) when the file cannot be read.
  bool GetMetadata(const std::string& folder, const std::string& file_name, ObjectMetadata* object,
                   ResourceMetadata* resource, std::string_view media_kind);

  // Writes a JPEG preview of source, fitting 120 by 120, to thumbnail_path
  // (replacing a file there). False (with a diagnostic line) when the file
  // has nothing to show. True means that a preview existed: whether the
  // JPEG file could be written is not part of the answer.
  bool GenerateThumbnail(const std::string& source, const std::string& thumbnail_path);

  // Loads the directory watcher plug-in beside the executable and hands it
  // the known root folders. True when a watcher runs and watches them;
  // false when the system runs without one (the plug-in is missing) or the
  // roots could not be read.
  bool StartDirectoryWatcher();

  // Called after a watcher event added or removed an item, so that the
  // content directory can raise its SystemUpdateID.
  void SetContentChangedHandler(std::function<void()> handler);

  // Directory watcher events, in the receiver's slot order. Paths are
  // zero-terminated UTF-16 full file paths. Called on the watcher's thread.
  void On_FileAdded(const char16_t* file_name) override;
  void On_FileRemoved(const char16_t* file_name) override;
  void On_FileModified(const char16_t* file_name) override;
  void On_FileNameChanged(const char16_t* old_file_name,
                          const char16_t* new_file_name) override;

  // ObjectID that the next added item receives.
  int object_count() const { return database_.next_object_id(); }
  MediaDatabase* database() { return &database_; }
  Views views() const { return importer_.views(); }

 private:
  // The file was renamed or moved within the shared folders (root: the
  // shared folder of new_path): its item keeps its ObjectID. True when the
  // library changed; *handled false when neither an item nor a folder of
  // items had old_path, and the new path is for the caller to add.
  bool MoveFile(const std::string& old_path, const std::string& new_path, const std::string& root,
                bool* handled);
  // Removes every item below a folder that left the shared folders.
  bool RemoveFolderItems(const std::string& folder);

  const std::string data_folder_;
  MediaDatabase database_;
  MediaImporter importer_;
  PathGuard guard_;
  SharedFolders shared_folders_;  // last: its watcher's events use the parts above
};
