// Shared folders: the queue of folder commands that the control channel fills
// ("AddFolder", "RemoveFolder") and the worker thread that applies them in
// arrival order, away from the control thread and the event chain. The same
// worker brings the stored roots up to date with the disk after a start.
//
// A folder is shared by its real path (links resolved), recorded the moment
// its AddFolder is accepted, before the walk, and forgotten only by its
// RemoveFolder. A walk lists each file once, by its real path: a link
// within the folder to a file in it is followed no further, and a link that
// leads out of it is counted with the reason the library gives.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/status.h"
#include "runtime/thread_checks.h"

struct FolderCommand {
  std::string command;  // "AddFolder", "RemoveFolder" (or "Reconcile", queued at start)
  std::string path;     // UTF-8, "/" separated
};

// Adds that the library reported stored and then lost, because the batch
// they were in could not be committed, and why ("failed: disk full").
struct LostAdds {
  int count = 0;
  std::string reason;
};

// What applying a command needs from the media library, the watcher and the
// content-directory logic. Paths are UTF-8.
struct FolderLibrary {
  // True for a file name the library takes in (CDBManager::IsMediaFileName).
  std::function<bool(const std::string& file_name)> is_media_file_name;
  // Appends to *paths the RealPath of every item whose file lies below
  // `folder` (any root); an error when the library cannot be read.
  std::function<Status(const std::string& folder, std::vector<std::string>* paths)> paths_below;
  // Appends to *paths the RealPath of every item whose RootFolderPath is
  // `root`; an error when the library cannot be read.
  std::function<Status(const std::string& root, std::vector<std::string>* paths)> paths_of_root;
  // Records `root` as a shared folder, and forgets it.
  std::function<Status(const std::string& root)> record_root;
  std::function<Status(const std::string& root)> forget_root;
  // CDBManager::ImportFile: the reason when the file was not added. Called
  // from several threads at once.
  std::function<Status(const std::string& file_name, const std::string& folder,
                       const std::string& root)>
      add_file;
  // Runs `body` with the adds it makes grouped into one batch where the
  // library can (one transaction), and tells which of them were lost when
  // the batch was committed; may be empty.
  std::function<LostAdds(const std::function<void()>& body)> batch;
  // CDBManager::RemoveFile.
  std::function<bool(const std::string& path)> remove_file;
  // Removes every item whose RootFolderPath is `root` in one transaction;
  // returns how many went.
  std::function<int(const std::string& root)> remove_root;
  std::function<void(const std::string& root)> watch;
  std::function<void(const std::string& root)> unwatch;
  // MSL_IncrementSystemUpdateID.
  std::function<void()> content_changed;
  // Subtitles beside videos (CDBManager::SideFilesBelow, AttachSideFile,
  // DetachSideFile); may be empty.
  std::function<std::vector<std::string>(const std::string& folder)> side_files_below;
  std::function<bool(const std::string& path)> attach_side_file;
  std::function<bool(const std::string& path)> detach_side_file;
};

// "/a/b/" -> "/a/b"; "/" stays.
std::string TrimTrailingSlashes(std::string path);

class FolderCommandQueue {
 public:
  // `add_threads` workers make the metadata and thumbnails of one folder at
  // once; 0 picks from the number of processors.
  explicit FolderCommandQueue(FolderLibrary library, int add_threads = 0);
  // Finishes the command in progress (its walk is cut short) and drops the rest.
  ~FolderCommandQueue();
  FolderCommandQueue(const FolderCommandQueue&) = delete;
  FolderCommandQueue& operator=(const FolderCommandQueue&) = delete;

  // Appends a command; any thread. An AddFolder of a folder that exists is
  // accepted here: the folder's real path is recorded as shared at once and
  // is the path the command goes on with.
  void Push(FolderCommand command);
  // Blocks until every command pushed so far was applied (tests, shutdown).
  void WaitIdle();

 private:
  void Run();
  void Apply(const FolderCommand& command);
  // Adds the media files below `root` that the library lacks, then notes
  // the subtitles it lacks; returns how many were added. Files whose real
  // path is in `known` are skipped.
  int AddMissing(const std::string& root, const std::vector<std::string>& known,
                 const char* what);
  // Notes the subtitles among `found` that the library lacks, forgets those
  // it knows below `root` whose file is gone; returns how many changed.
  int UpdateSideFiles(const std::string& root, const std::vector<std::string>& found);
  // The files of the library below `root`, into *known; false (the reason
  // printed) when the library cannot be read, and nothing may be walked:
  // every file would look new and be added a second time.
  bool KnownPaths(const std::string& root, const char* what, std::vector<std::string>* known);
  void AddFolder(const std::string& root);
  void RemoveFolder(const std::string& root);
  void Reconcile(const std::string& root);

  FolderLibrary library_;
  int add_threads_;
  QeshMutex mu_{QeshLockRank::kFolderQueue};
  std::condition_variable_any cv_;
  std::deque<FolderCommand> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};
