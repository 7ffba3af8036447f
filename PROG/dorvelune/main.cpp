/*
 * Runs the phases, then exits with whatever end_of_run returns for 0.
 */
#include "console.h"
#include "state.h"

int main() {
  run_phases();
  return end_of_run(0);
}
