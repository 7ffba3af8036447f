// A directory that only this process writes in, made beside the files it
// will become, exclusively under a random name, so that no one else can
// create, replace or redirect a name in it (on Linux mode 0700, by mkdtemp;
// on Windows by CreateDirectoryW, with the permissions its parent gives).
// Its name says whose it is: ".dorvelune-PID-START-XXXXXX" (or
// "LABEL.incomplete-PID-START-XXXXXX"), START being the process's start
// time (start_time_of), so that a later run can tell a directory whose
// process no longer runs from one of a process that reuses its id. On
// Linux it is held open from the start, so that it can be emptied and
// removed with no new descriptor: when the process may open no more files,
// and from a signal handler. Its name, and which directories are stale,
// are decided here for both systems (private_directory.cpp); the calls
// beneath are each system's (private_directory_calls.h).
#pragma once

#include <string>
#include <vector>

#include "process_liveness.h"  // start_time_of, for the tests

class PrivateDirectory {
 public:
  // Made in `parent`, which must exist; refusals name `shown_as`. A label
  // names it after the files it holds.
  PrivateDirectory(const std::string &parent, const std::string &shown_as, const std::string &label = "");
  ~PrivateDirectory();  // removes it with all it holds
  PrivateDirectory(const PrivateDirectory &) = delete;
  PrivateDirectory &operator=(const PrivateDirectory &) = delete;

  const std::string &path() const { return path_; }
  int descriptor() const { return descriptor_; }  // -1 on Windows
  // The names it holds now.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
  int descriptor_ = -1;
};

// Empties the directory open as `descriptor` (one level of subdirectories
// too) and removes it, by the name `path`. Safe in a signal handler: no
// memory is taken, no descriptor opened.
void remove_private_directory(int descriptor, const char *path) noexcept;

// Removes every private directory in `parent` (and whatever it holds) whose
// process no longer runs, labelled or not: those of this program's earlier
// versions on Linux too (".dorvelune-PID-XXXXXX", by process id alone).
// Only the user's own directories, never through a link. Those whose process still runs, or
// whose owner cannot be told, stay.
void remove_stale_private_directories(const std::string &parent);

// The name of a private directory of process `pid` started at `start`,
// less its random part, for the tests.
std::string private_directory_prefix(long pid, unsigned long long start);
