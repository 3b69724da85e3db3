// The data and configuration folders: where the library keeps its files and,
// without a runtime folder, the server and dmsctl meet at the control socket;
// where the settings live when none are beside the program.
#include "runtime/program_folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "tests/support/scoped_env.h"

namespace {

TEST(ProgramFolders, FollowTheirXdgVariableThenHomeThenTheUserDatabase) {
  dmstest::ScopedEnv data("XDG_DATA_HOME"), config("XDG_CONFIG_HOME"), home("HOME");
  const passwd* user = getpwuid(getuid());
  ASSERT_NE(user, nullptr);
  const std::string user_home = user->pw_dir;
  struct Folder {
    const char* variable;
    std::string below_home;
    std::string (*folder)();
  };
  const Folder folders[] = {{"XDG_DATA_HOME", "/.local/share", DataFolder},
                            {"XDG_CONFIG_HOME", "/.config", ConfigFolder}};
  struct Case {
    const char* xdg;   // null: unset
    const char* home;  // null: unset
    std::string base;  // "" for home's fallback, else the XDG value
    std::string home_used;
  };
  const Case cases[] = {
      {"/x/base", "/h", "/x/base", ""},
      {"", "/h", "", "/h"},
      {nullptr, "/h", "", "/h"},
      {nullptr, "", "", user_home},
      {nullptr, nullptr, "", user_home},
  };
  auto put = [](const char* name, const char* value) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  };
  for (const Folder& f : folders) {
    for (const Case& c : cases) {
      put(f.variable, c.xdg);
      put("HOME", c.home);
      const std::string expected =
          (c.base.empty() ? c.home_used + f.below_home : c.base) + "/TELVOR DMS";
      EXPECT_EQ(f.folder(), expected) << f.variable << "=" << (c.xdg ? c.xdg : "(unset)")
                                      << " HOME=" << (c.home ? c.home : "(unset)");
    }
  }
}

}  // namespace
