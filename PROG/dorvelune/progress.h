// The progress line of the smoothing pass: "\tlinea %d     columna %d         \r     "
// once for every cell, with its line and column numbers counted from 1.
//
// Printed with printf it would cost more than the smoothing itself (some
// 690 MB of text for a 4000 x 4000 plane), so it is formatted here by hand
// into large buffers, on every core, and written in large blocks: the bytes
// are exactly those of the printf loop. On a terminal, where every line
// overwrites the one before, only about 30 lines a second are shown, and
// always the last one: the screen shows the same, without holding up the run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// The longest progress line, with room: 35 fixed characters and two numbers
// of at most 10 digits.
constexpr int progress_line_room = 64;

// Formats the progress line of the cell at line `line` and column `column`
// (both counted from 1) into out, which has progress_line_room bytes; returns
// its length.
int format_progress_line(char *out, int line, int column);

// The progress text of a plane. A cell's line is its line's part,
// "\tlinea <line>     columna ", then its column's part,
// "<column>         \r     ": the column parts are made once; so is the text
// of a whole line for each count of digits of the line number, when those
// texts fit in `template_budget` bytes.
class ProgressText {
 public:
  ProgressText(int lines, int columns, std::size_t template_budget = std::size_t{32} << 20);
  // The progress lines of `count` cells in the pass order, from the cell
  // numbered `first` (counted from 0, line by line), into out, which has
  // room for count * progress_line_room bytes; returns their length.
  // Nothing beyond that length is written.
  long long format(char *out, long long first, long long count) const;

 private:
  struct Part {
    char text[32];  // room for a fixed-size copy
    int length;
  };
  static constexpr int line_part_length_without_digits = 20;  // "\tlinea " and "     columna "
  static Part line_part(int line);
  // Where column `column` (from 0) starts in the text of a line whose
  // number has `digits` digits.
  long long line_offset(int digits, int column) const;
  char *format_from_template(char *out, int line, int from, int to) const;
  char *format_cell_by_cell(char *out, int line, int from, int to) const;
  int columns_;
  std::vector<Part> column_parts_;
  std::vector<long long> column_lengths_;  // of the column parts before each column
  std::vector<std::string> line_templates_;  // by digit count, from 1
};

// Writes the progress line of every cell of a plane, in the pass order,
// formatted on `threads` threads.
void write_every_progress_line(std::FILE *out, int lines, int columns, int threads);

// Whether standard output goes to a terminal (on Windows, a console).
bool stdout_is_terminal();

// Whether everything written to the stream is thrown away unread: it is
// the null device (/dev/null, on Windows NUL). A file, a pipe, a terminal
// or any other device is not.
bool discards_everything(std::FILE *stream);

// Runs `work` on a thread of its own while showing on a terminal the
// progress line of the cell that `cells_done` has reached, at most once an
// interval, then the last cell's line once the work is done.
void show_progress_while(std::FILE *out, int lines, int columns, const std::atomic<long long> &cells_done,
                         const std::function<void()> &work,
                         std::chrono::milliseconds interval = std::chrono::milliseconds(33));
