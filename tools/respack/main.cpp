// respack: builds a resource pack ("resources.bin") from a folder.
//
//   respack <source folder> <output file>
//
// Every subfolder of the source becomes a pack folder and every regular file
// in it one of its files, both in byte order of their names, contents stored
// plain and without gaps after the header (layout: src/core/resources.h).
// The pack is written to a temporary file beside the output and renamed over
// it, so a failed run never leaves half a pack behind.
//
// Refused, with a message and exit code 1: a missing source, files directly
// in the source (they belong to no folder), folders inside folders, an empty
// pack, more than 65535 folders or files in one folder, a pack of 4 GiB or
// more, and two names with the same CRC-32 (the reader could reach only one).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "core/util.h"

namespace fs = std::filesystem;
using nelvo::core::tutil;

namespace {

struct Entry {
  std::string folder;
  std::string name;
  fs::path path;
  std::uint64_t size = 0;
};

struct Folder {
  std::string name;
  std::vector<Entry> files;
};

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

std::vector<fs::directory_entry> sorted_entries(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  return out;
}

std::vector<Folder> scan(const fs::path& source) {
  if (!fs::is_directory(source)) fail(fmt::format("{}: not a folder", source.string()));
  std::vector<Folder> folders;
  for (const auto& top : sorted_entries(source)) {
    if (!top.is_directory()) {
      fail(fmt::format("{}: a file outside any folder", top.path().string()));
    }
    Folder folder{top.path().filename().string(), {}};
    for (const auto& item : sorted_entries(top.path())) {
      if (item.is_directory()) {
        fail(fmt::format("{}: folders inside folders are not supported", item.path().string()));
      }
      if (!item.is_regular_file()) fail(fmt::format("{}: not a regular file", item.path().string()));
      folder.files.push_back(
          {folder.name, item.path().filename().string(), item.path(), item.file_size()});
    }
    folders.push_back(std::move(folder));
  }
  return folders;
}

void write_pack(const std::vector<Folder>& folders, const fs::path& output) {
  std::uint64_t file_count = 0;
  std::set<std::uint32_t> folder_hashes;
  std::set<std::uint32_t> file_hashes;
  for (const auto& f : folders) {
    if (f.files.size() > 0xFFFF) fail(fmt::format("folder {}: more than 65535 files", f.name));
    if (!folder_hashes.insert(tutil::crc32_text(f.name)).second) {
      fail(fmt::format("folder {}: its CRC-32 equals another folder's", f.name));
    }
    for (const auto& e : f.files) {
      if (!file_hashes.insert(tutil::crc32_text(e.folder + "\\" + e.name)).second) {
        fail(fmt::format("{}\\{}: its CRC-32 equals another file's", e.folder, e.name));
      }
    }
    file_count += f.files.size();
  }
  if (folders.empty() || file_count == 0) fail("nothing to pack: no folder holds a file");
  if (folders.size() > 0xFFFF) fail("more than 65535 folders");

  std::string header = "KzR";
  header += tutil::u16_to_bytes(static_cast<std::uint16_t>(folders.size()));
  header += tutil::u32_to_bytes(static_cast<std::uint32_t>(file_count));
  for (const auto& f : folders) {
    header += tutil::u32_to_bytes(tutil::crc32_text(f.name));
    header += tutil::u16_to_bytes(static_cast<std::uint16_t>(f.files.size()));
  }
  std::uint64_t offset = 9 + 6 * folders.size() + 12 * file_count;
  for (const auto& f : folders) {
    for (const auto& e : f.files) {
      if (offset + e.size > 0xFFFFFFFFull) fail("the pack would reach 4 GiB");
      header += tutil::u32_to_bytes(tutil::crc32_text(e.folder + "\\" + e.name));
      header += tutil::u32_to_bytes(static_cast<std::uint32_t>(offset));
      header += tutil::u32_to_bytes(static_cast<std::uint32_t>(e.size));
      offset += e.size;
    }
  }

  fs::path temp = output;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) fail(fmt::format("{}: cannot be written", temp.string()));
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    for (const auto& f : folders) {
      for (const auto& e : f.files) {
        std::ifstream in(e.path, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) fail(fmt::format("{}: cannot be read", e.path.string()));
        // The offsets above were taken from the sizes: a file that changed
        // while we packed would shift every later file.
        if (data.size() != e.size) fail(fmt::format("{}: changed while packing", e.path.string()));
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
      }
    }
    out.flush();
    if (!out) fail(fmt::format("{}: cannot be written", temp.string()));
  }
  fs::rename(temp, output);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: respack <source folder> <output file>\n");
    return 2;
  }
  try {
    write_pack(scan(argv[1]), argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "respack: %s\n", e.what());
    std::error_code ec;
    fs::remove(fs::path(argv[2]).concat(".tmp"), ec);
    return 1;
  }
  return 0;
}
