#include "runtime/program_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace {

constexpr char kFolderName[] = "TELVOR DMS";

// $<variable>, or <home>/<fallback> when it is unset or empty: home is
// $HOME, or the user's home folder from the user database when HOME is unset
// or empty, or "/tmp" when the user database has none.
std::string XdgBase(const char* variable, const char* fallback) {
  const char* xdg = std::getenv(variable);
  if (xdg != nullptr && xdg[0] != '\0') return xdg;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    const passwd* pw = getpwuid(getuid());
    home = pw != nullptr ? pw->pw_dir : "/tmp";
  }
  return std::string(home) + "/" + fallback;
}

}  // namespace

std::string ExecutableFolder() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return ".";
    if (static_cast<size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<size_t>(n));
      size_t slash = path.rfind('/');
      if (slash == std::string::npos) return ".";
      return slash == 0 ? "/" : path.substr(0, slash);
    }
    buf.resize(buf.size() * 2);
  }
}

std::string DataFolder() { return XdgBase("XDG_DATA_HOME", ".local/share") + "/" + kFolderName; }

std::string ConfigFolder() { return XdgBase("XDG_CONFIG_HOME", ".config") + "/" + kFolderName; }
