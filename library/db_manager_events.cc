// The directory watcher's side of CDBManager: loading the plug-in and the
// events it delivers on its own thread.
#include <chrono>
#include <thread>

#include "library/db_manager.h"
#include "library/library_log.h"
#include "runtime/utf16.h"
#include "library/watcher_loader.h"

namespace {

std::string FromWide(const char16_t* text) {
  return text != nullptr ? Utf16ToUtf8(text) : std::string();
}

// A new file is added only after it had a moment to be written completely.
constexpr auto kSettleTime = std::chrono::milliseconds(1000);

}  // namespace

bool CDBManager::StartDirectoryWatcher() {
  // Without the plug-in beside the executable the system runs unwatched:
  // files then enter and leave through the control channel only.
  watcher_ = LoadDirectoryWatcher();
  if (watcher_ == nullptr) return false;
  watcher_->SetEventHandler(this);
  DBRows rows;
  Query("select distinct RootFolderPath from ObjectInfo;", {}, &rows);
  for (const DBRow& row : rows) {
    if (!row.empty() && !row[0].empty()) watcher_->AddDirectory(Utf8ToUtf16(row[0]).c_str());
  }
  return false;
}

void CDBManager::On_FileAdded(const char16_t* lpszFileName) {
  std::string path = FromWide(lpszFileName);
  LibraryDiagnostic("[CDirectoryWatcher_EventHandler] On_FileAdded, lpszFileName:%s ",
                    path.c_str());
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return;
  std::string folder = path.substr(0, slash);
  std::string name = path.substr(slash + 1);
  DBRows rows;
  Query("SELECT RootFolderPath FROM ObjectInfo WHERE FolderPath = ?;", {folder}, &rows);
  // Only folders that already hold an item of a watched root take new files.
  if (rows.empty() || rows[0].empty() || rows[0][0].empty()) return;
  std::this_thread::sleep_for(kSettleTime);
  if (AddFile(std::string_view(name), std::string_view(folder), std::string_view(rows[0][0]))) {
    std::function<void()> changed;
    {
      std::lock_guard<std::mutex> guard(handler_mutex_);
      changed = content_changed_;
    }
    if (changed) changed();
  }
}

void CDBManager::On_FileRemoved(const char16_t* lpszFileName) {
  std::string path = FromWide(lpszFileName);
  LibraryDiagnostic("[CDirectoryWatcher_EventHandler] On_FileRemoved, lpszFileName:%s ",
                    path.c_str());
  if (RemoveFile(std::string_view(path))) {
    std::function<void()> changed;
    {
      std::lock_guard<std::mutex> guard(handler_mutex_);
      changed = content_changed_;
    }
    if (changed) changed();
  }
}

void CDBManager::On_FileModified(const char16_t* lpszFileName) {
  LibraryDiagnostic("On_FileModified");
}

void CDBManager::On_FileNameChanged(const char16_t* lpszOldFileName,
                                    const char16_t* lpszNewFileName) {
  // The item keeps its old path until a removal and an addition arrive.
  LibraryDiagnostic(
      "[CDirectoryWatcher_EventHandler] On_FileNameChanged, lpszOldFileName:%s, "
      "lpszNewFileName:%s ",
      FromWide(lpszOldFileName).c_str(), FromWide(lpszNewFileName).c_str());
}
