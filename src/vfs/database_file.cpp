/*
 * Does positioned reads, writes, resizing, syncing and byte locking on one platform::LockedFile
 * and turns its failures into engine exceptions or a false answer. ReadBuffer, WriteBuffer,
 * SetSize and GetSize share a path: refuse a closed or lost handle, try the call, and after a
 * failure try once more if Reconnect finds the handle usable. m_lost is set when the file's
 * identity or its locks can no longer be vouched for, and stays until CloseFile or the next open
 * clears it. Reads may be answered from a read-ahead window, which writes patch and size changes
 * drop.
 */
#include "vfs/database_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/clock.h"
#include "sqlbase/excepts.h"
#include "sqlbase/memory.h"

namespace nelvo::vfs {

using sql::Raise;
using sql::RaiseFmt;

namespace {
std::string text_of(int error) { return std::strerror(error); }

platform::FileShare share_of(std::uint8_t share) {
  switch (share) {
    case 0: return platform::FileShare::None;
    case 1: return platform::FileShare::ReadWrite;
    default: return platform::FileShare::Read;
  }
}
}  // namespace

bool IsLostConnectionError(int error) { return platform::is_lost_connection_errno(error); }

bool TryWithRetries(std::int32_t tries, std::uint32_t pause_ms, const std::function<bool()>& method) {
  for (std::int32_t i = 0; i < tries; ++i) {
    if (method()) return true;
    core::sleep_ms(pause_ms);
  }
  return false;
}

TVFSDatabaseFile::~TVFSDatabaseFile() = default;  // closing the handle drops its locks

void TVFSDatabaseFile::guard(const char* operation) const {
  if (!m_file) RaiseFmt(30376, "Cannot perform this operation (%s) on a closed file", operation);
}

void TVFSDatabaseFile::check_lost() const {
  if (m_lost) Raise(20302, "Connection to UID file lost; locks were released.");
}

void TVFSDatabaseFile::take_file(std::unique_ptr<platform::LockedFile> file) {
  m_file = std::move(file);
  m_file->advise_sequential();
  // Reconnect compares a reopened file with this device and inode, so they are taken from the
  // handle itself and not looked up by name.
  m_dev = m_file->device();
  m_ino = m_file->inode();
  m_position = 0;
  m_lost = m_locks_lost = false;
  drop_window();
  m_next_read = -1;
  m_forward_reads = 0;
  m_sparse = false;
}

void TVFSDatabaseFile::CreateFile(const std::string& name) {
  if (m_file) RaiseFmt(30377, "Cannot perform this operation (%s) on a opened file", "CreateFile");
  if (name.empty()) Raise(30374, "Cannot create file with blank FileName");
  auto f = platform::LockedFile::create(name);
  if (!f)
    RaiseFmt(30361, "Cannot create file: '%s' Error code: %d. ErrorMessage: %s", name, f.error().code,
             text_of(f.error().code));
  // reopen() uses these three after a failure, so they must describe the mode the file was created
  // with: 1 asks for read and write, 0 for no sharing.
  m_name = name;
  m_access = 1;
  m_share = 0;
  take_file(std::move(*f));
}

void TVFSDatabaseFile::OpenFile(const std::string& name, std::uint8_t access, std::uint8_t share) {
  if (m_file) RaiseFmt(30377, "Cannot perform this operation (%s) on a opened file", "OpenFile");
  if (access > 1) RaiseFmt(30366, "Unknown Access mode: '%d'", access);
  if (share > 2) RaiseFmt(30367, "Unknown Share mode: '%d'", share);
  m_name = name;
  m_access = access;
  m_share = share;
  auto f = platform::LockedFile::open(
      name, access == 0 ? platform::FileAccess::Read : platform::FileAccess::ReadWrite, share_of(share));
  if (!f)
    RaiseFmt(30364, "Cannot open file:'%s' Error code: %d. ErrorMessage: %s", name, f.error().code,
             text_of(f.error().code));
  take_file(std::move(*f));
}

void TVFSDatabaseFile::CloseFile() {
  guard("CloseFile");
  m_file.reset();
  SetReadAhead(false);
  m_lost = m_locks_lost = false;
}

std::unique_ptr<platform::LockedFile> TVFSDatabaseFile::reopen(int& error) {
  auto f = platform::LockedFile::open(
      m_name, m_access == 0 ? platform::FileAccess::Read : platform::FileAccess::ReadWrite, share_of(m_share));
  if (!f) {
    error = f.error().code;
    return nullptr;
  }
  return std::move(*f);
}

// Answers true when the present handle still works or a new one on the same file took its place.
// Device and inode decide, not the name. When all tries fail without an identity mismatch, m_file
// stays empty but m_lost is not set, so later calls meet guard's 30376 and not 20302.
bool TVFSDatabaseFile::Reconnect() {
  if (m_lost) return false;
  if (m_file) {
    auto same = m_file->still_same_file();
    if (same && *same) return true;
    // Another file stands at the name now: writing there would corrupt it.
    if (same && !*same) {
      m_lost = true;
      return false;
    }
    m_last_error = same.error().code;
    // Reopening drops every lock the handle held: never behind its back.
    if (m_file->holds_locks()) {
      m_lost = true;
      return false;
    }
  }
  m_file.reset();
  drop_window();
  // Up to three opens with one second between them, so a caller can be held for about two seconds
  // plus the opens themselves.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int error = 0;
    if (auto f = reopen(error)) {
      if (f->device() != m_dev || f->inode() != m_ino) {
        m_lost = true;
        return false;
      }
      m_file = std::move(f);
      return true;
    }
    m_last_error = error;
    if (attempt < 2) core::sleep_ms(1000);
  }
  return false;
}

bool TVFSDatabaseFile::Seek(std::int64_t position) {
  guard("Seek");
  if (position < 0) return false;
  // No system call is made: the position is only remembered, and one past the end of the file is
  // accepted.
  m_position = position;
  return true;
}

void TVFSDatabaseFile::SeekOrRaise(std::int32_t code, std::int64_t position) {
  if (Seek(position)) return;
  const std::int64_t size = m_file ? m_file->size().value_or(-1) : -1;
  RaiseFmt(code == 0 ? 30372 : code, "Cannot Set File Position to %d. FileName='%s'. FilePosition = %d, FileSize = %d",
           position, m_name, m_position, size);
}

void TVFSDatabaseFile::SetPosition(std::int64_t position) {
  guard("SetPosition");
  SeekOrRaise(0, position);
}

std::int64_t TVFSDatabaseFile::GetPosition() {
  guard("GetPosition");
  return m_position;
}

void TVFSDatabaseFile::SetSize(std::int64_t size) {
  guard("SetSize");
  check_lost();
  // Refuses a negative size before the file is touched, and leaves the position at the new end.
  SeekOrRaise(0, size);
  drop_window();
  auto r = m_file->truncate(size);
  if (!r && Reconnect()) r = m_file->truncate(size);
  check_lost();
  if (!r)
    RaiseFmt(30370, "Cannot Truncate File '%s' to %d bytes. ErrorCode:%d. ErrorMessage: %s", m_name, size,
             r.error().code, text_of(r.error().code));
}

std::int64_t TVFSDatabaseFile::GetSize() {
  guard("GetSize");
  check_lost();
  auto r = m_file->size();
  if (!r && Reconnect()) r = m_file->size();
  check_lost();
  if (!r)
    RaiseFmt(30371, "Cannot Get File Size for file: '%s'. ErrorCode:%d. ErrorMessage: %s", m_name, r.error().code,
             text_of(r.error().code));
  return *r;
}

bool TVFSDatabaseFile::ReadBuffer(void* buffer, std::int64_t position, std::int32_t count) {
  guard("ReadBuffer");
  check_lost();
  if (!Seek(position) || count < 0) return false;
  // Forward: at or a little past where the last read ended (a scan steps
  // over the pages of other structures between its own).
  const bool forward = m_next_read >= 0 && position >= m_next_read && position - m_next_read < kReadAhead / 4;
  m_forward_reads = forward ? m_forward_reads + 1 : 0;
  if (position == m_next_read) m_sparse = false;
  if (read_from_window(buffer, position, count)) {
    m_window_served += count;
    m_position = m_next_read = position + count;
    return true;
  }
  // With read-ahead on, three first reads of 4096 bytes at 0, 4096 and 8192 bring the count to 0,
  // 1 and 2, so the third fills a window from 8192 up to 139264. Reads longer than 32768 bytes go
  // straight to the file.
  bool ahead = m_read_ahead && m_forward_reads >= 2 && count <= kReadAhead / 4 && !m_sparse;
  // A window that handed out less than a quarter of what it read: the reads
  // step over most of the file (one structure's pages among another's), and
  // windows would read several times what they hand out. Single reads then,
  // until a read starts where the last one ended.
  if (ahead && m_window_size > 0 && m_window_served < kReadAhead / 4) {
    m_sparse = true;
    ahead = false;
  }
  auto r =
      ahead ? read_ahead(buffer, position, count) : m_file->read_at(buffer, static_cast<std::size_t>(count), position);
  if (!r) {
    m_last_error = r.error().code;
    if (!Reconnect()) return false;
    r = m_file->read_at(buffer, static_cast<std::size_t>(count), position);
    if (!r) m_last_error = r.error().code;
  }
  // Counts the bytes that came, not those asked for: a read of 4096 at 0 in a file of 100 bytes
  // leaves the position at 100 and still answers true.
  if (r) m_position = m_next_read = position + static_cast<std::int64_t>(*r);
  return static_cast<bool>(r);
}

void TVFSDatabaseFile::SetReadAhead(bool on) {
  m_read_ahead = on;
  if (!on) {
    drop_window();
    // Clearing would keep the allocation; swapping with an empty vector gives the 128 KiB back.
    std::vector<unsigned char>().swap(m_window);
  }
}

bool TVFSDatabaseFile::read_from_window(void* buffer, std::int64_t position, std::int32_t count) {
  // The whole range must lie in the window; a partial overlap goes to the file. With a window at
  // 8192 of 131072 bytes, 4096 bytes at 135168 end exactly at 139264 and are served, 8192 bytes
  // there are not.
  if (m_window_size == 0 || position < m_window_at || position + count > m_window_at + m_window_size) return false;
  std::memcpy(buffer, m_window.data() + (position - m_window_at), static_cast<std::size_t>(count));
  return true;
}

std::expected<std::size_t, platform::Error> TVFSDatabaseFile::read_ahead(void* buffer, std::int64_t position,
                                                                         std::int32_t count) {
  // Dropped before the fill, because a failed read may leave m_window partly overwritten while
  // m_window_size still called it valid.
  drop_window();
  m_window.resize(kReadAhead);
  auto r = m_file->read_at(m_window.data(), m_window.size(), position);
  if (!r) return r;
  m_window_at = position;
  m_window_size = static_cast<std::int64_t>(*r);
  const std::size_t n = std::min(*r, static_cast<std::size_t>(count));
  m_window_served = static_cast<std::int64_t>(n);
  std::memcpy(buffer, m_window.data(), n);
  return n;
}

void TVFSDatabaseFile::write_into_window(const void* buffer, std::int64_t position, std::int32_t count) {
  // Clips the write to the window. Window at 1000 with 500 bytes, write of 200 bytes at 900: from
  // is 1000, to is 1100, and the last 100 bytes of buffer land at the window's start. Bytes beyond
  // the window's end do not enlarge it.
  const std::int64_t from = std::max(position, m_window_at);
  const std::int64_t to = std::min(position + count, m_window_at + m_window_size);
  if (m_window_size == 0 || from >= to) return;
  std::memcpy(m_window.data() + (from - m_window_at), static_cast<const unsigned char*>(buffer) + (from - position),
              static_cast<std::size_t>(to - from));
}

void TVFSDatabaseFile::ReadBufferChecked(void* buffer, std::int32_t code, std::int64_t position, std::int32_t count) {
  if (ReadBuffer(buffer, position, count)) return;
  check_lost();
  // m_file can be empty here, after a Reconnect that closed the handle and could not open another;
  // the size is then given as -1.
  const std::int64_t size = m_file ? m_file->size().value_or(-1) : -1;
  RaiseFmt(code,
           "Cannot Read from file: '%s' Position = %d, Count = %d, FilePosition = %d, FileSize = %d, ErrorCode:%d. "
           "ErrorMessage: %s",
           m_name, position, count, m_position, size, m_last_error, text_of(m_last_error));
}

void TVFSDatabaseFile::WriteBuffer(const void* buffer, std::int32_t code, std::int64_t position, std::int32_t count) {
  guard("WriteBuffer");
  check_lost();
  // Never a silent write into a file that was replaced under the handle.
  if (!DeferIdentityChecks)
    if (auto same = m_file->still_same_file(); same && !*same) m_lost = true;
  check_lost();
  SeekOrRaise(code, position);
  // A negative count becomes 0 here, since the cast to size_t would turn it into a huge length.
  auto r = m_file->write_at(buffer, static_cast<std::size_t>(std::max(count, 0)), position);
  if (!r && Reconnect()) r = m_file->write_at(buffer, static_cast<std::size_t>(std::max(count, 0)), position);
  // A failed write may have put part of its bytes in the file.
  if (r) {
    write_into_window(buffer, position, count);
  } else {
    drop_window();
  }
  check_lost();
  if (!r) {
    const std::int64_t size = m_file ? m_file->size().value_or(-1) : -1;
    RaiseFmt(code,
             "Cannot Write to file: '%s' Position = %d, Count = %d, FilePosition = %d, FileSize = %d, ErrorCode:%d. "
             "ErrorMessage: %s",
             m_name, position, count, m_position, size, r.error().code, text_of(r.error().code));
  }
  m_position = position + count;
}

void TVFSDatabaseFile::FlushFileBuffers() {
  guard("FlushFileBuffers");
  check_lost();
  if (auto same = m_file->still_same_file(); same && !*same) m_lost = true;
  check_lost();
  // Never a second try: after a failed sync the system may have dropped the
  // unwritten pages and marked them clean, so a second sync would report
  // success for data that never reached the disk.
  auto r = m_file->sync();
  check_lost();
  if (!r)
    RaiseFmt(30379, "Cannot flush file buffers for file: '%s'. ErrorCode:%d. ErrorMessage: %s", m_name,
             r.error().code, text_of(r.error().code));
}

bool TVFSDatabaseFile::LockByte(std::int32_t count, std::int64_t position) {
  guard("LockByte");
  if (m_lost) return false;
  auto r = m_file->lock(position, count);
  if (r) return *r;  // taken, or held elsewhere
  m_last_error = r.error().code;
  if (!m_locks_lost) m_locks_lost = IsLostConnectionError(r.error().code);
  // Other errors look like contention to the caller: false, with the handle kept and the cause in
  // m_last_error.
  if (!IsLostConnectionError(r.error().code)) return false;
  // A lock call that lost the connection may have lost the held locks too.
  if (m_file->holds_locks()) {
    m_lost = true;
    return false;
  }
  if (!Reconnect()) return false;
  m_locks_lost = false;
  r = m_file->lock(position, count);
  return r && *r;
}

bool TVFSDatabaseFile::UnlockByte(std::int32_t count, std::int64_t position) {
  guard("UnlockByte");
  if (m_lost) return true;  // every lock of the handle is gone already
  auto r = m_file->unlock(position, count);
  if (r) return true;
  m_last_error = r.error().code;
  if (!IsLostConnectionError(r.error().code)) return false;
  m_locks_lost = true;
  m_lost = true;  // the other locks may be gone with this one
  return true;
}

bool TVFSDatabaseFile::IsRegionLocked(std::int32_t count, std::int64_t position) {
  guard("IsRegionLocked");
  if (m_lost) return true;
  auto r = m_file->is_locked(position, count);
  // A probe that fails counts as locked, so a region is called free only on a clear answer.
  return !r || *r;
}

// Looks for the signature at offset 0 first, then through the whole file. base is written only on
// success, and the position is put back whether the search succeeds, fails or throws.
bool TVFSDatabaseFile::FindDatabaseStart(std::int64_t& base) {
  constexpr std::int32_t kWindow = 10000;
  const std::int64_t remembered = m_position;
  auto& mm = sql::MemoryManager();
  void* window = mm.AllocMem(kWindow);
  auto* w = static_cast<unsigned char*>(window);
  auto signature_at = [&](const unsigned char* p, const unsigned char* length_field) {
    std::int16_t length;
    std::memcpy(&length, length_field, 2);
    return p[0] == 'V' && p[1] == 'F' && p[2] == 'S' && length == 76;
  };
  bool found = false;
  try {
    ReadBuffer(w, 0, 92);
    if (signature_at(w, w + 16)) {
      base = 0;
      found = true;
    } else {
      const std::int64_t size = GetSize();
      // Windows overlap by 16 bytes: the first covers 0 to 9999, the next starts at 9984. The last
      // start tested in a full window is 9984 too, so no start between two windows is skipped.
      for (std::int64_t pos = 0; pos < size && !found; pos += kWindow - 16) {
        std::memset(w, 0, kWindow);
        ReadBuffer(w, pos, kWindow);
        const std::int64_t valid = std::min<std::int64_t>(size - pos, kWindow);
        for (std::int64_t g = 0; g + 16 <= valid; ++g) {
          if (w[g] != 'V') continue;
          unsigned char length_field[2] = {0, 0};
          if (pos + g + 18 > size) continue;  // the header-length field must exist
          // A start at 9983 has its length field at 9999 and 10000, across the window's edge, so
          // those two bytes are read from the file separately.
          if (g + 18 <= kWindow) {
            std::memcpy(length_field, w + g + 16, 2);
          } else if (!ReadBuffer(length_field, pos + g + 16, 2)) {
            continue;
          }
          if (signature_at(w + g, length_field)) {
            base = pos + g;
            found = true;
            break;
          }
        }
      }
    }
  } catch (...) {
    mm.FreeAndNillMem(window);
    m_position = remembered;
    throw;
  }
  mm.FreeAndNillMem(window);
  m_position = remembered;
  return found;
}

}  // namespace nelvo::vfs
