// For the tests only: DORVELUNE_MPI_TEST_FAILURE=RANK:WHEN makes one rank
// fail on purpose, to show how the job ends when a rank fails.
//   prepare  the rank's preparation fails, before any band is smoothed
//   band     the rank's part fails when it hands over its first band
//   kill     the rank kills itself with SIGKILL at its first band
//   memory   the rank's part fails to allocate at its first band
//   twice    the rank hands over its first band twice
//   lose     the rank never hands over its first band
// A rank without lines fails at the end of its part instead. Unset (the
// normal case), nothing happens.
#pragma once

#include <string>

enum class TestFailure { none, prepare, band, kill, memory, twice, lose };

// What the variable asks of this rank; an unreadable value is refused.
TestFailure test_failure_for(int rank);

// Throws, or kills the process, as `failure` asks at `when`.
void fail_for_test(TestFailure failure, TestFailure when, int rank);
