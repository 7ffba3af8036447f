// Runs a program under mpirun as a user would, with what OpenMPI needs in
// a test: CI runs as root; more ranks than cores; no single-copy transfers
// between ranks, which containers without ptrace permission refuse. A job
// that has not ended after a minute is killed and reported as hung.
//
// Under AddressSanitizer the ranks do not look for leaks: OpenMPI leaves
// its own allocations behind at exit, in plugins it has already unloaded,
// where no suppression by name can reach them.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "process.h"

struct MpiOutcome {
  int status = -1;  // the exit status of mpirun; -1 when the job hung
  std::string out;
  std::string err;
};

inline std::string text_of(const std::filesystem::path &path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `args` with its console streams in `scratch`, a directory of the
// test's own, and `environment` added to the test's. The job is a process
// group of its own, so that a hung one goes with every process it started.
// With `address_space_limit` (bytes), the job runs under ulimit -v.
inline MpiOutcome run_program(std::vector<std::string> args, const std::filesystem::path &scratch,
                              const std::vector<std::pair<std::string, std::string>> &environment = {},
                              long address_space_limit = 0) {
  const std::filesystem::path out = scratch / "console-stdout.txt", err = scratch / "console-stderr.txt";
  process::Spawn spawn;
  spawn.args = std::move(args);
  spawn.in = process::Stream::file("/dev/null");
  spawn.out = process::Stream::file(out);
  spawn.err = process::Stream::file(err);
  spawn.environment = {{"OMPI_ALLOW_RUN_AS_ROOT", "1"},
                       {"OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1"},
                       {"OMPI_MCA_btl_vader_single_copy_mechanism", "none"},
                       {"ASAN_OPTIONS", "detect_leaks=0"}};
  spawn.environment.insert(spawn.environment.end(), environment.begin(), environment.end());
  spawn.group = process::Group::process_group;
  spawn.timeout = std::chrono::minutes(1);
  spawn.address_space_limit = address_space_limit;
  const process::Exit exit = process::run(spawn);
  MpiOutcome outcome;
  if (!exit.timed_out) outcome.status = exit.exited() ? exit.status : 128 + exit.signal;
  outcome.out = text_of(out);
  outcome.err = text_of(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return outcome;
}

// `program` as the ranks of a job under mpirun.
inline std::vector<std::string> under_mpirun(int ranks, const std::vector<std::string> &program) {
  std::vector<std::string> args = {DORVELUNE_MPIEXEC, "-q", "--oversubscribe", "--bind-to", "none", "-np",
                                   std::to_string(ranks)};
  args.insert(args.end(), program.begin(), program.end());
  return args;
}

inline MpiOutcome run_mpi(int ranks, const std::vector<std::string> &program, const std::filesystem::path &scratch,
                          const std::vector<std::pair<std::string, std::string>> &environment = {}) {
  return run_program(under_mpirun(ranks, program), scratch, environment);
}
