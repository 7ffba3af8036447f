#include "rank_job.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include "agreement.h"
#include "common/console_line.h"
#include "rank_failure.h"
#include "test_failure.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }


// For the benchmark: with DORVELUNE_MPI_TIMINGS set, rank 0 tells on
// standard error how long each part, the writing and the commit took.
void report_timings(const JobOutcome &outcome, double commit, double job) {
  if (std::getenv("DORVELUNE_MPI_TIMINGS") == nullptr) return;
  std::string line = "timings: parts";
  char number[64];
  for (double seconds : outcome.part_seconds) {
    std::snprintf(number, sizeof number, " %.3f", seconds);
    line += number;
  }
  char rest[160];
  std::snprintf(rest, sizeof rest, " s, writing %.3f s, commit %.3f s, job %.3f s\n", outcome.write_seconds, commit,
                job);
  show_on_console(ConsoleStream::error, line + rest);
}

class Ranks {
 public:
  Ranks(RankJob &job, int rank, int ranks, GDALProgressFunc progress, const std::function<void()> &before_message)
      : job_(job), rank_(rank), ranks_(ranks), progress_(progress), before_message_(before_message) {}

  // With or without a first pass, a rank other than 0 waits for one decision before the writing
  // pass and one after it. Adding or dropping a decision on one side only would leave the other
  // waiting.
  int run() {
    if (!prepared()) return 1;
    const bool first_pass = job_.needs_first_pass();
    if (writer()) show(0);
    if (first_pass) {
      const JobOutcome outcome = pass(true, 0, 0.5);
      if (!writer()) {
        if (!go_on(true)) return 1;
      } else if (!decide(outcome, [&] { settlement_for_others_ = job_.settle(outcome.reports); })) {
        return 1;
      }
    }
    if (!writer()) {
      if (!first_pass && !go_on(false)) return 1;
      pass(false, 0, 0);
      if (std::getenv("DORVELUNE_MPI_TIMINGS") != nullptr) job_.report_timings(rank_);
      return receive_decision().status;
    }
    if (!first_pass && !decide({}, [] {})) return 1;
    return write_and_commit(first_pass ? 0.5 : 0);
  }

 private:
  bool writer() const { return rank_ == 0; }

  // A rank but 0, before the second pass: what rank 0 decided, the
  // settlement of the first pass and the output it opened.
  bool go_on(bool settled) {
    const Decision decision = receive_decision();
    if (decision.status != 0) return false;
    const auto [settlement, output] = unpacked(decision.payload);
    // Without a first pass the settlement arrives empty and nothing is applied.
    if (settled) job_.apply(settlement);
    job_.join_output(output);
    return true;
  }

  // Layout: an 8-byte length, the settlement, then the output, which needs no length because it
  // runs to the end. A 3-byte settlement and a 5-byte output give 16 bytes.
  static std::vector<std::byte> packed(const std::vector<std::byte> &settlement, const std::vector<std::byte> &output) {
    const std::uint64_t length = settlement.size();
    std::vector<std::byte> both(sizeof length + settlement.size() + output.size());
    std::memcpy(both.data(), &length, sizeof length);
    const auto after = std::copy(settlement.begin(), settlement.end(), both.begin() + sizeof length);
    std::copy(output.begin(), output.end(), after);
    return both;
  }

  static std::pair<std::vector<std::byte>, std::vector<std::byte>> unpacked(const std::vector<std::byte> &both) {
    std::uint64_t length = 0;
    // Too short to hold the length: both parts come back empty.
    if (both.size() < sizeof length) return {};
    std::memcpy(&length, both.data(), sizeof length);
    // Capped at the bytes that follow the length, so `middle` cannot pass the end of the buffer.
    length = std::min<std::uint64_t>(length, both.size() - sizeof length);
    const auto middle = both.begin() + static_cast<std::ptrdiff_t>(sizeof length + length);
    return {{both.begin() + sizeof length, middle}, {middle, both.end()}};
  }

  void show(double fraction) {
    if (progress_ != nullptr) progress_(fraction, nullptr, nullptr);
  }

  int refuse(const std::string &message) {
    std::fflush(stdout);
    before_message_();
    show_on_console(ConsoleStream::error, "dorvelune-geo: " + message + "\n");
    return 1;
  }

  // Every rank prepares; the lowest one that could not says why. Then,
  // with several ranks, they compare what they see of their inputs.
  bool prepared() {
    std::optional<std::string> refusal;
    try {
      failure_ = test_failure_for(rank_);
      fail_for_test(failure_, TestFailure::prepare, rank_);
      lines_ = job_.prepare();
    } catch (const std::exception &error) {
      refusal = failure_text(error, "opening the inputs", rank_);
    }
    Agreement agreement = agree(refusal);
    if (!agreement.failed && ranks_ > 1) agreement = compared();
    if (agreement.failed && writer()) refuse(agreement.message);
    return !agreement.failed;
  }

  Agreement compared() {
    InputFacts facts;
    std::optional<std::string> refusal;
    try {
      facts = job_.inputs();
    } catch (const std::exception &error) {
      refusal = failure_text(error, "reading the inputs", rank_);
    }
    Agreement agreement = agree(refusal);
    if (agreement.failed) return agreement;
    // The comparison is an exchange of every rank: a rank that cannot
    // finish it leaves the others waiting.
    try {
      return agree(disagreement(facts));
    } catch (const std::exception &error) {
      abort_job(failure_text(error, "comparing the inputs", rank_));
    }
  }

  // The rank's part, with the failure a test may ask of it at its first
  // band (or at its end, when it has no band).
  Part part(bool first_pass) {
    const LineRange range = rank_lines(lines_, ranks_, rank_, job_.line_granule());
    return [this, range, first_pass](const Emit &emit, const std::function<bool()> &stopping) {
      bool first = true, first_cells = true;
      Report report = job_.smooth(
          range, first_pass,
          [&](ResultBand band) {
            if (first) fail_for_test(failure_, TestFailure::band, rank_);
            first = false;
            if (first_cells && (band.placed() || !band.bytes.empty())) {
              first_cells = false;
              if (failure_ == TestFailure::lose) return;
              if (failure_ == TestFailure::twice) emit(band);
            }
            emit(std::move(band));
          },
          stopping);
      if (first) fail_for_test(failure_, TestFailure::band, rank_);
      return report;
    };
  }

  // One pass over every rank's lines; on rank 0, progress goes from `from`
  // over `share` of the whole as lines arrive.
  JobOutcome pass(bool first_pass, double from, double share) {
    const Place place = [this](const ResultBand &band) { job_.place(band); };
    if (!writer()) {
      run_part_and_send(part(first_pass), place);
      return {};
    }
    return run_part_and_write(
        part(first_pass),
        [this, first_pass](const ResultBand &band) {
          if (!first_pass && (band.placed() || !band.bytes.empty())) job_.write(band);
        },
        [&](long long lines) { show(from + share * static_cast<double>(lines) / lines_); },
        [this](std::uint64_t bytes) { return job_.reserve(bytes); }, place);
  }

  // Rank 0, between the passes: the parts' outcome, then `step` and the
  // opening of the output, decide whether the job goes on; the others learn
  // it. A failure is printed here.
  template <typename Step>
  bool decide(const JobOutcome &outcome, const Step &step) {
    std::string failure = outcome.failed ? outcome.message : "";
    if (!outcome.failed) {
      try {
        step();
        job_.open_output();
      } catch (const std::exception &error) {
        failure = failure_text(error, "opening the output", rank_);
      }
    }
    const bool failed = outcome.failed || !failure.empty();
    if (failed) job_.abandon();
    std::vector<std::byte> payload;
    if (!failed) payload = packed(settlement_for_others_, job_.output_for_ranks());
    send_decision({failed ? 1 : 0, payload});
    if (failed) refuse(failure);
    return !failed;
  }

  int write_and_commit(double from) {
    const Clock::time_point start = Clock::now();
    JobOutcome outcome = pass(false, from, 1 - from);
    const Clock::time_point written = Clock::now();
    if (!outcome.failed) {
      try {
        job_.commit(outcome.reports);
      } catch (const std::exception &error) {
        outcome.failed = true;
        outcome.message = failure_text(error, "completing the output", rank_);
      }
    }
    if (outcome.failed) job_.abandon();
    if (std::getenv("DORVELUNE_MPI_TIMINGS") != nullptr) job_.report_timings(rank_);
    report_timings(outcome, seconds_since(written), seconds_since(start));
    const int status = outcome.failed ? 1 : 0;
    send_decision({status, {}});
    return outcome.failed ? refuse(outcome.message) : 0;
  }

  RankJob &job_;
  int rank_;
  int ranks_;
  GDALProgressFunc progress_;
  std::function<void()> before_message_;
  TestFailure failure_ = TestFailure::none;
  // Lines of the whole raster, from prepare(); both the split among ranks and the progress
  // fraction rest on it.
  int lines_ = 0;
  // Filled by settle() after a first pass and empty otherwise; decide() packs it either way.
  std::vector<std::byte> settlement_for_others_;
};

}  // namespace

int run_ranks(RankJob &job, int rank, int ranks, GDALProgressFunc progress,
              const std::function<void()> &before_message) {
  // What the job's own ways of failing above do not catch: a rank that
  // cannot take part any more in an exchange the others wait on.
  try {
    return Ranks(job, rank, ranks, progress, before_message).run();
  } catch (const std::exception &error) {
    if (rank == 0) job.abandon();
    before_message();
    abort_job(failure_text(error, "exchanging with the other ranks", rank));
  }
}
