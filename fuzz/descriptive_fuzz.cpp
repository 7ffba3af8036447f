// The descriptive-file reader against the C library's own conversion of
// decimal integers: six integers with optional signs, after any white space,
// each within 32 bits; whatever follows the sixth is ignored. What it reads
// must also come back unchanged through the writer.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "fileset.h"

namespace {

std::optional<Descriptive> reference_read(const std::string &text) {
  // Without a NUL, find gives npos and substr keeps the whole text.
  const std::string until_nul = text.substr(0, text.find('\0'));
  const char *at = until_nul.c_str();
  int values[6];
  for (int &value : values) {
    char *end = nullptr;
    // strtoll sets errno on overflow but never clears it, so a stale ERANGE would refuse a good
    // number.
    errno = 0;
    const long long number = std::strtoll(at, &end, 10);
    // end stays at `at` when no digits were found. 2147483648 fits long long and fails against
    // INT_MAX; a number too long even for that sets ERANGE.
    if (end == at || errno == ERANGE || number < INT_MIN || number > INT_MAX) return std::nullopt;
    value = static_cast<int>(number);
    // The next conversion starts right where this one stopped, so "1-2" gives 1 and then -2.
    at = end;
  }
  return Descriptive{values[0], values[1], values[2], values[3], values[4], values[5]};
}

bool same(const Descriptive &a, const Descriptive &b) {
  return a.lines == b.lines && a.columns == b.columns && a.cell_bytes == b.cell_bytes && a.minimum == b.minimum &&
         a.maximum == b.maximum && a.pixel_size == b.pixel_size;
}

// The caller closes the stream, which also deletes the temporary file.
std::FILE *stream_of(const std::string &text) {
  std::FILE *stream = std::tmpfile();
  if (stream == nullptr) std::abort();
  std::fwrite(text.data(), 1, text.size(), stream);
  // Reading must start at the first byte, and C requires a reposition between writing and reading
  // a stream.
  std::rewind(stream);
  return stream;
}

void fault(const char *what) {
  std::fprintf(stderr, "\n%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  std::FILE *in = stream_of(text);
  Descriptive read;
  const bool complete = read_descriptive(in, read);
  std::fclose(in);

  const std::optional<Descriptive> expected = reference_read(text);
  // Both must agree on completeness first: past the next line, expected surely holds a value to
  // dereference.
  if (complete != expected.has_value()) fault(complete ? "read six integers the C library refuses" : "refused six integers");
  if (!complete) return 0;
  if (!same(read, *expected)) fault("read other values than the C library");

  std::FILE *out = std::tmpfile();
  if (out == nullptr || !write_descriptive(out, read)) fault("could not write the values back");
  std::rewind(out);
  Descriptive again;
  if (!read_descriptive(out, again) || !same(again, read)) fault("the written file reads back differently");
  std::fclose(out);
  return 0;
}
