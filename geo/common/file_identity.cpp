/*
 * Looks a path up with stat, so two names of one file compare equal.
 */
#include "file_identity.h"

#include <sys/stat.h>

std::optional<FileIdentity> identity_of(const std::string &path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}
