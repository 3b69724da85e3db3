// The shared folders: the root folders that the database records, the list
// of them that SharedFolderList.ini holds, the directory watcher plug-in
// (libDirectoryWatcher.so beside the executable) that reports the changes
// below them, and what its events do to the library.
//
// The watcher delivers its events on a thread of its own. A new file below
// a shared folder (in a folder made after the share too, and in a share that
// was empty) is added after a second in which its writer can finish (a
// subtitle is noted with its videos); a removed file's item goes (a subtitle
// is forgotten), and so do the items below a folder that left the shares. A
// file renamed or moved within the shared folders keeps its item and
// ObjectID, so that a renderer's bookmark still plays; renamed into place (a
// download's "x.part" becoming "x.mp3") it is added. A change of a file only
// writes a diagnostic line. After an event that changed the library the
// content-changed handler runs.
//
// Thread safety: the event operations and SetContentChangedHandler may be
// called from any thread; StartWatcher from one thread, before events flow.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "library/media_database.h"
#include "runtime/status.h"
#include "runtime/thread_checks.h"
#include "watcher/directory_watcher.h"

// Loads <folder>/libDirectoryWatcher.so (folder empty: the running
// executable's folder) and has its CreateDW make a watcher,
// which the caller owns (freed by its Destroy). An error naming what was
// missing (the library, its export, or the watcher); *watcher is null then.
// The library stays loaded until the process ends.
Status LoadDirectoryWatcher(const std::string& folder, CDirectoryWatcher** watcher);

class SharedFolders {
 public:
  // What the events do to the library; both are called on the watcher's
  // thread. Paths are UTF-8.
  struct Library {
    // Adds the file folder/file_name as an item of root_folder; true when
    // it was added.
    std::function<bool(std::string_view file_name, std::string_view folder,
                       std::string_view root_folder)>
        add_file;
    // Removes the item of the file at path; true when one went.
    std::function<bool(std::string_view path)> remove_file;
    // The file (or folder) at old_path is now at new_path, below root (empty
    // when it left the shares): its item (or the items below it) follow.
    // True when the library changed; *handled false when nothing had the old
    // path, or the item could not follow, and new_path is to be added.
    std::function<bool(const std::string& old_path, const std::string& new_path,
                       const std::string& root, bool* handled)>
        move_file;
    // Removes the items below a folder; true when any went.
    std::function<bool(const std::string& folder)> remove_below;
    // False for a file that may not be added as an item of root wherever
    // it leads (see PathGuard::CheckNewFile): it is not waited for.
    std::function<bool(const std::string& path, const std::string& root)> may_add;
    // A subtitle appeared beside a stored video, or went (see
    // CDBManager::AttachSideFile); true when the library changed.
    std::function<bool(std::string_view path)> attach_side_file;
    std::function<bool(std::string_view path)> detach_side_file;
    // True when the file at path is an item already: a second report of it
    // (an event that crossed the walk of its folder) adds nothing.
    std::function<bool(const std::string& path)> is_item;
  };

  // database must outlive this object. The watcher plug-in is looked for in
  // plugin_folder (the executable's folder when empty).
  SharedFolders(MediaDatabase* database, Library library, std::string plugin_folder = "");
  // Stops the watcher, if one runs: no event arrives afterwards.
  ~SharedFolders();

  SharedFolders(const SharedFolders&) = delete;
  SharedFolders& operator=(const SharedFolders&) = delete;

  // Writes the list file at path: "<root folder>?\r\n" for each shared
  // folder, in the order they were shared (an empty one too: it is shared
  // all the same), then for each other distinct non-empty RootFolderPath of
  // the items. An error, and the file untouched, when the roots cannot be
  // read; an error when the file cannot be written.
  Status SaveList(const std::string& path);

  // Loads the watcher plug-in, makes receiver the receiver of its events
  // and has it watch every shared folder the database records. An error when no
  // watcher could be had (the system then runs unwatched) or the roots
  // cannot be read; a root that cannot be watched (gone, unmounted) is
  // left out and no error. Nothing happens when a watcher runs already.
  Status StartWatcher(CDirectoryWatcher_EventHandler* receiver);

  // The events of the watcher, with their paths' bytes (UTF-8 where the
  // names are).
  void FileAdded(const std::string& path);
  void FileRemoved(const std::string& path);
  void FileModified(const std::string& path);
  void FileRenamed(const std::string& old_path, const std::string& new_path);

  // Runs after an event added or removed an item (the content directory
  // raises its SystemUpdateID).
  void SetContentChangedHandler(std::function<void()> handler);

 private:
  void ContentChanged();
  // The shared folder that path lies in (the innermost one); empty when none.
  std::string RootOf(const std::string& path);
  // Adds the file at path, below root, once its writer had a moment.
  void AddSettledFile(const std::string& path, const std::string& root);
  // A subtitle's event: true when the path is a subtitle's (handled here).
  bool SideFileAdded(const std::string& path);
  bool SideFileRemoved(const std::string& path);

  MediaDatabase* const database_;
  const Library library_;
  const std::string plugin_folder_;
  CDirectoryWatcher* watcher_ = nullptr;  // owned; freed by its Destroy()
  QeshMutex handler_mutex_{QeshLockRank::kLibraryHandler};
  std::function<void()> content_changed_;
};
