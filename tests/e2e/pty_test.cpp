// The pauses on a real terminal: answers come from a file, the keys from the
// terminal; each pause waits for one key, shows nothing of it, and leaves the
// terminal as it found it. A signal that ends the run, in a pause or between
// two, leaves the terminal as it was and no result files, and the run dies
// of that signal; one that the caller ignores changes nothing.
//
// Nothing here waits for a while: the program is started held until the
// terminal's modes are read, and each step waits, up to a deadline, for what
// the program shows or for the terminal's mode it sets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>

#include "process.h"
#include "runner.h"

namespace {

constexpr auto deadline_after = std::chrono::seconds(60);

bool same_modes(const termios &a, const termios &b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

bool in_a_pause(const termios &modes) { return (modes.c_lflag & (ECHO | ICANON)) == 0; }

class Terminal : public ::testing::Test {
 protected:
  ImagesDir images;
  std::optional<process::Process> child;
  int master = -1;
  int answers_fd = -1;  // the writing end of the answers' FIFO, when they come from one
  termios before{};
  std::string seen;

  const std::string result_raster = images.file("s", "out_m4.raw");
  const std::string result_descr = images.file("s", "out_m4.txt");

  void SetUp() override {
    write_file(images.file("s", "dem_m2.raw"), cells16(std::vector<int>(9, 500)));
    write_file(images.file("s", "dem_m2.txt"), "3 3 2 0 0 1\n");
    write_file(images.file("s", "river.raw"), std::string(9, '\0'));
    write_file(images.file("s", "river.txt"), "3 3 1 0 1 1\n");
    write_file(images.path() + "/answers", "s dem 0 river out 1 2 1\n");
  }

  // A program still running is killed, and its terminal closed.
  void TearDown() override {
    if (answers_fd >= 0) close(answers_fd);
    child.reset();
  }

  // The program writes to the terminal, which is its controlling terminal;
  // the answers come from the file, or from a FIFO that the test writes as
  // the run goes on. The terminal's modes are read before the program runs.
  void start(bool answers_from_fifo = false, std::vector<int> ignored = {}) {
    const std::string fifo = images.path() + "/answers-fifo";
    if (answers_from_fifo) {
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    }
    process::Spawn spawn;
    spawn.args = {DORVELUNE_BINARY};
    spawn.in = process::Stream::file(answers_from_fifo ? fifo : images.path() + "/answers");
    spawn.out = spawn.err = process::Stream::terminal();
    spawn.environment = {{"DORVELUNE_IMAGES", images.path()}};
    spawn.ignored_signals = std::move(ignored);
    spawn.held = true;
    spawn.timeout = std::chrono::seconds(120);
    child.emplace(spawn);
    master = child->terminal();
    ASSERT_EQ(tcgetattr(master, &before), 0);
    ASSERT_FALSE(in_a_pause(before));
    child->release();
    if (answers_from_fifo) open_answers(fifo);
  }

  // The child opens the FIFO for reading before it runs the program; until
  // then there is no reader, and opening it to write fails at once.
  void open_answers(const std::string &fifo) {
    const auto deadline = std::chrono::steady_clock::now() + deadline_after;
    while ((answers_fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
      ASSERT_EQ(errno, ENXIO);
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the program never opened its answers";
      ASSERT_TRUE(child->running());
      poll(nullptr, 0, 1);
    }
  }

  void answer(const std::string &text) {
    ASSERT_EQ(write(answers_fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  void end_answers() {
    close(answers_fd);
    answers_fd = -1;
  }

  // Takes what the program has shown, waiting at most `timeout_ms` for it;
  // false once the terminal has hung up.
  bool read_some(int timeout_ms) {
    pollfd fd = {master, POLLIN, 0};
    if (poll(&fd, 1, timeout_ms) <= 0) return true;
    char buffer[4096];
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  // Reads what the program shows until `text` has appeared after `from`.
  bool wait_for(const std::string &text, std::size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + deadline_after;
    while (seen.find(text, from) == std::string::npos)
      if (std::chrono::steady_clock::now() > deadline || !read_some(100)) return false;
    return true;
  }

  // Waits until the program has set the terminal for a pause (`paused`), or
  // back; what it shows meanwhile is kept.
  bool wait_for_mode(bool paused) {
    const auto deadline = std::chrono::steady_clock::now() + deadline_after;
    for (;;) {
      termios now{};
      if (tcgetattr(master, &now) != 0) return false;
      if (in_a_pause(now) == paused) return true;
      if (std::chrono::steady_clock::now() > deadline || !read_some(1)) return false;
    }
  }

  // The program shows `text` and waits in a pause.
  bool paused_after(const std::string &text, std::size_t from = 0) { return wait_for(text, from) && wait_for_mode(true); }

  void read_to_end() {
    const auto deadline = std::chrono::steady_clock::now() + deadline_after;
    while (std::chrono::steady_clock::now() < deadline && read_some(100)) {
    }
  }

  process::Exit wait_exit() { return child->wait(); }

  // The run ended by `signal`, the terminal as it was before, and no result
  // files; the inputs are left.
  void expect_stopped_by(int signal) {
    read_to_end();
    const process::Exit ended = wait_exit();
    EXPECT_EQ(ended.signal, signal) << seen;
    termios after{};
    ASSERT_EQ(tcgetattr(master, &after), 0);
    EXPECT_TRUE(same_modes(before, after)) << "the terminal was left as the pause set it";
    EXPECT_FALSE(exists(result_raster));
    EXPECT_FALSE(exists(result_descr));
    EXPECT_NE(seen.find("dorvelune: the result files " + result_raster + " and " + result_descr + " were removed"),
              std::string::npos)
        << seen;
    EXPECT_EQ(read_file(images.file("s", "dem_m2.raw")), cells16(std::vector<int>(9, 500)));
    EXPECT_EQ(read_file(images.file("s", "dem_m2.txt")), "3 3 2 0 0 1\n");
  }
};

// The three pauses of a run, each after its own text.
const char *const pauses[] = {"Press any key", "Press any key", "fidif = "};
// What each pause is followed by, which cannot show before its key.
const char *const after_pauses[] = {"Thinning", "max_al", "\n"};

TEST_F(Terminal, EachPauseWaitsForOneKeyWithoutEcho) {
  start();
  std::size_t from = 0;
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(paused_after(pauses[k], from)) << seen;
    const std::size_t at = seen.find(pauses[k], from);
    EXPECT_EQ(seen.find(after_pauses[k], at + std::strlen(pauses[k])), std::string::npos)
        << "the program went on past \"" << pauses[k] << "\" without a key";
    from = at + 1;
    ASSERT_EQ(write(master, "#", 1), 1);
  }
  read_to_end();
  const process::Exit ended = wait_exit();
  ASSERT_TRUE(ended.exited()) << seen;
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(seen.find('#'), std::string::npos) << "a key was echoed";
  termios after{};
  ASSERT_EQ(tcgetattr(master, &after), 0);
  EXPECT_TRUE(same_modes(before, after));
  EXPECT_EQ(read_file(result_raster).size(), 9u * 4);
  EXPECT_EQ(read_file(result_descr), "3\n3\n4\n0\n65500\n1\n");
}

TEST_F(Terminal, InterruptDuringAPauseRestoresTheTerminal) {
  start();
  ASSERT_TRUE(paused_after("Press any key")) << seen;
  ASSERT_EQ(write(master, "\x03", 1), 1);  // Ctrl+C
  expect_stopped_by(SIGINT);
}

// A signal from outside, in the first pause or in the last, after the
// statistics: the result raster is still empty then.
struct SignalInAPause {
  int signal;
  int pause;  // 0 to 2
};

class SignalDuringAPause : public Terminal, public ::testing::WithParamInterface<SignalInAPause> {};

TEST_P(SignalDuringAPause, EndsTheRunAsAnEarlyStopDoes) {
  start();
  std::size_t from = 0;
  for (int k = 0; k < GetParam().pause; ++k) {
    ASSERT_TRUE(paused_after(pauses[k], from)) << seen;
    from = seen.find(pauses[k], from) + 1;
    ASSERT_EQ(write(master, "#", 1), 1);
  }
  ASSERT_TRUE(paused_after(pauses[GetParam().pause], from)) << seen;
  child->signal(GetParam().signal);
  expect_stopped_by(GetParam().signal);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringAPause,
                         ::testing::Values(SignalInAPause{SIGINT, 0}, SignalInAPause{SIGTERM, 0},
                                           SignalInAPause{SIGHUP, 0}, SignalInAPause{SIGQUIT, 0},
                                           SignalInAPause{SIGTERM, 2}, SignalInAPause{SIGINT, 2}),
                         [](const auto &info) {
                           return std::string(sigabbrev_np(info.param.signal)) + "InPause" +
                                  std::to_string(info.param.pause + 1);
                         });

// Between two pauses: the run waits for its window size, the terminal back
// as it was, the result files created and still empty.
class SignalMidRun : public Terminal, public ::testing::WithParamInterface<int> {};

TEST_P(SignalMidRun, EndsTheRunAsAnEarlyStopDoes) {
  start(true);
  answer("s dem 0 river out 1 ");
  ASSERT_TRUE(paused_after("Press any key")) << seen;
  ASSERT_EQ(write(master, "#", 1), 1);
  ASSERT_TRUE(wait_for("Window size (odd number) ? ")) << seen;
  ASSERT_TRUE(wait_for_mode(false));
  ASSERT_TRUE(exists(result_raster));
  child->signal(GetParam());
  expect_stopped_by(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalMidRun, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

// Under nohup: a hang-up in every pause and between them is ignored, and the
// run finishes with every byte of its result.
TEST_F(Terminal, HangUpIgnoredByTheCallerStaysIgnored) {
  start(true, {SIGHUP});
  answer("s dem 0 river out 1 ");
  std::size_t from = 0;
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(paused_after(pauses[k], from)) << seen;
    from = seen.find(pauses[k], from) + 1;
    child->signal(SIGHUP);
    ASSERT_EQ(write(master, "#", 1), 1);
    if (k == 0) {
      ASSERT_TRUE(wait_for("Window size (odd number) ? ")) << seen;
      ASSERT_TRUE(wait_for_mode(false));
      child->signal(SIGHUP);
      answer("2 0\n");  // every cell protected: the result is the DEM
      end_answers();
    }
  }
  read_to_end();
  const process::Exit ended = wait_exit();
  ASSERT_TRUE(ended.exited()) << "signal " << ended.signal << "\n" << seen;
  EXPECT_EQ(ended.status, 0);
  termios after{};
  ASSERT_EQ(tcgetattr(master, &after), 0);
  EXPECT_TRUE(same_modes(before, after));
  EXPECT_EQ(read_file(result_raster), cells32(std::vector<int>(9, 500)));
  EXPECT_EQ(read_file(result_descr), "3\n3\n4\n0\n65500\n1\n");
}

}  // namespace
