// The shared folders: the root folders that the library's items came from,
// the list of them that SharedFolderList.ini holds, the directory watcher
// plug-in (libDirectoryWatcher.so beside the executable) that reports the
// changes below them, and what its events do to the library.
//
// The watcher delivers its events on a thread of its own. A new file is
// added only when its folder already holds an item of a shared root, after
// a second in which its writer can finish (a subtitle is noted with its
// videos); a removed file's item goes (a subtitle is forgotten); a change
// of a file or of its name only writes a diagnostic line. After an
// event that added or removed an item the content-changed handler runs.
//
// Thread safety: the event operations and SetContentChangedHandler may be
// called from any thread; StartWatcher from one thread, before events flow.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "library/media_database.h"
#include "runtime/status.h"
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
    // A subtitle appeared beside a stored video, or went (see
    // CDBManager::AttachSideFile); true when the library changed.
    std::function<bool(std::string_view path)> attach_side_file;
    std::function<bool(std::string_view path)> detach_side_file;
  };

  // database must outlive this object. The watcher plug-in is looked for in
  // plugin_folder (the executable's folder when empty).
  SharedFolders(MediaDatabase* database, Library library, std::string plugin_folder = "");
  // Stops the watcher, if one runs: no event arrives afterwards.
  ~SharedFolders();

  SharedFolders(const SharedFolders&) = delete;
  SharedFolders& operator=(const SharedFolders&) = delete;

  // Writes the list file at path: "<root folder>?\r\n" for each distinct
  // non-empty RootFolderPath. An error, and the file untouched, when the
  // roots cannot be read; an error when the file cannot be written.
  Status SaveList(const std::string& path);

  // Loads the watcher plug-in, makes receiver the receiver of its events
  // and has it watch every root folder the database knows. An error when no
  // watcher could be had (the system then runs unwatched) or the roots
  // cannot be read; a root that cannot be watched (gone, unmounted) is
  // left out and no error. Nothing happens when a watcher runs already.
  Status StartWatcher(CDirectoryWatcher_EventHandler* receiver);

  // The events of the watcher, with UTF-8 paths.
  void FileAdded(const std::string& path);
  void FileRemoved(const std::string& path);
  void FileModified(const std::string& path);
  void FileRenamed(const std::string& old_path, const std::string& new_path);

  // Runs after an event added or removed an item (the content directory
  // raises its SystemUpdateID).
  void SetContentChangedHandler(std::function<void()> handler);

 private:
  void ContentChanged();
  // A subtitle's event: true when the path is a subtitle's (handled here).
  bool SideFileAdded(const std::string& path);
  bool SideFileRemoved(const std::string& path);

  MediaDatabase* const database_;
  const Library library_;
  const std::string plugin_folder_;
  CDirectoryWatcher* watcher_ = nullptr;  // owned; freed by its Destroy()
  std::mutex handler_mutex_;
  std::function<void()> content_changed_;
};
