#include "host/address_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "tests/support/network.h"
#include "tests/support/wait_until.h"

namespace {

// Runs inside the test's private network namespace, which has the test LAN
// interface lan0, so adding an address there touches nothing else.
TEST(AddressMonitor, ReportsEachAddressChangeAndStops) {
  std::atomic<int> changes{0};
  AddressMonitor monitor([&] { changes++; });
  ASSERT_TRUE(monitor.Start());

  ASSERT_EQ(std::system("ip addr add 10.213.0.77/24 dev lan0"), 0);
  ASSERT_EQ(std::system("ip addr del 10.213.0.77/24 dev lan0"), 0);
  dmstest::WaitUntil([&] { return changes.load() >= 2; }, 5000);
  EXPECT_EQ(changes.load(), 2);

  monitor.Stop();  // ends the wait; the test hangs if it does not
  monitor.Stop();  // a second stop is harmless
}

// An address added while its link is down becomes usable when the link comes
// up, which the kernel reports as a link change alone.
TEST(AddressMonitor, ReportsALinkComingUpAfterItsAddressWasAdded) {
  dmstest::SetLan1Up(false);
  std::atomic<int> changes{0};
  AddressMonitor monitor([&] { changes++; });
  ASSERT_TRUE(monitor.Start());
  ASSERT_EQ(std::system("ip addr add 10.213.0.78/24 dev lan1"), 0);
  ASSERT_TRUE(dmstest::WaitUntil([&] { return changes.load() >= 1; }, 5000));
  const int before_up = changes.load();
  dmstest::SetLan1Up(true);
  EXPECT_TRUE(dmstest::WaitUntil([&] { return changes.load() > before_up; }, 5000));
  monitor.Stop();
  std::system("ip addr del 10.213.0.78/24 dev lan1");
}

}  // namespace
