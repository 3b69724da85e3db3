/*
 * Resolves paths with realpath and decides, by comparing whole path components, whether a file may
 * be taken in or served. Both checks resolve the candidate first. They then compare its real path
 * with the real data folder and with the real path of the item's root. RealDataFolder resolves on
 * every call, so a data folder created later is seen.
 */
#include "library/path_guard.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

const char kNoSuchFile[] = "no such file";

Status ResolveRealPath(const std::string& path, std::string* real) {
  // With a null buffer realpath allocates the result, which std::free releases when resolved
  // leaves scope.
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
  if (!resolved) {
    switch (errno) {
      case ENOENT:
      case ENOTDIR: {
        struct stat st;
        // lstat does not follow the last component, so a name that exists only as a link whose
        // target is gone reports a broken link.
        if (::lstat(path.c_str(), &st) != 0) return Status::Error(kNoSuchFile);
        return Status::Error("broken link");
      }
      case ELOOP:
        return Status::Error("too many levels of links");
      default:
        return Status::Error("cannot be resolved");
    }
  }
  *real = resolved.get();
  return Status::Ok();
}

bool IsPathWithin(std::string_view path, std::string_view folder) {
  // The root folder needs its own case: every absolute path lies below it, and the general test
  // would require a "/" after the prefix.
  if (folder == "/") return !path.empty() && path[0] == '/';
  // For folder "/a/b", both "/a/b" and "/a/b/c" match; "/a/bc" fails on the character after the
  // prefix.
  return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

void SplitPath(std::string_view path, std::string* folder, std::string* name) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    folder->clear();
    *name = std::string(path);
    return;
  }
  *folder = std::string(path.substr(0, slash == 0 ? 1 : slash));
  *name = std::string(path.substr(slash + 1));
}

PathGuard::PathGuard(std::string data_folder) : data_folder_(std::move(data_folder)) {}

std::string PathGuard::RealDataFolder() const {
  std::string real;
  return ResolveRealPath(data_folder_, &real) ? real : data_folder_;
}

Status PathGuard::CheckNewFile(const std::string& path, const std::string& root,
                               const std::function<std::vector<std::string>()>& shared_roots,
                               std::string* real) const {
  Status resolved = ResolveRealPath(path, real);
  if (!resolved) return resolved;
  if (IsPathWithin(*real, RealDataFolder())) return Status::Error("in the data folder");
  if (!root.empty()) {
    std::string real_root;
    // A root that cannot be resolved counts like a file outside it. The other roots are checked
    // only to choose between the two reasons.
    if (!ResolveRealPath(root, &real_root) || !IsPathWithin(*real, real_root)) {
      for (const std::string& other : shared_roots ? shared_roots() : std::vector<std::string>()) {
        std::string real_other;
        if (other != root && ResolveRealPath(other, &real_other) &&
            IsPathWithin(*real, real_other)) {
          return Status::Error("in another shared folder");
        }
      }
      return Status::Error("outside the shared folders");
    }
  }
  struct stat st;
  // stat follows links, so the kind of the real file is checked.
  if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Status::Error("not a regular file");
  }
  return Status::Ok();
}

Status PathGuard::CheckServedFile(const std::string& stored_path, const std::string& root,
                                  bool thumbnail, std::string* real) const {
  Status resolved = ResolveRealPath(stored_path, real);
  if (!resolved) return resolved;
  const std::string data_folder = RealDataFolder();
  std::string folder, name, stored_folder, stored_name;
  SplitPath(*real, &folder, &name);
  SplitPath(stored_path, &stored_folder, &stored_name);
  bool shared;
  if (thumbnail) {
    // The server's own file, wherever the data folder is reached from: the
    // file itself is no link.
    std::string real_stored_folder;
    // Equal only when the real name and folder match the stored name and the real stored folder,
    // which holds when the last component is no link.
    shared = name == stored_name && ResolveRealPath(stored_folder, &real_stored_folder) &&
             folder == real_stored_folder;
  } else if (IsPathWithin(*real, data_folder)) {
    shared = false;
  } else if (root.empty()) {
    // Any link, "." or ".." in the stored path makes the real path differ from it, so the file is
    // refused.
    shared = *real == stored_path;
  } else {
    std::string real_root;
    shared = ResolveRealPath(root, &real_root) && IsPathWithin(*real, real_root);
  }
  if (!shared) return Status::Error("not shared any more");
  return Status::Ok();
}
