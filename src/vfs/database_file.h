// TVFSDatabaseFile: the one handle through which a page manager reaches its
// database file: create, open, close, reads and writes at 64-bit positions,
// size, flush, byte locks between processes, and the search for a database
// stored inside a larger file. Platform errors become the engine's codes.
//
// A handle that stopped working is reopened only when it holds no lock. One
// that held locks is marked lost until it is closed (a reopen would have
// dropped them, and another process may already hold the same bytes): its
// LockByte answers false, its UnlockByte true (the lock is gone), and every
// read, write, size change and flush raises 20302. Old locks are never taken
// again.
//
// The object holds no lock of its own; it belongs to one page manager.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/locked_file.h"

namespace nelvo::vfs {

class TVFSDatabaseFile {
 public:
  TVFSDatabaseFile() = default;
  ~TVFSDatabaseFile();
  TVFSDatabaseFile(const TVFSDatabaseFile&) = delete;
  TVFSDatabaseFile& operator=(const TVFSDatabaseFile&) = delete;

  void CreateFile(const std::string& name);                                        // 30374, 30361, 30377
  void OpenFile(const std::string& name, std::uint8_t access, std::uint8_t share);  // 30364, 30366, 30367, 30377
  void CloseFile();                                                                // 30376
  bool Seek(std::int64_t position);
  void SeekOrRaise(std::int32_t code, std::int64_t position);  // 30372 when code is 0
  void SetPosition(std::int64_t position);
  std::int64_t GetPosition();
  void SetSize(std::int64_t size);  // 30370
  std::int64_t GetSize();           // 30371
  // A read reaching the end of the file succeeds; the rest of the buffer
  // keeps its content.
  bool ReadBuffer(void* buffer, std::int64_t position, std::int32_t count);
  void ReadBufferChecked(void* buffer, std::int32_t code, std::int64_t position, std::int32_t count);
  void WriteBuffer(const void* buffer, std::int32_t code, std::int64_t position, std::int32_t count);
  void FlushFileBuffers();  // 30379
  bool LockByte(std::int32_t count, std::int64_t position);
  bool UnlockByte(std::int32_t count, std::int64_t position);
  bool IsByteLocked(std::int64_t position) { return IsRegionLocked(1, position); }
  bool IsRegionLocked(std::int32_t count, std::int64_t position);
  // true: the handle is usable (probed with fstat and the identity).
  bool Reconnect();
  bool FindDatabaseStart(std::int64_t& base);

  // While set, writes skip asking whether the name still names the opened
  // file. Only for a run of writes its owner brackets with checked ones (a
  // commit's pages between its two header writes): a file replaced under
  // the handle is still found before the run counts as done, and a write
  // through the handle never reaches the file now at the name.
  bool DeferIdentityChecks = false;

  // While on, reads that go forward through the file, each starting at or
  // a little past where the last one ended, are read ahead: from the third
  // such read on, a read that the window does not hold fetches kReadAhead
  // bytes from its start, and the reads inside that window are answered
  // from memory. Reads that leave most of a window unused go back to single
  // reads until one starts where the last one ended. Only for a file that
  // no other process writes: its owner
  // turns it on while it holds the file's sole use. Every write through
  // this handle goes into the window too; a size change, a failed write, a
  // close or a reopen drops it.
  void SetReadAhead(bool on);
  static constexpr std::int32_t kReadAhead = 128 * 1024;

  const std::string& FileName() const { return m_name; }
  bool IsOpen() const { return static_cast<bool>(m_file); }
  bool ConnectionLost() const { return m_lost; }
  std::uint8_t AccessMode() const { return m_access; }
  std::uint8_t ShareMode() const { return m_share; }
  platform::LockedFile* Handle() const { return m_file.get(); }

 private:
  void guard(const char* operation) const;
  void check_lost() const;
  // The file just made or opened becomes this one's, read from its start.
  void take_file(std::unique_ptr<platform::LockedFile> file);
  std::unique_ptr<platform::LockedFile> reopen(int& error);
  // true: the window held the bytes, now in buffer.
  bool read_from_window(void* buffer, std::int64_t position, std::int32_t count);
  // A read that fills the window from position on, handing the first count
  // bytes (or fewer, at the end of the file) to buffer.
  std::expected<std::size_t, platform::Error> read_ahead(void* buffer, std::int64_t position, std::int32_t count);
  void write_into_window(const void* buffer, std::int64_t position, std::int32_t count);
  void drop_window() { m_window_size = 0; }

  std::string m_name;
  std::uint8_t m_access = 1;
  std::uint8_t m_share = 0;
  std::unique_ptr<platform::LockedFile> m_file;
  std::int64_t m_position = 0;
  dev_t m_dev = 0;  // the identity from the open
  ino_t m_ino = 0;
  bool m_locks_lost = false;
  bool m_lost = false;
  int m_last_error = 0;
  bool m_read_ahead = false;
  std::vector<unsigned char> m_window;
  std::int64_t m_window_at = 0;
  std::int64_t m_window_size = 0;  // 0: no window
  std::int64_t m_window_served = 0;  // bytes the window answered
  bool m_sparse = false;
  std::int64_t m_next_read = -1;   // where the last read ended
  std::int32_t m_forward_reads = 0;
};

// Calls method until it answers true, at most tries times, sleeping pause_ms
// on the core clock after every false answer (the last one too).
bool TryWithRetries(std::int32_t tries, std::uint32_t pause_ms, const std::function<bool()>& method);

// The errnos that mean a lost connection rather than contention.
bool IsLostConnectionError(int error);

}  // namespace nelvo::vfs
