// The split of the lines among the ranks: every line once, in rank order,
// counts within one line of each other.
#include <gtest/gtest.h>

#include <vector>

#include "mpi/rank_lines.h"

namespace {

struct Split {
  int lines;
  int ranks;
  std::vector<int> counts;  // by rank
};

void PrintTo(const Split &s, std::ostream *os) { *os << s.lines << " lines on " << s.ranks << " ranks"; }

class RankLines : public ::testing::TestWithParam<Split> {};

TEST_P(RankLines, CoverEveryLineOnceInRankOrderBalanced) {
  const Split &split = GetParam();
  int next = 0;
  std::vector<int> counts;
  for (int rank = 0; rank < split.ranks; ++rank) {
    const LineRange range = rank_lines(split.lines, split.ranks, rank);
    EXPECT_EQ(range.first, next) << "rank " << rank;
    EXPECT_GE(range.end, range.first) << "rank " << rank;
    next = range.end;
    counts.push_back(range.count());
  }
  EXPECT_EQ(next, split.lines);
  EXPECT_EQ(counts, split.counts);
}

INSTANTIATE_TEST_SUITE_P(Splits, RankLines,
                         ::testing::Values(Split{344, 1, {344}}, Split{344, 2, {172, 172}},
                                           Split{344, 3, {115, 115, 114}}, Split{344, 5, {69, 69, 69, 69, 68}},
                                           Split{7, 5, {2, 2, 1, 1, 1}}, Split{3, 5, {1, 1, 1, 0, 0}},
                                           Split{0, 2, {0, 0}},
                                           Split{2'000'000'000, 3, {666'666'667, 666'666'667, 666'666'666}}));

}  // namespace
