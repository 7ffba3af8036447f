// The whole opening dialogue, loading, parameter dialogue, smoothing and
// saving, driven by fuzzed answers against a small images directory.
//
// The input is the answers, as typed; it may go on with a line "%%" and the
// text of the fz site's DEM descriptive file, and with another "%%" line and
// the text of its mask descriptive file. After every run the sandbox's
// checks must hold: exit status 0 or 1, inputs unchanged, nothing outside
// the images directory, no result left by a stopped run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "inprocess.h"
#include "sandbox.h"

namespace {

Sandbox *sandbox = nullptr;

std::optional<std::string> cut(std::string &text) {
  const std::string separator = "\n%%\n";
  const std::size_t at = text.find(separator);
  if (at == std::string::npos) return std::nullopt;
  std::string rest = text.substr(at + separator.size());
  text.resize(at + 1);
  return rest;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  static Sandbox the_sandbox;
  sandbox = &the_sandbox;
  set_images_directory(sandbox->images());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string answers(reinterpret_cast<const char *>(data), size);
  std::optional<std::string> dem_descr = cut(answers);
  std::optional<std::string> mask_descr;
  if (dem_descr) mask_descr = cut(*dem_descr);
  sandbox->rebuild(dem_descr, mask_descr);

  std::ofstream(sandbox->answers(), std::ios::binary) << answers;
  if (std::freopen(sandbox->answers().c_str(), "rb", stdin) == nullptr) std::abort();

  const int status = run_in_process();
  const std::optional<std::string> fault = sandbox->check_after_run(status);
  if (fault) {
    std::fprintf(stderr, "\nfault after the run: %s\n", fault->c_str());
    std::abort();
  }
  reset_run_state();
  return 0;
}
