#include "base/cpu.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace brivel::cpu {
namespace {

TEST(UsableCPUs, FollowsTheAffinityMask) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  EXPECT_EQ(UsableCPUs(), CPU_COUNT(&mine));
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &mine)) cpus.push_back(i);
  }
  // Narrowed to one CPU, then to two when there are two: the count follows,
  // whatever the machine has. On a thread of its own, so that this test's
  // own mask stays as it was.
  for (size_t n = 1; n <= std::min<size_t>(2, cpus.size()); ++n) {
    int seen = 0;
    std::thread t([&] {
      cpu_set_t narrowed;
      CPU_ZERO(&narrowed);
      for (size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &narrowed);
      if (sched_setaffinity(0, sizeof narrowed, &narrowed) == 0) seen = UsableCPUs();
    });
    t.join();
    EXPECT_EQ(seen, static_cast<int>(n));
  }
}

}  // namespace
}  // namespace brivel::cpu
