// TVFSVariant: the engines' one typed value: a base field type, a value
// buffer in that type's layout (from the memory manager) and a NULL flag.
//
// Invariants:
//  1. NULL when the flag is set or there is no buffer.
//  2. A string buffer holds the text and its NUL; the size counts the NUL.
//  3. An empty text never makes a value non-NULL.
//  4. An owned buffer is freed on clear, reassignment and destruction; a
//     referenced one never is.
//
// Threads: a value is used by one thread at a time (the one running the
// statement or cursor that holds it); no locks. g_variant_keeps_buffers is
// a plain switch that only tests turn, before any value uses it.
#pragma once

#include <cstdint>
#include <string>

#include "sqlbase/streams.h"
#include "sqlbase/types.h"

namespace nelvo::sql {

// Whether a value given a text as long as the one it holds, or a copy of a
// value as large as its own, writes it into the buffer it owns instead of a
// new one (on by default; tests turn it off to compare).
extern bool g_variant_keeps_buffers;

class TVFSVariant {
 public:
  explicit TVFSVariant(TVFSBaseFieldType type = 0) : m_type(type) {}
  ~TVFSVariant();
  TVFSVariant(const TVFSVariant&) = delete;
  TVFSVariant& operator=(const TVFSVariant&) = delete;

  TVFSBaseFieldType DataType() const { return m_type; }
  std::int32_t DataSize() const { return m_size; }
  const void* Data() const { return m_data; }
  bool IsReference() const { return m_reference; }

  void Clear(TVFSBaseFieldType type);
  void SetNull() { m_null = true; }
  bool IsNull() const { return m_null || !m_data; }
  void CheckNotNull() const;  // 30016
  void Assign(const TVFSVariant& source, bool copy);
  void SetData(const void* data, std::int32_t size, bool copy, TVFSBaseFieldType type);
  // false for NULL or a string of size <= 1; 20056 when buffer_size (not -1)
  // is below the data size.
  bool WriteToBuffer(void* buffer, std::int32_t buffer_size) const;
  void SaveToStream(TStream& stream) const;
  void LoadFromStream(TStream& stream);

  // value: NUL-terminated text for the string types, else the value's address.
  void SetValue(const void* value, TVFSBaseFieldType type);
  void GetValue(void* destination, TVFSBaseFieldType type) const;

  void SetAsShortInt(std::int8_t v) { SetValue(&v, 5); }
  std::int8_t GetAsShortInt() const { return get<std::int8_t>(5); }
  void SetAsSmallInt(std::int16_t v) { SetValue(&v, 6); }
  std::int16_t GetAsSmallInt() const { return get<std::int16_t>(6); }
  void SetAsInteger(std::int32_t v) { SetValue(&v, 7); }
  std::int32_t GetAsInteger() const { return get<std::int32_t>(7); }
  void SetAsLargeInt(std::int64_t v) { SetValue(&v, 8); }
  std::int64_t GetAsLargeInt() const { return get<std::int64_t>(8); }
  void SetAsByte(std::uint8_t v) { SetValue(&v, 9); }
  std::uint8_t GetAsByte() const { return get<std::uint8_t>(9); }
  void SetAsWord(std::uint16_t v) { SetValue(&v, 10); }
  std::uint16_t GetAsWord() const { return get<std::uint16_t>(10); }
  void SetAsCardinal(std::uint32_t v) { SetValue(&v, 11); }
  std::uint32_t GetAsCardinal() const { return get<std::uint32_t>(11); }
  void SetAsString(const ByteString& v) { SetValue(v.c_str(), 3); }
  ByteString GetAsString() const;
  void SetAsWideString(const WideString& v) { SetValue(v.c_str(), 4); }
  WideString GetAsWideString() const;
  void SetAsSingle(float v) { SetValue(&v, 12); }
  float GetAsSingle() const { return get<float>(12); }
  void SetAsDouble(double v) { SetValue(&v, 13); }
  double GetAsDouble() const { return get<double>(13); }
  void SetAsExtended(long double v) { SetValue(&v, 14); }
  long double GetAsExtended() const;
  void SetAsDateNumber(std::int32_t v) { SetValue(&v, 15); }
  std::int32_t GetAsDateNumber() const { return get<std::int32_t>(15); }
  void SetAsDate(TDateTime v) { SetAsDateNumber(DateTimeToDateNumber(v)); }
  TDateTime GetAsDate() const { return DateNumberToDateTime(GetAsDateNumber()); }
  void SetAsTimeNumber(std::int32_t v) { SetValue(&v, 16); }
  std::int32_t GetAsTimeNumber() const { return get<std::int32_t>(16); }
  void SetAsTime(TDateTime v) { SetAsTimeNumber(TimeToTimeNumber(v)); }
  TDateTime GetAsTime() const { return TimeNumberToTime(GetAsTimeNumber()); }
  void SetAsDateTimePair(std::int32_t day, std::int32_t ms);
  void GetAsDateTimePair(std::int32_t& day, std::int32_t& ms) const;
  void SetAsDateTime(TDateTime v);
  TDateTime GetAsDateTime() const;
  void SetAsLogical(std::int16_t v) { SetValue(&v, 21); }
  std::int16_t GetAsLogical() const { return get<std::int16_t>(21); }
  void SetAsCurrency(double v) { SetValue(&v, 22); }
  double GetAsCurrency() const { return get<double>(22); }

  void ConvertTo(TVFSBaseFieldType type);
  void SetDataType(TVFSBaseFieldType type);
  void NarrowToAnsi();

  bool IsNumeric() const { return IsNumericBaseType(m_type); }
  bool IsString() const { return IsStringBaseType(m_type); }
  bool IsWideString() const { return IsWideStringBaseType(m_type); }
  bool IsBlob() const { return IsBlobBaseType(m_type); }
  bool IsDateTime() const { return IsDateTimeBaseType(m_type); }
  std::int32_t GetTextLength() const;

  void Negate();
  void Add(const TVFSVariant& other);
  void Multiply(const TVFSVariant& other);
  void Divide(const TVFSVariant& other);

  // Raw: the six results of CompareValueBuffers; folded: NULL sorts first
  // and equals NULL (0 equal, 1 less, 2 greater).
  std::uint8_t Compare(const TVFSVariant& other, bool raw_codes, bool case_insensitive, bool partial) const;

 private:
  template <typename T>
  T get(TVFSBaseFieldType type) const {
    T v{};
    GetValue(&v, type);
    return v;
  }
  void release();
  void take(void* buffer, std::int32_t size, TVFSBaseFieldType type);
  enum class Op { Add, Multiply, Divide };
  void arithmetic(const TVFSVariant& other, Op op);

  TVFSBaseFieldType m_type = 0;
  std::int32_t m_size = 0;
  void* m_data = nullptr;
  bool m_reference = false;
  bool m_null = true;
};

}  // namespace nelvo::sql
