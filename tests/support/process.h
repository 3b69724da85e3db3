// Test support: a private copy of build/bin in a temporary folder, and the
// server (or any other program of that folder) started from it as a child
// process whose output is captured in files.
#pragma once

#include <sys/types.h>

#include <map>
#include <cstdint>
#include <string>
#include <vector>

namespace dmstest {

// A temporary folder removed with everything in it when the object goes,
// made in `parent` (the system's temporary folder when empty).
class TempDir {
 public:
  explicit TempDir(const std::string& parent = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A parent for TempDir kept in memory (/dev/shm) where the system has one,
// else "". The holes of a large sparse file read there cost no disk cache.
std::string MemoryTempParent();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& contents);

// A server installation of its own: build/bin copied into <root>/bin, with
// HOME at <root> and XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR
// pointing at <root>/data, <root>/config and <root>/run, so that tests never
// share settings, databases or control sockets.
class Installation {
 public:
  Installation();
  // Copies the programs of build/bin into bin_dir() (without a settings
  // file), as a rebuild leaves them.
  void CopyPrograms() const;
  const std::string& root() const { return dir_.path(); }
  std::string bin_dir() const { return dir_ / "bin"; }
  std::string data_home() const { return dir_ / "data"; }
  std::string runtime_dir() const { return dir_ / "run"; }
  // The server's data folder inside data_home().
  std::string data_dir() const { return data_home() + "/TELVOR DMS"; }
  std::string config_home() const { return dir_ / "config"; }
  // The settings file beside the programs, used when it exists.
  std::string ini_path() const { return bin_dir() + "/DMS_DeviceInfo.ini"; }
  // The settings file in the configuration folder, used otherwise.
  std::string config_ini_path() const { return config_home() + "/TELVOR DMS/DMS_DeviceInfo.ini"; }
  // The environment the installation's programs run with.
  std::map<std::string, std::string> Environment() const;

 private:
  TempDir dir_;
};

// A child process with stdout and stderr captured in files.
class Process {
 public:
  Process() = default;
  ~Process();  // kills the child with SIGKILL if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Start(const std::vector<std::string>& argv,
             const std::map<std::string, std::string>& env, const std::string& output_dir);
  // Waits until the captured stdout (or stderr) holds `text`.
  bool WaitForStdout(const std::string& text, int timeout_ms = 10000) const;
  bool WaitForStderr(const std::string& text, int timeout_ms = 10000) const;
  // Sends a signal; returns false when the process is already gone.
  bool Signal(int sig) const;
  // Waits for the end; the exit code, 128+signal for a signal, -1 on time-out.
  int Wait(int timeout_ms = 10000);
  bool Running();
  std::string Stdout() const;
  std::string Stderr() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int exit_code_ = -1;
  std::string stdout_path_, stderr_path_;
};

// Starts <installation>/bin/dms with the installation's environment.
bool StartServer(const Installation& inst, Process* proc);

// The server's HTTP port: the only listening TCP socket of this private
// network namespace in the web server's port range; 0 while there is none.
uint16_t ListeningPort();

// How many TCP connections of this namespace have the local port `port` and
// are still held open by their owner (established, or closed by the peer
// only); for a server's port, the connections it has not yet let go.
int OpenConnections(uint16_t port);

// Whether the server's end of the connection from local port `client_port`
// to `server_port` has read every byte that arrived on it (accepted or
// still waiting in the backlog); false while there is no such connection.
// A test that moves the clock waits for this first, so that the server's
// timers see the bytes it sent.
bool ServerHasReadEverything(uint16_t server_port, uint16_t client_port);

// Runs a program of the installation to the end; returns the exit code and
// fills *out with stdout and stderr joined.
int RunTool(const Installation& inst, const std::vector<std::string>& argv, std::string* out,
            int timeout_ms = 30000);

}  // namespace dmstest
