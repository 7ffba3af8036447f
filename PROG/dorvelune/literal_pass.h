// The masked smoothing pass as the program states it: the literal estimator
// at every unprotected cell, the DEM value at every protected one. The
// reference that the engine is proved against, cell for cell; too slow for
// a run.
#pragma once

// Lines first_line, first_line + line_step, ... below end_line of the state's
// planes (itab and tab, with mask_code) into `result`, with window size n;
// -1 is every line.
void literal_pass(int n, int **result, int first_line = 0, int end_line = -1, int line_step = 1);
