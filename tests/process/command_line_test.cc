// The server's command line: --help and --version answer and end, anything
// else is a usage error, and none of them opens a socket or touches a file
// of the user's (watched with strace).
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

using dmstest::Installation;
using dmstest::Process;

const char kStrace[] = "/usr/bin/strace";

// The lines of an strace log that open a socket or name a path of the
// installation (its programs, settings, data, configuration and runtime
// folders, all below its root) or of the server's files wherever they are;
// starting the program itself, and the sanitizers' look at its own path, are
// no such use.
std::vector<std::string> UsesOfSocketsOrFiles(const std::string& log, const Installation& inst) {
  std::vector<std::string> found;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("execve(\"" + inst.bin_dir() + "/dms\"") != std::string::npos) continue;
    if (line.find("readlink(\"/proc/self/exe\"") != std::string::npos) continue;
    const bool network = line.find("socket(") != std::string::npos ||
                         line.find("connect(") != std::string::npos ||
                         line.find("bind(") != std::string::npos;
    const bool our_files = line.find(inst.root()) != std::string::npos ||
                           line.find("TELVOR") != std::string::npos ||
                           line.find("DMS_DeviceInfo") != std::string::npos;
    if (network || our_files) found.push_back(line);
  }
  return found;
}

TEST(CommandLine, AnswersAndEndsWithoutSocketsOrFiles) {
  ASSERT_EQ(access(kStrace, X_OK), 0) << "this test watches dms with strace (package strace)";
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    std::string standard_output;  // the start of what it prints there
    std::string standard_error;
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: dms [--help | --version]\n", ""},
      {{"-h"}, 0, "Usage: dms [--help | --version]\n", ""},
      {{"--version"}, 0, "dms (Zolta Nimbleweft DMS) 1.0\n", ""},
      {{"--verbose"}, 64, "",
       "dms: unknown argument '--verbose'\nUsage: dms [--help | --version]\n"
       "Try 'dms --help' for more.\n"},
      {{""}, 64, "", "dms: unknown argument ''\n"},
      {{"--help", "--version"}, 64, "", "dms: takes at most one argument\n"},
  };
  for (const Case& c : cases) {
    const std::string name = c.arguments[0] + (c.arguments.size() > 1 ? " ..." : "");
    Installation inst;
    const std::string log = inst.root() + "/strace.log";
    // LeakSanitizer cannot stop the threads of a traced process; there is
    // nothing to leak here.
    auto env = inst.Environment();
    env["ASAN_OPTIONS"] = env["ASAN_OPTIONS"] + (env["ASAN_OPTIONS"].empty() ? "" : ":") +
                          "detect_leaks=0";
    std::vector<std::string> argv = {kStrace, "-f", "-qq", "-e", "trace=%network,%file",
                                     "-o", log, inst.bin_dir() + "/dms"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    Process dms;
    ASSERT_TRUE(dms.Start(argv, env, inst.root()));
    EXPECT_EQ(dms.Wait(20000), c.exit_code) << name << "\n" << dms.Stderr();
    EXPECT_EQ(dms.Stdout().substr(0, c.standard_output.size()), c.standard_output) << name;
    EXPECT_EQ(dms.Stderr().substr(0, c.standard_error.size()), c.standard_error) << name;
    if (c.standard_output.empty()) {
      EXPECT_EQ(dms.Stdout(), "") << name;
    }
    const std::string trace = dmstest::ReadFile(log);
    ASSERT_NE(trace.find("execve("), std::string::npos) << name << ": no trace\n" << trace;
    const std::vector<std::string> uses = UsesOfSocketsOrFiles(trace, inst);
    EXPECT_TRUE(uses.empty()) << name << ":\n" << (uses.empty() ? "" : uses[0]);
  }
}

}  // namespace
