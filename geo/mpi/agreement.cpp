/*
 * Lets the ranks of an MPI job settle whether they can go on together. agree() reduces the
 * failures to the lowest failing rank and brings that rank's reason to rank 0. disagreement()
 * broadcasts rank 0's facts as bytes and compares them on each rank with its own; its result has
 * the type that agree() takes. option_facts() turns the command line into such facts. agree() and
 * disagreement() are collective: if one rank skips a call or makes them in another order, the
 * others wait or read the wrong data.
 */
#include "agreement.h"

#include <mpi.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace {
// Must differ from the tags in band_exchange.cpp, which use 1 to 4, 6 and 7 on the same
// communicator.
constexpr int reason_tag = 5;
}

Agreement agree(const std::optional<std::string> &failure) {
  int rank = 0, ranks = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  // The number of ranks stands for "no failure", being above any rank, so the minimum equals it
  // only when nobody failed. With 4 ranks of which 1 and 3 fail, the values are 4, 1, 4, 3 and the
  // lowest is 1.
  const int mine = failure ? rank : ranks;
  int lowest = ranks;
  MPI_Allreduce(&mine, &lowest, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  Agreement agreement;
  agreement.failed = lowest < ranks;
  if (!agreement.failed) return agreement;
  // Only a rank that failed offered its own number, so `failure` holds a text here. Other failing
  // ranks send nothing, as rank 0 waits for one message.
  if (lowest == rank) {
    if (rank == 0) agreement.message = *failure;
    else
      MPI_Send(failure->data(), static_cast<int>(failure->size()), MPI_CHAR, 0, reason_tag, MPI_COMM_WORLD);
  } else if (rank == 0) {
    MPI_Status status;
    // The length is not known beforehand: the probe waits for the message without taking it, so
    // that the string can be sized before the receive.
    MPI_Probe(lowest, reason_tag, MPI_COMM_WORLD, &status);
    int length = 0;
    MPI_Get_count(&status, MPI_CHAR, &length);
    agreement.message.resize(static_cast<std::size_t>(length));
    MPI_Recv(agreement.message.data(), length, MPI_CHAR, lowest, reason_tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  }
  return agreement;
}

namespace {

// The facts as bytes: each field after its length, so that any text goes.
void put_text(std::string &out, const std::string &text) {
  // The length goes out as the raw 8 bytes of this machine, so the ranks must share a byte order.
  // "-n" takes 8 + 2 = 10 bytes.
  const std::uint64_t length = text.size();
  out.append(reinterpret_cast<const char *>(&length), sizeof length);
  out += text;
}

// Reads one text at `at` and moves past it, or returns nothing when the bytes run out. `at` must
// not exceed in.size(), or the unsigned subtraction wraps.
std::optional<std::string> take_text(const std::string &in, std::size_t &at) {
  std::uint64_t length = 0;
  if (in.size() - at < sizeof length) return std::nullopt;
  std::memcpy(&length, in.data() + at, sizeof length);
  at += sizeof length;
  // Compared with what is left rather than as at + length, which a huge length could overflow.
  if (in.size() - at < length) return std::nullopt;
  std::string text = in.substr(at, length);
  at += length;
  return text;
}

// Three texts for each fact, kind, what and value; split() reads them back in this order.
std::string joined(const InputFacts &facts) {
  std::string bytes;
  for (const InputFact &fact : facts) {
    put_text(bytes, std::string(1, static_cast<char>(fact.kind)));
    put_text(bytes, fact.what);
    put_text(bytes, fact.value);
  }
  return bytes;
}

InputFacts split(const std::string &bytes) {
  InputFacts facts;
  for (std::size_t at = 0; at < bytes.size();) {
    // The declarators are initialised from left to right, which the order of the texts depends on.
    const std::optional<std::string> kind = take_text(bytes, at), what = take_text(bytes, at),
                                     value = take_text(bytes, at);
    // Bytes cut short end the list here; the facts read before them are kept.
    if (!kind || kind->size() != 1 || !what || !value) break;
    facts.push_back({*what, *value, static_cast<InputFact::Kind>((*kind)[0])});
  }
  return facts;
}

// Rank 0's facts, on every rank.
InputFacts first_rank_facts(const InputFacts &mine, int rank) {
  std::string bytes = rank == 0 ? joined(mine) : "";
  // A broadcast needs the same count on each rank, so the length travels first and the others make
  // room for the bytes.
  long long length = static_cast<long long>(bytes.size());
  MPI_Bcast(&length, 1, MPI_LONG_LONG, 0, MPI_COMM_WORLD);
  bytes.resize(static_cast<std::size_t>(length));
  MPI_Bcast(bytes.data(), static_cast<int>(length), MPI_CHAR, 0, MPI_COMM_WORLD);
  return split(bytes);
}

// Expects two facts of the same kind and name. For `given` the value already holds the option:
// "was given -n 5, rank 0 -n 7".
std::string difference(const InputFact &mine, const InputFact &theirs) {
  switch (mine.kind) {
    case InputFact::Kind::seen: return "sees " + mine.what + " " + mine.value + ", rank 0 " + theirs.value;
    case InputFact::Kind::given: return "was given " + mine.value + ", rank 0 " + theirs.value;
    case InputFact::Kind::contents: return "sees other contents in " + mine.what + " than rank 0";
  }
  return "was given other inputs than rank 0";
}

}  // namespace

// Rank 0 compares its facts with its own copy and finds no difference, so a refusal comes from
// another rank.
std::optional<std::string> disagreement(const InputFacts &mine) {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  const InputFacts theirs = first_rank_facts(mine, rank);
  const std::string refusal = "the ranks do not agree on the inputs: rank " + std::to_string(rank) + " ";
  // Up to the longer list, so that a missing fact counts as a difference too.
  for (std::size_t k = 0; k < std::max(mine.size(), theirs.size()); ++k) {
    if (k < mine.size() && k < theirs.size() && mine[k] == theirs[k]) continue;
    // The jobs list the same facts in the same order, the files they read
    // before each file's own: facts of another kind or name are not met
    // unless one rank's facts were cut short.
    if (k >= mine.size() || k >= theirs.size() || mine[k].kind != theirs[k].kind || mine[k].what != theirs[k].what)
      return refusal + "was given other inputs than rank 0";
    return refusal + difference(mine[k], theirs[k]);
  }
  return std::nullopt;
}

namespace {

// The shortest text that reads back as the same double.
std::string number(double value) {
  // The shortest form of a double takes at most 24 characters. to_chars writes no terminating
  // zero, hence the string from two pointers.
  char text[40];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

InputFact given(const std::string &option, const std::string &value) {
  return {option, option + " " + value, InputFact::Kind::given};
}

// An absent option still yields a fact, such as "no --rivers", so the lists keep the same length
// and their entries stay in step.
InputFact given_if(bool present, const std::string &option, const std::string &value = "") {
  if (!present) return {option, "no " + option, InputFact::Kind::given};
  return {option, value.empty() ? option : option + " " + value, InputFact::Kind::given};
}

// Without a default: a format added is a warning here.

std::string format_name(OutputFormat format) {
  switch (format) {
    case OutputFormat::gtiff: return "GTiff";
    case OutputFormat::cog: return "COG";
  }
  return "another format";
}

}  // namespace

InputFacts option_facts(const SmoothOptions &options) {
  // Every member by name: an option added to SmoothOptions stops this
  // binding from compiling until it is listed below, or among those that
  // change no cell.
  const auto &[dem, channel, channel_chosen, out, n, rivers, layer, buffer, all_touched, mask, mask_code, import_cells,
               bits, scale, nodata_replacement, rounding, clamp, format, creation, threads, band_lines, quiet] =
      options;
  static_cast<void>(threads), static_cast<void>(band_lines), static_cast<void>(quiet);  // their own on each rank
  static_cast<void>(channel_chosen);  // only whether a warning is said
  std::string co;
  // The first --co is added by given_if below: A=1 and B=2 become "--co A=1 --co B=2". The order
  // counts, so the same options in another order are a difference.
  for (const std::string &option : creation) co += (co.empty() ? "" : " --co ") + option;
  // disagreement() stops at the first difference, so this order decides which option the user is
  // told about. Paths are compared as text: two spellings of one file differ.
  return {
      given("DEM.tif", dem),
      given("-b", std::to_string(channel)),
      given("OUT.tif", out),
      given("-n", std::to_string(n)),
      given_if(!rivers.empty(), "--rivers", rivers),
      given_if(!layer.empty(), "--layer", layer),
      given("--buffer", number(buffer)),
      given_if(all_touched, "--all-touched"),
      given_if(!mask.empty(), "--mask", mask),
      given("--mask-code", std::to_string(mask_code)),
      {"import's cells",
       import_cells ? "--bits, --scale or --nodata-value" : "none of --bits, --scale and --nodata-value",
       InputFact::Kind::given},
      given("--bits", std::to_string(bits)),
      given("--scale", number(scale)),
      given_if(nodata_replacement.has_value(), "--nodata-value", nodata_replacement ? number(*nodata_replacement) : ""),
      given("--rounding", ::rounding_name(rounding)),
      given_if(clamp, "--clamp"),
      given("--of", format_name(format)),
      given_if(!creation.empty(), "--co", co),
  };
}
