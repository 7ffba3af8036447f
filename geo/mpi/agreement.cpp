#include "agreement.h"

#include <mpi.h>

namespace {
constexpr int reason_tag = 5;
}

Agreement agree(const std::optional<std::string> &failure) {
  int rank = 0, ranks = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  const int mine = failure ? rank : ranks;
  int lowest = ranks;
  MPI_Allreduce(&mine, &lowest, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  Agreement agreement;
  agreement.failed = lowest < ranks;
  if (!agreement.failed) return agreement;
  if (lowest == rank) {
    if (rank == 0) agreement.message = *failure;
    else
      MPI_Send(failure->data(), static_cast<int>(failure->size()), MPI_CHAR, 0, reason_tag, MPI_COMM_WORLD);
  } else if (rank == 0) {
    MPI_Status status;
    MPI_Probe(lowest, reason_tag, MPI_COMM_WORLD, &status);
    int length = 0;
    MPI_Get_count(&status, MPI_CHAR, &length);
    agreement.message.resize(static_cast<std::size_t>(length));
    MPI_Recv(agreement.message.data(), length, MPI_CHAR, lowest, reason_tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  }
  return agreement;
}
