#include "progress.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

std::string printf_line(long long line, long long column) {
  char text[128];
  const int length = std::snprintf(text, sizeof text, "\tlinea %d     columna %d         \r     ",
                                   static_cast<int>(line), static_cast<int>(column));
  return std::string(text, static_cast<std::size_t>(length));
}

// The cells [first, first + count) of a plane of `columns` columns, as the
// printf loop prints them.
std::string printf_lines(long long first, long long count, int columns) {
  std::string text;
  for (long long cell = first; cell < first + count; ++cell)
    text += printf_line(cell / columns + 1, cell % columns + 1);
  return text;
}

std::string read_back(std::FILE *file) {
  std::string text;
  std::rewind(file);
  char block[65536];
  for (std::size_t got; (got = std::fread(block, 1, sizeof block, file)) > 0;) text.append(block, got);
  return text;
}

TEST(ProgressLine, SameBytesAsPrintf) {
  const std::pair<int, int> cells[] = {{1, 1},      {9, 9},          {10, 10},          {99, 100},
                                       {123456, 7}, {1, 1000000000}, {INT_MAX, INT_MAX}};
  for (auto [line, column] : cells) {
    char text[progress_line_room];
    const int length = format_progress_line(text, line, column);
    EXPECT_EQ(std::string(text, static_cast<std::size_t>(length)), printf_line(line, column));
  }
}

struct CellRun {
  long long first, count;
  int columns;
};

class ProgressRuns : public ::testing::TestWithParam<CellRun> {};

// Runs that cross line ends and the points where a number gains a digit,
// from the line templates and, with no room for them, cell by cell. Nothing
// is written beyond the text.
TEST_P(ProgressRuns, SameBytesAsPrintf) {
  const CellRun &run = GetParam();
  const int lines = static_cast<int>((run.first + run.count + run.columns - 1) / run.columns);
  for (const std::size_t budget : {std::size_t{32} << 20, std::size_t{0}}) {
    std::string text(static_cast<std::size_t>(run.count * progress_line_room), '#');
    const long long length = ProgressText(lines, run.columns, budget).format(text.data(), run.first, run.count);
    EXPECT_EQ(text.substr(0, static_cast<std::size_t>(length)), printf_lines(run.first, run.count, run.columns))
        << "template budget " << budget;
    EXPECT_EQ(text.find_first_not_of('#', static_cast<std::size_t>(length)), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ProgressRuns,
                         ::testing::Values(CellRun{0, 1, 1}, CellRun{0, 30, 7}, CellRun{5, 2000, 1001},
                                           CellRun{1001 * 8 + 990, 1050, 1001}, CellRun{99 * 10 - 3, 20, 10},
                                           CellRun{123456789, 3000, 99999},
                                           CellRun{99999999LL * 3 - 2, 9, 3}, CellRun{999999999LL * 2 - 1, 4, 2}));

class EveryProgressLine : public ::testing::TestWithParam<int> {};

// Several chunks of cells, on any number of threads, written in order.
TEST_P(EveryProgressLine, SameBytesAsThePrintfLoop) {
  const int threads = GetParam();
  for (auto [lines, columns] : {std::pair{1, 1}, {3, 3}, {70, 130}, {2, 9999}}) {
    std::FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::fputs("before", file);
    write_every_progress_line(file, lines, columns, threads);
    EXPECT_EQ(read_back(file), "before" + printf_lines(0, static_cast<long long>(lines) * columns, columns))
        << lines << " x " << columns;
    std::fclose(file);
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, EveryProgressLine, ::testing::Values(1, 2, 7));

TEST(ProgressOnATerminal, WorkThatEndsAtOnceShowsOnlyTheLastLine) {
  std::FILE *file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::atomic<long long> done{0};
  bool ran = false;
  show_progress_while(file, 4, 5, done, [&] { ran = true; }, std::chrono::hours(1));
  EXPECT_TRUE(ran);
  EXPECT_EQ(read_back(file), printf_line(4, 5));
  std::fclose(file);
}

// Whatever the pace, each line shown is a progress line of a cell reached so
// far, in order, and the last one is the last cell's.
TEST(ProgressOnATerminal, ShowsTheCellsReachedThenTheLast) {
  std::FILE *file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::atomic<long long> done{0};
  show_progress_while(
      file, 10, 10, done,
      [&] {
        for (int cell = 0; cell < 100; cell += 10) {
          done = cell;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      },
      std::chrono::milliseconds(1));
  const std::string text = read_back(file);
  std::fclose(file);
  std::string expected_end = printf_line(10, 10);
  ASSERT_GE(text.size(), expected_end.size());
  EXPECT_EQ(text.substr(text.size() - expected_end.size()), expected_end);
  long long previous = -1;
  for (std::size_t at = 0; at < text.size();) {
    int line = 0;
    int column = 0;
    ASSERT_EQ(std::sscanf(text.c_str() + at, "\tlinea %d     columna %d", &line, &column), 2) << text.substr(at);
    const std::string one = printf_line(line, column);
    ASSERT_EQ(text.compare(at, one.size(), one), 0);
    const long long cell = (line - 1) * 10LL + column - 1;
    EXPECT_GE(cell, previous);
    previous = cell;
    at += one.size();
  }
}

#ifdef _WIN32
constexpr char null_device[] = "NUL";
#else
constexpr char null_device[] = "/dev/null";
#endif

// Only the null device throws everything away: progress text is left out
// there and nowhere else.
TEST(DiscardsEverything, OnlyTheNullDevice) {
  std::FILE *null = std::fopen(null_device, "wb");
  ASSERT_NE(null, nullptr);
  EXPECT_TRUE(discards_everything(null));
  std::fclose(null);

  std::FILE *file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(discards_everything(file));
  std::fclose(file);

  int ends[2];
#ifdef _WIN32
  ASSERT_EQ(_pipe(ends, 4096, _O_BINARY), 0);
  std::FILE *pipe_end = _fdopen(ends[1], "wb");
#else
  ASSERT_EQ(pipe(ends), 0);
  std::FILE *pipe_end = fdopen(ends[1], "wb");
#endif
  ASSERT_NE(pipe_end, nullptr);
  EXPECT_FALSE(discards_everything(pipe_end));
  std::fclose(pipe_end);
#ifdef _WIN32
  _close(ends[0]);
#else
  close(ends[0]);
#endif
}

#ifndef _WIN32
// Another character device that takes every write is not the null device.
TEST(DiscardsEverything, NotAnotherCharacterDevice) {
  std::FILE *zero = std::fopen("/dev/zero", "wb");
  if (zero == nullptr) GTEST_SKIP() << "no /dev/zero";
  EXPECT_FALSE(discards_everything(zero));
  std::fclose(zero);
}
#endif

}  // namespace
