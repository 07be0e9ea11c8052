/*
 * Parses the update catalogue, turns its application elements into checked entries, compares
 * version texts and builds the query text sent to the update server. A document goes through load
 * and then read_entries, which walks the tree recursively and appends to a list the caller owns.
 * The name rules are separate functions that reading does not apply, so a caller has to run them
 * on fullname and filename before using either. machine_key feeds both the check value and the
 * query.
 */
#include "setup/catalogue.h"

#include <unordered_set>

#include <fmt/format.h>

#include "core/util.h"
#include "core/suite.h"

namespace nelvo::setup {

namespace {

using core::tutil;

// A decimal field: digits only, at most 18 of them (no sign, no blanks).
std::optional<std::int64_t> decimal_field(std::u16string_view text) {
  // Eighteen digits stay below 10^18, which fits a signed 64-bit integer, so the loop needs no
  // overflow check.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + (c - u'0');
  }
  return value;
}

// An attribute read as a signed decimal: optional "-" or "+", then digits,
// within [lo, hi]. A missing attribute is 0; anything else fails.
bool signed_attribute(const platform::XmlNode& node, const char* name, std::int64_t lo,
                      std::int64_t hi, std::int64_t& out) {
  const auto a = node.attribute(name);
  // Set before the checks, so a missing attribute and a failed read both leave 0 in out.
  out = 0;
  if (!a) return true;
  std::string_view text = *a;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Tested after the sign is removed: "+5" reads as 5, while a lone "-" fails here.
  if (text.empty() || text.size() > 18) return false;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (value < lo || value > hi) return false;
  out = value;
  return true;
}

WideString attribute_text(const platform::XmlNode& node, const char* name) {
  return utf8_to_wide(node.attribute(name).value_or(std::string_view{}));
}

// Splits off the text up to the first "." (the whole text when there is none).
std::u16string_view next_field(std::u16string_view& rest, bool& had_dot) {
  const auto dot = rest.find(u'.');
  had_dot = dot != std::u16string_view::npos;
  // Without a dot the count is npos, which takes the whole text. "1.0.31" gives "1" and leaves
  // "0.31"; the next call gives "0" and leaves "31".
  std::u16string_view field = rest.substr(0, dot);
  rest = had_dot ? rest.substr(dot + 1) : std::u16string_view{};
  return field;
}

}  // namespace

bool is_newer(std::u16string_view remote, std::u16string_view installed, TUpdateMode mode,
              bool compare_build) {
  if (mode == umRepair) return true;
  if (installed.empty()) {
    if (mode != umSetup) return false;
    // A first setup then runs through the same comparison as an update, so a remote "0.0.0" still
    // does not count as newer.
    installed = u"0.0.0";
  }
  bool remote_dot = false, installed_dot = false;
  for (int i = 0; i < 2; ++i) {
    const auto r = decimal_field(next_field(remote, remote_dot));
    const auto l = decimal_field(next_field(installed, installed_dot));
    if (!r || !l) return false;
    // The first differing field decides, compared as numbers: "1.10.0" is newer than "1.9.7"
    // because 10 > 9, and the build is not looked at.
    if (*r > *l) return true;
    if (*r < *l) return false;
    if (i == 0 && (!remote_dot || !installed_dot)) return false;  // no second field
  }
  if (!compare_build) return false;
  if (!remote_dot || !installed_dot) return false;
  const auto r = decimal_field(remote);
  const auto l = decimal_field(installed);
  return r && l && *r > *l;
}

WideString clean_display_name(const WideString& fullname) {
  const WideString plain = tutil::strip_tags(fullname);
  WideString out;
  out.reserve(plain.size());
  for (char16_t c : plain) {
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == u'/' || c == u'\\') continue;
    // Compares with the last character kept, not the last one read, so dots that meet once a
    // character between them is dropped also merge: "a./.b" becomes "a.b".
    if (c == u'.' && !out.empty() && out.back() == u'.') continue;  // ".." becomes "."
    out.push_back(c);
  }
  const auto first = out.find_first_not_of(u" \u00A0");
  if (first == WideString::npos) return {};
  const auto last = out.find_last_not_of(u" \u00A0");
  out = out.substr(first, last - first + 1);
  // Tested after trimming, so " . " ends up empty as well; a lone "." would name the current
  // folder.
  if (out == u".") return {};
  return out;
}

bool is_safe_package_name(const WideString& filename) {
  // The limit counts UTF-8 bytes, not characters: 200 times "ü" is 400 bytes and is refused.
  if (filename.empty() || filename == u"." || wide_to_utf8(filename).size() > 255) return false;
  if (filename.find(u"..") != WideString::npos) return false;
  for (char16_t c : filename) {
    if (c < 0x20 || c == 0x7F || c == u'/' || c == u'\\') return false;
  }
  return true;
}

// No value means success; a returned text is the reason for the failure.
std::optional<std::string> CatalogueDocument::load(const ByteString& text) {
  platform::XmlLimits limits;
  limits.max_bytes = kMaxCatalogueBytes;
  limits.max_depth = kMaxCatalogueDepth;
  auto r = m_doc.load(text, limits);
  if (!r) return "the catalogue is not usable XML: " + r.error().message;
  return std::nullopt;
}

bool CatalogueDocument::empty() const { return m_doc.empty(); }

std::optional<std::string> CatalogueDocument::save(const std::string& file) const {
  auto r = m_doc.save(file);
  if (!r) return r.error().message;
  return std::nullopt;
}

namespace {

// The set of ids is shared by all levels, so an id taken in one group is also taken in the next. A
// false from a nested group ends the whole walk.
bool read_nodes(const platform::XmlNode& first, ApplicationList& out, std::int64_t max_size,
                std::unordered_set<std::uint8_t>& seen, std::string* error) {
  for (platform::XmlNode node = first; node; node = node.next_sibling()) {
    if (!node.is_element()) continue;
    const std::string_view name = node.name();
    if (name == "software") {
      // Depth is bounded by the document's depth limit.
      if (!read_nodes(node.first_child(), out, max_size, seen, error)) return false;
      continue;
    }
    if (name != "application") continue;

    const platform::XmlNode description = node.child("description");
    std::int64_t id = 0, size = 0, winsize = 0;
    // These checks come before the table lookup, so a malformed entry fails the read even when its
    // id belongs to no row.
    if (!description || !signed_attribute(node, "id", INT32_MIN, INT32_MAX, id) ||
        !signed_attribute(node, "size", INT32_MIN, INT32_MAX, size) ||
        !signed_attribute(node, "winsize", INT32_MIN, INT32_MAX, winsize)) {
      if (error) {
        *error = description ? "an application entry has an id or size that is not a number"
                             : "an application entry has no description";
      }
      return false;
    }
    // Outside input: only rows of our own table, under their own key.
    const core::TSuiteApplication* row =
        (id >= 0 && id <= 255) ? core::find_suite_application(static_cast<std::uint8_t>(id)) : nullptr;
    const WideString key = attribute_text(node, "name");
    // The range test on the id matters because the cast to one byte would turn 258 into 2 and find
    // the wrong row.
    if (!row || key != utf8_to_wide(row->key)) continue;
    // One entry per id, the first: never more entries than the table has
    // rows, and never one package fetched twice.
    if (seen.contains(row->id)) continue;
    // A size outside (0, max_size] would lift the download's length limit.
    // Such an entry is an error of the catalogue, not one to leave out: a
    // run without it would report an application as installed that is not.
    if (size <= 0 || size > max_size) {
      if (error) *error = "the application entry \"" + std::string(row->key) + "\" has no usable size";
      return false;
    }
    seen.insert(row->id);

    // UpdateNeeded keeps its default 0, since reading does not compare versions.
    auto entry = std::make_unique<TRemoteApplicationInfo>();
    entry->id = row->id;
    entry->name = key;
    entry->fullname = attribute_text(node, "fullname");
    entry->version = attribute_text(node, "version");
    entry->filename = attribute_text(node, "filename");
    entry->description = utf8_to_wide(description.outer_xml());
    entry->size = size;
    entry->winsize = winsize;
    out.push_back(std::move(entry));
  }
  return true;
}

}  // namespace

bool CatalogueDocument::read_entries(ApplicationList& out, std::string* error,
                                     std::int64_t max_package_bytes) const {
  std::unordered_set<std::uint8_t> seen;
  // Ids already in the list count as taken, so reading into a filled list adds no second entry for
  // them. The list must hold no null pointers.
  for (const auto& e : out) seen.insert(e->id);
  return read_nodes(m_doc.first_child(), out, max_package_bytes, seen, error);
}

ByteString machine_key(const ByteString& machine_id) {
  // Reverses bytes, not characters. An empty id still gives 16 digits, with both halves equal.
  const ByteString reversed(machine_id.rbegin(), machine_id.rend());
  return tutil::hex32(tutil::crc32_text(machine_id)) + tutil::hex32(tutil::crc32_text(reversed));
}

ByteString sync_check_value(const SyncQueryFacts& f) {
  // Screen and kernel values go in unmultiplied: a width of 1920 is 1920 here but 2880 in the
  // query. The fixed 1 before the last field is the query's l.
  const ByteString joined =
      fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|1|{}", machine_key(f.machine_id), f.version,
                  f.running_app_id, f.screen_width, f.screen_height, kClientCode, f.os_major,
                  f.os_minor, f.compare_build ? 1 : 0);
  return tutil::hex32(tutil::crc32_text(joined));
}

ByteString sync_query(const SyncQueryFacts& f) {
  // The factors apply here alone: a width of 1365 gives w=2047.5 and kernel 6.8 gives o=18 and
  // m=56. Values are inserted without escaping, so the version must hold only characters a query
  // allows.
  return fmt::format("k={}&v={}&a={}&w={}&h={}&p={}&o={}&m={}&s={}&l=1&b={}",
                     machine_key(f.machine_id), f.version, f.running_app_id,
                     f.screen_width * kWidthFactor, f.screen_height * kHeightFactor, kClientCode,
                     f.os_major * kOsMajorFactor, f.os_minor * kOsMinorFactor, sync_check_value(f),
                     f.compare_build ? 1 : 0);
}

}  // namespace nelvo::setup
