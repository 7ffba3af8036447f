// The opening dialogue: the banner, the six paths of the file set, the input
// rasters opened and measured, missing descriptive files created, the planes
// allocated, the result raster created and the paths listed.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <system_error>

#include "../LIB/MATRICES.h"
#include "console.h"
#include "ending_signals.h"
#include "fileset.h"
#include "plane_memory.h"
#include "state.h"

namespace {

constexpr const char *type_prompt = "\n type of DEM :\n\t0 ====> 16 bits\n\t1 ====> 32 bits\n\t";

void print_banner() {
  const char *border = "\n\t**************************************************************";
  const char *blank = "\n\t*                                                            *";
  std::printf("\n%s", border);
  std::printf("%s", blank);
  std::printf("\n\t*                           DORVELUNE                        *");
  for (int k = 0; k < 4; ++k) std::printf("%s", blank);
  std::printf("\n\t*                                            TALVORESKINE    *");
  std::printf("\n\t*                                          (November 2012)   *");
  for (int k = 0; k < 2; ++k) std::printf("%s", blank);
  std::printf("%s", border);
}

std::string ask_name(const char *prompt, const char *what) {
  std::printf("%s", prompt);
  const std::optional<std::string> name = read_word(stdin);
  if (!name) refuse("no %s was given: the input ended", what);
  // A path ends at its first NUL character: the suffix would be lost.
  if (name->find('\0') != std::string::npos) refuse("the %s holds a NUL character", what);
  if (leaves_directory(*name)) refuse("the %s \"%s\" leads out of the images directory", what, name->c_str());
  return *name;
}

int ask_type() {
  std::printf("%s", type_prompt);
  int type = 0;
  read_number_or_keep(type, "type of DEM");
  return type;
}

// Lines, columns and pixel size typed for a descriptive file that does not
// exist yet: each must be read, and lines and columns may not be negative.
int ask_field(const char *prompt, const char *what, const std::string &descr, bool count) {
  std::printf("%s", prompt);
  int value = 0;
  const Answer answer = read_number(stdin, value);
  if (answer != Answer::ok)
    refuse("the %s for %s could not be read (%s); nothing was created", what, descr.c_str(),
           answer == Answer::end_of_input ? "the input ended"
           : answer == Answer::out_of_range ? "beyond 32 bits"
                                            : "not a number");
  if (count && value < 0) refuse("the %s for %s cannot be negative (%d); nothing was created", what, descr.c_str(), value);
  return value;
}

// A raster that is absent or cannot be opened ends the run with the
// dialogue's own message and one pause; anything but a regular file is
// refused before it is opened, so a FIFO cannot hold the run.
std::FILE *open_input_raster(const std::string &path) {
  const FileKind kind = file_kind(path);
  if (kind == FileKind::other) refuse("%s is not a regular file", path.c_str());
  std::FILE *stream = kind == FileKind::absent ? nullptr : std::fopen(path.c_str(), "rb");
  if (stream == nullptr) {
    std::printf("\n File %s unknown\n", path.c_str());
    pause_for_key();
    stop_run(1);
  }
  return stream;
}

// Reads an existing descriptive file; false when there is none.
bool read_existing_descr(const std::string &path, std::FILE *&stream, Descriptive &d) {
  const FileKind kind = file_kind(path);
  if (kind == FileKind::absent) return false;
  if (kind == FileKind::other) refuse("%s is not a regular file", path.c_str());
  stream = std::fopen(path.c_str(), "r");
  if (stream == nullptr) refuse("cannot read %s: %s", path.c_str(), std::strerror(errno));
  const bool complete = read_descriptive(stream, d);
  std::fclose(stream);
  stream = nullptr;
  if (!complete) refuse("%s does not hold six integers", path.c_str());
  if (d.lines < 0 || d.columns < 0)
    refuse("%s gives %d lines and %d columns; neither may be negative", path.c_str(), d.lines, d.columns);
  return true;
}

void create_descr(const std::string &path, std::FILE *&stream, const Descriptive &d) {
  stream = std::fopen(path.c_str(), "w");
  if (stream == nullptr) refuse("cannot create %s: %s", path.c_str(), std::strerror(errno));
  const bool written = write_descriptive(stream, d);
  const bool flushed = std::fflush(stream) == 0 && std::ferror(stream) == 0;
  const int saved_errno = errno;
  const bool closed = std::fclose(stream) == 0;
  stream = nullptr;
  if (!(written && flushed && closed))
    refuse("cannot write %s: %s", path.c_str(), std::strerror(saved_errno != 0 ? saved_errno : errno));
}

// A raster shorter than its lines and columns would load zeros where its
// data is missing; it is refused before any result file exists.
void check_raster_length(const std::string &path, int lines, int columns, int bytes) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  const unsigned long long needed =
      static_cast<unsigned long long>(lines) * static_cast<unsigned long long>(columns) * bytes;
  if (error) refuse("cannot measure %s: %s", path.c_str(), error.message().c_str());
  if (size < needed)
    refuse("%s holds %llu bytes, but %d lines x %d columns of %d bytes need %llu", path.c_str(),
           static_cast<unsigned long long>(size), lines, columns, bytes, needed);
}

// The planes of a run against the memory they may take: the machine's
// memory, and the address space the process has left less what the rest of
// the run needs, which is the tighter bound for a 32-bit process. Each plane
// is counted with the planes before it, in the order they are allocated.
// The planes that the run is sure to need are weighed before the first is
// asked for, so a DEM too large is refused before any plane exists; one
// that still cannot be had is refused the same way.
class Planes {
 public:
  struct Need {
    const char *what;
    int cell_bytes;
  };

  Planes()
      : budget_(std::min(physical_memory_bytes(), free_address_space_bytes() - address_space_beyond_planes)) {}

  void weigh(std::initializer_list<Need> planes) const {
    double total = taken_;
    for (const Need &plane : planes) {
      total += plane_bytes(nb_lig, nb_col, static_cast<std::size_t>(plane.cell_bytes));
      if (total > budget_) refuse_plane(plane);
    }
  }

  template <typename T>
  T **allocate(T **(*allocator)(int, int), const Need &plane) {
    const double bytes = plane_bytes(nb_lig, nb_col, sizeof(T));
    taken_ += bytes;
    T **matrix = nullptr;
    if (taken_ <= budget_) allocate_from_ready_memory(bytes, [&] { matrix = allocator(nb_col, nb_lig); });
    if (matrix == nullptr) refuse_plane(plane);
    return matrix;
  }

 private:
  [[noreturn]] static void refuse_plane(const Need &plane) {
    refuse("not enough memory for the %s: %d lines x %d columns of %d bytes need %.0f bytes", plane.what, nb_lig,
           nb_col, plane.cell_bytes, plane_bytes(nb_lig, nb_col, static_cast<std::size_t>(plane.cell_bytes)));
  }

  double budget_;
  double taken_ = 0;
};

constexpr Planes::Need input_plane{"16-bit input plane", 2};
constexpr Planes::Need mask_plane{"mask plane", 1};
constexpr Planes::Need dem_plane{"DEM plane", 4};
constexpr Planes::Need result_plane{"result plane", 4};
constexpr Planes::Need output_plane{"16-bit result plane", 2};

void describe_dem(const std::string &nomdescr1) {
  Descriptive d;
  if (read_existing_descr(nomdescr1, f1d, d)) {
    nb_lig = d.lines;
    nb_col = d.columns;
    return;
  }
  std::printf("\n No file %s \n\n", nomdescr1.c_str());
  d.lines = ask_field("\n\tNumber of lines   ? ", "lines", nomdescr1, true);
  d.columns = ask_field("\n\tNumber of columns ? ", "columns", nomdescr1, true);
  d.pixel_size = ask_field("\n\tPixel size  ? ", "pixel size", nomdescr1, false);
  d.cell_bytes = cell_bytes(itype);
  d.minimum = 0;
  d.maximum = 65500;
  create_descr(nomdescr1, f1d, d);
  nb_lig = d.lines;
  nb_col = d.columns;
}

// Returns the mask's descriptive values; its pixel size passes to the result.
Descriptive describe_mask(const std::string &nomdescr2) {
  Descriptive d;
  if (read_existing_descr(nomdescr2, f2d, d)) return d;
  std::printf("\n No File %s \n\n", nomdescr2.c_str());
  d.lines = ask_field("\n\tNumber of lines   ? ", "lines", nomdescr2, true);
  d.columns = ask_field("\n\tNumber de columns ? ", "columns", nomdescr2, true);
  d.pixel_size = ask_field("\n\tPixel size   ? ", "pixel size", nomdescr2, false);
  d.cell_bytes = 1;
  d.minimum = 0;
  d.maximum = 255;
  create_descr(nomdescr2, f2d, d);
  return d;
}

// The result may not be any of the inputs: creating it would empty the file
// before it is read.
void check_result_is_new(const std::string &result, const std::string *inputs, int count) {
  for (int k = 0; k < count; ++k)
    if (same_file(result, inputs[k]))
      refuse("the result file %s is the input file %s; nothing was written", result.c_str(), inputs[k].c_str());
}

// A result is written over a regular file, or into a device such as
// /dev/null. Anything else is refused before any result file exists: a named
// pipe without a reader would hold the run for ever, and taking back a failed
// result would remove an empty directory that has the result's name.
void check_result_target(const std::string &path) {
  if (file_kind(path) == FileKind::other && !is_character_device(path))
    refuse("the result file %s exists and is not a regular file; nothing was written", path.c_str());
}

// From the result raster's creation on, an ending signal takes back the
// result files as an early stop does; one that comes while it is created
// waits until it is known whether it exists.
void create_result(const std::string &nomim3, const std::string &nomdescr3, int pix_size) {
  prepare_removal_on_signal(nomim3, nomdescr3);
  f3 = std::fopen(nomim3.c_str(), "wb");
  const int saved_errno = errno;
  remove_on_signal(f3 != nullptr);
  if (f3 == nullptr) refuse("cannot create the result raster %s: %s", nomim3.c_str(), std::strerror(saved_errno));
  result_raster_path = nomim3;
  result_descr_path = nomdescr3;
  Descriptive d;
  d.lines = nb_lig;
  d.columns = nb_col;
  d.cell_bytes = cell_bytes(itype2);
  d.minimum = 0;
  d.maximum = 65500;
  d.pixel_size = pix_size;
  create_descr(nomdescr3, f3d, d);
}

void list_paths(const std::string *paths) {
  std::printf("\n IMAGES AND DESCRIPTIVE FILES \n\n");
  const char *labels[] = {"nomim1", "nomim2", "nomim3", "nomdesc1", "nomdesc2", "nomdesc3"};
  for (int k = 0; k < 6; ++k) std::printf("\n %s %s %s", labels[k], paths[k].c_str(), k == 5 ? "\n" : "");
}

}  // namespace

void ouverture() {
  prepare_console();
  print_banner();

  const std::string nomdir = ask_name("\n\n Name of the directory (in C:images) : ", "directory name");
  const std::string base = base_directory(nomdir);
  // A replacement of a file set that a killed dorvelune-geo decided is
  // finished before any set of the directory is read.
  std::string unfinished;
  if (!finish_replacements(base, unfinished)) refuse("%s", unfinished.c_str());

  const std::string nomfic1 =
      ask_name("\n\n Name of DEM File (without any extension _m2.raw or _m4.raw) ? ", "DEM name");
  itype = ask_type();
  const std::string nomim1 = base + nomfic1 + raster_suffix(itype);
  const std::string nomdescr1 = base + nomfic1 + descr_suffix(itype);
  dem_raster_path = nomim1;

  f1 = open_input_raster(nomim1);
  describe_dem(nomdescr1);
  check_raster_length(nomim1, nb_lig, nb_col, cell_bytes(itype));
  Planes planes;
  if (itype == 0) {
    planes.weigh({input_plane, mask_plane, dem_plane, result_plane});
    jtab = planes.allocate(usmatrice, input_plane);
  }

  std::printf("\n\n    THE IMAGE HAS :  \n");
  std::printf("\n            %d LINES\n", nb_lig);
  std::printf("\n          AND %d COLUMNS\n", nb_col);

  const std::string nomfic2 = ask_name("\n\n Name of river mask (without extension .raw) ? ", "mask name");
  const std::string nomim2 = base + nomfic2 + ".raw";
  const std::string nomdescr2 = base + nomfic2 + ".txt";
  mask_raster_path = nomim2;

  f2 = open_input_raster(nomim2);
  const Descriptive mask = describe_mask(nomdescr2);
  if (mask.lines != nb_lig || mask.columns != nb_col) {
    std::printf("\n The images don't have the same size ");
    pause_for_key();
    stop_run(1);
  }
  check_raster_length(nomim2, nb_lig, nb_col, 1);

  planes.weigh({mask_plane, dem_plane, result_plane});
  tab = planes.allocate(ucmatrice, mask_plane);
  itab = planes.allocate(imatrice, dem_plane);
  itab1 = planes.allocate(imatrice, result_plane);

  const std::string nomfic = ask_name("\n\n Name of the resulting DEM (without any extension) ? ", "result name");
  itype2 = ask_type();
  const std::string nomim3 = base + nomfic + raster_suffix(itype2);
  const std::string nomdescr3 = base + nomfic + descr_suffix(itype2);
  if (itype2 == 0) jtab2 = planes.allocate(usmatrice, output_plane);

  const std::string inputs[] = {nomim1, nomdescr1, nomim2, nomdescr2};
  check_result_is_new(nomim3, inputs, 4);
  check_result_is_new(nomdescr3, inputs, 4);
  check_result_target(nomim3);
  check_result_target(nomdescr3);
  create_result(nomim3, nomdescr3, mask.pixel_size);

  const std::string paths[] = {nomim1, nomim2, nomim3, nomdescr1, nomdescr2, nomdescr3};
  list_paths(paths);
  std::printf("\n\n Press any key \n\n");
  pause_for_key();
}
