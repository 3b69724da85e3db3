// Diagnostic lines of the media library: one line each on standard error,
// which is this platform's debug-output channel.
#pragma once

void LibraryDiagnostic(const char* format, ...) __attribute__((format(printf, 1, 2)));
