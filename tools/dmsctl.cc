// dmsctl: the companion of the media server. Sends one control frame to the
// running server and reports its answer.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/control_frame.h"

namespace {

const char kUsage[] =
    "Usage: dmsctl COMMAND [ARGUMENT]\n"
    "Controls the running media server (dms) of this user.\n"
    "\n"
    "Commands:\n"
    "  add-file PATH        add one media file to the library\n"
    "  remove-file PATH     take the item of that file out of the library\n"
    "  remove-object ID     take the item with that ObjectID out of the library\n"
    "  add-folder PATH      share a folder: add its media files (also in subfolders)\n"
    "                       in the background and follow its changes\n"
    "  remove-folder PATH   stop sharing a folder and remove its items\n"
    "  rename NAME          set the name the server shows on the network\n"
    "  save-folders         rewrite SharedFolderList.ini from the library\n"
    "  stop                 stop the server and wait until it has ended\n"
    "  send CODE [TEXT]     send a raw control code with TEXT as its payload\n"
    "  send --plain NUMBER  send a raw plain message\n"
    "  --help               show this text\n"
    "\n"
    "Relative paths are taken from the current folder. Text is sent as UTF-16LE;\n"
    "payloads of more than 520 bytes are refused by the server.\n"
    "\n"
    "The server is found at $XDG_RUNTIME_DIR/TELVOR_DMS.sock (or, without\n"
    "XDG_RUNTIME_DIR, in the data folder \"TELVOR DMS\" under $XDG_DATA_HOME).\n"
    "\n"
    "Exit status: 0 when the server handled the request, 1 when it refused it\n"
    "or did not answer, 2 when no server is running, 64 for a usage error.\n";

constexpr int kExitRefused = 1;
constexpr int kExitNoServer = 2;
constexpr int kExitUsage = 64;

int UsageError(const std::string& message) {
  std::fprintf(stderr, "dmsctl: %s\nTry 'dmsctl --help'.\n", message.c_str());
  return kExitUsage;
}

std::string AbsolutePath(const std::string& path, bool is_folder) {
  std::error_code ec;
  std::string abs = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec) abs = path;
  if (is_folder) {
    while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  }
  return abs;
}

bool ParseNumber(const std::string& text, uint32_t* value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes; false on end of stream or error.
bool ReadAll(int fd, unsigned char* out, size_t size) {
  size_t off = 0;
  while (off < size) {
    ssize_t n = recv(fd, out + off, size - off, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// After a stop the server closes every connection when its process ends.
bool WaitForEnd(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  char buf[64];
  for (;;) {
    int r = poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return true;
  }
}

int SendFrame(uint32_t type, uint32_t code, const std::string& payload, bool wait_for_end) {
  std::string path = control::ControlSocketPath();
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    std::fprintf(stderr, "dmsctl: control socket path too long: %s\n", path.c_str());
    return kExitNoServer;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::fprintf(stderr, "dmsctl: no media server is running (nothing answers at %s)\n",
                 path.c_str());
    if (fd >= 0) close(fd);
    return kExitNoServer;
  }
  unsigned char answer_bytes[4];
  if (!WriteAll(fd, control::EncodeFrame(type, code, payload)) ||
      !ReadAll(fd, answer_bytes, sizeof(answer_bytes))) {
    std::fprintf(stderr, "dmsctl: the server closed the connection without an answer\n");
    close(fd);
    return kExitRefused;
  }
  int32_t answer = static_cast<int32_t>(control::GetU32(answer_bytes));
  if (answer != control::kAnswerHandled) {
    std::fprintf(stderr, "dmsctl: the server refused the request (answer %d)\n", answer);
    close(fd);
    return kExitRefused;
  }
  if (wait_for_end && !WaitForEnd(fd, 30000)) {
    std::fprintf(stderr, "dmsctl: the server accepted the stop but still runs after 30 s\n");
    close(fd);
    return kExitRefused;
  }
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return UsageError("no command given");
  const std::string& cmd = args[0];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  auto need = [&](size_t n) { return args.size() == n + 1; };
  auto text = [](const std::string& s) { return control::Utf8ToUtf16le(s); };
  using namespace control;

  struct PathCommand {
    const char* name;
    uint32_t code;
    bool is_folder;
  };
  static const PathCommand kPathCommands[] = {
      {"add-file", kCodeAddFile, false},
      {"remove-file", kCodeRemoveFile, false},
      {"add-folder", kCodeAddFolder, true},
      {"remove-folder", kCodeRemoveFolder, true},
  };
  for (const auto& pc : kPathCommands) {
    if (cmd != pc.name) continue;
    if (!need(1) || args[1].empty()) return UsageError(cmd + " needs one PATH");
    return SendFrame(kFrameCopyData, pc.code, text(AbsolutePath(args[1], pc.is_folder)), false);
  }
  if (cmd == "remove-object") {
    if (!need(1)) return UsageError("remove-object needs one ID");
    return SendFrame(kFrameCopyData, kCodeRemoveObject, text(args[1]), false);
  }
  if (cmd == "rename") {
    if (!need(1)) return UsageError("rename needs one NAME (quote it if it has blanks)");
    return SendFrame(kFrameCopyData, kCodeSetFriendlyName, text(args[1]), false);
  }
  if (cmd == "save-folders") {
    if (!need(0)) return UsageError("save-folders takes no argument");
    return SendFrame(kFramePlain, kMessageSaveFolderList, "", false);
  }
  if (cmd == "stop") {
    if (!need(0)) return UsageError("stop takes no argument");
    return SendFrame(kFramePlain, kMessageStop, "", true);
  }
  if (cmd == "send") {
    uint32_t number = 0;
    if (args.size() == 3 && args[1] == "--plain") {
      if (!ParseNumber(args[2], &number)) return UsageError("not a message number: " + args[2]);
      return SendFrame(kFramePlain, number, "", false);
    }
    if (args.size() < 2 || args.size() > 3) return UsageError("send needs CODE [TEXT]");
    if (!ParseNumber(args[1], &number)) return UsageError("not a control code: " + args[1]);
    return SendFrame(kFrameCopyData, number, args.size() == 3 ? text(args[2]) : "", false);
  }
  return UsageError("unknown command '" + cmd + "'");
}
