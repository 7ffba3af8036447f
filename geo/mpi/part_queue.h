// The hand-over between a rank's smoothing thread and its main thread, the
// only thread that talks to the other ranks: a few finished bands at most,
// so a rank that runs ahead of the writer waits instead of piling up bands.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

// A band of finished result lines: [first_line, first_line + lines), the
// cells as the writer takes them; without cells, it only says that the part
// is past those lines.
struct ResultBand {
  int first_line = 0;
  int lines = 0;
  std::vector<std::byte> cells;
};

// Thrown into the smoothing thread when the job is being stopped.
struct JobStopped : std::exception {
  const char *what() const noexcept override { return "the job was stopped"; }
};

class PartQueue {
 public:
  explicit PartQueue(std::size_t capacity) : capacity_(capacity) {}

  // Smoothing side: waits while the queue is full; throws JobStopped once
  // the job is stopped.
  void push(ResultBand band);
  // Smoothing side, at the end of its part, whatever its outcome.
  void finish();

  // Main side: a band within `wait`, or none.
  std::optional<ResultBand> pop(std::chrono::microseconds wait);
  // Main side: no band left and none to come.
  bool drained();
  // Main side: the smoothing side's next push throws, and bands still queued
  // are dropped.
  void cancel();
  // Either side: whether cancel() was called.
  bool cancelled();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ResultBand> bands_;
  std::size_t capacity_;
  bool finished_ = false;
  bool cancelled_ = false;
};
