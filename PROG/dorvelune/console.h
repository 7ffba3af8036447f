// The console conventions of a run: answers, pauses, messages on standard
// error, and the end of the program.
//
// Standard output carries the dialogue and nothing else. Everything the
// program has to say about a refusal or a safeguard goes to standard error,
// prefixed "dorvelune: ".
#pragma once

#include <cstdio>
#include <optional>
#include <string>

// Platform layer (platform.cpp): the images directory and the key read.
std::string base_directory(const std::string &nomdir);
void pause_for_key();

// Reading answers as "%s" and "%d" do: a word ends at white space; a number
// is an optional sign and decimal digits, after any white space. A number
// that cannot be read consumes nothing but a sign, so the text that was not
// consumed meets the next read.
enum class Answer { ok, not_a_number, end_of_input, out_of_range };
std::optional<std::string> read_word(std::FILE *in);
Answer read_number(std::FILE *in, int &value);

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

// A number answer that keeps the prompt's variable unchanged when the answer
// is not a number or the input has ended; one beyond 32 bits is refused.
void read_number_or_keep(int &value, const char *what);

// The memory the machine has, to refuse planes that cannot fit at all.
double physical_memory_bytes();
