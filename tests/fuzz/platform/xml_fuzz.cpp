// Fuzz target: the XML layer under its size and depth limits. Every text
// loads or is refused with a message (and a refused load keeps what was
// there); a loaded document walks to its end, and what it writes loads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/xml.h"

namespace {

void walk(const nelvo::platform::XmlNode& first, std::size_t depth) {
  if (depth > 64) std::abort();  // the depth limit holds for every tree it hands out
  for (auto node = first; node; node = node.next_sibling()) {
    (void)node.name();
    (void)node.attribute("id");
    (void)node.child("description");
    walk(node.first_child(), depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nelvo::platform;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  XmlDocument doc;
  if (!doc.load("<kept/>")) std::abort();
  auto loaded = doc.load(text, XmlLimits{64 * 1024, 64});
  if (!loaded) {
    if (loaded.error().message.empty()) std::abort();
    if (doc.empty() || doc.first_child().name() != "kept") std::abort();  // the previous content stays
    return 0;
  }
  walk(doc.first_child(), 0);
  if (auto node = doc.first_child()) (void)node.outer_xml();
  XmlDocument back;
  if (!back.load(doc.to_string(), XmlLimits{64 << 20, 64})) std::abort();
  return 0;
}
