/*
 * Reads packed files by the hash of their name and, separately, keeps a table of byte ranges
 * registered by name. Open takes in the row tables and leaves the stream open, so that
 * ExtractStream can later seek to a row's range and copy only those bytes. When the header is
 * refused, Open drops the stream again, and without a stream extraction gives nothing. The
 * registered ranges share one mutex and have no link to the pack reader.
 */
#include "core/resources.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "core/bytes.h"
#include "core/util.h"

namespace nelvo::core {

namespace {

constexpr std::uint64_t kFixedHeader = 9;
constexpr std::uint64_t kFolderRow = 6;
constexpr std::uint64_t kFileRow = 12;


}  // namespace

void TResources::Open(const ByteString& name, bool /*ReadOnly*/) {
  fName = utf8_to_wide(name);
  FileStream.reset();
  fFolders.clear();
  fFiles.clear();
  m_file_size = 0;
  auto stream = std::make_unique<std::ifstream>(name, std::ios::binary);
  if (!stream->is_open()) throw EResourceError(std::string(kResourceLoadError));
  // LoadHeader reads through the member, so the stream must be in place before the check.
  FileStream = std::move(stream);
  if (!LoadHeader()) {
    FileStream.reset();
    throw EResourceError(std::string(kResourceLoadError));
  }
}

bool TResources::LoadHeader() {
  fFolders.clear();
  fFiles.clear();
  if (!FileStream) return false;
  auto& in = *FileStream;
  in.clear();
  in.seekg(0, std::ios::end);
  const auto end = in.tellg();
  if (end < 0) return false;
  m_file_size = static_cast<std::uint64_t>(end);
  if (m_file_size < kFixedHeader) return false;

  char fixed[kFixedHeader];
  in.seekg(0);
  if (!in.read(fixed, kFixedHeader)) return false;
  if (std::string_view(fixed, 3) != "KzR") return false;
  const std::uint64_t folders = load_le<std::uint16_t>(fixed + 3);
  const std::uint64_t files = load_le<std::uint32_t>(fixed + 5);
  if (folders == 0 || files == 0) return false;
  // 64-bit arithmetic: no count can wrap the length past the check below.
  const std::uint64_t header = kFixedHeader + kFolderRow * folders + kFileRow * files;
  // Two folders and three files need 9 + 12 + 36 = 57 bytes. Passing this check also bounds the
  // row buffer below by the file's real size.
  if (m_file_size < header) return false;

  std::string rows(header - kFixedHeader, '\0');
  if (!in.read(rows.data(), static_cast<std::streamsize>(rows.size()))) return false;
  fFolders.reserve(folders);
  fFiles.reserve(files);
  const char* p = rows.data();
  for (std::uint64_t i = 0; i < folders; ++i, p += kFolderRow) {
    fFolders.push_back({load_le<std::uint32_t>(p), load_le<std::uint16_t>(p + 4)});
  }
  // Here p already stands on the first file row, since the folder loop moved it past its own rows.
  for (std::uint64_t i = 0; i < files; ++i, p += kFileRow) {
    fFiles.push_back({load_le<std::uint32_t>(p), load_le<std::uint32_t>(p + 4), load_le<std::uint32_t>(p + 8)});
  }
  return true;
}

std::uint32_t TResources::FilesInFolder(const ByteString& FolderName) const {
  const std::uint32_t hash = tutil::crc32_text(FolderName);
  for (const auto& folder : fFolders) {
    if (folder.Hash == hash) return folder.Count;
  }
  return 0;
}

void TResources::ExtractStream(ByteString& MS, const ByteString& FolderName,
                               const ByteString& FileName) {
  MS.clear();
  if (!FileStream) return;
  const std::uint32_t hash = tutil::crc32_text(FolderName + "\\" + FileName);
  const auto row = std::find_if(fFiles.begin(), fFiles.end(),
                                [hash](const TResourceFile& f) { return f.Hash == hash; });
  if (row == fFiles.end()) return;
  // A row is trusted only as far as the container reaches: a range that runs
  // past the end gives nothing rather than a part of a file or foreign bytes.
  const std::uint64_t end = std::uint64_t{row->Offset} + row->Size;
  // A range may end exactly at the end of the file: in 100 bytes, offset 90 with size 10 passes
  // and size 11 does not.
  if (end > m_file_size) return;
  auto& in = *FileStream;
  // A seek on a stream in a failed state does not move it, so old flags are cleared first.
  in.clear();
  in.seekg(static_cast<std::streamoff>(row->Offset));
  ByteString data(row->Size, '\0');
  if (!in.read(data.data(), static_cast<std::streamsize>(data.size()))) {
    in.clear();  // the file shrank since it was opened: deliver nothing
    return;
  }
  MS = std::move(data);
}

namespace {

// Only A to Z are folded, whatever the locale; other bytes compare by their unsigned value.
struct Caseless {
  bool operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
      return lower(static_cast<unsigned char>(x)) < lower(static_cast<unsigned char>(y));
    });
  }
};

struct EmbeddedTable {
  std::mutex mutex;
  std::map<std::string, std::span<const std::uint8_t>, Caseless> entries;
};

EmbeddedTable& embedded() {
  static EmbeddedTable table;  // built on first use, so registrars may run before main()
  return table;
}

}  // namespace

void register_embedded_resource(std::string_view name, std::span<const std::uint8_t> bytes) {
  auto& t = embedded();
  std::lock_guard lock(t.mutex);
  // A name that differs only in case hits the same entry: the bytes are replaced and the first
  // spelling stays as the key.
  t.entries.insert_or_assign(std::string(name), bytes);
}

std::optional<std::span<const std::uint8_t>> find_embedded_resource(std::string_view name) {
  auto& t = embedded();
  std::lock_guard lock(t.mutex);
  auto it = t.entries.find(std::string(name));
  if (it == t.entries.end()) return std::nullopt;
  // The caller gets a copy of the view, which a later unregister does not touch.
  return it->second;
}

void unregister_embedded_resource(std::string_view name) {
  auto& t = embedded();
  std::lock_guard lock(t.mutex);
  t.entries.erase(std::string(name));
}

}  // namespace nelvo::core
