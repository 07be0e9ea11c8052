/*
 * Converts the database's opening structures and the page headers between memory and their stored
 * bytes, and draws the random values that new files and pages start with. Each Pack writes its
 * fields one at a time at fixed offsets and the matching Unpack reads them back from the same
 * offsets, so the two must change together. Unpack checks nothing; ReadDatabaseStart adds the
 * length and signature checks, and WriteDatabaseStart produces the layout it accepts.
 */
#include "vfs/file_format.h"

#include <sys/random.h>

#include <bit>

#include <cstring>

#include "core/bytes.h"
#include "sqlbase/excepts.h"

namespace nelvo::vfs {

using sql::Raise;
using sql::RaiseFmt;

// The explicit length keeps the trailing NULs, which a plain C string constructor would cut off.
const ByteString kSignatureText("VFS\0\0\0\0\0", 8);
const ByteString kSignatureFiller(8, '\0');

namespace {
// Indexed by the stored page type, so the order must follow TVFSPageType.
constexpr const char* kPageTypeNames[13] = {
    "Unknown Page",        "Empty Page",          "EAM Page",        "PFS Page",
    "FileSystemDirectory Page", "ActiveSessionList Page", "TableList Page", "TableLocks Page",
    "TableMetaData Page",  "TableMostUpdated Page", "TableRecord Page", "TableBlob Page",
    "TableIndex Page",
};

static_assert(std::endian::native == std::endian::little, "the stored format is little-endian");
}  // namespace

// The parameter is unsigned, so a negative stored type arrives as a large number (-1 as 65535) and
// raises too.
ByteString GetPageTypeName(std::uint16_t type) {
  if (type > 12) RaiseFmt(30382, "Unknown Page Type: (%d)", type);
  return kPageTypeNames[type];
}

// The names are looked up before error_code is raised, so a type outside 0..12 on either side ends
// in 30382 instead. kAnyPageType is no wildcard here.
void CheckPageType(std::int16_t found, std::int16_t expected, std::int32_t error_code) {
  if (found == expected) return;
  RaiseFmt(error_code, "Wrong page type. Found '%s', but expecting: '%s'",
           GetPageTypeName(static_cast<std::uint16_t>(found)), GetPageTypeName(static_cast<std::uint16_t>(expected)));
}

// The stored fields are packed without alignment (the 8-byte version sits at 18), so the struct
// cannot be copied whole. Bytes 44..75 stay zero.
ByteString TVFSFileHeader::Pack() const {
  ByteString out(kFileHeaderSize, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(p, Signature, 16);
  core::store_le(p + 16, HeaderLength);
  core::store_le(p + 18, std::bit_cast<std::uint64_t>(FormatVersion));
  core::store_le(p + 26, PageSize);
  core::store_le(p + 28, ExtentSize);
  core::store_le(p + 30, PageCount);
  core::store_le(p + 34, LastUsedPage);
  core::store_le(p + 38, ChangeCounter);
  p[42] = static_cast<std::uint8_t>(CommitState);
  p[43] = Encrypted;
  return out;
}

// Needs at least 44 readable bytes. CommitState takes whatever byte is stored, so it may hold a
// value that is neither enumerator.
TVFSFileHeader TVFSFileHeader::Unpack(const void* bytes) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  TVFSFileHeader h;
  std::memcpy(h.Signature, p, 16);
  h.HeaderLength = core::load_le<std::int16_t>(p + 16);
  h.FormatVersion = std::bit_cast<double>(core::load_le<std::uint64_t>(p + 18));
  h.PageSize = core::load_le<std::uint16_t>(p + 26);
  h.ExtentSize = core::load_le<std::uint16_t>(p + 28);
  h.PageCount = core::load_le<std::int32_t>(p + 30);
  h.LastUsedPage = core::load_le<std::int32_t>(p + 34);
  h.ChangeCounter = core::load_le<std::int32_t>(p + 38);
  h.CommitState = static_cast<TVFSCommitState>(p[42]);
  h.Encrypted = p[43];
  return h;
}

// Byte 3 and bytes 264..279 stay zero.
ByteString TVFSInfoBlock::Pack() const {
  ByteString out(kInfoBlockSize, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  core::store_le(p, Length);
  p[2] = CipherAlgorithm;
  std::memcpy(p + 4, CheckBytes, 256);
  core::store_le(p + 260, CheckCRC);
  return out;
}

TVFSInfoBlock TVFSInfoBlock::Unpack(const void* bytes) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  TVFSInfoBlock b;
  b.Length = core::load_le<std::int16_t>(p);
  b.CipherAlgorithm = p[2];
  std::memcpy(b.CheckBytes, p + 4, 256);
  b.CheckCRC = core::load_le<std::uint32_t>(p + 260);
  return b;
}

void TVFSPageHeader::Pack(void* bytes) const {
  auto* p = static_cast<unsigned char*>(bytes);
  // Clears the gaps no field covers: 18..19, 21 and 30..39.
  std::memset(p, 0, kPageHeaderSize);
  std::memcpy(p, Signature, 4);
  core::store_le(p + 4, WriteCounter);
  core::store_le(p + 8, PageType);
  core::store_le(p + 10, NextPage);
  core::store_le(p + 14, DataCRC);
  p[20] = CipherAlgorithm;
  core::store_le(p + 22, OwnerObjectId);
  // Constant cell; Unpack does not read it back.
  core::store_le(p + 26, std::int32_t{-1});
}

TVFSPageHeader TVFSPageHeader::Unpack(const void* bytes) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  TVFSPageHeader h;
  std::memcpy(h.Signature, p, 4);
  h.WriteCounter = core::load_le<std::int32_t>(p + 4);
  h.PageType = core::load_le<std::int16_t>(p + 8);
  h.NextPage = core::load_le<std::int32_t>(p + 10);
  h.DataCRC = core::load_le<std::uint32_t>(p + 14);
  h.CipherAlgorithm = p[20];
  h.OwnerObjectId = core::load_le<std::int32_t>(p + 22);
  return h;
}

// The highest value returned is 2147483644: from 2147483643 the counter still steps up, from
// 2147483644 it restarts at 0. A negative counter restarts at 0 as well.
std::int32_t NextWriteCounter(std::int32_t counter) {
  if (counter < 0 || counter + 1 >= kCounterLimit) return 0;
  return counter + 1;
}

TVFSRandom& TVFSRandom::Instance() {
  static TVFSRandom r;
  return r;
}

TVFSRandom::TVFSRandom() {
  std::uint64_t seed = 0;
  // An error or a short read falls back to two 32-bit draws; the shift binds before the xor, so
  // the first fills the high half and the second the low half.
  if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed))
    seed = static_cast<std::uint64_t>(std::random_device{}()) << 32 ^ std::random_device{}();
  m_engine.seed(seed);
}

void TVFSRandom::Seed(std::uint64_t seed) {
  std::lock_guard lock(m_lock);
  m_engine.seed(seed);
}

// A bound of 0 gives 0 without dividing by it or advancing the engine.
std::uint32_t TVFSRandom::Next(std::uint32_t bound) {
  std::lock_guard lock(m_lock);
  return bound == 0 ? 0 : static_cast<std::uint32_t>(m_engine() % bound);
}

TVFSFileHeader NewFileHeader(std::uint16_t page_size, std::uint16_t extent_size) {
  TVFSFileHeader h;
  std::memcpy(h.Signature, kSignatureText.data(), 3);
  for (int i = 3; i < 16; ++i) h.Signature[i] = static_cast<std::uint8_t>(TVFSRandom::Instance().Next(255));
  h.PageSize = page_size;
  h.ExtentSize = extent_size;
  return h;
}

// Starting in the lower half of the range leaves at least 1073741822 steps before NextWriteCounter
// wraps.
std::int32_t NewWriteCounter() { return static_cast<std::int32_t>(TVFSRandom::Instance().Next(1073741823)); }

// Each offset is built from the length before it; with the default lengths they run 76, 356, 376,
// and 380 bytes suffice. On false, out may already be partly filled.
bool ReadDatabaseStart(std::string_view bytes, TVFSDatabaseStart& out, std::string& reason) {
  if (bytes.size() < static_cast<std::size_t>(kFileHeaderSize)) {
    reason = "file too short for a file header";
    return false;
  }
  out.Header = TVFSFileHeader::Unpack(bytes.data());
  if (!out.Header.HasSignature()) {
    reason = "no database signature";
    return false;
  }
  // The regions follow from the stored lengths; each is checked before use.
  const std::int64_t info_at = out.Header.HeaderLength;
  // A longer header is accepted and moves everything after it; a negative length fails here too.
  if (info_at < kFileHeaderSize) {
    reason = "invalid header length";
    return false;
  }
  if (static_cast<std::int64_t>(bytes.size()) < info_at + kInfoBlockSize) {
    reason = "file too short for the info block";
    return false;
  }
  out.Info = TVFSInfoBlock::Unpack(bytes.data() + info_at);
  if (out.Info.Length != kInfoBlockSize) {
    reason = "invalid info block length";
    return false;
  }
  const std::int64_t reserved_at = info_at + kInfoBlockSize;
  // Only the two-byte length cell has to be present at this point; the area's full extent is
  // covered by the next size check.
  if (static_cast<std::int64_t>(bytes.size()) < reserved_at + 2) {
    reason = "file too short for the reserved area";
    return false;
  }
  out.ReservedLength = core::load_le<std::int16_t>(reinterpret_cast<const unsigned char*>(bytes.data()) + reserved_at);
  // The length counts its own two bytes, so anything smaller would place the next object id on top
  // of it.
  if (out.ReservedLength < 2) {
    reason = "invalid reserved area length";
    return false;
  }
  const std::int64_t next_at = reserved_at + out.ReservedLength;
  if (static_cast<std::int64_t>(bytes.size()) < next_at + 4) {
    reason = "file too short for the next object id";
    return false;
  }
  out.NextObjectId = core::load_le<std::int32_t>(reinterpret_cast<const unsigned char*>(bytes.data()) + next_at);
  // A page must hold its 40-byte header and at least one byte of data.
  if (out.Header.PageSize < kPageHeaderSize + 1) {
    reason = "invalid page size";
    return false;
  }
  return true;
}

// The header and info lengths are written as the caller set them, while the packed blocks have
// fixed sizes, so they must be 76 and 280 for the result to be readable. ReservedLength is ignored
// in favour of kReservedAreaSize.
ByteString WriteDatabaseStart(const TVFSDatabaseStart& start) {
  ByteString out = start.Header.Pack();
  out += start.Info.Pack();
  ByteString reserved(kReservedAreaSize, '\0');
  core::store_le(reinterpret_cast<unsigned char*>(reserved.data()), std::int16_t{kReservedAreaSize});
  out += reserved;
  ByteString next(4, '\0');
  core::store_le(reinterpret_cast<unsigned char*>(next.data()), start.NextObjectId);
  out += next;
  return out;
}

}  // namespace nelvo::vfs
