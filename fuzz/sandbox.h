// A small images directory for runs driven inside a harness, rebuilt before
// every run, and the checks that must hold after any run, whatever it was
// told.
//
// The sandbox holds images/ and, beside it, outside/, which no run may touch.
// images/ holds three sites of 6 lines and 5 columns:
//   site  every raster with its descriptive file, plus a mask of another
//         size (small) and a DEM one byte short (short);
//   bare  the same rasters without any descriptive file;
//   fz    the same rasters, with descriptive files given by the harness.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox &) = delete;
  Sandbox &operator=(const Sandbox &) = delete;

  // Puts every file back as it was; the fz site's DEM and mask descriptive
  // files hold the texts given, or are absent.
  void rebuild(const std::optional<std::string> &fz_dem_descr, const std::optional<std::string> &fz_mask_descr);

  const std::filesystem::path &images() const { return images_; }
  const std::filesystem::path &answers() const { return answers_; }

  // The checks after a run that ended with `status`; the first one that
  // fails is returned. The shared state must still be as the run left it.
  std::optional<std::string> check_after_run(int status) const;

 private:
  std::filesystem::path top_;
  std::filesystem::path root_;
  std::filesystem::path images_;
  std::filesystem::path outside_;
  std::filesystem::path answers_;
  std::map<std::filesystem::path, std::string> template_;  // the files of every run
  std::map<std::filesystem::path, std::string> start_;     // the files of this run
};

std::string file_bytes(const std::filesystem::path &path);
