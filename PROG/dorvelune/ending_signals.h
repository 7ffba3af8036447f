// A signal that ends the process (Ctrl+C, a hang-up, kill) ends a run as an
// early stop does: a terminal left in a pause's mode is put back, the result
// files the run created are removed, and then the process dies of that
// signal, as it would without a handler, so its caller sees the signal.
//
// Only the signals whose action is the default one are caught: one that the
// caller ignores (nohup ignores SIGHUP) stays ignored.
#pragma once

#include <string>

#ifndef _WIN32
#include <termios.h>
#endif

// Catches the ending signals whose action is the default one; returns
// those it caught, for release_ending_signals.
unsigned catch_ending_signals();
// Gives the signals back their default action.
void release_ending_signals(unsigned caught);

// The result files are about to be created: a signal that comes meanwhile
// waits until remove_on_signal says whether they exist. An existing result
// that is being emptied is taken back as an early stop takes it back.
void prepare_removal_on_signal(const std::string &raster, const std::string &descr);
// From now on an ending signal removes the prepared result files, or not.
void remove_on_signal(bool remove);

#ifndef _WIN32
// A pause has the terminal `fd` in a mode of its own: an ending signal sets
// `modes` back first. terminal_released() when the pause has done so itself.
void terminal_held(int fd, const termios &modes);
void terminal_released();
#endif
