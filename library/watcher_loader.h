// Loading the directory watcher plug-in that lies beside the executable.
#pragma once

#include <string>

#include "watcher/directory_watcher.h"

// The folder of the running executable, without a trailing '/'.
std::string WatcherExecutableFolder();

// Loads <folder>/libDirectoryWatcher.so (the executable's folder when
// `folder` is empty) and asks its CreateDW for a watcher. Null when the
// library or its export is missing or it made no watcher; nothing is logged
// then. The library stays loaded until the process ends.
CDirectoryWatcher* LoadDirectoryWatcher(const std::string& folder = std::string());
