// The control channel over its real Unix socket, with the actions recorded.
#include "host/control_channel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/control_frame.h"
#include "tests/support/process.h"
#include "tests/support/wait_until.h"

namespace {

using control::EncodeFrame;
using control::Utf8ToUtf16le;

// Every action call as one line, in call order.
class Recorder {
 public:
  // Each callback appends one "action|arguments" line and returns whatever result field is set
  // when it runs. A test can therefore flip add_result or remove_result before sending, and the
  // next frame sees the new value.
  ControlActions Actions() {
    ControlActions a;
    a.add_file = [this](const std::string& n, const std::string& f, const std::string& r) {
      Add("add_file|" + n + "|" + f + "|" + r);
      // This reason text is what the channel prints for a failed add;
      // UnchangedLibraryRaisesNoUpdate checks it verbatim.
      return add_result ? Status::Ok() : Status::Error("failed: disk full");
    };
    a.remove_file = [this](const std::string& p) {
      Add("remove_file|" + p);
      return remove_result;
    };
    a.remove_object = [this](const std::string& id) {
      Add("remove_object|" + id);
      return remove_result;
    };
    a.set_friendly_name = [this](const std::string& n) { Add("set_friendly_name|" + n); };
    a.store_friendly_name = [this](const std::string& n) { Add("store_friendly_name|" + n); };
    // Always reports success, so no test here sees a failed save.
    a.save_folder_list = [this] {
      Add("save_folder_list");
      return true;
    };
    a.queue_folder_command = [this](const std::string& c, const std::string& p) {
      Add("folder|" + c + "|" + p);
    };
    a.stop = [this] { Add("stop"); };
    a.content_changed = [this] { Add("content_changed"); };
    return a;
  }
  // Copies and clears under the lock, so each check sees exactly the calls made since the previous
  // Take. This holds even when actions run on another thread.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    auto out = calls_;
    calls_.clear();
    return out;
  }
  // The callbacks read these when they run, not when Actions() builds them.
  bool add_result = true;
  bool remove_result = true;

 private:
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(s);
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Opens a new client connection to the channel, or returns -1 if nothing listens there. The path
// is cut to fit sun_path, and the zeroed address keeps it terminated.
int Connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A single send must take the whole frame; a partial write counts as failure. MSG_NOSIGNAL makes a
// peer that already closed produce an error return instead of a SIGPIPE that would end the test
// process.
bool SendAll(int fd, const std::string& data) {
  return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// Reads one answer; 99 when the connection ended first.
int32_t ReadAnswer(int fd) {
  unsigned char b[4];
  size_t got = 0;
  // recv may deliver the four bytes in pieces, so it loops until all have arrived.
  while (got < 4) {
    ssize_t n = recv(fd, b + got, 4 - got, 0);
    if (n <= 0) return 99;
    got += static_cast<size_t>(n);
  }
  // The answer is signed: the tests expect 0 for a frame taken and -1 for one refused.
  return static_cast<int32_t>(control::GetU32(b));
}

// Each test gets its own channel on a socket in a fresh temporary folder, with the recorder's
// actions installed before Start and one client connection already open.
class ControlChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    channel_ = std::make_unique<ControlChannel>(dir_ / "ctl.sock");
    channel_->SetActions(rec_.Actions());
    ASSERT_TRUE(channel_->Start());
    fd_ = Connect(channel_->socket_path());
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    // The client socket is closed before the channel is destroyed.
    channel_.reset();
  }
  // Every frame gets exactly one four-byte answer, so send-then-read keeps requests and answers
  // paired.
  int32_t Send(uint32_t type, uint32_t code, const std::string& payload) {
    EXPECT_TRUE(SendAll(fd_, EncodeFrame(type, code, payload)));
    return ReadAnswer(fd_);
  }
  int32_t SendText(uint32_t code, const std::string& utf8) {
    // Text codes travel as copy-data frames whose payload is UTF-16LE.
    return Send(control::kFrameCopyData, code, Utf8ToUtf16le(utf8));
  }

  dmstest::TempDir dir_;
  Recorder rec_;
  std::unique_ptr<ControlChannel> channel_;
  int fd_ = -1;
};

// For type 0, code 2031 splits the path at its last separator into name and folder and passes an
// empty third argument. Code 2028 both applies and stores the name. Type 0 codes with no text
// action save the folder list, while unknown type 1 codes do nothing. Every case is answered 0,
// even those that run no action.
TEST_F(ControlChannelTest, EachCodeReachesItsAction) {
  struct Case {
    uint32_t type, code;
    std::string text;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {0, 2031, "/music/a.mp3", {"add_file|a.mp3|/music|", "content_changed"}},
      {0, 2031, "/music/sub dir/b.MP3", {"add_file|b.MP3|/music/sub dir|", "content_changed"}},
      {0, 2031, "/music/", {"add_file||/music|", "content_changed"}},
      {0, 2031, "a.mp3", {}},   // no separator at all
      {0, 2031, "/a.mp3", {}},  // separator is the first character
      {0, 2032, "/music/a.mp3", {"remove_file|/music/a.mp3", "content_changed"}},
      {0, 2033, "57", {"remove_object|57", "content_changed"}},
      {0, 2028, "Living room", {"set_friendly_name|Living room", "store_friendly_name|Living room"}},
      {0, 2024, "/srv/media", {"folder|AddFolder|/srv/media"}},
      {0, 2025, "/srv/media", {"folder|RemoveFolder|/srv/media"}},
      {0, 2026, "", {"save_folder_list"}},  // plain numbers as copy-data codes: any other code
      {0, 2027, "", {"save_folder_list"}},
      {0, 2029, "", {"save_folder_list"}},
      {0, 12345, "ignored", {"save_folder_list"}},
      {1, 2026, "", {"save_folder_list"}},
      {1, 4711, "", {}},  // other plain messages do nothing
  };
  for (const auto& c : cases) {
    // Labels each failure with its code and text, since all cases share one loop.
    SCOPED_TRACE(std::to_string(c.code) + " " + c.text);
    EXPECT_EQ(0, Send(c.type, c.code, Utf8ToUtf16le(c.text)));
    // Take also clears, so each case checks only its own calls.
    EXPECT_EQ(c.calls, rec_.Take());
  }
}

// When add or remove reports failure, the channel still answers 0 but raises no content_changed.
// For a failed add it also prints the action's reason to stderr.
TEST_F(ControlChannelTest, UnchangedLibraryRaisesNoUpdate) {
  rec_.add_result = false;
  rec_.remove_result = false;
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, SendText(2031, "/m/x.txt"));  // the answer stays 0; the reason is told
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[TELVDMS] AddFile: not added: failed: disk full\n"), std::string::npos)
      << err;
  EXPECT_EQ(0, SendText(2032, "/m/gone.mp3"));
  EXPECT_EQ(0, SendText(2033, "999"));
  EXPECT_EQ((std::vector<std::string>{"add_file|x.txt|/m|", "remove_file|/m/gone.mp3",
                                      "remove_object|999"}),
            rec_.Take());
}

TEST_F(ControlChannelTest, Utf16PayloadsBecomeUtf8) {
  // Non-ASCII, a character outside the basic plane (a surrogate pair), and
  // an explicit terminator followed by bytes that must be ignored.
  std::string path = "/M\xC3\xBCsik/\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5.mp3";
  // Two zero bytes form one zero code unit. The text ends there, and the UTF-16 "junk" after it is
  // dropped.
  std::string payload = Utf8ToUtf16le(path) + std::string(2, '\0') + Utf8ToUtf16le("junk");
  EXPECT_EQ(0, Send(0, 2032, payload));
  // The character outside the basic plane arrives as a surrogate pair and must come back as its
  // original four UTF-8 bytes.
  EXPECT_EQ((std::vector<std::string>{"remove_file|" + path, "content_changed"}), rec_.Take());
}

TEST_F(ControlChannelTest, OverlongAndUnknownFramesAreRefusedAndChangeNothing) {
  // 260 code units without a terminator: the largest payload that fits.
  std::string fits = Utf8ToUtf16le("/" + std::string(255, 'a') + "/b.m");
  // "/" plus 255 letters plus "/b.m" is 260 characters; at two bytes each in UTF-16, that is 520
  // bytes.
  ASSERT_EQ(520u, fits.size());
  EXPECT_EQ(0, Send(0, 2032, fits));
  // Taken: the remove and its content_changed.
  EXPECT_EQ(2u, rec_.Take().size());

  // One byte over the limit is answered -1, and its payload is not acted on.
  EXPECT_EQ(-1, Send(0, 2032, fits + "x"));
  EXPECT_EQ(-1, Send(0, 2026, std::string(600, 'z')));  // would save the list if it were taken
  // Type 1 code 2027 is the stop request used in StopIsAnsweredFirstAndLaterFramesAreRefused; an
  // oversized payload refuses even that.
  EXPECT_EQ(-1, Send(1, 2027, std::string(521, '\0')));  // would stop the server
  // Type 7 is not a known frame type, so the frame is refused whatever its code.
  EXPECT_EQ(-1, Send(7, 2031, Utf8ToUtf16le("/m/a.mp3")));
  // A friendly name whose UTF-8 form needs more than 259 bytes.
  std::string long_name;
  for (int i = 0; i < 130; ++i) long_name += "\xC3\xA9";  // 130 UTF-16 units, 260 UTF-8 bytes
  // This name fits the UTF-16 limit yet is refused, because a name is also bounded by its UTF-8
  // length.
  EXPECT_EQ(-1, SendText(2028, long_name));
  EXPECT_TRUE(rec_.Take().empty());
  // The stream stays in step after the refused payloads.
  EXPECT_EQ(0, SendText(2028, long_name.substr(0, 258)));
  EXPECT_EQ(2u, rec_.Take().size());
}

TEST_F(ControlChannelTest, FramesSplitAcrossWritesAndBatchedInOneWrite) {
  std::string a = EncodeFrame(0, 2024, Utf8ToUtf16le("/one"));
  std::string b = EncodeFrame(0, 2025, Utf8ToUtf16le("/two"));
  std::string c = EncodeFrame(1, 2026, "");
  std::string all = a + b + c;
  // The first five bytes are only part of frame a. The pause lets the channel read that fragment
  // alone before the rest arrives.
  ASSERT_TRUE(SendAll(fd_, all.substr(0, 5)));
  usleep(20000);
  // The rest of a, all of b and all of c arrive in one write, yet each frame still gets its own
  // answer, in order.
  ASSERT_TRUE(SendAll(fd_, all.substr(5)));
  EXPECT_EQ(0, ReadAnswer(fd_));
  EXPECT_EQ(0, ReadAnswer(fd_));
  EXPECT_EQ(0, ReadAnswer(fd_));
  EXPECT_EQ((std::vector<std::string>{"folder|AddFolder|/one", "folder|RemoveFolder|/two",
                                      "save_folder_list"}),
            rec_.Take());
}

TEST_F(ControlChannelTest, StopIsAnsweredFirstAndLaterFramesAreRefused) {
  // Connected before the stop, so it checks a connection that was already open, not a new one.
  int other = Connect(channel_->socket_path());
  ASSERT_GE(other, 0);
  EXPECT_EQ(0, Send(1, 2027, ""));
  // The stop action runs once the answer is out.
  std::vector<std::string> calls;
  // The stop action may run after its answer arrives, so this polls until the recorder holds calls
  // and keeps them in calls for the check below.
  dmstest::WaitUntil([&] { return !(calls = rec_.Take()).empty(); }, 2000);
  EXPECT_EQ(std::vector<std::string>{"stop"}, calls);
  // After the stop, frames on either connection are refused with -1 and reach no action.
  EXPECT_EQ(-1, Send(1, 2027, ""));
  ASSERT_TRUE(SendAll(other, EncodeFrame(0, 2031, Utf8ToUtf16le("/m/a.mp3"))));
  EXPECT_EQ(-1, ReadAnswer(other));
  EXPECT_TRUE(rec_.Take().empty());
  close(other);
}

TEST(ControlChannelActions, AFrameSentBeforeTheLibraryExistsWaitsForIt) {
  // The socket is there from the start; the library's actions arrive later.
  dmstest::TempDir dir;
  ControlChannel channel(dir / "ctl.sock");
  Recorder rec;
  ControlActions stop_only;
  stop_only.stop = [] {};
  // Only stop is set, as for a channel started before its library exists.
  channel.SetActions(stop_only);
  ASSERT_TRUE(channel.Start());
  int fd = Connect(channel.socket_path());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, EncodeFrame(0, 2031, Utf8ToUtf16le("/m/a.mp3"))));
  // Long enough that an early answer or action would show; the frame must stay held.
  usleep(300000);
  EXPECT_TRUE(rec.Take().empty());
  // Installing the full actions lets the held frame run, and only then is it answered.
  channel.SetActions(rec.Actions());
  EXPECT_EQ(0, ReadAnswer(fd));
  EXPECT_EQ(rec.Take(), (std::vector<std::string>{"add_file|a.mp3|/m|", "content_changed"}));
  close(fd);
}

TEST(ControlChannelActions, ReplacingActionsWaitsForTheFrameInProgress) {
  dmstest::TempDir dir;
  ControlChannel channel(dir / "ctl.sock");
  std::atomic<bool> entered{false}, finished{false};
  ControlActions actions;
  actions.add_file = [&](const std::string&, const std::string&, const std::string&) {
    entered = true;
    usleep(200000);
    finished = true;
    return Status::Ok();
  };
  channel.SetActions(actions);
  ASSERT_TRUE(channel.Start());
  int fd = Connect(channel.socket_path());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, EncodeFrame(0, 2031, Utf8ToUtf16le("/m/a.mp3"))));
  ASSERT_TRUE(dmstest::WaitUntil([&] { return entered.load(); }));
  // SetActions must not return while the old add_file is still running.
  channel.SetActions(ControlActions{});
  // Whatever the old action used may go now: it has finished.
  EXPECT_TRUE(finished);
  EXPECT_EQ(0, ReadAnswer(fd));
  close(fd);
}

TEST(ControlChannelSocket, OwnerOnlyAndStaleFileReplaced) {
  dmstest::TempDir dir;
  std::string path = dir / "ctl.sock";
  // A leftover ordinary file where the socket goes must not stop Start.
  dmstest::WriteFile(path, "stale");
  ControlChannel channel(path);
  ASSERT_TRUE(channel.Start());
  struct stat st {};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the owner may read and write the socket.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  int fd = Connect(path);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  channel.Stop();
  // Stop also removes the socket file.
  EXPECT_NE(0, access(path.c_str(), F_OK));
}

TEST(ControlChannelSingleInstance, LockOrLiveSocketMeansAnotherServer) {
  dmstest::TempDir run;
  // A fresh runtime folder keeps this test's lock and socket apart from any other server.
  setenv("XDG_RUNTIME_DIR", run.path().c_str(), 1);
  // The first start takes the lock; a second one, even before any socket
  // exists, sees it held.
  EXPECT_FALSE(ControlChannel_OtherInstanceRuns());
  // The first call took the lock, so the same process now finds it held.
  EXPECT_TRUE(ControlChannel_OtherInstanceRuns());

  // A live server answering on the socket is found by connecting.
  dmstest::TempDir run2;
  setenv("XDG_RUNTIME_DIR", run2.path().c_str(), 1);
  ControlChannel channel(control::ControlSocketPath());
  ASSERT_TRUE(channel.Start());
  EXPECT_TRUE(ControlChannel_OtherInstanceRuns());
  // Later tests must not inherit the temporary runtime folder.
  unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
