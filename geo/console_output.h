// How the programs write on the console (the library only hands them its
// text): messages with the tool's prefix, GDAL's progress and smooth's, and
// the library's text as it comes.
#pragma once

#include <gdal.h>

#include <string>

#include "common/console_line.h"

// "dorvelune-geo: TEXT" on a line of its own: a progress line still waiting
// for its end is ended first.
void print_message(const std::string &text);

// GDAL's own progress text, the line it leaves open noted.
int CPL_STDCALL term_progress(double fraction, const char *message, void *data);

// smooth's progress text (0...10...20...100 - done.), on standard error so
// that standard output keeps the report alone.
int CPL_STDCALL smooth_progress(double fraction, const char *, void *);

// The library's text, written as it is (the handler of set_console_handler).
void print_console_text(ConsoleStream stream, const std::string &text);
