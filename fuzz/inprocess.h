// Runs of the program driven inside a harness's own process: the five
// phases in their order, a stopped run unwound instead of ending the
// process, and the shared state put back to its start for the next run.
#pragma once

#include <filesystem>

// The images directory that base_directory() answers for in-process runs.
void set_images_directory(const std::filesystem::path &images);

// One whole run, answers read from standard input; returns the exit status
// the program would end with. The shared state is left as the run left it,
// for the harness to inspect, until reset_run_state().
int run_in_process();
void reset_run_state();
