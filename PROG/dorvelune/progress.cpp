#include "progress.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr char line_words[] = "\tlinea ";
constexpr char column_words[] = "     columna ";
constexpr char ending[] = "         \r     ";
constexpr int ending_length = sizeof ending - 1;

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

// The progress line of one cell, kept ready to copy: the line part stays,
// the column number is counted up in place, digit by digit.
class ProgressLine {
 public:
  ProgressLine(int line, int column) {
    column_at_ = static_cast<int>(append(append_number(append(text_, line_words), static_cast<unsigned>(line)), column_words) - text_);
    set_column(column);
  }
  // Copies the whole room at once (a fixed-size copy is a few moves); only
  // the line's own length counts.
  char *copy_to(char *out) const {
    std::memcpy(out, text_, progress_line_room);
    return out + length_;
  }
  void next_column() {
    ++column_;
    for (char *digit = text_ + length_ - ending_length - 1; digit >= text_ + column_at_; --digit) {
      if (*digit != '9') {
        ++*digit;
        return;
      }
      *digit = '0';
    }
    set_column(column_);  // one digit more
  }

 private:
  void set_column(int column) {
    column_ = column;
    length_ = static_cast<int>(append(append_number(text_ + column_at_, static_cast<unsigned>(column)), ending) - text_);
  }

  char text_[progress_line_room] = {};
  int column_at_ = 0;
  int length_ = 0;
  int column_ = 0;
};

}  // namespace

int format_progress_line(char *out, int line, int column) {
  return static_cast<int>(ProgressLine(line, column).copy_to(out) - out);
}

long long format_progress_lines(char *out, long long first, long long count, int columns) {
  char *end = out;
  for (long long cell = first; cell < first + count;) {
    const long long line = cell / columns;
    const long long line_end = std::min(first + count, (line + 1) * columns);
    ProgressLine text(static_cast<int>(line + 1), static_cast<int>(cell - line * columns + 1));
    end = text.copy_to(end);
    for (++cell; cell < line_end; ++cell) {
      text.next_column();
      end = text.copy_to(end);
    }
  }
  return end - out;
}

// The cells are cut into chunks; each formatting thread takes every
// threads-th chunk into a slot of a small ring of buffers, and the calling
// thread writes the chunks in order as they become ready. Memory stays at a
// few megabytes whatever the size of the plane.
void write_every_progress_line(std::FILE *out, int lines, int columns, int threads) {
  constexpr long long chunk_cells = 4096;
  const long long cells = static_cast<long long>(lines) * columns;
  const long long chunks = (cells + chunk_cells - 1) / chunk_cells;
  if (chunks == 0) return;
  const int workers = static_cast<int>(std::clamp<long long>(threads, 1, chunks));
  const int slots = 2 * workers;
  std::vector<std::vector<char>> buffer(slots, std::vector<char>((chunk_cells + 1) * progress_line_room));
  std::vector<long long> length(slots);
  std::vector<long long> ready(slots, -1);  // the chunk that a slot holds, once formatted
  long long written = 0;                    // chunks written so far
  std::mutex guard;
  std::condition_variable changed;

  auto format = [&](int worker) {
    for (long long chunk = worker; chunk < chunks; chunk += workers) {
      const int slot = static_cast<int>(chunk % slots);
      {
        std::unique_lock<std::mutex> lock(guard);
        changed.wait(lock, [&] { return chunk < written + slots; });
      }
      const long long first = chunk * chunk_cells;
      const long long size = format_progress_lines(buffer[slot].data(), first, std::min(chunk_cells, cells - first), columns);
      {
        std::lock_guard<std::mutex> lock(guard);
        length[slot] = size;
        ready[slot] = chunk;
      }
      changed.notify_all();
    }
  };
  std::vector<std::thread> pool;
  for (int worker = 0; worker < workers; ++worker) pool.emplace_back(format, worker);
  for (long long chunk = 0; chunk < chunks; ++chunk) {
    const int slot = static_cast<int>(chunk % slots);
    {
      std::unique_lock<std::mutex> lock(guard);
      changed.wait(lock, [&] { return ready[slot] == chunk; });
    }
    std::fwrite(buffer[slot].data(), 1, static_cast<std::size_t>(length[slot]), out);
    {
      std::lock_guard<std::mutex> lock(guard);
      written = chunk + 1;
    }
    changed.notify_all();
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
    const int length = format_progress_line(text, static_cast<int>(cell / columns + 1), static_cast<int>(cell % columns + 1));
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
