// TResources: reader of the resource pack "resources.bin", the container of
// the skinned UI's sprite frames and sounds; and the table of the program's
// embedded raw-data resources, from which start-up writes the pack to disk.
//
// Container layout (all integers little-endian):
//
//   | offset               | size   | field                                  |
//   |----------------------|--------|----------------------------------------|
//   | 0                    | 3      | magic "KzR"                            |
//   | 3                    | 2      | folder count F, unsigned, not 0        |
//   | 5                    | 4      | file count N, unsigned, not 0          |
//   | 9                    | 6 x F  | folder rows                            |
//   | 9 + 6F               | 12 x N | file rows                              |
//   | 9 + 6F + 12N         | rest   | file contents, plain                   |
//
//   folder row: | 0 | 4 | Hash = crc32_text(folder name)              |
//               | 4 | 2 | Count = files in the folder                 |
//   file row:   | 0 | 4 | Hash = crc32_text(folder + "\" + file name) |
//               | 4 | 4 | Offset from the start of the container      |
//               | 8 | 4 | Size in bytes                               |
//
// Names are not stored, only their case-sensitive CRC-32; the first row with
// an equal hash wins.
//
// Invariants:
//  1. Open() accepts a container only when its whole header (9 + 6F + 12N,
//     computed in 64 bits) lies inside the file; rows are not checked against
//     the file's length.
//  2. ExtractStream() never delivers a byte from outside the container: a row
//     whose range does not lie wholly inside the file opened gives an empty
//     result, as an unknown name does.
//  3. One thread at a time: ExtractStream() moves the position of the one
//     open file.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/types.h"

namespace nelvo::core {

// The one text of every refused or missing container.
inline constexpr std::string_view kResourceLoadError =
    "Critical Error: Unable to load KzD resource! Please reinstall Nelvo software.";

class EResourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TResourceFolder {
  std::uint32_t Hash = 0;
  std::uint32_t Count = 0;
};

struct TResourceFile {
  std::uint32_t Hash = 0;
  std::uint32_t Offset = 0;
  std::uint32_t Size = 0;
};

class TResources {
 public:
  TResources() = default;
  TResources(const TResources&) = delete;
  TResources& operator=(const TResources&) = delete;
  ~TResources() = default;

  // Opens the container at `name` (UTF-8 path). The flag has no effect: the
  // container is always opened read-only. Raises EResourceError with
  // kResourceLoadError when the file is missing or its header is refused.
  void Open(const ByteString& name, bool ReadOnly = true);

  // Reads and checks the header of the open file and builds the rows; false
  // on any failed check (the rows are then empty).
  bool LoadHeader();

  // Count of the first folder row with the name's hash; 0 when none.
  std::uint32_t FilesInFolder(const ByteString& FolderName) const;

  // Replaces `MS` with the bytes of the file FolderName\FileName; empty when
  // the name is unknown or its row reaches outside the container.
  void ExtractStream(ByteString& MS, const ByteString& FolderName, const ByteString& FileName);

  const WideString& name() const { return fName; }
  const std::vector<TResourceFolder>& folders() const { return fFolders; }
  const std::vector<TResourceFile>& files() const { return fFiles; }

 private:
  WideString fName;
  std::unique_ptr<std::ifstream> FileStream;
  std::uint64_t m_file_size = 0;
  std::vector<TResourceFolder> fFolders;
  std::vector<TResourceFile> fFiles;
};

// The program's embedded raw-data resources, looked up by name without
// regard to case (the program carries the pack as "RESOURCES_BIN", start-up
// asks for "resources_bin"). The program registers its resources before
// main() runs; the bytes must outlive the process.
void register_embedded_resource(std::string_view name, std::span<const std::uint8_t> bytes);
// The bytes of a registered resource; nothing when none has that name.
std::optional<std::span<const std::uint8_t>> find_embedded_resource(std::string_view name);
// Drops a registration (tests).
void unregister_embedded_resource(std::string_view name);

// The program's opened resource pack (sprites, sounds); nullptr until the kit
// opens it (ui::OpenResourcePack). Main thread only.
inline TResources* ResourcePack = nullptr;

}  // namespace nelvo::core
