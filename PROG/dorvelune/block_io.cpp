/*
 * Moves blocks between memory and a stream's file, with one version for Windows and one for POSIX
 * systems. read_at goes below the stream to its handle or descriptor and loops, since one call may
 * deliver fewer bytes than asked. On POSIX write_blocks bypasses the stream's buffer too; on
 * Windows it stays with fwrite.
 */
#include "block_io.h"

#include <algorithm>
#include <cerrno>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <vector>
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
    // ReadFile takes a 32-bit count, so a request is capped at 1 GiB; a read of 3 GiB takes at
    // least three turns.
    const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(bytes, std::size_t{1} << 30));
    DWORD got = 0;
    if (ReadFile(file, at, asked, &got, &where) == 0) {
      // With an explicit offset, reading at the end of the file can fail with ERROR_HANDLE_EOF
      // instead of giving zero bytes, so both cases set errno to 0.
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

bool write_blocks(std::FILE *stream, const Block *blocks, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k)
    if (std::fwrite(blocks[k].bytes, 1, blocks[k].size, stream) != blocks[k].size) return false;
  return true;
}

#else

bool read_at(std::FILE *stream, void *into, std::size_t bytes, long long offset) {
  const int fd = fileno(stream);
  char *at = static_cast<char *>(into);
  while (bytes > 0) {
    const ssize_t got = pread(fd, at, bytes, static_cast<off_t>(offset));
    // A signal came before any byte was read, so the same request is simply repeated.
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

// The stream is emptied first, so that its bytes come before the blocks;
// then up to IOV_MAX blocks go in each write, what a short write leaves
// going in the next.
bool write_blocks(std::FILE *stream, const Block *blocks, std::size_t count) {
  if (std::fflush(stream) != 0) return false;
  const int fd = fileno(stream);
  std::vector<iovec> group;
  for (std::size_t next = 0; next < count;) {
    group.clear();
    // Empty blocks are left out, so a writev that returns 0 means no progress rather than nothing
    // to write. A group left empty skips the write loop.
    for (; next < count && group.size() < IOV_MAX; ++next)
      if (blocks[next].size > 0) group.push_back({const_cast<void *>(blocks[next].bytes), blocks[next].size});
    iovec *left = group.data();
    int left_count = static_cast<int>(group.size());
    while (left_count > 0) {
      ssize_t put = writev(fd, left, left_count);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        if (put == 0) errno = EIO;
        return false;
      }
      // Drops the blocks written in full, then trims the one cut short. With blocks of 100, 50 and
      // 200 bytes and 120 written, the first is dropped, 20 remain in put, and the second goes on
      // from its byte 20 with 30 left.
      for (; left_count > 0 && static_cast<std::size_t>(put) >= left->iov_len; ++left, --left_count)
        put -= static_cast<ssize_t>(left->iov_len);
      if (left_count > 0) {
        left->iov_base = static_cast<char *>(left->iov_base) + put;
        left->iov_len -= static_cast<std::size_t>(put);
      }
    }
  }
  return true;
}

#endif
