#include "pool.h"

#include <atomic>
#include <exception>
#include <system_error>
#include <utility>

#ifndef _WIN32
#include <pthread.h>
#endif

// One pass: its work, the shares not yet finished, and the first failure.
// It lives on the stack of the thread that asked for it.
struct Pool::Pass {
  const std::function<void(int)> &work;
  int unfinished;
  std::exception_ptr failure;
  std::condition_variable finished;
};

// A thread of the pool and the share it is given, if any.
struct Pool::Worker {
  std::condition_variable wake;
  Pass *pass = nullptr;
  int share = 0;
  std::thread thread;
};

namespace {

// A share that throws (its buffers cannot be had, say) does not end the
// process: the first exception of a pass is kept and rethrown to the
// caller once every share is done.
void run_guarded(const std::function<void(int)> &work, int share, std::exception_ptr &failure, std::mutex &guard) {
  try {
    work(share);
  } catch (...) {
    std::lock_guard<std::mutex> lock(guard);
    if (!failure) failure = std::current_exception();
  }
}

}  // namespace

Pool::Pool() = default;

Pool::~Pool() {
  {
    std::lock_guard<std::mutex> lock(guard_);
    stopping_ = true;
  }
  for (const std::unique_ptr<Worker> &worker : workers_) worker->wake.notify_one();
  for (const std::unique_ptr<Worker> &worker : workers_) worker->thread.join();
}

void Pool::run(int shares, const std::function<void(int)> &work) {
  if (shares <= 1) {
    work(0);
    return;
  }
  Pass pass{work, 0, nullptr, {}};
  int given = 0;  // shares 1 to given go to threads of the pool
  {
    std::lock_guard<std::mutex> lock(guard_);
    // Each share its own thread, the idle ones first: a pass never waits
    // for another's threads.
    start_threads(shares - 1);
    given = std::min(static_cast<int>(idle_.size()), shares - 1);
    pass.unfinished = given;
    for (int share = 1; share <= given; ++share) {
      Worker &worker = *idle_.back();
      idle_.pop_back();
      worker.pass = &pass;
      worker.share = share;
      worker.wake.notify_one();
    }
  }
  // The shares no thread could be started for are this thread's, after
  // its own: the same cells, later.
  run_guarded(work, 0, pass.failure, guard_);
  for (int share = given + 1; share < shares; ++share) run_guarded(work, share, pass.failure, guard_);
  std::unique_lock<std::mutex> lock(guard_);
  pass.finished.wait(lock, [&] { return pass.unfinished == 0; });
  std::exception_ptr failure = std::exchange(pass.failure, nullptr);
  lock.unlock();
  if (failure) std::rethrow_exception(failure);
}

// Starts threads until `wanted` are idle, or until the system starts no
// more (out of address space for their stacks, or of processes): a pass
// then runs on fewer threads, never fails for want of them.
void Pool::start_threads(int wanted) {
  while (idle_.size() < static_cast<std::size_t>(wanted)) {
    auto made = std::make_unique<Worker>();
    Worker &worker = *made;
    workers_.push_back(std::move(made));
    try {
      worker.thread = std::thread([this, &worker] { serve(worker); });
    } catch (const std::system_error &) {
      workers_.pop_back();
      return;
    }
    idle_.push_back(&worker);
  }
}

// A thread runs the share it is given, then waits for the next, until the
// pool is destroyed.
void Pool::serve(Worker &worker) {
  std::unique_lock<std::mutex> lock(guard_);
  for (;;) {
    worker.wake.wait(lock, [&] { return worker.pass != nullptr || stopping_; });
    if (worker.pass == nullptr) return;
    Pass &pass = *std::exchange(worker.pass, nullptr);
    lock.unlock();
    run_guarded(pass.work, worker.share, pass.failure, guard_);
    lock.lock();
    idle_.push_back(&worker);
    if (--pass.unfinished == 0) pass.finished.notify_one();
  }
}

namespace {

std::atomic<Pool *> the_default_pool{nullptr};

#ifndef _WIN32
// Registered as the library is loaded, before the program can fork. The
// child's handler runs before fork returns there, while it has one thread.
[[maybe_unused]] const int forget_the_pool_in_a_child =
    pthread_atfork(nullptr, nullptr, [] { the_default_pool.store(nullptr, std::memory_order_relaxed); });
#endif

}  // namespace

Pool &default_pool() {
  Pool *current = the_default_pool.load(std::memory_order_acquire);
  if (current != nullptr) return *current;
  // No lock for the making either: a fork may fall in the middle of it.
  // Of two threads that make one at once, the second gives its own back.
  auto made = std::make_unique<Pool>();
  if (the_default_pool.compare_exchange_strong(current, made.get(), std::memory_order_acq_rel)) return *made.release();
  return *current;
}
