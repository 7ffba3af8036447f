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

namespace {

std::string joined(const InputFacts &facts) {
  std::string text;
  for (const auto &[what, value] : facts) text += what + '\0' + value + '\0';
  return text;
}

}  // namespace

std::optional<std::string> disagreement(const InputFacts &mine) {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  std::string first = rank == 0 ? joined(mine) : "";
  long long length = static_cast<long long>(first.size());
  MPI_Bcast(&length, 1, MPI_LONG_LONG, 0, MPI_COMM_WORLD);
  first.resize(static_cast<std::size_t>(length));
  MPI_Bcast(first.data(), static_cast<int>(length), MPI_CHAR, 0, MPI_COMM_WORLD);
  InputFacts theirs;
  for (std::size_t at = 0; at < first.size();) {
    const std::size_t middle = first.find('\0', at), end = first.find('\0', middle + 1);
    theirs.emplace_back(first.substr(at, middle - at), first.substr(middle + 1, end - middle - 1));
    at = end + 1;
  }
  for (std::size_t k = 0; k < mine.size(); ++k) {
    const std::string &value = k < theirs.size() ? theirs[k].second : "nothing";
    if (k < theirs.size() && mine[k] == theirs[k]) continue;
    return "the ranks do not agree on the inputs: rank " + std::to_string(rank) + " sees " + mine[k].first + " " +
           mine[k].second + ", rank 0 " + value;
  }
  return std::nullopt;
}
