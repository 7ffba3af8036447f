#include "machine_limits.h"

#include <malloc.h>
#include <sys/resource.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>

#include "gdal_support.h"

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

void fit_address_space_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) mallopt(M_ARENA_MAX, 2);
}

std::string reason_of(const std::exception &error) {
  if (dynamic_cast<const std::bad_alloc *>(&error) != nullptr) return "not enough memory";
  // A thread of the engine's that could not start.
  if (const auto *system = dynamic_cast<const std::system_error *>(&error);
      system != nullptr && system->code() == std::errc::resource_unavailable_try_again)
    return "cannot start the threads: " + system->code().message();
  return error.what();
}
