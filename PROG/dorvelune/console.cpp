/*
 * Gathers the ways a run can end into one path: a refusal prints its message, then stop_run has
 * end_of_run settle the shared streams and result files before the process exits. The streams and
 * result paths are globals set by the opening dialogue. A stream pointer is nulled once closed, so
 * a second pass skips it.
 */
#include "console.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "ending_signals.h"
#include "state.h"

namespace {

void vmessage(const char *format, std::va_list args) {
  std::fflush(stdout);
  std::fputs("dorvelune: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
}

// The stream is closed even when the flush fails; ferror also catches a write that failed earlier.
bool close_checked(std::FILE *&stream) {
  const bool flushed = std::fflush(stream) == 0 && std::ferror(stream) == 0;
  const bool closed = std::fclose(stream) == 0;
  stream = nullptr;
  return flushed && closed;
}

void close_quietly(std::FILE *&stream) {
  if (stream != nullptr) std::fclose(stream);
  stream = nullptr;
}

}  // namespace

void warn(const char *format, ...) {
  std::va_list args;
  va_start(args, format);
  vmessage(format, args);
  va_end(args);
}

void refuse(const char *format, ...) {
  std::va_list args;
  va_start(args, format);
  vmessage(format, args);
  va_end(args);
  stop_run(1);
}

int end_of_run(int status) {
  std::fflush(stdout);
  close_quietly(f1);
  close_quietly(f2);
  if (f3 != nullptr && !close_checked(f3)) {
    warn("cannot write the result raster %s: %s", result_raster_path.c_str(), std::strerror(errno));
    status = 1;
  }
  // The path stays empty until the raster has been created, so an earlier refusal removes nothing.
  if (status != 0 && !result_raster_path.empty()) {
    std::remove(result_raster_path.c_str());
    std::remove(result_descr_path.c_str());
    warn("the result files %s and %s were removed", result_raster_path.c_str(),
         result_descr_path.c_str());
  }
  // The result is complete, or taken back: an ending signal now finds
  // nothing to remove.
  remove_on_signal(false);
  return status;
}

namespace {
stop_handler current_stop_handler = nullptr;
}

void set_stop_handler(stop_handler handler) { current_stop_handler = handler; }

void stop_run(int status) {
  const int final_status = end_of_run(status);
  if (current_stop_handler != nullptr) current_stop_handler(final_status);
  std::exit(final_status);
}

void read_number_or_keep(int &value, const char *what) {
  // Typing "abc" at a prompt whose variable is 0 leaves 0, without a message.
  if (read_number(stdin, value) == Answer::out_of_range)
    refuse("the %s answer does not fit in 32 bits (-2147483648 to 2147483647)", what);
}
