// What a plane costs the allocator, so that planes that cannot fit in memory
// are refused before they are asked for.
//
// Every line is a block of its own, of at least one cell, and every block
// carries the allocator's bookkeeping: a plane of many short lines costs far
// more than its cells, and one of lines without columns costs memory too.
// The bookkeeping is the heap's own and differs between the C library's heap
// and the Windows heap, and between 32-bit and 64-bit processes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace plane_memory {

constexpr double pointer = sizeof(void *);

inline double round_up(double bytes, double unit) { return std::ceil(bytes / unit) * unit; }

// The C library's heap (glibc): a block carries one size_t of header and is
// rounded to 16 bytes (the alignment of long double and SSE values, on
// x86-64 and on i386 alike), at least four size_t: 32 bytes on 64 bits, 16 on
// 32. Blocks of 128 KiB and more are mapped apart, in whole pages. (Measured
// with glibc 2.36 on both: the distance between blocks asked for one after
// another, and the pages of a mapped block.)
inline double glibc_block(double bytes) {
  constexpr double mapped_apart = 128 * 1024;
  const double padded = bytes + (bytes >= mapped_apart ? 4096 : sizeof(std::size_t));
  return std::max(4.0 * sizeof(std::size_t), round_up(padded, 16));
}

// The Windows heap (HeapAlloc, under the C runtime's calloc), where the
// estimate takes the larger of two heaps that a Windows program meets:
// - Windows' own heap: a header of two pointers (8 bytes on 32 bits, 16 on
//   64), the size rounded to two pointers; the low-fragmentation front end,
//   which serves lines of up to 16 KiB once a few of one size are asked for,
//   rounds a size to a sixteenth of the power of two below it.
// - Wine's heap, measured with calloc under Wine 8 (the distance between
//   blocks asked for one after another): a header of 8 bytes, the size
//   rounded to two pointers, and no block below six pointers (24 bytes on 32
//   bits, 48 on 64: a free block must hold its list links).
// From 0x10000 times two pointers less a page (508 KiB on 32 bits, 1020 KiB
// on 64: Wine's bound, with its header, the lower of the two) a block is a
// virtual allocation of its own in both: its size and a header of less than
// a page, in whole 64 KiB units of address space, the granularity at which
// Windows hands out address space.
inline double windows_block(double bytes) {
  constexpr double own_allocation = 0x10000 * 2 * pointer - 4096;
  constexpr double address_unit = 64 * 1024;
  if (round_up(bytes + 8, 2 * pointer) >= own_allocation) return round_up(bytes + 4096, address_unit);
  const double padded = bytes + 2 * pointer;
  double unit = 2 * pointer;
  if (padded <= 16 * 1024) unit = std::max(unit, std::exp2(std::ceil(std::log2(padded)) - 1) / 16);
  return std::max(6 * pointer, round_up(padded, unit));
}

}  // namespace plane_memory

// What a run needs of its address space beyond its planes: the heap's
// regions around them (Wine reserves them up to 128 MiB at a time, and the
// last is partly used); for the thread of every core, its stack (MinGW
// reserves 2 MiB), its progress buffers (1 MiB) and its line sums, 4 MiB for
// each of the at most 32 processors that a 32-bit process sees; and the
// program, its libraries and its stream buffers.
constexpr double address_space_beyond_planes = (128.0 + 32 * 4 + 64) * 1024 * 1024;

// One block of `bytes`, as the platform's heap gives it.
inline double block_bytes(double bytes) {
#ifdef _WIN32
  return plane_memory::windows_block(bytes);
#else
  return plane_memory::glibc_block(bytes);
#endif
}

inline double plane_bytes(int lines, int columns, std::size_t cell_size) {
  const double cells = static_cast<double>(std::max(columns, 1)) * static_cast<double>(cell_size);
  const double row_pointers = static_cast<double>(std::max(lines, 1)) * static_cast<double>(sizeof(void *));
  return block_bytes(row_pointers) + static_cast<double>(std::max(lines, 0)) * block_bytes(cells);
}
