// A site's files replaced all or none, for both systems: the order of the
// steps, what is refused before the record, and which private directories
// a later run removes. The calls beneath are each system's (file_moves.h,
// private_directory_calls.h, stop_handlers.h).
#include "staged_files.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "file_moves.h"
#include "fileset.h"
#include "gdal_support.h"
#include "private_directory_calls.h"
#include "process_liveness.h"

namespace fs = std::filesystem;

namespace {

CommitStepHook step_hook = nullptr;

}  // namespace

StagedFiles::StagedFiles(const fs::path &directory, const std::string &label) : directory_(directory) {
  // The label is cut so that the name fits wherever the label's file does.
  const std::string stem = label.substr(0, 200) + staging_marker + std::to_string(this_process_id()) + "-";
  stops_.making();
  if (!make_staging_directory(directory, stem, staging_)) {
    const std::string why = last_failure();
    stops_.made({});
    throw GeoError("cannot write in " + shown(directory) + ": " + why);
  }
  stops_.made(staging_);
}

StagedFiles::~StagedFiles() {
  if (!decided_) remove_staging();
}

fs::path StagedFiles::stage(const fs::path &final_path) {
  // The record names the files by their names alone: each goes into the
  // directory, under the name it is staged with.
  if (final_path.parent_path() != directory_ || final_path.filename() == replacement_record_name)
    throw std::logic_error("a staged file must be a file of " + directory_.string() + ": " + final_path.string());
  const fs::path staged = staging_ / final_path.filename();
  stops_.staged(staged);
  files_.push_back({staged, final_path, {}});
  return staged;
}

void StagedFiles::commit() {
  // A stop waits until the set is in place.
  stops_.moving();
  struct Moved {
    StagingStops &stops;
    ~Moved() { stops.moved(); }
  } const moved{stops_};
  steps_ = 0;
  check_replaceable();
  write_record();
  move_into_place();
  // The record before the directory: a directory left without its record
  // holds nothing that is still to be moved.
  remove_file((staging_ / replacement_record_name).string());
  step_done();
  remove_staging();
  step_done();
  stops_.forget();
}

// Listing the directory takes a descriptor, which a run at its limit may
// not have: then the files it staged are removed by name, and the directory.
void StagedFiles::remove_staging() {
  std::vector<fs::path> staged;
  for (const Staged &file : files_) staged.push_back(file.staged);
  remove_staging_directory(staging_, staged);
}

// What would make a move fail is refused while the previous set is still
// whole: a final name that is a directory. The staged files are known by
// their identity from here on.
void StagedFiles::check_replaceable() {
  for (Staged &file : files_) {
    if (is_directory_itself(file.final_path.string()))
      throw GeoError("cannot replace " + file.final_path.string() + ": " + final_name_is_a_directory());
    const std::optional<FileIdentity> identity = identity_of_name(file.staged.string());
    if (!identity) throw GeoError("cannot replace " + file.final_path.string() + ": " + last_failure());
    file.identity = *identity;
  }
}

// The commit point. The record's last byte goes last and the record is on
// disk, with its directory's entry, before anything is moved.
void StagedFiles::write_record() {
  std::vector<std::string> names;
  for (const Staged &file : files_) names.push_back(file.final_path.filename().string());
  const std::string text = replacement_record(names);
  const fs::path record = staging_ / replacement_record_name;
  std::optional<std::string> failure;
  {
    NewFile file(record.string());
    if (!file.opened()) throw GeoError("cannot write " + record.string() + ": " + last_failure());
    bool written = file.write(text.data(), text.size() - 1);
    step_done();
    written = written && file.write(text.data() + text.size() - 1, 1) && file.flush();
    if (!written) failure = last_failure();  // before the file is closed
  }
  if (failure) throw GeoError("cannot write " + record.string() + ": " + *failure);
  if (!sync_directory(staging_.string()) || !sync_directory(directory_.string()))
    throw GeoError("cannot write " + record.string() + ": " + last_failure());
  decided_ = true;
  step_done();
}

// Forward only: the record is whole, so a move that fails leaves it for the
// next run to finish, and the set is not read until then. A file that is
// already under its final name was moved by another run finishing this
// same record.
void StagedFiles::move_into_place() {
  for (const Staged &file : files_) {
    if (!move_over(file.staged.string(), file.final_path.string())) {
      const std::string why = last_failure();
      if (identity_of_name(file.final_path.string()) != file.identity)
        throw GeoError("cannot replace " + file.final_path.string() + ": " + why);
    }
    step_done();
  }
  sync_directory(directory_.string());
}

void StagedFiles::step_done() {
  ++steps_;
  if (step_hook != nullptr) step_hook(steps_);
}

void set_commit_step_hook(CommitStepHook hook) { step_hook = hook; }

namespace {

// The process of a private directory "LABEL.incomplete-PID-XXXXXX", or 0.
long owner_of(const std::string &name) {
  const std::size_t marker = name.rfind(staging_marker);
  if (marker == std::string::npos) return 0;
  const std::size_t first = marker + std::strlen(staging_marker);
  const std::size_t dash = name.find('-', first);
  if (dash == std::string::npos || dash == first || name.size() != dash + 7) return 0;
  long pid = 0;
  for (std::size_t k = first; k < dash; ++k) {
    if (name[k] < '0' || name[k] > '9' || pid > 100000000) return 0;
    pid = pid * 10 + (name[k] - '0');
  }
  return pid;
}

// What is left undecided of a killed run is its staging, never moved.
bool left_undecided(const std::string &name) {
  const long pid = owner_of(name);
  return pid > 0 && pid != this_process_id() && process_gone(pid);
}

}  // namespace

void recover_site(const fs::path &site) {
  std::string failure;
  if (!finish_replacements(site.string(), failure)) throw GeoError(failure);
  remove_left_stagings_in(site, left_undecided);
}
