// smooth's command line, one definition for every program that offers it:
// dorvelune-geo smooth and dorvelune-geo-mpi smooth take the same options.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <string>

#include "smooth.h"

class SmoothCommand {
 public:
  // Adds the subcommand "smooth" to `app`.
  explicit SmoothCommand(CLI::App &app);
  SmoothCommand(const SmoothCommand &) = delete;  // CLI11 fills its members in place
  SmoothCommand &operator=(const SmoothCommand &) = delete;

  bool parsed() const { return command_->parsed(); }
  // The options as given, once parsing is over.
  SmoothOptions options() const;

 private:
  CLI::App *command_;
  SmoothOptions options_;
  double replacement_ = 0;  // kept only when --nodata-value is given
  CLI::Option *channel_ = nullptr;  // -b, given or not
  CLI::Option *replace_ = nullptr;
  CLI::Option *bits_ = nullptr;
  CLI::Option *scale_ = nullptr;
  std::string rounding_ = "nearest";
  std::string format_ = "GTiff";
};

// What smooth prints on standard output once OUT.tif is written: nothing
// under -q, as GDAL's own tools.
std::string smooth_report_text(const SmoothOptions &options, const SmoothReport &report);
