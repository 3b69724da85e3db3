/*
 * Sandbox_Enter sets limits on core files, open files and, outside sanitizer builds, address
 * space. It then sets no-new-privileges and installs a seccomp filter whose default kills the
 * process. The order matters: the kernel refuses an unprivileged filter load unless
 * PR_SET_NO_NEW_PRIVS is set, and once the filter is in, only the listed calls work.
 * Sandbox_LimitCpuForNextFile is then called before each file to move the soft CPU limit forward.
 */
#include "extract/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines the __SANITIZE_* macros; Clang reports sanitizers through __has_feature instead,
// hence both tests.
constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif
#else
constexpr bool kUnderSanitizer = false;
#endif

Status SetLimit(int resource, rlim_t value, const char* name) {
  // Soft and hard limits both get the value, and an unprivileged process cannot raise a hard limit
  // again, so the limit holds for the rest of the process.
  struct rlimit limit = {value, value};
  if (::setrlimit(resource, &limit) != 0) {
    return Status::Error(std::string("cannot limit ") + name + ": " + std::strerror(errno));
  }
  return Status::Ok();
}

// The calls allowed without conditions.
constexpr int kAllowed[] = {
    // the file and the channel
    SCMP_SYS(read), SCMP_SYS(readv), SCMP_SYS(pread64), SCMP_SYS(preadv), SCMP_SYS(write),
    SCMP_SYS(writev), SCMP_SYS(lseek), SCMP_SYS(close), SCMP_SYS(fstat), SCMP_SYS(fcntl),
    SCMP_SYS(recvmsg), SCMP_SYS(poll), SCMP_SYS(ppoll),
    // memory
    SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(brk), SCMP_SYS(madvise),
    // time, waits and the limits of this process
    SCMP_SYS(futex), SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday),
    SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep), SCMP_SYS(getrusage), SCMP_SYS(getrlimit),
    SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity), SCMP_SYS(getrandom), SCMP_SYS(sysinfo),
    SCMP_SYS(uname),
    // signals to itself and the end
    SCMP_SYS(rt_sigreturn), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigaction),
    SCMP_SYS(sigaltstack), SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(exit),
    SCMP_SYS(exit_group),
};

// libseccomp returns a negative errno, so it is negated for strerror. The call number is turned
// into a name for the message, and that string is freed afterwards.
Status AddRule(scmp_filter_ctx filter, uint32_t action, int call, unsigned count,
               const struct scmp_arg_cmp* args) {
  int rc = ::seccomp_rule_add_array(filter, action, call, count, args);
  if (rc != 0) {
    char* name = ::seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, call);
    Status error = Status::Error(std::string("cannot filter ") + (name ? name : "a call") + ": " +
                                 std::strerror(-rc));
    std::free(name);
    return error;
  }
  return Status::Ok();
}

Status InstallFilter() {
  // Any call that no rule below matches ends the whole process.
  scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (filter == nullptr) return Status::Error("cannot make the system-call filter");
  Status status;
  for (int call : kAllowed) {
    // After the first failing rule the later adds are skipped, so the first error is the one
    // returned.
    if (status) status = AddRule(filter, SCMP_ACT_ALLOW, call, 0, nullptr);
  }
  // Memory may be mapped, never as code.
  const struct scmp_arg_cmp no_exec[] = {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)};
  // The protection argument masked with PROT_EXEC must be zero. For example, PROT_READ|PROT_WRITE
  // passes, while PROT_READ|PROT_EXEC kills the process.
  if (status) status = AddRule(filter, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1, no_exec);
  if (status) status = AddRule(filter, SCMP_ACT_ALLOW, SCMP_SYS(mprotect), 1, no_exec);
  // Status of an open descriptor only, not of a path.
  const struct scmp_arg_cmp fstatat_empty[] = {
      SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH)};
  // The fourth argument of newfstatat is its flags. Requiring AT_EMPTY_PATH limits the call to the
  // descriptor itself.
  if (status) status = AddRule(filter, SCMP_ACT_ALLOW, SCMP_SYS(newfstatat), 1, fstatat_empty);
  const struct scmp_arg_cmp statx_empty[] = {
      SCMP_A2(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH)};
  // For statx the flags are the third argument, hence A2 here rather than A3.
  if (status) status = AddRule(filter, SCMP_ACT_ALLOW, SCMP_SYS(statx), 1, statx_empty);
  // Its own limits (the CPU time of the next file), no other process's.
  const struct scmp_arg_cmp self[] = {SCMP_A0(SCMP_CMP_EQ, 0)};
  // A pid of 0 means the calling process, which Sandbox_LimitCpuForNextFile needs.
  if (status) status = AddRule(filter, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 1, self);
  if (status) status = AddRule(filter, SCMP_ACT_ALLOW, SCMP_SYS(setrlimit), 0, nullptr);
  // abort() and raise() signal this process only.
  const struct scmp_arg_cmp own[] = {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid()))};
  // The pid is taken when the filter is built, so a tgkill aimed at any other thread group is
  // killed.
  if (status) status = AddRule(filter, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, own);
  // Libraries that look around fail politely.
  if (status) status = AddRule(filter, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(open), 0, nullptr);
  if (status) status = AddRule(filter, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(openat), 0, nullptr);
  if (status) status = AddRule(filter, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(readlink), 0, nullptr);
  if (status) status = AddRule(filter, SCMP_ACT_ERRNO(ENOTTY), SCMP_SYS(ioctl), 0, nullptr);
  if (status) {
    int rc = ::seccomp_load(filter);
    // seccomp_load reports failure as a negative errno.
    if (rc != 0) status = Status::Error(std::string("cannot load the system-call filter: ") + std::strerror(-rc));
  }
  ::seccomp_release(filter);
  // The context is released on both paths; a filter that was loaded stays in the kernel
  // regardless.
  return status;
}

}  // namespace

bool Sandbox_UnderSanitizer() { return kUnderSanitizer; }

Status Sandbox_Enter(const SandboxLimits& limits) {
  Status status = SetLimit(RLIMIT_CORE, 0, "core files");
  if (status) status = SetLimit(RLIMIT_NOFILE, static_cast<rlim_t>(limits.open_files), "open files");
  // Sanitizer builds skip the address-space cap but still get the core and open-file limits.
  if (status && !kUnderSanitizer) {
    status = SetLimit(RLIMIT_AS, static_cast<rlim_t>(limits.address_space_bytes), "address space");
  }
  if (!status) return status;
  // This must come before the filter load, or an unprivileged load is refused.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return Status::Error(std::string("cannot drop privileges: ") + std::strerror(errno));
  }
  return InstallFilter();
}

void Sandbox_LimitCpuForNextFile(int cpu_seconds) {
  struct rusage usage = {};
  ::getrusage(RUSAGE_SELF, &usage);
  // Whole seconds of user plus system time; the fractions are dropped.
  const rlim_t used = static_cast<rlim_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec);
  struct rlimit limit = {};
  ::getrlimit(RLIMIT_CPU, &limit);
  // For example, 12 seconds used and cpu_seconds 30 gives a soft limit of 43. The extra second
  // makes up for the truncated fractions.
  limit.rlim_cur = used + static_cast<rlim_t>(cpu_seconds) + 1;
  // A soft limit above the hard one would make setrlimit fail, so it is clamped.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur > limit.rlim_max) limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_CPU, &limit);
}
