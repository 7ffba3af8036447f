// Standard error as the tool writes it: a progress line of dots that a
// message never continues, and the messages themselves, one line each with
// the tool's prefix.
#pragma once

#include <gdal.h>

#include <string>

// Whether a progress line waits for its end. Read by signal handlers too.
void set_progress_mid_line(bool waiting);
bool progress_mid_line();

// "dorvelune-geo: TEXT" on a line of its own: a progress line still waiting
// for its end is ended first.
void print_message(const std::string &text);

// GDAL's own progress text, the line it leaves open noted.
int CPL_STDCALL term_progress(double fraction, const char *message, void *data);
