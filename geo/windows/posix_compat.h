// The few POSIX names that the geo library's shared files use and MinGW-w64
// lacks, given their Windows meaning. Included ahead of every file of the
// library on Windows (geo/CMakeLists.txt); the parts that differ in more than
// a name have files of their own in this directory.
#pragma once

#include <fcntl.h>
#include <io.h>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

// Windows has no symbolic links in the way of a file being opened, and
// marks a handle not inherited with _O_NOINHERIT. Every file the library
// opens by descriptor holds binary data: without _O_BINARY the C library
// would turn each LF written into CR LF.
#define O_NOFOLLOW 0
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)

// A write and a read at an offset, leaving the descriptor's position
// alone, as POSIX's.
ssize_t pwrite(int descriptor, const void *bytes, size_t size, off_t offset);
ssize_t pread(int descriptor, void *bytes, size_t size, off_t offset);

// `part` in `text`, letters of either case alike, as glibc's.
inline const char *strcasestr(const char *text, const char *part) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (; *text != '\0'; ++text) {
    std::size_t k = 0;
    while (part[k] != '\0' && lower(text[k]) == lower(part[k])) ++k;
    if (part[k] == '\0') return text;
  }
  return *part == '\0' ? text : nullptr;
}

// No copy between files in the kernel: the callers copy by hand.
inline ssize_t copy_file_range(int, off_t *, int, off_t *, size_t, unsigned) {
  errno = ENOSYS;
  return -1;
}

// The machine's memory, for sysconf(_SC_PHYS_PAGES) * sysconf(_SC_PAGE_SIZE).
#define _SC_PHYS_PAGES 85
#define _SC_PAGE_SIZE 30
long sysconf(int name);

// Windows sets no limit on the address space (sys/resource.h here says
// so): the arenas and stack sizes capped under such a limit on Linux are
// never changed.
#define M_ARENA_MAX (-8)
#define M_MMAP_THRESHOLD (-3)
inline int mallopt(int, int) { return 0; }
inline int pthread_getattr_default_np(pthread_attr_t *) { return ENOSYS; }
inline int pthread_setattr_default_np(const pthread_attr_t *) { return ENOSYS; }
