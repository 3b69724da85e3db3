#include "tests/support/media_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace dmstest {

namespace {

// FNV-1a: a name for the arguments that stays the same from build to build.
std::string Fingerprint(const std::string& text) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
  return out;
}

}  // namespace

bool MakeMedia(const std::string& folder, const std::string& name, const std::string& ffmpeg_args) {
  const fs::path cache = fs::path(DMS_BIN_DIR) / ".." / "tests" / "media-cache";
  const fs::path kept = cache / (Fingerprint(ffmpeg_args + '\n' + name) + "-" + name);
  std::error_code error;
  if (!fs::exists(kept, error)) {
    fs::create_directories(cache, error);
    // Test processes start in parallel: one makes the file while the others
    // wait for it, and the file appears whole or not at all.
    int lock = ::open((cache / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    if (!fs::exists(kept, error)) {
      const fs::path made = cache / ("making-" + std::to_string(::getpid()) + "-" + name);
      std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + ffmpeg_args +
                            " '" + made.string() + "'";
      bool ok = std::system(command.c_str()) == 0;
      if (ok) fs::rename(made, kept, error);
      if (!ok || error) fs::remove(made, error);
    }
    if (lock >= 0) ::close(lock);  // closing releases the lock
  }
  return fs::copy_file(kept, fs::path(folder) / name, fs::copy_options::overwrite_existing, error);
}

}  // namespace dmstest
