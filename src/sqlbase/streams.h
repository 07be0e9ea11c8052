// The abstract byte stream the engines read and write their stored forms
// through, a memory stream over a byte string, and the two helpers that turn
// a short read or write into an EVFSException with the caller's code.
//
// Threads: a stream is used by one thread at a time (the one reading or
// writing through it); no locks.
#pragma once

#include <cstdint>
#include <string>

#include "core/bytes.h"
#include "core/types.h"

namespace nelvo::sql {

class TStream {
 public:
  virtual ~TStream() = default;
  // Both answer the bytes actually moved (0..count).
  virtual std::int32_t Read(void* buffer, std::int32_t count) = 0;
  virtual std::int32_t Write(const void* buffer, std::int32_t count) = 0;
  virtual std::int64_t Position() const = 0;
  virtual void SetPosition(std::int64_t position) = 0;
  virtual std::int64_t Size() const = 0;
};

// Bytes in memory; writing past the end grows it.
class TBytesStream final : public TStream {
 public:
  TBytesStream() = default;
  explicit TBytesStream(ByteString bytes) : m_bytes(std::move(bytes)) {}
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Position() const override { return m_position; }
  void SetPosition(std::int64_t position) override { m_position = position < 0 ? 0 : position; }
  std::int64_t Size() const override { return static_cast<std::int64_t>(m_bytes.size()); }
  const ByteString& Bytes() const { return m_bytes; }

 private:
  ByteString m_bytes;
  std::int64_t m_position = 0;
};

// Exactly count bytes at the stream's position, else EVFSException(error_code)
// "Cannot write to stream. ..." / "Cannot read from stream. ...".
void SaveDataToStream(const void* buffer, std::int32_t count, TStream& stream, std::int32_t error_code);
void LoadDataFromStream(void* buffer, std::int32_t count, TStream& stream, std::int32_t error_code);

// Little-endian helpers over the two routines.
template <typename T>
void SaveValue(TStream& stream, T value, std::int32_t error_code) {
  unsigned char b[sizeof(T)];
  core::store_le<T>(b, value);
  SaveDataToStream(b, sizeof(T), stream, error_code);
}
template <typename T>
T LoadValue(TStream& stream, std::int32_t error_code) {
  unsigned char b[sizeof(T)];
  LoadDataFromStream(b, sizeof(T), stream, error_code);
  return core::load_le<T>(b);
}

// A length read from a stream must fit in what remains of it: a damaged
// stream raises the read's own code instead of a huge allocation.
void CheckRemaining(TStream& stream, std::int64_t count, std::int32_t error_code);

}  // namespace nelvo::sql
