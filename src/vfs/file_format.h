// The database file format: a 76-byte file header, a 280-byte info block, a
// 20-byte reserved area holding lock bytes, the next-object-id cell, then
// equally sized pages, each starting with a 40-byte page header. All integers
// little-endian; positions are from the database start ("base"), which may
// lie inside a larger file.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>

#include "core/types.h"

namespace nelvo::vfs {

inline constexpr std::int32_t kFileHeaderSize = 76;
inline constexpr std::int32_t kInfoBlockSize = 280;
inline constexpr std::int32_t kReservedAreaSize = 20;
inline constexpr std::int64_t kInfoBlockOffset = 76;
inline constexpr std::int64_t kReservedAreaOffset = 356;
inline constexpr std::int64_t kNextObjectIdOffset = 376;
inline constexpr std::int64_t kFirstPageOffset = 380;
inline constexpr std::int32_t kPageHeaderSize = 40;
// Lock bytes, from base.
inline constexpr std::int64_t kTablesLockByte = 359;
inline constexpr std::int64_t kDatabaseLockByte = 360;
inline constexpr std::int64_t kNextObjectIdLockByte = 376;
// Page write counters: 2147483645..2147483647 are never a live page's;
// 2147483647 marks a freed or unreadable page.
inline constexpr std::int32_t kDeadPageCounter = 2147483647;
inline constexpr std::int32_t kCounterLimit = 2147483645;

// The signature text ("VFS" and five NULs) and the 8-byte filler.
extern const ByteString kSignatureText;
extern const ByteString kSignatureFiller;

enum TVFSPageType : std::int16_t {
  ptUnknown = 0, ptEmpty = 1, ptEAM = 2, ptPFS = 3, ptFileSystemDirectory = 4, ptActiveSessionList = 5,
  ptTableList = 6, ptTableLocks = 7, ptTableMetaData = 8, ptTableMostUpdated = 9, ptTableRecord = 10,
  ptTableBlob = 11, ptTableIndex = 12,
};
// A page request for any type.
inline constexpr std::int16_t kAnyPageType = 255;

ByteString GetPageTypeName(std::uint16_t type);  // 30382 outside 0..12
// Raises error_code "Wrong page type. Found '%s', but expecting: '%s'".
void CheckPageType(std::int16_t found, std::int16_t expected, std::int32_t error_code);

// The header's commit state, a stored byte. A commit writes `writing` to the
// disk before it changes any page and `clean` after every page is on the
// disk; whoever finds `writing` under the database lock finds a dead
// committer and rolls back with the journal. Any other byte is damage.
enum class TVFSCommitState : std::uint8_t { writing = 1, clean = 2 };

struct TVFSFileHeader {
  std::uint8_t Signature[16] = {};
  std::int16_t HeaderLength = kFileHeaderSize;
  double FormatVersion = 1.0;
  std::uint16_t PageSize = 4096;
  std::uint16_t ExtentSize = 8;
  std::int32_t PageCount = 0;
  std::int32_t LastUsedPage = -1;
  std::int32_t ChangeCounter = 0;
  TVFSCommitState CommitState = TVFSCommitState::clean;
  std::uint8_t Encrypted = 0;

  ByteString Pack() const;  // 76 bytes
  static TVFSFileHeader Unpack(const void* bytes);
  bool HasSignature() const { return Signature[0] == 'V' && Signature[1] == 'F' && Signature[2] == 'S'; }
};

struct TVFSInfoBlock {
  std::int16_t Length = kInfoBlockSize;
  std::uint8_t CipherAlgorithm = 0;
  std::uint8_t CheckBytes[256] = {};
  std::uint32_t CheckCRC = 0;

  ByteString Pack() const;  // 280 bytes
  static TVFSInfoBlock Unpack(const void* bytes);
};

struct TVFSPageHeader {
  std::uint8_t Signature[4] = {'V', 'F', 'S', 'P'};
  std::int32_t WriteCounter = 0;
  std::int16_t PageType = ptUnknown;
  std::int32_t NextPage = -1;
  std::uint32_t DataCRC = 0;
  std::uint8_t CipherAlgorithm = 0;
  std::int32_t OwnerObjectId = -1;

  void Pack(void* bytes) const;  // 40 bytes
  static TVFSPageHeader Unpack(const void* bytes);
};

// The counter a page carries after its next write: one more, but a counter
// that would reach 2147483645 becomes 0.
std::int32_t NextWriteCounter(std::int32_t counter);

// Position of page n from base (64-bit arithmetic).
inline std::int64_t PagePosition(std::int64_t base, std::int32_t page, std::int32_t page_size) {
  return base + kFirstPageOffset + static_cast<std::int64_t>(page) * page_size;
}

// The one generator of signature bytes, write counters and jitter: seeded
// from getrandom, replaceable by tests (a seed makes it repeatable).
class TVFSRandom {
 public:
  static TVFSRandom& Instance();
  void Seed(std::uint64_t seed);
  // 0..bound-1.
  std::uint32_t Next(std::uint32_t bound);

 private:
  TVFSRandom();
  std::mutex m_lock;
  std::mt19937_64 m_engine;  // guarded by m_lock
};

// A new file header: "VFS" and 13 drawn bytes (0..254).
TVFSFileHeader NewFileHeader(std::uint16_t page_size, std::uint16_t extent_size);
// A new page's write counter: 0..1073741822.
std::int32_t NewWriteCounter();

// The parsed start of a database: header, info block, reserved area and the
// next object id, with every stored length checked. The texts name what is
// wrong; the page manager turns them into its codes.
struct TVFSDatabaseStart {
  TVFSFileHeader Header;
  TVFSInfoBlock Info;
  std::int16_t ReservedLength = kReservedAreaSize;
  std::int32_t NextObjectId = 0;
};
// bytes: the file's bytes from base; false with a reason when they are not a
// database start this engine can read.
bool ReadDatabaseStart(std::string_view bytes, TVFSDatabaseStart& out, std::string& reason);
// A new database start: 380 bytes.
ByteString WriteDatabaseStart(const TVFSDatabaseStart& start);

}  // namespace nelvo::vfs
