/*
 * Holds one database value in an untyped byte buffer, together with its base type, byte size and
 * NULL flag, and copies, converts, stores, compares and calculates with it. The buffer is either
 * owned, and then freed through the memory manager, or borrowed from a caller or another value,
 * which must outlive its use here. New buffers are mostly filled or checked first and then handed
 * to take(), which frees the old one. Arithmetic brings both sides to a common type, works in an
 * owned buffer and writes the result back over the left value.
 */
#include "sqlbase/variant.h"

#include <cstring>

#include "sqlbase/convert.h"
#include "sqlbase/excepts.h"
#include "sqlbase/memory.h"

namespace nelvo::sql {

namespace {
// A buffer owned until it is handed on; freed on every other path out.
struct Owned {
  void* p = nullptr;
  std::int32_t size = 0;
  // An exception that leaves a destructor ends the program, and this one also runs while another
  // error unwinds, so a failed free is swallowed.
  ~Owned() {
    try {
      MemoryManager().FreeAndNillMem(p);
    } catch (...) {
    }
  }
  // Clearing p is what stops the destructor from freeing the buffer that the caller now owns.
  void* release() {
    void* r = p;
    p = nullptr;
    return r;
  }
};
// Byte strings (23 and 24) are counted with the ANSI texts here, so LoadFromStream demands a
// closing zero byte from them too.
bool is_ansi_layout(TVFSBaseFieldType t) { return t == 1 || t == 3 || t == 23 || t == 24; }
}  // namespace

TVFSVariant::~TVFSVariant() {
  try {
    release();
  } catch (...) {
  }
}

// A borrowed buffer is only forgotten, not freed. Type, size and NULL flag stay as they were, so
// the caller has to set them to match the missing buffer.
void TVFSVariant::release() {
  if (m_data && !m_reference) MemoryManager().FreeAndNillMem(m_data);
  m_data = nullptr;
  m_reference = false;
}

// Takes ownership of buffer. The old buffer is freed first, so whatever is computed from the old
// value must be finished before the call, and buffer must not be the one already held.
void TVFSVariant::take(void* buffer, std::int32_t size, TVFSBaseFieldType type) {
  release();
  m_data = buffer;
  m_size = size;
  m_type = type;
  m_reference = false;
  m_null = false;
}

// The result is a typed NULL: the type survives without data, and a later SetValue converts its
// input to that type.
void TVFSVariant::Clear(TVFSBaseFieldType type) {
  release();
  m_type = type;
  m_size = 0;
  m_null = true;
}

void TVFSVariant::CheckNotNull() const {
  if (IsNull()) Raise(30016, "Value is Null");
}

// With copy the value gets a buffer of its own. Without it, it points into the source's buffer,
// which must then stay alive and in place as long as this value uses it.
void TVFSVariant::Assign(const TVFSVariant& source, bool copy) {
  if (&source == this) return;
  // Equal size is enough for reuse even when the types differ, because the buffer is plain bytes
  // and the type is set along with it. A borrowed buffer is excluded, since writing to it would
  // change somebody else's value.
  if (g_variant_keeps_buffers && copy && m_data && !m_reference && !source.IsNull() && source.m_data &&
      source.m_size == m_size) {
    // The same size into the buffer owned (a parameter bound run after run).
    std::memmove(m_data, source.m_data, static_cast<std::size_t>(m_size));
    m_type = source.m_type;
    m_null = false;
    return;
  }
  Clear(0);
  m_type = source.m_type;
  m_size = source.m_size;
  m_null = source.m_null;
  // A NULL source still passes on its type and size, just no data.
  if (source.IsNull() || !source.m_data) return;
  if (copy) {
    m_data = MemoryManager().GetMem(m_size);
    std::memcpy(m_data, source.m_data, static_cast<std::size_t>(m_size));
  } else {
    m_data = source.m_data;
    m_reference = true;
  }
}

// A copy goes into the owned buffer when the size matches exactly, otherwise into a new one.
// Unlike SetValue, the new type replaces the old one and nothing is converted.
void TVFSVariant::SetData(const void* data, std::int32_t size, bool copy, TVFSBaseFieldType type) {
  if (!copy) {
    Clear(0);
    // The const is cast away only to store the pointer. Code that changes a value in place has to
    // check m_reference first, as Negate and arithmetic do.
    m_data = const_cast<void*>(data);
    m_reference = true;
  } else if (!(m_data && !m_reference && m_size == size)) {
    Clear(0);
    m_data = MemoryManager().GetMem(size);
  }
  if (copy) std::memcpy(m_data, data, static_cast<std::size_t>(size));
  m_type = type;
  m_size = size;
  m_null = false;
}

// Returns false, with the destination untouched, for NULL and for a text of at most one byte,
// which has room for no more than its terminator. A buffer_size of -1 turns the size check off, so
// the caller must then provide m_size bytes.
bool TVFSVariant::WriteToBuffer(void* buffer, std::int32_t buffer_size) const {
  if (IsNull()) return false;
  if (buffer_size != -1 && buffer_size < m_size) Raise(20056, "Buffer size exceeded");
  if (IsStringBaseType(m_type) && m_size <= 1) return false;
  std::memcpy(buffer, m_data, static_cast<std::size_t>(m_size));
  return true;
}

// The order is type, NULL flag, size, data, and a NULL ends after the flag. LoadFromStream reads
// the same order, so the two must change together.
void TVFSVariant::SaveToStream(TStream& stream) const {
  SaveValue<std::uint8_t>(stream, m_type, 10179);
  const bool null = IsNull();
  SaveValue<std::uint8_t>(stream, null ? 0xFF : 0x00, 10180);
  if (null) return;
  SaveValue<std::int32_t>(stream, m_size, 10181);
  SaveDataToStream(m_data, m_size, stream, 10182);
}

// The value is cleared first and take() comes last, so an error on the way leaves a NULL and not a
// half-read value.
void TVFSVariant::LoadFromStream(TStream& stream) {
  Clear(0);
  const auto type = LoadValue<std::uint8_t>(stream, 10183);
  if (type > bft::VarBytes) RaiseFmt(10183, "Invalid data type %d in a stored value", type);
  const auto null = LoadValue<std::uint8_t>(stream, 10184);
  m_type = type;
  if (null) return;
  const auto size = LoadValue<std::int32_t>(stream, 10185);
  // The size comes from the stream, so it is checked against what remains there before memory is
  // requested for it.
  CheckRemaining(stream, size, 10186);
  if (size == 0) return;  // nothing stored: NULL
  // The buffer must have the layout its type promises, or later readers of
  // it (text up to its NUL, a fixed-size number) would read past its end.
  const std::int32_t fixed = GetBaseTypeDataSize(type);
  // Types without a known fixed size report -1 and pass this test; for the others the stored size
  // must match exactly.
  const bool bad_fixed = fixed > 0 && size != fixed;
  // UTF-16 text needs whole two-byte units and at least its terminator, so sizes such as 5 or 0 do
  // not fit. The minimum of 2 also keeps the bytes[size - 2] access below inside the buffer.
  const bool bad_wide = IsWideStringBaseType(type) && (size % 2 != 0 || size < 2);
  if (type == bft::None || bad_fixed || bad_wide) RaiseFmt(10186, "Invalid data size %d of a stored %s value", size, GetBaseTypeName(type));
  Owned buf;
  buf.p = MemoryManager().GetMem(size);
  LoadDataFromStream(buf.p, size, stream, 10186);
  const auto* bytes = static_cast<const unsigned char*>(buf.p);
  if ((is_ansi_layout(type) && bytes[size - 1] != 0) ||
      (IsWideStringBaseType(type) && (bytes[size - 1] != 0 || bytes[size - 2] != 0)))
    RaiseFmt(10186, "Unterminated text in a stored %s value", GetBaseTypeName(type));
  take(buf.release(), size, type);
}

// When false, Assign and the text path of SetValue allocate afresh each time. SetData and the
// fixed-size path of SetValue reuse buffers regardless.
bool g_variant_keeps_buffers = true;

// Type describes the input, not the result: once the value has a type it keeps it and the input is
// converted. Only a value of type None adopts the type of its input. There are two shortcuts that
// overwrite the owned buffer, then the general path with a new one.
void TVFSVariant::SetValue(const void* value, TVFSBaseFieldType type) {
  if (m_data && !m_reference && !IsStringBaseType(m_type) && m_type == type && m_size == GetBaseTypeDataSize(type)) {
    std::memcpy(m_data, value, static_cast<std::size_t>(m_size));
    m_null = false;
    return;
  }
  // A text as long as the one held goes into its buffer (a parameter set
  // row after row); an empty one is NULL, as below.
  if (g_variant_keeps_buffers && m_data && !m_reference && m_type == type && IsStringBaseType(type) && value) {
    const bool wide = IsWideStringBaseType(type);
    // Sizes include the terminator: "abc" takes 4 bytes as ANSI and 8 as UTF-16, so it can
    // overwrite "xyz" of the same type in place.
    const std::size_t size = wide ? (WideLength(static_cast<const char16_t*>(value)) + 1) * 2
                                  : std::strlen(static_cast<const char*>(value)) + 1;
    if (size > (wide ? 2u : 1u) && size == static_cast<std::size_t>(m_size)) {
      std::memcpy(m_data, value, size);
      m_null = false;
      return;
    }
  }
  // The old buffer is gone before value is read, so value must not point into it; arithmetic
  // builds its joined text in a local string for this reason. Being NULL from here on also means
  // that a failing conversion leaves a NULL.
  release();
  m_size = 0;
  m_null = true;
  if (m_type == bft::None) m_type = type;
  if (IsStringBaseType(type)) {
    if (!value) return;
    // An empty text is stored as NULL, whatever type it would have been converted to.
    if (IsWideStringBaseType(type) ? *static_cast<const char16_t*>(value) == 0 : *static_cast<const char*>(value) == 0)
      return;
  }
  void* buffer = nullptr;
  std::int32_t size = 0;
  if (m_type == type) CopyValueToNewBuffer(type, value, buffer, size);
  else buffer = ConvertValue(value, type, size, m_type);
  if (!buffer) return;
  take(buffer, size, m_type);
}

// Raises on NULL, while the two text getters return an empty text. No destination size is passed,
// so the caller must have room for the whole value in the requested type.
void TVFSVariant::GetValue(void* destination, TVFSBaseFieldType type) const {
  CheckNotNull();
  if (type == m_type) {
    WriteToBuffer(destination, -1);
    return;
  }
  Owned r;
  r.p = ConvertValueBuffer(m_data, m_size, m_type, r.size, type);
  std::memcpy(destination, r.p, static_cast<std::size_t>(r.size));
}

ByteString TVFSVariant::GetAsString() const {
  if (IsNull()) return {};
  if (m_type == bft::String || m_type == bft::Char) return static_cast<const char*>(m_data);
  Owned r;
  r.p = ConvertValueBuffer(m_data, m_size, m_type, r.size, bft::String);
  return static_cast<const char*>(r.p);
}

WideString TVFSVariant::GetAsWideString() const {
  if (IsNull()) return {};
  if (IsWideStringBaseType(m_type)) return static_cast<const char16_t*>(m_data);
  Owned r;
  r.p = ConvertValueBuffer(m_data, m_size, m_type, r.size, bft::WideString);
  return static_cast<const char16_t*>(r.p);
}

long double TVFSVariant::GetAsExtended() const {
  // An Extended value fills 10 bytes in a buffer, while a long double may take more in memory.
  // Only those 10 are copied, into a variable zeroed beforehand.
  unsigned char raw[16] = {};
  GetValue(raw, bft::Extended);
  long double v = 0;
  std::memcpy(&v, raw, 10);
  return v;
}

void TVFSVariant::SetAsDateTimePair(std::int32_t day, std::int32_t ms) {
  // The day number comes first and the milliseconds follow at offset 4, the layout that arithmetic
  // relies on for DateTime.
  const std::int32_t pair[2] = {day, ms};
  SetValue(pair, bft::DateTime);
}

void TVFSVariant::GetAsDateTimePair(std::int32_t& day, std::int32_t& ms) const {
  std::int32_t pair[2] = {};
  GetValue(pair, bft::DateTime);
  day = pair[0];
  ms = pair[1];
}

void TVFSVariant::SetAsDateTime(TDateTime v) {
  std::int32_t d, ms;
  // For example, 1.5 becomes day 693595 (1 + 693594) and 43200000 ms, which is noon.
  DateTimeToDateTimePair(v, d, ms);
  SetAsDateTimePair(d, ms);
}

TDateTime TVFSVariant::GetAsDateTime() const {
  std::int32_t d, ms;
  GetAsDateTimePair(d, ms);
  return DateTimePairToDateTime(d, ms);
}

void TVFSVariant::ConvertTo(TVFSBaseFieldType type) {
  if (type == m_type) return;
  if (IsNull()) {
    Clear(type);
    return;
  }
  // Memo data is copied by its size and gets a terminator added, so 5 bytes of memo become a
  // 6-byte String.
  if (m_type == bft::Memo && type == bft::String) {
    auto* out = static_cast<char*>(MemoryManager().GetMem(m_size + 1));
    std::memcpy(out, m_data, static_cast<std::size_t>(m_size));
    out[m_size] = 0;
    take(out, m_size + 1, type);
    return;
  }
  std::int32_t size = 0;
  void* buffer = ConvertValueBuffer(m_data, m_size, m_type, size, type);
  // The conversion reads m_data, so the old buffer can only be replaced once the new one is
  // complete.
  take(buffer, size, type);
}

// Unlike ConvertTo, this does not raise when the value cannot be converted: the value is dropped
// and a NULL of the new type remains.
void TVFSVariant::SetDataType(TVFSBaseFieldType type) {
  if (IsNull()) {
    if (m_data) Clear(type);
    else m_type = type;
    return;
  }
  try {
    ConvertTo(type);
  } catch (...) {
    Clear(type);
  }
}

void TVFSVariant::NarrowToAnsi() {
  if (!IsWideStringBaseType(m_type)) return;
  const WideString text = GetAsWideString();
  const ByteString ansi = wide_to_ansi(text);
  // Only text that survives the round trip unchanged is narrowed; one character lost in ANSI keeps
  // the whole value wide. An empty or NULL text passes and ends as a NULL String.
  if (ansi_to_wide(ansi) != text) return;
  Clear(bft::String);
  if (!ansi.empty()) SetAsString(ansi);
}

// The terminator is not counted: 8 bytes of UTF-16 or 4 bytes of ANSI both give 3. The -1 for NULL
// and non-text also serves Compare as "no limit".
std::int32_t TVFSVariant::GetTextLength() const {
  if (IsNull() || !IsStringBaseType(m_type)) return -1;
  return IsWideStringBaseType(m_type) ? m_size / 2 - 1 : m_size - 1;
}

// --- arithmetic --------------------------------------------------------------

namespace {
template <typename T>
T ld(const void* p) {
  T v;
  // Copying bytes avoids the alignment and aliasing rules that a cast of the untyped buffer would
  // have to meet.
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
void st(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}
long double ld_ext(const void* p) {
  long double v = 0;
  // Reading sizeof(long double) could run past the end of a 10-byte value.
  std::memcpy(&v, p, 10);
  return v;
}
void st_ext(void* p, long double v) { std::memcpy(p, &v, 10); }

// Integers of 32 bits and less are combined in 32 bits and cut to their width.
std::int64_t int_of(const void* p, TVFSBaseFieldType t) {
  // Signed types are sign-extended and unsigned ones zero-extended, so even the largest Cardinal
  // stays positive in 64 bits.
  switch (t) {
    case bft::ShortInt: return ld<std::int8_t>(p);
    case bft::SmallInt: return ld<std::int16_t>(p);
    case bft::Integer: return ld<std::int32_t>(p);
    case bft::LargeInt: return ld<std::int64_t>(p);
    case bft::Byte: return ld<std::uint8_t>(p);
    case bft::Word: return ld<std::uint16_t>(p);
    case bft::Cardinal: return ld<std::uint32_t>(p);
    default: return 0;
  }
}
// Keeps only the low bits, so results wrap: a Byte sum of 300 is stored as 44, and a ShortInt sum
// of 200 reads back as -56.
void store_int(void* p, TVFSBaseFieldType t, std::uint64_t v) {
  switch (t) {
    case bft::ShortInt: case bft::Byte: st(p, static_cast<std::uint8_t>(v)); break;
    case bft::SmallInt: case bft::Word: st(p, static_cast<std::uint16_t>(v)); break;
    case bft::Integer: case bft::Cardinal: st(p, static_cast<std::uint32_t>(v)); break;
    case bft::LargeInt: st(p, v); break;
    default: break;
  }
}
bool is_int(TVFSBaseFieldType t) { return t >= 5 && t <= 11; }
// Currency counts as floating point here, and float_of and store_float treat it as a double.
bool is_float(TVFSBaseFieldType t) { return (t >= 12 && t <= 14) || t == 22; }
long double float_of(const void* p, TVFSBaseFieldType t) {
  switch (t) {
    case bft::Single: return ld<float>(p);
    case bft::Extended: return ld_ext(p);
    default: return ld<double>(p);
  }
}
void store_float(void* p, TVFSBaseFieldType t, long double v) {
  switch (t) {
    case bft::Single: st(p, static_cast<float>(v)); break;
    case bft::Extended: st_ext(p, v); break;
    default: st(p, static_cast<double>(v)); break;
  }
}
// Lets arithmetic report a failed division without choosing an error code; Divide catches it and
// raises 30128.
struct DivisionError {
  const char* what;
};
}  // namespace

void TVFSVariant::Negate() {
  if (IsNull()) return;
  // The result is written in place, so a borrowed value is first replaced by an owned copy.
  // Setting copy.m_data to null afterwards keeps the temporary from freeing the buffer just handed
  // over.
  if (m_reference) {
    TVFSVariant copy;
    copy.Assign(*this, true);
    take(copy.m_data, copy.m_size, copy.m_type);
    copy.m_data = nullptr;
  }
  switch (m_type) {
    case bft::ShortInt: case bft::SmallInt: case bft::Integer: case bft::LargeInt:
    case bft::Byte: case bft::Word: case bft::Cardinal: {
      // Unsigned types are negated as the signed type of their width.
      std::uint64_t raw = 0;
      // Only the bytes of the type's width are read and the rest of raw stays zero. A Byte of 5
      // becomes 251, and a ShortInt of -128 stays -128.
      std::memcpy(&raw, m_data, static_cast<std::size_t>(GetBaseTypeDataSize(m_type)));
      store_int(m_data, m_type, 0ULL - raw);
      break;
    }
    case bft::Single: case bft::Float: case bft::Extended: case bft::Currency:
      store_float(m_data, m_type, -float_of(m_data, m_type));
      break;
    // Subtracting as unsigned avoids signed overflow for the smallest value, which is its own
    // negation.
    case bft::Date: st(m_data, static_cast<std::int32_t>(0U - ld<std::uint32_t>(m_data))); break;
    // True is written as -1, and any nonzero value counts as true.
    case bft::Logical: st(m_data, static_cast<std::int16_t>(ld<std::int16_t>(m_data) == 0 ? -1 : 0)); break;
    default: RaiseFmt(30123, "Cannot invert value with not numeric type '%s'", GetBaseTypeName(m_type));
  }
}

// For text, NULL acts like an empty operand: the other side is kept. For other types, one NULL
// makes the sum NULL.
void TVFSVariant::Add(const TVFSVariant& other) {
  if (other.IsNull()) {
    if (!IsString()) SetNull();
    return;
  }
  if (IsNull()) {
    // Assign brings the other value's type along as well as its data.
    if (IsString()) Assign(other, true);
    return;
  }
  arithmetic(other, Op::Add);
}

// NULL on either side gives NULL, for text as well, unlike Add.
void TVFSVariant::Multiply(const TVFSVariant& other) {
  if (other.IsNull()) {
    SetNull();
    return;
  }
  if (IsNull()) return;
  arithmetic(other, Op::Multiply);
}

void TVFSVariant::Divide(const TVFSVariant& other) {
  if (other.IsNull()) {
    SetNull();
    return;
  }
  if (IsNull()) return;
  try {
    arithmetic(other, Op::Divide);
  } catch (const DivisionError& e) {
    RaiseFmt(30128, "Division error: %s", e.what);
  }
}

// Callers have already dealt with NULL, so both sides hold data.
void TVFSVariant::arithmetic(const TVFSVariant& other, Op op) {
  // Both tables are indexed by the numeric value of Op, so their order must follow that
  // enumeration.
  static constexpr std::int32_t kCodes[] = {30124, 30126, 30127};
  static constexpr const char* kOps[] = {"+", "*", "/"};
  const int k = static_cast<int>(op);
  const TVFSBaseFieldType common = GetPromotedType(m_type, other.m_type, false);
  auto not_numeric = [&] { RaiseFmt(kCodes[k], "Not numeric argument in numeric operator '%s'", kOps[k]); };
  // Text can only be added, which joins it; blobs and byte strings have no operator. The check
  // precedes ConvertTo, so a refused operation leaves the value as it was.
  const bool has_op = common != 0 && !IsBlobBaseType(common) && common != bft::Bytes && common != bft::VarBytes &&
                      (op == Op::Add || !IsStringBaseType(common));
  if (!has_op) not_numeric();
  ConvertTo(common);
  if (m_reference) {
    TVFSVariant copy;
    copy.Assign(*this, true);
    take(copy.m_data, copy.m_size, copy.m_type);
    copy.m_data = nullptr;
  }
  Owned right;
  // Read only after ConvertTo and the copy above, which may have replaced the buffer. If other is
  // this same value, the pointer is then still the current one.
  const void* r = other.m_data;
  if (other.m_type != common) {
    right.p = ConvertValueBuffer(other.m_data, other.m_size, other.m_type, right.size, common);
    r = right.p;
  }
  void* l = m_data;

  if (IsStringBaseType(common)) {
    if (IsWideStringBaseType(common)) {
      // Both texts are joined in a local string because Clear frees the left buffer. If the result
      // is empty, SetValue leaves a NULL of the common type.
      WideString s = static_cast<const char16_t*>(l);
      s += static_cast<const char16_t*>(r);
      Clear(common);
      SetValue(s.c_str(), common);
    } else {
      ByteString s = static_cast<const char*>(l);
      s += static_cast<const char*>(r);
      Clear(common);
      SetValue(s.c_str(), common);
    }
    return;
  }
  if (is_int(common)) {
    const std::int64_t a = int_of(l, common), b = int_of(r, common);
    const bool wide = common == bft::LargeInt;
    const bool is_unsigned = common == bft::Byte || common == bft::Word || common == bft::Cardinal;
    std::uint64_t v = 0;
    switch (op) {
      // Unsigned arithmetic makes overflow wrap instead of being undefined: for Integer,
      // 2147483647 + 1 gives -2147483648.
      case Op::Add: v = wide ? static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b)
                             : static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b); break;
      case Op::Multiply: v = wide ? static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b)
                                  : static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b); break;
      case Op::Divide:
        if (b == 0) throw DivisionError{"Division by zero"};
        if (is_unsigned) v = static_cast<std::uint64_t>(a) / static_cast<std::uint64_t>(b);
        else if (wide && a == INT64_MIN && b == -1) throw DivisionError{"Integer overflow"};
        else v = static_cast<std::uint64_t>(a / b);
        break;
    }
    store_int(l, common, v);
    return;
  }
  if (is_float(common)) {
    const long double a = float_of(l, common), b = float_of(r, common);
    long double v = 0;
    switch (op) {
      case Op::Add: v = a + b; break;
      case Op::Multiply: v = a * b; break;
      case Op::Divide:
        if (b == 0) throw DivisionError{"Floating point division by zero"};
        v = a / b;
        break;
    }
    store_float(l, common, v);
    return;
  }
  auto combine32 = [&](std::int32_t a, std::int32_t b) -> std::int32_t {
    switch (op) {
      case Op::Add: return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
      case Op::Multiply: return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
      case Op::Divide:
        if (b == 0) throw DivisionError{"Division by zero"};
        if (a == INT32_MIN && b == -1) throw DivisionError{"Integer overflow"};
        return a / b;
    }
    return 0;
  };
  switch (common) {
    case bft::Date:
    case bft::Time:
      st(l, combine32(ld<std::int32_t>(l), ld<std::int32_t>(r)));
      return;
    case bft::DateTime: {
      std::int64_t day = combine32(ld<std::int32_t>(l), ld<std::int32_t>(r));
      std::int64_t ms = combine32(ld<std::int32_t>(static_cast<char*>(l) + 4), ld<std::int32_t>(static_cast<const char*>(r) + 4));
      // Full days in the milliseconds are carried over: 50000000 + 50000000 = 100000000 ms becomes
      // one more day and 13600000 ms.
      if (ms > kMSecsPerDay - 1) {
        day += ms / kMSecsPerDay;
        ms %= kMSecsPerDay;
      }
      st(l, static_cast<std::int32_t>(day));
      st(static_cast<char*>(l) + 4, static_cast<std::int32_t>(ms));
      return;
    }
    case bft::Logical:
      st(l, static_cast<std::int16_t>(ld<std::int16_t>(l) | ld<std::int16_t>(r)));
      return;
    default:
      not_numeric();
  }
}

std::uint8_t TVFSVariant::Compare(const TVFSVariant& other, bool raw_codes, bool case_insensitive,
                                  bool partial) const {
  // A partial comparison is limited to the length of other, so "abcdef" matches "abc" on its first
  // 3 characters. If other is NULL or not text, the whole values are compared.
  const std::int32_t count = partial ? other.GetTextLength() : -1;
  const std::uint8_t r = CompareValueBuffers(m_data, other.m_data, m_type, other.m_type, IsNull(), other.IsNull(),
                                             count, case_insensitive);
  // Without raw_codes, results 3, 4 and 5 are folded into 1, 2 and 0, and other codes pass
  // unchanged.
  if (raw_codes) return r;
  switch (r) {
    case 3: return 1;
    case 4: return 2;
    case 5: return 0;
    default: return r;
  }
}

}  // namespace nelvo::sql
