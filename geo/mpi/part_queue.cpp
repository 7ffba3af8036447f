/*
 * One mutex guards all state and one condition variable serves both sides, so each change wakes
 * every waiter to recheck its own condition.
 */
#include "part_queue.h"

void PartQueue::push(ResultBand band) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return cancelled_ || bands_.size() < capacity_; });
  if (cancelled_) throw JobStopped();
  bands_.push_back(std::move(band));
  changed_.notify_all();
}

void PartQueue::finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  changed_.notify_all();
}

std::optional<ResultBand> PartQueue::pop(std::chrono::microseconds wait) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, wait, [&] { return !bands_.empty() || finished_; });
  // Empty means the wait ran out or the part finished; drained() tells which.
  if (bands_.empty()) return std::nullopt;
  ResultBand band = std::move(bands_.front());
  bands_.pop_front();
  changed_.notify_all();
  return band;
}

bool PartQueue::drained() {
  std::lock_guard lock(mutex_);
  return finished_ && bands_.empty();
}

void PartQueue::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  // A push blocked on a full queue wakes, sees cancelled_ first and throws.
  bands_.clear();
  changed_.notify_all();
}

bool PartQueue::cancelled() {
  std::lock_guard lock(mutex_);
  return cancelled_;
}
