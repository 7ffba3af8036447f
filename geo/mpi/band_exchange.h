// How the ranks of a job get their bands to the one rank that writes: every
// rank smooths its own lines on a thread of its own; its main thread, the
// only one that calls MPI, passes each finished band on. Rank 0 writes its
// own bands and those the other ranks send, in whatever order they come:
// each band says where its lines go.
//
// Flow control: a rank sends a band with a synchronous send and hands over
// the next only when rank 0 has taken it, so a rank holds its queue, the
// band being sent and the band being smoothed, and rank 0 one band received
// at a time, however many ranks there are and however far ahead they run.
//
// Failures: a part that fails, or a write that fails, stops the job. Rank 0
// tells every rank to stop; each stops smoothing at its next band, and rank 0
// goes on taking (and dropping) what is still on its way until every rank
// has said how its part ended. Nobody waits for a band that will not come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "result_band.h"

// How one rank's part of the job ended.
struct PartOutcome {
  enum Status : int { done = 0, failed = 1, stopped = 2 };
  Status status = done;
  std::string message;            // why it failed
  std::vector<std::byte> report;  // what the part counted, for rank 0 to combine
  double seconds = 0;             // how long the part took, for the benchmark
};

// A rank's part: smooths its lines, handing every finished band in order to
// `emit`, which throws JobStopped once the job is being stopped (`stopping`
// says so sooner); returns the part's report. Runs on a thread of its own
// and never calls MPI.
using Emit = std::function<void(ResultBand)>;
using Part = std::function<std::vector<std::byte>(const Emit &emit, const std::function<bool()> &stopping)>;

// A band of compressed tiles is placed in the output by the rank that made
// it: rank 0 hands out where (`reserve`: the offset of so many bytes, past
// all those handed out), and the rank writes the bytes there (`place`, with
// the band's offset set; throws on failure). Only their sizes and offset
// then go to rank 0.
using Reserve = std::function<std::uint64_t(std::uint64_t bytes)>;
using Place = std::function<void(const ResultBand &band)>;

// On every rank but 0: runs the part and sends its bands and then its
// outcome to rank 0. A band that cannot be placed fails the part.
void run_part_and_send(const Part &part, const Place &place);

struct JobOutcome {
  bool failed = false;
  std::string message;                          // the first failure rank 0 learnt of
  std::vector<std::vector<std::byte>> reports;  // by rank, when no part failed
  std::vector<double> part_seconds;             // by rank
  double write_seconds = 0;                     // in `write`, on rank 0
};

// On rank 0: runs its own part and writes every band of every rank, until
// every rank has told how its part ended. `write` throws on failure;
// `written` is told the lines written so far after each band.
JobOutcome run_part_and_write(const Part &part, const std::function<void(const ResultBand &)> &write,
                              const std::function<void(long long lines)> &written, const Reserve &reserve,
                              const Place &place);

// Rank 0 tells the others what it decided once every part has ended: a
// status (0: go on; otherwise the job's exit status) and what they need to
// go on with. They wait for it.
struct Decision {
  int status = 1;
  std::vector<std::byte> payload;
};
void send_decision(const Decision &decision);
Decision receive_decision();
