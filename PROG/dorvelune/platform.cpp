// What differs between Windows and other systems: where the images live,
// how one key is read from the console, and how memory is made ready.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "console.h"
#include "ending_signals.h"
#include "images_root.h"
#include "pool.h"
#include "rules.h"

#ifdef _WIN32

#include <windows.h>

std::string base_directory(const std::string &nomdir) { return "c:\\images\\" + nomdir + "\\"; }

void prepare_console() {}

namespace {

// Shift, Ctrl, Alt and the lock keys alone are not a key press.
bool is_key_press(const INPUT_RECORD &record) {
  if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) return false;
  switch (record.Event.KeyEvent.wVirtualKeyCode) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_LWIN:
    case VK_RWIN:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
      return false;
    default:
      return true;
  }
}

}  // namespace

// One key from the console itself, without echo and without Enter; standard
// input is never read, so answers redirected from a file stay where they
// are. Whether there is a console is asked of the console: a redirected
// standard input says nothing about it (a null device even passes for a
// character device). Without one (detached, a service, CI) the pause
// returns at once.
//
// The key events are taken from the console's input as they come: line
// editing and echo belong to reading text, not to these events, so the
// console's mode is left as it is and Ctrl+C still interrupts.
void pause_for_key() {
  std::fflush(stdout);
  HANDLE console = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(console, &mode) != 0) {
    INPUT_RECORD record;
    DWORD count = 0;
    while (ReadConsoleInputW(console, &record, 1, &count) != 0)
      if (count == 1 && is_key_press(record)) break;
  }
  CloseHandle(console);
}

double physical_memory_bytes() {
  MEMORYSTATUSEX status;
  status.dwLength = sizeof(status);
  if (GlobalMemoryStatusEx(&status) == 0) return 1e300;
  return static_cast<double>(status.ullTotalPhys) + static_cast<double>(status.ullTotalPageFile);
}

// The part of the process's own address space that is neither reserved nor
// in use: about 2 GiB less the program for a 32-bit process, 4 GiB when it is
// large-address-aware on a 64-bit Windows, terabytes for a 64-bit one.
double free_address_space_bytes() {
  MEMORYSTATUSEX status;
  status.dwLength = sizeof(status);
  if (GlobalMemoryStatusEx(&status) == 0) return 1e300;
  return static_cast<double>(status.ullAvailVirtual);
}

void allocate_from_ready_memory(double, const std::function<void()> &allocate) { allocate(); }

#else

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#ifdef __GLIBC__
#include <malloc.h>
#include <sys/mman.h>
#endif

std::string base_directory(const std::string &nomdir) {
  const std::optional<ImagesRoot> root = images_root();
  if (!root) refuse("no images directory: set DORVELUNE_IMAGES or HOME");
  const std::string images = root->in_home ? root->directory + "/images" : root->directory;
  return images + "/" + nomdir + "/";
}

// A reader that goes away (`dorvelune < answers | head`) must not kill the
// run between emptying the result raster and writing it: the dialogue's
// text is then lost, the run itself goes on. Any other ending signal ends
// the run as an early stop does.
void prepare_console() {
  std::signal(SIGPIPE, SIG_IGN);
  catch_ending_signals();
}

double physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 1e300;
  return static_cast<double>(pages) * static_cast<double>(page_size);
}

// A 64-bit process has far more address space than any machine has memory;
// a 32-bit one has at most 3 GiB beside a 32-bit kernel, of which the program
// itself takes some.
double free_address_space_bytes() { return sizeof(void *) >= 8 ? 1e300 : 3.0 * 1024 * 1024 * 1024; }

#ifdef __GLIBC__

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;
constexpr std::size_t small_page = 4096;

// Writes one byte of every small page of the block, its huge pages shared
// out among the cores.
void touch_pages(char *block, std::size_t size) {
  const int huge_pages = static_cast<int>((size + huge_page - 1) / huge_page);
  default_pool().for_line_shares(huge_pages, share_count(huge_pages, 1), [&](int, int first, int end) {
    volatile char *bytes = block;  // the stores must happen, though the block is freed unread
    const std::size_t stop = std::min(size, static_cast<std::size_t>(end) * huge_page);
    for (std::size_t at = static_cast<std::size_t>(first) * huge_page; at < stop; at += small_page) bytes[at] = 0;
  });
}

// The block is taken from the heap (never mapped apart), readied, and given
// back to the heap, which keeps it (no trimming) for the blocks that follow.
void ready_heap(std::size_t size) {
  char *block = static_cast<char *>(std::malloc(size));
  if (block == nullptr) return;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + huge_page - 1) / huge_page * huge_page;
  const std::uintptr_t end = (start + size) / huge_page * huge_page;
  if (end > first) madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
  touch_pages(block, size);
  std::free(block);
}

}  // namespace

// While the blocks are obtained, the heap takes every block from the readied
// memory, whatever its size, and gives nothing back; then its usual rules
// (the C library's defaults) apply again.
void allocate_from_ready_memory(double bytes, const std::function<void()> &allocate) {
  constexpr int default_mmap_max = 65536;
  constexpr int default_trim_threshold = 128 * 1024;
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);
  // Beyond a petabyte (far more than any machine has) nothing is readied.
  if (bytes > 0 && bytes < 0x1p50) ready_heap(static_cast<std::size_t>(bytes));
  allocate();
  mallopt(M_MMAP_MAX, default_mmap_max);
  mallopt(M_TRIM_THRESHOLD, default_trim_threshold);
}

#else

void allocate_from_ready_memory(double, const std::function<void()> &allocate) { allocate(); }

#endif

// One key from the controlling terminal, without echo and without Enter.
// Without a controlling terminal (a pipe, cron, setsid) the pause returns at
// once, so answers redirected from a file run unattended. An ending signal
// during the pause sets the terminal back before the run ends; the pause
// catches the signals that the program has not caught already and gives
// them back afterwards, and leaves alone those the caller ignores.
void pause_for_key() {
  std::fflush(stdout);
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct termios saved;
  if (tcgetattr(fd, &saved) != 0) {
    close(fd);
    return;
  }
  const unsigned caught = catch_ending_signals();
  terminal_held(fd, saved);

  struct termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &raw);
  char key = 0;
  while (read(fd, &key, 1) < 0 && errno == EINTR) {
  }
  tcsetattr(fd, TCSANOW, &saved);

  terminal_released();
  release_ending_signals(caught);
  close(fd);
}

#endif
