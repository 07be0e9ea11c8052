// Every library's seams in one list (core/seams.h says what a seam is), and
// the check the process start-up and the unit steps each run once they have
// filled theirs: a seam that must be filled and is empty after
// tprocess::startup (or, for a unit step's seam, after the unit steps) is a
// hook whose caller would silently do nothing, so it is named on standard
// error and the start tests fail on it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/seams.h"

namespace nelvo::runtime {

struct SeamRow {
  std::string_view library;
  const core::Seam* seam;
};

// The rows of every library, library by library (core first, then upwards).
std::vector<SeamRow> all_seams();

// "library: name" of each seam of `fill` that must be filled and is empty now.
std::vector<std::string> empty_seams(core::SeamFill fill = core::SeamFill::startup);

}  // namespace nelvo::runtime
