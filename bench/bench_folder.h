// Folders for the files a benchmark makes: one folder of this run under the
// temporary directory, made on first use and removed with everything in it
// when the process ends, so a run leaves nothing behind.
#pragma once

#include <filesystem>
#include <string>

#include "support/sandbox.h"

namespace nelvo::bench {

// The sub-folder `name` of this run's folder (made when missing).
inline std::string bench_folder(const std::string& name) {
  static const nelvo::testing::TempDir root;
  const std::filesystem::path dir = root.path() / name;
  std::filesystem::create_directories(dir);
  return dir.string();
}

}  // namespace nelvo::bench
