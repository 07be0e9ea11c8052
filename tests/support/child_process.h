// Runs outside programs (openssl, zip, nginx...) for the interop tests, by
// argument vector, never through a shell.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace nelvo::testing {

struct ProgramResult {
  int exit_code = -1;   // -1 when the program could not be started or was killed
  std::string output;   // standard output and standard error, interleaved
};

// Runs argv[0] (looked up in PATH) to its end, in `cwd` when given.
ProgramResult run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

// Like run_program, but throws std::runtime_error with the output when the
// program fails: for set-up steps that must work.
std::string run_checked(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

}  // namespace nelvo::testing
