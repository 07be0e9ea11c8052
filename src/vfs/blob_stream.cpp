/*
 * Presents one BLOB as a seekable stream of uncompressed bytes over another stream. Opening a
 * compressed BLOB walks its block headers into m_headers, which holds each block's header bytes
 * and position. Read and Write turn a position into a block number by dividing by m_block_size,
 * then go through ReadBlock and WriteBlock, which move the underlying stream to that block. Growth
 * goes through Write, shrinking through TruncateBlocks, and both bring the descriptor's counts up
 * to date. With algorithm 0 the same calls only add StartPosition and pass on to the underlying
 * stream.
 */
#include "vfs/blob_stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/bytes.h"
#include "sqlbase/excepts.h"
#include "vfs/memory.h"

namespace nelvo::vfs {

namespace {

// The texts are shared between several checks, so the error number, not the wording, tells which
// step failed.
constexpr const char* kSeekMessage = "Cannot set stream position to %d. Position = %d, Size = %d";
constexpr const char* kTooSmallMessage = "Stream size = %d too small. Should be at least = %d";
constexpr const char* kWriteMessage =
    "Cannot write to stream. Position = %d, Stream size = %d, Block size = %d, Bytes Write = %d";
constexpr std::int32_t kHeaderSize = TVFSBlockHeaderFields::kSize;

// The compressed copy of a block: an engine memory block, released on every
// way out.
struct EngineBlock {
  void* p = nullptr;
  explicit EngineBlock(std::int64_t size) : p(MemoryManager().GetMem(size)) {}
  // The destructor also runs while an engine error from a read or a decode unwinds the stack. An
  // exception leaving it then would end the process, so a failed free is swallowed.
  ~EngineBlock() {
    try {
      MemoryManager().FreeAndNillMem(p);
    } catch (...) {
    }
  }
  // A copy would hold the same pointer and free the block twice.
  EngineBlock(const EngineBlock&) = delete;
  EngineBlock& operator=(const EngineBlock&) = delete;
};

}  // namespace

TVFSBlockHeaderFields TVFSBlockHeaderFields::FromBytes(const sql::TVFSCompressedStreamBlockHeader& bytes) {
  TVFSBlockHeaderFields h;
  h.CompSize = core::load_le<std::int32_t>(bytes.data());
  h.UncompSize = core::load_le<std::int32_t>(bytes.data() + 4);
  h.Crc32 = core::load_le<std::uint32_t>(bytes.data() + 8);
  // The 8-byte field starts at offset 12, where an ordinary struct would insert padding. That is
  // why the fields are loaded one by one instead of overlaying a struct on the bytes.
  h.NextHeaderOffset = core::load_le<std::int64_t>(bytes.data() + 12);
  return h;
}

sql::TVFSCompressedStreamBlockHeader TVFSBlockHeaderFields::ToBytes() const {
  sql::TVFSCompressedStreamBlockHeader bytes{};
  core::store_le(bytes.data(), CompSize);
  core::store_le(bytes.data() + 4, UncompSize);
  core::store_le(bytes.data() + 8, Crc32);
  core::store_le(bytes.data() + 12, NextHeaderOffset);
  return bytes;
}

std::int32_t TVFSCompressedBLOBStream::GetBlockSizeForMode(std::uint8_t Mode) {
  if (Mode == 0) return 102400;
  if (Mode <= 3) return 524288;
  if (Mode <= 6) return 1048576;
  return 1572864;
}

TVFSCompressedBLOBStream::TVFSCompressedBLOBStream(TVFSStream& Underlying, bool IsNew,
                                                   const TVFSBLOBDescriptor& Descriptor)
    : m_underlying(Underlying),
      m_descriptor(Descriptor),
      m_algorithm(Descriptor.CompressionAlgorithm),
      m_mode(Descriptor.CompressionMode) {
  m_block_size = BlockSize = m_descriptor.BlockSize;
  const std::int64_t start = m_descriptor.StartPosition;
  const std::int64_t old = m_underlying.Position();
  m_underlying.SetPosition(start);
  // Setting a position may leave the stream somewhere else, so the result is read back.
  // LoadBlockHeaders reads from wherever the underlying stream stands and needs it to be exactly
  // at the start.
  if (m_underlying.Position() != start) sql::RaiseFmt(10103, kSeekMessage, start, old, m_underlying.Size());
  if (Compressed()) {
    InitBlocks(IsNew);
    return;
  }
  if (m_underlying.Position() != start)
    sql::RaiseFmt(10079, kSeekMessage, start, m_underlying.Position(), m_underlying.Size());
  if (IsNew) {
    m_size = 0;
    m_descriptor.UncompressedSize = 0;
  } else {
    m_size = m_descriptor.UncompressedSize;
    const std::int64_t have = m_underlying.Size() - m_underlying.Position();
    // With StartPosition 100, UncompressedSize 50 and an underlying size of 120, only 20 bytes are
    // there: the BLOB is refused, and the message gives 120 and the needed 150. Bytes beyond the
    // BLOB are allowed when it is opened.
    if (m_size < 0 || have < m_size)
      sql::RaiseFmt(10081, kTooSmallMessage, m_underlying.Size(), m_underlying.Position() + m_size);
  }
}

void TVFSCompressedBLOBStream::InitBlocks(bool IsNew) {
  m_headers.SetSize(0);
  if (IsNew) {
    if (m_descriptor.BlockSize == 0) m_descriptor.BlockSize = GetBlockSizeForMode(m_mode);
    m_descriptor.BlockCount = 0;
    m_descriptor.UncompressedSize = 0;
  }
  // Positions are divided by the block size: a BLOB without blocks and
  // without a usable size takes the mode's default. With blocks present the
  // header checks refuse such a size.
  if (m_descriptor.BlockSize <= 0 && m_descriptor.BlockCount <= 0)
    m_descriptor.BlockSize = GetBlockSizeForMode(m_mode);
  // The block size has to be settled before the headers are loaded, because each header is checked
  // against m_block_size.
  m_block_size = BlockSize = m_descriptor.BlockSize;
  m_size = 0;
  LoadBlockHeaders();
  m_position = 0;
  m_current_block = 0;
}

// Follows the chain from StartPosition, reading only the headers and stepping over the data, so
// opening decodes nothing. The stream's size becomes the sum of the headers' uncompressed lengths,
// not the figure in the descriptor. Any failed check throws, and from the constructor that means
// no stream comes into being.
void TVFSCompressedBLOBStream::LoadBlockHeaders() {
  m_size = 0;
  const std::int64_t start = m_descriptor.StartPosition;
  if (m_underlying.Position() != start)
    sql::RaiseFmt(10080, kSeekMessage, start, m_underlying.Position(), m_underlying.Size());
  m_headers.SetSize(0);
  const std::int64_t count = m_descriptor.BlockCount;
  const std::int64_t underlying_size = m_underlying.Size();
  // Each block takes at least 21 stored bytes, so a hostile count ends at the
  // first missing header, long before the list could grow large.
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t at = m_underlying.Position();
    if (underlying_size - at < kHeaderSize) sql::RaiseFmt(10082, kTooSmallMessage, underlying_size, at + kHeaderSize);
    sql::TVFSCompressedStreamBlockHeader bytes{};
    LoadDataFromStream(bytes.data(), kHeaderSize, m_underlying, 10082);
    const TVFSBlockHeaderFields h = TVFSBlockHeaderFields::FromBytes(bytes);
    // The compressed data must be there and the chain must step over exactly it.
    const std::int64_t data_end = at + kHeaderSize + static_cast<std::int64_t>(h.CompSize);
    // A CompSize of 1000 needs a NextHeaderOffset of exactly 1020. As CompSize is positive, each
    // step moves forward and the chain cannot loop back. The sums are made in 64 bits, since a
    // CompSize near the 32-bit limit would overflow when the header size is added.
    if (h.CompSize <= 0 || h.NextHeaderOffset != kHeaderSize + static_cast<std::int64_t>(h.CompSize) ||
        data_end > underlying_size)
      sql::RaiseFmt(10082, kTooSmallMessage, underlying_size, data_end);
    // Every block but the last is full; none is empty or larger than a block.
    const bool last = i == count - 1;
    // Full blocks are what make position / m_block_size the right block number. With a block size
    // of 102400, a BLOB of 250000 bytes must have blocks of 102400, 102400 and 45200 bytes.
    if (h.UncompSize <= 0 || h.UncompSize > m_block_size || (!last && h.UncompSize != m_block_size))
      sql::RaiseFmt(10088, "Decompress buffer failed. UncompSize = %d, Header.UncompSize = %d", m_block_size,
                    h.UncompSize);
    m_size += h.UncompSize;
    m_headers.AppendHeader(bytes, at);
    const std::int64_t next = at + h.NextHeaderOffset;
    m_underlying.SetPosition(next);
    if (m_underlying.Position() != next)
      sql::RaiseFmt(10083, kSeekMessage, next, m_underlying.Position(), underlying_size);
  }
}

TVFSBlockHeaderFields TVFSCompressedBLOBStream::Header(std::int64_t Index) const {
  return TVFSBlockHeaderFields::FromBytes(m_headers.Headers[static_cast<std::size_t>(Index)]);
}

// Index must be below the header count. The underlying stream is left behind the block's
// compressed data, so a caller that goes on to write has to set the position again, as WriteBlock
// does.
CompressionBuffer TVFSCompressedBLOBStream::ReadBlock(std::int64_t Index, std::int32_t& Length) {
  const TVFSBlockHeaderFields h = Header(Index);
  const std::int64_t data_at = m_headers.Positions[static_cast<std::size_t>(Index)] + kHeaderSize;
  EngineBlock compressed(h.CompSize);
  m_underlying.SetPosition(data_at);
  LoadDataFromStream(compressed.p, h.CompSize, m_underlying, 10086);
  CompressionBuffer block;
  Length = h.UncompSize;
  // The header's size is the decoder's limit: a block that decodes to more
  // fails before the output grows past it.
  if (!DecompressBuffer(m_algorithm, compressed.p, h.CompSize, block, Length, h.UncompSize))
    sql::RaiseFmt(10087, "Decompress buffer failed. CompAlg = %d, InSize = %d, OutSize = %d", m_algorithm, h.CompSize,
                  h.UncompSize);
  // Catches a block that decodes to fewer bytes than its header says. Callers copy by the header's
  // length and would otherwise read past the decoded bytes.
  if (Length != h.UncompSize)
    sql::RaiseFmt(10088, "Decompress buffer failed. UncompSize = %d, Header.UncompSize = %d", Length, h.UncompSize);
  const std::uint32_t crc = CRC32(0, block.get(), static_cast<std::uint32_t>(Length));
  if (crc != h.Crc32)
    sql::RaiseFmt(10089, "Decompress buffer failed. CheckSum = %d, Header.Crc32 = %d", static_cast<std::int32_t>(crc),
                  static_cast<std::int32_t>(h.Crc32));
  return block;
}

// Fills in the sizes and the checksum, the latter over the uncompressed bytes so that ReadBlock
// can check the result of decoding. NextHeaderOffset is left for the caller to set before the
// header is stored.
CompressionBuffer TVFSCompressedBLOBStream::CompressBlock(const std::uint8_t* Data, std::int32_t Length,
                                                          TVFSBlockHeaderFields& Header) {
  Header.UncompSize = Length;
  Header.Crc32 = CRC32(0, Data, static_cast<std::uint32_t>(Length));
  CompressionBuffer out;
  std::int32_t out_size = 0;
  if (!CompressBuffer(m_algorithm, m_mode, Data, Length, out, out_size))
    sql::RaiseFmt(10085, "Compress buffer failed. CompAlg = %d, CompMode = %d, InSize = %d, OutSize = %d", m_algorithm,
                  m_mode, Length, out_size);
  Header.CompSize = out_size;
  return out;
}

// Stores the block numbered m_current_block at its entry in m_headers.Positions, which must
// already be set. Afterwards the underlying stream stands right behind the data, and Write takes
// that as the position of the next block.
void TVFSCompressedBLOBStream::WriteBlock(const std::uint8_t* Data, std::int32_t Length) {
  const auto index = static_cast<std::size_t>(m_current_block);
  TVFSBlockHeaderFields h;
  const CompressionBuffer compressed = CompressBlock(Data, Length, h);
  h.NextHeaderOffset = kHeaderSize + static_cast<std::int64_t>(h.CompSize);
  const std::int64_t at = m_headers.Positions[index];
  SetStreamPosition(m_underlying, 10099, at);
  m_headers.Headers[index] = h.ToBytes();
  SaveDataToStream(m_headers.Headers[index].data(), kHeaderSize, m_underlying, 10100);
  SaveDataToStream(compressed.get(), h.CompSize, m_underlying, 10101);
}

std::int32_t TVFSCompressedBLOBStream::Read(void* Buffer, std::int32_t Count) {
  if (!Compressed()) return ReadUncompressed(Buffer, Count);
  if (Count <= 0 || m_position < 0 || m_position >= m_size) return 0;
  auto* out = static_cast<std::uint8_t*>(Buffer);
  m_current_block = m_position / m_block_size;
  std::int32_t copied = 0;
  // With a block size of 102400, a size of 250000 and a position of 100000, reading 5000 bytes
  // takes the last 2400 of block 0, then 2600 from the start of block 1. The position advances
  // with each copy, so if a later block fails it stands behind the bytes already delivered.
  while (m_position < m_size && copied < Count) {
    std::int32_t length = 0;
    const CompressionBuffer block = ReadBlock(m_current_block, length);
    const std::int64_t offset = m_position % m_block_size;
    // Bounded by the block itself too: its length was checked against the
    // header, and the headers against the block size.
    const std::int64_t n = std::min({static_cast<std::int64_t>(m_block_size) - offset,
                                     static_cast<std::int64_t>(Count - copied), m_size - m_position,
                                     static_cast<std::int64_t>(length) - offset});
    // Without progress the loop would never end, so an empty step is an error.
    if (n <= 0) sql::RaiseFmt(10090, "Cannot read from stream. ReadSize = %d", n);
    std::memcpy(out + copied, block.get() + offset, static_cast<std::size_t>(n));
    m_position += n;
    copied += static_cast<std::int32_t>(n);
    if (copied < Count) ++m_current_block;
  }
  return copied;
}

// Fills the gap left by a seek past the end. SetSize leads through Extend back into Write, but
// Extend first moves the position to the current size, so the inner Write finds no gap and the
// recursion stops there.
void TVFSCompressedBLOBStream::ExtendToPosition() {
  const std::int64_t target = m_position;
  m_position = 0;
  SetSize(target);
  m_position = target;
  if (m_position != target) sql::RaiseFmt(10091, kSeekMessage, target, m_position, m_size);
  if (m_size != target) sql::RaiseFmt(10092, "Invalid stream size = %d. Should be = %d", m_size, target);
}

void TVFSCompressedBLOBStream::PrepareNewBlocks(std::int64_t Remaining) {
  std::int64_t next;
  const std::int64_t count = m_headers.Count();
  if (count > 0) {
    // The last header is read afresh here because Write may just have stored that block again with
    // a different compressed length, which moves the place where the next one begins.
    next = m_headers.Positions[static_cast<std::size_t>(count - 1)] + Header(count - 1).NextHeaderOffset;
    m_current_block = count;
  } else {
    next = m_descriptor.StartPosition;
    m_current_block = 0;
  }
  // Rounds up to whole blocks: 250000 remaining bytes at a block size of 102400 add 3 entries.
  // Their positions are filled in by Write, block by block.
  m_headers.SetSize(count + (Remaining + m_block_size - 1) / m_block_size);
  SetStreamPosition(m_underlying, 10102, next);
}

std::int32_t TVFSCompressedBLOBStream::Write(const void* Buffer, std::int32_t Count) {
  if (!Compressed()) return WriteUncompressed(Buffer, Count);
  if (Count <= 0 || m_position < m_size) return 0;
  if (m_position > m_size) ExtendToPosition();
  const auto* in = static_cast<const std::uint8_t*>(Buffer);
  const std::int64_t blocks = m_headers.Count();
  m_current_block = blocks > 0 ? blocks - 1 : 0;
  // The position now equals the size, so this is the number of bytes already in a partial last
  // block, or 0 when the last block is full or there is none.
  const std::int64_t offset = m_position % m_block_size;
  std::int64_t written = 0;
  // With a block size of 102400 and a size of 100000, writing 10000 bytes puts 2400 into block 0
  // and stores it as a full block; the other 7600 go to a new block 1. Storing in place works
  // because no later block of the BLOB follows, so the compressed data may change length.
  if (offset > 0) {
    // The last block is partial: it takes the first bytes and is stored again
    // in place.
    std::int32_t length = 0;
    const CompressionBuffer old = ReadBlock(m_current_block, length);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(m_block_size));
    std::memcpy(buffer.data(), old.get(), static_cast<std::size_t>(std::min<std::int64_t>(length, offset)));
    const std::int64_t n = std::min<std::int64_t>(Count, m_block_size - offset);
    std::memcpy(buffer.data() + offset, in, static_cast<std::size_t>(n));
    WriteBlock(buffer.data(), static_cast<std::int32_t>(offset + n));
    written = n;
    ++m_current_block;
  }
  if (written < Count) {
    if (offset > 0 && m_current_block > 0) --m_current_block;
    const std::int64_t kept = m_headers.Count();
    PrepareNewBlocks(Count - written);
    try {
      while (written < Count) {
        const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(Count - written, m_block_size));
        // Has to be set before WriteBlock, which seeks to this entry.
        m_headers.Positions[static_cast<std::size_t>(m_current_block)] = m_underlying.Position();
        WriteBlock(in + written, n);
        written += n;
        ++m_current_block;
      }
    } catch (...) {
      // Keep the blocks stored so far, and only those.
      m_headers.SetSize(std::max(kept, m_current_block));
      // written also counts the bytes merged into the partial block, so size, position and
      // descriptor match what is stored although the caller gets an exception.
      m_size += written;
      m_position += written;
      m_descriptor.BlockCount = m_headers.Count();
      m_descriptor.UncompressedSize = m_size;
      throw;
    }
  }
  m_size += written;
  m_position += written;
  m_descriptor.BlockCount = m_headers.Count();
  m_descriptor.UncompressedSize = m_size;
  return static_cast<std::int32_t>(written);
}

std::int64_t TVFSCompressedBLOBStream::Seek(std::int64_t Offset, int Origin) {
  std::int64_t target;
  switch (Origin) {
    case soBeginning:
      target = Offset;
      break;
    case soCurrent:
      target = m_position + Offset;
      break;
    case soEnd:
      target = m_size + Offset;
      break;
    default:
      return m_position;
  }
  if (!Compressed()) {
    const std::int64_t start = m_descriptor.StartPosition;
    m_underlying.SetPosition(start + target);
    // The position is read back from the underlying stream, so it shows where that stream really
    // went. A target before the BLOB can make it negative; Read and Write then return 0.
    m_position = m_underlying.Position() - start;
    return m_position;
  }
  // Only the number is noted. A position past the end costs nothing until a Write fills the gap,
  // and a Read there returns 0.
  m_position = target <= 0 ? 0 : target;
  return m_position;
}

void TVFSCompressedBLOBStream::SetSize(std::int64_t NewSize) {
  if (NewSize < 0) NewSize = 0;
  if (!Compressed()) {
    m_underlying.SetSize(m_descriptor.StartPosition + NewSize);
  } else if (NewSize > m_size) {
    // Extend writes from the end; the caller's position stays where it was,
    // as with every other stream.
    const std::int64_t position = m_position;
    Extend(NewSize);
    m_position = position;
  } else if (NewSize < m_size) {
    TruncateBlocks(NewSize);
  }
  // TruncateBlocks still works with the old size and leaves the new one to be set here; after
  // growth the two already agree.
  m_size = NewSize;
  m_descriptor.UncompressedSize = NewSize;
  if (m_position > NewSize) m_position = NewSize;
}

void TVFSCompressedBLOBStream::Extend(std::int64_t NewSize) {
  m_position = m_size;
  const std::int64_t extension = NewSize - m_size;
  if (extension <= 0)
    sql::RaiseFmt(10098, "Invalid extension size. NewSize = %d, UncompressedSize = %d, ExtensionSize = %d", NewSize,
                  m_size, extension);
  // One buffer of at most a block is reused for every step, so memory use does not follow the size
  // of the extension.
  const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(std::min<std::int64_t>(m_block_size, extension)), 0);
  std::int64_t done = 0;
  while (done < extension) {
    const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(m_block_size, extension - done));
    const std::int64_t at = m_position;
    // Growing from 100000 to 300000 with a block size of 102400 takes two writes, 102400 and
    // 97600. Each first completes the partial last block, and the result is three blocks of
    // 102400, 102400 and 95200 bytes.
    const std::int32_t w = Write(zeros.data(), n);
    if (w != n) sql::RaiseFmt(10097, kWriteMessage, at, m_size, n, w);
    done += n;
  }
}

// For a NewSize of 250000 and a block size of 102400, blocks is 2, rem is 45200 and kept is 3:
// block 2 is cut to 45200 bytes and stored again. At 204800 rem is 0, the last kept block is
// already full and nothing needs recompressing.
void TVFSCompressedBLOBStream::TruncateBlocks(std::int64_t NewSize) {
  const std::int64_t blocks = NewSize / m_block_size;
  const auto rem = static_cast<std::int32_t>(NewSize % m_block_size);
  const std::int64_t kept = rem > 0 ? blocks + 1 : blocks;
  CompressionBuffer compressed;
  TVFSBlockHeaderFields h;
  if (rem > 0) {
    std::int32_t length = 0;
    // Decoding and recompressing come before the list or the underlying stream is changed, so a
    // damaged block throws while the BLOB is still whole.
    const CompressionBuffer block = ReadBlock(blocks, length);
    compressed = CompressBlock(block.get(), rem, h);
  }
  m_descriptor.BlockCount = kept;
  m_headers.SetSize(kept);
  if (rem > 0) {
    const std::int64_t at = m_headers.Positions[static_cast<std::size_t>(blocks)];
    // The stream is cut at the start of the block before the shorter version is written, so no
    // bytes of the old version or of later blocks remain behind it.
    m_underlying.SetSize(at);
    if (m_underlying.Size() != at) sql::RaiseFmt(10093, "Invalid stream size = %d. Should be = %d", m_underlying.Size(), at);
    SetStreamPosition(m_underlying, 10094, at);
    h.NextHeaderOffset = kHeaderSize + static_cast<std::int64_t>(h.CompSize);
    m_headers.Headers[static_cast<std::size_t>(blocks)] = h.ToBytes();
    if (m_underlying.Write(m_headers.Headers[static_cast<std::size_t>(blocks)].data(), kHeaderSize) != kHeaderSize)
      sql::Raise(10095, "Error writing to stream");
    if (m_underlying.Write(compressed.get(), h.CompSize) != h.CompSize) sql::Raise(10096, "Error writing to stream");
  }
}

std::int32_t TVFSCompressedBLOBStream::ReadUncompressed(void* Buffer, std::int32_t Count) {
  if (Count <= 0 || m_position < 0 || m_position >= m_size) return 0;
  const std::int64_t start = m_descriptor.StartPosition;
  m_underlying.SetPosition(start + m_position);
  // Only the BLOB's own bytes, whatever follows it in the underlying stream.
  const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(Count, m_size - m_position));
  const std::int32_t r = m_underlying.Read(Buffer, n);
  // Taken from the underlying stream, so a short read advances only by the bytes it delivered.
  m_position = m_underlying.Position() - start;
  return r;
}

// Unlike a compressed write this may overwrite bytes below the size, since each byte of the BLOB
// has its own fixed place in the underlying stream.
std::int32_t TVFSCompressedBLOBStream::WriteUncompressed(const void* Buffer, std::int32_t Count) {
  if (Count <= 0 || m_position < 0) return 0;
  const std::int64_t start = m_descriptor.StartPosition;
  m_underlying.SetPosition(start + m_position);
  const std::int32_t w = m_underlying.Write(Buffer, Count);
  m_position = m_underlying.Position() - start;
  m_size = m_underlying.Size() - start;
  m_descriptor.UncompressedSize = m_size;
  return w;
}

}  // namespace nelvo::vfs
