// The media extractor's confinement, entered once before the first file:
// resource limits (address space, open files, no core files), no new
// privileges, and a system-call filter (libseccomp) that allows what
// reading and decoding a file already open needs and nothing else: no
// opening of files (the server hands each file over open), no sockets, no
// new processes or programs. A call outside the list ends the process
// (SIGSYS), except opening, which fails with EACCES, and ioctl, which fails
// with ENOTTY, as libraries probing their surroundings expect.
//
// In builds with AddressSanitizer or ThreadSanitizer the address-space
// limit is left out (their shadow memory reserves terabytes); a cap on a
// single allocation stands in for it (extract_main.cc).
#pragma once

#include <cstdint>

#include "runtime/status.h"

struct SandboxLimits {
  uint64_t address_space_bytes = 1ull << 30;
  int open_files = 8;
};

// Applies the limits and the filter to this process, for good. An error
// names what could not be set; the caller must not go on without it.
Status Sandbox_Enter(const SandboxLimits& limits);

// Before each file: the process may spend cpu_seconds more of CPU time,
// then it gets SIGXCPU.
void Sandbox_LimitCpuForNextFile(int cpu_seconds);

// True when this build leaves the address-space limit out.
bool Sandbox_UnderSanitizer();
