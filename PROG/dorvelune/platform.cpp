// The two things that differ between Windows and other systems: where the
// images live and how one key is read from the console.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "console.h"

#ifdef _WIN32

#include <conio.h>
#include <windows.h>

std::string base_directory(const std::string &nomdir) { return "c:\\images\\" + nomdir + "\\"; }

// Without a console of its own (redirected, detached, a service) the program
// does not wait: asking the console itself keeps a redirected standard input
// untouched.
void pause_for_key() {
  std::fflush(stdout);
  HANDLE console = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  const bool interactive = GetConsoleMode(console, &mode) != 0;
  CloseHandle(console);
  if (interactive) _getch();
}

double physical_memory_bytes() {
  MEMORYSTATUSEX status;
  status.dwLength = sizeof(status);
  if (GlobalMemoryStatusEx(&status) == 0) return 1e300;
  return static_cast<double>(status.ullTotalPhys) + static_cast<double>(status.ullTotalPageFile);
}

#else

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

std::string base_directory(const std::string &nomdir) {
  const char *root = std::getenv("DORVELUNE_IMAGES");
  std::string images;
  if (root != nullptr && *root != '\0') {
    images = root;
  } else {
    const char *home = std::getenv("HOME");
    if (home == nullptr || *home == '\0')
      refuse("no images directory: set DORVELUNE_IMAGES or HOME");
    images = std::string(home) + "/images";
  }
  return images + "/" + nomdir + "/";
}

double physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 1e300;
  return static_cast<double>(pages) * static_cast<double>(page_size);
}

namespace {

// What an interrupt during a pause needs to put the terminal back.
int tty_fd = -1;
struct termios tty_saved;

extern "C" void restore_and_reraise(int sig) {
  if (tty_fd >= 0) tcsetattr(tty_fd, TCSANOW, &tty_saved);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

constexpr int interrupts[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

}  // namespace

// One key from the controlling terminal, without echo and without Enter.
// Without a controlling terminal (a pipe, cron, setsid) the pause returns at
// once, so answers redirected from a file run unattended.
void pause_for_key() {
  std::fflush(stdout);
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct termios saved;
  if (tcgetattr(fd, &saved) != 0) {
    close(fd);
    return;
  }
  struct sigaction previous[4];
  struct sigaction restore = {};
  restore.sa_handler = restore_and_reraise;
  sigemptyset(&restore.sa_mask);
  tty_saved = saved;
  tty_fd = fd;
  for (int k = 0; k < 4; ++k) sigaction(interrupts[k], &restore, &previous[k]);

  struct termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &raw);
  char key = 0;
  while (read(fd, &key, 1) < 0 && errno == EINTR) {
  }
  tcsetattr(fd, TCSANOW, &saved);

  for (int k = 0; k < 4; ++k) sigaction(interrupts[k], &previous[k], nullptr);
  tty_fd = -1;
  close(fd);
}

#endif
