// Fuzz target: the zip reader's central directory and its extraction. The
// bytes are an archive as downloaded; it opens or is refused with a message.
// An opened one lists its top-level names and, when small, extracts into an
// empty folder: nothing may land outside that folder and no link is made.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  using namespace nelvo::platform;
  static const fs::path base = fs::temp_directory_path() / ("nelvo-zip-fuzz-" + std::to_string(getpid()));
  std::error_code ec;
  fs::remove_all(base, ec);
  fs::create_directories(base / "out");
  const fs::path archive = base / "in.zip";
  std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  auto reader = ZipReader::open(archive, ZipLimits{4096, 1 << 20});
  if (!reader) {
    if (reader.error().message.empty()) std::abort();
  } else {
    for (const auto& top : reader->top_level())
      if (top.name.empty() || top.name == "." || top.name == ".." || top.name.find('/') != std::string::npos) std::abort();
    (void)reader->extract_all(base / "out");
    for (const auto& entry : fs::directory_iterator(base))
      if (entry.path().filename() != "out" && entry.path().filename() != "in.zip") std::abort();
    for (const auto& entry : fs::recursive_directory_iterator(base / "out"))
      if (entry.is_symlink()) std::abort();
  }
  fs::remove_all(base, ec);
  return 0;
}
