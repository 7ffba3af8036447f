// The CPUs this process may run on, as each system tells it.
#include "cpus.h"

#include <algorithm>
#include <thread>

#ifdef _WIN32

#include <windows.h>

#include <bit>
#include <cstdint>

// The process's affinity mask covers the processor group it runs in.
int usable_cpus() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0 && process != 0)
    return std::popcount(static_cast<std::uintptr_t>(process));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

#else

#ifdef __linux__
#include <sched.h>

#include <cerrno>
#endif

// The affinity mask is asked for in a set large enough for every CPU the
// system numbers (a fixed cpu_set_t holds 1024), grown while the system
// says it is too small.
int usable_cpus() {
#ifdef __linux__
  for (int room = 1024; room <= (1 << 22); room *= 2) {
    cpu_set_t *set = CPU_ALLOC(room);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(room);
    const bool known = sched_getaffinity(0, size, set) == 0;
    const int error = errno;
    const int count = known ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (known) return std::max(1, count);
    if (error != EINVAL) break;
  }
#endif
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

#endif
