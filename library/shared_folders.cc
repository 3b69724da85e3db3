/*
 * Connects the directory watcher plug-in's file events to the library callbacks. StartWatcher
 * loads the plug-in and registers every root from ReadRoots. Each event then finds its innermost
 * shared folder through RootOf and sends subtitle names to the side-file callbacks. Other paths
 * are added, removed or moved, and ContentChanged runs whenever a callback reports a change.
 */
#include "library/shared_folders.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "library/library_log.h"
#include "library/path_guard.h"
#include "runtime/program_folders.h"
#include "library/side_files.h"
#include "runtime/utf16.h"

namespace {

// A new file is added only after it had a moment to be written completely.
constexpr auto kSettleTime = std::chrono::milliseconds(1000);

constexpr char kItemRoots[] = "select distinct RootFolderPath from ObjectInfo;";

// The shared folders in the order they were shared, then the other
// distinct non-empty root folders of the stored items in database order.
Status ReadRoots(MediaDatabase* database, std::vector<std::string>* roots) {
  Status read = database->SharedFolderPaths(roots);
  if (!read) return read;
  DBRows rows;
  // The query's status replaces the first one. On failure roots still holds the shared folders,
  // and the caller gets them along with the error.
  read = database->Query(kItemRoots, {}, &rows);
  for (const DBRow& row : rows) {
    if (row.empty() || row[0].empty()) continue;
    if (std::find(roots->begin(), roots->end(), row[0]) == roots->end()) roots->push_back(row[0]);
  }
  return read;
}

}  // namespace

Status LoadDirectoryWatcher(const std::string& folder, CDirectoryWatcher** watcher) {
  *watcher = nullptr;
  const std::string path =
      (folder.empty() ? ExecutableFolder() : folder) + "/libDirectoryWatcher.so";
  // RTLD_NOW resolves the plug-in's symbols at load, so a missing dependency fails here; the
  // handle is never closed.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Status::Error(std::string("cannot load ") + dlerror());
  auto create = reinterpret_cast<CreateDWFunction>(dlsym(handle, "CreateDW"));
  if (create == nullptr) return Status::Error("no CreateDW in " + path);
  create(watcher);
  if (*watcher == nullptr) return Status::Error("the plug-in made no watcher");
  return Status::Ok();
}

SharedFolders::SharedFolders(MediaDatabase* database, Library library, std::string plugin_folder)
    : database_(database), library_(std::move(library)), plugin_folder_(std::move(plugin_folder)) {}

SharedFolders::~SharedFolders() {
  if (watcher_ != nullptr) watcher_->Destroy();
}

Status SharedFolders::SaveList(const std::string& path) {
  std::vector<std::string> roots;
  Status read = ReadRoots(database_, &roots);
  if (!read) return Status::Error("cannot read the shared roots: " + read.reason());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return Status::Error("cannot create " + path);
  bool written = true;
  for (const std::string& root : roots) {
    // written comes last in the && so that every root is still written and logged after a failure.
    written = std::fputs(root.c_str(), f) >= 0 && std::fputs("?\r\n", f) >= 0 && written;
    LibraryDiagnostic("%s", root.c_str());
  }
  if (std::fclose(f) != 0 || !written) return Status::Error("cannot write " + path);
  return Status::Ok();
}

Status SharedFolders::StartWatcher(CDirectoryWatcher_EventHandler* receiver) {
  if (watcher_ != nullptr) return Status::Ok();
  Status loaded = LoadDirectoryWatcher(plugin_folder_, &watcher_);
  if (!loaded) return loaded;
  watcher_->SetEventHandler(receiver);
  // A folder shared through the control channel while the server runs is
  // watched by the host.
  std::vector<std::string> roots;
  Status read = ReadRoots(database_, &roots);
  // Roots are watched even when the item roots could not be read; that error is returned only
  // afterwards.
  for (const std::string& root : roots) watcher_->AddDirectory(PathToUtf16(root).c_str());
  if (!read) return Status::Error("cannot read the shared roots: " + read.reason());
  return Status::Ok();
}

std::string SharedFolders::RootOf(const std::string& path) {
  std::vector<std::string> roots;
  Status read = database_->SharedFolderPaths(&roots);
  if (!read) LibraryDiagnostic("[CDirectoryWatcher_EventHandler] %s", read.reason().c_str());
  std::string innermost;
  for (const std::string& root : roots) {
    // The longest matching root wins: with "/m" and "/m/music", the path "/m/music/a.mp3" gets
    // "/m/music". A failed read leaves whatever roots came back.
    if (root.size() > innermost.size() && IsPathWithin(path, root)) innermost = root;
  }
  return innermost;
}

void SharedFolders::AddSettledFile(const std::string& path, const std::string& root) {
  // The data folder's own files (when it lies in a share), links that lead
  // out: no need to wait for them.
  if (library_.may_add && !library_.may_add(path, root)) return;
  std::string folder, name;
  SplitPath(path, &folder, &name);
  std::this_thread::sleep_for(kSettleTime);
  // A subtitle is never added as an item, whether or not it attached.
  if (SideFileAdded(path)) return;
  // Checked after the wait, so an item stored meanwhile by a walk of the folder is seen.
  if (library_.is_item && library_.is_item(path)) return;
  if (library_.add_file(name, folder, root)) ContentChanged();
}

void SharedFolders::FileAdded(const std::string& path) {
  LibraryDiagnostic("[CDirectoryWatcher_EventHandler] On_FileAdded, lpszFileName:%s ",
                    path.c_str());
  if (path.rfind('/') == std::string::npos) return;
  // Any file below a shared folder, however new its folder.
  const std::string root = RootOf(path);
  // root equal to path means the event names a shared folder itself.
  if (root.empty() || root == path) return;
  AddSettledFile(path, root);
}

void SharedFolders::FileRemoved(const std::string& path) {
  LibraryDiagnostic("[CDirectoryWatcher_EventHandler] On_FileRemoved, lpszFileName:%s ",
                    path.c_str());
  // No item of that path: a subtitle, or a folder that left the shares, with
  // its items.
  if (library_.remove_file(path) || SideFileRemoved(path) ||
      (library_.remove_below && library_.remove_below(path))) {
    ContentChanged();
  }
}

bool SharedFolders::SideFileAdded(const std::string& path) {
  const size_t slash = path.rfind('/');
  SubtitleName name;
  // With no "/", npos + 1 wraps to 0 and the whole path is parsed.
  if (!ParseSubtitleName(std::string_view(path).substr(slash + 1), &name)) return false;
  if (library_.attach_side_file && library_.attach_side_file(path)) ContentChanged();
  return true;
}

bool SharedFolders::SideFileRemoved(const std::string& path) {
  return library_.detach_side_file && library_.detach_side_file(path);
}

void SharedFolders::FileModified(const std::string& path) { LibraryDiagnostic("On_FileModified"); }

void SharedFolders::FileRenamed(const std::string& old_path, const std::string& new_path) {
  LibraryDiagnostic(
      "[CDirectoryWatcher_EventHandler] On_FileNameChanged, lpszOldFileName:%s, "
      "lpszNewFileName:%s ",
      old_path.c_str(), new_path.c_str());
  // Without move_file a rename is ignored, subtitles included.
  if (!library_.move_file) return;
  const std::string root = RootOf(new_path);
  // Stays true unless move_file clears it, so nothing is re-added by default.
  bool handled = true;
  // A subtitle renamed is one gone and, where it names a video, one new.
  if (SideFileRemoved(old_path)) ContentChanged();
  if (library_.move_file(old_path, new_path, root, &handled)) ContentChanged();
  // An unhandled rename inside a share goes through AddSettledFile, which also attaches a subtitle
  // given a video's name.
  if (!handled && !root.empty() && root != new_path) AddSettledFile(new_path, root);
}

void SharedFolders::SetContentChangedHandler(std::function<void()> handler) {
  std::lock_guard<QeshMutex> guard(handler_mutex_);
  content_changed_ = std::move(handler);
}

void SharedFolders::ContentChanged() {
  std::function<void()> changed;
  {
    std::lock_guard<QeshMutex> guard(handler_mutex_);
    changed = content_changed_;
  }
  // The handler is copied under the lock and run outside it. It may therefore call
  // SetContentChangedHandler without deadlock.
  if (changed) changed();
}
