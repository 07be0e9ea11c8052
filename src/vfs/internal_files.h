// Internal files: byte streams of the engine's own, stored inside the
// database file as chains of pages of one page type. The start page's data
// area begins with a 10-byte header (length 10, stored size, uncompressed
// size, compression algorithm); the content follows it and continues at data
// offset 0 of each linked page (link: the int32 at page offset 10, -1 ends).
//
// A transacted file goes through the page manager: its changes stay among
// the session's changed pages until commit. A direct file reads and writes
// bytes in place in the database file, bypassing cache, encryption and
// sessions, and offers byte locks on its positions for processes sharing
// the file.
//
// Every chain walk is bounded: a link outside the file, onto a map page, to
// a page of another type or back into the chain, and a stored size the chain
// cannot hold, raise an engine error, never loop or read past a page.
//
// Neither class locks anything itself (callers hold the database data's
// lock; direct-file readers that need a consistent view hold the whole-file
// lock).
#pragma once

#include <cstdint>
#include <unordered_set>

#include "sqlbase/containers.h"
#include "vfs/compression.h"
#include "vfs/page.h"

namespace nelvo::vfs {

class TVFSDiskPageManager;

inline constexpr std::int32_t kInternalFileHeaderSize = 10;

class TVFSInternalDBTransactedAccessFile {
 public:
  TVFSInternalDBTransactedAccessFile(TVFSPageManager& page_manager, std::int16_t page_type)
      : m_pm(page_manager), m_type(page_type) {}

  void OpenFile(std::int32_t start) { SetStartPageNo(start); }
  void SetStartPageNo(std::int32_t start) {
    if (start != -1) m_start = start;
  }
  std::int32_t StartPageNo() const { return m_start; }
  bool IsOpen() const { return m_start != -1; }

  void CreateFile(std::int32_t session);                            // 30383
  void DeleteFile(std::int32_t session, std::int32_t start = -1);
  void ResetFile(std::int32_t session);                             // 20301

  struct TSize {
    std::int32_t Stored = 0;
    bool JustRead = false;
    TVFSCompressionAlgorithm Algorithm = 0;
    std::int32_t Uncompressed = 0;
  };
  TSize GetSize(std::int32_t session, bool check);
  std::int32_t GetUncompressedSize(std::int32_t session) { return GetSize(session, true).Uncompressed; }
  void SetSize(std::int32_t session, std::int32_t stored, TVFSCompressionAlgorithm algorithm,
               std::int32_t uncompressed);
  void ReadFile(std::int32_t session, void* destination, bool check, std::int32_t size);  // 30387, 30388, 20189
  // One visit of the first page: its size header into `s` and, when the
  // file is stored plain, holds at least `size` bytes and they all lie on
  // that page, those bytes into destination (true). False: only `s` was
  // read; ReadFile reads the content. The link of the page is checked as
  // ReadFile's walk checks it.
  bool ReadFirstPage(std::int32_t session, bool check, TSize& s, void* destination, std::int32_t size);
  void WriteFile(std::int32_t session, const void* data, std::int32_t level, TVFSCompressionAlgorithm algorithm,
                 std::int32_t size);  // 20187

  std::int32_t GetPageCount(std::int64_t size) const;
  void LocatePosition(std::int32_t position, std::int32_t& index, std::int32_t& offset) const;
  std::int32_t GetChainPageNo(std::int32_t session, std::int32_t k);  // 20300

 private:
  void check_open(const char* operation) const;
  bool rewrite_single_page(std::int32_t session, const unsigned char* payload, std::int32_t payload_size,
                           TVFSCompressionAlgorithm algorithm, std::int32_t size);
  std::int32_t data_size() const { return m_pm.PageSize() - m_pm.HeaderSize(); }
  TVFSPage* get(std::int32_t session, std::int32_t page_no, bool check);
  // The link of a page, checked: -1, or a page not met before in this walk.
  std::int32_t next_of(const TVFSPage& page, std::unordered_set<std::int32_t>& seen, std::int32_t index);
  void free_from(std::int32_t session, std::int32_t page_no, std::unordered_set<std::int32_t>& seen, std::int32_t limit);

  TVFSPageManager& m_pm;
  std::int32_t m_start = -1;
  std::int16_t m_type;
};

class TVFSInternalDBDirectAccessFile {
 public:
  TVFSInternalDBDirectAccessFile(TVFSDiskPageManager& page_manager, std::int16_t page_type)
      : m_pm(page_manager), m_type(page_type) {}

  void CreateFile(std::int32_t size);  // 20157
  void OpenFile(std::int32_t start);   // 20155
  void DeleteFile(std::int32_t start = -1);
  std::int32_t StartPageNo() const { return m_start; }
  bool IsOpen() const { return m_start != -1; }
  std::int32_t AddressableSize() const { return m_addressable; }
  const sql::TVFSIntegerArray& PageList() const { return m_pages; }

  std::int32_t GetSize();
  // The page and in-page offset (data offset + 40) of a position; 20159.
  void Seek(std::int32_t position, std::int32_t& page_no, std::int32_t& offset);
  void DirectReadBuffer(void* buffer, std::int32_t count, std::int32_t position);
  void DirectWriteBuffer(const void* buffer, std::int32_t count, std::int32_t position);  // 20158

  bool LockFile();
  bool UnlockFile();
  // Whether any handle holds the whole-file lock (this one included).
  bool IsFileLocked();
  bool LockByte(std::int32_t position);
  bool UnlockByte(std::int32_t position);
  bool IsByteLocked(std::int32_t position);
  bool IsRegionLocked(std::int32_t position, std::int32_t count);

 private:
  void check_open(const char* operation) const;
  std::int32_t data_size() const;
  std::int32_t page_count(std::int64_t size) const;
  // Bytes 0..39 (1..39 when skipping the first, which another process's
  // whole-file lock may cover); 20155 on another page type.
  void read_page_header(std::int32_t page_no, bool skip_first, unsigned char* header);
  void check_page(std::int32_t page_no) const;
  void load_page_list();
  template <typename Transfer>
  void walk(std::int32_t count, std::int32_t position, Transfer&& transfer);

  TVFSDiskPageManager& m_pm;
  std::int32_t m_start = -1;
  std::int16_t m_type;
  std::int32_t m_addressable = 0;
  sql::TVFSIntegerArray m_pages;
};

}  // namespace nelvo::vfs
