// std::bad_alloc as Python's MemoryError in the tool's words, "not enough
// memory", for the module that registers it (pybind11 alone says
// "std::bad_alloc").
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <new>

inline void say_bad_alloc_in_words() {
  pybind11::register_local_exception_translator([](std::exception_ptr raised) {
    try {
      if (raised) std::rethrow_exception(raised);
    } catch (const std::bad_alloc &) {
      PyErr_SetString(PyExc_MemoryError, "not enough memory");
    }
  });
}
