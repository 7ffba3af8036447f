// The pools size themselves from the CPUs this process may run on, not from
// the machine's: a process restricted to two CPUs plans two shares.
#include <gtest/gtest.h>

#include <thread>

#include "cpus.h"
#include "pool.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

namespace {

// Restricts the process (on Linux, the calling thread, which is the one
// that asks) to two of its CPUs, and gives back the CPUs it had.
class TwoCpus {
 public:
  TwoCpus() {
#ifdef _WIN32
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &saved_, &system) == 0) return;
    DWORD_PTR two = 0;
    int kept = 0;
    for (DWORD_PTR bit = 1; bit != 0 && kept < 2; bit <<= 1)
      if ((saved_ & bit) != 0) {
        two |= bit;
        ++kept;
      }
    restricted_ = kept == 2 && SetProcessAffinityMask(GetCurrentProcess(), two) != 0;
#else
    CPU_ZERO(&saved_);
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0 || CPU_COUNT(&saved_) < 2) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu)
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &two);
        ++kept;
      }
    restricted_ = sched_setaffinity(0, sizeof two, &two) == 0;
#endif
  }
  ~TwoCpus() {
    if (!restricted_) return;
#ifdef _WIN32
    SetProcessAffinityMask(GetCurrentProcess(), saved_);
#else
    sched_setaffinity(0, sizeof saved_, &saved_);
#endif
  }
  TwoCpus(const TwoCpus &) = delete;
  TwoCpus &operator=(const TwoCpus &) = delete;
  bool restricted() const { return restricted_; }

 private:
  bool restricted_ = false;
#ifdef _WIN32
  DWORD_PTR saved_ = 0;
#else
  cpu_set_t saved_;
#endif
};

TEST(UsableCpus, AtLeastOneAndNoMoreThanTheMachineHas) {
  EXPECT_GE(usable_cpus(), 1);
  if (std::thread::hardware_concurrency() > 0) {
    EXPECT_LE(usable_cpus(), static_cast<int>(std::thread::hardware_concurrency()));
  }
}

TEST(UsableCpus, AProcessRestrictedToTwoCpusPlansTwoShares) {
  const int before = usable_cpus();
  {
    const TwoCpus two;
    if (!two.restricted()) GTEST_SKIP() << "this process may not run on two CPUs of its own";
    EXPECT_EQ(usable_cpus(), 2);
    EXPECT_EQ(share_count(4000, 64), 2);
    EXPECT_EQ(share_count(100, 64), 1);  // still no share of fewer lines than asked
  }
  EXPECT_EQ(usable_cpus(), before);
}

}  // namespace
