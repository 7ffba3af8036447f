// dorvelune._files: dorvelune-geo smooth in the Python process, through the
// same library, so that a GeoTIFF smoothed from Python is the command's,
// cell for cell and byte for byte of its metadata. dorvelune.smooth_file
// (in _smooth_file.py) checks the Python arguments and calls this.
//
// The run goes on a thread of its own, the interpreter free meanwhile; its
// progress, from whichever thread GDAL reports on, is handed to the
// caller's thread, which alone runs Python: the user's callback, and the
// check for Ctrl-C.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cpl_conv.h>
#include <cpl_error.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "memory_error.h"
#include "common/gdal_support.h"
#include "common/machine_limits.h"
#include "dem_cells.h"
#include "smooth/output_statistics.h"
#include "geo_warnings.h"
#include "smooth/smooth.h"

namespace py = pybind11;

namespace {

// The fractions of a run, passed from the run's threads to the caller's,
// and the caller's answer back: go on, or cancel.
class ProgressMailbox {
 public:
  // On the run's threads: waits for the caller's answer.
  bool report(double fraction) {
    std::unique_lock lock(mutex_);
    if (cancelled_) return false;
    const std::uint64_t ticket = ++posted_;
    fraction_ = fraction;
    changed_.notify_all();
    changed_.wait(lock, [&] { return answered_ >= ticket || cancelled_; });
    return !cancelled_;
  }

  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }

  // On the caller's thread: the next fraction, or nothing once the run is over.
  std::optional<double> next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return posted_ > answered_ || finished_; });
    if (posted_ > answered_) return fraction_;
    return std::nullopt;
  }

  void answer(bool go_on) {
    std::lock_guard lock(mutex_);
    answered_ = posted_;
    if (!go_on) cancelled_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t posted_ = 0;
  std::uint64_t answered_ = 0;
  double fraction_ = 0;
  bool cancelled_ = false;
  bool finished_ = false;
};

int CPL_STDCALL relay_progress(double fraction, const char *, void *mailbox) {
  return static_cast<ProgressMailbox *>(mailbox)->report(fraction) ? TRUE : FALSE;
}

// GDAL's process-wide settings that dorvelune-geo changes: its error
// handler and two configuration options.
struct GdalSettings {
  static constexpr const char *names[2] = {"GDAL_PAM_ENABLED", "CPL_VSIL_GZIP_WRITE_PROPERTIES"};
  CPLErrorHandler handler = nullptr;
  void *handler_data = nullptr;
  std::optional<std::string> values[2];

  void save() {
    handler_data = CPLGetErrorHandlerUserData();
    handler = CPLSetErrorHandler(nullptr);
    CPLSetErrorHandlerEx(handler, handler_data);
    for (std::size_t k = 0; k < 2; ++k) {
      const char *value = CPLGetConfigOption(names[k], nullptr);
      values[k] = value == nullptr ? std::nullopt : std::optional<std::string>(value);
    }
  }
  void restore() const {
    CPLSetErrorHandlerEx(handler, handler_data);
    for (std::size_t k = 0; k < 2; ++k) CPLSetConfigOption(names[k], values[k] ? values[k]->c_str() : nullptr);
  }
};

std::mutex gdal_mutex;
int runs_under_way = 0;  // in any thread
GdalSettings host_settings;
GdalSettings command_settings;

// GDAL as dorvelune-geo starts it (its failures watched on every thread,
// no sidecar written beside any file) while runs go on, and as the host
// had it between them.
class GdalAsTheCommand {
 public:
  GdalAsTheCommand() {
    std::lock_guard lock(gdal_mutex);
    if (runs_under_way++ > 0) return;
    host_settings.save();
    static std::once_flag started;
    std::call_once(started, [] {
      // Under ulimit -v, the arenas and stacks the command caps are capped
      // here too; and a failure GDAL cannot return from ends the process as
      // it ends the command, with what the run staged removed, where GDAL
      // alone would abort and leave it.
      fit_address_space_limit();
      on_gdal_fatal(end_run_at_once);
      start_gdal();
      command_settings.save();
    });
    command_settings.restore();
  }
  ~GdalAsTheCommand() {
    std::lock_guard lock(gdal_mutex);
    if (--runs_under_way == 0) host_settings.restore();
  }
  GdalAsTheCommand(const GdalAsTheCommand &) = delete;
  GdalAsTheCommand &operator=(const GdalAsTheCommand &) = delete;
};

// GDAL's statistics of the written file, as smooth wrote them; none when
// a lossy codec left them out, or no cell is valid.
py::object statistics_of(const std::string &path, bool lossy) {
  if (lossy) return py::none();
  std::vector<std::optional<double>> values;
  {
    py::gil_scoped_release release;
    const Dataset written = open_raster(path);
    GDALRasterBand &channel = *written->GetRasterBand(1);
    for (const char *name : {"MINIMUM", "MAXIMUM", "MEAN", "STDDEV", "VALID_PERCENT"}) {
      const char *value = channel.GetMetadataItem((std::string("STATISTICS_") + name).c_str());
      values.push_back(value == nullptr ? std::nullopt : std::optional<double>(CPLAtof(value)));
    }
  }
  py::dict statistics;
  const char *keys[] = {"minimum", "maximum", "mean", "stddev", "valid_percent"};
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (!values[k]) return py::none();
    statistics[keys[k]] = *values[k];
  }
  return statistics;
}

py::dict report_dict(const SmoothReport &report, const std::string &out) {
  py::dict d;
  d["smoothed"] = report.smoothed;
  d["kept"] = report.kept;
  d["nodata"] = report.nodata_cells;
  d["renormalised"] = report.renormalised;  // the smoothed cells next to nodata
  d["river_cells"] = report.river_cells > 0 ? report.kept : 0;  // those kept: a river in nodata is nodata
  py::dict change;
  change["mean"] = mean_change(report.change);
  change["rms"] = rms_change(report.change);
  change["maximum"] = report.change.largest;
  d["change"] = report.change.cells > 0 ? py::object(change) : py::none();
  d["type"] = std::string(GDALGetDataTypeName(report.type));
  d["lines"] = report.lines;
  d["columns"] = report.columns;
  d["statistics"] = statistics_of(out, !report.lossy.empty());
  return d;
}

// A refusal of the library as a Python exception: a file that cannot be
// opened, read, written, created, renamed or replaced, or threads the
// system does not start, is an OSError; memory that cannot be had (for
// reading a file too), a MemoryError; every other refusal (of the
// arguments or of the inputs' contents), a ValueError.
py::object python_error(const std::string &message) {
  const std::string memory = "not enough memory";
  if (message.rfind(memory, 0) == 0 || message.ends_with(": " + memory))
    return py::reinterpret_borrow<py::object>(PyExc_MemoryError);
  for (const char *start : {"cannot open ", "cannot read ", "cannot write ", "cannot create ", "cannot rename ",
                            "cannot replace ", "cannot start the threads"})
    if (message.rfind(start, 0) == 0) return py::reinterpret_borrow<py::object>(PyExc_OSError);
  return py::reinterpret_borrow<py::object>(PyExc_ValueError);
}

// Runs the library on its own thread; on this one, with the interpreter
// free, waits for its progress and answers it. A run that the callback
// stopped raises what the callback raised, or Cancelled for a False
// answer, whatever refusal the library made of it.
SmoothReport run(const SmoothOptions &options, const py::object &progress) {
  ProgressMailbox mailbox;
  SmoothReport report;
  std::exception_ptr failure;
  std::exception_ptr raised;  // by the callback, or Ctrl-C
  bool cancelled = false;     // by a False answer
  {
    py::gil_scoped_release release;
    std::thread runner;
    try {
      runner = start_thread([&] {
        try {
          report = smooth_dem(options, relay_progress, &mailbox);
        } catch (...) {
          failure = std::current_exception();
        }
        mailbox.finish();
      });
    } catch (...) {
      failure = std::current_exception();
      mailbox.finish();
    }
    while (const std::optional<double> fraction = mailbox.next()) {
      bool go_on = true;
      {
        py::gil_scoped_acquire acquire;
        try {
          // Ctrl-C reaches only the main thread: seen here at every band.
          if (PyErr_CheckSignals() != 0) throw py::error_already_set();
          if (!progress.is_none()) {
            const py::object answer = progress(*fraction);
            const int truth = answer.is_none() ? 1 : PyObject_IsTrue(answer.ptr());
            if (truth < 0) throw py::error_already_set();
            cancelled = truth == 0;
            go_on = !cancelled;
          }
        } catch (...) {
          // Nothing may leave this loop while the run goes on.
          if (!raised) raised = std::current_exception();
          go_on = false;
        }
      }
      mailbox.answer(go_on);
    }
    if (runner.joinable()) runner.join();
  }
  raise_geo_warnings();
  if (raised) std::rethrow_exception(raised);
  if (cancelled) {
    PyErr_SetString(py::module_::import("dorvelune._smooth_file").attr("Cancelled").ptr(),
                    ("cancelled; " + options.out + " was not written").c_str());
    throw py::error_already_set();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const GeoError &error) {
      PyErr_SetString(python_error(error.what()).ptr(), error.what());
      throw py::error_already_set();
    }
  }
  return report;
}

py::dict smooth_file(const std::string &dem, const std::string &out, int window, int band, const std::string &rivers,
                     double buffer, const std::string &mask, int mask_code, const std::string &rounding,
                     const std::vector<std::string> &creation, const std::string &format, int threads,
                     const py::object &progress) {
  SmoothOptions options;
  options.dem = dem;
  options.channel = band;
  options.channel_chosen = true;  // as with -b: the other bands are not worth a warning
  options.out = out;
  options.n = window;
  options.rivers = rivers;
  options.buffer = buffer;
  options.mask = mask;
  options.mask_code = mask_code;
  const std::optional<Rounding> named = rounding_named(rounding);
  if (!named) throw py::value_error("rounding is \"nearest\" or \"truncate\", not \"" + rounding + "\"");
  options.rounding = *named;
  options.creation = creation;
  if (format == "GTiff")
    options.format = OutputFormat::gtiff;
  else if (format == "COG")
    options.format = OutputFormat::cog;
  else
    throw py::value_error("format is \"GTiff\" or \"COG\", not \"" + format + "\"");
  options.threads = threads;
  options.quiet = true;
  const GdalAsTheCommand gdal;
  const SmoothReport report = run(options, progress);
  return report_dict(report, out);
}

}  // namespace

PYBIND11_MODULE(_files, m) {
  say_bad_alloc_in_words();
  keep_geo_warnings();
  m.doc() = "dorvelune-geo smooth in this process; dorvelune.smooth_file is its interface.";
  m.def("smooth_file", &smooth_file, "The run of dorvelune.smooth_file, whose docstring says what it does.",
        py::arg("dem"), py::arg("out"), py::arg("window"), py::arg("band"), py::arg("rivers"), py::arg("buffer"), py::arg("mask"),
        py::arg("mask_code"), py::arg("rounding"), py::arg("creation"), py::arg("format"), py::arg("threads"),
        py::arg("progress"));
}
