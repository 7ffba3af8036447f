/*
 * Warning texts wait in one process-wide list, guarded by a mutex, until a caller that holds the
 * interpreter empties it.
 */
#include "geo_warnings.h"

#include <pybind11/pybind11.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/warnings.h"

namespace py = pybind11;

namespace {

std::mutex kept_mutex;
std::vector<std::string> kept;

void keep(const std::string &text) {
  std::lock_guard lock(kept_mutex);
  kept.push_back(text);
}

}  // namespace

void keep_geo_warnings() { set_warning_handler(keep); }

void raise_geo_warnings() {
  std::vector<std::string> texts;
  {
    std::lock_guard lock(kept_mutex);
    // Swapped out so that Python code runs without the lock; an exception below drops the
    // remaining texts.
    texts.swap(kept);
  }
  for (const std::string &text : texts)
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) throw py::error_already_set();
}
