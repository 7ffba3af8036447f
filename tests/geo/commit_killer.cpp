// A test program: an import or a mask into a site, as dorvelune-geo runs
// them, that kills itself with SIGKILL right after step STEP of the commit
// of its file set (0: never).
//   commit_killer STEP import DEM.tif SITE NAME
//   commit_killer STEP mask DEM.tif RIVERS SITE NAME BUFFER
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/gdal_support.h"
#include "common/staged_files.h"
#include "tools/import.h"
#include "tools/mask.h"

namespace {

int kill_at = 0;

void kill_after(int step) {
  if (step == kill_at) std::raise(SIGKILL);
}

}  // namespace

int main(int argc, char **argv) {
  const std::string what = argc > 2 ? argv[2] : "";
  if (!((what == "import" && argc == 6) || (what == "mask" && argc == 8))) {
    std::fprintf(stderr, "usage: commit_killer STEP import DEM SITE NAME | STEP mask DEM RIVERS SITE NAME BUFFER\n");
    return 2;
  }
  kill_at = std::atoi(argv[1]);
  set_commit_step_hook(kill_after);
  start_gdal();
  try {
    if (what == "import") {
      ImportOptions options;
      options.dem = argv[3];
      options.site = argv[4];
      options.name = argv[5];
      import_dem(options, GDALDummyProgress);
    } else {
      MaskOptions options;
      options.dem = argv[3];
      options.rivers = argv[4];
      options.site = argv[5];
      options.name = argv[6];
      options.buffer = std::atof(argv[7]);
      rasterize_rivers(options, GDALDummyProgress);
    }
  } catch (const std::exception &error) {
    std::fprintf(stderr, "commit_killer: %s\n", error.what());
    return 1;
  }
  return 0;
}
