#include "host/folder_commands.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <unordered_set>
#include <utility>

#include "library/path_guard.h"
#include "library/side_files.h"

namespace fs = std::filesystem;

namespace {

// Long walks report how far they got this often.
constexpr auto kProgressInterval = std::chrono::seconds(3);

struct FoundFile {
  std::string name;
  std::string folder;
};

// How the files of one walk fared: how many were added, and how many were
// not for each reason. Any thread.
class AddTally {
 public:
  void Count(const Status& result) {
    std::lock_guard<QeshMutex> lock(mu_);
    if (result) {
      ++added_;
    } else {
      ++not_added_[result.reason()];
    }
  }
  // Adds counted as added that were lost afterwards.
  void Lose(const LostAdds& lost) {
    if (lost.count <= 0) return;
    std::lock_guard<QeshMutex> lock(mu_);
    added_ -= lost.count;
    not_added_[lost.reason] += lost.count;
  }
  int added() const {
    std::lock_guard<QeshMutex> lock(mu_);
    return added_;
  }
  // "; 3 <reason>, 1 <reason>", most frequent first; empty when every file
  // was added.
  std::string Reasons() const {
    std::lock_guard<QeshMutex> lock(mu_);
    std::vector<std::pair<std::string, int>> reasons(not_added_.begin(), not_added_.end());
    std::stable_sort(reasons.begin(), reasons.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string text;
    for (const auto& [reason, count] : reasons) {
      text += (text.empty() ? "; " : ", ") + std::to_string(count) + " " + reason;
    }
    return text;
  }

 private:
  mutable QeshMutex mu_{QeshLockRank::kFolderTally};
  int added_ = 0;
  std::map<std::string, int> not_added_;
};

}  // namespace

std::string TrimTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

FolderCommandQueue::FolderCommandQueue(FolderLibrary library, int add_threads)
    : library_(std::move(library)), add_threads_(add_threads) {
  if (add_threads_ <= 0) {
    unsigned n = std::thread::hardware_concurrency();
    add_threads_ = static_cast<int>(std::clamp(n, 2u, 8u));
  }
  thread_ = std::thread([this] { Run(); });
}

FolderCommandQueue::~FolderCommandQueue() {
  {
    std::lock_guard<QeshMutex> lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  thread_.join();
}

void FolderCommandQueue::Push(FolderCommand command) {
  if (command.command == "AddFolder") {
    // Remembered from now on, even should the server stop before the walk
    // stored anything: the next start walks it again.
    std::string real;
    std::error_code ec;
    if (ResolveRealPath(command.path, &real) && fs::is_directory(real, ec)) {
      command.path = real;
      Status recorded = library_.record_root ? library_.record_root(real) : Status::Ok();
      if (!recorded) {
        std::fprintf(stderr, "[TELVDMS] AddFolder: cannot record %s: %s\n", real.c_str(),
                     recorded.reason().c_str());
      }
    }
  }
  {
    std::lock_guard<QeshMutex> lock(mu_);
    queue_.push_back(std::move(command));
  }
  cv_.notify_all();
}

void FolderCommandQueue::WaitIdle() {
  std::unique_lock<QeshMutex> lock(mu_);
  cv_.wait(lock, [this] { return stopping_ || (queue_.empty() && !busy_); });
}

void FolderCommandQueue::Run() {
  for (;;) {
    FolderCommand command;
    {
      std::unique_lock<QeshMutex> lock(mu_);
      busy_ = false;
      cv_.notify_all();
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      command = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    Apply(command);
    // A walk decodes pictures on several threads; hand the memory their
    // allocator arenas kept back to the system, so an idle server stays small.
    malloc_trim(0);
  }
}

void FolderCommandQueue::Apply(const FolderCommand& command) {
  std::string root = TrimTrailingSlashes(command.path);
  if (root.empty() || root[0] != '/') {
    std::fprintf(stderr, "[TELVDMS] %s: not an absolute folder path: %s\n", command.command.c_str(),
                 command.path.c_str());
    return;
  }
  if (command.command == "AddFolder") {
    AddFolder(root);
  } else if (command.command == "RemoveFolder") {
    RemoveFolder(root);
  } else if (command.command == "Reconcile") {
    Reconcile(root);
  }
}

int FolderCommandQueue::AddMissing(const std::string& root, const std::vector<std::string>& known,
                                   const char* what) {
  auto started = std::chrono::steady_clock::now();
  // Real paths already in the library or met in this walk: each file once.
  std::unordered_set<std::string> listed(known.begin(), known.end());
  std::vector<FoundFile> files;
  std::vector<std::string> side_files;
  std::error_code ec;
  // Links to folders are not walked into: a folder of the share is walked
  // anyway, and one outside it is not shared.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    {
      std::lock_guard<QeshMutex> lock(mu_);
      if (stopping_) return 0;
    }
    std::error_code fec;
    std::string path = it->path().string();
    size_t slash = path.rfind('/');
    std::string name = path.substr(slash + 1);
    SubtitleName subtitle;
    if (ParseSubtitleName(name, &subtitle)) side_files.push_back(path);
    const bool takes = library_.is_media_file_name && library_.is_media_file_name(name);
    if (it->is_symlink(fec)) {
      // The library decides on where a link leads; only a link to a file
      // already listed, or to a folder of the share, is left out here.
      std::string real;
      if (ResolveRealPath(path, &real) && fs::is_directory(real, fec)) {
        if (IsPathWithin(real, root)) continue;
      } else if (!takes || (!real.empty() && !listed.insert(real).second)) {
        continue;
      }
    } else if (!it->is_regular_file(fec) || !takes || !listed.insert(path).second) {
      continue;
    }
    files.push_back(FoundFile{name, path.substr(0, slash)});
  }
  // A shared folder always reports its end; a rescan only when it found work.
  if (files.empty() && std::string(what) != "AddFolder") return UpdateSideFiles(root, side_files);

  std::atomic<size_t> next{0}, done{0};
  AddTally tally;
  auto work = [&] {
    for (;;) {
      {
        std::lock_guard<QeshMutex> lock(mu_);
        if (stopping_) return;
      }
      size_t i = next.fetch_add(1);
      if (i >= files.size()) return;
      tally.Count(library_.add_file ? library_.add_file(files[i].name, files[i].folder, root)
                                    : Status::Error("no library"));
      ++done;
    }
  };
  auto run_all = [&] {
    std::vector<std::thread> workers;
    size_t n = std::min<size_t>(static_cast<size_t>(add_threads_), files.size());
    for (size_t k = 0; k < n; ++k) workers.emplace_back(work);
    // The worker thread itself keeps the user informed during a long walk.
    auto last = std::chrono::steady_clock::now();
    while (done.load() < files.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      {
        std::lock_guard<QeshMutex> lock(mu_);
        if (stopping_) break;
      }
      if (std::chrono::steady_clock::now() - last >= kProgressInterval) {
        last = std::chrono::steady_clock::now();
        std::printf("%s %s: %zu / %zu files\n", what, root.c_str(), done.load(), files.size());
        std::fflush(stdout);
      }
    }
    for (auto& w : workers) w.join();
  };
  if (library_.batch) {
    tally.Lose(library_.batch(run_all));
  } else {
    run_all();
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%s %s: %d of %zu files added in %.1f s%s\n", what, root.c_str(), tally.added(),
              files.size(), seconds, tally.Reasons().c_str());
  std::fflush(stdout);
  // Subtitles after the videos they belong to.
  return tally.added() + UpdateSideFiles(root, side_files);
}

int FolderCommandQueue::UpdateSideFiles(const std::string& root,
                                        const std::vector<std::string>& found) {
  if (!library_.side_files_below || !library_.attach_side_file || !library_.detach_side_file) {
    return 0;
  }
  int changed = 0;
  const std::vector<std::string> known = library_.side_files_below(root);
  std::unordered_set<std::string> known_set(known.begin(), known.end());
  for (const std::string& path : found) {
    if (!known_set.count(path) && library_.attach_side_file(path)) ++changed;
  }
  std::unordered_set<std::string> found_set(found.begin(), found.end());
  for (const std::string& path : known) {
    std::error_code ec;
    if (found_set.count(path) || fs::exists(path, ec) || ec) continue;
    if (library_.detach_side_file(path)) ++changed;
  }
  return changed;
}

bool FolderCommandQueue::KnownPaths(const std::string& root, const char* what,
                                    std::vector<std::string>* known) {
  Status read = library_.paths_below ? library_.paths_below(root, known) : Status::Ok();
  if (!read) {
    std::printf("%s %s: cannot read the library: %s\n", what, root.c_str(), read.reason().c_str());
    std::fflush(stdout);
  }
  return read.ok();
}

void FolderCommandQueue::AddFolder(const std::string& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    std::fprintf(stderr, "[TELVDMS] AddFolder: no such folder: %s\n", root.c_str());
    return;
  }
  // Watched before the walk, so that a file written while it runs is not
  // missed; watched even while empty, and when the walk could not run: new
  // files still come in.
  if (library_.watch) library_.watch(root);
  std::vector<std::string> known;
  int added = KnownPaths(root, "AddFolder", &known) ? AddMissing(root, known, "AddFolder") : 0;
  if (added > 0 && library_.content_changed) library_.content_changed();
}

void FolderCommandQueue::RemoveFolder(const std::string& given) {
  // The folder as it was shared, by its real path, while it still exists.
  std::string root = given;
  std::string real;
  if (ResolveRealPath(given, &real)) root = real;
  if (library_.forget_root) {
    Status forgotten = library_.forget_root(root);
    if (!forgotten) {
      std::fprintf(stderr, "[TELVDMS] RemoveFolder: cannot forget %s: %s\n", root.c_str(),
                   forgotten.reason().c_str());
    }
  }
  int removed = library_.remove_root ? library_.remove_root(root) : 0;
  if (library_.unwatch) library_.unwatch(root);
  std::printf("RemoveFolder %s: %d items removed\n", root.c_str(), removed);
  std::fflush(stdout);
  if (removed > 0 && library_.content_changed) library_.content_changed();
}

void FolderCommandQueue::Reconcile(const std::string& root) {
  int changed = 0;
  std::error_code ec;
  // A root that is gone as a whole is more likely an unmounted disk than
  // deleted media: its items stay until it is back or removed on purpose.
  if (!fs::is_directory(root, ec)) return;
  if (library_.paths_of_root && library_.remove_file) {
    std::vector<std::string> stored;
    Status read = library_.paths_of_root(root, &stored);
    if (!read) {
      std::printf("Rescan %s: cannot read the library: %s\n", root.c_str(), read.reason().c_str());
      std::fflush(stdout);
      return;
    }
    for (const auto& path : stored) {
      std::error_code fec;
      if (fs::exists(path, fec) || fec) continue;  // keep items whose file cannot be checked
      if (library_.remove_file(path)) ++changed;
    }
  }
  std::vector<std::string> known;
  if (KnownPaths(root, "Rescan", &known)) changed += AddMissing(root, known, "Rescan");
  if (changed > 0 && library_.content_changed) library_.content_changed();
}
