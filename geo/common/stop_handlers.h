// What a stop (a signal on Linux; Ctrl-C, Ctrl-Break or the console's
// closing on Windows) finds to remove, and the stretches it waits for. The
// handlers themselves are each system's (linux/stop_handlers.cpp,
// windows/stop_handlers.cpp); atomic_output.cpp and staged_files.cpp say
// when a directory is registered, and which stretches a stop waits for.
#pragma once

#include <filesystem>

#include "private_directory.h"

// A stretch during which a stop waits: a private directory made or
// removed, an output moved into place. One that came before it ends the
// process, which then only waits for its end. (Windows' handler runs on a
// thread of its own and waits for none.)
class StopsWait {
 public:
  StopsWait();
  ~StopsWait();
  StopsWait(const StopsWait &) = delete;
  StopsWait &operator=(const StopsWait &) = delete;
};

// A stop removes `directory`, with all it holds, until it is let go;
// registered is what let_go_on_stop takes back.
int remove_on_stop(const PrivateDirectory &directory);
void let_go_on_stop(const PrivateDirectory &directory, int registered);

// The one staging directory of a site's files that a stop removes, as it
// goes from made to moved into place.
class StagingStops {
 public:
  StagingStops() = default;
  ~StagingStops();  // let go, if still registered
  StagingStops(const StagingStops &) = delete;
  StagingStops &operator=(const StagingStops &) = delete;

  void making();                                    // before the directory is made
  void made(const std::filesystem::path &staging);  // empty: none was made
  void staged(const std::filesystem::path &file);
  // From moving() to moved(), a stop waits until the files are in place.
  void moving();
  void moved() noexcept;
  void forget();  // nothing left for a stop to remove

 private:
  std::filesystem::path staging_;
  bool claimed_ = false;  // the one place for a signal handler (Linux)
  bool registered_ = false;
  bool moving_ = false;
};
