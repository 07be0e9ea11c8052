// tutil: the program's stateless toolbox of text, hash, integer-packing,
// path, time and code-table helpers. Every operation takes its inputs by
// value (or works in place where it says so), keeps no state and may run on
// any thread, so the operations are static; the one global instance (g_util)
// exists for the process object's start and end only.
//
// Texts: WideString is 16-bit text (UTF-16: UI, paths, registry);
// ByteString is 8-bit text (wire fields, hashes, files), compared and searched
// byte by byte. Each operation's signature says which it takes.
//
// What must stay true:
//  - crc32_text is the standard CRC-32 (ISO-HDLC, as zlib and PNG compute it):
//    "123456789" gives CBF43926. It keys the resource pack and the machine
//    identity, so it never changes. The storage engine's own CRC variant is a
//    different function with a different name.
//  - keyword_hash is the published Gnutella query-routing hash (16 bits); every
//    peer computes the same value.
//  - Packed integers are little-endian, lowest byte first; a byte string too
//    short for the value reads as 0.
//  - No operation reports an error except arch_name and os_family_name, which
//    throw std::runtime_error for a code they do not know (and new_guid_text,
//    which throws rather than make a GUID without a source of random bytes).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "core/codes.h"
#include "core/types.h"

namespace nelvo::core {

// Platform codes handed to tutil::os_family_name by the OS facade.
inline constexpr std::uint8_t kPlatformWindowsNT = 0;  // "Windows NT"
inline constexpr std::uint8_t kPlatformMacOSX = 1;     // "MacOS X"
inline constexpr std::uint8_t kPlatformLinux = 2;      // "Linux"

// Processor codes handed to tutil::arch_name by the OS facade.
inline constexpr std::uint8_t kArchX86 = 0;    // "x86"
inline constexpr std::uint8_t kArchX64 = 1;    // "x64"
inline constexpr std::uint8_t kArchArm64 = 2;  // "arm64"

// The program's version text; its fourth dotted part is the build number.
inline constexpr std::u16string_view kProgramVersion = u"0.0.1.3054";

// The path of a saved update catalogue named on the command line; empty at
// start. The program's entry sets it before the updater thread starts; the
// updater only reads it. Cleared again when the process ends.
extern WideString local_catalogue_path;

class tutil {
 public:
  // --- Hashes and digests -------------------------------------------------

  // Standard CRC-32 of the bytes; 0 for an empty text.
  static std::uint32_t crc32_text(const ByteString& text);
  // CRC-32 over the low byte of each 16-bit character, as 8 upper-case hex digits.
  static ByteString crc32_hex(const WideString& text);
  static ByteString hex16(std::uint16_t value);
  static ByteString hex32(std::uint32_t value);
  // 32-bit mixing function; with crc32_text it forms the machine identity.
  static std::uint32_t mix32(std::uint32_t value);
  // Gnutella query-routing hash after ASCII lower-casing ("A"-"Z" only).
  static std::uint16_t keyword_hash(const ByteString& text);
  // The same hash without lower-casing.
  static std::uint16_t keyword_hash_exact(const ByteString& text);
  // The same hash over the first `length` bytes; the length is one byte wide,
  // so only its low 8 bits count (300 hashes 44 bytes).
  static std::uint16_t keyword_hash_buffer(const void* bytes, int length);
  // (length mod 256) * 256 + the last byte (lower-cased "A"-"Z" when `lower`);
  // 0 for an empty text and for a length that is a multiple of 65536.
  static std::uint16_t quick_text_key(const ByteString& text, bool lower);
  // Sum of the first 8 bytes modulo 65536; 0 for fewer than 8 bytes.
  static std::uint16_t hash_sum16(const ByteString& bytes);
  // 20-byte SHA-1 digest; the digest of zero bytes for an empty input.
  static ByteString sha1_bytes(const ByteString& bytes);

  // --- Integer packing (little-endian; a too-short input reads as 0) -------

  static ByteString u16_to_bytes(std::uint16_t value);
  static ByteString u32_to_bytes(std::uint32_t value);
  static ByteString u64_to_bytes(std::uint64_t value);
  static std::uint16_t bytes_to_u16(const ByteString& bytes);
  static std::uint32_t bytes_to_u32(const ByteString& bytes);
  static std::uint64_t bytes_to_u64(const ByteString& bytes);
  static std::uint16_t swap16(std::uint16_t value);
  static std::uint32_t swap32(std::uint32_t value);
  static std::uint64_t swap64(std::uint64_t value);
  static ByteString reverse_bytes(const ByteString& bytes);
  static ByteString bytes_to_string(std::span<const std::uint8_t> bytes);

  // --- Hex and encodings ---------------------------------------------------

  // Two upper-case hex digits per byte.
  static ByteString bytes_to_hex(const ByteString& bytes);
  // One byte per pair of characters; an invalid pair gives a 0 byte; a last
  // unpaired character is ignored.
  static ByteString hex_to_bytes(const ByteString& hex);
  // The text read as hexadecimal (either case); 0 when empty, not hex, or
  // above 32 bits. "FFFFFFFF" gives -1.
  static std::int32_t hex_to_int(const ByteString& text);
  // Base64 (RFC 4648, padded) in lines of 64 characters joined by CR LF, then
  // every "/" replaced by a blank.
  static ByteString base64_no_slash(const ByteString& bytes);
  // A new random GUID in registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  // with `bare` set, the 32 hex digits alone.
  static WideString new_guid_text(bool bare);
  // The enciphered field of download requests. Defined with the peer crypto
  // (src/crypto), which owns its scramblers and constants.
  static ByteString scrambled_request_field(const ByteString& payload);

  // --- Text operations -----------------------------------------------------

  // In place: removes the first `count` characters; nothing when count <= 0
  // or the text is shorter than count.
  static void drop_chars(int count, WideString& text);
  static void drop_bytes(int count, ByteString& text);
  // Tokenizer: returns the part of `source` before the first `ch` and leaves
  // the part after it in `source`; without `ch` returns all and empties it.
  static WideString cut_at_char(char16_t ch, WideString& source);
  static ByteString cut_at_char_ansi(char ch, ByteString& source);
  // Removes every "<...>" run; an unclosed "<" removes the rest, a stray ">"
  // is removed too.
  static WideString strip_tags(const WideString& text);
  static ByteString strip_quotes(const ByteString& text);
  static WideString bool_to_text(bool value);
  // True only for the exact text "true".
  static bool text_to_bool(const WideString& text);
  static ByteString from_first_digit(const ByteString& text);
  static WideString brackets_to_spaces(const WideString& text);
  // The integer with the user locale's thousands separator, no decimals (UTF-8).
  static ByteString format_thousands(std::int64_t value);
  // Replaces \ / : * ? " < > | by "_".
  static ByteString safe_file_name(const ByteString& text);
  // Deletes every occurrence of "Track" (case-sensitive) in one pass.
  static ByteString remove_track_word(const ByteString& text);
  static ByteString capitalize(const ByteString& text);
  // "&apos;" -> "'" until none is left, then "&amp;" -> "&" until none is left.
  static ByteString xml_unescape(const ByteString& text);
  // Empty when the text contains "www." or ".com" (case-sensitive), else the text.
  static ByteString reject_web_address(const ByteString& text);
  static ByteString strip_at_signs(const ByteString& text);
  static bool is_alnum(char byte);
  static ByteString leading_letters(const ByteString& text);
  static ByteString first_word(const ByteString& text);
  // 'ABCDEFGHI' -> 'ABCD EFGH I'.
  static WideString group_by_four(const WideString& text);
  static WideString truncate10(const WideString& text);
  // Search-text normalization, result UTF-8.
  static ByteString normalize_search_text(const WideString& text);
  static ByteString normalize_search_text_utf8(const ByteString& utf8);
  // The first keyword of at least 2 bytes that a separator ends; empty if none.
  static ByteString first_keyword(const ByteString& text);

  // --- Platform and build ---------------------------------------------------

  // Sleeps 1 ms on the core clock.
  static void pause();
  static int build_bits();
  // Throws std::runtime_error("UNKNOWN OS architecture") for an unknown code.
  static WideString arch_name(std::uint8_t code);
  // Throws std::runtime_error("UNKNOWN Platform!") for an unknown code.
  static WideString os_family_name(std::uint8_t code);
  // The fourth dotted part of kProgramVersion (3054); 1 when 0 or not a number.
  static std::uint16_t build_number();

  // --- Paths ("\" and "/" both separate; nothing else is special) -----------

  static WideString extract_file_name(const WideString& path);
  static WideString extract_file_path(const WideString& path);
  static WideString extract_file_ext(const WideString& path);
  // Deletes a folder tree. Never follows a symbolic link: a link (the given
  // path included) is removed, its target left alone. What cannot be deleted
  // stays, and so do the folders above it; the answer says whether all went
  // (true for a path that does not exist, false for a file that is not a
  // folder or a tree deeper than 128 levels).
  [[nodiscard]] static bool delete_folder(const WideString& path);

  // --- Time ------------------------------------------------------------------
  // A date-time value is a day count from 1899-12-30 00:00, the fraction being
  // the time of day (25569.0 is the unix epoch). Rounding is half to even.

  static double unix_to_datetime_via_filetime(std::uint32_t unix_seconds);
  static double unix_to_datetime(std::int32_t unix_seconds);
  // Low 32 bits of round((value - 25569) * 86400).
  static std::uint32_t datetime_to_unix(double value);
  // Low 32 bits of round((value - 1.5) * 86400): seconds since 1899-12-31 12:00.
  static std::uint32_t datetime_to_stamp(double value);
  // datetime_to_stamp of the current local date and time (core clock).
  static std::uint32_t now_stamp();
  static std::int32_t hours_to_seconds(float hours);
  static std::int32_t minutes_to_seconds(float minutes);
  static std::int32_t seconds(std::int32_t seconds);

  // --- Formatting --------------------------------------------------------------

  // "1.5 KB", "1024 MB", "12 bytes", "-2 KB": up to two decimals in the user
  // locale's decimal separator.
  static WideString format_size(std::int64_t bytes);
  // "0:05", "1:05", "1:00:05"; "0:00" for zero and less.
  static ByteString format_duration(std::int64_t seconds);

  // --- Code tables ---------------------------------------------------------------

  static std::uint8_t media_type_to_category(std::uint8_t media_type);
  static std::uint8_t media_type_to_category_or_ff(std::uint8_t media_type);
  static std::uint8_t category_to_media_type(std::uint8_t category);
  static std::uint8_t media_type_to_dht_category(std::uint8_t media_type);
  static ByteString media_type_name(std::uint8_t media_type);
  static std::uint8_t status_to_presence(std::uint8_t status);
  // Sets `name` for a known presence code; leaves it as it was otherwise.
  static void status_name(std::uint8_t presence, WideString& name);
  static WideString visibility_name(std::uint8_t code, bool capitalized);
  // ASCII case-insensitive; 0 for an unknown name.
  static std::uint8_t visibility_code(const WideString& name);
  static std::uint8_t msg_type_to_stored(std::uint8_t msg_type);
  static std::uint8_t stored_to_msg_type(std::uint8_t stored);
  static std::uint16_t search_resolution(std::uint8_t index);
  static std::int64_t search_size_bytes(std::uint8_t index);
  static std::uint32_t search_duration_seconds(std::uint8_t index);
  static std::uint16_t search_bitrate_kbps(std::uint8_t index);
};

// The global instance, created by tprocess.startup and freed by shutdown.
extern tutil* g_util;

// Asked for each entry of a tree that is not a folder (its folder's
// descriptor and its name): true keeps the entry.
using TreeEntryFilter = std::function<bool(int folder_fd, const char* name)>;

// Removes the folder `name` under `parent_fd` (AT_FDCWD for a path) with
// everything in it; false when anything stayed. Works on descriptors opened
// with O_NOFOLLOW, so a link swapped in for a folder while it works is
// removed as a link and never entered. A folder its owner may not change is
// made changeable first. A tree deeper than 128 levels is left below that
// depth. Entries `keep` answers true for stay (and make the answer false).
bool remove_tree_at(int parent_fd, const char* name, const TreeEntryFilter& keep = {});

namespace util_detail {
// The build number of a version text: its fourth dotted part as a decimal
// 16-bit number; 1 when that part is missing, 0 or not a number.
std::uint16_t parse_build_number(std::u16string_view version);
}  // namespace util_detail

}  // namespace nelvo::core
