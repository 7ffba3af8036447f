/*
 * Writes messages and smooth's progress on standard error, and library text on the stream it
 * names; the progress functions note whether their line is still open, so that print_message can
 * end it first.
 */
#include "console_output.h"

#include <algorithm>
#include <cstdio>

void print_message(const std::string &text) {
  std::fflush(stdout);
  if (end_progress_line()) std::fputc('\n', stderr);
  std::fprintf(stderr, "dorvelune-geo: %s\n", text.c_str());
  std::fflush(stderr);
}

int CPL_STDCALL term_progress(double fraction, const char *message, void *data) {
  const int going_on = GDALTermProgress(fraction, message, data);
  set_progress_mid_line(fraction < 1);
  return going_on;
}

int CPL_STDCALL smooth_progress(double fraction, const char *, void *) {
  // Starts at -1 so that step 0 prints its "0".
  static int shown = -1;  // the last of 40 steps printed
  const int step = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 40);
  // Catches up on skipped steps: a first call with 0.25 gives step 10 and prints "0...10...20..".
  for (; shown < step; ++shown) {
    const int next = shown + 1;
    if (next % 4 == 0)
      std::fprintf(stderr, "%d", next / 4 * 10);
    else
      std::fputc('.', stderr);
  }
  set_progress_mid_line(fraction < 1);
  if (fraction >= 1) std::fputs(" - done.\n", stderr);
  std::fflush(stderr);
  return TRUE;
}

void print_console_text(ConsoleStream stream, const std::string &text) {
  std::FILE *out = stream == ConsoleStream::output ? stdout : stderr;
  std::fputs(text.c_str(), out);
  if (stream == ConsoleStream::error) std::fflush(stderr);
}
