// Standard error as the tool writes it: a progress line of dots that a
// message never continues, and the library's own text for the console,
// which the program writes.
#pragma once

#include <string>

// Whether a progress line waits for its end. Read by signal handlers too.
void set_progress_mid_line(bool waiting);
bool progress_mid_line();
// Whether one waits, noted as ended at once: for the thread that ends it.
bool end_progress_line();

// What the library has for the console beside its warnings (a rank's
// report, refusal and timings) goes to the handler the program set, which
// writes the text as it is on standard output or standard error. Without a
// handler nothing is shown.
enum class ConsoleStream { output, error };
using ConsoleHandler = void (*)(ConsoleStream stream, const std::string &text);

// Set once, before the work starts.
void set_console_handler(ConsoleHandler handler);

void show_on_console(ConsoleStream stream, const std::string &text);
