#include "block_io.h"

#include <algorithm>
#include <cerrno>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#ifdef _WIN32

// ReadFile at an explicit offset; a synchronous handle moves its own file
// pointer, which the stream does not use for these reads.
bool read_at(std::FILE *stream, void *into, std::size_t bytes, long long offset) {
  const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  char *at = static_cast<char *>(into);
  while (bytes > 0) {
    OVERLAPPED where = {};
    where.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(bytes, std::size_t{1} << 30));
    DWORD got = 0;
    if (ReadFile(file, at, asked, &got, &where) == 0) {
      errno = GetLastError() == ERROR_HANDLE_EOF ? 0 : EIO;
      return false;
    }
    if (got == 0) {
      errno = 0;
      return false;
    }
    at += got;
    bytes -= got;
    offset += got;
  }
  return true;
}

#else

bool read_at(std::FILE *stream, void *into, std::size_t bytes, long long offset) {
  const int fd = fileno(stream);
  char *at = static_cast<char *>(into);
  while (bytes > 0) {
    const ssize_t got = pread(fd, at, bytes, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = 0;
      return false;
    }
    at += got;
    bytes -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

#endif
