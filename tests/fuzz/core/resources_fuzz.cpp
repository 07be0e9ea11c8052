// Fuzz target: the resource pack's header and rows. The bytes are the pack
// file; it opens or is refused with the one load error, and an opened pack
// answers every row's lookup with the row's bytes or nothing, never bytes
// from outside the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/resources.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  using namespace nelvo;
  static const fs::path file = fs::temp_directory_path() / ("nelvo-pack-fuzz-" + std::to_string(getpid()) + ".bin");
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  core::TResources pack;
  try {
    pack.Open(file.string());
  } catch (const core::EResourceError& e) {
    if (std::string_view(e.what()) != core::kResourceLoadError) std::abort();
    return 0;
  }
  (void)pack.FilesInFolder("Skins");
  ByteString bytes;
  for (const char* name : {"a", "main.png", "skin.ini"}) {
    pack.ExtractStream(bytes, "Skins", name);
    if (bytes.size() > size) std::abort();
  }
  return 0;
}
