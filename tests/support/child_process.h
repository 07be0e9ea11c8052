// Runs outside programs (openssl, zip, nginx...) for the interop tests, by
// argument vector, never through a shell.
#pragma once

#include <sys/types.h>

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

// Waits for a forked child: its exit code, 128 + the signal that ended it,
// or -1 when it cannot be waited for.
int wait_exit_code(pid_t pid);

}  // namespace nelvo::testing
