#include "progress.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

constexpr char line_words[] = "\tlinea ";
constexpr char column_words[] = "     columna ";
constexpr char ending[] = "         \r     ";

char *append(char *out, const char *text) {
  const std::size_t length = std::strlen(text);
  std::memcpy(out, text, length);
  return out + length;
}

char *append_number(char *out, unsigned value) {
  char digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

}  // namespace

int format_progress_line(char *out, int line, int column) {
  char *end = append(append_number(append(out, line_words), static_cast<unsigned>(line)), column_words);
  return static_cast<int>(append(append_number(end, static_cast<unsigned>(column)), ending) - out);
}

ProgressText::Part ProgressText::line_part(int line) {
  Part part{};
  part.length = static_cast<int>(
      append(append_number(append(part.text, line_words), static_cast<unsigned>(line)), column_words) - part.text);
  return part;
}

namespace {

int digit_count(long long value) {
  int digits = 1;
  for (; value >= 10; value /= 10) ++digits;
  return digits;
}

}  // namespace

ProgressText::ProgressText(int lines, int columns, std::size_t template_budget)
    : columns_(columns), column_parts_(columns), column_lengths_(columns + 1) {
  for (int j = 0; j < columns; ++j) {
    Part &part = column_parts_[j];
    part.length = static_cast<int>(append(append_number(part.text, static_cast<unsigned>(j + 1)), ending) - part.text);
    column_lengths_[j + 1] = column_lengths_[j] + part.length;
  }
  const int most_digits = digit_count(std::max(lines, 1));
  std::size_t template_bytes = 0;
  for (int digits = 1; digits <= most_digits; ++digits)
    template_bytes += static_cast<std::size_t>(line_offset(digits, columns));
  if (template_bytes > template_budget) return;
  for (int digits = 1; digits <= most_digits; ++digits) {
    std::string text(static_cast<std::size_t>(line_offset(digits, columns)), '\0');
    int first_line = 1;  // the first line number with that many digits; any would do
    for (int k = 1; k < digits; ++k) first_line *= 10;
    const Part head = line_part(first_line);
    char *end = text.data();
    for (int j = 0; j < columns; ++j) {
      end = std::copy_n(head.text, head.length, end);
      end = std::copy_n(column_parts_[j].text, column_parts_[j].length, end);
    }
    line_templates_.push_back(std::move(text));
  }
}

long long ProgressText::line_offset(int digits, int column) const {
  return static_cast<long long>(column) * (line_part_length_without_digits + digits) + column_lengths_[column];
}

long long ProgressText::format(char *out, long long first, long long count) const {
  char *end = out;
  for (long long cell = first; cell < first + count;) {
    const long long line = cell / columns_;
    const int from = static_cast<int>(cell - line * columns_);
    const int to = static_cast<int>(std::min<long long>(columns_, from + first + count - cell));
    end = line_templates_.empty() ? format_cell_by_cell(end, static_cast<int>(line + 1), from, to)
                                  : format_from_template(end, static_cast<int>(line + 1), from, to);
    cell += to - from;
  }
  return end - out;
}

// A line's text is that of every line whose number has as many digits, but
// for the number itself: the template's cells are copied in one block, then
// the number is stamped into each cell's line part. The stamp is the
// number and the words that follow it, 8 bytes (16 beyond 8 digits), so it
// always ends within the line part.
char *ProgressText::format_from_template(char *out, int line, int from, int to) const {
  const int digits = digit_count(line);
  const std::string &text = line_templates_[static_cast<std::size_t>(digits - 1)];
  const long long start = line_offset(digits, from);
  const long long length = line_offset(digits, to) - start;
  std::memcpy(out, text.data() + start, static_cast<std::size_t>(length));
  const Part head = line_part(line);
  const char *stamp = head.text + std::strlen(line_words);
  // Cell j's number lies at line_offset(digits, j) in the line, computed
  // here from locals: the stores could otherwise alias the member vector.
  char *number_at = out + std::strlen(line_words) - start;
  const long long cell_length = line_part_length_without_digits + digits;
  const long long *column_parts_before = column_lengths_.data();
  auto stamp_every_cell = [&]<std::size_t width>() {
    for (int j = from; j < to; ++j) std::memcpy(number_at + j * cell_length + column_parts_before[j], stamp, width);
  };
  if (digits <= 8)
    stamp_every_cell.template operator()<8>();
  else
    stamp_every_cell.template operator()<16>();
  return out + length;
}

// Without a template (lines too long to keep one for every digit count):
// whole fixed-size parts are copied (a few moves each) and only their own
// lengths count, so that the next part overwrites the rest; the last cell
// is copied to the byte.
char *ProgressText::format_cell_by_cell(char *out, int line, int from, int to) const {
  const Part head = line_part(line);
  int j = from;
  for (; j < to - 1; ++j) {
    std::memcpy(out, head.text, sizeof head.text);
    out += head.length;
    std::memcpy(out, column_parts_[j].text, sizeof head.text);
    out += column_parts_[j].length;
  }
  std::memcpy(out, head.text, static_cast<std::size_t>(head.length));
  out += head.length;
  std::memcpy(out, column_parts_[j].text, static_cast<std::size_t>(column_parts_[j].length));
  return out + column_parts_[j].length;
}

// The text is cut into chunks of cells in the pass order, dealt to the
// workers in turn: chunk k goes to worker k % workers, into the first or
// the second of that worker's two buffers, each small enough to stay in its
// core's cache. The calling thread writes the chunks in order, each in a
// single block, and hands each buffer back to its worker. A worker waits
// only while both its buffers still hold chunks that are not yet written, so
// no worker waits for the others.
void write_every_progress_line(std::FILE *out, int lines, int columns, int threads) {
  constexpr long long chunk_cells = 8192;
  const long long cells = static_cast<long long>(lines) * columns;
  if (cells == 0) return;
  const long long chunks = (cells + chunk_cells - 1) / chunk_cells;
  // One core is left to the calling thread, which writes: a writer that
  // must wait for a core holds up every worker.
  const int workers = static_cast<int>(std::clamp<long long>(threads - 1, 1, chunks));
  const ProgressText text(lines, columns);
  struct Buffer {
    std::unique_ptr<char[]> bytes{new char[chunk_cells * progress_line_room]};
    long long size = 0;
    long long chunk = -1;  // the chunk it holds, formatted and not yet written
  };
  std::vector<Buffer> buffers(static_cast<std::size_t>(workers) * 2);
  auto buffer_of = [&](long long chunk) -> Buffer & {
    return buffers[static_cast<std::size_t>(chunk % workers * 2 + chunk / workers % 2)];
  };
  std::mutex guard;
  std::condition_variable chunk_formatted;
  std::vector<std::condition_variable> buffer_written(static_cast<std::size_t>(workers));

  auto format = [&](int worker) {
    for (long long chunk = worker; chunk < chunks; chunk += workers) {
      Buffer &buffer = buffer_of(chunk);
      {
        std::unique_lock<std::mutex> lock(guard);
        buffer_written[static_cast<std::size_t>(worker)].wait(lock, [&] { return buffer.chunk < 0; });
      }
      const long long first = chunk * chunk_cells;
      const long long size = text.format(buffer.bytes.get(), first, std::min(chunk_cells, cells - first));
      {
        std::lock_guard<std::mutex> lock(guard);
        buffer.size = size;
        buffer.chunk = chunk;
      }
      chunk_formatted.notify_one();
    }
  };
  std::vector<std::thread> pool;
  for (int worker = 0; worker < workers; ++worker) pool.emplace_back(format, worker);
  for (long long chunk = 0; chunk < chunks; ++chunk) {
    Buffer &buffer = buffer_of(chunk);
    {
      std::unique_lock<std::mutex> lock(guard);
      chunk_formatted.wait(lock, [&] { return buffer.chunk == chunk; });
    }
    std::fwrite(buffer.bytes.get(), 1, static_cast<std::size_t>(buffer.size), out);
    {
      std::lock_guard<std::mutex> lock(guard);
      buffer.chunk = -1;
    }
    buffer_written[static_cast<std::size_t>(chunk % workers)].notify_one();
  }
  for (std::thread &t : pool) t.join();
}

void show_progress_while(std::FILE *out, int lines, int columns, const std::atomic<long long> &cells_done,
                         const std::function<void()> &work, std::chrono::milliseconds interval) {
  const long long cells = static_cast<long long>(lines) * columns;
  std::mutex guard;
  std::condition_variable finished_work;
  bool finished = false;
  std::thread worker([&] {
    work();
    {
      std::lock_guard<std::mutex> lock(guard);
      finished = true;
    }
    finished_work.notify_one();
  });
  auto show = [&](long long cell) {
    char text[progress_line_room];
    const int length =
        format_progress_line(text, static_cast<int>(cell / columns + 1), static_cast<int>(cell % columns + 1));
    std::fwrite(text, 1, static_cast<std::size_t>(length), out);
    std::fflush(out);
  };
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(guard);
      if (finished_work.wait_for(lock, interval, [&] { return finished; })) break;
    }
    show(std::clamp(cells_done.load(std::memory_order_relaxed), 0LL, cells - 1));
  }
  worker.join();
  if (cells > 0) show(cells - 1);
}

bool stdout_is_terminal() {
#ifdef _WIN32
  return _isatty(_fileno(stdout)) != 0;
#else
  return isatty(fileno(stdout)) == 1;
#endif
}

#ifdef _WIN32

// The null device is the one character device whose device type says so; a
// console, a serial or a printer port is another.
bool discards_everything(std::FILE *stream) {
  const int fd = _fileno(stream);
  if (fd < 0) return false;  // no descriptor at all: the stream was never given one
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_CHAR) return false;
  IO_STATUS_BLOCK status;
  FILE_FS_DEVICE_INFORMATION device;
  return NtQueryVolumeInformationFile(handle, &status, &device, sizeof device, FileFsDeviceInformation) >= 0 &&
         device.DeviceType == FILE_DEVICE_NULL;
}

#else

// The null device is the character device with /dev/null's device number,
// whatever name it was opened by.
bool discards_everything(std::FILE *stream) {
  struct stat target;
  struct stat null_device;
  return fstat(fileno(stream), &target) == 0 && S_ISCHR(target.st_mode) && stat("/dev/null", &null_device) == 0 &&
         S_ISCHR(null_device.st_mode) && target.st_rdev == null_device.st_rdev;
}

#endif
