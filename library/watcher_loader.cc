/*
 * Loads the directory watcher plug-in at run time. The default folder is the executable's own,
 * read from /proc/self/exe, and the plug-in's CreateDW export fills in the watcher.
 */
#include "library/watcher_loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

std::string WatcherExecutableFolder() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so n gives the length; a failure or an empty result falls
  // back to ".".
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

CDirectoryWatcher* LoadDirectoryWatcher(const std::string& folder) {
  std::string dir = folder.empty() ? WatcherExecutableFolder() : folder;
  std::string path = dir + "/libDirectoryWatcher.so";
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  auto create = reinterpret_cast<CreateDWFunction>(dlsym(handle, "CreateDW"));
  if (!create) return nullptr;
  CDirectoryWatcher* watcher = nullptr;
  create(&watcher);
  return watcher;
}
