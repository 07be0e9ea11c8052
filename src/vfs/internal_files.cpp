/*
 * Stores internal files as chains of pages, linked by a page number in the page header, with a
 * size header at the start of the first page's data. The transacted class works on session pages
 * marked dirty, writes content as a whole, optionally compressed, and follows the links anew in
 * each call. The direct class transfers plain bytes at a position and keeps a page list, filled by
 * CreateFile or OpenFile, in which Seek finds the page. In both, m_start names the file and -1
 * means closed. Loops along a chain remember visited pages, so a circular link raises an error.
 */
#include "vfs/internal_files.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/bytes.h"
#include "sqlbase/excepts.h"
#include "vfs/disk_page_manager.h"
#include "vfs/file_format.h"

namespace nelvo::vfs {

using sql::Raise;
using sql::RaiseFmt;

namespace {

// Both offsets count from the start of the page buffer and lie in the page header; the size header
// below is addressed from GetData instead.
constexpr int kLinkAt = 10;
constexpr int kTypeAt = 8;


// The size header at the start of a file's first page: stored bytes,
// uncompressed bytes, compression algorithm.
void put_size_header(unsigned char* data, std::int32_t stored, std::int32_t uncompressed,
                     TVFSCompressionAlgorithm algorithm) {
  core::store_le(data + 1, stored);
  core::store_le(data + 5, uncompressed);
  data[9] = algorithm;
}

[[noreturn]] void raise_chain(std::int32_t passed) {
  RaiseFmt(20300, "Error getting %d-th table file page. Probably UID is corrupted and needs repair.", passed);
}

// Releases a page on every path out of a scope.
struct Held {
  TVFSPageManager& pm;
  TVFSPage* page;
  ~Held() {
    if (page) pm.ReleasePage(page);
  }
};

}  // namespace

// --- transacted files ----------------------------------------------------------------------

void TVFSInternalDBTransactedAccessFile::check_open(const char* operation) const {
  if (m_start == -1) RaiseFmt(30389, "Cannot perform this operation (%s) on closed internal file", operation);
}

std::int32_t TVFSInternalDBTransactedAccessFile::GetPageCount(std::int64_t size) const {
  const std::int64_t d = data_size();
  // Rounds up with the header counted in. With 4000 data bytes a page and a header of H bytes,
  // content of 4000 - H bytes takes one page and one byte more takes two; an empty file still has
  // its first page. The 64-bit sum keeps a size near the 32-bit limit from overflowing.
  return static_cast<std::int32_t>(std::max<std::int64_t>(1, (size + kInternalFileHeaderSize + d - 1) / d));
}

void TVFSInternalDBTransactedAccessFile::LocatePosition(std::int32_t position, std::int32_t& index,
                                                        std::int32_t& offset) const {
  // The header shifts the content: position 0 is at offset kInternalFileHeaderSize of page index
  // 0. The offset counts from the page's data, without the page header, unlike the one Seek
  // returns.
  const std::int64_t at = static_cast<std::int64_t>(position) + kInternalFileHeaderSize;
  index = static_cast<std::int32_t>(at / data_size());
  offset = static_cast<std::int32_t>(at % data_size());
}

TVFSPage* TVFSInternalDBTransactedAccessFile::get(std::int32_t session, std::int32_t page_no, bool check) {
  return m_pm.GetPage(session, page_no, check, static_cast<std::uint16_t>(m_type));
}

std::int32_t TVFSInternalDBTransactedAccessFile::next_of(const TVFSPage& page, std::unordered_set<std::int32_t>& seen,
                                                         std::int32_t index) {
  // Entered before the link is checked, so a page that points to itself is caught too. In a chain
  // 7, 9, 7 the link of page 9 raises. The caller has to pass the same set through the whole walk.
  seen.insert(page.PageNo);
  const std::int32_t next = core::load_le<std::int32_t>(page.Buffer + kLinkAt);
  if (next == -1) return -1;
  // A link back into the chain would make every walk endless.
  if (next < 0 || seen.contains(next)) raise_chain(index + 1);
  return next;
}

void TVFSInternalDBTransactedAccessFile::CreateFile(std::int32_t session) {
  if (m_start != -1) RaiseFmt(30383, "Cannot create Internal file. File already exists. StartPageNo=%d", m_start);
  TVFSPage* page = m_pm.AllocatePage(session, m_type);
  Held held{m_pm, page};
  unsigned char* data = page->GetData();
  std::memset(data, 0, kInternalFileHeaderSize);
  data[0] = kInternalFileHeaderSize;
  page->Dirty = true;
  // Set last, so a failed allocation leaves the object closed.
  m_start = page->PageNo;
}

TVFSInternalDBTransactedAccessFile::TSize TVFSInternalDBTransactedAccessFile::GetSize(std::int32_t session,
                                                                                     bool check) {
  check_open("GetSize");
  TVFSPage* page = get(session, m_start, check);
  Held held{m_pm, page};
  TSize s;
  const unsigned char* data = page->GetData();
  s.JustRead = page->JustRead;
  s.Stored = core::load_le<std::int32_t>(data + 1);
  s.Uncompressed = core::load_le<std::int32_t>(data + 5);
  s.Algorithm = data[9];
  return s;
}

// Follows k links from the first page, so k = 0 returns m_start without reading anything, and k =
// 2 reads two pages and returns the link of the second. A chain that ends sooner raises.
std::int32_t TVFSInternalDBTransactedAccessFile::GetChainPageNo(std::int32_t session, std::int32_t k) {
  std::int32_t current = m_start;
  std::unordered_set<std::int32_t> seen;
  for (std::int32_t i = 0; i < k; ++i) {
    TVFSPage* page = get(session, current, true);
    Held held{m_pm, page};
    const std::int32_t next = next_of(*page, seen, i);
    if (next == -1) raise_chain(i);
    current = next;
  }
  return current;
}

void TVFSInternalDBTransactedAccessFile::free_from(std::int32_t session, std::int32_t page_no,
                                                   std::unordered_set<std::int32_t>& seen, std::int32_t limit) {
  for (std::int32_t i = 0; page_no != -1 && i < limit; ++i) {
    // The set may already hold a page the caller keeps, so a link leading back to it raises before
    // that page is freed.
    if (page_no < 0 || seen.contains(page_no)) raise_chain(i);
    std::int32_t next;
    {
      // The link is read and the page released in this block, before FreePage; afterwards its
      // content can no longer be relied on.
      TVFSPage* page = get(session, page_no, true);
      Held held{m_pm, page};
      next = next_of(*page, seen, i);
    }
    m_pm.FreePage(session, page_no);
    page_no = next;
  }
}

// Brings the chain to the number of pages the new stored size needs, then writes the header.
// Content is not moved or cleared, so the caller fills the pages.
void TVFSInternalDBTransactedAccessFile::SetSize(std::int32_t session, std::int32_t stored,
                                                 TVFSCompressionAlgorithm algorithm, std::int32_t uncompressed) {
  check_open("SetSize");
  std::int32_t old = GetSize(session, true).Stored;
  // A negative stored size says nothing about the chain's length; taking the new size leaves the
  // chain as it is.
  if (old < 0) old = stored;
  const std::int32_t d = GetPageCount(old), e = GetPageCount(stored);
  if (e > d) {
    // Growing from 2 to 4 pages starts at chain index 1 and appends indexes 2 and 3.
    TVFSPage* previous = get(session, GetChainPageNo(session, d - 1), true);
    try {
      for (std::int32_t i = d; i < e; ++i) {
        TVFSPage* fresh = m_pm.AllocatePage(session, m_type);
        // The old tail stays held until the new page's number is in its link. If AllocatePage
        // throws, previous is still the held tail and the handler releases it.
        core::store_le(previous->Buffer + kLinkAt, fresh->PageNo);
        previous->Dirty = true;
        m_pm.ReleasePage(previous);
        previous = fresh;
      }
    } catch (...) {
      m_pm.ReleasePage(previous);
      throw;
    }
    m_pm.ReleasePage(previous);
  } else if (e < d) {
    std::int32_t next;
    std::unordered_set<std::int32_t> seen;
    {
      // Shrinking from 5 pages to 2 makes index 1 the new end and frees the 3 pages behind it. The
      // link is cut before the pages are freed, so the kept chain does not point at free pages.
      TVFSPage* last = get(session, GetChainPageNo(session, e - 1), true);
      Held held{m_pm, last};
      next = core::load_le<std::int32_t>(last->Buffer + kLinkAt);
      seen.insert(last->PageNo);
      core::store_le(last->Buffer + kLinkAt, std::int32_t{-1});
      last->Dirty = true;
    }
    free_from(session, next, seen, d - e);
  }
  // Written after the chain has its new length, so an error above leaves the old sizes in the
  // header.
  TVFSPage* start = get(session, m_start, true);
  Held held{m_pm, start};
  unsigned char* data = start->GetData();
  put_size_header(data, stored, uncompressed, algorithm);
  start->Dirty = true;
}

bool TVFSInternalDBTransactedAccessFile::rewrite_single_page(std::int32_t session, const unsigned char* payload,
                                                             std::int32_t payload_size,
                                                             TVFSCompressionAlgorithm algorithm, std::int32_t size) {
  // A file that stays on its first page (a table's state, written after
  // every change) in one visit of that page: the same bytes as SetSize and
  // the page loop below, which would fetch it three times.
  TVFSPage* page = get(session, m_start, true);
  Held held{m_pm, page};
  unsigned char* data = page->GetData();
  std::int32_t old = core::load_le<std::int32_t>(data + 1);
  if (old < 0) old = payload_size;
  // Old content on several pages has a tail to free, so nothing is changed here and WriteFile
  // takes the SetSize path.
  if (GetPageCount(old) != 1) return false;
  put_size_header(data, payload_size, size, algorithm);
  if (payload_size > 0)
    std::memcpy(data + kInternalFileHeaderSize, payload, static_cast<std::size_t>(payload_size));
  page->Dirty = true;
  // The check of the chain's walk: a link out of the first page must be
  // the end or a page number that does not lead straight back.
  const std::int32_t next = core::load_le<std::int32_t>(page->Buffer + kLinkAt);
  if (next != -1 && (next < 0 || next == page->PageNo)) raise_chain(1);
  return true;
}

void TVFSInternalDBTransactedAccessFile::WriteFile(std::int32_t session, const void* data, std::int32_t level,
                                                   TVFSCompressionAlgorithm algorithm, std::int32_t size) {
  check_open("WriteFile");
  CompressionBuffer compressed;
  const unsigned char* payload = static_cast<const unsigned char*>(data);
  std::int32_t payload_size = size;
  if (algorithm != kCompressionNone) {
    if (!CompressBuffer(algorithm, level, data, size, compressed, payload_size))
      Raise(20187, "Table file compression error");
    // From here payload_size is the stored length and size the original one; the header keeps
    // both.
    payload = compressed.get();
  }
  if (GetPageCount(payload_size) == 1 && rewrite_single_page(session, payload, payload_size, algorithm, size)) return;
  SetSize(session, payload_size, algorithm, size);
  std::int32_t current = m_start, done = 0, offset = kInternalFileHeaderSize;
  std::unordered_set<std::int32_t> seen;
  const std::int32_t pages = GetPageCount(payload_size);
  for (std::int32_t i = 0; i < pages; ++i) {
    if (current == -1) raise_chain(i);
    TVFSPage* page = get(session, current, true);
    Held held{m_pm, page};
    // With 4000 data bytes a page and a small header of H bytes, 9000 bytes go out as 4000 - H,
    // 4000 and 1000 + H.
    const std::int32_t n = std::min(data_size() - offset, payload_size - done);
    if (n > 0) std::memcpy(page->GetData() + offset, payload + done, static_cast<std::size_t>(n));
    done += std::max(n, 0);
    offset = 0;
    page->Dirty = true;
    current = next_of(*page, seen, i);
  }
}

void TVFSInternalDBTransactedAccessFile::ReadFile(std::int32_t session, void* destination, bool check,
                                                  std::int32_t size) {
  check_open("ReadFile");
  const TSize s = GetSize(session, check);
  if (s.Uncompressed < size) RaiseFmt(30387, "Cannot Read internal file. FileSize=%d. ReadSize=%d", s.Uncompressed, size);
  // A compressed file goes on even for size 0, so its data is still read and decompressed, and
  // damage there raises.
  if (size <= 0 && s.Algorithm == kCompressionNone) return;
  // Plain content is read only as far as asked; compressed content is needed whole.
  const std::int32_t to_read = s.Algorithm == kCompressionNone ? size : s.Stored;
  if (to_read < 0) RaiseFmt(30388, "Cannot Read internal file. Bytes to read: %d. Bytes read: %d", to_read, 0);
  // Filled as the chain yields pages, so a stored size the chain cannot hold
  // costs no more memory than the chain.
  std::string bytes;
  std::int32_t current = m_start, offset = kInternalFileHeaderSize;
  std::unordered_set<std::int32_t> seen;
  for (std::int32_t i = 0; current != -1 && static_cast<std::int32_t>(bytes.size()) < to_read; ++i) {
    TVFSPage* page = get(session, current, check);
    Held held{m_pm, page};
    const std::int32_t n = std::min(data_size() - offset, to_read - static_cast<std::int32_t>(bytes.size()));
    bytes.append(reinterpret_cast<const char*>(page->GetData()) + offset, static_cast<std::size_t>(n));
    offset = 0;
    current = next_of(*page, seen, i);
  }
  if (static_cast<std::int32_t>(bytes.size()) < to_read)
    RaiseFmt(30388, "Cannot Read internal file. Bytes to read: %d. Bytes read: %d", to_read,
             static_cast<std::int32_t>(bytes.size()));
  if (s.Algorithm == kCompressionNone) {
    std::memcpy(destination, bytes.data(), static_cast<std::size_t>(size));
    return;
  }
  CompressionBuffer out;
  std::int32_t out_size = s.Uncompressed;
  if (!DecompressBuffer(s.Algorithm, bytes.data(), to_read, out, out_size, s.Uncompressed) || out_size < size)
    RaiseFmt(20189, "Table file decompression error. Possible table corruption (%s)", GetLastCompressionError());
  if (size > 0) std::memcpy(destination, out.get(), static_cast<std::size_t>(size));
}

// Serves a small uncompressed read with one page fetch. On false the destination is untouched but
// s is filled, and the caller has to use ReadFile for the content.
bool TVFSInternalDBTransactedAccessFile::ReadFirstPage(std::int32_t session, bool check, TSize& s,
                                                       void* destination, std::int32_t size) {
  check_open("ReadFile");
  TVFSPage* page = get(session, m_start, check);
  Held held{m_pm, page};
  const unsigned char* data = page->GetData();
  s.JustRead = page->JustRead;
  s.Stored = core::load_le<std::int32_t>(data + 1);
  s.Uncompressed = core::load_le<std::int32_t>(data + 5);
  s.Algorithm = data[9];
  if (s.Algorithm != kCompressionNone || size <= 0 || s.Uncompressed < size ||
      size > data_size() - kInternalFileHeaderSize)
    return false;
  const std::int32_t next = core::load_le<std::int32_t>(page->Buffer + kLinkAt);
  if (next != -1 && (next < 0 || next == page->PageNo)) raise_chain(1);
  std::memcpy(destination, data + kInternalFileHeaderSize, static_cast<std::size_t>(size));
  return true;
}

void TVFSInternalDBTransactedAccessFile::DeleteFile(std::int32_t session, std::int32_t start) {
  if (start != -1) m_start = start;
  std::unordered_set<std::int32_t> seen;
  free_from(session, m_start, seen, 0x7FFFFFFF);
  m_start = -1;
}

// Empties the file in place: the first page keeps its number, so references to it still hold.
void TVFSInternalDBTransactedAccessFile::ResetFile(std::int32_t session) {
  if (m_start == -1) Raise(20301, "Invalid page number");
  std::int32_t next;
  std::unordered_set<std::int32_t> seen;
  {
    // The earlier value is restored on both paths, and not simply false, so that a suspension set
    // by the caller survives.
    const bool suspended = m_pm.SuspendChecks;
    m_pm.SuspendChecks = true;
    TVFSPage* page = nullptr;
    try {
      page = m_pm.GetPage(session, m_start, true, static_cast<std::uint16_t>(m_type));
    } catch (...) {
      m_pm.SuspendChecks = suspended;
      throw;
    }
    m_pm.SuspendChecks = suspended;
    Held held{m_pm, page};
    next = core::load_le<std::int32_t>(page->Buffer + kLinkAt);
    seen.insert(m_start);
    // The link above and this value are read before InitHeader rewrites the header; the value and
    // the page type are put back after it.
    const std::int32_t counter = core::load_le<std::int32_t>(page->Buffer + 4);
    page->InitHeader();
    core::store_le(page->Buffer + 4, counter);
    core::store_le(page->Buffer + kTypeAt, m_type);
    unsigned char* data = page->GetData();
    std::memset(data, 0, kInternalFileHeaderSize);
    data[0] = kInternalFileHeaderSize;
    page->Dirty = true;
  }
  // The rest of the old chain is freed with the change (it would leak otherwise).
  free_from(session, next, seen, 0x7FFFFFFF);
}

// --- direct files ------------------------------------------------------------------------

void TVFSInternalDBDirectAccessFile::check_open(const char* operation) const {
  if (m_start == -1) RaiseFmt(20156, "Cannot perform this operation (%s) on closed internal file", operation);
}

std::int32_t TVFSInternalDBDirectAccessFile::data_size() const { return m_pm.PageSize() - kPageHeaderSize; }

std::int32_t TVFSInternalDBDirectAccessFile::page_count(std::int64_t size) const {
  const std::int64_t d = data_size();
  return static_cast<std::int32_t>(std::max<std::int64_t>(1, (size + kInternalFileHeaderSize + d - 1) / d));
}

// Page numbers come from links in the file, so they are tested before bytes are read: the page has
// to lie in the file and must not be one of the free-space map's.
void TVFSInternalDBDirectAccessFile::check_page(std::int32_t page_no) const {
  if (!m_pm.IsPageInFile(page_no)) raise_chain(m_pages.Count());
  if (m_pm.FreeSpace()) m_pm.FreeSpace()->CheckNotMapPage(page_no);
}

void TVFSInternalDBDirectAccessFile::read_page_header(std::int32_t page_no, bool skip_first, unsigned char* header) {
  check_page(page_no);
  // Byte 0 of the start page is the one LockFile locks; with skip_first the read begins at byte 1
  // and does not touch it. header[0] then stays unset.
  if (skip_first) m_pm.ReadPageBytes(header + 1, page_no, kPageHeaderSize - 1, 1);
  else m_pm.ReadPageBytes(header, page_no, kPageHeaderSize, 0);
  const std::int16_t found = core::load_le<std::int16_t>(header + kTypeAt);
  if (found != m_type) RaiseFmt(20155, "Invalid PageType found: %d but expecting: %d", found, m_type);
}

void TVFSInternalDBDirectAccessFile::CreateFile(std::int32_t size) {
  if (m_start != -1) RaiseFmt(20157, "Cannot create Internal file. File already exists. StartPageNo=%d", m_start);
  // The full length is allocated at once, since DirectWriteBuffer does not extend a file.
  const std::int32_t pages = page_count(size);
  TVFSPage* previous = nullptr;
  std::int32_t start = -1;
  m_pages.SetSize(0);
  try {
    for (std::int32_t i = 0; i < pages; ++i) {
      TVFSPage* page = m_pm.AllocatePage(kSystemSession, m_type);
      page->Encrypt = false;
      if (previous) {
        core::store_le(previous->Buffer + kLinkAt, page->PageNo);
        m_pm.ReleasePage(previous);
      } else {
        start = page->PageNo;
        unsigned char* data = page->GetData();
        data[0] = kInternalFileHeaderSize;
        core::store_le(data + 1, size);
      }
      m_pages.Append(page->PageNo);
      previous = page;
    }
  } catch (...) {
    if (previous) m_pm.ReleasePage(previous);
    throw;
  }
  m_pm.ReleasePage(previous);
  m_start = start;
  m_addressable = size;
}

std::int32_t TVFSInternalDBDirectAccessFile::GetSize() {
  check_open("GetSize");
  check_page(m_start);
  unsigned char raw[4];
  m_pm.ReadPageBytes(raw, m_start, 4, kPageHeaderSize + 1);
  return core::load_le<std::int32_t>(raw);
}

void TVFSInternalDBDirectAccessFile::load_page_list() {
  const std::int32_t size = GetSize();
  m_addressable = size;
  m_pages.SetSize(0);
  if (size < 0) raise_chain(0);
  const std::int32_t pages = page_count(size);
  std::unordered_set<std::int32_t> seen;
  std::int32_t current = m_start;
  unsigned char header[kPageHeaderSize];
  for (std::int32_t i = 0; i < pages; ++i) {
    // A chain shorter than the size requires arrives here with current at -1, once past the first
    // page.
    if (current < 0 || seen.contains(current)) raise_chain(i);
    read_page_header(current, true, header);
    seen.insert(current);
    m_pages.Append(current);
    const std::int32_t next = core::load_le<std::int32_t>(header + kLinkAt);
    if (i == 0 && next == -1) {
      // A single page: all of its capacity is addressable.
      m_addressable = data_size() - kInternalFileHeaderSize;
      return;
    }
    current = next;
  }
}

void TVFSInternalDBDirectAccessFile::OpenFile(std::int32_t start) {
  const std::int32_t previous = m_start;
  m_start = start;
  try {
    load_page_list();
  } catch (...) {
    // A failed open goes back to the earlier start page, or to closed if it was the same file. The
    // page list is empty either way, so Seek refuses any position until an open succeeds.
    m_start = previous == start ? -1 : previous;
    m_pages.SetSize(0);
    throw;
  }
}

void TVFSInternalDBDirectAccessFile::Seek(std::int32_t position, std::int32_t& page_no, std::int32_t& offset) {
  const std::int64_t at = static_cast<std::int64_t>(position) + kInternalFileHeaderSize;
  const std::int64_t index = at / data_size();
  if (position > m_addressable || position < 0 || index >= m_pages.Count())
    RaiseFmt(20159, "Seek position bigger then file size. FileSize=%d. Position=%d", m_addressable, position);
  page_no = m_pages[static_cast<std::int32_t>(index)];
  // Counts from the start of the page, header included, as the byte-wise page calls expect.
  offset = static_cast<std::int32_t>(at % data_size()) + kPageHeaderSize;
}

// Cuts a range at page ends and calls transfer for each piece. Seek finds the first page in the
// list; later ones come from the links just read. A chain that ends early stops the walk without
// an error, so DirectWriteBuffer compares the total itself.
template <typename Transfer>
void TVFSInternalDBDirectAccessFile::walk(std::int32_t count, std::int32_t position, Transfer&& transfer) {
  if (count <= 0) return;
  std::int32_t page_no, offset;
  Seek(position, page_no, offset);
  std::int32_t done = 0;
  std::unordered_set<std::int32_t> seen;
  unsigned char header[kPageHeaderSize];
  for (std::int32_t i = 0; done < count; ++i) {
    if (page_no < 0 || seen.contains(page_no)) raise_chain(i);
    seen.insert(page_no);
    read_page_header(page_no, false, header);
    // With 4096-byte pages, 200 bytes from offset 4000 go as 96 bytes here and 104 on the next
    // page, starting behind its header.
    const std::int32_t n = std::min(m_pm.PageSize() - offset, count - done);
    transfer(page_no, offset, n, done);
    done += n;
    page_no = core::load_le<std::int32_t>(header + kLinkAt);
    offset = kPageHeaderSize;
    if (page_no == -1) break;
  }
}

void TVFSInternalDBDirectAccessFile::DirectReadBuffer(void* buffer, std::int32_t count, std::int32_t position) {
  check_open("DirectReadBuffer");
  auto* out = static_cast<unsigned char*>(buffer);
  walk(count, position, [&](std::int32_t page_no, std::int32_t offset, std::int32_t n, std::int32_t done) {
    m_pm.ReadPageBytes(out + done, page_no, static_cast<std::uint16_t>(n), static_cast<std::uint16_t>(offset));
  });
}

void TVFSInternalDBDirectAccessFile::DirectWriteBuffer(const void* buffer, std::int32_t count, std::int32_t position) {
  check_open("DirectWriteBuffer");
  const std::int32_t size = GetSize();
  // Checked against the stored size, not m_addressable: the spare room of a single page can be
  // addressed for locks but not written.
  if (static_cast<std::int64_t>(position) + count > size)
    RaiseFmt(20158, "Cannot write after end of file. FileSize=%d. Position=%d, Count=%d", size, position, count);
  const auto* in = static_cast<const unsigned char*>(buffer);
  std::int32_t written = 0;
  walk(count, position, [&](std::int32_t page_no, std::int32_t offset, std::int32_t n, std::int32_t done) {
    m_pm.WritePageBytes(in + done, page_no, static_cast<std::uint16_t>(n), static_cast<std::uint16_t>(offset));
    written = done + n;
  });
  if (written < count) raise_chain(m_pages.Count());
}

bool TVFSInternalDBDirectAccessFile::LockFile() {
  check_open("LockFile");
  // Byte 0 belongs to the page header, and Seek's offsets start behind that header, so a file lock
  // does not collide with a byte lock.
  return m_pm.LockPageByte(m_start, 0);
}

bool TVFSInternalDBDirectAccessFile::UnlockFile() {
  check_open("UnlockFile");
  return m_pm.UnlockPageByte(m_start, 0);
}

bool TVFSInternalDBDirectAccessFile::IsFileLocked() {
  check_open("IsFileLocked");
  return m_pm.IsPageByteLocked(m_start, 0);
}

bool TVFSInternalDBDirectAccessFile::LockByte(std::int32_t position) {
  check_open("LockByte");
  std::int32_t page_no, offset;
  // The position may lie beyond the stored size in a single-page file, since Seek tests
  // m_addressable.
  Seek(position, page_no, offset);
  return m_pm.LockPageByte(page_no, offset);
}

bool TVFSInternalDBDirectAccessFile::UnlockByte(std::int32_t position) {
  check_open("UnlockByte");
  std::int32_t page_no, offset;
  Seek(position, page_no, offset);
  return m_pm.UnlockPageByte(page_no, offset);
}

bool TVFSInternalDBDirectAccessFile::IsByteLocked(std::int32_t position) {
  check_open("IsByteLocked");
  std::int32_t page_no, offset;
  Seek(position, page_no, offset);
  return m_pm.IsPageByteLocked(page_no, offset);
}

bool TVFSInternalDBDirectAccessFile::IsRegionLocked(std::int32_t position, std::int32_t count) {
  check_open("IsRegionLocked");
  if (count <= 0) return false;
  std::int32_t first_page, first_offset, last_page, last_offset;
  Seek(position, first_page, first_offset);
  Seek(position + count - 1, last_page, last_offset);
  if (first_page == last_page) return m_pm.IsPageRegionLocked(first_page, first_offset, count);
  // Seek returns page numbers, which need not be consecutive, so the pages between are found
  // through their list indexes.
  const std::int64_t first_index = (static_cast<std::int64_t>(position) + kInternalFileHeaderSize) / data_size();
  const std::int64_t last_index =
      (static_cast<std::int64_t>(position) + count - 1 + kInternalFileHeaderSize) / data_size();
  for (std::int64_t i = first_index; i <= last_index; ++i) {
    const std::int32_t page_no = m_pages[static_cast<std::int32_t>(i)];
    const std::int32_t from = i == first_index ? first_offset : kPageHeaderSize;
    // Both ends are inclusive; a region that starts at offset 4000 of a 4096-byte page and runs on
    // tests 4000 to 4095, 96 bytes.
    const std::int32_t to = i == last_index ? last_offset : m_pm.PageSize() - 1;
    if (m_pm.IsPageRegionLocked(page_no, from, to - from + 1)) return true;
  }
  return false;
}

void TVFSInternalDBDirectAccessFile::DeleteFile(std::int32_t start) {
  if (start != -1) m_start = start;
  std::unordered_set<std::int32_t> seen;
  unsigned char header[kPageHeaderSize];
  std::int32_t current = m_start;
  // Follows the links to their end and not the stored size, so pages beyond what the size needs
  // are freed as well.
  for (std::int32_t i = 0; current != -1; ++i) {
    if (current < 0 || seen.contains(current)) raise_chain(i);
    read_page_header(current, false, header);
    seen.insert(current);
    // The link is already in the local header, so it can be used after the page is freed. The type
    // check above keeps pages of another kind from being freed.
    m_pm.FreePage(kSystemSession, current);
    current = core::load_le<std::int32_t>(header + kLinkAt);
  }
  m_start = -1;
  m_pages.SetSize(0);
  m_addressable = 0;
}

}  // namespace nelvo::vfs
