/*
 * Keeps INI text in memory as ordered sections of key and value entries, and converts lists and
 * floating-point numbers to and from text. Open reads a file and hands its bytes to Parse; the
 * typed readers go through find, and the typed writers through WriteString. Changes stay in memory
 * until UpdateFile writes out what Text builds. Text knows only sections and entries, so comments
 * and stray lines of the source are not written back. Values are trimmed and held to one line on
 * both reading and writing, which keeps a saved value equal to the one read later.
 */
#include "media/ini_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/atomic_file.h"

namespace nelvo::media {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text and lives no longer than that text. Text of blanks
// alone gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only, whatever the locale: "Video" equals "VIDEO", while bytes outside A to
// Z must match exactly.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A line break left in a value would make its remainder a separate line when the file is read
// again, perhaps even a key or a section head. Each break character becomes one blank, so "a\r\nb"
// turns into "a", two blanks and "b".
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

}  // namespace

std::expected<TIniFile, platform::Error> TIniFile::Open(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    // A missing file is no error: the result is empty but remembers the path, so a later
    // UpdateFile can create the file.
    TIniFile empty;
    empty.m_path = path;
    return empty;
  }
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    return std::unexpected(
        platform::Error{ec.value(), "Cannot read the profile file " + path.string() + ": " + ec.message()});
  }
  // Tested before reading, so an oversized file is never loaded; Parse tests the bytes it actually
  // receives.
  if (size > kMaxIniBytes) {
    return std::unexpected(
        platform::Error{platform::ErrorKind::too_large, "The profile file " + path.string() + " is too large"});
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(platform::Error{errno, "Cannot open the profile file " + path.string()});
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = Parse(bytes);
  if (!parsed) {
    platform::Error e = std::move(parsed.error());
    e.message += " in " + path.string();
    return std::unexpected(std::move(e));
  }
  parsed->m_path = path;
  return parsed;
}

std::expected<TIniFile, platform::Error> TIniFile::Parse(std::string_view bytes) {
  if (bytes.size() > kMaxIniBytes) {
    return std::unexpected(platform::Error{platform::ErrorKind::too_large, "INI text too large"});
  }
  TIniFile ini;
  // Points into m_sections, which may move its elements when it grows. That is harmless here
  // because the pointer is set anew right after each push_back.
  Section* current = nullptr;
  std::size_t pos = 0;
  std::size_t line_no = 0;
  while (pos < bytes.size()) {
    std::size_t nl = bytes.find('\n', pos);
    // The last line may lack its newline. In "[a]\nb=1", 7 bytes long, the second search finds
    // none, the line ends at 7 and pos becomes 8, which ends the loop.
    if (nl == std::string_view::npos) nl = bytes.size();
    std::string_view line = bytes.substr(pos, nl - pos);
    pos = nl + 1;
    ++line_no;
    // Measured before trimming, so blanks and a carriage return count towards the limit.
    if (line.size() > kMaxIniLine) {
      return std::unexpected(
          platform::Error{platform::ErrorKind::too_large, fmt::format("INI line {} too long", line_no)});
    }
    line = trim(line);
    // Comment marks count only at the start of a line; "path=a;b" keeps the value "a;b".
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      if (close == std::string_view::npos) continue;  // not a section head: skipped like any other stray line
      const std::string_view name = trim(line.substr(1, close - 1));
      current = nullptr;
      // A repeated head reopens the earlier section, so its keys are added there and section names
      // stay unique. Text after the bracket is ignored: "[ Video ] x" names "Video".
      for (auto& s : ini.m_sections)
        if (same_name(s.name, name)) current = &s;
      if (current == nullptr) {
        ini.m_sections.push_back(Section{std::string(name), {}});
        current = &ini.m_sections.back();
      }
      continue;
    }
    // The first equals sign divides the line, so "a=b=c" gives key "a" and value "b=c". Keys ahead
    // of the first section head have no place to go and are dropped.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || current == nullptr) continue;
    const std::string_view key = trim(line.substr(0, eq));
    if (key.empty()) continue;
    // Counts entries over all sections, repeated keys included, since each one is stored.
    if (++ini.m_entries > kMaxIniEntries) {
      return std::unexpected(platform::Error{platform::ErrorKind::too_large, "INI text has too many keys"});
    }
    // A value holds one line: a lone carriage return inside it reads as the
    // blank the writer would make of it, so a value reads back as it was read.
    current->entries.push_back(Entry{std::string(key), one_line(trim(line.substr(eq + 1)))});
  }
  return ini;
}

// The pointer leads into the entry lists, so it must not be kept across a write that may add to
// them.
const TIniFile::Entry* TIniFile::find(std::string_view section, std::string_view key) const {
  for (const auto& s : m_sections) {
    if (!same_name(s.name, section)) continue;
    for (const auto& e : s.entries)
      if (same_name(e.key, key)) return &e;  // the first of repeated keys counts
  }
  return nullptr;
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
  return find(section, key) != nullptr;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key, const std::string& def) const {
  const Entry* e = find(section, key);
  // A key that is present with an empty value gives the empty text, not the default.
  return e != nullptr ? e->value : def;
}

// Takes decimal or hexadecimal with an optional sign: "-0x10" gives -16 and "$1F" gives 31.
// Whatever does not parse as a whole gives the default.
std::int64_t TIniFile::ReadInteger(std::string_view section, std::string_view key, std::int64_t def) const {
  const Entry* e = find(section, key);
  if (e == nullptr) return def;
  std::string_view v = e->value;
  std::int64_t out = 0;
  int base = 10;
  bool negative = false;
  if (!v.empty() && (v.front() == '-' || v.front() == '+')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  // The size test demands a digit place after the prefix; a bare "0x" is read as decimal, stops at
  // the x and yields the default.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    v.remove_prefix(2);
  } else if (!v.empty() && v[0] == '$') {
    base = 16;
    v.remove_prefix(1);
  }
  // The sign has been taken off already, but from_chars would accept a minus of its own, so "--5"
  // has to be refused here.
  if (v.empty() || v.front() == '-' || v.front() == '+') return def;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out, base);
  // Covers overflow as well as trailing text such as "12px".
  if (ec != std::errc() || end != v.data() + v.size()) return def;
  return negative ? -out : out;
}

double TIniFile::ReadFloat(std::string_view section, std::string_view key, double def) const {
  const Entry* e = find(section, key);
  double out = 0;
  if (e == nullptr || !ParseFloatText(e->value, out)) return def;
  return out;
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  // Any number but zero is true. Words such as "true" are not numbers, so they give the default.
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  Section* target = nullptr;
  for (auto& s : m_sections)
    if (same_name(s.name, section)) {
      target = &s;
      // Stopping at the first match, here and among the keys below, changes the very entry that
      // find returns; later repeats of a key stay as they are.
      break;
    }
  if (target == nullptr) {
    m_sections.push_back(Section{std::string(section), {}});
    target = &m_sections.back();
  }
  for (auto& e : target->entries)
    if (same_name(e.key, key)) {
      e.value = one_line(trim(value));
      return;
    }
  target->entries.push_back(Entry{std::string(key), one_line(trim(value))});
  ++m_entries;
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, std::int64_t value) {
  WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteFloat(std::string_view section, std::string_view key, double value) {
  WriteString(section, key, FloatText(value));
}

void TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

std::string TIniFile::Text() const {
  std::string out;
  for (const auto& s : m_sections) {
    // Puts an empty line between sections but none before the first, as in "[a]\nx=1\n\n[b]\n".
    if (!out.empty()) out += "\n";
    out += "[" + s.name + "]\n";
    for (const auto& e : s.entries) out += e.key + "=" + e.value + "\n";
  }
  return out;
}

std::expected<void, platform::Error> TIniFile::UpdateFile(const std::filesystem::path& path) const {
  // An empty path means the file given to Open; an object made by Parse has no such path and needs
  // one here.
  const std::filesystem::path target = path.empty() ? m_path : path;
  if (target.empty()) {
    return std::unexpected(platform::Error{platform::ErrorKind::invalid_request, "The profile file has no name"});
  }
  NELVO_TRY(writer, platform::AtomicFileWriter::create(target, 0644));
  NELVO_TRY_VOID(writer.write(Text()));
  return writer.commit();
}

std::string ToCommaText(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& item = items[i];
    // An empty item is quoted so that a list holding one empty text gives "" and differs from an
    // empty list. The cast keeps bytes above 127 from counting as negative, and so as blanks,
    // where char is signed.
    const bool quote = item.empty() || std::any_of(item.begin(), item.end(), [](char c) {
                         return static_cast<unsigned char>(c) <= ' ' || c == ',' || c == '"';
                       });
    if (!quote) {
      out += item;
      continue;
    }
    out += '"';
    for (char c : item) {
      // A quote inside an item is doubled, which FromCommaText turns back into one.
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// Blanks separate items just as commas do, so "a b,c" gives three items, and "a,,b" gives an empty
// one in the middle. Once max_items is reached the remaining text is left unread.
std::vector<std::string> FromCommaText(std::string_view text, std::size_t max_items) {
  std::vector<std::string> items;
  std::size_t i = 0;
  const auto skip_blanks = [&] {
    while (i < text.size() && static_cast<unsigned char>(text[i]) <= ' ') ++i;
  };
  skip_blanks();
  while (i < text.size() && items.size() < max_items) {
    std::string item;
    if (text[i] == '"') {
      ++i;
      // A quoted item runs to its closing quote, or to the end of the text if there is none, and
      // may hold blanks and commas.
      while (i < text.size()) {
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            item += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += text[i++];
      }
    } else {
      while (i < text.size() && text[i] != ',' && static_cast<unsigned char>(text[i]) > ' ') item += text[i++];
    }
    items.push_back(std::move(item));
    skip_blanks();
    if (i < text.size() && text[i] == ',') {
      ++i;
      skip_blanks();
      // The loop ends with the text, so the empty item after the comma in "a," must be added here.
      if (i == text.size() && items.size() < max_items) items.emplace_back();  // a trailing comma ends an empty item
    }
  }
  return items;
}

std::string FloatText(double value) {
  // ParseFloatText refuses infinities and NaN, so they are written as a number it can read.
  if (!std::isfinite(value)) return "0";
  return fmt::format("{}", value);  // shortest text that reads back exactly, always with "."
}

bool ParseFloatText(std::string_view text, double& out) {
  std::string t(trim(text));
  // Accepts a decimal comma, so "1,5" reads as 1.5. A thousands comma does not work: "1,234.5"
  // becomes "1.234.5", which stops at the second point and is refused.
  std::replace(t.begin(), t.end(), ',', '.');
  if (t.empty() || t.size() > 64) return false;
  const char* first = t.data();
  // from_chars does not accept a leading plus.
  if (*first == '+') ++first;
  auto [end, ec] = std::from_chars(first, t.data() + t.size(), out);
  // On failure out may already hold the part that was read, so callers use it only when the result
  // is true, as ReadFloat does.
  return ec == std::errc() && end == t.data() + t.size() && std::isfinite(out);
}

}  // namespace nelvo::media
