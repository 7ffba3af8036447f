#include "common/arguments.h"

#include <windows.h>
#include <shellapi.h>

#include "utf8.h"

// The wide command line split as the C runtime splits it; main's own
// arguments only when it cannot be had.
Arguments::Arguments(int argc, char **argv) {
  int count = 0;
  wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide != nullptr && count == argc) {
    for (int k = 0; k < count; ++k) texts_.push_back(utf8_of(wide[k]));
  } else {
    texts_.assign(argv, argv + argc);
  }
  LocalFree(wide);
  for (std::string &text : texts_) pointers_.push_back(text.data());
  pointers_.push_back(nullptr);
}
