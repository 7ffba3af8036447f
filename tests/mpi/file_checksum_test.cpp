// The checksum the ranks compare their inputs by: the same bytes give the
// same value however they are read, and a byte changed anywhere, or one
// more or fewer, gives another.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "file_checksum.h"

namespace {

std::vector<unsigned char> bytes(std::size_t size) {
  std::vector<unsigned char> data(size);
  std::uint32_t state = 12345;
  for (unsigned char &b : data) b = static_cast<unsigned char>((state = state * 1103515245u + 12345u) >> 24);
  return data;
}

std::uint64_t whole(const std::vector<unsigned char> &data) {
  ByteHash hash;
  hash.add(data.data(), data.size());
  return hash.value();
}

TEST(ByteHash, SameValueInPiecesOfAnySize) {
  const std::vector<unsigned char> data = bytes(1000);
  for (std::size_t piece : {1, 3, 7, 31, 32, 33, 100, 999}) {
    ByteHash hash;
    for (std::size_t at = 0; at < data.size(); at += piece) hash.add(data.data() + at, std::min(piece, data.size() - at));
    EXPECT_EQ(hash.value(), whole(data)) << piece;
  }
}

TEST(ByteHash, AnyByteChangedOrTheLengthChangedGivesAnotherValue) {
  const std::vector<unsigned char> data = bytes(200);
  const std::uint64_t original = whole(data);
  for (std::size_t k = 0; k < data.size(); ++k)
    for (unsigned char flip : {1, 0x80}) {
      std::vector<unsigned char> changed = data;
      changed[k] ^= flip;
      EXPECT_NE(whole(changed), original) << "byte " << k;
    }
  for (std::size_t size = 0; size < data.size(); ++size)
    EXPECT_NE(whole({data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size)}), original) << size;
  // Zeros of other lengths, where only the length tells them apart.
  EXPECT_NE(whole(std::vector<unsigned char>(64, 0)), whole(std::vector<unsigned char>(65, 0)));
  EXPECT_NE(whole(std::vector<unsigned char>(0)), whole(std::vector<unsigned char>(32, 0)));
}

}  // namespace
