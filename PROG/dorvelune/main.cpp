/*
 * Runs the stages in order; lecture needs f1 and f2 already open.
 */
#include "console.h"
#include "state.h"

int main() {
  ouverture();
  lecture();
  parameters();
  treatment();
  save();
  return end_of_run(0);
}
