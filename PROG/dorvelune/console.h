// The console conventions of a run: answers, pauses, messages on standard
// error, and the end of the program.
//
// Standard output carries the dialogue and nothing else. Everything the
// program has to say about a refusal or a safeguard goes to standard error,
// prefixed "dorvelune: ".
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "answers.h"

// Platform layer (platform.cpp): the images directory and the key read.
std::string base_directory(const std::string &nomdir);
void pause_for_key();
// Called once, before anything is printed.
void prepare_console();

// A message on standard error, standard output flushed first so that the
// two stay in order on a shared console.
void warn(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A refusal: the message, then the end of the run with exit status 1.
[[noreturn]] void refuse(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The program end: open streams are flushed and closed, the result raster's
// last write checked; a run that ends with status 1 takes back the result
// files it created. Returns the final status.
int end_of_run(int status);
[[noreturn]] void stop_run(int status);

// How a stopped run leaves the process once the program end is done: by
// default std::exit with the final status. A harness that drives the
// dialogue inside its own process sets a handler that unwinds instead (it
// throws); a handler that returns still ends in std::exit.
using stop_handler = void (*)(int status);
void set_stop_handler(stop_handler handler);

// A number answer that keeps the prompt's variable unchanged when the answer
// is not a number or the input has ended; one beyond 32 bits is refused.
void read_number_or_keep(int &value, const char *what);

// The memory the machine has, to refuse planes that cannot fit at all.
double physical_memory_bytes();
// The address space the process has left, which bounds a 32-bit process.
double free_address_space_bytes();

// Runs `allocate`, which obtains about `bytes` in many blocks one after
// another, from memory made ready beforehand where the system allows: the
// heap is grown by `bytes` at once, backed by huge pages and touched on
// every core, so that the blocks are carved from memory that is already
// there. Otherwise fresh memory arrives one small page at a time, each a
// fault taken on the one thread that clears the block, and the process pays
// again to give the pages back when it ends.
void allocate_from_ready_memory(double bytes, const std::function<void()> &allocate);
