/*
 * Copies one field's value into another, converting between types, and builds unique names by
 * appending fresh GUID text to a prefix. The copy tests type pairs in a fixed order and returns at
 * the first match, so later branches rely on what earlier ones have taken. BLOB branches move raw
 * bytes through the two stream helpers; pairs that match nothing go through a variant.
 */
#include <cstring>

#include "core/util.h"
#include "core/bytes.h"
#include "sqlbase/excepts.h"
#include "sql/vfs_dataset.h"

namespace nelvo::sql {

std::string GenerateUniqueName(const std::string& prefix) {
  const WideString guid = core::tutil::new_guid_text(false);
  std::string text = prefix;
  for (char16_t c : guid) text.push_back(static_cast<char>(c));  // braces, hex digits and hyphens only
  return text;
}

namespace {

ByteString read_all(TField& field) { return field.BlobBytes(); }

void write_all(TField& field, const char* data, std::size_t size) {
  auto stream = field.DataSet().CreateBlobStream(field, bmWrite);
  if (!stream) return;
  std::size_t done = 0;
  while (done < size) {
    // Capping each write at 1 MiB keeps the count within 32 bits. A short write is fine: the loop
    // resumes after the n bytes accepted.
    const auto chunk = static_cast<std::int32_t>(std::min<std::size_t>(size - done, 1 << 20));
    const std::int32_t n = stream->Write(data + done, chunk);
    if (n <= 0) Raise(10146, "Cannot write to stream");
    done += static_cast<std::size_t>(n);
  }
}

// A graphic BLOB's 8-byte header: 16-bit 1, 16-bit 0x0100, then the 32-bit
// size of what follows.
bool has_graphic_header(const ByteString& bytes) {
  if (bytes.size() < 8) return false;
  return core::le16_at(bytes, 0) == 1 && core::le16_at(bytes, 2) == 0x0100 &&
         core::le32_at(bytes, 4) == bytes.size() - 8;
}

bool same_value(const TVFSVariant& a, const TVFSVariant& b) {
  // Two nulls are equal and a null never equals a value, so the byte comparison sees only non-null
  // data.
  if (a.IsNull() || b.IsNull()) return a.IsNull() == b.IsNull();
  return a.DataSize() == b.DataSize() &&
         std::memcmp(a.Data(), b.Data(), static_cast<std::size_t>(a.DataSize())) == 0;
}

}  // namespace

void CopyDataSetFieldValue(TField& source, TField& destination) {
  const TFieldType st = source.DataType();
  const TFieldType dt = destination.DataType();
  if (st == ftVarBytes) {
    TVFSVariant a, b;
    source.GetValue(a);
    destination.GetValue(b);
    if (!same_value(a, b)) destination.SetValue(a);
    return;
  }
  if (st == ftLargeint) {
    if (source.IsNull()) {
      // Clearing keeps a null as null instead of copying a number for it.
      destination.Clear();
    } else if (dt == ftLargeint) {
      destination.SetAsLargeInt(source.AsLargeInt());
    } else {
      TVFSVariant v;
      source.GetValue(v);
      destination.SetValue(v);
    }
    return;
  }
  if (st == ftWideMemo) {
    destination.SetAsWideString(source.AsWideString());
    return;
  }
  if (source.IsBlob() && destination.IsBlob()) {
    // The source is not ftWideMemo here, as that type returned above.
    if (dt == ftWideMemo) {
      destination.SetAsString(source.AsString());
      return;
    }
    const ByteString bytes = read_all(source);
    // A 12-byte value starting 01 00 00 01 04 00 00 00 has a matching header, so only its last 4
    // bytes are copied.
    const std::size_t start = has_graphic_header(bytes) ? 8 : 0;
    write_all(destination, bytes.data() + start, bytes.size() - start);
    return;
  }
  if (st == ftWideString && destination.IsBlob()) {
    const WideString text = source.AsWideString();
    write_all(destination, reinterpret_cast<const char*>(text.data()), text.size() * 2);
    return;
  }
  if (dt == ftWideString && source.IsBlob()) {
    const ByteString bytes = read_all(source);
    // Bytes are taken as 16-bit units, so an odd last byte is dropped: 7 bytes give 3 characters.
    destination.SetAsWideString(WideString(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2));
    return;
  }
  if (dt == ftLargeint) {
    if (source.IsNull()) destination.Clear();
    else destination.SetAsLargeInt(static_cast<std::int64_t>(source.AsInteger()));
    return;
  }
  TVFSVariant v;
  source.GetValue(v);
  destination.SetValue(v);
}

}  // namespace nelvo::sql
