// Fuzz target: the update server's catalogue. The bytes are the reply as it
// arrives; it must load or be refused with a message, and a loaded one must
// give entries of our own table only, each once, with a size inside the
// package limit, or a catalogue error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unordered_set>

#include "core/suite.h"
#include "setup/catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nelvo;
  setup::CatalogueDocument doc;
  if (doc.load(ByteString(reinterpret_cast<const char*>(data), size))) return 0;
  constexpr std::int64_t kLimit = 64 << 20;
  setup::ApplicationList out;
  std::string error;
  const bool ok = doc.read_entries(out, &error, kLimit);
  if (!ok && error.empty()) std::abort();  // a refusal always says why
  std::unordered_set<std::uint8_t> ids;
  for (const auto& e : out) {
    const core::TSuiteApplication* row = core::find_suite_application(e->id);
    if (row == nullptr || wide_to_utf8(e->name) != row->key) std::abort();
    if (!ids.insert(e->id).second) std::abort();
    if (e->size <= 0 || e->size > kLimit) std::abort();
  }
  return 0;
}
