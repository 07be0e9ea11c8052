// Buffer compression of the storage engine (unit wqz.vfs.compression): whole
// memory buffers compressed by zlib, bzip2 or PPM, the engine's CRC-32 and
// the algorithm names of the SQL layer's BLOB clauses.
//
// A compressed buffer is exactly the back end's output: a zlib stream (RFC
// 1950, 15-bit window), a standard bzip2 stream or the PPM stream. Sizes and
// checksums are the caller's to keep (the BLOB block header, an internal
// file's header).
//
// Neither CompressBuffer nor DecompressBuffer lets an exception out: every
// failure is a false result with no buffer handed back. Output buffers come
// from the general heap (std::malloc), never from the engine's guarded
// allocator.
//
// Threads: zlib and bzip2 keep all state per call. The last-error texts are
// per thread, so one thread's failure never overwrites another's text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vfs/ppm.h"

namespace nelvo::vfs {

// One byte, stored in table metadata and BLOB descriptors.
using TVFSCompressionAlgorithm = std::uint8_t;
inline constexpr TVFSCompressionAlgorithm kCompressionNone = 0;
inline constexpr TVFSCompressionAlgorithm kCompressionZlib = 1;
inline constexpr TVFSCompressionAlgorithm kCompressionBZip = 2;
inline constexpr TVFSCompressionAlgorithm kCompressionPPM = 3;

// A general-heap buffer (released with std::free), as the PPM coder hands
// them out.
using CompressionBuffer = PPMBuffer;

// Compresses InSize bytes. Level: zlib takes it whole (-1, 0..9); bzip2 its
// low byte as the block size in 100 000-byte units (1..9); PPM its low byte
// as the model level. True only on success with OutSize > 0.
bool CompressBuffer(TVFSCompressionAlgorithm Algorithm, std::int32_t Level, const void* InBuf, std::int32_t InSize,
                    CompressionBuffer& OutBuf, std::int32_t& OutSize);

// OutSize carries the expected uncompressed size in (0: unknown; PPM needs
// it exactly) and the real size out. An expected size that proves too small
// is grown, up to MaxSize: a stream that decodes to more than MaxSize bytes
// fails without the output ever exceeding it, so a caller that knows the
// size bounds what hostile data can make it allocate. True only on success
// with OutSize > 0.
bool DecompressBuffer(TVFSCompressionAlgorithm Algorithm, const void* InBuf, std::int32_t InSize,
                      CompressionBuffer& OutBuf, std::int32_t& OutSize, std::int32_t MaxSize = 0x7FFFFFFF);

// The engine CRC-32: the reflected polynomial 0xEDB88320, continued from
// Start, with no initial or final complement ("abc" from 0 gives
// 0xCA6598D0; the common CRC-32 is 0x352441C2). Every stored page, info block
// and BLOB block checksum uses exactly this rule. Equal to
// ~zlib crc32(~Start, Data, Length), which is how it is computed.
std::uint32_t CRC32(std::uint32_t Start, const void* Data, std::uint32_t Length);

// "NONE", "ZLIB", "BZIP", "PPM" in any ASCII case give 0..3; any other name 0.
TVFSCompressionAlgorithm CompressionAlgorithmFromName(std::string_view Name);

// This thread's last-error text: written only when a zlib call fails, and
// set by a zlib decoder that could not start ("InflateInit_ error: " and the
// code). Never cleared.
std::string GetLastCompressionError();

}  // namespace nelvo::vfs
