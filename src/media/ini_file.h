// TIniFile: the conversion profiles' INI files, read and written by our own
// small reader in standard INI syntax ("[section]", "key=value", ";" and "#"
// comments). Keys and sections match without regard to ASCII case, as the
// profile files always have; values are trimmed of blanks at both ends.
//
// Numbers are written with "." as the decimal separator whatever the locale,
// so a file moves between machines; reading takes "." and, for files written
// elsewhere, ",".
//
// Limits (a file is outside input): at most kMaxIniBytes bytes, kMaxIniLine
// bytes a line and kMaxIniEntries keys in all. A file over a limit is refused
// as a whole with a clear error and nothing of it is taken.
//
// Threads: one object belongs to one thread at a time; no lock.
//
// Invariants:
//  1. Section and key names are unique without regard to ASCII case; a
//     write to an existing key replaces its value in place.
//  2. Writing the file replaces it whole (temporary file, then rename).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace nelvo::media {

inline constexpr std::size_t kMaxIniBytes = 1 << 20;
inline constexpr std::size_t kMaxIniLine = 16384;
inline constexpr std::size_t kMaxIniEntries = 16384;

class TIniFile {
 public:
  TIniFile() = default;
  // Reads `path`; a missing file is an empty one. Errors: unreadable
  // (`system`), over a limit (`too_large`) or not INI text (`content`).
  [[nodiscard]] static std::expected<TIniFile, platform::Error> Open(const std::filesystem::path& path);
  // Parses bytes (the fuzz target's entry); the same limits.
  [[nodiscard]] static std::expected<TIniFile, platform::Error> Parse(std::string_view bytes);

  std::string ReadString(std::string_view section, std::string_view key, const std::string& def) const;
  std::int64_t ReadInteger(std::string_view section, std::string_view key, std::int64_t def) const;
  double ReadFloat(std::string_view section, std::string_view key, double def) const;
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;
  bool ValueExists(std::string_view section, std::string_view key) const;

  // A value with a line break cannot stand on one INI line: the breaks are
  // written as blanks.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, std::int64_t value);
  void WriteFloat(std::string_view section, std::string_view key, double value);
  void WriteBool(std::string_view section, std::string_view key, bool value);

  // The whole file as text.
  std::string Text() const;
  // Replaces the file at the path it was opened from (or `path`) whole: the
  // old content or the new, never a mix.
  [[nodiscard]] std::expected<void, platform::Error> UpdateFile(const std::filesystem::path& path = {}) const;
  const std::filesystem::path& FileName() const { return m_path; }

 private:
  struct Entry {
    std::string key;
    std::string value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };
  const Entry* find(std::string_view section, std::string_view key) const;

  std::filesystem::path m_path;
  std::vector<Section> m_sections;
  std::size_t m_entries = 0;
};

// Comma text: the items joined by ","; an item that is empty or holds a
// blank, a control character, a comma or a double quote is written in
// double quotes with its quotes doubled. Parsing takes at most `max_items`
// items and ignores what follows.
std::string ToCommaText(const std::vector<std::string>& items);
std::vector<std::string> FromCommaText(std::string_view text, std::size_t max_items = 1024);

// Locale-free number texts ("." always written; "." or "," read).
std::string FloatText(double value);
bool ParseFloatText(std::string_view text, double& out);

}  // namespace nelvo::media
