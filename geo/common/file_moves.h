// The system's calls beneath the moves of files into place (atomic_output.cpp,
// staged_files.cpp), which decide what moves in what order and what is
// taken back: each call here only does one thing, and says why it failed
// through last_failure().
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "file_identity.h"

// What a refusal says of a name that is a directory, in each system's words.
std::string output_names_a_directory();
std::string final_name_is_a_directory();
// The longest path the system takes (none on Windows, whose wide calls
// take long paths).
extern const std::size_t longest_path;

// Why the last call here failed, in the system's words.
std::string last_failure();

// `name` in `directory`; the directory of `path` ("." for a bare name);
// `name` in the directory of `path`; the last part of `path`.
std::string joined(const std::string &directory, const std::string &name);
std::string parent_of(const std::string &path);
std::string sibling_of(const std::string &path, const std::string &name);
std::string file_name_of(const std::string &path);
// A path as the messages show it.
std::string shown(const std::filesystem::path &path);

// What `path` names, through links: nothing (or a dangling link, or one
// that cannot be looked at), a directory, a regular file or anything else.
enum class PathKind { absent, directory, regular, other };
PathKind kind_of(const std::string &path);
// Whether `path` itself, not what a link leads to, is a directory.
bool is_directory_itself(const std::string &path);
// The file that `path` names: on Linux a link is itself, never what it leads to.
std::optional<FileIdentity> identity_of_name(const std::string &path);

// `from` renamed to `to`, replacing the file there whole.
bool move_over(const std::string &from, const std::string &to);
// The file at `existing` kept as a hard link `kept`, to be put back;
// `absent` when there is no file there, `unkept` when it cannot be kept.
enum class Previous { kept, absent, unkept };
Previous keep_previous(const std::string &existing, const std::string &kept);
void remove_file(const std::string &path);
// The directory's entries on disk (Windows writes them through).
bool sync_directory(const std::string &directory);

// A file made new, never one that was there, written and flushed to disk.
class NewFile {
 public:
  explicit NewFile(const std::string &path);
  ~NewFile();
  NewFile(const NewFile &) = delete;
  NewFile &operator=(const NewFile &) = delete;

  bool opened() const;
  bool write(const char *bytes, std::size_t size);
  bool flush();

 private:
  std::intptr_t handle_;
};
