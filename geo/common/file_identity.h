// A file as the file system knows it, whatever name leads to it: device and
// inode on Linux, volume serial number and file index on Windows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity &) const = default;
};

// The file that `path` names, through links; none when it cannot be looked at.
std::optional<FileIdentity> identity_of(const std::string &path);
