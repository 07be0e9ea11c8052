/*
 * Moves bytes between streams in blocks and stores them in a memory block, a temporary file, or
 * first one and then the other. The copies in the base class use only the virtual read, write,
 * seek and size calls, so they serve each concrete stream alike. The temporary stream forwards its
 * calls to one inner stream and, when a write would pass the threshold, uses the same copy to
 * carry its bytes from memory to a file. A read or write that falls short returns a smaller count,
 * which the copies turn into coded exceptions.
 */
#include "vfs/streams.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "sqlbase/excepts.h"
#include "vfs/memory.h"

namespace nelvo::vfs {

namespace {

constexpr std::int64_t kMaxMemoryStreamSize = 0x7FFFFFFF;

constexpr const char* kReadMessage =
    "Cannot read from stream. Position = %d, Stream size = %d, Block size = %d, Bytes Read = %d";
constexpr const char* kWriteMessage =
    "Cannot write to stream. Position = %d, Stream size = %d, Block size = %d, Bytes Write = %d";

// Works out a target without judging it: the result may be negative or past the end, and the
// calling Seek decides what to accept. With size 100, offset -10 from soEnd gives 90. An unknown
// origin clears ok and returns the old position.
std::int64_t SeekTarget(std::int64_t offset, int origin, std::int64_t position, std::int64_t size, bool& ok) {
  ok = true;
  switch (origin) {
    case soBeginning:
      return offset;
    case soCurrent:
      return position + offset;
    case soEnd:
      return size + offset;
    default:
      ok = false;
      return position;
  }
}

}  // namespace

// --- TVFSStream ---------------------------------------------------------------

void TVFSStream::DoProgress(double Percent) {
  if (OnProgress) OnProgress(*this, Percent);
}

void TVFSStream::SaveToStream(TStream& Dest) {
  // Checked before a position moves: with a block size of 0 the loop would copy nothing per round
  // and never end.
  if (BlockSize <= 0) sql::Raise(10418, "Stream block size = 0 is not allowed");
  const std::int64_t own_position = Position();
  const std::int64_t dest_position = Dest.Position();
  SetPosition(0);
  DoProgress(0);
  // An empty stream skips the loop, so the division by total never sees zero, and the handler
  // still gets 0 and then 100.
  const std::int64_t total = Size();
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(BlockSize), 0);
  std::int64_t copied = 0;
  while (copied < total) {
    // The last block is cut to what is left: 250000 bytes with the default block size go as
    // 102400, 102400 and 45200.
    const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(BlockSize, total - copied));
    const std::int64_t at = Position();
    const std::int32_t read = Read(buffer.data(), n);
    if (read != n) sql::RaiseFmt(10146, kReadMessage, at, Size(), n, read);
    const std::int64_t dest_at = Dest.Position();
    const std::int32_t written = Dest.Write(buffer.data(), n);
    if (written != n) sql::RaiseFmt(10147, kWriteMessage, dest_at, Dest.Size(), n, written);
    copied += n;
    DoProgress(static_cast<double>(copied) / static_cast<double>(total) * 100);
  }
  SetPosition(own_position);
  Dest.SetPosition(dest_position);
  DoProgress(100);
}

void TVFSStream::LoadFromStream(TStream& Source) { LoadFromStream(Source, Source.Size(), 0); }

void TVFSStream::LoadFromStream(TStream& Source, std::int64_t Count, std::int64_t Start) {
  if (BlockSize <= 0) sql::Raise(10419, "Stream block size = 0 is not allowed");
  // Saved before SetSize(0) below, which pulls the position of the streams defined here back to 0.
  const std::int64_t own_position = Position();
  const std::int64_t source_position = Source.Position();
  Source.SetPosition(Start);
  SetSize(0);
  SetPosition(0);
  DoProgress(0);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(BlockSize), 0);
  const std::int64_t end = Start + Count;
  // The source's own position drives the loop, so the range must lie inside Source: one that runs
  // past its end gives a short read and raises 10148.
  while (Source.Position() < end) {
    const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(BlockSize, end - Source.Position()));
    const std::int64_t at = Source.Position();
    const std::int32_t read = Source.Read(buffer.data(), n);
    if (read != n) sql::RaiseFmt(10148, kReadMessage, at, Source.Size(), n, read);
    const std::int64_t own_at = Position();
    const std::int32_t written = Write(buffer.data(), n);
    if (written != n) sql::RaiseFmt(10149, kWriteMessage, own_at, Size(), n, written);
    DoProgress(static_cast<double>(Source.Position()) / static_cast<double>(Source.Size()) * 100);
  }
  SetPosition(own_position);
  Source.SetPosition(source_position);
  DoProgress(100);
}

// --- TVFSMemoryStream ---------------------------------------------------------

TVFSMemoryStream::TVFSMemoryStream(void* Block, std::int32_t InitialCapacity) {
  // An adopted block belongs to this stream from here on: SetSize may move or release it, and the
  // destructor frees what is left. InitialCapacity is then ignored. A mere reservation leaves
  // Size() at 0.
  if (Block) {
    m_block = static_cast<std::uint8_t*>(Block);
    m_size = m_capacity = static_cast<std::int32_t>(MemoryManager().GetMemSize(Block));
  } else if (InitialCapacity > 0) {
    m_block = static_cast<std::uint8_t*>(MemoryManager().AllocMem(InitialCapacity));
    m_capacity = InitialCapacity;
  }
}

TVFSMemoryStream::~TVFSMemoryStream() {
  try {
    MemoryManager().FreeAndNillMem(m_block);
  } catch (...) {
    // A broken guard cannot be reported from a destructor; the block is gone.
  }
}

std::int32_t TVFSMemoryStream::Read(void* Buffer, std::int32_t Count) {
  if (Count < 1 || m_position < 0 || m_position >= m_size) return 0;
  const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(Count, m_size - m_position));
  std::memcpy(Buffer, m_block + m_position, static_cast<std::size_t>(n));
  m_position += n;
  return n;
}

std::int32_t TVFSMemoryStream::Write(const void* Buffer, std::int32_t Count) {
  if (Count < 1 || m_position < 0) return 0;
  // With size 10, position 20 and Count 5 the end is 25: SetSize zero-fills bytes 10 to 24, and
  // the copy then overwrites 20 to 24.
  const std::int64_t end = m_position + Count;
  if (end > kMaxMemoryStreamSize) return 0;
  if (end > m_size) SetSize(end);
  std::memcpy(m_block + m_position, Buffer, static_cast<std::size_t>(Count));
  m_position = end;
  return Count;
}

std::int64_t TVFSMemoryStream::Seek(std::int64_t Offset, int Origin) {
  bool ok;
  // A negative target is kept; Read and Write then return 0 until the position is 0 or more again.
  m_position = SeekTarget(Offset, Origin, m_position, m_size, ok);
  return m_position;
}

void TVFSMemoryStream::SetSize(std::int64_t NewSize) {
  if (NewSize > kMaxMemoryStreamSize) throw std::length_error("a memory stream holds less than 2 GiB");
  if (NewSize <= 0) {
    MemoryManager().FreeAndNillMem(m_block);
    m_size = m_capacity = 0;
  } else if (!m_block) {
    m_block = static_cast<std::uint8_t*>(MemoryManager().AllocMem(NewSize));
    m_size = m_capacity = static_cast<std::int32_t>(NewSize);
  } else {
    const std::int32_t old_size = m_size;
    if (m_capacity < NewSize) {
      // The doubling spares a run of small writes a reallocation each time: asking for 150 bytes
      // of a 100-byte block reserves 300. The cap keeps the capacity within its 32-bit field.
      const std::int64_t capacity = std::min(NewSize * 2, kMaxMemoryStreamSize);
      void* block = m_block;
      // Works on a local pointer; m_block and m_capacity change only once the call has returned,
      // so a throw leaves both members as they were.
      MemoryManager().ReallocMem(block, false, capacity);
      m_block = static_cast<std::uint8_t*>(block);
      m_capacity = static_cast<std::int32_t>(capacity);
    }
    m_size = static_cast<std::int32_t>(NewSize);
    // Whatever lay beyond the old end (reallocated or left from a larger
    // size) must never show through.
    if (m_size > old_size) std::memset(m_block + old_size, 0, static_cast<std::size_t>(m_size - old_size));
  }
  m_position = std::min<std::int64_t>(m_position, m_size);
}

// --- TVFSFileStream -----------------------------------------------------------

TVFSFileStream::TVFSFileStream() {
  BlockSize = kDefaultBlockSize;
  auto file = platform::TempFile::create("VFS");
  if (!file) sql::RaiseFmt(10104, "Cannot create file. FileName = %s", platform::temp_folder().string());
  m_file = std::move(*file);
}

TVFSFileStream::~TVFSFileStream() = default;

std::int32_t TVFSFileStream::Read(void* Buffer, std::int32_t Count) {
  if (Count < 1 || m_position < 0) return 0;
  auto n = m_file->read_at(Buffer, static_cast<std::size_t>(Count), m_position);
  if (!n) return 0;
  m_position += static_cast<std::int64_t>(*n);
  return static_cast<std::int32_t>(*n);
}

std::int32_t TVFSFileStream::Write(const void* Buffer, std::int32_t Count) {
  if (Count < 1 || m_position < 0) return 0;
  if (!m_file->write_at(Buffer, static_cast<std::size_t>(Count), m_position)) return 0;
  m_position += Count;
  return Count;
}

std::int64_t TVFSFileStream::Seek(std::int64_t Offset, int Origin) {
  bool ok;
  // The file's size is asked for only with soEnd, the one origin whose target depends on it.
  const std::int64_t target = SeekTarget(Offset, Origin, m_position, Origin == soEnd ? Size() : 0, ok);
  if (!ok || target < 0) return -1;
  m_position = target;
  return m_position;
}

std::int64_t TVFSFileStream::Size() const {
  auto size = m_file->size();
  return size ? *size : 0;
}

void TVFSFileStream::SetSize(std::int64_t NewSize) {
  const std::int64_t old_position = m_position;
  if (auto r = m_file->truncate(NewSize); !r)
    throw std::system_error(r.error().code, std::generic_category(), r.error().message);
  m_position = NewSize < old_position ? NewSize : old_position;
}

// --- TVFSTemporaryStream ------------------------------------------------------

TVFSTemporaryStream::TVFSTemporaryStream(bool MemoryOnly)
    : m_memory(std::make_unique<TVFSMemoryStream>()), m_memory_only(MemoryOnly) {
  BlockSize = kDefaultBlockSize;
}

TVFSTemporaryStream::~TVFSTemporaryStream() = default;

TVFSStream& TVFSTemporaryStream::Inner() const {
  if (m_memory) return *m_memory;
  return *m_file;
}

void TVFSTemporaryStream::MoveToFile() {
  // Until the copy is complete the memory stream stays the stream's content:
  // a failure leaves everything as it was.
  auto file = std::make_unique<TVFSFileStream>();
  file->LoadFromStream(*m_memory);
  // LoadFromStream puts both positions back, which leaves the new file at 0. If the memory stream
  // stood at 400, the file must be set to 400 here or the next read would start over.
  file->SetPosition(m_memory->Position());
  m_file = std::move(file);
  m_memory.reset();
}

std::int32_t TVFSTemporaryStream::Read(void* Buffer, std::int32_t Count) { return Inner().Read(Buffer, Count); }

// With 1048000 bytes held, writing 576 reaches exactly 1048576 and stays in memory, while 577
// moves to the file first. Overwriting counts the same: one byte at position 0 of a 1048576-byte
// stream also moves it.
std::int32_t TVFSTemporaryStream::Write(const void* Buffer, std::int32_t Count) {
  // The test is on the memory content's size, not on the write position.
  if (m_memory && !m_memory_only && m_memory->Size() + static_cast<std::int64_t>(Count) > kThreshold) MoveToFile();
  return Inner().Write(Buffer, Count);
}

std::int64_t TVFSTemporaryStream::Seek(std::int64_t Offset, int Origin) { return Inner().Seek(Offset, Origin); }

// Does not test the threshold: content grown past it this way stays in memory until a later Write
// moves it.
void TVFSTemporaryStream::SetSize(std::int64_t NewSize) { Inner().SetSize(NewSize); }

// --- helpers ------------------------------------------------------------------

void SetStreamPosition(TStream& Stream, std::int32_t ErrorCode, std::int64_t NewPosition) {
  // SetPosition reports no result, so a refusal shows only when the position is read back. The
  // message gives the position from before the attempt.
  const std::int64_t old = Stream.Position();
  Stream.SetPosition(NewPosition);
  if (Stream.Position() != NewPosition)
    sql::RaiseFmt(ErrorCode, "Cannot set stream position to %d. Position = %d, Size = %d", NewPosition, old,
                  Stream.Size());
}

}  // namespace nelvo::vfs
