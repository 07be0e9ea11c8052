// BLOB values of tables stored in the database file, and the BLOB manager of
// such a table.
//
// A record keeps only a 6-byte BLOB id (int32 page, int16 slot) per BLOB
// field; the value's stored image (the compressed blocks of a compressed
// BLOB stream, or the plain bytes) lives in pages of type 11:
//   - small: an entry of a shared page. Payload: uint16 entry count, then
//     entries back to back, each a 22-byte header (uint16 slot id, int32
//     block count, int64 stored size, int64 uncompressed size) and the image.
//     The id names the page and the entry's slot id. An image goes here when
//     stored size + 24 < D.
//   - large (id slot -1): a head page holding the header at 0, a 10-byte
//     page-list reference at 22 (int32 first list page, uint16 offset, int32
//     entries) and the image's first D - 32 bytes at 32; data pages with the
//     rest, D bytes each; then the page list (int32 page numbers of the head
//     and every data page, in image order), packed behind the image or from
//     offset 0 of a new page, continued through the list pages' chain links.
// A BLOB-page index records the bytes used in each shared page.
//
// In a memory record buffer a BLOB field takes 10 bytes: the id, then a
// 32-bit handle into the manager's BLOB cache (never an address). A handle is
// honoured only when it names a live item made for that same buffer and
// field; any other value means nothing is cached.
//
// What must stay true:
//   - Pages are outside input: entry offsets and sizes are checked against
//     the payload, and a page list (type 11, inside the file, not a map page,
//     no page twice, its length matching the stored size, the head page
//     first) is checked whole before any page is read into a value or freed.
//   - New small values never get slot id 255 or 0xFFFF, so an id with slot
//     255 found in a file written elsewhere is the only ambiguous one.
//   - A Modified cache item is stored only by a flush of its record; the
//     manager ends with an empty cache. Items still live when it goes are
//     a fault of whoever left them: reported (20150 on stderr, counted),
//     freed, and never thrown from the destructor.
//   - Every item belongs to the buffer it was made for, whatever the
//     buffer's bytes say now: a record read over the buffer's reference
//     cannot hide an item from the releases by buffer.
// Concurrency: no lock of its own; callers hold the database data's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sqlbase/cursor.h"
#include "vfs/btree_page_index.h"
#include "vfs/local_blob_stream.h"
#include "vfs/page.h"
#include "vfs/record_buffer.h"
#include "vfs/record_manager.h"
#include "vfs/table_data.h"

namespace nelvo::vfs {

struct TVFSBlobID {
  static constexpr std::int32_t kSize = 6;
  std::int32_t PageNo = 0;
  std::int16_t SlotID = 0;
  bool IsStored() const { return PageNo != 0 && PageNo != -1; }
  bool operator==(const TVFSBlobID&) const = default;
};
inline constexpr std::int16_t kLargeBlobSlot = -1;

struct TVFSBlobHeader {
  static constexpr std::int32_t kSize = 22;
  std::uint16_t SlotID = 0;
  std::int32_t BlockCount = 0;
  std::int64_t StoredSize = 0;
  std::int64_t UncompressedSize = 0;
  void Pack(void* bytes) const;
  static TVFSBlobHeader Unpack(const void* bytes);
};

struct TVFSBlobPageListRef {
  static constexpr std::int32_t kSize = 10;
  static constexpr std::int32_t kOffset = 22;  // in the head page's payload
  std::int32_t FirstPage = -1;
  std::uint16_t Offset = 0;
  std::int32_t Entries = 0;
  void Pack(void* bytes) const;
  static TVFSBlobPageListRef Unpack(const void* bytes);
};
// Where a large image starts in its head page's payload.
inline constexpr std::int32_t kLargeBlobDataOffset = 32;

struct TVFSBlobCacheItem {
  std::int32_t BlockCount = 0;
  std::int64_t UncompressedSize = 0;
  bool Modified = false;
  void* Data = nullptr;  // an engine memory block of the stored size, or nil
  std::int64_t DataSize() const;
  void FreeData();
};

// Live cache items by 32-bit handle (an index and a generation; 0 is none).
class TVFSBlobCache {
 public:
  ~TVFSBlobCache();
  std::uint32_t Add(const void* buffer, std::int32_t field_no);
  // The item the handle names when it is live and was made for buffer and
  // field; else nil.
  TVFSBlobCacheItem* Find(std::uint32_t handle, const void* buffer, std::int32_t field_no);
  void Remove(std::uint32_t handle);  // frees the item's data
  // Frees the items made for buffer (the Modified ones only when asked),
  // found by their owner, not through the buffer's bytes; how many went.
  std::int32_t Release(const void* buffer, bool modified_too);
  std::int32_t Count() const { return m_live; }

 private:
  void free_slot(std::uint32_t index);
  struct Slot {
    std::unique_ptr<TVFSBlobCacheItem> item;
    const void* buffer = nullptr;
    std::int32_t field_no = -1;
    std::uint32_t generation = 0;
  };
  static constexpr std::uint32_t kIndexBits = 20;
  std::vector<Slot> m_slots;
  std::vector<std::uint32_t> m_free;
  std::int32_t m_live = 0;
};

// The first free slot id from start on, skipping taken ones, 255 and 0xFFFF
// (0xFFFE wraps to 0). 20172 when none is left.
std::uint16_t NextBlobSlotID(std::uint16_t start, const std::vector<std::uint16_t>& taken);

// The view of one shared BLOB page. Entries are checked when the view is
// made: 20173 for a page whose entries do not fit its payload.
class TVFSSmallBlobPage {
 public:
  explicit TVFSSmallBlobPage(TVFSPage& page);

  std::uint16_t GetBlobCount() const;
  void SetBlobCount(std::uint16_t n);
  // Payload offset of entry n (n may be the count: the end of the entries).
  std::int32_t GetEntry(std::int32_t n) const { return m_offsets[static_cast<std::size_t>(n)]; }
  std::int32_t GetEntryData(std::int32_t n) const { return GetEntry(n) + TVFSBlobHeader::kSize; }
  std::uint16_t NewSlotID() const;  // 20172
  TVFSBlobID AddBlob(const TVFSBlobCacheItem& item);
  std::int32_t DeleteBlob(const TVFSBlobID& id);  // 20171; the bytes freed
  // False when no entry has the slot id (the item is then left empty).
  bool ReadBlob(const TVFSBlobID& id, TVFSBlobCacheItem& item) const;
  std::int32_t Find(std::uint16_t slot_id) const;  // entry number, -1

 private:
  void scan();
  TVFSPage& m_page;
  unsigned char* m_data;
  std::int32_t m_size;
  std::vector<std::int32_t> m_offsets;
};

class TVFSDiskBlobManager {
 public:
  TVFSDiskBlobManager(TVFSPageManager& page_manager, TVFSBaseRecordManager& record_manager,
                      TVFSBaseFieldManager& field_manager);
  // Cache items still live are freed and reported (20150 on stderr and in
  // UnreleasedAtClose), never thrown.
  ~TVFSDiskBlobManager();
  // How many cache items managers of this process found live when they went.
  static std::int64_t UnreleasedAtClose();

  // --- fields of a memory record buffer -------------------------------------------
  void GetBlobRef(const void* buffer, std::int32_t field_no, TVFSBlobID& id, TVFSBlobCacheItem*& item);
  void SetBlobID(void* buffer, std::int32_t field_no, const TVFSBlobID& id);
  TVFSBlobCacheItem* NewCacheItem(void* buffer, std::int32_t field_no);
  void FreeCacheItem(void* buffer, std::int32_t field_no, bool force);
  void LoadBlobField(std::int32_t session, void* buffer, std::int32_t field_no);
  void FlushBlobField(std::int32_t session, void* buffer, std::int32_t field_no);
  void FlushRecordBlobs(std::int32_t session, void* buffer);
  void DeleteBlobField(std::int32_t session, void* buffer, std::int32_t field_no);
  void DeleteRecordBlobs(std::int32_t session, void* buffer);
  void ReleaseBlobField(void* buffer, std::int32_t field_no, bool force);

  // --- stored values ------------------------------------------------------------------
  void LoadBlob(std::int32_t session, TVFSBlobCacheItem& item, const TVFSBlobID& id);
  void WriteBlob(std::int32_t session, const TVFSBlobCacheItem& item, TVFSBlobID& id);
  void DeleteBlob(std::int32_t session, TVFSBlobID& id);
  bool IsSmallBlob(std::int64_t stored_size) const;
  bool LooksLikeLargeBlob(std::int32_t session, const TVFSBlobID& id);
  // The checked page list of a large value: data pages in image order (head
  // first) and the pages holding the list. 20178 when it is damaged.
  void ReadPageList(std::int32_t session, std::int32_t head, std::vector<std::int32_t>& data_pages,
                    std::vector<std::int32_t>& list_pages, TVFSBlobHeader* header = nullptr);

  // --- the table ------------------------------------------------------------------------
  void SaveIndexRoot(sql::TStream& stream, std::int32_t error_code) const;
  void LoadIndexRoot(sql::TStream& stream, std::int32_t error_code);
  void CreateIndexRoot();
  void EmptyBlobs(std::int32_t session);
  void DropBlobs(std::int32_t session);

  // --- what the table data routes here --------------------------------------------------
  // The buffer's items by owner; neither reads the buffer.
  void FreeRecordBlobCaches(const void* buffer);         // unmodified items only
  void ReleaseRecordBlobs(const void* buffer);           // every item, forced
  // After the cursor closed a BLOB stream: a modified stream's image becomes
  // the field's new cached value; the null bit follows its size.
  void StoreBlobStream(void* buffer, std::int32_t field_no, TVFSLocalBLOBStream& stream);
  // 20149, 20162, 20248.
  std::unique_ptr<TVFSLocalBLOBStream> OpenBlobStream(std::int32_t session, sql::TVFSCursor* cursor, void* buffer,
                                                      std::uint8_t mode, std::int32_t field_no,
                                                      bool keep_in_memory);
  // The data pointer stays valid until FreeCacheItem (FreeBlobData). 20291.
  void GetBlobData(std::int32_t session, void* buffer, std::int32_t field_no, const void*& data,
                   TVFSBlobDataInfo& info);
  void SetBlobData(void* buffer, std::int32_t field_no, const void* data, const TVFSBlobDataInfo& info);

  TVFSBTreeBlobPageIndex& PageIndex() { return m_index; }
  TVFSBlobCache& Cache() { return m_cache; }

 private:
  const sql::TVFSFieldDef& field(std::int32_t field_no) const;
  bool field_is_null(const void* buffer, std::int32_t field_no) const;
  void read_small(std::int32_t session, TVFSBlobCacheItem& item, const TVFSBlobID& id);
  void load_large(std::int32_t session, TVFSBlobCacheItem& item, const TVFSBlobID& id);
  void write_small(std::int32_t session, const TVFSBlobCacheItem& item, TVFSBlobID& id);
  void write_large(std::int32_t session, const TVFSBlobCacheItem& item, TVFSBlobID& id);
  void delete_small(std::int32_t session, const TVFSBlobID& id);
  void delete_large(std::int32_t session, const TVFSBlobID& id);
  std::int32_t payload() const { return m_pm.PageSize() - m_pm.HeaderSize(); }

  TVFSPageManager& m_pm;
  TVFSBaseRecordManager& m_records;
  TVFSBaseFieldManager& m_fields;
  TVFSBlobCache m_cache;
  TVFSBTreeBlobPageIndex m_index;
};

}  // namespace nelvo::vfs
