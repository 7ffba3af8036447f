// Where the images directory is: $DORVELUNE_IMAGES, or the directory
// "images" of $HOME when it is unset or empty; none when neither is set.
// The console program's choice, which dorvelune-geo follows: each joins the
// names in its own way, and words its own refusal when there is none. Where
// a system keeps the images elsewhere, its platform layer says so.
#pragma once

#include <optional>
#include <string>

struct ImagesRoot {
  std::string directory;  // the variable's value
  bool in_home;           // it is $HOME: the images are in its directory "images"
};
std::optional<ImagesRoot> images_root();
