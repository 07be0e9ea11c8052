// The storage engine's streams (unit wqz.vfs.compression): the base with its
// whole-stream copies, a memory stream over one guarded engine block, a
// stream over an anonymous temporary file, and the temporary stream that
// keeps its bytes in memory until they pass 1 MiB and then moves them to
// such a file for good.
//
// Every stream here derives from the engines' abstract byte stream
// (sql::TStream), so the helpers that turn a short read or write into an
// EVFSException with the caller's code (SaveDataToStream,
// LoadDataFromStream, SetStreamPosition) work on all of them.
//
// What must stay true:
//   - Bytes a stream never received read as zero: growing a memory stream or
//     writing past its end zero-fills the gap, so no heap garbage can reach a
//     stored BLOB.
//   - Temporary files may hold decrypted data: they are made only by the
//     platform layer (platform/temp_file.h), never under a name another
//     process could open or plant, and they go away with their stream.
//   - Streams are not shared between threads; Lock/Unlock are for callers
//     that hand one over.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/temp_file.h"
#include "sqlbase/streams.h"

namespace nelvo::vfs {

using sql::LoadDataFromStream;
using sql::SaveDataToStream;
using sql::TStream;

// Seek origins.
inline constexpr int soBeginning = 0;
inline constexpr int soCurrent = 1;
inline constexpr int soEnd = 2;

class TVFSStream : public TStream {
 public:
  static constexpr std::int32_t kDefaultBlockSize = 102400;
  using TProgressEvent = std::function<void(TVFSStream& Sender, double Percent)>;

  TVFSStream() = default;
  TVFSStream(const TVFSStream&) = delete;
  TVFSStream& operator=(const TVFSStream&) = delete;

  // The new position, or -1 when the stream refuses the seek (the position
  // then stays).
  virtual std::int64_t Seek(std::int64_t Offset, int Origin) = 0;
  virtual void SetSize(std::int64_t NewSize) = 0;
  void SetPosition(std::int64_t NewPosition) override { Seek(NewPosition, soBeginning); }

  virtual void Lock() { m_lock.lock(); }
  virtual void Unlock() { m_lock.unlock(); }

  void DoProgress(double Percent);

  // Copies the whole stream into Dest at Dest's position; both positions are
  // put back afterwards (Dest grew, its position did not move). 10418 for a
  // BlockSize of 0, 10146/10147 for a short read or write.
  void SaveToStream(TStream& Dest);
  // Replaces the content with all of Source, or with Count bytes of it from
  // Start; both positions are put back (this one may then lie past the
  // end). 10419 for a BlockSize of 0, 10148/10149 for a short read or write.
  void LoadFromStream(TStream& Source);
  void LoadFromStream(TStream& Source, std::int64_t Count, std::int64_t Start);

  // Bytes per call of a whole-stream copy; the compressed BLOB stream's
  // block size.
  std::int32_t BlockSize = kDefaultBlockSize;
  TProgressEvent OnProgress;

 private:
  std::recursive_mutex m_lock;
};

// Bytes in one block of the engine's memory manager, less than 2 GiB.
class TVFSMemoryStream : public TVFSStream {
 public:
  // Adopts Block (an engine memory block; Size and Capacity become its size)
  // when given, else reserves InitialCapacity bytes when positive.
  explicit TVFSMemoryStream(void* Block = nullptr, std::int32_t InitialCapacity = 0);
  ~TVFSMemoryStream() override;

  // 0 when Count < 1 or the position is outside [0, Size).
  std::int32_t Read(void* Buffer, std::int32_t Count) override;
  // Grows the stream to position + Count (zero-filling any gap). 0, and
  // nothing written, at a negative position or past 2 GiB.
  std::int32_t Write(const void* Buffer, std::int32_t Count) override;
  // No bound check: any position may be set, also past the end.
  std::int64_t Seek(std::int64_t Offset, int Origin) override;
  // Growing keeps the content and zero-fills the new bytes (capacity twice
  // the requested size); 0 or less releases the block. The position moves
  // back to the size when it lay beyond.
  void SetSize(std::int64_t NewSize) override;
  std::int64_t Position() const override { return m_position; }
  std::int64_t Size() const override { return m_size; }

  const std::uint8_t* Memory() const { return m_block; }
  std::int32_t Capacity() const { return m_capacity; }

 private:
  std::uint8_t* m_block = nullptr;
  std::int32_t m_size = 0;
  std::int32_t m_capacity = 0;
  std::int64_t m_position = 0;
};

// A stream over an anonymous temporary file in the system's temporary
// folder, deleted when the stream goes (platform/temp_file.h).
class TVFSFileStream : public TVFSStream {
 public:
  // 10104 "Cannot create file. FileName = %s" (the folder) when the file
  // cannot be made.
  TVFSFileStream();
  ~TVFSFileStream() override;

  // A failed system call counts as 0 bytes.
  std::int32_t Read(void* Buffer, std::int32_t Count) override;
  std::int32_t Write(const void* Buffer, std::int32_t Count) override;
  // Past the end is allowed; a negative target is refused (-1).
  std::int64_t Seek(std::int64_t Offset, int Origin) override;
  // Sets the end of file there (std::system_error when the system refuses);
  // the position moves back to NewSize when it lay beyond.
  void SetSize(std::int64_t NewSize) override;
  std::int64_t Position() const override { return m_position; }
  std::int64_t Size() const override;

  int Descriptor() const { return m_file->descriptor(); }

 private:
  std::unique_ptr<platform::TempFile> m_file;
  std::int64_t m_position = 0;
};

// Memory until a write would take the content past 1 MiB, then a temporary
// file for good. Exactly one of the two inner streams exists at a time and
// every operation goes to it.
class TVFSTemporaryStream : public TVFSStream {
 public:
  static constexpr std::int32_t kThreshold = 1048576;

  // MemoryOnly: never move to a file.
  explicit TVFSTemporaryStream(bool MemoryOnly = false);
  ~TVFSTemporaryStream() override;

  std::int32_t Read(void* Buffer, std::int32_t Count) override;
  // A write that takes the memory content past the threshold (its size plus
  // Count, strictly greater) moves the content to the file first, keeping
  // the position; 10104 when the file cannot be made, the data then stays
  // in memory.
  std::int32_t Write(const void* Buffer, std::int32_t Count) override;
  std::int64_t Seek(std::int64_t Offset, int Origin) override;
  void SetSize(std::int64_t NewSize) override;
  std::int64_t Position() const override { return Inner().Position(); }
  std::int64_t Size() const override { return Inner().Size(); }

  bool InMemory() const { return m_memory != nullptr; }
  bool MemoryOnly() const { return m_memory_only; }
  // The file's descriptor once the stream has moved, else -1.
  int FileDescriptor() const { return m_file ? m_file->Descriptor() : -1; }

 private:
  TVFSStream& Inner() const;
  void MoveToFile();

  std::unique_ptr<TVFSMemoryStream> m_memory;
  std::unique_ptr<TVFSFileStream> m_file;
  bool m_memory_only;
};

// Stream.Position := NewPosition; a position that does not take raises
// ErrorCode "Cannot set stream position to %d. Position = %d, Size = %d".
void SetStreamPosition(TStream& Stream, std::int32_t ErrorCode, std::int64_t NewPosition);

}  // namespace nelvo::vfs
