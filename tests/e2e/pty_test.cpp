// The pauses on a real terminal: answers come from a file, the keys from the
// terminal; each pause waits for one key, shows nothing of it, and leaves the
// terminal as it found it, also when the user interrupts it.
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <thread>

#include "process.h"
#include "runner.h"

namespace {

class Terminal : public ::testing::Test {
 protected:
  ImagesDir images;
  std::optional<process::Process> child;
  int master = -1;
  std::string seen;

  void SetUp() override {
    write_file(images.file("s", "dem_m2.raw"), cells16(std::vector<int>(9, 500)));
    write_file(images.file("s", "dem_m2.txt"), "3 3 2 0 0 1\n");
    write_file(images.file("s", "river.raw"), std::string(9, '\0'));
    write_file(images.file("s", "river.txt"), "3 3 1 0 1 1\n");
    write_file(images.path() + "/answers", "s dem 0 river out 1 2 1\n");
  }

  // A program still running is killed, and its terminal closed.
  void TearDown() override { child.reset(); }

  // The answers come from a file; the program writes to the terminal, which
  // is its controlling terminal.
  void start() {
    process::Spawn spawn;
    spawn.args = {DORVELUNE_BINARY};
    spawn.in = process::Stream::file(images.path() + "/answers");
    spawn.out = spawn.err = process::Stream::terminal();
    spawn.environment = {{"DORVELUNE_IMAGES", images.path()}};
    child.emplace(spawn);
    master = child->terminal();
  }

  // Reads what the program shows until `text` has appeared after `from`.
  bool wait_for(const std::string &text, std::size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.find(text, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd fd = {master, POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t got = read(master, buffer, sizeof buffer);
      if (got <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  void read_to_end() {
    char buffer[4096];
    for (;;) {
      pollfd fd = {master, POLLIN, 0};
      if (poll(&fd, 1, 5000) <= 0) return;
      const ssize_t got = read(master, buffer, sizeof buffer);
      if (got <= 0) return;
      seen.append(buffer, static_cast<std::size_t>(got));
    }
  }

  bool still_running() { return child->running(); }

  process::Exit wait_exit() { return child->wait(); }
};

bool same_modes(const termios &a, const termios &b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

TEST_F(Terminal, EachPauseWaitsForOneKeyWithoutEcho) {
  start();
  termios before{};
  ASSERT_EQ(tcgetattr(master, &before), 0);
  std::size_t from = 0;
  for (const char *pause : {"Press any key", "Press any key", "fidif = "}) {
    ASSERT_TRUE(wait_for(pause, from)) << seen;
    from = seen.find(pause, from) + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(still_running()) << "the program did not wait at \"" << pause << "\"";
    termios during{};
    tcgetattr(master, &during);
    EXPECT_EQ(during.c_lflag & (ECHO | ICANON), 0u) << "no echo and no line editing during a pause";
    ASSERT_EQ(write(master, "#", 1), 1);
  }
  read_to_end();
  const process::Exit ended = wait_exit();
  ASSERT_TRUE(ended.exited());
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(seen.find('#'), std::string::npos) << "a key was echoed";
  termios after{};
  ASSERT_EQ(tcgetattr(master, &after), 0);
  EXPECT_TRUE(same_modes(before, after));
}

TEST_F(Terminal, InterruptDuringAPauseRestoresTheTerminal) {
  start();
  termios before{};
  ASSERT_EQ(tcgetattr(master, &before), 0);
  ASSERT_TRUE(wait_for("Press any key", 0)) << seen;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(write(master, "\x03", 1), 1);
  const process::Exit ended = wait_exit();
  EXPECT_EQ(ended.signal, SIGINT);
  termios after{};
  ASSERT_EQ(tcgetattr(master, &after), 0);
  EXPECT_TRUE(same_modes(before, after));
}

}  // namespace
