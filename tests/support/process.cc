/*
 * Runs programs under test as child processes in a private installation and watches them from
 * outside. Installation makes a temporary root, copies the build's programs into its bin folder,
 * and builds an environment whose HOME and XDG folders point inside it. Process forks and execs a
 * program with that environment and sends stdout and stderr to files that the WaitFor methods
 * poll. exit_code_ stays -1 while the child may still run and holds the code once it is reaped, so
 * Wait, Running, Signal and the destructor agree. ListeningPort and the functions after it read
 * /proc/net/tcp.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace dmstest {

TempDir::TempDir(const std::string& parent) {
  fs::path folder = parent.empty() ? fs::temp_directory_path() : fs::path(parent);
  std::string pattern = (folder / "dmstest.XXXXXX").string();
  // mkdtemp replaces the XXXXXX inside the buffer it is given, which is why the string's own
  // buffer is passed and then kept as the path.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  fs::remove_all(path_, ec);
}

std::string MemoryTempParent() {
  // Both write and search rights are needed to make a folder there; otherwise "" makes TempDir
  // fall back to the system temporary folder.
  return access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened gives an empty string, which WaitForText treats as not yet
  // holding the text.
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

Installation::Installation() {
  fs::create_directories(data_home());
  fs::create_directories(runtime_dir());
  // The XDG rules ask that XDG_RUNTIME_DIR be reachable by its owner only.
  chmod(runtime_dir().c_str(), 0700);
  CopyPrograms();
}

void Installation::CopyPrograms() const {
  fs::create_directories(bin_dir());
  for (const auto& entry : fs::directory_iterator(DMS_BIN_DIR)) {
    if (!entry.is_regular_file()) continue;
    auto name = entry.path().filename().string();
    if (name == "DMS_DeviceInfo.ini") continue;  // never inherit the developer's settings
    fs::copy_file(entry.path(), fs::path(bin_dir()) / name, fs::copy_options::overwrite_existing);
  }
}

std::map<std::string, std::string> Installation::Environment() const {
  std::map<std::string, std::string> env;
  // Starts from this process's whole environment and then overrides the four folder variables, so
  // PATH and everything else still reach the child.
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  env["XDG_DATA_HOME"] = data_home();
  env["XDG_RUNTIME_DIR"] = runtime_dir();
  env["XDG_CONFIG_HOME"] = config_home();
  env["HOME"] = root();
  return env;
}

Process::~Process() {
  // Only a child that was started and not yet reaped is killed; waitpid then collects it so no
  // zombie remains.
  if (pid_ > 0 && exit_code_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Process::Start(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env, const std::string& output_dir) {
  // The process id and the counter keep output names apart between Process objects and between
  // test processes sharing output_dir. Example: the third start in pid 4242 writes stdout.4242.3.
  static int counter = 0;
  std::string tag = std::to_string(getpid()) + "." + std::to_string(++counter);
  stdout_path_ = output_dir + "/stdout." + tag;
  stderr_path_ = output_dir + "/stderr." + tag;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // Everything is built before fork, so the child only calls open, dup2 and execve; these pointers
  // point into env_text and argv_copy, which live past the fork.
  std::vector<char*> envp, args;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    int out = open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // execve does not search PATH, so args[0] must be a path to the program; exit code 127 reports
    // that the exec failed.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // Set only in the parent after a successful fork; it marks the child as running for Wait and
  // Signal.
  exit_code_ = -1;
  return true;
}

static bool WaitForText(const std::string& path, const std::string& text, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The do-while reads the file at least once, so a time-out of zero still gets one check.
  do {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

bool Process::WaitForStdout(const std::string& text, int timeout_ms) const {
  return WaitForText(stdout_path_, text, timeout_ms);
}

bool Process::WaitForStderr(const std::string& text, int timeout_ms) const {
  return WaitForText(stderr_path_, text, timeout_ms);
}

bool Process::Signal(int sig) const {
  return pid_ > 0 && exit_code_ < 0 && kill(pid_, sig) == 0;
}

int Process::Wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  if (exit_code_ >= 0) return exit_code_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Example: exit(3) gives 3, and death by SIGKILL (9) gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Process::Running() {
  if (pid_ <= 0 || exit_code_ >= 0) return false;
  // Wait(0) checks once with WNOHANG and stores the code if the child has ended.
  return Wait(0) < 0;
}

std::string Process::Stdout() const { return ReadFile(stdout_path_); }
std::string Process::Stderr() const { return ReadFile(stderr_path_); }

bool StartServer(const Installation& inst, Process* proc) {
  return proc->Start({inst.bin_dir() + "/dms"}, inst.Environment(), inst.root());
}

int RunTool(const Installation& inst, const std::vector<std::string>& argv, std::string* out,
            int timeout_ms) {
  Process p;
  std::vector<std::string> full = argv;
  // A bare name is taken from the installation's bin folder; a name with a slash is used as given.
  if (!full.empty() && full[0].find('/') == std::string::npos) full[0] = inst.bin_dir() + "/" + full[0];
  if (!p.Start(full, inst.Environment(), inst.root())) return -1;
  int code = p.Wait(timeout_ms);
  if (code < 0) {
    // On time-out the child is killed and reaped, but the returned code stays -1.
    p.Signal(SIGKILL);
    p.Wait(1000);
  }
  if (out) *out = p.Stdout() + p.Stderr();
  return code;
}

namespace {

// Calls visit(local port, state) for every IPv4 TCP socket of the namespace;
// the state is the kernel's two hex digits ("0A" listening, "01" established).
template <typename Visit>
void ForEachTcpSocket(Visit visit) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // The local address is hex IP:port; the part after the colon is read in base 16. Example: a
    // port field of C350 gives 50000.
    unsigned long port = std::stoul(local.substr(local.find(':') + 1), nullptr, 16);
    if (!visit(static_cast<uint16_t>(port), state)) return;
  }
}

}  // namespace

uint16_t ListeningPort() {
  uint16_t found = 0;
  ForEachTcpSocket([&](uint16_t port, const std::string& state) {
    // Returning false stops the walk, so the first listening socket in the range is the one found.
    if (state == "0A" && port >= 50000 && port < 65000) found = port;
    return found == 0;
  });
  return found;
}

int OpenConnections(uint16_t port) {
  int count = 0;
  ForEachTcpSocket([&](uint16_t local, const std::string& state) {
    // Established, waiting for the owner's close after the peer's, or not
    // yet accepted.
    if (local == port && (state == "01" || state == "08" || state == "03")) ++count;
    return true;
  });
  return count;
}

bool ServerHasReadEverything(uint16_t server_port, uint16_t client_port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;  // queues: "tx:rx", hexadecimal
    auto port_of = [](const std::string& address) {
      return static_cast<uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    if (port_of(local) != server_port || port_of(remote) != client_port || state != "01") continue;
    // The part after the colon is the receive queue, which is zero once the server has read every
    // byte.
    return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) == 0;
  }
  return false;
}

}  // namespace dmstest
