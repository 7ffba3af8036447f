// dorvelune-geo-mpi: dorvelune-geo smooth across the ranks of an MPI job,
// started by mpirun or srun. The same command line, the same OUT.tif, the
// same messages as the single process.
#include <CLI/CLI.hpp>
#include <cpl_error.h>
#include <gdal.h>

#include <cstdio>
#include <sstream>

#include "common/atomic_output.h"
#include "common/gdal_support.h"
#include "mpi_session.h"
#include "smooth/smooth_command.h"
#include "smooth_ranks.h"

int main(int argc, char **argv) {
  MpiSession mpi(argc, argv);
  CLI::App app{"dorvelune-geo smooth across the ranks of an MPI job: each rank smooths its own band of\n"
               "lines on every core of its node, and rank 0 writes the one OUT.tif.",
               "dorvelune-geo-mpi"};
  app.failure_message([](const CLI::App *, const CLI::Error &error) {
    return "dorvelune-geo: " + std::string(error.what()) + "\nRun with --help for more information.\n";
  });
  app.footer(
      "Start it with mpirun -q --bind-to none -np K, or srun. For tests only, DORVELUNE_MPI_TEST_FAILURE=RANK:WHEN\n"
      "makes one rank fail on purpose: WHEN is prepare, band (at its first band), kill (SIGKILL there),\n"
      "twice (its first band handed over twice) or lose (never handed over).");
  app.require_subcommand(1);
  bool quiet = false;
  app.add_flag("-q,--quiet", quiet, "No progress reports");
  const SmoothCommand smooth(app);
  for (CLI::App *command : app.get_subcommands({})) command->add_flag("-q,--quiet", quiet, "No progress reports");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    // Every rank reads the same command line; rank 0 alone answers it.
    std::ostringstream elsewhere;
    const int status = mpi.rank() == 0 ? app.exit(error) : app.exit(error, elsewhere, elsewhere);
    return status == 0 ? 0 : 1;
  }

  // Every rank reads the same files: rank 0 alone reports GDAL's warnings
  // and the signal that stops the job.
  remove_outputs_on_signals(mpi.rank() != 0);
  start_gdal();
  if (mpi.rank() != 0) quiet_gdal_warnings();
  int status = 1;
  {
    SmoothOptions options = smooth.options();
    options.quiet = quiet;
    SmoothRanks job(options);
    status = run_ranks(job, mpi.rank(), mpi.ranks(), quiet ? nullptr : smooth_progress, [] {
      stop_reporting_signals();
      if (smooth_progress_mid_line()) std::fputc('\n', stderr);
    });
  }
  stop_reporting_signals();
  GDALDestroy();
  return status;
}
