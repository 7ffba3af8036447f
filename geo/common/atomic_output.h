// An output file written whole or not at all. It is written under a
// temporary name beside its final one, "NAME.incomplete-PID", and renamed
// over the final name only once complete: a failure removes it, and so does
// an interruption (SIGINT, SIGTERM) once the front end has asked for that;
// a killed process leaves at most the temporary file, whose name says what
// it is. An existing file of the final name stays untouched until the new
// one replaces it whole.
#pragma once

#include <gdal.h>

#include <string>
#include <vector>

class GDALDataset;

class AtomicOutput {
 public:
  explicit AtomicOutput(const std::string &path);
  ~AtomicOutput();  // removes the temporary file unless committed
  AtomicOutput(const AtomicOutput &) = delete;
  AtomicOutput &operator=(const AtomicOutput &) = delete;

  const std::string &path() const { return path_; }
  const std::string &temporary() const { return temporary_; }
  // Renames the temporary file over the final name.
  void commit();

 private:
  std::string path_;
  std::string temporary_;
  int slot_;
  bool committed_ = false;
};

// SIGINT and SIGTERM remove every temporary file still open, then end the
// process as the signal would have. For command-line programs: a host
// application keeps its own signal handling.
void remove_outputs_on_interrupt();

// A copy of `source` in one file through `driver` (GTiff, PNG...), with
// GDAL's creation options and progress, written whole or not at all; a
// progress function that returns FALSE cancels it and leaves nothing.
void write_whole(const char *driver, GDALDataset &source, const std::string &path,
                 const std::vector<std::string> &options, GDALProgressFunc progress);
