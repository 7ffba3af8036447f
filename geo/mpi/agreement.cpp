/*
 * Lets all ranks settle, before the main work, whether one of them failed and whether they see the
 * same inputs. Both functions are collective over MPI_COMM_WORLD: every rank must call them in the
 * same order, or the others wait forever.
 */
#include "agreement.h"

#include <mpi.h>

#include <algorithm>

namespace {
constexpr int reason_tag = 5;
}

Agreement agree(const std::optional<std::string> &failure) {
  int rank = 0, ranks = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  // A rank without a failure offers the number of ranks, which is no valid rank. With 4 ranks
  // where 1 and 3 fail, the minimum of 4, 1, 4, 3 is 1, so rank 1 reports; the reason of rank 3 is
  // dropped.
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
    // The length is not known beforehand, so the message is probed and the string sized before it
    // is received.
    MPI_Probe(lowest, reason_tag, MPI_COMM_WORLD, &status);
    int length = 0;
    MPI_Get_count(&status, MPI_CHAR, &length);
    agreement.message.resize(static_cast<std::size_t>(length));
    MPI_Recv(agreement.message.data(), length, MPI_CHAR, lowest, reason_tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  }
  return agreement;
}

namespace {

// Every field ends in a NUL, so no text in a fact may contain one.
std::string joined(const InputFacts &facts) {
  std::string text;
  for (const InputFact &fact : facts) text += fact.what + '\0' + fact.value + '\0' + (fact.shown ? "1" : "0") + '\0';
  return text;
}

}  // namespace

std::optional<std::string> disagreement(const InputFacts &mine) {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  std::string first = rank == 0 ? joined(mine) : "";
  long long length = static_cast<long long>(first.size());
  MPI_Bcast(&length, 1, MPI_LONG_LONG, 0, MPI_COMM_WORLD);
  // Every rank needs room for rank 0's text before the second broadcast fills it.
  first.resize(static_cast<std::size_t>(length));
  MPI_Bcast(first.data(), static_cast<int>(length), MPI_CHAR, 0, MPI_COMM_WORLD);
  InputFacts theirs;
  auto field = [&first](std::size_t &at) {
    const std::size_t end = std::min(first.find('\0', at), first.size());
    std::string text = first.substr(at, end - at);
    at = end + 1;
    return text;
  };
  for (std::size_t at = 0; at < first.size();) {
    InputFact fact;
    fact.what = field(at);
    fact.value = field(at);
    fact.shown = field(at) == "1";
    theirs.push_back(std::move(fact));
  }
  const std::string refusal = "the ranks do not agree on the inputs: rank " + std::to_string(rank);
  for (std::size_t k = 0; k < mine.size(); ++k) {
    if (k < theirs.size() && mine[k] == theirs[k]) continue;
    if (!mine[k].shown) return refusal + " was given other " + mine[k].what + " than rank 0";
    return refusal + " sees " + mine[k].what + " " + mine[k].value + ", rank 0 " +
           (k < theirs.size() ? theirs[k].value : "nothing");
  }
  return std::nullopt;
}
