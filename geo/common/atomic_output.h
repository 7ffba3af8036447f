// An output file written whole or not at all, and by no one else. It is
// written inside a private directory made beside it (mode 0700, a random
// name made exclusively: ".dorvelune-PID-XXXXXX"), under its own name, so
// that no other user can plant a link where GDAL opens it, and renamed over
// the final name only once complete. A failure removes the file and the
// directory; so does every signal that would end the process, once the
// front end has asked for that. A killed process (SIGKILL) leaves the
// directory with the partial file; the next run that writes the same output
// removes it once that process is gone. An existing file of the final name
// stays untouched until the new one replaces it whole; a link there is
// replaced, never followed.
#pragma once

#include <gdal.h>

#include <string>
#include <vector>

#include "gdal_support.h"

class GDALDataset;

// Refuses, before any work, an output that cannot be written so: an empty
// name, a GDAL virtual file (/vsizip/...), a directory, or something that
// is not a regular file (a device, a FIFO, a socket, or a link to one).
void check_output(const std::string &path);

class AtomicOutput {
 public:
  // GDAL's failures from `watch` on, on any thread, refuse the output.
  explicit AtomicOutput(const std::string &path, const FailureWatch &watch = FailureWatch());
  ~AtomicOutput();  // removes the temporary file unless committed
  AtomicOutput(const AtomicOutput &) = delete;
  AtomicOutput &operator=(const AtomicOutput &) = delete;

  const std::string &path() const { return path_; }
  const std::string &temporary() const { return temporary_; }
  // Renames the temporary file over the final name, unless GDAL reported a
  // failure since the watch began.
  void commit();

 private:
  std::string path_;
  std::string directory_;
  std::string temporary_;
  FailureWatch watch_;
  int slot_ = -1;
  bool committed_ = false;
};

// Every signal that would end the process (SIGHUP, SIGINT, SIGQUIT,
// SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGPROF,
// the real-time signals...) first removes every temporary file still open
// and says so on standard error (unless `quiet`), then ends the process as
// the signal would have. Signals the process was started to ignore stay
// ignored. For command-line programs: a host application keeps its own
// signal handling.
void remove_outputs_on_signals(bool quiet = false);
// Once the run has said how it ended, a signal that comes while the process
// ends (mpirun stopping the other ranks) is not reported as the reason.
void stop_reporting_signals();

// A copy of `source` in one file through `driver` (GTiff, PNG...), with
// GDAL's creation options and progress, written whole or not at all; a
// progress function that returns FALSE cancels it and leaves nothing.
void write_whole(const char *driver, GDALDataset &source, const std::string &path,
                 const std::vector<std::string> &options, GDALProgressFunc progress);
