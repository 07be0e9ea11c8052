/*
 * Passes a cursor's reads, writes, seeks and size changes on a BLOB field to the compressed
 * stream, and records in Modified that the value was touched, which the cursor looks at when it
 * closes the stream.
 */
#include "vfs/local_blob_stream.h"

#include "sqlbase/excepts.h"

namespace nelvo::vfs {

using sql::Raise;

TVFSLocalBLOBStream::TVFSLocalBLOBStream(std::unique_ptr<TVFSCompressedBLOBStream> compressed,
                                         std::unique_ptr<TVFSStream> temporary, std::int32_t field_no,
                                         std::uint8_t mode, sql::TVFSCursor* cursor)
    : m_temporary(std::move(temporary)), m_compressed(std::move(compressed)), m_field_no(field_no), m_mode(mode),
      m_cursor(cursor) {}

TVFSLocalBLOBStream::~TVFSLocalBLOBStream() {
  m_compressed.reset();
  m_temporary.reset();
}

std::int32_t TVFSLocalBLOBStream::Read(void* Buffer, std::int32_t Count) { return m_compressed->Read(Buffer, Count); }

std::int32_t TVFSLocalBLOBStream::Write(const void* Buffer, std::int32_t Count) {
  if (m_mode == bomRead) Raise(10115, "Cannot write to read only stream");
  const std::int32_t n = m_compressed->Write(Buffer, Count);
  // A write that stores no byte leaves the flag as it was, so it does not count as a change.
  if (n > 0) Modified = true;
  return n;
}

std::int64_t TVFSLocalBLOBStream::Seek(std::int64_t Offset, int Origin) { return m_compressed->Seek(Offset, Origin); }

void TVFSLocalBLOBStream::SetSize(std::int64_t NewSize) {
  if (m_mode == bomRead) Raise(10116, "Cannot write to read only stream");
  m_compressed->SetSize(NewSize);
  // Reached only when the size call did not throw.
  Modified = true;
}

}  // namespace nelvo::vfs
