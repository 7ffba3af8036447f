// Where the images directory is, from the variables of the process.
#include "images_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

#ifndef _WIN32
// The variables of the process, set for one case and put back after it.
class Variable {
 public:
  Variable(const char *name, const char *value) : name_(name) {
    // The old value is copied before the change, since setenv may invalidate the pointer getenv
    // returned.
    if (const char *old = std::getenv(name)) saved_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~Variable() {
    // Without a saved value the variable was unset before, so it is removed again; a saved empty
    // string is put back as empty.
    if (saved_)
      setenv(name_, saved_->c_str(), 1);
    else
      unsetenv(name_);
  }
  Variable(const Variable &) = delete;
  Variable &operator=(const Variable &) = delete;

 private:
  // Not copied: the name must outlive the object, as the string literals below do.
  const char *name_;
  std::optional<std::string> saved_;
};

struct RootCase {
  // Null unsets the variable, an empty string sets it empty; the cases expect both to be passed
  // over.
  const char *images, *home;
  std::optional<std::string> directory;
  bool in_home;
};

TEST(ImagesRoot, FromTheVariables) {
  const RootCase cases[] = {
      {"/data/images", "/home/u", "/data/images", false},
      {"", "/home/u", "/home/u", true},
      {nullptr, "/home/u/", "/home/u/", true},
      {nullptr, "", std::nullopt, false},
      {"", nullptr, std::nullopt, false},
  };
  for (const RootCase &c : cases) {
    const Variable images("DORVELUNE_IMAGES", c.images);
    const Variable home("HOME", c.home);
    const std::optional<ImagesRoot> root = images_root();
    ASSERT_EQ(root.has_value(), c.directory.has_value()) << (c.images ? c.images : "unset");
    // Neither side has a directory here, so nothing is left to compare.
    if (!root) continue;
    EXPECT_EQ(root->directory, *c.directory);
    EXPECT_EQ(root->in_home, c.in_home);
  }
}
#endif

}  // namespace
