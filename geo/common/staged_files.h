// Files that belong together (a site's raster, its ENVI header and its
// descriptive file) replaced all or none, even when the process is killed.
// Each is first written under its final name inside a private directory
// beside them, "LABEL.incomplete-PID-XXXXXX" made by mkdtemp: no one else
// can create, replace or redirect a name in it (whoever may read the site
// may read it). commit(), with every signal
// held back, refuses a final name that cannot be replaced (a directory),
// then writes and syncs the replacement record that names the files (the
// commit point, see fileset.h), moves them over their final names, and
// removes the record and the directory. Until the record is whole the
// previous set stays whole; from then on the new set is decided, and a run
// that finds the record after a kill finishes the moves (recover_site, and
// the program's dialogue). A failure before the record removes the private
// directory, and so does an interruption once the front end has asked for
// that. On Windows the same, the record flushed by FlushFileBuffers, the
// files moved by MoveFileExW, and Ctrl-C or the console's closing for the
// signals. The order of the steps is decided once (staged_files.cpp); the
// calls beneath are each system's (file_moves.h, stop_handlers.h).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "file_identity.h"
#include "stop_handlers.h"

class StagedFiles {
 public:
  // The private directory is made in `directory`, which must exist.
  StagedFiles(const std::filesystem::path &directory, const std::string &label);
  ~StagedFiles();  // removes the private directory unless the new set is decided
  StagedFiles(const StagedFiles &) = delete;
  StagedFiles &operator=(const StagedFiles &) = delete;

  // Where to write the file that `final_path`, a file of the directory, will be.
  std::filesystem::path stage(const std::filesystem::path &final_path);
  const std::filesystem::path &staging() const { return staging_; }
  // Moves every staged file over its final name.
  void commit();

 private:
  struct Staged {
    std::filesystem::path staged;
    std::filesystem::path final_path;
    FileIdentity identity;  // the staged file, to know it again under its final name
  };
  void check_replaceable();
  void write_record();
  void move_into_place();
  void step_done();
  void remove_staging();

  std::filesystem::path directory_;
  std::filesystem::path staging_;
  std::vector<Staged> files_;
  int steps_ = 0;
  bool decided_ = false;
  StagingStops stops_;
};

// Before a site's files are read or replaced: every replacement whose record
// is whole is finished, and the private directories of runs that no longer
// run (this user's, without a whole record) are removed. Refuses when a
// decided replacement cannot be finished.
void recover_site(const std::filesystem::path &site);

// For the tests that kill a commit at every step: called after each step
// of every commit (the record all but its last byte, the record whole and
// synced, each file moved, the record removed, the directory removed),
// numbered from 1. The programs set none.
using CommitStepHook = void (*)(int step);
void set_commit_step_hook(CommitStepHook hook);

// Every signal that ends the process by default (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1...) first removes the private
// directory being written, then goes on to what was installed before. A
// signal that comes while the files are being moved waits until they all
// are. For command-line programs; an ignored signal stays ignored.
void remove_staged_files_on_interrupt();
// The private directory being written removed at once, for a failure that
// ends the process where it is (GDAL's allocator's). Allocates nothing.
void remove_staged_files_now() noexcept;
