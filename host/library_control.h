// What the control codes and the folder commands reach in the running
// server: the media library, the settings file and the host. Start-up creates
// one LibraryControl once the media library exists and destroys it before the
// library goes, so that nothing reaches a library that is being torn down.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "host/control_channel.h"
#include "host/folder_commands.h"
#include "runtime/thread_checks.h"

class CDBManager;
class CDirectoryWatcher;

struct ControlHostHooks {
  std::function<void()> stop;                                 // StopServer
  std::function<void(const std::string& name)> set_friendly_name;  // MSL_SetFriendlyName
  std::string settings_path;  // where FriendlyName is written back; none when empty
  // MSL_IncrementSystemUpdateID, after a control code or a folder command
  // changed the library (its watcher events reach the logic through the
  // library's own content-changed handler, which start-up sets).
  std::function<void()> content_changed;
};

class LibraryControl {
 public:
  // Points the channel's actions at `library`, starts the folder worker and
  // queues a background rescan of every root folder the library knows. The
  // channel and the library must outlive this object.
  LibraryControl(ControlChannel* channel, CDBManager* library, ControlHostHooks hooks);
  // The channel keeps only the stop; the folder worker ends (a walk in
  // progress is cut short) and the folders it watched are let go.
  ~LibraryControl();
  LibraryControl(const LibraryControl&) = delete;
  LibraryControl& operator=(const LibraryControl&) = delete;

  // Blocks until every folder command queued so far was applied.
  void WaitForFolderCommands();

 private:
  class WatchForwarder;
  FolderLibrary MakeFolderLibrary();
  void Watch(const std::string& root);
  void Unwatch(const std::string& root);

  ControlChannel* channel_;
  CDBManager* library_;
  ControlHostHooks hooks_;
  // Folders shared while the server runs are watched by a watcher of our own
  // that hands its events to the library; the roots stored at start are the
  // library's own watcher's, and events below them are left to it.
  std::set<std::string> start_roots_;
  QeshMutex watch_mu_{QeshLockRank::kFolderWatch};
  std::unique_ptr<WatchForwarder> forwarder_;
  CDirectoryWatcher* watcher_ = nullptr;
  std::unique_ptr<FolderCommandQueue> folders_;  // last: its worker uses the members above
};
