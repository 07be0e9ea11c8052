// Builds a small resource pack in a temporary file and opens it as the
// process's ResourcePack while the object lives (the kit's pictures, the
// media engine's sounds).
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/resources.h"
#include "core/util.h"

namespace nelvo::testing {

class ScopedPack {
 public:
  struct File {
    ByteString folder;
    ByteString name;
    ByteString bytes;
  };

  // Writes a header, one 6-byte entry per folder, one 12-byte entry per file, then the files'
  // bytes end to end.
  explicit ScopedPack(const std::vector<File>& files) {
    // Folders in order of first use.
    std::vector<std::pair<ByteString, std::uint16_t>> folders;
    for (const File& f : files) {
      auto it = std::find_if(folders.begin(), folders.end(), [&](auto& p) { return p.first == f.folder; });
      if (it == folders.end()) folders.emplace_back(f.folder, 1);
      else ++it->second;
    }
    ByteString out = "KzR";
    // Low byte first: 0x1234 is written as 34 12.
    auto u16 = [&](std::uint32_t v) { out += static_cast<char>(v & 0xFF), out += static_cast<char>((v >> 8) & 0xFF); };
    auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
    u16(static_cast<std::uint32_t>(folders.size()));
    u32(static_cast<std::uint32_t>(files.size()));
    for (auto& [name, count] : folders) u32(core::tutil::crc32_text(name)), u16(count);
    // Data starts after the 9-byte header and both tables. One folder and two files give 9 + 6 +
    // 24 = 39; if the first file has 10 bytes, the second starts at 49.
    std::uint32_t offset = static_cast<std::uint32_t>(9 + 6 * folders.size() + 12 * files.size());
    for (const File& f : files) {
      u32(core::tutil::crc32_text(f.folder + "\\" + f.name));
      u32(offset);
      u32(static_cast<std::uint32_t>(f.bytes.size()));
      offset += static_cast<std::uint32_t>(f.bytes.size());
    }
    // Must follow the same order as the table above, or the offsets point at the wrong bytes.
    for (const File& f : files) out += f.bytes;
    // The object's address keeps packs alive together in one process apart.
    m_path = std::filesystem::temp_directory_path() /
             ("nelvo-pack-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".bin");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Open.
    std::ofstream(m_path, std::ios::binary) << out;
    m_pack.Open(m_path.string());
    m_previous = std::exchange(core::ResourcePack, &m_pack);
  }
  ~ScopedPack() {
    // Nested packs must end in reverse order for this to restore the right one.
    core::ResourcePack = m_previous;
    std::error_code ec;
    std::filesystem::remove(m_path, ec);
  }

 private:
  std::filesystem::path m_path;
  core::TResources m_pack;
  core::TResources* m_previous = nullptr;
};

}  // namespace nelvo::testing
