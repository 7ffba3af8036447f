// A checksum of a file's bytes, for the ranks of a job to tell whether they
// read the same inputs: a stale copy of the DEM on one node, or the same
// relative name in another working directory, has other bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A fast 64-bit hash of `size` bytes, not a cryptographic one: bytes that
// differ by chance, not by design, are told apart.
class ByteHash {
 public:
  void add(const unsigned char *bytes, std::size_t size);
  std::uint64_t value() const;

 private:
  static constexpr std::size_t stripe = 32;  // four lanes of eight bytes
  std::uint64_t lanes_[4] = {0x9e3779b97f4a7c15ull, 0xc2b2ae3d27d4eb4full, 0x165667b19e3779f9ull,
                             0x85ebca77c2b2ae63ull};
  unsigned char held_[stripe] = {};  // bytes short of a whole stripe
  std::size_t held_size_ = 0;
  std::uint64_t total_ = 0;
};

// The hash of the file `path` (a GDAL name: /vsizip/... is read too), as 16
// hex digits, read in large blocks; GeoError when it cannot be read or is
// not a regular file.
std::string file_checksum(const std::string &path);
