// Files that belong together (a site's raster, its ENVI header and its
// descriptive file) written all or none. Each is first written under its
// final name inside a private directory beside them, made by mkdtemp: no
// one else can create, replace or redirect a name in it. commit() moves
// them over their final names one after the other with every signal held
// back, and puts the previous files back should a move fail; until then the
// previous set stays whole. A failure removes the private directory with
// whatever is in it, even with no file descriptor left, and so does an
// interruption once the front end has asked for that; a killed process
// leaves at most the directory, which the next StagedFiles made beside it
// removes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class PrivateDirectory;

class StagedFiles {
 public:
  // The private directory is made in `directory`, which must exist, as
  // "LABEL.incomplete-PID-START-XXXXXX" (private_directory.h); those that
  // killed runs left there are removed first.
  StagedFiles(const std::filesystem::path &directory, const std::string &label);
  ~StagedFiles();  // removes the private directory unless committed, with all it holds
  StagedFiles(const StagedFiles &) = delete;
  StagedFiles &operator=(const StagedFiles &) = delete;

  // Where to write the file that `final_path` (in the directory) will be.
  std::filesystem::path stage(const std::filesystem::path &final_path);
  const std::filesystem::path &staging() const { return staging_; }
  // Moves every staged file over its final name.
  void commit();

 private:
  struct Staged {
    std::filesystem::path staged;
    std::filesystem::path final_path;
  };
  void move_into_place();
  void put_back(std::size_t moved);

  std::filesystem::path directory_;
  std::unique_ptr<PrivateDirectory> staging_directory_;
  std::filesystem::path staging_;
  std::vector<Staged> files_;
  bool registered_ = false;
};

// Every signal that ends the process by default (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1...) first removes the private
// directory being written, then goes on to what was installed before. A
// signal that comes while the files are being moved waits until they all
// are. For command-line programs; an ignored signal stays ignored.
void remove_staged_files_on_interrupt();
