/*
 * Answers a command-line request when there is one; otherwise runs the server.
 */
#include <optional>

#include "host/command_line.h"
#include "host/server_host.h"

int main(int argc, char** argv) {
  if (std::optional<int> answered = AnswerCommandLine(argc, argv)) return *answered;
  return RunServer();
}
