/*
 * Converts strings between raw bytes and text encodings through a table of format objects looked
 * up by numeric id. FormatTextToBytes and BytesToFormatText are the checked entry points: they
 * settle the length, find the format, ask its Accepts, then call its conversion method. The table
 * g_formats is shared by registration and lookup, so string_formats_unit_initialize has to run
 * before a non-empty conversion can find a format. Base64 decoding is done here, while encoding
 * goes to core::base64.
 */
#include "vfs/formats.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/base64.h"

namespace nelvo::vfs {

namespace {

// Filled at start-up, read afterwards.
std::unique_ptr<std::vector<const TStringFormat*>> g_formats;

constexpr std::string_view kMime64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

// A negative length means the text ends at its first zero byte, so data that may contain zeros
// needs an explicit length. Null counts as empty whatever length was passed.
std::int64_t text_length(const char* text, std::int64_t length) {
  if (text == nullptr) return 0;
  return length < 0 ? static_cast<std::int64_t>(std::strlen(text)) : length;
}

// Empty input passes. The length must already be resolved by text_length, because a negative one
// would skip the loop and pass too.
bool all_in(std::string_view alphabet, const char* input, std::int64_t length) {
  for (std::int64_t i = 0; i < length; ++i) {
    if (alphabet.find(input[i]) == std::string_view::npos) return false;
  }
  return true;
}

// Returns the 6-bit value, 64 for padding and -1 for a foreign character. The decoder relies on 64
// lying outside the digit range 0 to 63.
int mime64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return 64;
  return -1;
}

}  // namespace

// The table stores the addresses of these objects without owning them; their static lifetime keeps
// the pointers usable.
const TStringFormat kStringFormat;
const TStringFormat_HEX kStringFormat_HEX;
const TStringFormat_HEXL kStringFormat_HEXL;
const TStringFormat_MIME64 kStringFormat_MIME64;
const TStringFormat_UU kStringFormat_UU;
const TStringFormat_XX kStringFormat_XX;

std::string TStringFormat::TextToBytes(const char* text, std::int64_t length) const {
  return std::string(text ? text : "", static_cast<std::size_t>(text_length(text, length)));
}

std::string TStringFormat::BytesToText(const char* bytes, std::int64_t length) const {
  return std::string(bytes ? bytes : "", static_cast<std::size_t>(text_length(bytes, length)));
}

// The part after the first underscore is used in error messages: TStringFormat_MIME64 gives
// MIME64. A name with no underscore is returned whole.
std::string TStringFormat::DisplayName() const {
  const std::string_view name = ClassName();
  if (name == "TStringFormat") return "copy Input to Output";
  const auto cut = name.find('_');
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

bool TStringFormat::Accepts(const char*, std::int64_t, bool) const { return true; }

// Formats without an alphabet refuse every non-empty conversion through it.
std::string TStringFormat_HEX::TextToBytes(const char* text, std::int64_t length) const {
  if (text_length(text, length) == 0) return {};
  Alphabet();
  return {};
}

std::string TStringFormat_HEX::BytesToText(const char* bytes, std::int64_t length) const {
  if (text_length(bytes, length) == 0) return {};
  Alphabet();
  return {};
}

bool TStringFormat_HEX::Accepts(const char* input, std::int64_t length, bool to_bytes) const {
  // Any bytes may be encoded; only decoding is limited to the alphabet.
  if (!to_bytes) return true;
  return all_in(Alphabet(), input, text_length(input, length));
}

std::string_view TStringFormat_HEX::Alphabet() const { throw std::runtime_error("Not Implemented 2"); }
std::string_view TStringFormat_HEXL::Alphabet() const { throw std::runtime_error("Not implemented 3"); }
std::string_view TStringFormat_MIME64::Alphabet() const { return kMime64Alphabet; }

std::string TStringFormat_UU::TextToBytes(const char* text, std::int64_t length) const {
  if (text_length(text, length) == 0) return {};
  Alphabet();
  return {};
}

std::string TStringFormat_UU::BytesToText(const char* bytes, std::int64_t length) const {
  if (text_length(bytes, length) == 0) return {};
  Alphabet();
  return {};
}

bool TStringFormat_UU::Accepts(const char* input, std::int64_t length, bool to_bytes) const {
  if (!to_bytes) return true;
  return all_in(Alphabet(), input, text_length(input, length));
}

std::string_view TStringFormat_UU::Alphabet() const { throw std::runtime_error("Not implemented 5"); }
std::string_view TStringFormat_XX::Alphabet() const { throw std::runtime_error("Not implemented 6"); }

std::string TStringFormat_MIME64::BytesToText(const char* bytes, std::int64_t length) const {
  // A null pointer becomes length 0 here, so the view below is empty.
  length = text_length(bytes, length);
  return core::base64(std::string_view(bytes, static_cast<std::size_t>(length)));
}

// Text outside the alphabet is refused here as well, not only by
// FormatTextToBytes, so that no caller decodes garbage silently.
std::string TStringFormat_MIME64::TextToBytes(const char* text, std::int64_t length) const {
  length = text_length(text, length);
  if (length == 0) return {};
  if (!all_in(kMime64Alphabet, text, length)) {
    throw EStringFormat(fmt::format("Input is not an valid {} Format.", DisplayName()));
  }
  // Rounds up to whole groups of four, so missing padding is treated like written padding: 5
  // characters give 8 positions and at most 6 bytes.
  const std::int64_t padded = (length + 3) / 4 * 4;
  std::int64_t due = 3 * padded / 4;
  std::string out(static_cast<std::size_t>(due), '\0');
  std::int64_t produced = 0;
  for (std::int64_t g = 0; g < padded && produced < due; g += 4) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      // The alphabet check above rules out -1, which would set every bit of v. Each padding or
      // missing position takes one byte off due: "QUI" and "QUI=" both go from 3 to 2 and decode
      // to "AB".
      const int d = g + k < length ? mime64_digit(text[g + k]) : 64;
      if (d == 64) --due;
      v = (v << 6) | std::uint32_t(d == 64 ? 0 : d);
    }
    // Padding can push due below produced, as in "AAAA====" where the second group leaves 2 due
    // after 3 written; the lower bound turns that into no output.
    const std::int64_t n = std::clamp<std::int64_t>(due - produced, 0, 3);
    for (std::int64_t k = 0; k < n; ++k) out[static_cast<std::size_t>(produced + k)] = char(v >> (16 - 8 * k));
    produced += n;
  }
  out.resize(static_cast<std::size_t>(produced));
  return out;
}

void RegisterStringFormats(const std::vector<const TStringFormat*>& classes) {
  if (!g_formats) g_formats = std::make_unique<std::vector<const TStringFormat*>>();
  for (const TStringFormat* cls : classes) {
    // Id -1 cannot be registered because FindStringFormat reads it as a request for the default.
    if (cls == nullptr || cls->FormatId() == -1) continue;
    auto it = std::find_if(g_formats->begin(), g_formats->end(),
                           [&](const TStringFormat* c) { return c->FormatId() == cls->FormatId(); });
    // The last registration of an id wins and keeps the earlier entry's position, so ids stay
    // unique in the table.
    if (it != g_formats->end()) *it = cls;
    else g_formats->push_back(cls);
  }
}

const TStringFormat* FindStringFormat(int id) {
  if (id == -1) id = DefaultFormatId;
  // Before initialization and after finalization there is no table, and every lookup gives null.
  if (!g_formats) return nullptr;
  for (const TStringFormat* c : *g_formats) {
    if (c->FormatId() == id) return c;
  }
  return nullptr;
}

std::vector<const TStringFormat*> RegisteredStringFormats() {
  // The caller gets a copy of the list, so later registrations do not change it.
  return g_formats ? *g_formats : std::vector<const TStringFormat*>{};
}

std::string FormatTextToBytes(const char* text, std::int64_t length, int id) {
  length = text_length(text, length);
  // This precedes the lookup, so empty input with an unknown id returns empty instead of throwing.
  // Id 0 yields an empty result whatever the input.
  if (text == nullptr || id == 0 || length == 0) return {};
  const TStringFormat* cls = FindStringFormat(id);
  if (cls == nullptr) throw EStringFormat(fmt::format("String Format \"{}\" not exists.", id));
  if (!cls->Accepts(text, length, true)) {
    throw EStringFormat(fmt::format("Input is not an valid {} Format.", cls->DisplayName()));
  }
  return cls->TextToBytes(text, length);
}

std::string BytesToFormatText(const char* bytes, std::int64_t length, int id) {
  length = text_length(bytes, length);
  if (bytes == nullptr || id == 0 || length == 0) return {};
  const TStringFormat* cls = FindStringFormat(id);
  if (cls == nullptr) throw EStringFormat(fmt::format("String Format \"{}\" not exists.", id));
  if (!cls->Accepts(bytes, length, false)) {
    throw EStringFormat(fmt::format("Input can not be convert to {} Format.", cls->DisplayName()));
  }
  return cls->BytesToText(bytes, length);
}

void string_formats_unit_initialize() {
  RegisterStringFormats({&kStringFormat, &kStringFormat_HEX, &kStringFormat_HEXL, &kStringFormat_MIME64,
                         &kStringFormat_UU, &kStringFormat_XX});
}

// Frees only the table, not the format objects. A later initialize call builds it again.
void string_formats_unit_finalize() { g_formats.reset(); }

}  // namespace nelvo::vfs
