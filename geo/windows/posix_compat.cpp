#include "posix_compat.h"

#include <windows.h>

namespace {

// The handle of a descriptor and the offset as Windows takes it, for a
// read or write at that offset; null when the descriptor is not open.
HANDLE handle_at(int descriptor, off_t offset, OVERLAPPED &at) {
  const auto file = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
  if (file == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return nullptr;
  }
  at = OVERLAPPED{};
  at.Offset = static_cast<DWORD>(static_cast<unsigned long long>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(offset) >> 32);
  return file;
}

// At most 1 GiB a call, as a DWORD holds.
DWORD asked_of(size_t size) { return size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size); }

}  // namespace

ssize_t pwrite(int descriptor, const void *bytes, size_t size, off_t offset) {
  OVERLAPPED at;
  const HANDLE file = handle_at(descriptor, offset, at);
  if (file == nullptr) return -1;
  DWORD done = 0;
  if (!WriteFile(file, bytes, asked_of(size), &done, &at)) {
    errno = GetLastError() == ERROR_DISK_FULL ? ENOSPC : EIO;
    return -1;
  }
  return static_cast<ssize_t>(done);
}

ssize_t pread(int descriptor, void *bytes, size_t size, off_t offset) {
  OVERLAPPED at;
  const HANDLE file = handle_at(descriptor, offset, at);
  if (file == nullptr) return -1;
  DWORD done = 0;
  if (!ReadFile(file, bytes, asked_of(size), &done, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    errno = EIO;
    return -1;
  }
  return static_cast<ssize_t>(done);
}

long sysconf(int name) {
  if (name == _SC_PAGE_SIZE) return 4096;
  if (name != _SC_PHYS_PAGES) return -1;
  MEMORYSTATUSEX memory{};
  memory.dwLength = sizeof memory;
  if (!GlobalMemoryStatusEx(&memory)) return -1;
  return static_cast<long>(memory.ullTotalPhys / 4096);
}
