// Where the program finds its own files: the folder of the running
// executable, beside which the settings file and the watcher plug-in lie.
#pragma once

#include <string>

// The folder of the running executable (from /proc/self/exe), without the
// trailing '/'; "." when it cannot be read.
std::string ExecutableFolder();
