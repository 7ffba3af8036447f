// What a run says when the machine's limits stop it (ulimit -v, a cap on
// threads or processes): threads that cannot start and memory that cannot
// be had are refusals like any other, never an abort or a hang.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A thread started, or GeoError "cannot start the threads: REASON".
std::thread start_thread(std::function<void()> body);

// Threads that are joined whatever happens: the destructor of a joinable
// std::thread would end the process.
class JoinedThreads {
 public:
  JoinedThreads() = default;
  ~JoinedThreads() { join(); }
  JoinedThreads(const JoinedThreads &) = delete;
  JoinedThreads &operator=(const JoinedThreads &) = delete;
  void start(std::function<void()> body) {
    threads_.reserve(threads_.size() + 1);  // so that a thread once started is always kept
    threads_.push_back(start_thread(std::move(body)));
  }
  void join() {
    for (std::thread &thread : threads_)
      if (thread.joinable()) thread.join();
  }

 private:
  std::vector<std::thread> threads_;
};

// Refuses, before anything is written, a run for which `count` threads
// cannot all be running at once: GDAL's compression and decoding pools wait
// forever for threads they failed to start.
void check_threads(int count);

// Under a limit on the address space (ulimit -v), the C library's arenas
// of memory (64 MB of address space for each thread that allocates) and the
// threads' stacks (8 MB each by default) would take most of it: both are
// capped then. GDAL starts the threads of its pool only when a job finds
// none free, and a job given to a thread that could not start is waited for
// forever; small stacks leave its threads room, and its pool is not used
// at all then (see address_space_limited). Once, at the start.
void fit_address_space_limit();

// Whether the address space is limited. GDAL's pool may then fail to start
// a thread in the middle of a run and wait forever for the job it gave it:
// the GeoTIFFs are compressed and decoded on the run's own threads instead,
// whatever NUM_THREADS or GDAL_NUM_THREADS ask.
bool address_space_limited();
// The limit in bytes, or 0 when there is none.
std::uint64_t address_space_limit();

// A failure as one line: "not enough memory" for a failed allocation.
std::string reason_of(const std::exception &error);

// The end of a run that cannot go on (GDAL's allocator failed, or `new`
// inside GDAL, which would leave a dataset's lock held by a thread that
// then ends): what it staged and its outputs removed, its one line on
// standard error, status 1. Never returns.
[[noreturn]] void end_run_at_once(const char *reason) noexcept;
