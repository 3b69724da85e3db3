// The control channel: a Unix-domain socket on which the companion tool sends
// control frames (host/control_frame.h). One thread reads every connection and
// handles the frames one at a time in arrival order, answering each with one
// 32-bit result after it was handled. The same socket is the name a second
// start looks for, guarded by a lock file so two simultaneous starts cannot
// both become the server.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/status.h"
#include "runtime/thread_checks.h"

// What the control codes reach. Start-up connects these to the media library,
// the content-directory logic and the host; an empty function is skipped.
// Texts are UTF-8; paths use "/".
struct ControlActions {
  // CDBManager::ImportFile(file name, folder, root folder); the reason when
  // the file was not added.
  std::function<Status(const std::string& file_name, const std::string& folder,
                       const std::string& root_folder)>
      add_file;
  // CDBManager::RemoveFile(full path); true when an item went.
  std::function<bool(const std::string& path)> remove_file;
  // CDBManager::RemoveFileByObjectID(object id text); true when an item went.
  std::function<bool(const std::string& object_id)> remove_object;
  // MSL_SetFriendlyName: the name the device description shows from now on.
  std::function<void(const std::string& name)> set_friendly_name;
  // Writes "FriendlyName" in section "MediaServer" of the settings file.
  std::function<void(const std::string& name)> store_friendly_name;
  // CDBManager::SaveSharedFolderList.
  std::function<bool()> save_folder_list;
  // Appends a folder command ("AddFolder" or "RemoveFolder") to the queue.
  std::function<void(const std::string& command, const std::string& path)> queue_folder_command;
  // StopServer. Called after the answer to the stop message went out.
  std::function<void()> stop;
  // MSL_IncrementSystemUpdateID: the library content changed.
  std::function<void()> content_changed;
};

// The listening socket and its thread. Owns both; the destructor stops the
// thread and removes the socket file.
class ControlChannel {
 public:
  explicit ControlChannel(std::string socket_path);
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  // Creates the socket (mode 0600, replacing a stale file) and starts the
  // thread. False when the socket cannot be made; nothing runs then.
  bool Start();
  // Replaces the actions; frames handled afterwards use the new ones. Called
  // from another thread, it returns only after a frame in progress was
  // handled, so the old actions' objects may be destroyed right after.
  void SetActions(ControlActions actions);
  // Ends the thread and removes the socket file. Safe to call twice.
  void Stop();

  const std::string& socket_path() const { return socket_path_; }

 private:
  struct Connection;
  void Run();
  // Handles one complete frame and returns its answer. Sets *stop_after when
  // the stop action is to run once the answer was sent.
  int32_t HandleFrame(uint32_t type, uint32_t code, const std::string& payload, bool* stop_after);
  int32_t HandleCopyData(uint32_t code, const std::string& payload, const ControlActions& actions);
  ControlActions CurrentActions();
  // A frame that reaches the library waits until start-up has installed the
  // library's actions (or the channel stops, or kLibraryWaitSeconds pass):
  // the socket exists before the library does.
  void WaitForLibrary();
  static constexpr int kLibraryWaitSeconds = 60;

  std::string socket_path_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that ends the thread
  std::thread thread_;
  QeshMutex handling_mu_{QeshLockRank::kControlFrame};  // held while a frame's actions run
  QeshMutex actions_mu_{QeshLockRank::kControlActions};
  std::condition_variable_any actions_changed_;
  ControlActions actions_;
  bool library_seen_ = false;  // the library's actions were installed once
  bool stopping_ = false;      // Stop() has begun
  bool stopped_server_ = false;  // the stop message was handled; only this thread touches it
};

// Start-up's single-instance check. Returns true, after writing the
// single-instance debug line, when another server already runs: one answers
// on the control socket, or one holds the instance lock. Otherwise this
// process takes the lock and keeps it until it ends, and false comes back.
bool ControlChannel_OtherInstanceRuns();

// Starts the process-wide control channel at the platform's socket path. Its
// thread lives until the process ends. Returns null (and the server goes on
// without a control channel) when the socket cannot be made.
ControlChannel* ControlChannel_StartProcessChannel();
