#include "support/sandbox.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace nelvo::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nelvo-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a temporary folder");
  m_path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);  // remove_all removes links, never their targets
}

}  // namespace nelvo::testing
