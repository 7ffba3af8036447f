// Whether the process that left a file may still run, as each system can
// tell it. The decisions made from it (which directory is stale) are
// shared: private_directory.cpp, staged_files.cpp.
#pragma once

enum class Liveness { gone, running, unknown };

struct ProcessLife {
  Liveness liveness = Liveness::unknown;
  unsigned long long start = 0;  // when running: its start time, as start_time_of gives it
};

long this_process_id();
// This process's start time, in the system's own units (clock ticks after
// boot on Linux, 100 ns units since 1601 on Windows); 0 when unknown.
unsigned long long start_time_of(long pid);
// What the system says of process `pid`: gone (ended, even if not yet
// reaped), running since a start time, or unknown (another user's).
ProcessLife life_of(long pid);
// Whether process `pid` no longer runs, by its id alone, as far as this
// process can see.
bool process_gone(long pid);
