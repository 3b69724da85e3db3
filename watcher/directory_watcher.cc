// libDirectoryWatcher.so: the directory watcher on inotify. One watch per
// folder of every watched tree; one thread reads the events and delivers
// them to the handler in the order the kernel reported them.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "watcher/directory_watcher.h"
#include "runtime/thread_checks.h"
#include "runtime/utf16.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                 IN_MOVED_TO | IN_DELETE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;
// A rename is a MOVED_FROM followed by a MOVED_TO with the same cookie; when
// the partner does not follow this fast, the file left the watched trees.
constexpr int kMovePartnerWaitMs = 50;

// Paths cross the interface as UTF-16 that carries the bytes of names that
// are not UTF-8 (PathToUtf16), so every file can be reported and found.
std::string ToUtf8(const char16_t* text) {
  return text ? PathFromUtf16(std::u16string_view(text)) : std::string();
}

std::u16string ToUtf16(const std::string& in) { return PathToUtf16(in); }

std::string TrimSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool IsUnder(const std::string& path, const std::string& folder) {
  if (folder == "/") return !path.empty() && path[0] == '/';
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
          path[folder.size()] == '/');
}

struct RawEvent {
  int wd;
  uint32_t mask;
  uint32_t cookie;
  std::string name;
};

class InotifyWatcher final : public CDirectoryWatcher {
 public:
  InotifyWatcher() {
    inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inotify_fd_ >= 0 && stop_fd_ >= 0) thread_ = std::thread([this] { Run(); });
  }

  bool ok() const { return thread_.joinable(); }

  void SetEventHandler(CDirectoryWatcher_EventHandler* handler) override { handler_ = handler; }

  bool AddDirectory(const char16_t* folder) override {
    std::string root = TrimSlashes(ToUtf8(folder));
    std::error_code ec;
    if (root.empty() || !fs::is_directory(root, ec)) return false;
    std::lock_guard<QeshMutex> lock(mu_);
    roots_.insert(root);
    return WatchTree(root, nullptr);
  }

  bool RemoveDirectory(const char16_t* folder) override {
    std::string root = TrimSlashes(ToUtf8(folder));
    std::lock_guard<QeshMutex> lock(mu_);
    if (roots_.erase(root) == 0) return false;
    UnwatchTree(root);
    return true;
  }

  void Destroy() override {
    if (thread_.joinable()) {
      uint64_t one = 1;
      ssize_t n = write(stop_fd_, &one, sizeof(one));
      (void)n;
      thread_.join();
    }
    delete this;
  }

 private:
  ~InotifyWatcher() {
    if (inotify_fd_ >= 0) close(inotify_fd_);
    if (stop_fd_ >= 0) close(stop_fd_);
  }

  // Watches `folder` and every folder below it. Files met on the way are
  // appended to *files when given. Needs mu_.
  bool WatchTree(const std::string& folder, std::vector<std::string>* files) {
    int wd = inotify_add_watch(inotify_fd_, folder.c_str(), kFolderMask);
    if (wd < 0) {
      std::fprintf(stderr, "[CDirectoryWatcher] cannot watch %s: %s\n", folder.c_str(),
                   std::strerror(errno));
      return false;
    }
    auto old = wd_path_.find(wd);
    if (old != wd_path_.end() && old->second != folder) path_wd_.erase(old->second);
    wd_path_[wd] = folder;
    path_wd_[folder] = wd;
    std::error_code ec;
    for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      auto status = it->symlink_status(sec);
      if (sec) continue;
      std::string path = it->path().string();
      if (fs::is_directory(status)) {
        WatchTree(path, files);
      } else if (files && fs::is_regular_file(status)) {
        files->push_back(path);
      }
    }
    return true;
  }

  // Drops the watches at and below `folder` that no remaining root covers.
  // Needs mu_.
  void UnwatchTree(const std::string& folder) {
    for (auto it = path_wd_.begin(); it != path_wd_.end();) {
      bool covered = false;
      for (const auto& r : roots_) covered = covered || IsUnder(it->first, r);
      if (IsUnder(it->first, folder) && !covered) {
        inotify_rm_watch(inotify_fd_, it->second);
        wd_path_.erase(it->second);
        it = path_wd_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A watched folder got a new path (renamed inside the watched trees).
  void MoveTree(const std::string& from, const std::string& to) {
    std::map<std::string, int> moved;
    for (auto it = path_wd_.begin(); it != path_wd_.end();) {
      if (IsUnder(it->first, from)) {
        moved[to + it->first.substr(from.size())] = it->second;
        it = path_wd_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [path, wd] : moved) {
      path_wd_[path] = wd;
      wd_path_[wd] = path;
    }
  }

  bool ReadEvents(std::vector<RawEvent>* out) {
    alignas(inotify_event) char buf[64 * 1024];
    bool any = false;
    for (;;) {
      ssize_t n = read(inotify_fd_, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return any;
      any = true;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        out->push_back(RawEvent{ev->wd, ev->mask, ev->cookie, ev->len ? std::string(ev->name) : ""});
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }

  void Run() {
    std::vector<RawEvent> events;
    for (;;) {
      pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
      int timeout = scanned_.empty() ? -1 : 1000;
      int r = poll(fds, 2, timeout);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || fds[0].revents) return;
      if (r == 0) {
        scanned_.clear();
        continue;
      }
      events.clear();
      ReadEvents(&events);
      for (size_t i = 0; i < events.size(); ++i) {
        if (StopRequested()) return;
        const RawEvent ev = events[i];  // a copy: ReadEvents below may move the vector
        if ((ev.mask & IN_MOVED_FROM) && i + 1 == events.size()) {
          // Its partner may still be on the way.
          pollfd more{inotify_fd_, POLLIN, 0};
          if (poll(&more, 1, kMovePartnerWaitMs) > 0) ReadEvents(&events);
        }
        const RawEvent* next = i + 1 < events.size() ? &events[i + 1] : nullptr;
        if ((ev.mask & IN_MOVED_FROM) && next && (next->mask & IN_MOVED_TO) &&
            next->cookie == ev.cookie) {
          HandleRename(ev, *next);
          ++i;
        } else {
          Handle(ev);
        }
      }
    }
  }

  bool StopRequested() {
    pollfd p{stop_fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

  std::string PathOf(const RawEvent& ev) {
    std::lock_guard<QeshMutex> lock(mu_);
    auto it = wd_path_.find(ev.wd);
    if (it == wd_path_.end()) return std::string();
    return ev.name.empty() ? it->second : it->second + "/" + ev.name;
  }

  void Handle(const RawEvent& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      std::fprintf(stderr, "[CDirectoryWatcher] event queue overflowed; changes were lost\n");
      return;
    }
    if (ev.mask & IN_IGNORED) {
      std::lock_guard<QeshMutex> lock(mu_);
      auto it = wd_path_.find(ev.wd);
      if (it != wd_path_.end()) {
        path_wd_.erase(it->second);
        wd_path_.erase(it);
      }
      return;
    }
    if (ev.name.empty()) return;  // events of the watched folder itself
    std::string path = PathOf(ev);
    if (path.empty()) return;
    bool is_dir = ev.mask & IN_ISDIR;
    if (is_dir) {
      if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
        // A folder that came in: watch it, and report the files it brought
        // or that were written before its watch was in place.
        std::vector<std::string> files;
        {
          std::lock_guard<QeshMutex> lock(mu_);
          WatchTree(path, &files);
        }
        for (const auto& f : files) {
          scanned_.insert(f);
          Deliver(&CDirectoryWatcher_EventHandler::On_FileAdded, f);
        }
      } else if (ev.mask & IN_MOVED_FROM) {
        {
          std::lock_guard<QeshMutex> lock(mu_);
          // It left the watched trees; its watches would follow it.
          for (auto it = path_wd_.begin(); it != path_wd_.end();) {
            if (IsUnder(it->first, path)) {
              inotify_rm_watch(inotify_fd_, it->second);
              wd_path_.erase(it->second);
              it = path_wd_.erase(it);
            } else {
              ++it;
            }
          }
        }
        // And with it every file below it.
        Deliver(&CDirectoryWatcher_EventHandler::On_FileRemoved, path);
      }
      return;
    }
    if (ev.mask & IN_CREATE) {
      created_.insert(path);
    } else if (ev.mask & IN_CLOSE_WRITE) {
      // A new file counts as added once its writer has closed it.
      if (created_.erase(path)) {
        if (scanned_.erase(path) == 0) Deliver(&CDirectoryWatcher_EventHandler::On_FileAdded, path);
      } else {
        Deliver(&CDirectoryWatcher_EventHandler::On_FileModified, path);
      }
    } else if (ev.mask & IN_MOVED_TO) {
      Deliver(&CDirectoryWatcher_EventHandler::On_FileAdded, path);
    } else if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
      created_.erase(path);
      scanned_.erase(path);
      Deliver(&CDirectoryWatcher_EventHandler::On_FileRemoved, path);
    }
  }

  void HandleRename(const RawEvent& from, const RawEvent& to) {
    std::string old_path = PathOf(from);
    std::string new_path = PathOf(to);
    if (old_path.empty() || new_path.empty()) return;
    if (from.mask & IN_ISDIR) {
      std::lock_guard<QeshMutex> lock(mu_);
      MoveTree(old_path, new_path);
    } else {
      created_.erase(old_path);
    }
    auto* handler = handler_.load();
    if (!handler) return;
    std::u16string a = ToUtf16(old_path), b = ToUtf16(new_path);
    handler->On_FileNameChanged(a.c_str(), b.c_str());
  }

  void Deliver(void (CDirectoryWatcher_EventHandler::*op)(const char16_t*), const std::string& path) {
    auto* handler = handler_.load();
    if (!handler) return;
    std::u16string p = ToUtf16(path);
    (handler->*op)(p.c_str());
  }

  int inotify_fd_ = -1;
  int stop_fd_ = -1;
  std::atomic<CDirectoryWatcher_EventHandler*> handler_{nullptr};
  // Guards the watch maps and roots_; never held while delivering.
  QeshMutex mu_{QeshLockRank::kDirectoryWatcher};
  std::map<int, std::string> wd_path_;
  std::map<std::string, int> path_wd_;
  std::set<std::string> roots_;
  // Watcher thread only.
  std::set<std::string> created_;  // created, not yet closed by their writer
  std::set<std::string> scanned_;  // already reported by the scan of a new folder
  std::thread thread_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int CreateDW(CDirectoryWatcher** watcher) {
  if (!watcher) return -1;
  auto* w = new InotifyWatcher();
  if (!w->ok()) {
    w->Destroy();
    *watcher = nullptr;
    return -1;
  }
  *watcher = w;
  return 0;
}
