#include "inprocess.h"

#include <cstdio>
#include <string>

#include "../PROG/LIB/MATRICES.h"
#include "console.h"
#include "state.h"

namespace {

std::string images_directory;

struct RunStopped {
  int status;
};

void unwind(int status) { throw RunStopped{status}; }

template <typename T>
void release(T **&plane, void (*releaser)(T **, int)) {
  if (plane != nullptr) releaser(plane, nb_lig);
  plane = nullptr;
}

void close_stream(std::FILE *&stream) {
  if (stream != nullptr) std::fclose(stream);
  stream = nullptr;
}

}  // namespace

// The platform layer of an in-process run: the harness's images directory;
// pauses return at once, as they do without a terminal; and the machine is
// small, so that planes beyond a few megabytes meet the program's refusal
// rather than the harness's own memory limit.
std::string base_directory(const std::string &nomdir) { return images_directory + "/" + nomdir + "/"; }

void pause_for_key() { std::fflush(stdout); }

void prepare_console() {}

double physical_memory_bytes() { return 4.0 * 1024 * 1024; }

double free_address_space_bytes() { return 1e300; }

void allocate_from_ready_memory(double, const std::function<void()> &allocate) { allocate(); }

void set_images_directory(const std::filesystem::path &images) { images_directory = images.string(); }

int run_in_process() {
  set_stop_handler(unwind);
  try {
    run_phases();
    return end_of_run(0);
  } catch (const RunStopped &stopped) {
    return stopped.status;
  }
}

void reset_run_state() {
  release(tab, frucmatrice);
  release(itab, frimatrice);
  release(itab1, frimatrice);
  release(jtab, frusmatrice);
  release(jtab2, frusmatrice);
  for (std::FILE **stream : {&f1, &f2, &f3, &f1d, &f2d, &f3d}) close_stream(*stream);
  for (int *number : {&nb_lig, &nb_col, &itype, &itype2, &maille, &mask_code, &min_al, &max_al}) *number = 0;
  for (std::string *path : {&result_raster_path, &result_descr_path, &dem_raster_path, &mask_raster_path})
    path->clear();
}
