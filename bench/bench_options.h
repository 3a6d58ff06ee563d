// The benchmark's command line.
#pragma once

#include <string>

#include "capture_figures.h"
#include "reference_figures.h"

struct Options {
  BenchLength length;
  bool smoke = false;
  bool reference_only = false;
  std::string json_path;
  std::string samples_path;
  std::string tag;
  ReferenceOptions reference;
};

// False (after a message on stderr) on a bad command line; exits on --help.
bool parse_options(int argc, char** argv, Options* o);
