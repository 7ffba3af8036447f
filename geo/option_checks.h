// The checks of the subcommands' option values, in plain words: an empty
// value is refused for every option (CLI11 would read "" as 0, or as no
// file), and a number that is not one, or lies out of range, says what was
// expected rather than the parser's numeric limits.
#pragma once

#include <CLI/CLI.hpp>

#include <limits>
#include <string>

// "VALUE is not WHAT" unless the value is a number from low to high
// (a whole one when `whole`).
CLI::Validator number_check(const std::string &what, double low = -std::numeric_limits<double>::max(),
                            double high = std::numeric_limits<double>::max(), bool whole = false);

// The text in lower case: a value name_check took, as the names compare.
std::string lower_case(std::string text);

// "VALUE is not WHAT" unless the value is one of `names` (any case).
CLI::Validator name_check(const std::string &what, std::vector<std::string> names);

// Every named option of `command` that takes a value refuses an empty one
// (the positionals' empty names are refused with their own words).
void refuse_empty_values(CLI::App &command);
