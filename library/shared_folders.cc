#include "library/shared_folders.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "library/library_log.h"
#include "library/side_files.h"
#include "runtime/utf16.h"

namespace {

// A new file is added only after it had a moment to be written completely.
constexpr auto kSettleTime = std::chrono::milliseconds(1000);

constexpr char kSharedRoots[] = "select distinct RootFolderPath from ObjectInfo;";

// The folder of the running executable, without a trailing '/'.
std::string ExecutableFolder() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// The distinct non-empty root folders of the stored items, in database order.
Status ReadRoots(MediaDatabase* database, std::vector<std::string>* roots) {
  DBRows rows;
  Status read = database->Query(kSharedRoots, {}, &rows);
  for (const DBRow& row : rows) {
    if (!row.empty() && !row[0].empty()) roots->push_back(row[0]);
  }
  return read;
}

}  // namespace

Status LoadDirectoryWatcher(const std::string& folder, CDirectoryWatcher** watcher) {
  *watcher = nullptr;
  const std::string path =
      (folder.empty() ? ExecutableFolder() : folder) + "/libDirectoryWatcher.so";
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
  // Root folders come only from stored items; a folder shared through the
  // control channel while the server runs is watched by the host.
  std::vector<std::string> roots;
  Status read = ReadRoots(database_, &roots);
  for (const std::string& root : roots) watcher_->AddDirectory(Utf8ToUtf16(root).c_str());
  if (!read) return Status::Error("cannot read the shared roots: " + read.reason());
  return Status::Ok();
}

void SharedFolders::FileAdded(const std::string& path) {
  LibraryDiagnostic("[CDirectoryWatcher_EventHandler] On_FileAdded, lpszFileName:%s ",
                    path.c_str());
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return;
  const std::string folder = path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  DBRows rows;
  Status read = database_->Query("SELECT RootFolderPath FROM ObjectInfo WHERE FolderPath = ?;",
                                 {folder}, &rows);
  if (!read) {
    LibraryDiagnostic("[CDirectoryWatcher_EventHandler] %s", read.reason().c_str());
    return;
  }
  // Only folders that already hold an item of a watched root take new files.
  if (rows.empty() || rows[0].empty() || rows[0][0].empty()) return;
  std::this_thread::sleep_for(kSettleTime);
  if (SideFileAdded(path)) return;
  if (library_.add_file(name, folder, rows[0][0])) ContentChanged();
}

void SharedFolders::FileRemoved(const std::string& path) {
  LibraryDiagnostic("[CDirectoryWatcher_EventHandler] On_FileRemoved, lpszFileName:%s ",
                    path.c_str());
  if (library_.remove_file(path) || SideFileRemoved(path)) ContentChanged();
}

bool SharedFolders::SideFileAdded(const std::string& path) {
  const size_t slash = path.rfind('/');
  SubtitleName name;
  if (!ParseSubtitleName(std::string_view(path).substr(slash + 1), &name)) return false;
  if (library_.attach_side_file && library_.attach_side_file(path)) ContentChanged();
  return true;
}

bool SharedFolders::SideFileRemoved(const std::string& path) {
  return library_.detach_side_file && library_.detach_side_file(path);
}

void SharedFolders::FileModified(const std::string& path) { LibraryDiagnostic("On_FileModified"); }

void SharedFolders::FileRenamed(const std::string& old_path, const std::string& new_path) {
  // The item keeps its old path until a removal and an addition arrive.
  LibraryDiagnostic(
      "[CDirectoryWatcher_EventHandler] On_FileNameChanged, lpszOldFileName:%s, "
      "lpszNewFileName:%s ",
      old_path.c_str(), new_path.c_str());
}

void SharedFolders::SetContentChangedHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> guard(handler_mutex_);
  content_changed_ = std::move(handler);
}

void SharedFolders::ContentChanged() {
  std::function<void()> changed;
  {
    std::lock_guard<std::mutex> guard(handler_mutex_);
    changed = content_changed_;
  }
  if (changed) changed();
}
