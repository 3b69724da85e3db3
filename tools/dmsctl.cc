// dmsctl: the companion of the media server. Sends control frames to the
// running server and reports what it answered: a request that did nothing
// ends with the server's reason and a non-zero exit status.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/control_frame.h"

namespace {

// Printed unchanged for --help. The exit statuses it lists are kExitRefused, kExitUsage and
// kExitUnavailable below.
const char kUsage[] =
    "Usage: dmsctl COMMAND [ARGUMENT]\n"
    "Controls the running media server (dms) of this user.\n"
    "\n"
    "Commands:\n"
    "  status               what the server is: its name, addresses, data folder,\n"
    "                       items of each kind, shared folders and a scan in progress\n"
    "  folders              the shared folders, one a line\n"
    "  add-folder [--wait] PATH\n"
    "                       share a folder: add its media files (also in subfolders)\n"
    "                       in the background and follow its changes; with --wait,\n"
    "                       show the progress and end with the folder's summary\n"
    "  remove-folder PATH   stop sharing a folder and remove its items\n"
    "  add-file PATH        add one media file to the library\n"
    "  remove-file PATH     take the item of that file out of the library\n"
    "  remove-object ID     take the item with that ObjectID out of the library\n"
    "  rename NAME          set the name the server shows on the network\n"
    "  save-folders         rewrite SharedFolderList.ini from the library\n"
    "  stop                 stop the server and wait until it has ended\n"
    "  send CODE [TEXT]     send a raw control code with TEXT as its payload\n"
    "  send --plain NUMBER  send a raw plain message\n"
    "  --help               show this text\n"
    "\n"
    "Relative paths are taken from the current folder. Text is sent as UTF-16LE;\n"
    "payloads of more than 520 bytes (259 characters or so) do not fit.\n"
    "\n"
    "The server is found at $XDG_RUNTIME_DIR/TELVOR_DMS.sock (or, without\n"
    "XDG_RUNTIME_DIR, in the data folder \"TELVOR DMS\" under $XDG_DATA_HOME).\n"
    "\n"
    "Exit status:\n"
    "   0  done\n"
    "   1  the server refused the request, or it changed nothing (the reason is\n"
    "      shown); for add-folder --wait: none of the folder's files could be added\n"
    "  64  a usage error: unknown command, missing or extra argument, a path too\n"
    "      long for the control channel\n"
    "  69  no server to talk to: none runs, a stale socket, another user's\n"
    "      server, or no answer in time (for add-folder --wait: no progress\n"
    "      for 10 minutes)\n";

// Returned when the server answered but did not handle the request, after its reason has been
// printed on stderr.
constexpr int kExitRefused = 1;
// Returned for argument errors and, through FitsPayload, for payloads the control channel cannot
// carry.
constexpr int kExitUsage = 64;
// Returned when no connection or no answer comes, and when add-folder --wait stalls.
constexpr int kExitUnavailable = 69;

// Every wait for the server is bounded. An add-file of a large video, or a
// request sent while the server is still starting, takes a while.
constexpr int kAnswerTimeoutMs = 120000;
// How long Stop waits for the server to close the connection after it has accepted the stop.
constexpr int kStopTimeoutMs = 30000;
// add-folder --wait asks this often how far the folder got, and gives up
// on an add that got no further for this long (a walk stuck on a file
// system that does not answer).
constexpr auto kPollInterval = std::chrono::milliseconds(250);
// The stall time counts from the last change of phase or counts; its count() gives the "10
// minutes" in the message.
constexpr auto kStalledAfter = std::chrono::minutes(10);

// A text for one line of output: control characters (a line break in a
// path) are shown escaped.
std::string Printable(const std::string& text) {
  std::string out;
  // Bytes are read as unsigned char, so UTF-8 bytes 0x80 and above pass through unchanged. Only
  // 0x00 to 0x1F and 0x7F are escaped, e.g. "a\rb" becomes "a\x0db".
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      // "\x" plus two hex digits is four characters plus the terminating NUL, which fits in buf.
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Prints the message and returns 64, so callers can write return UsageError(...).
int UsageError(const std::string& message) {
  std::fprintf(stderr, "dmsctl: %s (see 'dmsctl --help')\n", message.c_str());
  return kExitUsage;
}

// Like UsageError but without the help hint, and it returns 69.
int Unavailable(const std::string& message) {
  std::fprintf(stderr, "dmsctl: %s\n", message.c_str());
  return kExitUnavailable;
}

// A relative path is resolved against the current folder and "." and ".." are removed. For
// example, from /home/u, "../x/./y/" becomes "/home/x/y/", and for a folder "/home/x/y". The size
// > 1 check keeps "/" itself intact.
std::string AbsolutePath(const std::string& path, bool is_folder) {
  std::error_code ec;
  std::string abs = std::filesystem::absolute(path, ec).lexically_normal().string();
  // If absolute() fails, the given text is used as it stands, without normalising.
  if (ec) abs = path;
  if (is_folder) {
    while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  }
  return abs;
}

// Accepts decimal digits only, with no sign or blanks. Ten digits at most cannot overflow
// uint64_t, and the range check then allows "4294967295" and rejects "4294967296". On failure
// *value is left unchanged.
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

// send may write only part of the data, so the loop goes on from off. MSG_NOSIGNAL turns a closed
// peer into an error return instead of SIGPIPE, and a zero-byte send counts as failure.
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

// kDone means all bytes were read; kEnded means the peer closed or poll or recv failed; kTimedOut
// means the deadline passed first.
enum class ReadResult { kDone, kEnded, kTimedOut };

// Reads exactly `size` bytes within `timeout_ms`.
ReadResult ReadAll(int fd, unsigned char* out, size_t size, int timeout_ms) {
  // One deadline covers the whole read, so bytes that trickle in cannot stretch the wait past
  // timeout_ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t off = 0;
  while (off < size) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // The remaining time is recomputed before each poll, so retries after EINTR or a partial recv
    // wait only for what is left.
    if (left <= 0) return ReadResult::kTimedOut;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ReadResult::kEnded;
    if (r == 0) return ReadResult::kTimedOut;
    ssize_t n = recv(fd, out + off, size - off, 0);
    if (n < 0 && errno == EINTR) continue;
    // recv returning 0 is an orderly close before size bytes arrived. Bytes read so far stay in
    // out, but the caller only sees kEnded.
    if (n <= 0) return ReadResult::kEnded;
    off += static_cast<size_t>(n);
  }
  return ReadResult::kDone;
}

// After a stop the server closes every connection when its process ends.
bool WaitForEnd(int fd, int timeout_ms) {
  std::string rest;
  rest.resize(64);
  for (;;) {
    // Each received byte is discarded and starts a fresh ReadAll with the full timeout_ms. Only a
    // close returns true.
    ReadResult r = ReadAll(fd, reinterpret_cast<unsigned char*>(rest.data()), 1, timeout_ms);
    if (r == ReadResult::kEnded) return true;
    if (r == ReadResult::kTimedOut) return false;
  }
}

// A connection to the server; *exit_code and a message when there is none.
int Connect(int* exit_code) {
  // Where the socket lives is decided by ControlSocketPath; the help text describes the locations.
  std::string path = control::ControlSocketPath();
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path and its NUL, so a path of sizeof(sun_path) bytes or more cannot be
  // used.
  if (path.size() >= sizeof(addr.sun_path)) {
    *exit_code = Unavailable("the control socket's path is too long for a socket: " +
                             Printable(path));
    return -1;
  }
  // Copies size() + 1 bytes, so the terminating NUL is included.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *exit_code = Unavailable(std::string("cannot make a socket: ") + std::strerror(errno));
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // errno is saved before close() so the later checks see the connect error, not anything close
    // might set.
    int error = errno;
    close(fd);
    std::string where = Printable(path);
    // ENOENT and ENOTDIR mean there is no socket file. ECONNREFUSED means a socket file with no
    // listener. EACCES and EPERM mean the socket is not accessible to this user.
    if (error == ENOENT || error == ENOTDIR) {
      *exit_code = Unavailable("no media server is running (nothing answers at " + where + ")");
    } else if (error == ECONNREFUSED) {
      *exit_code = Unavailable("no media server is running (nothing answers at " + where +
                               ", a socket left by a server that ended)");
    } else if (error == EACCES || error == EPERM) {
      *exit_code = Unavailable("the media server at " + where +
                               " is not yours to control (permission denied)");
    } else {
      *exit_code = Unavailable("cannot reach the media server at " + where + ": " +
                               std::strerror(error));
    }
    return -1;
  }
  return fd;
}

struct Answer {
  int exit_code = 0;  // non-zero: no answer, and the message was printed
  // value starts as kAnswerRefused, so an Answer that never got a word is not mistaken for
  // handled.
  int32_t value = control::kAnswerRefused;
  std::string reply;
};

// Sends one frame of type `type` on a connection of its own and reads the
// answer, and for a request frame its reply.
Answer Exchange(uint32_t type, uint32_t code, const std::string& payload) {
  // Each exchange opens and closes its own connection, so every poll in WaitForFolder is a new
  // connection.
  Answer answer;
  int fd = Connect(&answer.exit_code);
  if (fd < 0) return answer;
  unsigned char word[4];
  bool sent = WriteAll(fd, control::EncodeFrame(type, code, payload));
  // Nothing more comes from us: a server that does not know the frame
  // answers and closes, so a missing reply is an end, not a wait.
  if (sent) shutdown(fd, SHUT_WR);
  // A failed send skips the read and is reported like a close without an answer.
  ReadResult r = sent ? ReadAll(fd, word, 4, kAnswerTimeoutMs) : ReadResult::kEnded;
  if (r != ReadResult::kDone) {
    close(fd);
    answer.exit_code =
        Unavailable(r == ReadResult::kTimedOut
                        ? "the server did not answer within " +
                              std::to_string(kAnswerTimeoutMs / 1000) + " s"
                        : "the server closed the connection without an answer");
    return answer;
  }
  // The first 4-byte word is the server's answer, read as a signed value.
  answer.value = static_cast<int32_t>(control::GetU32(word));
  // Only request frames get a second word, the reply length, followed by that many bytes.
  if (type == control::kFrameRequest) {
    if (ReadAll(fd, word, 4, kAnswerTimeoutMs) == ReadResult::kDone) {
      uint32_t size = control::GetU32(word);
      // A length above kMaxReplyBytes, or a reply cut short, leaves answer.reply empty while value
      // is still kept.
      if (size <= control::kMaxReplyBytes) {
        std::string reply(size, '\0');
        if (ReadAll(fd, reinterpret_cast<unsigned char*>(reply.data()), size, kAnswerTimeoutMs) ==
            ReadResult::kDone) {
          answer.reply = std::move(reply);
        }
      }
    } else if (answer.value != control::kAnswerHandled) {
      answer.reply = "not known to this server (an older dms?)";
    }
  }
  close(fd);
  return answer;
}

// A request whose only news is success or the reason of a failure.
int Simple(const std::string& what, uint32_t code, const std::string& payload) {
  Answer a = Exchange(control::kFrameRequest, code, payload);
  if (a.exit_code != 0) return a.exit_code;
  if (a.value != control::kAnswerHandled) {
    // The server's text is the reason when it sent one; otherwise the numeric answer is shown,
    // e.g. "refused (answer -1)".
    std::string reason = a.reply.empty() ? "refused (answer " + std::to_string(a.value) + ")"
                                         : Printable(a.reply);
    std::fprintf(stderr, "dmsctl: %s: %s\n", what.c_str(), reason.c_str());
    return kExitRefused;
  }
  return 0;
}

// The same request, refused in the tool when the text does not fit the
// server's payload buffer.
bool FitsPayload(const std::string& what, const std::string& payload, int* exit_code) {
  // payload holds UTF-16LE bytes, so the message halves them into units; a 600-byte payload is
  // reported as 300 units. On failure the exit status goes out through exit_code.
  if (payload.size() <= control::kMaxPayloadBytes) return true;
  *exit_code = UsageError(what + ": too long for the control channel (" +
                          std::to_string(payload.size() / 2) + " UTF-16 units, at most " +
                          std::to_string(control::kMaxPayloadBytes / 2) + ")");
  return false;
}

// The first field after the name of each record, by name (the first record
// of each name).
std::map<std::string, std::vector<std::string>> ByName(const std::string& reply) {
  // Maps each record's name to all of its remaining fields. emplace never replaces, so with two
  // "url" records only the first is kept. ShowStatus collects the repeated ones itself.
  std::map<std::string, std::vector<std::string>> out;
  for (auto& record : control::ParseRecords(reply)) {
    // Relies on ParseRecords giving every record at least its name as element 0.
    std::string name = record[0];
    record.erase(record.begin());
    out.emplace(name, std::move(record));
  }
  return out;
}

std::string Field(const std::map<std::string, std::vector<std::string>>& records,
                  const std::string& name, size_t index = 0) {
  // Returns "" both when the name is missing and when it has too few fields, so callers cannot
  // tell the two apart.
  auto it = records.find(name);
  if (it == records.end() || it->second.size() <= index) return "";
  return it->second[index];
}

// strtoll gives 0 for empty or non-numeric text, so absent fields count as zero.
long long Number(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// Only exactly 1 takes the singular: Plural(0, "file", "files") gives "0 files".
std::string Plural(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "1200 of 5000 files, 40 files/s, about 95 s left" from the counts.
std::string ProgressText(const std::string& command, const std::string& phase, long long done,
                         long long total, long long elapsed_ms) {
  // The checks run in order: a queued command of any kind waits, RemoveFolder shows no counts, and
  // while listing, total is the number of files found so far.
  if (phase == "queued") return "waiting for the commands before it";
  if (command == "RemoveFolder") return "removing its items";
  if (phase == "listing") return "looking for media files, " + std::to_string(total) + " so far";
  std::string text = std::to_string(done) + " of " + Plural(total, "file", "files");
  // A rate needs both elapsed time and at least one file done; this also keeps rate above zero for
  // the division. For example, done 1200, total 5000 and elapsed 30000 ms give 40.0 files/s and
  // 3800 / 40 = 95, so the text is "1200 of 5000 files, 40.0 files/s, about 95 s left".
  if (elapsed_ms > 0 && done > 0) {
    double rate = static_cast<double>(done) * 1000.0 / static_cast<double>(elapsed_ms);
    const double left = static_cast<double>(total - done) / rate;
    char buf[96];
    // The estimate is rounded to the nearest second with + 0.5; below half a second a fixed text
    // is shown instead of "about 0 s".
    if (left < 0.5) {
      std::snprintf(buf, sizeof buf, ", %.1f files/s, less than a second left", rate);
    } else {
      std::snprintf(buf, sizeof buf, ", %.1f files/s, about %lld s left", rate,
                    static_cast<long long>(left + 0.5));
    }
    text += buf;
  }
  return text;
}

// Prints status lines in a fixed order, whatever order the server sent the records in.
int ShowStatus() {
  Answer a = Exchange(control::kFrameRequest, control::kCodeStatus, "");
  if (a.exit_code != 0) return a.exit_code;
  if (a.value != control::kAnswerHandled) {
    std::fprintf(stderr, "dmsctl: status: %s\n",
                 a.reply.empty() ? "refused" : Printable(a.reply).c_str());
    return kExitRefused;
  }
  auto line = [](const char* label, const std::string& value) {
    std::printf("%-16s %s\n", label, value.c_str());
  };
  std::vector<std::string> urls, items;
  std::vector<std::vector<std::string>> folders;
  auto records = control::ParseRecords(a.reply);
  // Records with too few fields for their kind are skipped instead of indexed.
  for (const auto& r : records) {
    if (r[0] == "url" && r.size() > 1) urls.push_back(r[1]);
    if (r[0] == "items" && r.size() > 2) {
      // Only the kind "image" is renamed, to picture or pictures by its count; "items video 3"
      // prints as "3 video".
      std::string kind = r[1] == "image" ? (Number(r[2]) == 1 ? "picture" : "pictures") : r[1];
      items.push_back(r[2] + " " + kind);
    }
    // A folder record is kept whole: f[1] is its item count and f[2] its path.
    if (r[0] == "folder" && r.size() > 2) folders.push_back(r);
  }
  auto first = ByName(a.reply);
  if (first.count("name")) line("Name:", Printable(Field(first, "name")));
  if (first.count("udn")) line("UDN:", Field(first, "udn"));
  // Further URLs get an empty label, so they line up under the first.
  for (size_t i = 0; i < urls.size(); ++i) line(i == 0 ? "Description URL:" : "", urls[i]);
  // The data folder and settings file lines are always printed, empty if the server sent nothing.
  line("Data folder:", Printable(Field(first, "data")));
  line("Settings file:", Printable(Field(first, "settings")));
  std::string kinds;
  for (const auto& k : items) kinds += (kinds.empty() ? "" : ", ") + k;
  line("Items:", kinds);
  line("Shared folders:", std::to_string(folders.size()));
  for (const auto& f : folders) {
    // The count is right-aligned in 8 columns, and "item " is padded to the width of "items".
    std::printf("  %8s %s  %s\n", f[1].c_str(), Number(f[1]) == 1 ? "item " : "items",
                Printable(f[2]).c_str());
  }
  if (Number(Field(first, "files")) > 0) {
    line("Single files:", Plural(Number(Field(first, "files")), "item", "items") +
                              " added by add-file");
  }
  if (first.count("scan")) {
    const auto& s = first["scan"];
    // A scan record needs six fields: command, path, phase, done, total and elapsed milliseconds.
    // A shorter one is not shown.
    if (s.size() >= 6) {
      line("In progress:", s[0] + " " + Printable(s[1]) + ": " +
                               ProgressText(s[0], s[2], Number(s[3]), Number(s[4]), Number(s[5])));
    }
  }
  if (first.count("waiting")) {
    line("Waiting:", Plural(Number(Field(first, "waiting")), "folder command",
                            "folder commands"));
  }
  if (first.count("subscribers")) line("Subscribers:", Field(first, "subscribers"));
  return 0;
}

int ShowFolders() {
  Answer a = Exchange(control::kFrameRequest, control::kCodeFolders, "");
  if (a.exit_code != 0) return a.exit_code;
  if (a.value != control::kAnswerHandled) {
    std::fprintf(stderr, "dmsctl: folders: %s\n",
                 a.reply.empty() ? "refused" : Printable(a.reply).c_str());
    return kExitRefused;
  }
  for (const auto& r : control::ParseRecords(a.reply)) {
    // The path is the third field, printed escaped, one folder per line.
    if (r[0] == "folder" && r.size() > 2) std::printf("%s\n", Printable(r[2]).c_str());
  }
  return 0;
}

// Follows the folder command of `ticket` to its end: one updating line on a
// terminal, a plain line at most once a second otherwise; then its summary.
int WaitForFolder(const std::string& path, const std::string& ticket) {
  // On a terminal one line is rewritten in place with \r and ESC [K, which clears the rest of the
  // line. Otherwise separate lines are logged.
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  // Plain lines only for an add that takes a while, at most one a second.
  auto last_line = std::chrono::steady_clock::now();
  // The stall clock; it moves only when phase or counts change.
  auto last_change = last_line;
  // shown is the last progress text printed; last_counts is the last phase-and-counts key.
  std::string shown, last_counts;
  for (;;) {
    Answer a = Exchange(control::kFrameRequest, control::kCodeFolderProgress,
                        control::Utf8ToUtf16le(ticket));
    if (a.exit_code != 0) return a.exit_code;
    if (a.value != control::kAnswerHandled) {
      std::fprintf(stderr, "dmsctl: add-folder %s: %s\n", Printable(path).c_str(),
                   a.reply.empty() ? "refused" : Printable(a.reply).c_str());
      return kExitRefused;
    }
    auto p = ByName(a.reply);
    const std::string phase = Field(p, "phase");
    // The command ends when phase is "done" or a summary is present; the summary can arrive before
    // the phase turns done.
    if (phase == "done" || !Field(p, "summary").empty()) {
      // Clears the progress line so the summary does not share it.
      if (terminal && !shown.empty()) std::printf("\r\x1b[K");
      const std::string summary = Field(p, "summary");
      std::printf("%s\n", Printable(summary.empty() ? "AddFolder " + path + ": done" : summary)
                               .c_str());
      std::fflush(stdout);
      // Wait for the very end: the folder is watched once the command ended.
      if (phase != "done") {
        // Polls up to 400 times, every 50 ms (kPollInterval / 5), which is about 20 s. It stops
        // early on "done" or on any failed exchange.
        for (int i = 0; i < 400 && Field(p, "phase") != "done"; ++i) {
          std::this_thread::sleep_for(kPollInterval / 5);
          Answer again = Exchange(control::kFrameRequest, control::kCodeFolderProgress,
                                  control::Utf8ToUtf16le(ticket));
          if (again.exit_code != 0 || again.value != control::kAnswerHandled) break;
          p = ByName(again.reply);
        }
      }
      // The second "files" field is the total. An empty folder, total 0, still ends with status 0;
      // a "failed" record, or files with none added, gives 1.
      const long long total = Number(Field(p, "files", 1));
      const long long added = Number(Field(p, "added"));
      if (p.count("failed") || (total > 0 && added == 0)) {
        std::fprintf(stderr, "dmsctl: add-folder %s: nothing could be added\n",
                     Printable(path).c_str());
        return kExitRefused;
      }
      return 0;
    }
    // While it waits behind other commands it is not stalled.
    const std::string counts = phase + " " + Field(p, "files", 0) + " " + Field(p, "files", 1);
    if (counts != last_counts || phase == "queued") {
      last_counts = counts;
      last_change = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_change > kStalledAfter) {
      if (terminal && !shown.empty()) std::printf("\n");
      return Unavailable("add-folder " + Printable(path) + ": no progress for " +
                         std::to_string(kStalledAfter.count()) +
                         " minutes; the server goes on with it ('dmsctl status')");
    }
    // The path shown is the one in the server's record, not the path given on the command line.
    std::string text = "AddFolder " + Printable(Field(p, "path")) + ": " +
                       ProgressText(Field(p, "command"), phase, Number(Field(p, "files", 0)),
                                    Number(Field(p, "files", 1)), Number(Field(p, "elapsed")));
    auto now = std::chrono::steady_clock::now();
    if (terminal) {
      std::printf("\r%s\x1b[K", text.c_str());
      std::fflush(stdout);
      shown = text;
    } else if (now - last_line >= std::chrono::seconds(1) && text != shown) {
      std::printf("%s\n", text.c_str());
      std::fflush(stdout);
      shown = text;
      last_line = now;
    }
    // The 250 ms pause comes after every poll, including the first.
    std::this_thread::sleep_for(kPollInterval);
  }
}

int AddFolder(const std::string& given, bool wait) {
  // The folder path is made absolute and loses trailing slashes before it is encoded.
  std::string path = AbsolutePath(given, true);
  std::string payload = control::PathToUtf16le(path);
  int exit_code = 0;
  // A path too long for the channel is refused with 64 before any connection is made.
  if (!FitsPayload("add-folder " + Printable(path), payload, &exit_code)) return exit_code;
  Answer a = Exchange(control::kFrameRequest, control::kCodeAddFolder, payload);
  if (a.exit_code != 0) return a.exit_code;
  if (a.value != control::kAnswerHandled) {
    std::fprintf(stderr, "dmsctl: add-folder %s: %s\n", Printable(path).c_str(),
                 a.reply.empty() ? "refused" : Printable(a.reply).c_str());
    return kExitRefused;
  }
  if (!wait) {
    std::printf("Sharing %s: its files are added in the background ('dmsctl status' shows how "
                "far).\n",
                Printable(path).c_str());
    return 0;
  }
  // The add's reply is the ticket that WaitForFolder polls with. Without it the add was accepted
  // but cannot be followed, so the result is 1.
  if (a.reply.empty()) {
    std::fprintf(stderr, "dmsctl: add-folder %s: the server tells no progress\n",
                 Printable(path).c_str());
    return kExitRefused;
  }
  return WaitForFolder(path, a.reply);
}

// Only the numeric answer is reported; any reply text is not printed.
int SendRaw(uint32_t type, uint32_t code, const std::string& payload) {
  Answer a = Exchange(type, code, payload);
  if (a.exit_code != 0) return a.exit_code;
  if (a.value != control::kAnswerHandled) {
    std::fprintf(stderr, "dmsctl: the server refused the request (answer %d)\n", a.value);
    return kExitRefused;
  }
  return 0;
}

// Uses its own connection instead of Exchange, because it keeps the connection open to see the
// server close it. A plain stop frame carries no payload.
int Stop() {
  int exit_code = 0;
  int fd = Connect(&exit_code);
  if (fd < 0) return exit_code;
  unsigned char word[4];
  if (!WriteAll(fd, control::EncodeFrame(control::kFramePlain, control::kMessageStop, "")) ||
      ReadAll(fd, word, 4, kAnswerTimeoutMs) != ReadResult::kDone) {
    close(fd);
    return Unavailable("the server closed the connection without an answer");
  }
  int32_t answer = static_cast<int32_t>(control::GetU32(word));
  // Any answer other than handled is reported as a server that is already stopping.
  if (answer != control::kAnswerHandled) {
    close(fd);
    std::fprintf(stderr, "dmsctl: stop: refused (the server is already stopping)\n");
    return kExitRefused;
  }
  // WaitForEnd is true only when the server closed the connection within kStopTimeoutMs.
  if (!WaitForEnd(fd, kStopTimeoutMs)) {
    close(fd);
    std::fprintf(stderr, "dmsctl: the server accepted the stop but still runs after %d s\n",
                 kStopTimeoutMs / 1000);
    return kExitRefused;
  }
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // args leaves out the program name, so args[0] is the command.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return UsageError("no command given");
  const std::string cmd = args[0];
  // "--help", "-h" and "help" all print the usage and exit 0.
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // need(n) is true when exactly n arguments follow the command.
  auto need = [&](size_t n) { return args.size() == n + 1; };
  using namespace control;
  int exit_code = 0;

  if (cmd == "add-folder") {
    // Accepts "add-folder PATH" and "add-folder --wait PATH". "add-folder --wait" alone,
    // "add-folder PATH --wait" and an empty PATH are usage errors, since --wait counts only before
    // the path.
    bool wait = args.size() == 3 && args[1] == "--wait";
    if (!(need(1) || wait) || args.back().empty() || (!wait && args[1] == "--wait")) {
      return UsageError("add-folder needs one PATH (and may take --wait before it)");
    }
    return AddFolder(args.back(), wait);
  }
  struct PathCommand {
    const char* name;
    uint32_t code;
    bool is_folder;
  };
  // is_folder decides whether AbsolutePath strips trailing slashes; only remove-folder does.
  static const PathCommand kPathCommands[] = {
      {"add-file", kCodeAddFile, false},
      {"remove-file", kCodeRemoveFile, false},
      {"remove-folder", kCodeRemoveFolder, true},
  };
  for (const auto& pc : kPathCommands) {
    if (cmd != pc.name) continue;
    // An empty PATH is refused here, before it could become the current folder.
    if (!need(1) || args[1].empty()) return UsageError(cmd + " needs one PATH");
    std::string path = AbsolutePath(args[1], pc.is_folder);
    std::string what = cmd + " " + Printable(path);
    std::string payload = PathToUtf16le(path);
    if (!FitsPayload(what, payload, &exit_code)) return exit_code;
    return Simple(what, pc.code, payload);
  }
  if (cmd == "remove-object") {
    if (!need(1)) return UsageError("remove-object needs one ID");
    // The ID is sent as given, converted to UTF-16LE and not normalised like a path.
    std::string payload = Utf8ToUtf16le(args[1]);
    if (!FitsPayload(cmd, payload, &exit_code)) return exit_code;
    return Simple("remove-object " + Printable(args[1]), kCodeRemoveObject, payload);
  }
  if (cmd == "rename") {
    if (!need(1)) return UsageError("rename needs one NAME (quote it if it has blanks)");
    std::string payload = Utf8ToUtf16le(args[1]);
    if (!FitsPayload(cmd, payload, &exit_code)) return exit_code;
    return Simple("rename", kCodeSetFriendlyName, payload);
  }
  if (cmd == "save-folders") {
    if (!need(0)) return UsageError("save-folders takes no argument");
    // As a request, code 2026 does what the plain message does, and says why not.
    return Simple("save-folders", kMessageSaveFolderList, "");
  }
  if (cmd == "status") {
    if (!need(0)) return UsageError("status takes no argument");
    return ShowStatus();
  }
  if (cmd == "folders") {
    if (!need(0)) return UsageError("folders takes no argument");
    return ShowFolders();
  }
  if (cmd == "stop") {
    if (!need(0)) return UsageError("stop takes no argument");
    return Stop();
  }
  if (cmd == "send") {
    uint32_t number = 0;
    // "send --plain NUMBER" must be exactly three words and sends a plain frame with no payload.
    if (args.size() == 3 && args[1] == "--plain") {
      if (!ParseNumber(args[2], &number)) return UsageError("not a message number: " + args[2]);
      return SendRaw(kFramePlain, number, "");
    }
    if (args.size() < 2 || args.size() > 3) return UsageError("send needs CODE [TEXT]");
    // "--plain" is not digits, so "send --plain" with nothing after it fails here as "not a
    // control code: --plain".
    if (!ParseNumber(args[1], &number)) return UsageError("not a control code: " + args[1]);
    // TEXT, when given, is converted to UTF-16LE; a code without TEXT sends an empty payload.
    return SendRaw(kFrameCopyData, number, args.size() == 3 ? Utf8ToUtf16le(args[2]) : "");
  }
  return UsageError("unknown command '" + Printable(cmd) + "'");
}
