/*
 * Lets an environment variable make one chosen rank of a job fail. The setting is parsed into the
 * failure this rank must act out, none on the others; that value is then passed in with the point
 * reached, and the process carries on, throws or dies there.
 */
#include "test_failure.h"

#include <csignal>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "common/gdal_support.h"

TestFailure test_failure_for(int rank) {
  const char *value = std::getenv("DORVELUNE_MPI_TEST_FAILURE");
  if (value == nullptr || *value == '\0') return TestFailure::none;
  const std::string text = value;
  const std::size_t colon = text.find(':');
  const std::string when = colon == std::string::npos ? "" : text.substr(colon + 1);
  int target = -1;
  try {
    std::size_t used = 0;
    target = std::stoi(text.substr(0, colon), &used);
    // The whole text before the colon must be a number: "1x:band" stops at 1 of 2 characters and
    // is refused, as is a setting without a colon.
    if (used != colon) target = -1;
  } catch (const std::exception &) {
  }
  const TestFailure failure = when == "prepare" ? TestFailure::prepare
                              : when == "band"  ? TestFailure::band
                              : when == "kill"  ? TestFailure::kill
                              : when == "memory" ? TestFailure::memory
                              : when == "twice" ? TestFailure::twice
                              : when == "lose"  ? TestFailure::lose
                                                : TestFailure::none;
  // Checked before the ranks are compared, so a malformed setting throws whichever rank reads it.
  if (target < 0 || failure == TestFailure::none)
    throw GeoError("DORVELUNE_MPI_TEST_FAILURE must be RANK:prepare, RANK:band, RANK:kill, RANK:memory, RANK:twice or RANK:lose, not \"" + text + "\"");
  return target == rank ? failure : TestFailure::none;
}

void fail_for_test(TestFailure failure, TestFailure when, int rank) {
  if (failure == TestFailure::twice || failure == TestFailure::lose) return;  // the rank's band decides
  // Kill and memory have no point of their own: they strike at the band point and pass prepare
  // unharmed.
  const bool at_band = failure == TestFailure::kill || failure == TestFailure::memory;
  if (failure != when && !(at_band && when == TestFailure::band)) return;
  if (failure == TestFailure::kill) std::raise(SIGKILL);
  if (failure == TestFailure::memory) throw std::bad_alloc();
  throw GeoError("rank " + std::to_string(rank) + " failed on purpose (DORVELUNE_MPI_TEST_FAILURE)");
}
