// The data folder: where the library keeps its files and, without a runtime
// folder, the server and dmsctl meet at the control socket.
#include "runtime/program_folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "tests/support/scoped_env.h"

namespace {

TEST(DataFolder, FollowsXdgDataHomeThenHomeThenTheUserDatabase) {
  dmstest::ScopedEnv xdg("XDG_DATA_HOME"), home("HOME");
  const passwd* user = getpwuid(getuid());
  ASSERT_NE(user, nullptr);
  const std::string user_home = user->pw_dir;
  struct Case {
    const char* xdg_data_home;  // null: unset
    const char* home;           // null: unset
    std::string expected;
  };
  const Case cases[] = {
      {"/x/data", "/h", "/x/data/TELVOR DMS"},
      {"", "/h", "/h/.local/share/TELVOR DMS"},
      {nullptr, "/h", "/h/.local/share/TELVOR DMS"},
      {nullptr, "", user_home + "/.local/share/TELVOR DMS"},
      {nullptr, nullptr, user_home + "/.local/share/TELVOR DMS"},
  };
  for (const Case& c : cases) {
    auto put = [](const char* name, const char* value) {
      if (value != nullptr) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    };
    put("XDG_DATA_HOME", c.xdg_data_home);
    put("HOME", c.home);
    EXPECT_EQ(DataFolder(), c.expected)
        << "XDG_DATA_HOME=" << (c.xdg_data_home ? c.xdg_data_home : "(unset)")
        << " HOME=" << (c.home ? c.home : "(unset)");
  }
}

}  // namespace
