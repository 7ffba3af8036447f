/*
 * Reads words and integers with one character of look-ahead, which ungetc puts back for the next
 * read. Both readers flush the prompt first and report the end of input apart from unusable text.
 * The number is stored only on Answer::ok, so a caller's preset value survives any other answer.
 */
#include "answers.h"

#include <cctype>

namespace {

// A prompt is visible before the program waits for its answer; a file read
// for its numbers needs no flush.
void show_prompt(std::FILE *in) {
  if (in == stdin) std::fflush(stdout);
}

}  // namespace

std::optional<std::string> read_word(std::FILE *in) {
  show_prompt(in);
  int c = std::getc(in);
  while (c != EOF && std::isspace(c)) c = std::getc(in);
  if (c == EOF) return std::nullopt;
  std::string word;
  while (c != EOF && !std::isspace(c)) {
    word.push_back(static_cast<char>(c));
    c = std::getc(in);
  }
  if (c != EOF) std::ungetc(c, in);
  return word;
}

Answer read_number(std::FILE *in, int &value) {
  show_prompt(in);
  int c = std::getc(in);
  while (c != EOF && std::isspace(c)) c = std::getc(in);
  if (c == EOF) return Answer::end_of_input;
  const bool negative = c == '-';
  if (c == '-' || c == '+') c = std::getc(in);
  if (c == EOF) return Answer::end_of_input;
  if (!std::isdigit(c)) {
    std::ungetc(c, in);
    return Answer::not_a_number;
  }
  long long magnitude = 0;
  bool too_large = false;
  for (; c != EOF && std::isdigit(c); c = std::getc(in)) {
    magnitude = magnitude * 10 + (c - '0');
    // 2147483648 is the magnitude of the lowest int, so it must pass here. Holding larger values
    // at this bound keeps the multiplication from overflowing while the remaining digits are still
    // consumed.
    if (magnitude > 2147483648LL) {
      too_large = true;
      magnitude = 2147483648LL;
    }
  }
  if (c != EOF) std::ungetc(c, in);
  const long long signed_value = negative ? -magnitude : magnitude;
  // -2147483648 is accepted, while 2147483648 without a sign is out of range.
  if (too_large || signed_value > 2147483647LL) return Answer::out_of_range;
  value = static_cast<int>(signed_value);
  return Answer::ok;
}
