// B-tree keys: the layout of an index's keys and their order.
//
// A key is one part per index column: a null flag byte (1 = NULL) and the
// field's value bytes in the in-memory record layout. A stored key (what
// index entries hold) may cut string columns to the column's key length L:
// such a part is the flag, the first L value bytes and two zero bytes. A
// full key holds every column whole and exists only in memory, to decide
// ties that a cut prefix cannot.
//
// Order: part by part through the value core's comparison with its one
// pinned collation (never the user's locale, so a stored index keeps its
// order); a NULL sorts before every value, descending parts are negated.
// Two keys that tie are ordered by their references (record ids: int32
// signed, then uint16 unsigned; other references byte by byte).
//
// A key reference carries per-call state (RecordBuffer, ComparePartCount,
// CompareLimits): one index object serves one operation at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "sqlbase/cursor.h"
#include "sqlbase/metadata.h"
#include "sqlbase/types.h"

namespace nelvo::vfs {

class TVFSTableData;

struct TVFSKeyPart {
  std::int32_t KeyOffset = 0;
  std::int32_t FullKeyOffset = 0;
  std::int32_t DataOffset = 0;
  std::int32_t FieldNo = 0;
  std::int32_t KeyPartSize = 0;
  std::int32_t FullPartSize = 0;
  std::int32_t Truncation = 0;  // 0 whole, 2 cut to the key length
  sql::TVFSBaseFieldType DataType = 0;
  bool Descending = false;
  bool CaseInsensitive = false;
};

class TVFSBTreeKeyRef {
 public:
  TVFSBTreeKeyRef() = default;
  virtual ~TVFSBTreeKeyRef() = default;
  TVFSBTreeKeyRef(const TVFSBTreeKeyRef&) = delete;
  TVFSBTreeKeyRef& operator=(const TVFSBTreeKeyRef&) = delete;

  // --- virtual operations, in slot order ------------------------------------------
  virtual void SetPartCount(std::int32_t n);
  // -1/0/1. key1 is the caller's key, key2 usually an entry's; refs may be nil.
  virtual int CompareKeys(const void* key1, const void* key2, bool allow_full, std::int32_t session,
                          const void* ref1, const void* ref2) = 0;
  virtual int CompareFullKeys(const void* full1, const void* full2) = 0;

  // --- the rest ----------------------------------------------------------------
  std::int32_t GetPartCount() const { return static_cast<std::int32_t>(Parts.size()); }
  // Zero-filled buffers from the engine's memory manager.
  unsigned char* AllocKey() const;
  unsigned char* AllocFullKey() const;
  static void FreeKey(unsigned char*& key);
  static int CompareReferences(const void* ref1, const void* ref2, std::int32_t size);
  bool HasTruncatedParts() const { return KeySize != FullKeySize; }

  std::int32_t KeySize = 0;
  std::int32_t FullKeySize = 0;
  std::uint16_t ReferenceSize = 0;
  std::uint8_t Flag = 0;
  std::int32_t ComparePartCount = 0;
  std::vector<TVFSKeyPart> Parts;
  // The largest page count of the index's page manager seen so far: page
  // numbers read from index pages below it need no fresh look at the file.
  // The page manager still refuses pages that are gone.
  std::int32_t KnownPageCount = 0;
  // Pages read since the operation began. A sound tree reads each page a
  // bounded number of times; damaged links that share subtrees could make a
  // walk exponential, so an operation stops past that bound.
  std::int64_t PageReads = 0;
};

// A key buffer freed on every path out.
class TVFSKeyBuffer {
 public:
  TVFSKeyBuffer() = default;
  explicit TVFSKeyBuffer(unsigned char* key) : m_key(key) {}
  ~TVFSKeyBuffer() { TVFSBTreeKeyRef::FreeKey(m_key); }
  TVFSKeyBuffer(const TVFSKeyBuffer&) = delete;
  TVFSKeyBuffer& operator=(const TVFSKeyBuffer&) = delete;
  TVFSKeyBuffer& operator=(TVFSKeyBuffer&& other) noexcept {
    if (this != &other) {
      TVFSBTreeKeyRef::FreeKey(m_key);
      m_key = other.m_key;
      other.m_key = nullptr;
    }
    return *this;
  }
  unsigned char* get() const { return m_key; }

 private:
  unsigned char* m_key = nullptr;
};

// Keys built from the fields of a table's records.
class TVFSRecordKeyRef : public TVFSBTreeKeyRef {
 public:
  void SetPartCount(std::int32_t n) override;
  // 20043 unknown field, 20044 no field manager, 20295 a BLOB field.
  void Build(const sql::TVFSIndexDef& index_def, TVFSTableData& table_data);
  void MakeKey(const void* record_buffer, void* key);
  void MakeFullKey(const void* record_buffer, void* full_key) const;
  // True when the two records' full keys hold the same bytes in every part
  // and each part's type orders equal bytes as equal: CompareFullKeys of the
  // two would answer 0 for every part count and no limits. False says
  // nothing (values may still compare equal).
  bool SameKeyBytes(const void* record1, const void* record2) const;
  // 20170 when the record manager does not return the record.
  void ReadFullKey(const sql::TVFSRecordID& record_id, void* full_key, std::int32_t session) const;
  void SetCompareLimits(const void* record_buffer, bool partial);
  int CompareKeys(const void* key1, const void* key2, bool allow_full, std::int32_t session, const void* ref1,
                  const void* ref2) override;
  int CompareFullKeys(const void* full1, const void* full2) override;

  const void* RecordBuffer = nullptr;
  TVFSTableData* TableData = nullptr;
  std::vector<std::int32_t> CompareLimits;

 private:
  std::int32_t limit_of(std::int32_t i) const {
    return static_cast<std::size_t>(i) < CompareLimits.size() ? CompareLimits[static_cast<std::size_t>(i)] : -1;
  }
};

// Keys that are int32 page numbers (no null flag); leaf references are the
// 16-bit values of the page indexes.
class TVFSPageKeyRef : public TVFSBTreeKeyRef {
 public:
  TVFSPageKeyRef();
  int CompareKeys(const void* key1, const void* key2, bool allow_full, std::int32_t session, const void* ref1,
                  const void* ref2) override;
  int CompareFullKeys(const void* full1, const void* full2) override;
};

}  // namespace nelvo::vfs
