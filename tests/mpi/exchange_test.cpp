// The rank layer under mpirun on made-up bands: every line reaches rank 0
// once and right, for any split; any failure ends the job with one message,
// and no rank waits for ever.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "mpi_run.h"

namespace {

namespace fs = std::filesystem;

// Runs the exchange_check program under mpirun and compares its exit status and both console
// streams, whole, with what each case expects. The fixture gives each test a scratch directory,
// where run_mpi keeps the console files until it has read them back. One parameterised suite
// varies the split of the lines and expects success; the other makes a rank or the writer fail and
// expects a single message, or none after a kill.
class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    // Parameterised tests have slashes in their suite and test names, which would turn one
    // directory name into nested ones.
    for (char &c : name)
      if (c == '/') c = '_';
    // The console files have fixed names, so the process id and the test name keep tests running
    // side by side from overwriting each other's.
    scratch = fs::temp_directory_path() / ("dorvelune-mpi-" + std::to_string(::getpid()) + "-" + name);
    fs::create_directories(scratch);
  }
  void TearDown() override { fs::remove_all(scratch); }
  fs::path scratch;
};

struct Split {
  int ranks, lines, columns, band_lines;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const Split &s, std::ostream *os) {
  *os << s.lines << " lines on " << s.ranks << " ranks, bands of " << s.band_lines;
}

class ExchangeSplits : public Exchange, public ::testing::WithParamInterface<Split> {};

TEST_P(ExchangeSplits, EveryLineReachesTheWriterOnceAndRight) {
  const Split &s = GetParam();
  const MpiOutcome run =
      run_mpi(s.ranks, {EXCHANGE_CHECK, std::to_string(s.lines), std::to_string(s.columns), std::to_string(s.band_lines)},
              scratch);
  // A job that hangs is killed after a minute and leaves status -1, so this also catches a rank
  // that waits for ever.
  EXPECT_EQ(run.status, 0) << run.err;
  // The line count is the sum of the ranks' reports, and a rank without lines still reports: 3
  // lines on 5 ranks give "3 lines from 5 ranks".
  EXPECT_EQ(run.out, std::to_string(s.lines) + " lines from " + std::to_string(s.ranks) + " ranks\n");
  EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(Splits, ExchangeSplits,
                         ::testing::Values(Split{1, 40, 5, 4}, Split{2, 40, 5, 4}, Split{3, 41, 3, 7},
                                           Split{5, 2000, 300, 1},  // many bands, each rank far ahead of rank 0
                                           Split{5, 3, 4, 2}));     // more ranks than lines

struct Failure {
  const char *name;
  int ranks;
  int lines;
  std::string variable;  // DORVELUNE_MPI_TEST_FAILURE
  // -1 lies in no band, so the write never fails by itself.
  int fail_at_line;      // the writer fails on the band holding it
  int status;
  std::string err;
};

void PrintTo(const Failure &f, std::ostream *os) { *os << f.name; }

class ExchangeFailures : public Exchange, public ::testing::WithParamInterface<Failure> {};

TEST_P(ExchangeFailures, EndTheJobWithOneMessage) {
  const Failure &f = GetParam();
  std::vector<std::pair<std::string, std::string>> environment;
  if (!f.variable.empty()) environment.emplace_back("DORVELUNE_MPI_TEST_FAILURE", f.variable);
  // Bands of one line make the failing write hit exactly the line asked for, after many others may
  // have been sent.
  const MpiOutcome run = run_mpi(
      f.ranks, {EXCHANGE_CHECK, std::to_string(f.lines), "50", "1", std::to_string(f.fail_at_line)}, scratch, environment);
  EXPECT_EQ(run.status, f.status) << run.err;
  // The program prints only at the end of commit, so text here would mean that a failed job had
  // committed.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, f.err);
}

const std::string on_purpose = " failed on purpose (DORVELUNE_MPI_TEST_FAILURE)\n";

INSTANTIATE_TEST_SUITE_P(
    Failures, ExchangeFailures,
    ::testing::Values(
        Failure{"RankPreparing", 3, 600, "1:prepare", -1, 1, "dorvelune-geo: rank 1" + on_purpose},
        Failure{"WriterPreparing", 3, 600, "0:prepare", -1, 1, "dorvelune-geo: rank 0" + on_purpose},
        Failure{"RankAtItsFirstBand", 3, 600, "2:band", -1, 1, "dorvelune-geo: rank 2" + on_purpose},
        Failure{"WriterAtItsFirstBand", 5, 600, "0:band", -1, 1, "dorvelune-geo: rank 0" + on_purpose},
        Failure{"RankWithoutLines", 5, 3, "4:band", -1, 1, "dorvelune-geo: rank 4" + on_purpose},
        Failure{"WriteOfAnotherRanksBand", 3, 600, "", 450, 1, "dorvelune-geo: cannot write line 450\n"},
        Failure{"WriteOfItsOwnBand", 3, 600, "", 10, 1, "dorvelune-geo: cannot write line 10\n"},
        // mpirun reports a rank killed by a signal as 128 + the signal.
        Failure{"RankKilled", 3, 600, "1:kill", -1, 128 + 9, ""},
        Failure{"WriterKilled", 3, 600, "0:kill", -1, 128 + 9, ""},
        Failure{"UnreadableRequest", 2, 600, "one:band", -1, 1,
                "dorvelune-geo: DORVELUNE_MPI_TEST_FAILURE must be RANK:prepare, RANK:band, RANK:kill, RANK:memory, RANK:twice or RANK:lose, not "
                "\"one:band\"\n"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
