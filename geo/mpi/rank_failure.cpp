#include "rank_failure.h"

#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "common/atomic_output.h"
#include "common/machine_limits.h"

std::string failure_text(const std::exception &error, const std::string &doing, int rank) {
  if (dynamic_cast<const std::bad_alloc *>(&error) != nullptr)
    return "out of memory while " + doing + " on rank " + std::to_string(rank);
  return reason_of(error);
}

void abort_job(const std::string &message) {
  stop_reporting_signals();
  std::fflush(stdout);
  std::fprintf(stderr, "dorvelune-geo: %s\n", message.c_str());
  std::fflush(stderr);
  MPI_Abort(MPI_COMM_WORLD, 1);
  std::_Exit(1);  // MPI_Abort does not return; should it, the rank ends all the same
}
