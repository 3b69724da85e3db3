/*
 * AnswerCommandLine looks only at the argument count and argv[1]. A single --help or -h prints the
 * usage and help on standard output. A single --version prints one version line. Any other command
 * line with arguments prints an error and the usage on standard error and returns 64.
 */
#include "host/command_line.h"

#include <cstdio>
#include <cstring>

#ifndef DMS_VERSION
#define DMS_VERSION ""
#endif

namespace {

// The usage-error status from sysexits, which the help text promises.
constexpr int kExitUsage = 64;

const char kUsageLine[] = "Usage: dms [--help | --version]\n";

const char kHelp[] =
    "Zolta Nimbleweft DMS: a media server for the home network. TVs, phones and\n"
    "players find it by UPnP (a DLNA 1.5 Digital Media Server), browse its library\n"
    "and stream its audio, video and pictures.\n"
    "\n"
    "Without arguments it serves in the foreground until Ctrl-C, SIGTERM or\n"
    "'dmsctl stop'. At start it prints the address of its device description for\n"
    "each network address it serves, its data folder and its settings file.\n"
    "Share media with dmsctl while it runs ('dmsctl --help').\n"
    "\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Files:\n"
    "  settings  DMS_DeviceInfo.ini beside the dms program when one is there,\n"
    "            else $XDG_CONFIG_HOME/TELVOR DMS/DMS_DeviceInfo.ini (default\n"
    "            ~/.config/TELVOR DMS/...), made at the first start\n"
    "  data      $XDG_DATA_HOME/TELVOR DMS (default ~/.local/share/TELVOR DMS):\n"
    "            the media database, thumbnails, the list of shared folders\n"
    "  control   $XDG_RUNTIME_DIR/TELVOR_DMS.sock, the socket dmsctl talks to\n"
    "\n"
    "Exit status: 0 after an orderly stop (and when a server of this user already\n"
    "runs), 1 when the server cannot start, 64 for a usage error.\n";

}  // namespace

std::optional<int> AnswerCommandLine(int argc, const char* const argv[]) {
  // With only the program name, nothing is answered and the caller serves.
  if (argc <= 1) return std::nullopt;
  const char* argument = argv[1];
  if (argc == 2 && (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0)) {
    std::fputs(kUsageLine, stdout);
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argument, "--version") == 0) {
    std::printf("dms (Zolta Nimbleweft DMS) %s\n", DMS_VERSION);
    return 0;
  }
  // Two or more arguments are refused even when the first is valid. For example, "dms --help
  // --version" returns 64 without printing help.
  if (argc > 2) {
    std::fprintf(stderr, "dms: takes at most one argument\n");
  } else {
    // A single unrecognised argument is quoted back in the message.
    std::fprintf(stderr, "dms: unknown argument '%s'\n", argument);
  }
  // Both error cases end with the usage line and a pointer to --help.
  std::fputs(kUsageLine, stderr);
  std::fputs("Try 'dms --help' for more.\n", stderr);
  return kExitUsage;
}
