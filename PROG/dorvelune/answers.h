// Reading answers as "%s" and "%d" do: a word ends at white space; a number
// is an optional sign and decimal digits, after any white space. A number
// that cannot be read consumes nothing but a sign, so the text that was not
// consumed meets the next read. The descriptive files are read the same way.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

enum class Answer { ok, not_a_number, end_of_input, out_of_range };
std::optional<std::string> read_word(std::FILE *in);
Answer read_number(std::FILE *in, int &value);
