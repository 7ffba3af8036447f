#include "file_checksum.h"

#include <cpl_vsi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/gdal_support.h"

namespace {

constexpr std::uint64_t prime1 = 0x9e3779b185ebca87ull;
constexpr std::uint64_t prime2 = 0xc2b2ae3d27d4eb4full;
constexpr std::uint64_t prime3 = 0x165667b19e3779f9ull;

constexpr std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

std::uint64_t word_at(const unsigned char *bytes) {
  std::uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// One word into a lane: every bit of the word reaches every bit of the lane
// within a few rounds.
std::uint64_t round(std::uint64_t lane, std::uint64_t word) { return rotl(lane + word * prime2, 31) * prime1; }

std::uint64_t avalanche(std::uint64_t h) {
  h ^= h >> 33;
  h *= prime2;
  h ^= h >> 29;
  h *= prime3;
  h ^= h >> 32;
  return h;
}

// Large enough that reading costs one system call per few milliseconds of
// hashing, small enough beside the smoothing's own buffers.
constexpr std::size_t block_bytes = std::size_t{4} << 20;

}  // namespace

void ByteHash::add(const unsigned char *bytes, std::size_t size) {
  if (size == 0) return;  // bytes may be null then
  total_ += size;
  if (held_size_ > 0) {
    const std::size_t taken = std::min(size, stripe - held_size_);
    std::memcpy(held_ + held_size_, bytes, taken);
    held_size_ += taken;
    bytes += taken;
    size -= taken;
    if (held_size_ < stripe) return;
    for (int k = 0; k < 4; ++k) lanes_[k] = round(lanes_[k], word_at(held_ + 8 * k));
    held_size_ = 0;
  }
  for (; size >= stripe; bytes += stripe, size -= stripe)
    for (int k = 0; k < 4; ++k) lanes_[k] = round(lanes_[k], word_at(bytes + 8 * k));
  std::memcpy(held_, bytes, size);
  held_size_ = size;
}

std::uint64_t ByteHash::value() const {
  std::uint64_t h = rotl(lanes_[0], 1) + rotl(lanes_[1], 7) + rotl(lanes_[2], 12) + rotl(lanes_[3], 18);
  for (std::uint64_t lane : lanes_) h = (h ^ round(0, lane)) * prime1 + prime3;
  h += total_;
  // The bytes short of a stripe, each with its place: a file's length and
  // its last bytes both count.
  for (std::size_t k = 0; k < held_size_; ++k) h = rotl(h ^ (held_[k] * prime3 + k), 11) * prime1;
  return avalanche(h);
}

std::string file_checksum(const std::string &path) {
  // A device or a FIFO would be read for ever, or once only.
  VSIStatBufL status;
  if (VSIStatL(path.c_str(), &status) == 0 && !VSI_ISREG(status.st_mode))
    throw GeoError("cannot compare " + path + " between the ranks: it is not a regular file");
  const std::unique_ptr<VSILFILE, decltype(&VSIFCloseL)> file(VSIFOpenL(path.c_str(), "rb"), VSIFCloseL);
  if (!file) throw GeoError("cannot read " + path);
  std::vector<unsigned char> block(block_bytes);
  ByteHash hash;
  for (;;) {
    const std::size_t read = VSIFReadL(block.data(), 1, block.size(), file.get());
    hash.add(block.data(), read);
    if (read == block.size()) continue;
    // A short read is the end of the file, or a failure.
    if (VSIFEofL(file.get()) == 0) throw GeoError("cannot read " + path);
    break;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash.value()));
  return text;
}
