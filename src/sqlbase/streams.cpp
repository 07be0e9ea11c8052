/*
 * Implements the memory stream and the checked transfers over any stream. The stream itself
 * reports a short read by its count; SaveDataToStream and LoadDataFromStream turn a count that
 * differs from the request into an exception.
 */
#include "sqlbase/streams.h"

#include <algorithm>
#include <cstring>

#include "sqlbase/excepts.h"

namespace nelvo::sql {

std::int32_t TBytesStream::Read(void* buffer, std::int32_t count) {
  if (count <= 0 || m_position >= Size()) return 0;
  // Clamped in 64 bits before narrowing: with 10 bytes, position 8 and a count of 5, n is 2.
  const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(count, Size() - m_position));
  std::memcpy(buffer, m_bytes.data() + m_position, static_cast<std::size_t>(n));
  m_position += n;
  return n;
}

std::int32_t TBytesStream::Write(const void* buffer, std::int32_t count) {
  if (count <= 0) return 0;
  const auto end = static_cast<std::size_t>(m_position) + static_cast<std::size_t>(count);
  // Sized by the end of the write, which also covers a position set beyond the present end.
  if (end > m_bytes.size()) m_bytes.resize(end);
  std::memcpy(m_bytes.data() + m_position, buffer, static_cast<std::size_t>(count));
  m_position += count;
  return count;
}

void SaveDataToStream(const void* buffer, std::int32_t count, TStream& stream, std::int32_t error_code) {
  // Taken before the transfer, so the message names where the block began.
  const std::int64_t p = stream.Position();
  const std::int32_t written = stream.Write(buffer, count);
  if (written != count)
    RaiseFmt(error_code, "Cannot write to stream. Position = %d, Stream size = %d, Block size = %d, Bytes Write = %d",
             p, stream.Size(), count, written);
}

void LoadDataFromStream(void* buffer, std::int32_t count, TStream& stream, std::int32_t error_code) {
  const std::int64_t p = stream.Position();
  // A negative count never reaches the stream; it differs from 0 and so raises below.
  const std::int32_t read = count < 0 ? 0 : stream.Read(buffer, count);
  if (read != count)
    RaiseFmt(error_code, "Cannot read from stream. Position = %d, Stream size = %d, Block size = %d, Bytes Read = %d",
             p, stream.Size(), count, read);
}

void CheckRemaining(TStream& stream, std::int64_t count, std::int32_t error_code) {
  const std::int64_t remaining = stream.Size() - stream.Position();
  if (count < 0 || count > remaining)
    RaiseFmt(error_code, "Cannot read from stream. Position = %d, Stream size = %d, Block size = %d, Bytes Read = %d",
             stream.Position(), stream.Size(), count, 0);
}

}  // namespace nelvo::sql
