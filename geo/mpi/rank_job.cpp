#include "rank_job.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "agreement.h"
#include "band_exchange.h"
#include "test_failure.h"

namespace {

int refuse(const std::string &message) {
  std::fflush(stdout);
  std::fprintf(stderr, "dorvelune-geo: %s\n", message.c_str());
  return 1;
}

// The rank's part, with the failure a test may ask of it at its first band
// (or at its end, when it has no band).
Part part_of(RankJob &job, LineRange range, TestFailure failure, int rank) {
  return [&job, range, failure, rank](const std::function<void(ResultBand)> &emit) {
    bool first = true;
    std::vector<std::byte> report = job.smooth(range, [&](ResultBand band) {
      if (first) fail_for_test(failure, TestFailure::band, rank);
      first = false;
      emit(std::move(band));
    });
    if (first) fail_for_test(failure, TestFailure::band, rank);
    return report;
  };
}

// For the benchmark: with DORVELUNE_MPI_TIMINGS set, rank 0 tells on
// standard error how long each part, the writing and the commit took.
void report_timings(const JobOutcome &outcome, double commit, double job) {
  if (std::getenv("DORVELUNE_MPI_TIMINGS") == nullptr) return;
  std::fprintf(stderr, "timings: parts");
  for (double seconds : outcome.part_seconds) std::fprintf(stderr, " %.3f", seconds);
  std::fprintf(stderr, " s, writing %.3f s, commit %.3f s, job %.3f s\n", outcome.write_seconds, commit, job);
}

}  // namespace

int run_ranks(RankJob &job, int rank, int ranks, GDALProgressFunc progress) {
  const bool writer = rank == 0;
  TestFailure failure = TestFailure::none;
  int lines = 0;
  std::optional<std::string> refusal;
  try {
    failure = test_failure_for(rank);
    fail_for_test(failure, TestFailure::prepare, rank);
    lines = job.prepare(writer);
  } catch (const std::exception &error) {
    refusal = error.what();
  }
  const Agreement agreement = agree(refusal);
  if (agreement.failed) {
    if (!writer) return 1;
    job.abandon();
    return refuse(agreement.message);
  }

  const Part part = part_of(job, rank_lines(lines, ranks, rank), failure, rank);
  if (!writer) {
    run_part_and_send(part);
    return receive_verdict();
  }
  const auto start = std::chrono::steady_clock::now();
  progress(0, nullptr, nullptr);
  JobOutcome outcome = run_part_and_write(
      part, [&job](const ResultBand &band) { job.write(band); },
      [&](long long written) { progress(lines > 0 ? static_cast<double>(written) / lines : 1, nullptr, nullptr); });
  std::string text;
  const auto written = std::chrono::steady_clock::now();
  if (!outcome.failed) {
    try {
      text = job.commit(outcome.reports);
    } catch (const std::exception &error) {
      outcome.failed = true;
      outcome.message = error.what();
    }
  }
  if (outcome.failed) job.abandon();
  const auto end = std::chrono::steady_clock::now();
  report_timings(outcome, std::chrono::duration<double>(end - written).count(),
                 std::chrono::duration<double>(end - start).count());
  const int status = outcome.failed ? 1 : 0;
  send_verdict(status);
  if (outcome.failed) return refuse(outcome.message);
  std::fputs(text.c_str(), stdout);
  return 0;
}
