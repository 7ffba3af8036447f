/*
 * Takes apart the single directory of a TIFF held in memory and writes it again with new offsets
 * and sizes for its tiles or strips. Reading copies each entry's value bytes in the file's own
 * byte order, so entries that are not replaced come out of placed_directory with the same value
 * bytes. The `big` and `little` flags found on reading decide field widths and byte order on
 * writing. tiff_header and placed_directory must be given the same `at`, or the header points away
 * from the directory.
 */
#include "tiff_directory.h"

#include <cstring>

#include "gdal_support.h"

namespace {

enum Type : std::uint16_t { short_type = 3, long_type = 4, long8_type = 16 };

// The bytes of one value of each TIFF type; 0 for a type unknown here.
std::uint64_t type_size(std::uint16_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
      return 1;  // BYTE, ASCII, SBYTE, UNDEFINED
    case 3:
    case 8:
      return 2;  // SHORT, SSHORT
    case 4:
    case 9:
    case 11:
    case 13:
      return 4;  // LONG, SLONG, FLOAT, IFD
    case 5:
    case 10:
    case 12:
    case 16:
    case 17:
    case 18:
      return 8;  // RATIONAL, SRATIONAL, DOUBLE, LONG8, SLONG8, IFD8
    // read_tiff_directory turns this 0 into an error before it divides by the size.
    default:
      return 0;
  }
}

[[noreturn]] void not_a_tiff(const char *why) {
  throw GeoError(std::string("not a TIFF file that can be placed: ") + why);
}

// Unsigned integers of `bytes` bytes in the file's byte order.
struct Order {
  bool little;

  // The bytes 01 02 give 0x0201 = 513 in little order and 0x0102 = 258 in big order.
  std::uint64_t get(const std::byte *at, int bytes) const {
    std::uint64_t value = 0;
    for (int k = 0; k < bytes; ++k) {
      const int shift = 8 * (little ? k : bytes - 1 - k);
      // Widened before the shift, which reaches 56 for an 8-byte number.
      value |= static_cast<std::uint64_t>(std::to_integer<unsigned>(at[k])) << shift;
    }
    return value;
  }

  // The inverse of get. Bytes of `value` above the given width are dropped silently, so offsets
  // are compared with classic_tiff_limit before they get here.
  void put(std::vector<std::byte> &out, std::uint64_t value, int bytes) const {
    for (int k = 0; k < bytes; ++k) {
      const int shift = 8 * (little ? k : bytes - 1 - k);
      out.push_back(static_cast<std::byte>((value >> shift) & 0xFF));
    }
  }
};

// Bounds-checked reads of a whole file.
struct Reader {
  // Held by reference: the file's bytes must outlive the reader.
  const std::vector<std::byte> &file;
  Order order;

  std::uint64_t get(std::uint64_t at, int bytes) const {
    // Written as a subtraction because at + bytes could wrap for an offset near the top of 64 bits
    // and then look small.
    if (at > file.size() || file.size() - at < static_cast<std::uint64_t>(bytes)) not_a_tiff("it ends too soon");
    return order.get(file.data() + at, bytes);
  }

  // Returns a copy, so a TiffDirectory stays valid after the file's bytes are gone.
  std::vector<std::byte> slice(std::uint64_t at, std::uint64_t bytes) const {
    if (at > file.size() || file.size() - at < bytes) not_a_tiff("a value lies beyond its end");
    return {file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(at + bytes)};
  }
};

// The first entry wins if a tag is repeated. The pointer is good only while the entries are not
// changed.
const TiffEntry *find(const TiffDirectory &directory, std::uint16_t tag) {
  for (const TiffEntry &entry : directory.entries)
    if (entry.tag == tag) return &entry;
  return nullptr;
}

// Pads to 8 bytes for a classic TIFF as well. Counting from the start of `out` is enough because
// placed_directory begins the values at a multiple of 8.
void pad_to_word(std::vector<std::byte> &out) {
  while (out.size() % 8 != 0) out.push_back(std::byte{0});
}

}  // namespace

// An absent tag gives an empty list, not an error. An entry present must hold count * size bytes
// of value, as read_tiff_directory leaves it.
std::vector<std::uint64_t> TiffDirectory::numbers(std::uint16_t tag) const {
  const TiffEntry *entry = find(*this, tag);
  if (entry == nullptr) return {};
  const std::uint64_t size = type_size(entry->type);
  if (entry->type != short_type && entry->type != long_type && entry->type != long8_type)
    not_a_tiff("the places of its tiles are not unsigned integers");
  const Order order{little};
  std::vector<std::uint64_t> values;
  values.reserve(entry->count);
  for (std::uint64_t k = 0; k < entry->count; ++k)
    values.push_back(order.get(entry->value.data() + k * size, static_cast<int>(size)));
  return values;
}

bool TiffDirectory::tiled() const { return find(*this, tile_offsets) != nullptr; }

TiffDirectory read_tiff_directory(const std::vector<std::byte> &file) {
  // Eight bytes are the whole classic header and cover the two marks read directly below; later
  // reads are checked by Reader.
  if (file.size() < 8) not_a_tiff("it ends too soon");
  TiffDirectory directory;
  const char first = static_cast<char>(file[0]), second = static_cast<char>(file[1]);
  if (first != second || (first != 'I' && first != 'M')) not_a_tiff("no byte order mark");
  directory.little = first == 'I';
  const Reader read{file, Order{directory.little}};
  const std::uint64_t magic = read.get(2, 2);
  if (magic != 42 && magic != 43) not_a_tiff("no TIFF magic number");
  directory.big = magic == 43;
  const int word = directory.big ? 8 : 4;
  // A classic header keeps the directory's offset in 4 bytes at byte 4, a BigTIFF in 8 bytes at
  // byte 8.
  const std::uint64_t at = directory.big ? read.get(8, 8) : read.get(4, 4);
  const std::uint64_t count = read.get(at, directory.big ? 8 : 2);
  // Tag and type take 2 bytes each, count and value field one word each: 2 + 2 + 4 + 4 = 12, or 2
  // + 2 + 8 + 8 = 20.
  const std::uint64_t entry_bytes = directory.big ? 20 : 12;
  const std::uint64_t first_entry = at + (directory.big ? 8 : 2);
  // Bounding the count by the file's size also keeps k * entry_bytes from wrapping.
  if (count > file.size() / entry_bytes) not_a_tiff("its directory is longer than the file");
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint64_t e = first_entry + k * entry_bytes;
    TiffEntry entry;
    entry.tag = static_cast<std::uint16_t>(read.get(e, 2));
    entry.type = static_cast<std::uint16_t>(read.get(e + 2, 2));
    entry.count = read.get(e + 4, word);
    const std::uint64_t size = type_size(entry.type);
    if (size == 0) not_a_tiff("a tag of an unknown type");
    // Divides instead of multiplying: a count of 2^61 eight-byte values would wrap to 0 bytes and
    // seem to fit.
    if (entry.count > file.size() / size) not_a_tiff("a value is longer than the file");
    const std::uint64_t bytes = entry.count * size;
    const std::uint64_t value_at = e + 4 + static_cast<std::uint64_t>(word);
    // A value that fits the word sits in the entry itself; otherwise the word is its offset. In a
    // classic TIFF two SHORTs (4 bytes) are inline and three (6 bytes) are elsewhere.
    entry.value = bytes <= static_cast<std::uint64_t>(word) ? read.slice(value_at, bytes)
                                                            : read.slice(read.get(value_at, word), bytes);
    directory.entries.push_back(std::move(entry));
  }
  // The word after the last entry is the offset of the next directory, 0 when there is none.
  if (read.get(first_entry + count * entry_bytes, word) != 0) not_a_tiff("it holds more than one image");
  return directory;
}

std::vector<std::byte> tiff_header(const TiffDirectory &directory, std::uint64_t at) {
  const Order order{directory.little};
  std::vector<std::byte> header;
  const auto mark = static_cast<std::byte>(directory.little ? 'I' : 'M');
  header.push_back(mark);
  header.push_back(mark);
  if (directory.big) {
    order.put(header, 43, 2);
    // A BigTIFF states the size of its offsets, 8 bytes, followed by a constant 0.
    order.put(header, 8, 2);
    order.put(header, 0, 2);
    order.put(header, at, 8);
  } else {
    if (at > classic_tiff_limit) throw GeoError("a classic TIFF cannot point beyond 4 GiB");
    order.put(header, 42, 2);
    order.put(header, at, 4);
  }
  return header;
}

// The entries keep their order, and only the two that place the tiles or strips are rewritten; one
// missing from `directory` is not added.
std::vector<std::byte> placed_directory(const TiffDirectory &directory, std::uint64_t at,
                                        const std::vector<std::uint64_t> &offsets,
                                        const std::vector<std::uint64_t> &sizes) {
  const bool tiled = directory.tiled();
  const std::uint16_t offsets_tag = tiled ? tile_offsets : strip_offsets;
  const std::uint16_t sizes_tag = tiled ? tile_sizes : strip_sizes;
  const Order order{directory.little};
  const int word = directory.big ? 8 : 4;
  const std::uint16_t number_type = directory.big ? long8_type : long_type;
  if (!directory.big)
    for (const std::vector<std::uint64_t> *values : {&offsets, &sizes})
      for (std::uint64_t value : *values)
        if (value > classic_tiff_limit) throw GeoError("a classic TIFF cannot point beyond 4 GiB");

  std::vector<TiffEntry> entries = directory.entries;
  for (TiffEntry &entry : entries) {
    const std::vector<std::uint64_t> *values = entry.tag == offsets_tag ? &offsets
                                               : entry.tag == sizes_tag ? &sizes
                                                                        : nullptr;
    if (values == nullptr) continue;
    // The type changes along with the value: sizes that were SHORT in the source are now written a
    // full word each, and the count follows the list given.
    entry.type = number_type;
    entry.count = values->size();
    entry.value.clear();
    for (std::uint64_t value : *values) order.put(entry.value, value, word);
  }

  // The directory, then the values too long for their entries, each at a
  // word boundary.
  const std::uint64_t directory_bytes = directory.big ? 8 + 20 * entries.size() + 8 : 2 + 12 * entries.size() + 4;
  std::vector<std::byte> out;
  std::vector<std::byte> values;
  order.put(out, entries.size(), directory.big ? 8 : 2);
  std::uint64_t values_at = at + directory_bytes;
  // For a classic TIFF with 10 entries at 1000, the directory takes 2 + 120 + 4 = 126 bytes and
  // ends at 1126, so the values start at 1128. The outer % 8 adds nothing when the end is already
  // aligned.
  values_at += (8 - values_at % 8) % 8;
  const std::uint64_t values_start = values_at;
  for (const TiffEntry &entry : entries) {
    order.put(out, entry.tag, 2);
    order.put(out, entry.type, 2);
    order.put(out, entry.count, word);
    // Short values are stored from the field's first byte in either byte order, with zeros after
    // them.
    if (entry.value.size() <= static_cast<std::size_t>(word)) {
      out.insert(out.end(), entry.value.begin(), entry.value.end());
      for (std::size_t k = entry.value.size(); k < static_cast<std::size_t>(word); ++k) out.push_back(std::byte{0});
      continue;
    }
    // Taken before the insertion below, while values.size() is still where this value will begin.
    const std::uint64_t place = values_start + values.size();
    if (!directory.big && place > classic_tiff_limit) throw GeoError("a classic TIFF cannot point beyond 4 GiB");
    order.put(out, place, word);
    values.insert(values.end(), entry.value.begin(), entry.value.end());
    pad_to_word(values);
  }
  order.put(out, 0, word);  // no next image
  // Fills the gap up to the first value, 2 bytes in the example above, so that the offsets already
  // written in the entries hold.
  out.resize(static_cast<std::size_t>(values_start - at), std::byte{0});
  out.insert(out.end(), values.begin(), values.end());
  return out;
}
