// Blocks read at a given offset of a file, without moving its stream, so
// that several threads can read one file at once.
#pragma once

#include <cstddef>
#include <cstdio>

// Reads `bytes` at `offset` of the stream's file into `into`. False when
// they cannot all be read: errno then tells why, or is 0 when the file ended
// first.
bool read_at(std::FILE *stream, void *into, std::size_t bytes, long long offset);
