/*
 * Connects the control channel and the folder command queue to the media library. The constructor
 * reads the stored shared folders once into start_roots_, points the channel's actions at the
 * library (folder commands go to the FolderCommandQueue), builds the queue from
 * MakeFolderLibrary's callbacks and queues a Reconcile of each start root. Folders shared later
 * are watched by a watcher loaded on first need, and the forwarder hands its events to the library
 * unless they fall below a start root. The destructor narrows the channel to stop, ends the queue,
 * then destroys the watcher.
 */
#include "host/library_control.h"

#include <atomic>
#include <cstdlib>
#include <utility>
#include <vector>

#include "host/device_settings.h"
#include "library/db_manager.h"
#include "library/shared_folders.h"
#include "runtime/program_folders.h"
#include "runtime/utf16.h"
#include "watcher/directory_watcher.h"

namespace {

// True for the folder itself or anything inside it: "/a/b" is below "/a", but "/ab" is not,
// because the byte right after the prefix must be '/'.
bool IsBelow(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

// Rows with no columns are skipped, so the result can be shorter than rows.
std::vector<std::string> FirstColumn(const DBRows& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    if (!row.empty()) out.push_back(row[0]);
  }
  return out;
}

}  // namespace

// Hands the events of the folders shared at run time to the library, except
// those below a root that the library's own watcher already reports.
class LibraryControl::WatchForwarder : public CDirectoryWatcher_EventHandler {
 public:
  WatchForwarder(CDBManager* library, std::set<std::string> start_roots)
      : library_(library), start_roots_(std::move(start_roots)) {}
  void On_FileAdded(const char16_t* p) override {
    if (Mine(p)) library_->On_FileAdded(p);
  }
  void On_FileRemoved(const char16_t* p) override {
    if (Mine(p)) library_->On_FileRemoved(p);
  }
  void On_FileModified(const char16_t* p) override {
    if (Mine(p)) library_->On_FileModified(p);
  }
  void On_FileNameChanged(const char16_t* a, const char16_t* b) override {
    if (Mine(a)) library_->On_FileNameChanged(a, b);
  }

 private:
  // Each event path is converted from UTF-16 and checked against every start root; it is the
  // forwarder's only when it lies below none of them. For a rename only the old name is checked.
  bool Mine(const char16_t* p) const {
    std::string path = PathFromUtf16(p);
    for (const auto& r : start_roots_) {
      if (IsBelow(path, r)) return false;
    }
    return true;
  }
  CDBManager* library_;
  std::set<std::string> start_roots_;
};

LibraryControl::LibraryControl(ControlChannel* channel, CDBManager* library, ControlHostHooks hooks)
    : channel_(channel), library_(library), hooks_(std::move(hooks)) {
  // The shared folders recorded, also those that hold no item yet.
  std::vector<std::string> roots;
  // Read once: folders recorded later never enter start_roots_, so their events come through this
  // object's own watcher.
  library_->SharedFolderPaths(&roots);
  start_roots_.insert(roots.begin(), roots.end());
  forwarder_ = std::make_unique<WatchForwarder>(library_, start_roots_);

  ControlActions actions;
  // Control-code imports pass no batch, unlike the folder worker's add_file built in
  // MakeFolderLibrary.
  actions.add_file = [this](const std::string& name, const std::string& folder,
                            const std::string& root) {
    return library_->ImportFile(std::string_view(name), std::string_view(folder),
                                std::string_view(root));
  };
  actions.remove_file = [this](const std::string& path) {
    return library_->RemoveFile(std::string_view(path));
  };
  actions.remove_object = [this](const std::string& id) {
    return library_->RemoveFileByObjectID(std::string_view(id));
  };
  actions.set_friendly_name = hooks_.set_friendly_name;
  // Without a settings path, store_friendly_name stays empty.
  if (!hooks_.settings_path.empty()) {
    actions.store_friendly_name = [this](const std::string& name) {
      WriteProfileString(hooks_.settings_path, "MediaServer", "FriendlyName", name);
    };
  }
  actions.save_folder_list = [this] { return library_->SaveSharedFolderList(); };
  // folders_ is read when the action runs; it is created below, before SetActions hands the
  // actions to the channel, so no call finds it empty.
  actions.queue_folder_command = [this](const std::string& command, const std::string& path) {
    folders_->Push(FolderCommand{command, path});
  };
  actions.stop = hooks_.stop;
  actions.content_changed = hooks_.content_changed;

  folders_ = std::make_unique<FolderCommandQueue>(MakeFolderLibrary());
  // Changes made while the server was down: the library's watcher runs by
  // now, so nothing that happens from here on is missed either.
  for (const auto& root : start_roots_) folders_->Push(FolderCommand{"Reconcile", root});
  if (channel_) channel_->SetActions(std::move(actions));
}

// The channel is narrowed first so no new folder command arrives; the queue ends next, since its
// worker can still call Watch and Unwatch; only then is the watcher destroyed.
LibraryControl::~LibraryControl() {
  if (channel_) {
    ControlActions only_stop;
    only_stop.stop = hooks_.stop;
    channel_->SetActions(std::move(only_stop));
  }
  folders_.reset();
  if (watcher_) watcher_->Destroy();
}

void LibraryControl::WaitForFolderCommands() { folders_->WaitIdle(); }

void LibraryControl::Watch(const std::string& root) {
  for (const auto& r : start_roots_) {
    // start_roots_ is written only by the constructor, so this check needs no lock.
    if (IsBelow(root, r)) return;  // the library's own watcher covers it
  }
  std::lock_guard<QeshMutex> lock(watch_mu_);
  if (!watcher_) {
    // No plug-in: shared folders are not followed.
    if (!LoadDirectoryWatcher(ExecutableFolder(), &watcher_)) return;
    watcher_->SetEventHandler(forwarder_.get());
  }
  watcher_->AddDirectory(PathToUtf16(root).c_str());
}

void LibraryControl::Unwatch(const std::string& root) {
  std::lock_guard<QeshMutex> lock(watch_mu_);
  // No start-root check here: a root below a start root is passed to RemoveDirectory as well.
  if (watcher_) watcher_->RemoveDirectory(PathToUtf16(root).c_str());
}

FolderLibrary LibraryControl::MakeFolderLibrary() {
  FolderLibrary l;
  l.is_media_file_name = [this](const std::string& name) {
    return library_->IsMediaFileName(name);
  };
  l.side_files_below = [this](const std::string& folder) {
    return library_->SideFilesBelow(folder);
  };
  l.attach_side_file = [this](const std::string& path) { return library_->AttachSideFile(path); };
  l.detach_side_file = [this](const std::string& path) { return library_->DetachSideFile(path); };
  // Example: folder "/m" reads RealPath from "/m/" up to, but not including, "/m0", which takes
  // "/m/a.mp3" but not "/m2/x". For "/" the range runs from "/" to "0". The rows are appended
  // whatever Query returned, and its status is passed on.
  l.paths_below = [this](const std::string& folder, std::vector<std::string>* paths) {
    // A byte-wise range: every path that starts with "<folder>/" ('0' follows '/').
    const std::string base = folder == "/" ? "" : folder;
    DBRows rows;
    Status read = library_->database()->Query(
        "SELECT RealPath FROM ObjectInfo WHERE Type = 'item' AND RealPath >= ? AND RealPath < ?;",
        {base + "/", base + "0"}, &rows);
    for (auto& path : FirstColumn(rows)) paths->push_back(std::move(path));
    return read;
  };
  // An exact match, unlike paths_below, so items stored under a nested root are not included.
  l.paths_of_root = [this](const std::string& root, std::vector<std::string>* paths) {
    DBRows rows;
    Status read = library_->database()->Query(
        "SELECT RealPath FROM ObjectInfo WHERE Type = 'item' AND RootFolderPath = ?;", {root},
        &rows);
    for (auto& path : FirstColumn(rows)) paths->push_back(std::move(path));
    return read;
  };
  l.record_root = [this](const std::string& root) { return library_->RecordSharedFolder(root); };
  l.forget_root = [this](const std::string& root) { return library_->ForgetSharedFolder(root); };
  // The batch of the walk in progress: the folder worker runs one command at
  // a time, and its add threads all join that command's batch.
  auto batch = std::make_shared<std::atomic<MediaDatabase::AddBatch*>>(nullptr);
  l.batch = [this, batch](const std::function<void()>& body) {
    // The Detach guard clears the slot when body returns or throws, before End runs, so add_file
    // never hands out adds once it is being ended or is gone.
    MediaDatabase::AddBatch adds(library_->database());
    {
      struct Detach {
        std::atomic<MediaDatabase::AddBatch*>* current;
        ~Detach() { current->store(nullptr); }
      } detach{batch.get()};
      batch->store(&adds);
      body();
    }
    LostAdds lost;
    // The reason gets its prefix even when nothing was lost, so "disk full" becomes "failed: disk
    // full".
    lost.count = adds.End(&lost.reason);
    lost.reason = "failed: " + lost.reason;
    return lost;
  };
  l.add_file = [this, batch](const std::string& name, const std::string& folder,
                             const std::string& root) {
    return library_->ImportFile(std::string_view(name), std::string_view(folder),
                                std::string_view(root), batch->load());
  };
  l.remove_file = [this](const std::string& path) {
    return library_->RemoveFile(std::string_view(path));
  };
  l.remove_root = [this](const std::string& root) {
    int removed = 0;
    // On failure nothing went, and the reason is a diagnostic line.
    library_->RemoveRootFolder(root, &removed);
    return removed;
  };
  // These run on the folder worker thread, while the constructor and destructor run elsewhere,
  // hence watch_mu_.
  l.watch = [this](const std::string& root) { Watch(root); };
  l.unwatch = [this](const std::string& root) { Unwatch(root); };
  l.content_changed = hooks_.content_changed;
  return l;
}
