#include "library/library_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

void LibraryDiagnostic(const char* format, ...) {
  // Formatted into one buffer first so that lines of several threads never
  // interleave within a line.
  char stack_buf[512];
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(stack_buf, sizeof stack_buf, format, args);
  va_end(args);
  std::string line;
  if (n < 0) {
    va_end(copy);
    return;
  }
  if (static_cast<size_t>(n) < sizeof stack_buf) {
    line.assign(stack_buf, n);
  } else {
    line.resize(n + 1);
    std::vsnprintf(line.data(), line.size(), format, copy);
    line.resize(n);
  }
  va_end(copy);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}
