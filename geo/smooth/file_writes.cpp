/*
 * Loops over pwrite until the whole buffer is down, moving pointer, size and offset on together
 * after a short write; failures become a GeoError through cannot_write.
 */
#include "file_writes.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/gdal_support.h"

void cannot_write(const std::string &shown_as, int error) {
  throw GeoError("cannot write " + shown_as + ": " + std::strerror(error));
}

void write_at(int file, const std::string &shown_as, const std::byte *bytes, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t done = pwrite(file, bytes, size, static_cast<off_t>(offset));
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) cannot_write(shown_as, errno);
    // A return of 0 sets no errno, so the reason is named here.
    if (done == 0) cannot_write(shown_as, ENOSPC);
    bytes += done;
    size -= static_cast<std::size_t>(done);
    offset += static_cast<std::uint64_t>(done);
  }
}
