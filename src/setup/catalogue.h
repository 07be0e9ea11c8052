// The update catalogue: its entries, how versions compare, the query that
// asks the update server for it, and the rules that keep its outside input
// from naming anything it should not.
//
// Catalogue document (element and attribute names compared exactly):
//
//   <software>                      grouping; descended into (also nested)
//     <application id="2" name="plimet" fullname="<b>Nelvo</b> Plimet"
//                  version="1.0.31" filename="plimet.zip"
//                  size="10240000" winsize="30000000">
//       <description>...</description>   required; kept whole, tags included
//     </application>
//   </software>
//
// Only top-level nodes and the children of "software" elements are read;
// "application" elements anywhere else are not. "id" is a decimal integer,
// "size" and "winsize" 32-bit signed decimals; a missing attribute leaves its
// field empty or 0, a present one that is not decimal fails the whole read.
//
// What must stay true:
//  1. The catalogue is outside input, read by a process that may run as root.
//     An entry whose id is not a row of the application table, or whose
//     "name" is not that row's key, is dropped while reading. "fullname"
//     passes through clean_display_name before it names a shortcut or a
//     store key; a "filename" that fails is_safe_package_name is never
//     fetched.
//  2. The document is parsed by the platform's XML layer: a DTD is refused,
//     no entity but the five predefined ones and character references is
//     expanded, nothing is fetched, and documents above kMaxCatalogueBytes or
//     nested deeper than kMaxCatalogueDepth are refused.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/types.h"
#include "platform/xml.h"

namespace nelvo::setup {

// TUpdateMode: what this run does.
enum TUpdateMode : std::uint8_t { umSetup = 0, umUninstall = 1, umUpdate = 2, umRepair = 3 };

// One application: an installed one read from the store, or a catalogue entry.
class TRemoteApplicationInfo {
 public:
  std::uint8_t id = 0;
  WideString name;         // registry key word
  WideString fullname;     // display title; from the catalogue it may hold HTML tags
  WideString version;      // major.minor.build
  WideString filename;     // package file name (catalogue) or executable (store)
  WideString description;  // the catalogue's description element as XML text
  std::int64_t size = 0;     // download size in bytes
  std::int64_t winsize = 0;  // installed size in bytes
  std::uint8_t UpdateNeeded = 0;
};

using ApplicationList = std::vector<std::unique_ptr<TRemoteApplicationInfo>>;

// The largest and deepest catalogue the reader accepts.
inline constexpr std::size_t kMaxCatalogueBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxCatalogueDepth = 32;
// The default of the largest package "size" a catalogue entry may state.
inline constexpr std::int64_t kDefaultMaxPackageBytes = std::int64_t{4} << 30;

// Whether `remote` is newer than `installed`, by the catalogue's rules:
// repair makes everything newer; an empty installed version counts as
// "0.0.0" in setup and as not newer otherwise; major and minor compare as
// decimal integers, the rest after the second "." only with compare_build;
// a field that is not a decimal number (or is missing when needed) gives false.
bool is_newer(std::u16string_view remote, std::u16string_view installed, TUpdateMode mode,
              bool compare_build);

// A display title made fit to name a file or a store key: tags removed,
// control characters, "/" and "\" dropped, every ".." cut to ".", blanks at
// both ends trimmed. Empty when nothing is left.
WideString clean_display_name(const WideString& fullname);

// A package file name the updater may fetch and store: not empty, at most
// 255 bytes, no "/" or "\", no "..", no control characters, not "." alone.
bool is_safe_package_name(const WideString& filename);

// The parsed catalogue (the updater's `Catalogue` field).
class CatalogueDocument {
 public:
  // Replaces the document by the parsed text; on an error the document
  // keeps what it held and the text says why.
  std::optional<std::string> load(const ByteString& text);
  bool empty() const;
  // Writes the document with the default serialisation, replacing `file`
  // through a temporary file and a rename. An error text on failure.
  std::optional<std::string> save(const std::string& file) const;
  // Reads the entries into `out` (appending). Returns false at the first
  // entry that fails the read (the entries before it stay in `out`). An
  // entry whose "size" is not in (0, max_package_bytes], or whose id an
  // earlier entry (or `out`) already has, is dropped.
  bool read_entries(ApplicationList& out, std::string* error = nullptr,
                    std::int64_t max_package_bytes = kDefaultMaxPackageBytes) const;

 private:
  platform::XmlDocument m_doc;
};

// --- The catalogue query -----------------------------------------------------
//
// The update server accepts "/software/sync.php" with the keys below, in this
// order. What the server side fixes is defined here and nowhere else:
//
//   key  value
//   k    machine key: hex32(crc32(id)) + hex32(crc32(reverse(id))), where id
//        is the machine identifier of the running application; 16 upper-case
//        hexadecimal digits
//   v    built-in version of the running application's table row
//   a    core::RunningAppId
//   w    primary screen width  x kWidthFactor,  shortest floating-point text
//   h    primary screen height x kHeightFactor, shortest floating-point text
//   p    client code, 1
//   o    kernel major version x kOsMajorFactor
//   m    kernel minor version x kOsMinorFactor
//   s    check value: hex32(crc32(k|v|a|width|height|p|major|minor|l|b)), the
//        values before multiplication joined by "|" in that order
//   l    1
//   b    CompareBuild as 0 or 1
inline constexpr double kWidthFactor = 1.5;
inline constexpr double kHeightFactor = 2.5;
inline constexpr std::int64_t kOsMajorFactor = 3;
inline constexpr std::int64_t kOsMinorFactor = 7;
inline constexpr int kClientCode = 1;

struct SyncQueryFacts {
  ByteString machine_id;
  ByteString version;
  std::uint8_t running_app_id = 0;
  int screen_width = 0;
  int screen_height = 0;
  int os_major = 0;
  int os_minor = 0;
  bool compare_build = false;
};

ByteString machine_key(const ByteString& machine_id);
ByteString sync_check_value(const SyncQueryFacts& facts);
// The query text after "?": "k=...&v=...&...&b=0".
ByteString sync_query(const SyncQueryFacts& facts);

}  // namespace nelvo::setup
