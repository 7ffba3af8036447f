#include "rank_failure.h"

#include <mpi.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/atomic_output.h"
#include "common/gdal_support.h"
#include "common/machine_limits.h"

std::string failure_text(const std::exception &error, const std::string &doing, int rank) {
  if (dynamic_cast<const std::bad_alloc *>(&error) != nullptr)
    return "out of memory while " + doing + " on rank " + std::to_string(rank);
  return reason_of(error);
}

void abort_job(const std::string &message) { abort_job(message.c_str()); }

void abort_job(const char *message) {
  stop_reporting_signals();
  std::fflush(stdout);
  std::fprintf(stderr, "dorvelune-geo: %s\n", message);
  std::fflush(stderr);
  MPI_Abort(MPI_COMM_WORLD, 1);
  std::_Exit(1);  // MPI_Abort does not return; should it, the rank ends all the same
}

namespace {

int fatal_rank = 0;

// In fixed storage: memory has run out.
void end_job_on_gdal_fatal(const char *reason) {
  // The first thread here ends the job; the others wait for that.
  static std::atomic<bool> ended{false};
  if (ended.exchange(true))
    for (;;) pause();
  static char line[600];
  if (std::strcmp(reason, "not enough memory") == 0)
    std::snprintf(line, sizeof line, "out of memory on rank %d", fatal_rank);
  else
    std::snprintf(line, sizeof line, "%s on rank %d", reason, fatal_rank);
  // The rank's temporary output, before MPI ends this process.
  remove_outputs_now();
  abort_job(line);
}

void end_job_without_memory() { end_job_on_gdal_fatal("not enough memory"); }

}  // namespace

void abort_job_on_gdal_fatal(int rank) {
  fatal_rank = rank;
  on_gdal_fatal(end_job_on_gdal_fatal);
  std::set_new_handler(end_job_without_memory);
}
