/*
 * Asks gupnp-dlna-info, through a shell, for a file's DLNA profile and retries runs that give no
 * clear answer. An MPEG audio file with no strict verdict is judged again through an ffmpeg copy
 * made without the Info frame. Other files fall back to the relaxed profiles, and only their
 * MPEG_PS_, MPEG_TS_ and AAC_ADTS names are kept. The path becomes a percent-escaped file URI and
 * is shell-quoted before it reaches the command line.
 */
#include "tests/support/dlna_checker.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace dmstest {

namespace {

// Single-quote shell quoting: each ' becomes '\'' (close, escaped quote, reopen), so "it's"
// becomes 'it'\''s'.
std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A file URI: every byte but the unreserved ones and "/" percent-escaped.
std::string FileUri(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '_' || c == '.' ||
                       c == '~';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      // High nibble, then low nibble: a space (0x20) becomes "%20" and the byte 0xC3 becomes
      // "%C3".
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

// Everything the command wrote to standard output; "" when it could not be started. The exit
// status is ignored.
std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The rest of the first line after name, with trailing spaces and CR dropped; "" when name is
// absent.
std::string Field(const std::string& text, const std::string& name) {
  size_t at = text.find(name);
  if (at == std::string::npos) return {};
  at += name.size();
  size_t end = text.find('\n', at);
  std::string value = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.pop_back();
  return value;
}

// A verdict names a profile or says that none matches; anything else (the
// checker ran out of time on a loaded machine, or failed) is asked again.
CheckerVerdict Ask(const std::string& path, bool relaxed, const char* how) {
  std::string out;
  // At most three runs, each cut off after 120 s; when all three are unclear, the fields come out
  // "" and the result says no profile.
  for (int attempt = 0; attempt < 3; ++attempt) {
    out = Output("timeout 120 gupnp-dlna-info " + std::string(relaxed ? "-r " : "") +
                 Quoted(FileUri(path)) + " 2>/dev/null");
    if (out.find("Profile Name: ") != std::string::npos ||
        out.find("no matching profile found") != std::string::npos) {
      break;
    }
  }
  return CheckerVerdict{Field(out, "Profile Name: "), Field(out, "Profile MIME: "), how};
}

}  // namespace

bool DlnaCheckerInstalled() {
  return std::system("command -v gupnp-dlna-info >/dev/null 2>&1") == 0;
}

CheckerVerdict JudgeDlnaProfile(const std::string& path, bool mpeg_audio,
                                const std::string& scratch_folder) {
  CheckerVerdict verdict = Ask(path, false, "strict");
  if (!verdict.profile.empty()) return verdict;
  if (mpeg_audio) {
    // The process id and an atomic counter keep the copy names distinct across threads and across
    // test processes running at once.
    static std::atomic<int> counter{0};
    const std::string copy = scratch_folder + "/no-info-frame-" + std::to_string(::getpid()) +
                             "-" + std::to_string(counter++) + ".mp3";
    // Copies the audio stream without re-encoding and leaves out the Info frame; if ffmpeg fails,
    // the empty strict verdict is returned.
    if (std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y -i " + Quoted(path) +
                     " -map 0:a -c copy -write_xing 0 " + Quoted(copy))
                        .c_str()) == 0) {
      verdict = Ask(copy, false, "strict, without the Info frame");
      ::unlink(copy.c_str());
    }
    return verdict;
  }
  // Only for the files whose bit rate GStreamer does not report.
  verdict = Ask(path, true, "relaxed");
  const std::string& name = verdict.profile;
  // rfind(prefix, 0) == 0 tests for a prefix; any other relaxed result is dropped and reported as
  // a strict "no profile".
  if (name.rfind("MPEG_PS_", 0) != 0 && name.rfind("MPEG_TS_", 0) != 0 &&
      name.rfind("AAC_ADTS", 0) != 0) {
    verdict = CheckerVerdict{"", "", "strict"};
  }
  return verdict;
}

}  // namespace dmstest
