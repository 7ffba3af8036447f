// An output file written whole or not at all, and by no one else. It is
// written inside a private directory made beside it (private_directory.h:
// mode 0700, a random name made exclusively, ".dorvelune-PID-START-XXXXXX"),
// under its own name, so that no other user can plant a link where GDAL
// opens it, and renamed over the final name only once complete. A failure
// removes the directory with whatever GDAL wrote in it; so does every signal
// that would end the process, once the front end has asked for that. A
// killed process (SIGKILL) leaves the directory; the next run that writes
// beside it removes every private directory whose process no longer runs.
// An existing file of the final name stays untouched until the new one
// replaces it whole; a link there is replaced, never followed. On Windows
// the same, with MoveFileExW's replacement for the rename, and Ctrl-C,
// Ctrl-Break and the console's closing for the signals. What moves and
// what is put back is decided once (atomic_output.cpp); the calls beneath
// are each system's (file_moves.h, stop_handlers.h).
#pragma once

#include <gdal.h>

#include <memory>
#include <string>
#include <vector>

#include "gdal_support.h"
#include "private_directory.h"

class GDALDataset;

// Refuses, before any work, an output that cannot be written so: an empty
// name, a GDAL virtual file (/vsizip/...), a directory, or something that
// is not a regular file (a device, a FIFO, a socket, or a link to one).
void check_output(const std::string &path);

class AtomicOutput {
 public:
  // GDAL's failures from `watch` on, on any thread, refuse the output.
  explicit AtomicOutput(const std::string &path, const FailureWatch &watch = FailureWatch());
  ~AtomicOutput();  // removes the private directory with whatever is left in it
  AtomicOutput(const AtomicOutput &) = delete;
  AtomicOutput &operator=(const AtomicOutput &) = delete;

  const std::string &path() const { return path_; }
  // The files GDAL writes beside the output never replace one of these
  // (a DEM's world file, for an output of the DEM's name but its extension).
  void keep_clear_of(const std::vector<std::string> &inputs) { inputs_ = inputs; }
  const std::string &temporary() const { return temporary_; }
  // Renames the temporary file over the final name, unless GDAL reported a
  // failure since the watch began, and the files GDAL wrote beside it that
  // are named after it (a world file, an .aux.xml) beside the final name:
  // all of them or none, a signal held until they are in place.
  void commit();

 private:
  struct Move {
    std::string from, to;
    std::string previous;   // the file that `to` was, kept until all are moved
    bool replaced = false;  // `to` was a file that could not be kept
  };
  void move_into_place(std::vector<Move> &moves);
  void put_back(const std::vector<Move> &moves, std::size_t moved);

  std::string path_;
  std::string name_;
  std::unique_ptr<PrivateDirectory> directory_;
  std::string temporary_;
  FailureWatch watch_;
  std::vector<std::string> inputs_;
  int registered_ = -1;  // what the stop handlers hold of the private directory
};

// Every signal that would end the process (SIGHUP, SIGINT, SIGQUIT,
// SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGPROF,
// the real-time signals...) first removes every private directory still
// open, with all it holds, and says so on standard error (unless `quiet`),
// then ends the process as the signal would have. One that comes while a
// directory is made or removed, or an output moved into place, waits until
// that is done. Signals the process was started to ignore stay
// ignored. For command-line programs: a host application keeps its own
// signal handling.
void remove_outputs_on_signals(bool quiet = false);
// Once the run has said how it ended, a signal that comes while the process
// ends (mpirun stopping the other ranks) is not reported as the reason.
void stop_reporting_signals();

// Every private directory still open removed at once, as on a signal, for
// a process that ends where it is. Allocates nothing.
void remove_outputs_now() noexcept;
// Ends the process at once with status 1 after "dorvelune-geo: REASON",
// every private directory still open removed first as on a signal: for a
// failure the process cannot return from (GDAL's allocator's). Allocates
// nothing.
[[noreturn]] void end_now(const char *reason) noexcept;

// For the tests of what a stop leaves: when DORVELUNE_GEO_TEST_STOP names
// `point`, the process stops itself (SIGSTOP) the first time it passes
// there, for the test to signal it at a known moment and then continue it.
// When it names `point` followed by "-held", the process, once continued,
// waits there for a signal to end it: mpirun continues its ranks some time
// before it passes a signal on.
void stop_point(const char *point);

// A copy of `source` in one file through `driver` (GTiff, PNG...), with
// GDAL's creation options and progress, written whole or not at all; a
// progress function that returns FALSE cancels it and leaves nothing.
void write_whole(const char *driver, GDALDataset &source, const std::string &path,
                 const std::vector<std::string> &options, GDALProgressFunc progress);
