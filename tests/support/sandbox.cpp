/*
 * Makes uniquely named folders for tests and deletes them with their contents when their TempDir
 * ends; every way to build one goes through the constructor that takes a base.
 */
#include "support/sandbox.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace nelvo::testing {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir TempDir::in_memory() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0) {
    return TempDir(std::filesystem::path("/dev/shm"));
  }
  return TempDir();
}

TempDir::TempDir(const std::filesystem::path& base) {
  // mkdtemp replaces the X's in place, so it needs a writable string.
  std::string tmpl = (base / "nelvo-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a temporary folder");
  m_path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);  // remove_all removes links, never their targets
}

}  // namespace nelvo::testing
