/*
 * Each validator answers an empty string to accept a value and a message to refuse it.
 * refuse_empty_values adds its check to the options a command already has, so it must run after
 * they are added.
 */
#include "option_checks.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {

constexpr const char *empty = "the value is empty";

}  // namespace

std::string lower_case(std::string text) {
  // std::tolower is undefined for negative values, so each character passes through unsigned char.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

CLI::Validator number_check(const std::string &what, double low, double high, bool whole) {
  return CLI::Validator(
      [=](std::string &text) -> std::string {
        if (text.empty()) return empty;
        char *end = nullptr;
        errno = 0;
        const double value = std::strtod(text.c_str(), &end);
        // strtod skips leading spaces and stops at what it cannot read: " 5" fails by isspace,
        // "12m" by *end, "1e999" by errno, "nan" by isfinite.
        const bool number = end != text.c_str() && *end == '\0' && errno == 0 && std::isfinite(value) &&
                            !std::isspace(static_cast<unsigned char>(text.front()));
        // A whole number may be written with decimals: 3.0 passes, 2.5 does not.
        if (!number || value < low || value > high || (whole && value != std::trunc(value)))
          return text + " is not " + what;
        return "";
      },
      "");
}

CLI::Validator name_check(const std::string &what, std::vector<std::string> names) {
  return CLI::Validator(
      [=](std::string &text) -> std::string {
        if (text.empty()) return empty;
        for (const std::string &name : names)
          if (lower_case(name) == lower_case(text)) return "";
        return text + " is not " + what;
      },
      "");
}

void refuse_empty_values(CLI::App &command) {
  const CLI::Validator given([](std::string &text) -> std::string { return text.empty() ? empty : ""; }, "");
  for (CLI::Option *option : command.get_options())
    if (option->nonpositional() && option->get_type_size() != 0 && option->get_items_expected_max() > 0)
      option->check(given);
}
