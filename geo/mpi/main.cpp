// dorvelune-geo-mpi: dorvelune-geo smooth across the ranks of an MPI job,
// started by mpirun or srun. The same command line, the same OUT.tif, the
// same messages as the single process.
#include <CLI/CLI.hpp>
#include <cpl_error.h>
#include <gdal.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <sstream>

#include "common/atomic_output.h"
#include "console_output.h"
#include "common/gdal_support.h"
#include "common/machine_limits.h"
#include "common/warnings.h"
#include "agreement.h"
#include "mpi_session.h"
#include "rank_failure.h"
#include "smooth/smooth_command.h"
#include "smooth_ranks.h"

namespace {

// Every rank reads its own command line (an MPMD launch gives each its
// own), and the ranks learn whether every one could: a rank that ends here
// alone would leave the others waiting for it. Rank 0 answers its own
// command line as one process would, and tells of another rank's once.
bool command_line_agreed(CLI::App &app, int argc, char **argv, int rank, int &status) {
  std::optional<std::string> refusal;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    std::ostringstream elsewhere;
    status = (rank == 0 ? app.exit(error) : app.exit(error, elsewhere, elsewhere)) == 0 ? 0 : 1;
    refusal = "rank " + std::to_string(rank) +
              (status == 0 ? " asks for the help" : " refuses it: " + std::string(error.what()));
  }
  const Agreement agreement = agree(refusal);
  if (!agreement.failed) return true;
  if (!refusal) {
    status = 1;
    if (rank == 0) std::fprintf(stderr, "dorvelune-geo: the ranks do not agree on the command line: %s\n",
                                agreement.message.c_str());
  }
  return false;
}

int run(const MpiSession &mpi, int argc, char **argv) {
  CLI::App app{"dorvelune-geo smooth across the ranks of an MPI job: each rank smooths its own band of\n"
               "lines on every core of its node, and rank 0 writes the one OUT.tif.",
               "dorvelune-geo-mpi"};
  app.failure_message([](const CLI::App *, const CLI::Error &error) {
    return "dorvelune-geo: " + std::string(error.what()) + "\nRun with --help for more information.\n";
  });
  app.footer(
      "Start it with mpirun -q --bind-to none -np K, or srun. For tests only, DORVELUNE_MPI_TEST_FAILURE=RANK:WHEN\n"
      "makes one rank fail on purpose: WHEN is prepare, band (at its first band), kill (SIGKILL there),\n"
      "memory (an allocation fails there), twice (its first band handed over twice) or lose (never handed over).");
  app.require_subcommand(1);
  bool quiet = false;
  app.add_flag("-q,--quiet", quiet, "No progress reports");
  const SmoothCommand smooth(app);
  for (CLI::App *command : app.get_subcommands({})) command->add_flag("-q,--quiet", quiet, "No progress reports");
  int status = 1;
  if (!command_line_agreed(app, argc, argv, mpi.rank(), status)) return status;

  // Every rank reads the same files: rank 0 alone reports GDAL's warnings
  // and the signal that stops the job.
  remove_outputs_on_signals(mpi.rank() != 0);
  set_warning_handler(print_message);
  set_console_handler(print_console_text);
  abort_job_on_gdal_fatal(mpi.rank());
  start_gdal();
  if (mpi.rank() != 0) quiet_gdal_warnings();
  {
    SmoothOptions options = smooth.options();
    options.quiet = quiet;
    SmoothRanks job(options);
    status = run_ranks(job, mpi.rank(), mpi.ranks(), quiet ? nullptr : smooth_progress, [] {
      stop_reporting_signals();
      if (progress_mid_line()) std::fputc('\n', stderr);
    });
  }
  stop_reporting_signals();
  GDALDestroy();
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  // Before MPI starts its own threads, which take their arenas and stacks too.
  fit_address_space_limit();
  MpiSession mpi(argc, argv);
  // The job's own failures end in run_ranks; this is for what comes before.
  try {
    return run(mpi, argc, argv);
  } catch (const std::exception &error) {
    abort_job(failure_text(error, "reading its command line", mpi.rank()));
  }
}
