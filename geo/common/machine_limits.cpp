#include "machine_limits.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>

#include "atomic_output.h"
#include "gdal_support.h"
#include "staged_files.h"

namespace {

[[noreturn]] void cannot_start(const std::system_error &error) {
  throw GeoError(std::string("cannot start the threads: ") + error.code().message());
}

}  // namespace

std::thread start_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error &error) {
    cannot_start(error);
  }
}

void check_threads(int count) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  JoinedThreads threads;
  auto wait = [&] {
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return release; });
  };
  auto let_go = [&] {
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    released.notify_all();
  };
  try {
    for (int k = 0; k < count; ++k) threads.start(wait);
  } catch (...) {
    let_go();
    throw;
  }
  let_go();
}

namespace {

// The stack every new thread maps, GDAL's as well as ours: 2 MiB instead of
// the usual 8 MiB (the stack limit's default). None of them recurses deeply
// or keeps large arrays on its stack. A stack limit raised above the usual
// one is the user's own choice, and kept.
constexpr std::size_t thread_stack = std::size_t{2} << 20;
constexpr std::size_t usual_stack = std::size_t{8} << 20;

void cap_thread_stacks() {
  pthread_attr_t defaults;
  if (pthread_getattr_default_np(&defaults) != 0) return;
  std::size_t stack = 0;
  if (pthread_attr_getstacksize(&defaults, &stack) == 0 && stack > thread_stack && stack <= usual_stack &&
      pthread_attr_setstacksize(&defaults, thread_stack) == 0)
    pthread_setattr_default_np(&defaults);
  pthread_attr_destroy(&defaults);
}

}  // namespace

bool address_space_limited() {
  rlimit limit{};
  return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

std::uint64_t address_space_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return limit.rlim_cur;
}

void fit_address_space_limit() {
  if (!address_space_limited()) return;
  mallopt(M_ARENA_MAX, 2);
  cap_thread_stacks();
}

std::string reason_of(const std::exception &error) {
  if (dynamic_cast<const std::bad_alloc *>(&error) != nullptr) return "not enough memory";
  // A thread of the engine's that could not start.
  if (const auto *system = dynamic_cast<const std::system_error *>(&error);
      system != nullptr && system->code() == std::errc::resource_unavailable_try_again)
    return "cannot start the threads: " + system->code().message();
  return error.what();
}

void end_run_at_once(const char *reason) noexcept {
  remove_staged_files_now();
  end_now(reason);
}
