// The output moved into place, for both systems: which files go, in what
// order, and what is put back when one cannot go. The calls beneath are
// each system's (file_moves.h); so are the handlers of a stop
// (stop_handlers.h), which remove the private directories registered here.
#include "atomic_output.h"

#include <string>

#include "file_moves.h"
#include "private_directory.h"
#include "private_directory_calls.h"
#include "site.h"
#include "stop_handlers.h"

namespace {

// What runs that no longer run left beside the output: their private
// directories, whatever they hold, and an earlier version's temporary file
// of this same output.
void remove_left_behind(const std::string &directory, const std::string &name) {
  remove_stale_private_directories(directory);
  remove_earlier_temporaries(directory, name);
}

// The files GDAL wrote beside the temporary one that belong with the output:
// named after it (its world file "out.tfw" or "out.wld", "out.tif.aux.xml",
// "out.tif.msk"), never GDAL's own temporary files (".tmp").
bool sidecar_of(const std::string &entry, const std::string &name) {
  const std::size_t dot = name.rfind('.');
  const std::string stem = name.substr(0, dot == 0 ? std::string::npos : dot) + ".";
  const std::string temporary = ".tmp";
  return entry != name && entry.rfind(stem, 0) == 0 &&
         !(entry.size() >= temporary.size() &&
           entry.compare(entry.size() - temporary.size(), temporary.size(), temporary) == 0);
}

}  // namespace

void check_output(const std::string &path) {
  if (path.empty()) throw GeoError("the output name is empty");
  if (path.rfind("/vsi", 0) == 0)
    throw GeoError(path + " is a GDAL virtual file, not a file of the file system; nothing was written");
  switch (kind_of(path)) {
    case PathKind::absent:  // none yet, or a dangling link, which the move replaces
    case PathKind::regular:
      return;
    case PathKind::directory:
      throw GeoError(path + " is a directory; nothing was written");
    case PathKind::other:
      throw GeoError(path + " is not a regular file; nothing was written");
  }
}

AtomicOutput::AtomicOutput(const std::string &path, const FailureWatch &watch) : path_(path), watch_(watch) {
  check_output(path_);
  name_ = file_name_of(path_);
  if (name_.empty()) throw GeoError("cannot write " + path_ + ": " + output_names_a_directory());
  remove_left_behind(parent_of(path_), name_);
  const StopsWait wait;
  directory_ = std::make_unique<PrivateDirectory>(parent_of(path_), path_);
  temporary_ = joined(directory_->path(), name_);
  // The private directory's name lengthens OUT's path by its own: a name
  // that the system takes for OUT may be too long inside it. Said with
  // OUT's own name, not the temporary's that GDAL would quote.
  if (temporary_.size() >= longest_path) {
    directory_.reset();
    const std::size_t longest = longest_path - 1 - (temporary_.size() - path_.size());
    throw GeoError("cannot write " + path_ + ": its name is too long for the private directory it is first written in (" +
                   std::to_string(path_.size()) + " characters, at most " + std::to_string(longest) + " here)");
  }
  registered_ = remove_on_stop(*directory_);
}

AtomicOutput::~AtomicOutput() {
  // Let go before the directory's descriptor is closed, so that no handler
  // reads another directory under that number.
  const StopsWait wait;
  let_go_on_stop(*directory_, registered_);
  directory_.reset();  // the file, and whatever else GDAL made beside it
}

void AtomicOutput::commit() {
  if (const std::optional<std::string> failure = watch_.first()) throw GeoError("cannot write " + path_ + ": " + *failure);
  std::vector<Move> moves;
  for (const std::string &entry : directory_->entries())
    if (sidecar_of(entry, name_)) moves.push_back({joined(directory_->path(), entry), sibling_of(path_, entry), "", false});
  for (const Move &move : moves) refuse_overwrite({move.to}, inputs_);
  moves.push_back({temporary_, path_, "", false});  // the output last: a sidecar that cannot go leaves the previous one
  const StopsWait wait;
  move_into_place(moves);
}

// Each previous sidecar is kept as a hard link in the private directory
// while the new ones go in, so that a move that fails can undo those before
// it. (Where the file system has no hard links, a sidecar replaced stays.)
void AtomicOutput::move_into_place(std::vector<Move> &moves) {
  for (std::size_t k = 0; k < moves.size(); ++k) {
    Move &move = moves[k];
    const bool last = k + 1 == moves.size();
    if (!last) {
      const std::string kept = joined(directory_->path(), ".previous-" + std::to_string(k));
      switch (keep_previous(move.to, kept)) {
        case Previous::kept:
          move.previous = kept;
          break;
        case Previous::absent:
          break;
        case Previous::unkept:
          move.replaced = true;
          break;
      }
    }
    if (!move_over(move.from, move.to)) {
      const std::string why = last_failure();
      put_back(moves, k);
      throw GeoError("cannot rename " + move.from + " to " + move.to + ": " + why);
    }
  }
}

// Those moved before the one that failed, the first first: each previous
// file back under its name, each new one that had none removed.
void AtomicOutput::put_back(const std::vector<Move> &moves, std::size_t moved) {
  for (std::size_t k = 0; k < moved; ++k) {
    const Move &move = moves[k];
    if (!move.previous.empty())
      move_over(move.previous, move.to);
    else if (!move.replaced)
      remove_file(move.to);
  }
}

void write_whole(const char *driver, GDALDataset &source, const std::string &path,
                 const std::vector<std::string> &options, GDALProgressFunc progress) {
  AtomicOutput output(path);
  write_copy(driver, source, output.temporary(), options, progress, path);
  output.commit();
}
