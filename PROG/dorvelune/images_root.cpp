/*
 * Looks the environment up afresh on each call; HOME comes back bare and flagged, so callers
 * append "images" themselves.
 */
#include "images_root.h"

#include <cstdlib>

std::optional<ImagesRoot> images_root() {
  const char *root = std::getenv("DORVELUNE_IMAGES");
  if (root != nullptr && *root != '\0') return ImagesRoot{root, false};
  const char *home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return ImagesRoot{home, true};
}
