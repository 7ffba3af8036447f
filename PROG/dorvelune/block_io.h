// Blocks read at a given offset of a file, without moving its stream, so
// that several threads can read one file at once; blocks written one after
// another in as few system calls as the system allows.
#pragma once

#include <cstddef>
#include <cstdio>

// Reads `bytes` at `offset` of the stream's file into `into`. False when
// they cannot all be read: errno then tells why, or is 0 when the file ended
// first.
bool read_at(std::FILE *stream, void *into, std::size_t bytes, long long offset);

struct Block {
  const void *bytes;
  std::size_t size;
};

// Writes the blocks, in order, at the stream's position, after what the
// stream holds: where the system gathers blocks into one write (writev),
// straight from where they are, many at a time, without a copy into the
// stream's buffer; elsewhere through the stream. False when they cannot all
// be written: errno then tells why.
bool write_blocks(std::FILE *stream, const Block *blocks, std::size_t count);
