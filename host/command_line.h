// The server's command line. Serving takes no arguments; --help and
// --version print their text and end, and anything else is a usage error.
// Answering them opens no socket and no file, so asking a server for its
// help or version leaves no trace and disturbs no server that runs.
#pragma once

#include <optional>

// The exit code of a command line that was answered without serving: 0
// after --help or --version (printed on standard output), 64 for any other
// argument (the usage printed on standard error). No value for the bare
// command, which serves.
std::optional<int> AnswerCommandLine(int argc, const char* const argv[]);
