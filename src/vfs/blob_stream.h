// The compressed BLOB stream: one BLOB value seen as a seekable stream of
// its uncompressed bytes, kept inside another stream (the underlying
// stream) as a chain of separately compressed blocks.
//
// Stored layout from StartPosition, for BlockCount blocks:
//
//   header 0 | compressed data 0 | header 1 | compressed data 1 | ...
//
// Block i holds the uncompressed bytes [i * BlockSize, (i + 1) * BlockSize);
// only the last block may hold fewer. Block header, 20 bytes, little-endian:
//
//   | offset | size | field            | meaning                                  |
//   |--------|------|------------------|------------------------------------------|
//   | 0      | 4    | CompSize         | length of the compressed data after it   |
//   | 4      | 4    | UncompSize       | uncompressed length of the block         |
//   | 8      | 4    | Crc32            | CRC32 (from 0) of the uncompressed block |
//   | 12     | 8    | NextHeaderOffset | this header to the next one: 20 + CompSize |
//
// With compression algorithm 0 the BLOB is simply UncompressedSize bytes
// from StartPosition, and the stream only maps positions.
//
// What must stay true:
//   - Stored headers are outside input: before anything is allocated or read
//     for a block, its sizes are checked against the underlying stream and
//     the descriptor's block size (every block but the last is full, none is
//     empty, none claims more than BlockSize), and a block is decoded with
//     its header's size as the limit. A damaged BLOB gives an engine error
//     (10082, 10087, 10088, 10089 ...), never a read outside a buffer.
//   - Compressed writes only append: a write below the size does nothing, a
//     write past the size first fills the gap with zero bytes in whole blocks.
//   - Only one block is held uncompressed at a time.
//   - After every Write and SetSize the descriptor's UncompressedSize is the
//     stream's size and BlockCount the number of stored blocks.
#pragma once

#include <cstdint>

#include "sqlbase/containers.h"
#include "vfs/compression.h"
#include "vfs/streams.h"

namespace nelvo::vfs {

struct TVFSBLOBDescriptor {
  std::int32_t BlockSize = 0;  // uncompressed size of every block but the last
  std::int64_t BlockCount = 0;
  std::int64_t UncompressedSize = 0;
  std::int64_t StartPosition = 0;  // where the BLOB begins in the underlying stream
  TVFSCompressionAlgorithm CompressionAlgorithm = kCompressionNone;
  std::uint8_t CompressionMode = 0;  // the level handed to CompressBuffer
};

// The fields of a TVFSCompressedStreamBlockHeader (its 20 stored bytes).
struct TVFSBlockHeaderFields {
  static constexpr std::int32_t kSize = 20;
  std::int32_t CompSize = 0;
  std::int32_t UncompSize = 0;
  std::uint32_t Crc32 = 0;
  std::int64_t NextHeaderOffset = 0;

  static TVFSBlockHeaderFields FromBytes(const sql::TVFSCompressedStreamBlockHeader& bytes);
  sql::TVFSCompressedStreamBlockHeader ToBytes() const;
};

class TVFSCompressedBLOBStream : public TVFSStream {
 public:
  // Underlying is not owned. IsNew opens an empty BLOB whatever the
  // descriptor's counts say (a BlockSize of 0 takes the mode's default).
  // 10103 when StartPosition cannot be reached; for algorithm 0, 10081 when
  // the underlying stream is shorter than the BLOB; for a compressed BLOB the
  // header checks of LoadBlockHeaders.
  TVFSCompressedBLOBStream(TVFSStream& Underlying, bool IsNew, const TVFSBLOBDescriptor& Descriptor);

  std::int32_t Read(void* Buffer, std::int32_t Count) override;
  std::int32_t Write(const void* Buffer, std::int32_t Count) override;
  // Compressed: a target of 0 or less gives 0; past the end is allowed.
  std::int64_t Seek(std::int64_t Offset, int Origin) override;
  // Compressed: growing appends zero blocks, shrinking recompresses the last
  // kept block. The position stays, or moves back to a smaller size.
  void SetSize(std::int64_t NewSize) override;
  std::int64_t Position() const override { return m_position; }
  std::int64_t Size() const override { return m_size; }

  std::int64_t GetUnderlyingSize() const { return m_underlying.Size(); }
  // The owner reads BlockCount and UncompressedSize here after writing.
  const TVFSBLOBDescriptor& Descriptor() const { return m_descriptor; }
  const sql::TVFSCompressedStreamBlockHeadersArray& Headers() const { return m_headers; }

  // Block size of a new BLOB whose descriptor gives 0: mode 0 102400, 1-3
  // 524288, 4-6 1048576, 7 and above 1572864.
  static std::int32_t GetBlockSizeForMode(std::uint8_t Mode);

 private:
  bool Compressed() const { return m_algorithm != kCompressionNone; }
  void InitBlocks(bool IsNew);
  void LoadBlockHeaders();
  // The uncompressed block, exactly its header's UncompSize bytes long.
  CompressionBuffer ReadBlock(std::int64_t Index, std::int32_t& Length);
  CompressionBuffer CompressBlock(const std::uint8_t* Data, std::int32_t Length, TVFSBlockHeaderFields& Header);
  void WriteBlock(const std::uint8_t* Data, std::int32_t Length);
  void ExtendToPosition();
  void PrepareNewBlocks(std::int64_t Remaining);
  void Extend(std::int64_t NewSize);
  void TruncateBlocks(std::int64_t NewSize);
  TVFSBlockHeaderFields Header(std::int64_t Index) const;

  std::int32_t ReadUncompressed(void* Buffer, std::int32_t Count);
  std::int32_t WriteUncompressed(const void* Buffer, std::int32_t Count);

  TVFSStream& m_underlying;
  TVFSBLOBDescriptor m_descriptor;
  TVFSCompressionAlgorithm m_algorithm;
  std::uint8_t m_mode;
  sql::TVFSCompressedStreamBlockHeadersArray m_headers;
  // The layout's block size, fixed when the stream opens (the inherited
  // BlockSize shows it; changing that changes nothing here).
  std::int32_t m_block_size = 0;
  std::int64_t m_size = 0;
  std::int64_t m_position = 0;
  std::int64_t m_current_block = 0;
};

}  // namespace nelvo::vfs
