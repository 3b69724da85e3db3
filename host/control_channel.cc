#include "host/control_channel.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "host/control_frame.h"

namespace {

// More clients than this at once are turned away; the companion needs one.
constexpr size_t kMaxConnections = 16;
// A client that never reads its answers is dropped before they pile up.
constexpr size_t kMaxPendingAnswerBytes = 64 * 1024;
// UTF-8 friendly names hold at most 259 bytes plus their terminator.
constexpr size_t kMaxFriendlyNameBytes = 259;

void DebugLine(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

bool FillSockaddr(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// True when a server accepts a connection on the socket path.
bool ServerAnswersAt(const std::string& path) {
  sockaddr_un addr;
  if (!FillSockaddr(path, &addr)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

void MakeFolder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
}

}  // namespace

struct ControlChannel::Connection {
  int fd = -1;
  std::string in;          // bytes received and not yet consumed
  std::string out;         // answers not yet sent
  uint64_t skip = 0;       // payload bytes of a refused frame still to discard
  bool closing = false;    // peer closed or failed; drop once out is sent
};

ControlChannel::ControlChannel(std::string socket_path) : socket_path_(std::move(socket_path)) {}

ControlChannel::~ControlChannel() { Stop(); }

bool ControlChannel::Start() {
  if (thread_.joinable()) return true;
  sockaddr_un addr;
  if (!FillSockaddr(socket_path_, &addr)) return false;
  MakeFolder(std::filesystem::path(socket_path_).parent_path().string());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // The caller holds the instance lock, so a file already there is stale.
  unlink(socket_path_.c_str());
  // Bound but not yet listening, nobody can connect; the mode is narrowed
  // before listen() opens the door.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      chmod(socket_path_.c_str(), 0600) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return false;
  }
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    close(fd);
    unlink(socket_path_.c_str());
    return false;
  }
  listen_fd_ = fd;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void ControlChannel::SetActions(ControlActions actions) {
  // From another thread, wait for a frame in progress: the actions it runs
  // may reach objects that go away once the new actions are in place. The
  // channel's own thread (the stop message) is never inside a frame here.
  std::unique_lock<QeshMutex> handling;
  if (std::this_thread::get_id() != thread_.get_id()) handling = std::unique_lock<QeshMutex>(handling_mu_);
  {
    std::lock_guard<QeshMutex> lock(actions_mu_);
    if (actions.add_file) library_seen_ = true;
    actions_ = std::move(actions);
  }
  actions_changed_.notify_all();
}

void ControlChannel::WaitForLibrary() {
  std::unique_lock<QeshMutex> lock(actions_mu_);
  actions_changed_.wait_for(lock, std::chrono::seconds(kLibraryWaitSeconds),
                            [this] { return library_seen_ || stopping_; });
}

ControlActions ControlChannel::CurrentActions() {
  std::lock_guard<QeshMutex> lock(actions_mu_);
  return actions_;
}

void ControlChannel::Stop() {
  {
    std::lock_guard<QeshMutex> lock(actions_mu_);
    stopping_ = true;
  }
  actions_changed_.notify_all();
  if (thread_.joinable()) {
    uint64_t one = 1;
    ssize_t n = write(wake_fd_, &one, sizeof(one));
    (void)n;
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    unlink(socket_path_.c_str());
  }
  if (wake_fd_ >= 0) {
    close(wake_fd_);
    wake_fd_ = -1;
  }
}

void ControlChannel::Run() {
  std::vector<Connection> conns;
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({listen_fd_, static_cast<short>(conns.size() < kMaxConnections ? POLLIN : 0), 0});
    for (const auto& c : conns) {
      short events = c.closing ? 0 : POLLIN;
      if (!c.out.empty()) events |= POLLOUT;
      fds.push_back({c.fd, events, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int cfd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (cfd >= 0) {
        Connection c;
        c.fd = cfd;
        conns.push_back(std::move(c));
      }
    }
    // Connections are served in the order they came; within one, frames in
    // the order they were sent.
    for (size_t i = 0; i < conns.size() && i + 2 < fds.size(); ++i) {
      Connection& c = conns[i];
      short rev = fds[i + 2].revents;
      if (rev & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        for (;;) {
          ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
          if (n > 0) {
            c.in.append(buf, static_cast<size_t>(n));
            if (c.in.size() > 2 * sizeof(buf)) break;  // handle what we have first
            continue;
          }
          if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) c.closing = true;
          if (n < 0 && errno == EINTR) continue;
          break;
        }
      }
      // Consume complete frames.
      bool stop_after = false;
      for (;;) {
        if (c.skip > 0) {
          size_t drop = static_cast<size_t>(std::min<uint64_t>(c.skip, c.in.size()));
          c.in.erase(0, drop);
          c.skip -= drop;
          if (c.skip > 0) break;
        }
        if (c.in.size() < control::kFrameHeaderBytes) break;
        auto h = control::ParseFrameHeader(reinterpret_cast<const unsigned char*>(c.in.data()));
        int32_t answer;
        if (h.count > control::kMaxPayloadBytes || h.type > control::kFramePlain) {
          // Refused at once: its payload is discarded as it arrives.
          DebugLine("[TELVDMS] refused control frame: type " + std::to_string(h.type) + ", code " +
                    std::to_string(h.code) + ", " + std::to_string(h.count) + " payload bytes");
          answer = control::kAnswerRefused;
          c.in.erase(0, control::kFrameHeaderBytes);
          c.skip = h.count;
        } else {
          if (c.in.size() < control::kFrameHeaderBytes + h.count) break;
          std::string payload = c.in.substr(control::kFrameHeaderBytes, h.count);
          c.in.erase(0, control::kFrameHeaderBytes + h.count);
          // A command sent right at start-up is carried out, not answered as
          // done while the library does not exist yet. Stop needs no library.
          if (!(h.type == control::kFramePlain && h.code == control::kMessageStop)) {
            WaitForLibrary();
          }
          std::lock_guard<QeshMutex> handling(handling_mu_);
          answer = HandleFrame(h.type, h.code, payload, &stop_after);
        }
        control::PutU32(&c.out, static_cast<uint32_t>(answer));
        if (stop_after) break;
      }
      if (!c.out.empty()) {
        ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n > 0) c.out.erase(0, static_cast<size_t>(n));
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          c.out.clear();
          c.closing = true;
        }
        if (c.out.size() > kMaxPendingAnswerBytes) {
          c.out.clear();
          c.closing = true;
        }
      }
      if (stop_after) {
        // The answer is out (or the client is gone); now the server may end.
        auto actions = CurrentActions();
        if (actions.stop) actions.stop();
      }
    }
    for (size_t i = conns.size(); i-- > 0;) {
      if (conns[i].closing && conns[i].out.empty()) {
        close(conns[i].fd);
        conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  for (auto& c : conns) close(c.fd);
}

int32_t ControlChannel::HandleFrame(uint32_t type, uint32_t code, const std::string& payload,
                                    bool* stop_after) {
  *stop_after = false;
  if (stopped_server_) {
    // The library and the logic are being torn down; nothing may reach them.
    DebugLine("[TELVDMS] refused control frame " + std::to_string(code) + ": server is stopping");
    return control::kAnswerRefused;
  }
  ControlActions actions = CurrentActions();
  if (type == control::kFramePlain) {
    if (code == control::kMessageSaveFolderList) {
      if (actions.save_folder_list) actions.save_folder_list();
    } else if (code == control::kMessageStop) {
      stopped_server_ = true;
      *stop_after = true;
    }
    return control::kAnswerHandled;
  }
  return HandleCopyData(code, payload, actions);
}

int32_t ControlChannel::HandleCopyData(uint32_t code, const std::string& payload,
                                       const ControlActions& actions) {
  std::string text = control::Utf16leToUtf8(payload);
  switch (code) {
    case control::kCodeAddFolder:
      if (actions.queue_folder_command) actions.queue_folder_command("AddFolder", text);
      break;
    case control::kCodeRemoveFolder:
      if (actions.queue_folder_command) actions.queue_folder_command("RemoveFolder", text);
      break;
    case control::kCodeSetFriendlyName:
      if (text.size() > kMaxFriendlyNameBytes) {
        DebugLine("[TELVDMS] refused friendly name: " + std::to_string(text.size()) +
                  " bytes in UTF-8");
        return control::kAnswerRefused;
      }
      if (actions.set_friendly_name) actions.set_friendly_name(text);
      if (actions.store_friendly_name) actions.store_friendly_name(text);
      break;
    case control::kCodeAddFile: {
      DebugLine("[TELVDMS] receive AddFile command!!");
      size_t slash = text.rfind('/');
      if (slash == std::string::npos || slash == 0) {
        DebugLine("[DMS][DBThreadFunc] incorrect file format, don't find \\");
        break;
      }
      DebugLine("wstrFullFileName:");
      DebugLine(text);
      Status added = actions.add_file
                         ? actions.add_file(text.substr(slash + 1), text.substr(0, slash), "")
                         : Status::Error("no library");
      if (added && actions.content_changed) actions.content_changed();
      if (!added) DebugLine("[TELVDMS] AddFile: not added: " + added.reason());
      break;
    }
    case control::kCodeRemoveFile: {
      DebugLine("[TELVDMS] receive RemoveFile command!!");
      bool removed = actions.remove_file && actions.remove_file(text);
      if (removed && actions.content_changed) actions.content_changed();
      break;
    }
    case control::kCodeRemoveObject: {
      bool removed = actions.remove_object && actions.remove_object(text);
      if (removed && actions.content_changed) actions.content_changed();
      break;
    }
    default:
      if (actions.save_folder_list) actions.save_folder_list();
      break;
  }
  return control::kAnswerHandled;
}

namespace {
int g_instance_lock_fd = -1;
}

bool ControlChannel_OtherInstanceRuns() {
  static const char kLine[] = "[DMS][_tmain] find the QEDMS window, QEDMS already exists, exit!!!";
  std::string socket_path = control::ControlSocketPath();
  if (ServerAnswersAt(socket_path)) {
    DebugLine(kLine);
    return true;
  }
  MakeFolder(control::ControlFolderPath());
  int fd = open(control::ControlLockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;  // cannot lock: behave as the only instance
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Another start holds the lock: it is the server, or about to become it.
    close(fd);
    DebugLine(kLine);
    return true;
  }
  g_instance_lock_fd = fd;  // held until the process ends
  return false;
}

ControlChannel* ControlChannel_StartProcessChannel() {
  // Lives as long as the process: the thread keeps serving after a stop.
  static ControlChannel* channel = nullptr;
  if (channel) return channel;
  auto* c = new ControlChannel(control::ControlSocketPath());
  if (!c->Start()) {
    delete c;
    return nullptr;
  }
  channel = c;
  return channel;
}
