// Processes on Windows: OpenProcess, their exit code and creation time.
#include "common/process_liveness.h"

#include <windows.h>

namespace {

// Whether an open process has ended: its exit code is no longer STILL_ACTIVE,
// or cannot be read.
bool ended(HANDLE process) {
  DWORD code = 0;
  return !(GetExitCodeProcess(process, &code) != 0 && code == STILL_ACTIVE);
}

}  // namespace

long this_process_id() { return static_cast<long>(GetCurrentProcessId()); }

// START is the process's creation time in 100 ns units since 1601, as
// GetProcessTimes gives it.
unsigned long long start_time_of(long pid) {
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return 0;
  FILETIME created{}, exited{}, kernel{}, user{};
  const bool known = GetProcessTimes(process, &created, &exited, &kernel, &user) != 0;
  CloseHandle(process);
  return known ? (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime : 0;
}

// A process that cannot be opened for another reason than its id (another
// user's) cannot be told.
ProcessLife life_of(long pid) {
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return {GetLastError() == ERROR_INVALID_PARAMETER ? Liveness::gone : Liveness::unknown, 0};
  const bool gone = ended(process);
  CloseHandle(process);
  if (gone) return {Liveness::gone, 0};
  return {Liveness::running, start_time_of(pid)};
}

// Here an exit code that cannot be read leaves the process running.
bool process_gone(long pid) {
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  const bool gone = GetExitCodeProcess(process, &code) != 0 && code != STILL_ACTIVE;
  CloseHandle(process);
  return gone;
}
