#include "band_exchange.h"

#include <mpi.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

#include "common/bounded_queue.h"
#include "common/machine_limits.h"
#include "rank_failure.h"

namespace {

// 5 is taken by reason_tag in agreement.cpp on the same communicator. The values must stay
// distinct, since receive_any accepts every tag and the receiver tells messages apart by it alone.
enum Tag : int { band_tag = 1, outcome_tag = 2, stop_tag = 3, decision_tag = 4, reserve_tag = 6, offset_tag = 7 };

// How long the main thread sleeps when there is nothing to do. MPI's own
// blocking calls spin on a core that the smoothing threads need.
constexpr std::chrono::microseconds idle{200};

// A band's finished lines wait here: two bands beside the one being sent
// and the one being smoothed.
constexpr std::size_t queue_capacity = 2;

// Messages longer than this are cut: a reason is one line.
constexpr std::size_t longest_message = 4000;

void wait_gently(MPI_Request &request) {
  for (int done = 0;;) {
    MPI_Test(&request, &done, MPI_STATUS_IGNORE);
    if (done) return;
    std::this_thread::sleep_for(idle);
  }
}

template <typename T>
void put(std::vector<std::byte> &out, const T &value) {
  const std::size_t at = out.size();
  out.resize(at + sizeof value);
  std::memcpy(out.data() + at, &value, sizeof value);
}

// Reading past the end gives a zero value and still moves the position on, so a reader's loop that
// tests the position against the size comes to an end.
template <typename T>
T take(const std::vector<std::byte> &in, std::size_t &at) {
  T value{};
  if (at + sizeof value <= in.size()) std::memcpy(&value, in.data() + at, sizeof value);
  at += sizeof value;
  return value;
}

// A band of placed tiles travels without its bytes, which are in the file,
// but with the sums of its lines.
std::vector<std::byte> band_message(const ResultBand &band) {
  std::vector<std::byte> message;
  message.reserve(3 * sizeof(std::int32_t) + sizeof(std::uint64_t) * (1 + band.tiles.size()) + band.bytes.size());
  put<std::int32_t>(message, band.first_line);
  put<std::int32_t>(message, band.lines);
  put<std::int32_t>(message, static_cast<std::int32_t>(band.tiles.size()));
  put<std::uint64_t>(message, band.offset);
  for (std::uint64_t size : band.tiles) put<std::uint64_t>(message, size);
  put<std::int32_t>(message, static_cast<std::int32_t>(band.sums.size()));
  for (const LineSums &line : band.sums) {
    put<long long>(message, line.count);
    put<long double>(message, line.sum);
    put<long double>(message, line.squares);
    put<double>(message, line.low);
    put<double>(message, line.high);
  }
  if (!band.placed()) message.insert(message.end(), band.bytes.begin(), band.bytes.end());
  return message;
}

ResultBand band_of(const std::vector<std::byte> &message) {
  std::size_t at = 0;
  ResultBand band;
  band.first_line = take<std::int32_t>(message, at);
  band.lines = take<std::int32_t>(message, at);
  const int tiles = take<std::int32_t>(message, at);
  band.offset = take<std::uint64_t>(message, at);
  for (int k = 0; k < tiles && at < message.size(); ++k) band.tiles.push_back(take<std::uint64_t>(message, at));
  const int sums = take<std::int32_t>(message, at);
  for (int k = 0; k < sums && at < message.size(); ++k) {
    LineSums line;
    line.count = take<long long>(message, at);
    line.sum = take<long double>(message, at);
    line.squares = take<long double>(message, at);
    line.low = take<double>(message, at);
    line.high = take<double>(message, at);
    band.sums.push_back(line);
  }
  if (at < message.size()) band.bytes.assign(message.begin() + static_cast<std::ptrdiff_t>(at), message.end());
  return band;
}

std::uint64_t bytes_of_tiles(const ResultBand &band) {
  std::uint64_t bytes = 0;
  for (std::uint64_t size : band.tiles) bytes += size;
  return bytes;
}

std::vector<std::byte> outcome_message(const PartOutcome &outcome) {
  const std::string reason = outcome.message.substr(0, longest_message);
  std::vector<std::byte> message;
  message.reserve(2 * sizeof(std::int32_t) + sizeof(double) + reason.size() + outcome.report.size());
  put<std::int32_t>(message, outcome.status);
  put<double>(message, outcome.seconds);
  put<std::int32_t>(message, static_cast<std::int32_t>(reason.size()));
  const auto *text = reinterpret_cast<const std::byte *>(reason.data());
  message.insert(message.end(), text, text + reason.size());
  message.insert(message.end(), outcome.report.begin(), outcome.report.end());
  return message;
}

PartOutcome outcome_of(const std::vector<std::byte> &message) {
  std::size_t at = 0;
  PartOutcome outcome;
  outcome.status = static_cast<PartOutcome::Status>(take<std::int32_t>(message, at));
  outcome.seconds = take<double>(message, at);
  const auto length = static_cast<std::size_t>(take<std::int32_t>(message, at));
  const auto *text = reinterpret_cast<const char *>(message.data() + at);
  outcome.message.assign(text, length);
  at += length;
  outcome.report.assign(message.begin() + static_cast<std::ptrdiff_t>(at), message.end());
  return outcome;
}

// The part on a thread of its own; its bands go through the queue, its
// outcome into `outcome` once the queue says it is finished.
// A few finished bands at most, so that a rank that runs ahead of the writer
// waits instead of piling up bands; closed by the smoothing thread when its
// part ends, or by the main thread to stop it (the bands still queued are
// then dropped).
using PartQueue = BoundedQueue<ResultBand>;

std::optional<ResultBand> pop(PartQueue &queue, std::chrono::microseconds wait) {
  ResultBand band;
  if (!queue.pop_for(band, wait)) return std::nullopt;
  return band;
}

// `rank` is this one's, for the failure: the smoothing thread calls no MPI.
std::thread start_part(const Part &part, PartQueue &queue, PartOutcome &outcome, int rank) {
  return start_thread([&part, &queue, &outcome, rank] {
    const auto start = std::chrono::steady_clock::now();
    try {
      outcome.report =
          part(
          [&queue](ResultBand band) {
            if (!queue.push(std::move(band))) throw JobStopped();
          },
          [&queue] { return queue.closed(); });
    } catch (const JobStopped &) {
      outcome.status = PartOutcome::stopped;
    } catch (const std::exception &error) {
      outcome.status = PartOutcome::failed;
      outcome.message = failure_text(error, "smoothing", rank);
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    queue.close();
  });
}

// A message from any rank, received whole, if one has come.
struct Received {
  int source;
  int tag;
  std::vector<std::byte> bytes;
};

std::optional<Received> receive_any() {
  int found = 0;
  MPI_Message handle;
  MPI_Status status;
  // The matched probe takes the message out of the queue of arrivals, so the receive below gets
  // exactly the one whose size was measured.
  MPI_Improbe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &found, &handle, &status);
  if (!found) return std::nullopt;
  int count = 0;
  MPI_Get_count(&status, MPI_BYTE, &count);
  Received message{status.MPI_SOURCE, status.MPI_TAG, std::vector<std::byte>(static_cast<std::size_t>(count))};
  MPI_Request request;
  MPI_Imrecv(message.bytes.data(), count, MPI_BYTE, &handle, &request);
  wait_gently(request);
  return message;
}

void send_blocking(const std::vector<std::byte> &bytes, int destination, int tag) {
  MPI_Request request;
  // A synchronous send completes only when the receiver has started to receive. A rank is thus
  // held back to the pace of rank 0, its queue fills, and its smoothing thread waits.
  MPI_Issend(bytes.data(), static_cast<int>(bytes.size()), MPI_BYTE, destination, tag, MPI_COMM_WORLD, &request);
  wait_gently(request);
}

// On a rank but 0: where its next tiles go, as rank 0 hands it out.
std::uint64_t ask_offset(std::uint64_t bytes) {
  std::vector<std::byte> request;
  put<std::uint64_t>(request, bytes);
  send_blocking(request, 0, reserve_tag);
  std::uint64_t offset = 0;
  MPI_Request reply;
  MPI_Irecv(&offset, 1, MPI_UINT64_T, 0, offset_tag, MPI_COMM_WORLD, &reply);
  wait_gently(reply);
  return offset;
}

bool stop_has_come() {
  int found = 0;
  MPI_Iprobe(0, stop_tag, MPI_COMM_WORLD, &found, MPI_STATUS_IGNORE);
  if (found) MPI_Recv(nullptr, 0, MPI_BYTE, 0, stop_tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  return found != 0;
}

int world_size() {
  int ranks = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  return ranks;
}

int world_rank() {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  return rank;
}

}  // namespace

void run_part_and_send(const Part &part, const Place &place) {
  const int rank = world_rank();
  PartQueue queue(queue_capacity);
  PartOutcome outcome;
  std::thread smoothing;
  try {
    smoothing = start_part(part, queue, outcome, rank);
  } catch (const std::exception &error) {
    outcome.status = PartOutcome::failed;
    outcome.message = failure_text(error, "starting its part", rank);
    send_blocking(outcome_message(outcome), 0, outcome_tag);
    return;
  }
  bool stopped = false;
  std::string send_failure;
  while (!queue.drained()) {
    if (!stopped && stop_has_come()) {
      stopped = true;
      queue.close(true);
    }
    // A band popped after the stop is dropped: rank 0 no longer writes.
    std::optional<ResultBand> band = pop(queue, idle);
    if (!band || stopped) continue;
    // Nothing of the band is sent unless all of it is: a failure here ends
    // the part as the smoothing's own would.
    const char *doing = "sending its bands";
    try {
      if (band->placed()) {
        doing = "placing its tiles";
        band->offset = ask_offset(bytes_of_tiles(*band));
        place(*band);
        doing = "sending its bands";
      }
      const std::vector<std::byte> message = band_message(*band);
      send_blocking(message, 0, band_tag);
    } catch (const std::exception &error) {
      send_failure = failure_text(error, doing, rank);
      stopped = true;
      queue.close(true);
    }
  }
  smoothing.join();
  if (!send_failure.empty()) {
    outcome.status = PartOutcome::failed;
    outcome.message = send_failure;
  }
  // A stop that comes after this is left to receive_decision.
  send_blocking(outcome_message(outcome), 0, outcome_tag);
}

JobOutcome run_part_and_write(const Part &part, const std::function<void(const ResultBand &)> &write,
                              const std::function<void(long long lines)> &written, const Reserve &reserve,
                              const Place &place) {
  const int ranks = world_size(), rank = world_rank();
  JobOutcome job;
  job.reports.resize(static_cast<std::size_t>(ranks));
  job.part_seconds.resize(static_cast<std::size_t>(ranks));
  long long lines = 0;
  auto fail = [&](const std::string &message) {
    if (job.failed) return;
    job.failed = true;
    job.message = message;
  };
  auto take_band = [&](ResultBand &band) {
    if (job.failed) return;
    const auto start = std::chrono::steady_clock::now();
    try {
      if (band.placed() && !band.bytes.empty()) {  // its own
        band.offset = reserve(bytes_of_tiles(band));
        place(band);
      }
      write(band);
      lines += band.lines;
      written(lines);
    } catch (const std::exception &error) {
      fail(failure_text(error, "writing the output", rank));
    }
    job.write_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  auto take_outcome = [&](int rank, PartOutcome outcome) {
    if (outcome.status == PartOutcome::failed) fail(outcome.message);
    job.reports[static_cast<std::size_t>(rank)] = std::move(outcome.report);
    job.part_seconds[static_cast<std::size_t>(rank)] = outcome.seconds;
  };

  PartQueue queue(queue_capacity);
  PartOutcome own;
  std::thread smoothing;
  int outcomes = 0;  // of the other ranks
  bool own_done = false;
  try {
    smoothing = start_part(part, queue, own, rank);
  } catch (const std::exception &error) {
    fail(failure_text(error, "starting its part", rank));
    own_done = true;
  }
  bool stop_sent = false;
  std::vector<MPI_Request> stops;
  std::deque<std::uint64_t> offsets;  // sent, until their sends complete
  std::vector<MPI_Request> replies;
  while (!own_done || outcomes < ranks - 1) {
    bool busy = false;
    while (std::optional<Received> message = receive_any()) {
      busy = true;
      if (message->tag == band_tag && !job.failed) {
        try {
          ResultBand band = band_of(message->bytes);
          take_band(band);
        } catch (const std::exception &error) {
          fail(failure_text(error, "receiving the bands", rank));
        }
      }
      // Answered even once the job fails: the rank waits for it.
      if (message->tag == reserve_tag) {
        std::size_t at = 0;
        offsets.push_back(reserve(take<std::uint64_t>(message->bytes, at)));
        replies.emplace_back();
        MPI_Isend(&offsets.back(), 1, MPI_UINT64_T, message->source, offset_tag, MPI_COMM_WORLD, &replies.back());
      }
      if (message->tag == outcome_tag) {
        take_outcome(message->source, outcome_of(message->bytes));
        ++outcomes;
      }
    }
    if (!own_done) {
      if (std::optional<ResultBand> band = pop(queue, busy ? std::chrono::microseconds(0) : idle)) take_band(*band);
      if (queue.drained()) {
        smoothing.join();
        take_outcome(0, std::move(own));
        own_done = true;
      }
    } else if (!busy) {
      std::this_thread::sleep_for(idle);
    }
    if (job.failed && !stop_sent) {
      stop_sent = true;
      queue.close(true);
      for (int rank = 1; rank < ranks; ++rank) {
        stops.emplace_back();
        MPI_Isend(nullptr, 0, MPI_BYTE, rank, stop_tag, MPI_COMM_WORLD, &stops.back());
      }
    }
  }
  for (MPI_Request &request : stops) wait_gently(request);
  for (MPI_Request &request : replies) wait_gently(request);
  if (job.failed) job.reports.clear();
  return job;
}

// Called on rank 0 after run_part_and_write. The ranks are served one after the other, each send
// waiting until that rank has started to receive.
void send_decision(const Decision &decision) {
  std::vector<std::byte> message;
  put<std::int32_t>(message, decision.status);
  message.insert(message.end(), decision.payload.begin(), decision.payload.end());
  for (int rank = 1; rank < world_size(); ++rank) send_blocking(message, rank, decision_tag);
}

Decision receive_decision() {
  // A stop that rank 0 sent while this rank was already done comes first.
  for (;;) {
    int found = 0;
    MPI_Status status;
    MPI_Iprobe(0, MPI_ANY_TAG, MPI_COMM_WORLD, &found, &status);
    if (!found) {
      std::this_thread::sleep_for(idle);
      continue;
    }
    int count = 0;
    MPI_Get_count(&status, MPI_BYTE, &count);
    std::vector<std::byte> message(static_cast<std::size_t>(count));
    // Received by the tag that the probe saw, so the buffer fits this very message. A leftover
    // stop is empty and is dropped by the next line, and the loop waits on for the decision.
    MPI_Recv(message.data(), count, MPI_BYTE, 0, status.MPI_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    if (status.MPI_TAG != decision_tag) continue;
    std::size_t at = 0;
    Decision decision;
    decision.status = take<std::int32_t>(message, at);
    decision.payload.assign(message.begin() + static_cast<std::ptrdiff_t>(at), message.end());
    return decision;
  }
}
