// The split of a raster's lines among the ranks of a job: one contiguous
// range of result lines each, in rank order, covering every line once.
#pragma once

struct LineRange {
  int first = 0;
  int end = 0;  // one past the last line; first == end: the rank has no line
  int count() const { return end - first; }
};

// Every line has as many cells as the raster has columns, so ranges of equal
// line counts are ranges of equal cell counts: the counts differ by at most
// one line, the longer ranges first. With more ranks than lines, the ranks
// beyond the last line get an empty range at the bottom.
//
// With a `granule` of g lines, the ranges are made of whole runs of g lines
// (the output's lines of tiles), split alike; only the last run may be short.
LineRange rank_lines(int lines, int ranks, int rank, int granule = 1);
