// Fuzz target: a compressed BLOB stream opened on hostile stored bytes. The
// input is a 12-byte descriptor (algorithm mod 4, mode, block size - 1 as
// uint16, block count as uint16, start position as uint8, uncompressed size
// as uint24, one byte of flags), then the underlying stream's bytes. Opening,
// reading everything, appending and truncating must give bytes or engine
// errors, never a crash, a read outside a buffer or an allocation beyond the
// block size.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sqlbase/excepts.h"
#include "vfs/blob_stream.h"

int fuzz_blob_stream(const std::uint8_t* data, std::size_t size) {
  using namespace nelvo::vfs;
  if (size < 12 || size > 1 << 18) return 0;
  TVFSBLOBDescriptor d;
  d.CompressionAlgorithm = static_cast<TVFSCompressionAlgorithm>(data[0] % 4);
  d.CompressionMode = data[1];
  d.BlockSize = (data[2] | data[3] << 8) + 1;
  d.BlockCount = data[4] | data[5] << 8;
  d.StartPosition = data[6];
  d.UncompressedSize = data[7] | data[8] << 8 | data[9] << 16;
  const std::uint8_t flags = data[10];
  TVFSTemporaryStream under(true);
  under.Write(data + 12, static_cast<std::int32_t>(size - 12));
  try {
    TVFSCompressedBLOBStream s(under, false, d);
    if (s.Size() < 0) __builtin_trap();
    std::string buffer(4096, '\0');
    std::int64_t total = 0;
    s.SetPosition(flags & 0x0F ? (flags & 0x0F) * 37 : 0);
    for (;;) {
      const std::int32_t n = s.Read(buffer.data(), 4096);
      if (n < 0 || n > 4096) __builtin_trap();
      if (n == 0) break;
      total += n;
      if (total > s.Size()) __builtin_trap();
      // Each read decodes a whole block: a long chain of tiny blocks that
      // expand well is slow, not wrong.
      if (total > (1 << 20)) break;
    }
    if (flags & 0x10) {
      s.Seek(0, soEnd);
      s.Write("appended", 8);
    }
    if (flags & 0x20) s.SetSize(s.Size() / 2);
    if (flags & 0x40) {
      // What was stored reopens.
      TVFSCompressedBLOBStream again(under, false, s.Descriptor());
      if (again.Size() != s.Size()) __builtin_trap();
    }
  } catch (const nelvo::sql::EVFSException&) {
  }
  return 0;
}

#ifndef NELVO_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_blob_stream(data, size);
}
#endif
