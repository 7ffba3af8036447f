// Blocks written one after another: the stream's own bytes first, then every
// block in order, however many there are and whatever their sizes.
#include "block_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string read_back(std::FILE *file) {
  std::string text;
  std::rewind(file);
  char chunk[65536];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, got);
  return text;
}

struct BlockRun {
  int count;
  std::size_t size;  // of block k: size + k % 7, every fifth one empty
};

class WriteBlocks : public ::testing::TestWithParam<BlockRun> {};

// More blocks than one gathered write takes, empty ones among them, after
// bytes still held in the stream's buffer.
TEST_P(WriteBlocks, AfterTheStreamsBytesEveryBlockInOrder) {
  const BlockRun &run = GetParam();
  std::vector<std::string> contents;
  std::vector<Block> blocks;
  for (int k = 0; k < run.count; ++k)
    contents.push_back(k % 5 == 4 ? "" : std::string(run.size + k % 7, static_cast<char>('a' + k % 26)));
  for (const std::string &c : contents) blocks.push_back({c.data(), c.size()});
  std::string expected = "held";
  for (const std::string &c : contents) expected += c;

  std::FILE *file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::fputs("held", file);
  EXPECT_TRUE(write_blocks(file, blocks.data(), blocks.size()));
  EXPECT_EQ(read_back(file), expected);
  std::fclose(file);
}

INSTANTIATE_TEST_SUITE_P(Table, WriteBlocks,
                         ::testing::Values(BlockRun{0, 1}, BlockRun{1, 1}, BlockRun{3000, 3}, BlockRun{40, 100000}));

#ifndef _WIN32
TEST(WriteBlocksFailure, AFullDeviceSaysWhy) {
  std::FILE *full = std::fopen("/dev/full", "wb");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  const std::string bytes(8000, 'x');
  const Block block{bytes.data(), bytes.size()};
  errno = 0;
  EXPECT_FALSE(write_blocks(full, &block, 1));
  EXPECT_EQ(errno, ENOSPC);
  std::fclose(full);
}
#endif

}  // namespace
