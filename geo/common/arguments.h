// The command line as UTF-8 strings. On Linux these are main's own; on
// Windows main receives them in the ANSI code page, which cannot hold every
// name, so they are read again from the wide command line.
#pragma once

#include <string>
#include <vector>

class Arguments {
 public:
  Arguments(int argc, char **argv);
  int count() const { return static_cast<int>(pointers_.size()) - 1; }
  char **values() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char *> pointers_;  // into texts_, then a null pointer, as argv
};
