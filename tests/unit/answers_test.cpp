#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "console.h"

namespace {

// A stream holding `text`, read from its start, as standard input would be.
std::FILE *stream_of(const std::string &text) {
  std::FILE *in = std::tmpfile();
  if (in == nullptr) return nullptr;
  std::fwrite(text.data(), 1, text.size(), in);
  std::rewind(in);
  return in;
}

struct NumberCase {
  const char *text;
  Answer answer;
  int value;         // the value after the read (it starts at -99)
  const char *rest;  // what the next word read finds
};

void PrintTo(const NumberCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }

class Numbers : public ::testing::TestWithParam<NumberCase> {};

// Numbers are read as "%d" reads them; a value that is not read stays as it
// was, and the text that was not consumed meets the next read.
TEST_P(Numbers, ReadLikeTheDecimalConversion) {
  const NumberCase &c = GetParam();
  std::FILE *in = stream_of(c.text);
  ASSERT_NE(in, nullptr);
  int value = -99;
  EXPECT_EQ(read_number(in, value), c.answer);
  EXPECT_EQ(value, c.value);
  const std::optional<std::string> rest = read_word(in);
  EXPECT_EQ(rest.value_or("<end>"), c.rest);
  std::fclose(in);
}

INSTANTIATE_TEST_SUITE_P(Table, Numbers,
                         ::testing::Values(NumberCase{"  \n\t42 x", Answer::ok, 42, "x"},
                                           NumberCase{"-7\n", Answer::ok, -7, "<end>"},
                                           NumberCase{"+3", Answer::ok, 3, "<end>"},
                                           NumberCase{"12abc", Answer::ok, 12, "abc"},
                                           NumberCase{"abc 5", Answer::not_a_number, -99, "abc"},
                                           NumberCase{"-x", Answer::not_a_number, -99, "x"},
                                           NumberCase{"", Answer::end_of_input, -99, "<end>"},
                                           NumberCase{" \n ", Answer::end_of_input, -99, "<end>"},
                                           NumberCase{"2147483647", Answer::ok, 2147483647, "<end>"},
                                           NumberCase{"-2147483648", Answer::ok, -2147483647 - 1, "<end>"},
                                           NumberCase{"2147483648", Answer::out_of_range, -99, "<end>"},
                                           NumberCase{"99999999999999999999999 y", Answer::out_of_range, -99, "y"}));

TEST(Words, OneWordEndedByWhiteSpace) {
  std::FILE *in = stream_of("\n\n  site1 dem\t0\r\nriver");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(read_word(in).value_or(""), "site1");
  EXPECT_EQ(read_word(in).value_or(""), "dem");
  int type = -1;
  EXPECT_EQ(read_number(in, type), Answer::ok);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(read_word(in).value_or(""), "river");
  EXPECT_FALSE(read_word(in).has_value());
  std::fclose(in);
}

}  // namespace
