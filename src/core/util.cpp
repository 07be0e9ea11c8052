/*
 * Converts, hashes, cleans and formats small values, and deletes folder trees. Methods return a
 * new value, except the few that edit a text passed by reference. Malformed input usually gives a
 * neutral result such as 0, an empty text or a table's default, while a missing digest or random
 * source and an unknown platform code throw. The date and duration conversions share one rounding
 * step and one reduction to 32 bits. Folder deletion runs from delete_folder() through
 * remove_tree_at() into a recursive walk over directory descriptors. No method here touches the
 * two globals defined below.
 */
#include "core/util.h"

#include "core/bytes.h"
#include "core/base64.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/dcfmtsym.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <fmt/format.h>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/clock.h"
#include "platform/digest.h"

namespace nelvo::core {

tutil* g_util = nullptr;
WideString local_catalogue_path;

namespace {

// Upper case, indexed by one nibble. The hex texts, the CRC text and the GUID text all draw on it,
// so a change of case would change each of them.
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Plain range checks keep the answer independent of the locale, and bytes from 0x80 up belong to
// none of these classes.
bool is_upper_ascii(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower_ascii(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool is_digit_ascii(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_letter_ascii(unsigned char c) { return is_upper_ascii(c) || is_lower_ascii(c); }

// Folds the bytes into one 32-bit word by XOR, four to a round, then multiplies modulo 2^32 and
// keeps the top 16 bits. For "abcde" the fifth byte lands on the first: 0x61 ^ 0x65 = 0x04, so x
// is 0x64636204 before the multiplication. Empty input gives 0.
std::uint16_t qrp_hash(const unsigned char* p, std::size_t n, bool lower) {
  std::uint32_t x = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t b = p[i];
    // Only A-Z are folded; bytes of accented letters hash as they are, so their upper and lower
    // case forms differ.
    if (lower && is_upper_ascii(static_cast<unsigned char>(b))) b += 32;
    x ^= b << (8 * (i % 4));
  }
  return static_cast<std::uint16_t>((x * 0x4F1BBCDCu) >> 16);
}

// Reads the text as unsigned bytes, so 0xE9 is 233 and not a negative char. The pointer holds only
// as long as the text lives unchanged.
const unsigned char* bytes_of(const ByteString& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Hex digit value, or -1 for anything else.
int hex_value(unsigned char c) {
  if (is_digit_ascii(c)) return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Rounds to the nearest integer, halves to even, whatever the FPU mode.
double round_half_even(double x) {
  double r = std::round(x);  // halves away from zero
  // A half is exact in binary, so the comparison is reliable. Halving, rounding and doubling lands
  // on the even neighbour: 2.5 gives round(1.25) * 2 = 2, and 3.5 gives round(1.75) * 2 = 4.
  if (std::fabs(x - std::trunc(x)) == 0.5) r = 2.0 * std::round(x / 2.0);
  return r;
}

// The low 32 bits of an integral double, as the integer conversion of the
// original arithmetic keeps them; 0 for a value that is not finite.
std::uint32_t low32(double integral) {
  if (!std::isfinite(integral)) return 0;
  constexpr double k2pow32 = 4294967296.0;
  double m = std::fmod(integral, k2pow32);
  // fmod keeps the sign of its first argument, so a negative value is moved up into range: -1
  // becomes 4294967295, the same bits as a 32-bit -1. Without this the cast of a negative double
  // to unsigned would be undefined.
  if (m < 0) m += k2pow32;
  return static_cast<std::uint32_t>(m);
}

// Replaces every non-overlapping occurrence of `from`, left to right, once.
ByteString replace_all_once(const ByteString& text, std::string_view from, std::string_view to) {
  ByteString out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(from, pos);
    if (hit == ByteString::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos);
  return out;
}

// The predicate gets each byte as unsigned, so it can compare with values from 0x80 up. The order
// of the kept bytes stays.
ByteString remove_bytes_if(const ByteString& text, auto pred) {
  ByteString out;
  out.reserve(text.size());
  for (char c : text) {
    if (!pred(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out;
}

// The user's locale for numbers, always with Latin digits.
icu::Locale number_locale() {
  icu::Locale loc = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  loc.setKeywordValue("numbers", "latn", status);
  return loc;
}

// The length is passed because ICU does not promise a terminating zero in this buffer.
WideString to_wide(const icu::UnicodeString& s) {
  return WideString(reinterpret_cast<const char16_t*>(s.getBuffer()),
                    static_cast<std::size_t>(s.length()));
}

// --- Search-text helpers ---------------------------------------------------

// Codes 0-127: "&" and "'" and digits stay, letters go to lower case,
// everything else becomes a blank.
constexpr std::array<char, 128> make_search_map() {
  std::array<char, 128> m{};
  for (int c = 0; c < 128; ++c) {
    char v = ' ';
    if (c == '&' || c == '\'' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      v = static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      v = static_cast<char>(c + 32);
    }
    m[c] = v;
  }
  return m;
}
constexpr auto kSearchMap = make_search_map();

// The characters a keyword may start and end with. Upper-case letters are not among them, so
// first_keyword() expects text that is already lower case.
bool in_keyword_alphabet(unsigned char c) {
  return is_digit_ascii(c) || is_lower_ascii(c) || c == '\'' || c == '&';
}

// The bytes that end a keyword. This is not the complement of in_keyword_alphabet(): "-", "!" and
// bytes from 0x80 up are in neither set, so they may stand inside a word but cannot begin or end
// one.
bool is_keyword_separator(unsigned char c) {
  if (c < 32) return true;
  switch (c) {
    case ' ': case '"': case '\\': case '`': case '(': case ')': case '*': case '+':
    case ',': case '.': case '/': case ':': case ';': case '<': case '=': case '>':
    case '?': case '[': case ']': case '_':
      return true;
    default:
      return false;
  }
}

constexpr std::size_t kMaxKeywordBytes = 120;

// --- Path helpers ----------------------------------------------------------

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

// The path with one trailing separator dropped, unless it is a separator alone.
WideString drop_trailing_separator(const WideString& path) {
  if (path.size() > 1 && is_separator(path.back())) return path.substr(0, path.size() - 1);
  return path;
}

// How deep remove_tree_at goes. Each level holds one descriptor open, so
// this also bounds the descriptors a walk uses.
constexpr int kMaxTreeDepth = 128;

// Empties the folder `name` below parent_fd and then removes it. Working from open descriptors
// instead of path texts means that renaming a parent during the walk cannot redirect it. True
// means the entry is gone, also when it was gone already; one entry left anywhere below makes
// every level above return false and stay.
bool remove_tree_below(int parent_fd, const char* name, const TreeEntryFilter& keep, int depth) {
  if (depth >= kMaxTreeDepth) return false;
  // O_NOFOLLOW makes the open fail on a symbolic link, so the walk never enters the folder a link
  // points to.
  int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link or a file where a folder was: remove the entry itself.
    if (errno == ELOOP || errno == ENOTDIR) return ::unlinkat(parent_fd, name, 0) == 0;
    // An entry that has vanished in the meantime counts as removed; any other error, such as a
    // refused permission, is a failure.
    return errno == ENOENT;
  }
  // The counterpart of resetting the folder's attributes: make sure its
  // owner may change it, so a read-only folder can still be emptied.
  struct stat st {};
  // Only missing owner bits are added and the other mode bits are kept. The result of the change
  // is ignored, because a folder that stays locked shows up when its entries cannot be removed.
  if (::fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) {
    ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
  }
  // On success the stream owns fd and closedir() closes it; only on failure must fd be closed
  // here.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return false;
  }
  // The names are collected before anything is deleted, since POSIX leaves open what readdir()
  // returns for entries removed during the scan.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  const int dfd = ::dirfd(dir);
  bool all = true;
  for (const auto& n : names) {
    struct stat s {};
    // The entry is examined without following links, so a link to a folder is unlinked like a
    // file.
    if (::fstatat(dfd, n.c_str(), &s, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(s.st_mode)) {
      // The recursive call stands to the left of && so that it runs even after an earlier failure;
      // the other way round, the first failure would skip all later subfolders.
      all = remove_tree_below(dfd, n.c_str(), keep, depth + 1) && all;
    } else if (keep && keep(dfd, n.c_str())) {
      // A kept entry counts as not removed, which is what stops the removal of its folder. The
      // filter is asked about entries that are not folders, and an empty filter keeps nothing.
      all = false;
    } else if (::unlinkat(dfd, n.c_str(), 0) != 0 && errno != ENOENT) {
      all = false;
    }
  }
  ::closedir(dir);
  // The folder itself is removed only when everything in it went. If another process adds an entry
  // in between, the call fails and the result is false.
  return all && (::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT);
}

}  // namespace

bool remove_tree_at(int parent_fd, const char* name, const TreeEntryFilter& keep) {
  return remove_tree_below(parent_fd, name, keep, 0);
}

// ===========================================================================
// Hashes and digests
// ===========================================================================

std::uint32_t tutil::crc32_text(const ByteString& text) {
  // zlib computes exactly the standard CRC-32, several times faster than a
  // byte-wise table.
  return static_cast<std::uint32_t>(
      ::crc32_z(0, reinterpret_cast<const Bytef*>(text.data()), text.size()));
}

// Takes the low byte of each UTF-16 unit, so the text is not encoded first: U+0141 counts as byte
// 0x41, the same as "A".
ByteString tutil::crc32_hex(const WideString& text) {
  ByteString low;
  low.reserve(text.size());
  for (char16_t c : text) low.push_back(static_cast<char>(c & 0xFF));
  return hex32(crc32_text(low));
}

// Fills the four places from the right, lowest nibble first, so leading zeros stay: 0x1F gives
// "001F".
ByteString tutil::hex16(std::uint16_t value) {
  ByteString out(4, '0');
  for (int i = 3; i >= 0; --i) {
    out[i] = kHexDigits[value & 0xF];
    value >>= 4;
  }
  return out;
}

ByteString tutil::hex32(std::uint32_t value) {
  return hex16(static_cast<std::uint16_t>(value >> 16)) + hex16(static_cast<std::uint16_t>(value));
}

// Mixes the bits by shifts and XOR, with unsigned arithmetic that wraps modulo 2^32. The steps
// depend on each other's results and cannot be reordered. An input of 0 gives 0x00C1800C.
std::uint32_t tutil::mix32(std::uint32_t v) {
  std::uint32_t x = ~v + (v >> 23);
  x ^= x << 22;
  x ^= x >> 7;
  x ^= x << 2;
  return x ^ (x >> 20);
}

// Folds ASCII case, so "Rock" and "rock" share a hash; keyword_hash_exact() keeps them apart.
std::uint16_t tutil::keyword_hash(const ByteString& text) {
  return qrp_hash(bytes_of(text), text.size(), true);
}

std::uint16_t tutil::keyword_hash_exact(const ByteString& text) {
  return qrp_hash(bytes_of(text), text.size(), false);
}

std::uint16_t tutil::keyword_hash_buffer(const void* bytes, int length) {
  // Only the low 8 bits of the length count: 300 hashes the first 44 bytes, and 256 gives 0 like
  // an empty buffer.
  const auto n = static_cast<std::uint8_t>(length);
  if (n == 0 || bytes == nullptr) return 0;
  return qrp_hash(static_cast<const unsigned char*>(bytes), n, false);
}

std::uint16_t tutil::quick_text_key(const ByteString& text, bool lower) {
  // This test also covers the empty text, for which back() would be undefined.
  if (text.size() % 65536 == 0) return 0;
  unsigned char last = static_cast<unsigned char>(text.back());
  if (lower && is_upper_ascii(last)) last += 32;
  // The length modulo 256 goes into the high byte and the last character into the low one: "day"
  // gives 3 * 256 + 121 = 889. Texts that agree in both share a key, so equal keys do not prove
  // equal texts.
  return static_cast<std::uint16_t>((text.size() % 256) * 256 + last);
}

// Adds the first eight bytes and ignores the rest. The sum is at most 8 * 255 = 2040, so narrowing
// it loses nothing; shorter input gives 0.
std::uint16_t tutil::hash_sum16(const ByteString& bytes) {
  if (bytes.size() < 8) return 0;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 8; ++i) sum += static_cast<unsigned char>(bytes[i]);
  return static_cast<std::uint16_t>(sum);
}

// Plain SHA-1 (FIPS 180-4) from the platform's digests: the peer-crypto
// library, with the system's own SHA-1, sits above core, and the digests are
// the same bytes.
ByteString tutil::sha1_bytes(const ByteString& bytes) {
  auto sha1 = platform::digest("SHA1", bytes);
  // A missing digest throws, so a caller cannot mistake an empty text for a hash.
  if (!sha1) throw std::runtime_error("SHA-1 is not available: " + sha1.error().message);
  return std::move(*sha1);
}

// ===========================================================================
// Integer packing
// ===========================================================================

ByteString tutil::u16_to_bytes(std::uint16_t value) {
  ByteString out;
  put_le16(out, value);
  return out;
}
ByteString tutil::u32_to_bytes(std::uint32_t value) {
  ByteString out;
  put_le32(out, value);
  return out;
}
ByteString tutil::u64_to_bytes(std::uint64_t value) {
  ByteString out;
  put_le64(out, value);
  return out;
}
std::uint16_t tutil::bytes_to_u16(const ByteString& bytes) { return le16_at(bytes, 0); }
std::uint32_t tutil::bytes_to_u32(const ByteString& bytes) { return le32_at(bytes, 0); }
std::uint64_t tutil::bytes_to_u64(const ByteString& bytes) { return le64_at(bytes, 0); }
std::uint16_t tutil::swap16(std::uint16_t value) { return __builtin_bswap16(value); }
std::uint32_t tutil::swap32(std::uint32_t value) { return __builtin_bswap32(value); }
std::uint64_t tutil::swap64(std::uint64_t value) { return __builtin_bswap64(value); }

ByteString tutil::reverse_bytes(const ByteString& bytes) {
  return ByteString(bytes.rbegin(), bytes.rend());
}

// The length comes from the span, so zero bytes are copied like any others.
ByteString tutil::bytes_to_string(std::span<const std::uint8_t> bytes) {
  return ByteString(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// ===========================================================================
// Hex and encodings
// ===========================================================================

ByteString tutil::bytes_to_hex(const ByteString& bytes) {
  ByteString out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xF]);
  }
  return out;
}

// Reads two digits at a time. A last single digit is dropped, and a pair with a character that is
// not hex becomes byte 0: "41G02" gives 41 00.
ByteString tutil::hex_to_bytes(const ByteString& hex) {
  ByteString out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(hex_to_int(hex.substr(i, 2)) & 0xFF));
  }
  return out;
}

// Leading zeros are allowed at any length, but a value above 32 bits or a foreign character gives
// 0, the same as a real zero. Eight digits can set the sign bit: "FFFFFFFF" gives -1.
std::int32_t tutil::hex_to_int(const ByteString& text) {
  if (text.empty()) return 0;
  std::uint64_t v = 0;
  for (unsigned char c : text) {
    const int d = hex_value(c);
    if (d < 0) return 0;
    v = (v << 4) | static_cast<std::uint64_t>(d);
    // Testing after each digit keeps v below 2^32 before the next shift, so the 64-bit value
    // cannot overflow however long the text is.
    if (v > 0xFFFFFFFFull) return 0;
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

// Breaks the base64 text into lines of 64 characters with CR LF between them and none after the
// last, then turns each "/" into a blank. A reader has to undo both steps to get plain base64
// back.
ByteString tutil::base64_no_slash(const ByteString& bytes) {
  const ByteString plain = base64(bytes);
  ByteString out;
  out.reserve(plain.size() + plain.size() / 32);
  for (std::size_t k = 0; k < plain.size(); k += 64) {
    if (k > 0) out += "\r\n";
    out.append(plain, k, 64);
  }
  for (auto& c : out) {
    if (c == '/') c = ' ';
  }
  return out;
}

WideString tutil::new_guid_text(bool bare) {
  std::array<unsigned char, 16> g{};
  std::size_t got = 0;
  // getrandom() may return fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from where it stopped.
  while (got < g.size()) {
    const ssize_t r = ::getrandom(g.data() + got, g.size() - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      // No getrandom (an old kernel or a filter): OpenSSL's generator, seeded
      // by the system. A GUID is never made from weaker bytes.
      if (RAND_bytes(g.data(), static_cast<int>(g.size())) != 1) {
        throw std::runtime_error("no source of random bytes");
      }
      break;
    }
  }
  // Must come after all 16 bytes are filled, since a later fill would overwrite these fixed bits.
  g[6] = static_cast<unsigned char>((g[6] & 0x0F) | 0x40);  // version 4: random
  g[8] = static_cast<unsigned char>((g[8] & 0x3F) | 0x80);  // RFC 4122 variant
  WideString out;
  if (!bare) out.push_back(u'{');
  for (std::size_t i = 0; i < g.size(); ++i) {
    // The dashes fall after bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits.
    // With braces and dashes the text has 38 characters; the bare form has 32.
    if (!bare && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back(u'-');
    out.push_back(static_cast<char16_t>(kHexDigits[g[i] >> 4]));
    out.push_back(static_cast<char16_t>(kHexDigits[g[i] & 0xF]));
  }
  if (!bare) out.push_back(u'}');
  return out;
}

// ===========================================================================
// Text operations
// ===========================================================================

void tutil::drop_chars(int count, WideString& text) {
  // A count larger than the text leaves it unchanged instead of emptying it; a count equal to its
  // length empties it. The sign is tested first, because a negative count would turn into a huge
  // size in the comparison.
  if (count <= 0 || text.size() < static_cast<std::size_t>(count)) return;
  text.erase(0, static_cast<std::size_t>(count));
}

void tutil::drop_bytes(int count, ByteString& text) {
  if (count <= 0 || text.size() < static_cast<std::size_t>(count)) return;
  text.erase(0, static_cast<std::size_t>(count));
}

namespace {
// Returns the part before the first `ch` and leaves the part after it in
// `source`; without `ch` the whole text goes out and `source` is emptied.
template <typename Text>
Text cut_at(typename Text::value_type ch, Text& source) {
  // "a/b/c" cut at "/" returns "a" and leaves "b/c", so repeated calls walk through the fields. A
  // separator at the end leaves an empty source, just as a missing one does, so a last empty field
  // cannot be told from the end.
  const std::size_t at = source.find(ch);
  Text head;
  if (at == Text::npos) {
    head.swap(source);
    return head;
  }
  head = source.substr(0, at);
  source.erase(0, at + 1);
  return head;
}
}  // namespace

WideString tutil::cut_at_char(char16_t ch, WideString& source) { return cut_at(ch, source); }

ByteString tutil::cut_at_char_ansi(char ch, ByteString& source) { return cut_at(ch, source); }

// Drops everything from "<" to the next ">" without looking at tag names or quotes: "a<b>c" gives
// "ac". A "<" that is never closed drops the rest of the text, and a ">" outside a tag is dropped
// too.
WideString tutil::strip_tags(const WideString& text) {
  WideString out;
  out.reserve(text.size());
  bool in_tag = false;
  for (char16_t c : text) {
    if (in_tag) {
      if (c == u'>') in_tag = false;
    } else if (c == u'<') {
      in_tag = true;
    } else if (c != u'>') {
      out.push_back(c);
    }
  }
  return out;
}

ByteString tutil::strip_quotes(const ByteString& text) {
  return remove_bytes_if(text, [](unsigned char c) { return c == '"' || c == '\''; });
}

WideString tutil::bool_to_text(bool value) { return value ? u"true" : u"false"; }

// The match is exact, so "True" and "1" are false.
bool tutil::text_to_bool(const WideString& text) { return text == u"true"; }

ByteString tutil::from_first_digit(const ByteString& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_digit_ascii(static_cast<unsigned char>(text[i]))) return text.substr(i);
  }
  return ByteString();
}

// Each character is replaced by one blank, so the length and all positions stay the same.
WideString tutil::brackets_to_spaces(const WideString& text) {
  WideString out = text;
  for (auto& c : out) {
    switch (c) {
      case u'(': case u')': case u'{': case u'}': case u'[': case u']':
      case u'"': case u'\'': case u'_':
        c = u' ';
        break;
      default:
        break;
    }
  }
  return out;
}

ByteString tutil::format_thousands(std::int64_t value) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> nf(icu::NumberFormat::createInstance(number_locale(), status));
  // Without a usable ICU formatter the plain digits are returned, without grouping signs.
  if (U_FAILURE(status) || !nf) return fmt::format("{}", value);
  nf->setGroupingUsed(true);
  nf->setMaximumFractionDigits(0);
  icu::UnicodeString formatted;
  nf->format(static_cast<int64_t>(value), formatted);
  std::string utf8;
  formatted.toUTF8String(utf8);
  return utf8;
}

// Replaces each of these characters by "_", so the length stays. All are ASCII, so the bytes of a
// multi-byte UTF-8 character are never hit. An empty text stays empty.
ByteString tutil::safe_file_name(const ByteString& text) {
  ByteString out = text;
  for (auto& c : out) {
    switch (c) {
      case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

// Matches with case and anywhere in the text: "Track 01" gives " 01" with its blank, and "Tracks"
// gives "s".
ByteString tutil::remove_track_word(const ByteString& text) {
  return replace_all_once(text, "Track", "");
}

// Changes only an ASCII letter in first place; the rest of the text keeps its case.
ByteString tutil::capitalize(const ByteString& text) {
  ByteString out = text;
  if (!out.empty() && is_lower_ascii(static_cast<unsigned char>(out[0]))) out[0] -= 32;
  return out;
}

// Handles these two entities and leaves others such as "&lt;" alone. Because "&apos;" goes first,
// "&amp;apos;" ends as "&apos;" and not as a quote.
ByteString tutil::xml_unescape(const ByteString& text) {
  // Replacing "&apos;" by "'" never forms a new "&apos;", so one pass gives
  // what repeating until none is left gives.
  const ByteString step1 = replace_all_once(text, "&apos;", "'");
  // "&amp;" -> "&" repeated until none is left: the "&" a replacement leaves
  // may start a new "&amp;" with what follows, never with what precedes, so
  // reducing at the tail of the output as it grows reaches the same text in
  // linear time.
  static constexpr std::string_view kAmp = "&amp;";
  ByteString out;
  out.reserve(step1.size());
  for (char c : step1) {
    out.push_back(c);
    if (c == ';' && out.size() >= kAmp.size() &&
        std::string_view(out).substr(out.size() - kAmp.size()) == kAmp) {
      // Cuts four of the five bytes and so leaves the "&" as the new tail. With "&amp;amp;" that
      // "&" and the following "amp;" form the entity again, and the result is a single "&".
      out.resize(out.size() - (kAmp.size() - 1));
    }
  }
  return out;
}

ByteString tutil::reject_web_address(const ByteString& text) {
  if (text.find("www.") != ByteString::npos || text.find(".com") != ByteString::npos) {
    return ByteString();
  }
  return text;
}

// Also removes zero bytes.
ByteString tutil::strip_at_signs(const ByteString& text) {
  return remove_bytes_if(text, [](unsigned char c) { return c == '@' || c == 0; });
}

bool tutil::is_alnum(char byte) {
  const auto c = static_cast<unsigned char>(byte);
  return is_digit_ascii(c) || is_letter_ascii(c);
}

ByteString tutil::leading_letters(const ByteString& text) {
  std::size_t n = 0;
  while (n < text.size() && is_letter_ascii(static_cast<unsigned char>(text[n]))) ++n;
  return text.substr(0, n);
}

// When neither a blank nor a slash occurs, find_first_of() gives npos and substr() returns the
// whole text. A text that begins with one of them gives an empty word.
ByteString tutil::first_word(const ByteString& text) {
  return text.substr(0, text.find_first_of(" /"));
}

WideString tutil::group_by_four(const WideString& text) {
  WideString out;
  out.reserve(text.size() + text.size() / 4);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The blank is written before a character, so none follows the last group: eight characters
    // give two groups and one blank.
    if (i > 0 && i % 4 == 0) out.push_back(u' ');
    out.push_back(text[i]);
  }
  return out;
}

WideString tutil::truncate10(const WideString& text) { return text.substr(0, 10); }

// Maps ASCII through kSearchMap and keeps other characters as they are, without changing their
// case. "  Rock & Roll! " becomes "rock & roll": the "!" turns into a blank and merges with the
// one after it.
ByteString tutil::normalize_search_text(const WideString& text) {
  WideString out;
  out.reserve(text.size());
  for (char16_t c : text) {
    const char16_t m = c < 128 ? static_cast<char16_t>(kSearchMap[c]) : c;
    if (m == u' ' && (out.empty() || out.back() == u' ')) continue;  // collapse, no leading
    out.push_back(m);
  }
  // Runs of blanks are already merged, so at most one can stand at the end.
  if (!out.empty() && out.back() == u' ') out.pop_back();
  return wide_to_utf8(out);
}

ByteString tutil::normalize_search_text_utf8(const ByteString& utf8) {
  return normalize_search_text(utf8_to_wide(utf8));
}

// Finds the first word of at least two bytes that a separator follows. In "a rock song" the "a" is
// too short and "rock" is returned; "a rock" gives an empty text, as nothing follows its last
// word.
ByteString tutil::first_keyword(const ByteString& text) {
  const unsigned char* p = bytes_of(text);
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (!in_keyword_alphabet(p[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    std::size_t end = i + 1;
    while (end < n && !is_keyword_separator(p[end])) ++end;
    if (end == n) return ByteString();  // no separator: the word is cut off
    // The cap comes before the trimming, so a long word cut at 120 bytes also ends in a keyword
    // character. "rock! " loses its "!" here, while "re-mix " keeps its inner dash.
    std::size_t len = std::min(end - start, kMaxKeywordBytes);
    while (len > 1 && !in_keyword_alphabet(p[start + len - 1])) --len;
    if (len >= 2) return text.substr(start, len);
    // Continues at the separator, so no part of the rejected word is tried again.
    i = end;
  }
  return ByteString();
}

// ===========================================================================
// Platform and build
// ===========================================================================

void tutil::pause() { sleep_ms(1); }

int tutil::build_bits() { return static_cast<int>(sizeof(void*) * 8); }

WideString tutil::arch_name(std::uint8_t code) {
  switch (code) {
    case kArchX86: return u"x86";
    case kArchX64: return u"x64";
    case kArchArm64: return u"arm64";
    // An unknown code throws instead of returning a placeholder text, so callers must pass one of
    // the listed codes or be ready to catch.
    default: throw std::runtime_error("UNKNOWN OS architecture");
  }
}

WideString tutil::os_family_name(std::uint8_t code) {
  switch (code) {
    case kPlatformWindowsNT: return u"Windows NT";
    case kPlatformMacOSX: return u"MacOS X";
    case kPlatformLinux: return u"Linux";
    default: throw std::runtime_error("UNKNOWN Platform!");
  }
}

std::uint16_t util_detail::parse_build_number(std::u16string_view version) {
  for (int dots = 0; dots < 3; ++dots) {
    const std::size_t at = version.find(u'.');
    if (at == std::u16string_view::npos) return 1;
    version.remove_prefix(at + 1);
  }
  const std::size_t end = version.find(u'.');
  const std::u16string_view part = version.substr(0, end);
  // Nine digits are at most 999999999, so the 32-bit sum below cannot overflow. The return keeps
  // only the low 16 bits: 70000 gives 4464.
  if (part.empty() || part.size() > 9) return 1;
  std::uint32_t v = 0;
  for (char16_t c : part) {
    if (c < u'0' || c > u'9') return 1;
    v = v * 10 + (c - u'0');
  }
  return v == 0 ? 1 : static_cast<std::uint16_t>(v);
}

std::uint16_t tutil::build_number() { return util_detail::parse_build_number(kProgramVersion); }

// ===========================================================================
// Paths
// ===========================================================================

WideString tutil::extract_file_name(const WideString& path) {
  const WideString p = drop_trailing_separator(path);
  const std::size_t at = p.find_last_of(u"\\/");
  return at == WideString::npos ? p : p.substr(at + 1);
}

// Keeps the separator at the end, so a file name can be appended directly: "/a/b" and "/a/b/" both
// give "/a/". A name without a folder gives an empty text.
WideString tutil::extract_file_path(const WideString& path) {
  const WideString p = drop_trailing_separator(path);
  const std::size_t at = p.find_last_of(u"\\/");
  return at == WideString::npos ? WideString() : p.substr(0, at + 1);
}

// The folder part is cut off first, so a dot in a folder name is not taken for an extension:
// "/a.b/c" gives none. The dot belongs to the result, and a name like ".profile" is returned
// whole.
WideString tutil::extract_file_ext(const WideString& path) {
  const WideString name = extract_file_name(path);
  const std::size_t dot = name.rfind(u'.');
  return dot == WideString::npos ? WideString() : name.substr(dot);
}

bool tutil::delete_folder(const WideString& path) {
  if (path.empty()) return true;
  // Backslashes become slashes for the POSIX calls. Slashes at the end are then removed, because
  // with one lstat() would follow a link to its target instead of describing the link; a lone "/"
  // stays.
  WideString posix = path;
  for (auto& c : posix) {
    if (c == u'\\') c = u'/';
  }
  while (posix.size() > 1 && posix.back() == u'/') posix.pop_back();
  const ByteString p = wide_to_utf8(posix);
  struct stat st {};
  // A folder that does not exist counts as deleted, like the empty path above; any other error is
  // a failure.
  if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT;
  if (S_ISLNK(st.st_mode)) {
    return ::unlink(p.c_str()) == 0;  // the link goes, its target stays
  }
  // A path to a plain file is refused and the file stays.
  if (!S_ISDIR(st.st_mode)) return false;
  return remove_tree_at(AT_FDCWD, p.c_str());
}

// ===========================================================================
// Time
// ===========================================================================

namespace {
// Date-time values count days from 1899-12-30, so 1970-01-01 is day 25569 and the fraction is the
// time of day.
constexpr double kUnixEpochDays = 25569.0;
constexpr double kStampEpochDays = 1.5;
constexpr double kSecondsPerDay = 86400.0;
// Seconds from 1899-12-31 12:00 to 1970-01-01 00:00: (25569 - 1.5) * 86400.
constexpr std::int64_t kStampEpochToUnix = 2209032000;
}  // namespace

double tutil::unix_to_datetime_via_filetime(std::uint32_t unix_seconds) {
  // Calendar time in UTC with millisecond resolution: whole days plus the
  // time of day in milliseconds over the milliseconds of a day.
  const std::uint32_t days = unix_seconds / 86400;
  // At most 86399 * 1000 = 86399000, which fits in 32 bits.
  const std::uint32_t ms_of_day = (unix_seconds % 86400) * 1000u;
  return kUnixEpochDays + days + ms_of_day / 86400000.0;
}

// Takes a signed time, so moments before 1970 work: -86400 gives 25568. The variant above takes an
// unsigned one and so reaches dates after 2038.
double tutil::unix_to_datetime(std::int32_t unix_seconds) {
  return unix_seconds / kSecondsPerDay + kUnixEpochDays;
}

// 25569.5 gives 43200. A date before 1970 wraps modulo 2^32: 25568 gives 4294880896, which is
// -86400 when read as signed.
std::uint32_t tutil::datetime_to_unix(double value) {
  return low32(round_half_even((value - kUnixEpochDays) * kSecondsPerDay));
}

// Counts seconds from day 1.5, so 2.5 gives 86400.
std::uint32_t tutil::datetime_to_stamp(double value) {
  return low32(round_half_even((value - kStampEpochDays) * kSecondsPerDay));
}

// The current local time, not UTC, as a stamp on the scale of datetime_to_stamp(). It changes with
// the time zone and with daylight saving.
std::uint32_t tutil::now_stamp() {
  const std::int64_t utc_ms = clock().unix_ms();
  std::int64_t utc_s = utc_ms / 1000;
  // Division truncates toward zero, so a negative time with a fraction needs one step down: -1500
  // ms gives -1 and then -2.
  if (utc_ms % 1000 < 0) --utc_s;
  const std::time_t t = static_cast<std::time_t>(utc_s);
  std::tm local {};
  std::int64_t offset_s = 0;
  // The offset is looked up for this very moment, so daylight saving is included; if the lookup
  // fails, the stamp is in UTC.
  if (::localtime_r(&t, &local)) offset_s = local.tm_gmtoff;
  // Whole seconds in integers: the same value as rounding the date-time
  // value, without its floating-point error at the half second.
  const std::int64_t local_ms = utc_ms + offset_s * 1000;
  std::int64_t secs = local_ms / 1000;
  std::int64_t rem = local_ms % 1000;
  if (rem < 0) {
    rem += 1000;
    --secs;
  }
  // Rounds halves to even: 1.5 s and 2.5 s both give 2. Testing secs before the epoch is added is
  // sound, because kStampEpochToUnix is even and leaves the parity alone.
  if (rem > 500 || (rem == 500 && (secs & 1))) ++secs;
  // The sum stays below 2^32 while secs is below 2085935296; from there on the stamp wraps.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(secs + kStampEpochToUnix));
}

// The float is widened before the multiplication, so the product is rounded only once to whole
// seconds: 1.5 gives 5400. Negative hours keep their sign through low32() and the cast back, and a
// value that is not finite gives 0.
std::int32_t tutil::hours_to_seconds(float hours) {
  return static_cast<std::int32_t>(low32(round_half_even(static_cast<double>(hours) * 3600.0)));
}

std::int32_t tutil::minutes_to_seconds(float minutes) {
  return static_cast<std::int32_t>(low32(round_half_even(static_cast<double>(minutes) * 60.0)));
}

std::int32_t tutil::seconds(std::int32_t seconds) { return seconds; }

// ===========================================================================
// Formatting
// ===========================================================================

WideString tutil::format_size(std::int64_t bytes) {
  // The magnitude as unsigned, so the most negative count has one too.
  const std::uint64_t abs = bytes < 0 ? 0 - static_cast<std::uint64_t>(bytes)
                                      : static_cast<std::uint64_t>(bytes);
  const WideString sign = bytes < 0 ? u"-" : u"";
  std::uint64_t unit = 0;
  const char16_t* suffix = u"";
  // The limits are exclusive, so a value equal to a unit is shown in the next smaller one: 1048576
  // gives "1024 KB" and 1024 gives "1024 bytes".
  if (abs > 1073741824ull) {
    unit = 1073741824ull;
    suffix = u" GB";
  } else if (abs > 1048576ull) {
    unit = 1048576ull;
    suffix = u" MB";
  } else if (abs <= 1024ull) {
    return sign + utf8_to_wide(fmt::format("{} bytes", abs));
  } else {
    unit = 1024ull;
    suffix = u" KB";
  }
  // "#.##": hundredths rounded half up in exact integer arithmetic, then
  // trailing zeros of the decimals dropped.
  const unsigned __int128 hundredths =
      (static_cast<unsigned __int128>(abs) * 100 + unit / 2) / unit;
  // For 1536 bytes the hundredths are (153600 + 512) / 1024 = 150, so whole is 1 and frac is 50,
  // which prints as "1.5 KB". The 128-bit type is needed because abs * 100 can exceed 64 bits.
  const auto whole = static_cast<std::uint64_t>(hundredths / 100);
  auto frac = static_cast<unsigned>(hundredths % 100);
  WideString out = sign + utf8_to_wide(fmt::format("{}", whole));
  if (frac != 0) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::DecimalFormatSymbols symbols(number_locale(), status);
    const WideString separator =
        U_SUCCESS(status) ? to_wide(symbols.getConstSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol))
                          : WideString(u".");
    out += separator;
    // The two-digit form keeps the zero of small fractions: 5 hundredths must print as "05", or
    // 1.05 would read as 1.5.
    out += utf8_to_wide(frac % 10 == 0 ? fmt::format("{}", frac / 10) : fmt::format("{:02}", frac));
  }
  return out + suffix;
}

// Hours appear only when there are any: 75 gives "1:15" and 3725 gives "1:02:05". The leading part
// is not padded, and zero or less gives "0:00".
ByteString tutil::format_duration(std::int64_t seconds) {
  if (seconds <= 0) return "0:00";
  const std::int64_t h = seconds / 3600;
  const std::int64_t m = (seconds % 3600) / 60;
  const std::int64_t s = seconds % 60;
  if (h == 0) return fmt::format("{}:{:02}", m, s);
  return fmt::format("{}:{:02}:{:02}", h, m, s);
}

// ===========================================================================
// Code tables
// ===========================================================================

namespace {
constexpr std::uint8_t kAudio = media_byte(MediaType::audio), kAudio2 = media_byte(MediaType::audio_2),
                       kAudio4 = media_byte(MediaType::audio_4), kArchive = media_byte(MediaType::archive),
                       kVideo = media_byte(MediaType::video), kDocument = media_byte(MediaType::document),
                       kImage = media_byte(MediaType::image);
}  // namespace

// Three audio types share one category, so category_to_media_type() cannot restore which one it
// was and returns kAudio.
std::uint8_t tutil::media_type_to_category(std::uint8_t media_type) {
  switch (media_type) {
    case kAudio: case kAudio2: case kAudio4: return category_byte(MediaCategory::audio);
    case kArchive: return category_byte(MediaCategory::archive);
    case kVideo: return category_byte(MediaCategory::video);
    case kDocument: return category_byte(MediaCategory::document);
    case kImage: return category_byte(MediaCategory::image);
    default: return category_byte(MediaCategory::other);
  }
}

std::uint8_t tutil::media_type_to_category_or_ff(std::uint8_t media_type) {
  // This type has to be tested first, because the general mapping turns it into "other" as well,
  // and the line below would then change it to "any".
  if (media_type == media_byte(MediaType::search_other)) return category_byte(MediaCategory::other);
  const std::uint8_t c = media_type_to_category(media_type);
  return c == category_byte(MediaCategory::other) ? category_byte(MediaCategory::any) : c;
}

std::uint8_t tutil::category_to_media_type(std::uint8_t category) {
  switch (static_cast<MediaCategory>(category)) {
    case MediaCategory::audio: return kAudio;
    case MediaCategory::archive: return kArchive;
    case MediaCategory::video: return kVideo;
    case MediaCategory::document: return kDocument;
    case MediaCategory::image: return kImage;
    default: return media_byte(MediaType::other);
  }
}

// The overlay DHT's keyword category of a media type (DhtKeywordCategory).
std::uint8_t tutil::media_type_to_dht_category(std::uint8_t media_type) {
  using enum DhtKeywordCategory;
  switch (media_type) {
    case kAudio: case kAudio2: case kAudio4: return dht_keyword_byte(audio);
    case kArchive: return dht_keyword_byte(archive);
    case kVideo: return dht_keyword_byte(video);
    case kDocument: return dht_keyword_byte(document);
    case kImage: return dht_keyword_byte(image);
    default: return dht_keyword_byte(other);
  }
}

ByteString tutil::media_type_name(std::uint8_t media_type) {
  switch (media_type) {
    case kAudio: case kAudio2: case kAudio4: return "Audio";
    case kArchive: return "Archives";
    case kVideo: return "Video";
    case kDocument: return "Document";
    case kImage: return "Image";
    default: return "UID";
  }
}

// The two numberings are not in the same order, so they must go through this table; 0 and codes
// above 4 count as offline.
std::uint8_t tutil::status_to_presence(std::uint8_t status) {
  switch (status) {
    case 1: return presence_online;
    case 2: return presence_busy;
    case 3: return presence_away;
    case 4: return presence_invisible;
    default: return presence_offline;
  }
}

// An unknown code leaves the caller's text as it was, so the caller can set a default beforehand.
void tutil::status_name(std::uint8_t presence, WideString& name) {
  switch (presence) {
    case presence_offline: name = u"Offline"; break;
    case presence_online: name = u"Online"; break;
    case presence_away: name = u"Away"; break;
    case presence_busy: name = u"Busy"; break;
    case presence_invisible: name = u"Invisible"; break;
    default: break;
  }
}

WideString tutil::visibility_name(std::uint8_t code, bool capitalized) {
  WideString name;
  switch (code) {
    case 0: name = u"public"; break;
    case 1: name = u"private"; break;
    case 2: name = u"shared"; break;
    default: name = u"unknown"; break;
  }
  // Subtracting 32 is right only because each name above starts with a lower-case ASCII letter; a
  // new name must do so too.
  if (capitalized) name[0] = static_cast<char16_t>(name[0] - 32);
  return name;
}

// Ignores ASCII case, so it reads both forms visibility_name() writes. "unknown" does not come
// back as its code: 7 gives "unknown", which gives 0.
std::uint8_t tutil::visibility_code(const WideString& name) {
  WideString lower = name;
  for (auto& c : lower) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  }
  if (lower == u"private") return 1;
  if (lower == u"shared") return 2;
  return 0;  // "public" and every unknown name
}

// This table and the one in stored_to_msg_type() are inverses and must be changed together: type 4
// is stored as 5, and 5 is read back as 4. Values above 8 give 0 in both directions.
std::uint8_t tutil::msg_type_to_stored(std::uint8_t msg_type) {
  static constexpr std::uint8_t kStored[] = {0, 1, 3, 2, 5, 6, 4, 7, 8};
  return msg_type < std::size(kStored) ? kStored[msg_type] : 0;
}

std::uint8_t tutil::stored_to_msg_type(std::uint8_t stored) {
  static constexpr std::uint8_t kType[] = {0, 1, 3, 2, 6, 4, 5, 7, 8};
  return stored < std::size(kType) ? kType[stored] : 0;
}

// Turns a list index into pixels. Index 11 gives 1280, and every index past the table gives 2048,
// so appending an entry changes what that index meant.
std::uint16_t tutil::search_resolution(std::uint8_t index) {
  static constexpr std::uint16_t kPixels[] = {0, 16, 32, 48, 80, 160, 320, 640, 720, 800, 1024, 1280};
  return index < std::size(kPixels) ? kPixels[index] : 2048;
}

// The sizes fall as the index rises, from 1 GiB at index 1 to 20 KiB at index 15; anything higher
// gives 10 KiB.
std::int64_t tutil::search_size_bytes(std::uint8_t index) {
  static constexpr std::int64_t kBytes[] = {
      0,        1073741824, 524288000, 209715200, 104857600, 52428800, 20971520, 10485760,
      5242880,  2097152,    1048576,   512000,    204800,    102400,   51200,    20480};
  return index < std::size(kBytes) ? kBytes[index] : 10240;
}

// Index 8 gives one hour, and every higher index gives two.
std::uint32_t tutil::search_duration_seconds(std::uint8_t index) {
  static constexpr std::uint32_t kSeconds[] = {0, 10, 30, 60, 120, 300, 600, 1800, 3600};
  return index < std::size(kSeconds) ? kSeconds[index] : 7200;
}

// The rates fall from 320 at index 1 to 32 at index 14; anything higher gives 24.
std::uint16_t tutil::search_bitrate_kbps(std::uint8_t index) {
  static constexpr std::uint16_t kKbps[] = {0, 320, 256, 224, 192, 160, 128, 112, 96, 80, 64, 56, 48, 40, 32};
  return index < std::size(kKbps) ? kKbps[index] : 24;
}

}  // namespace nelvo::core
