// Writes at a place in a file, whole or refused in the tool's words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// GeoError "cannot write SHOWN_AS: REASON" for the error number `error`.
[[noreturn]] void cannot_write(const std::string &shown_as, int error);

// The `size` bytes written at `offset` of `file`, interrupted writes taken
// up again; a write that makes no progress is a full device.
void write_at(int file, const std::string &shown_as, const std::byte *bytes, std::size_t size, std::uint64_t offset);
