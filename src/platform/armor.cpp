/*
 * Turns binary data into checksummed text and back. armor_encode validates its input as it goes
 * and appends to a single string. armor_decode makes one forward pass over a LineReader in three
 * loops, each starting where the last one stopped: the BEGIN line, the headers, then the body.
 * Body characters pass through kValues into a small bit accumulator, and the checksum is compared
 * only once the END line has been reached.
 */
#include "platform/armor.h"

#include <algorithm>
#include <array>

#include "core/base64.h"

namespace nelvo::platform {

namespace {

constexpr std::size_t kLineChars = 64;
constexpr std::string_view kEol = "\r\n";

// The inverse of the alphabet: a character's 6-bit value, or -1 for one outside it. '=' also maps
// to -1, so the decoder must test for padding before the lookup.
constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> v{};
  for (auto& x : v) x = -1;
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(core::kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  return v;
}
constexpr auto kValues = make_values();

std::string begin_line(std::string_view boundary) { return "-----BEGIN " + std::string(boundary) + "-----"; }
std::string end_line(std::string_view boundary) { return "-----END " + std::string(boundary) + "-----"; }

// Splits the text into lines without their end (LF or CR LF) and trailing
// blanks; one line at a time, so a huge text costs no copy.
class LineReader {
 public:
  // The lines handed out are views into this text, which must outlive them.
  explicit LineReader(std::string_view text) : m_text(text) {}
  bool at_end() const { return m_pos >= m_text.size(); }
  // False at the end of the text.
  bool next(std::string_view& line) {
    if (at_end()) return false;
    std::size_t end = m_text.find('\n', m_pos);
    if (end == std::string_view::npos) end = m_text.size();
    line = m_text.substr(m_pos, end - m_pos);
    // Steps past the line feed. On a last line without one this is size + 1, which at_end() still
    // takes as the end; a text that ends in a line feed yields no extra empty line.
    m_pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    return true;
  }

 private:
  std::string_view m_text;
  std::size_t m_pos = 0;
};

Error bad(const std::string& what) { return Error{ErrorKind::content, "armour: " + what}; }

}  // namespace

// The register holds 24 bits. Each byte is XORed into its top 8, then shifted through; a bit that
// reaches position 24 is cancelled by the polynomial's own top bit. Empty data gives the initial
// value.
std::uint32_t crc24(std::string_view data) {
  std::uint32_t crc = 0xB704CE;
  for (const char c : data) {
    // The cast to an unsigned byte comes first: a negative char would be sign-extended and set
    // bits above the register.
    crc ^= static_cast<std::uint32_t>(static_cast<std::uint8_t>(c)) << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

std::expected<std::string, Error> armor_encode(std::string_view data, std::string_view boundary,
                                               const ArmorHeaders& headers) {
  // Dashes and line breaks are refused because they would blur the BEGIN and END lines the decoder
  // matches.
  if (boundary.empty() || boundary.find_first_of("\r\n-") != std::string_view::npos) {
    return std::unexpected(bad("the boundary is not usable"));
  }
  if (data.size() > kArmorMaxData) return std::unexpected(Error{ErrorKind::too_large, "armour: the data is too large"});
  if (headers.size() > kArmorMaxHeaders) return std::unexpected(bad("too many headers"));
  std::string out;
  // Four characters per 3 bytes, CR LF per 48 bytes, and 256 for the rest: 4800 bytes reserve 6400
  // + 200 + 256 = 6856. Long headers may still make the string grow.
  out.reserve(data.size() / 3 * 4 + data.size() / 48 * 2 + 256);
  out += begin_line(boundary);
  out += kEol;
  for (const auto& [key, value] : headers) {
    // The 2 counts the ": " between key and value, so the written line stays within the limit
    // armor_decode puts on a header line. Blanks at the end of a value are lost when it is read
    // back.
    if (key.empty() || key.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos || key.size() + value.size() + 2 > kArmorMaxLine) {
      return std::unexpected(bad("a header is not of the form \"Key: Value\" on one line"));
    }
    out += key;
    out += ": ";
    out += value;
    out += kEol;
  }
  // Written even without headers, since the decoder's header loop ends only at a blank line.
  out += kEol;
  // 48 bytes make one line of 64 characters.
  for (std::size_t i = 0; i < data.size(); i += kLineChars / 4 * 3) {
    core::base64_append(out, data.substr(i, kLineChars / 4 * 3));
    out += kEol;
  }
  const std::uint32_t crc = crc24(data);
  // High byte first. Three bytes encode to exactly four characters, so with the '=' the line is 5
  // long, the length by which the decoder knows it.
  const char sum[3] = {static_cast<char>(crc >> 16), static_cast<char>(crc >> 8), static_cast<char>(crc)};
  out += '=';
  core::base64_append(out, std::string_view(sum, 3));
  out += kEol;
  out += end_line(boundary);
  out += kEol;
  return out;
}

std::expected<Armored, Error> armor_decode(std::string_view text, std::string_view boundary,
                                           std::size_t max_data) {
  if (text.size() > kArmorMaxText) return std::unexpected(Error{ErrorKind::too_large, "armour: the text is too large"});
  LineReader lines(text);
  std::string_view line;
  Armored result;
  // The BEGIN line.
  for (;;) {
    if (!lines.next(line)) return std::unexpected(bad("no BEGIN line"));
    // The prefix takes 11 characters and the dashes at the end 5, so more than 16 means a boundary
    // of at least one character. "-----BEGIN PGP MESSAGE-----" is 27 long and yields the 11 in the
    // middle.
    if (line.starts_with("-----BEGIN ") && line.ends_with("-----") && line.size() > 16) {
      result.boundary = std::string(line.substr(11, line.size() - 16));
      break;
    }
  }
  if (result.boundary.size() > 64) return std::unexpected(bad("the boundary is too long"));
  if (!boundary.empty() && result.boundary != boundary) {
    return std::unexpected(bad("the block is not a " + std::string(boundary)));
  }
  // Headers up to the blank line.
  for (;;) {
    if (!lines.next(line)) return std::unexpected(bad("the text ends in the headers"));
    // Trailing blanks are already stripped, so a line of blanks ends the headers too.
    if (line.empty()) break;
    if (line.size() > kArmorMaxLine) return std::unexpected(bad("a header line is too long"));
    if (result.headers.size() == kArmorMaxHeaders) return std::unexpected(bad("too many headers"));
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos ||
        (colon + 1 < line.size() && line[colon + 1] != ' ')) {
      return std::unexpected(bad("a header line is not of the form \"Key: Value\""));
    }
    // For "Version: 1" the colon is at 7 and the value starts at 9. For "Comment:" position 9 lies
    // past the size of 8, where substr would throw, so the value is empty. Later colons stay in
    // the value.
    const std::string_view value = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string_view();
    result.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // Radix-64 lines, then the checksum line, then the END line. Bytes go into
  // a buffer sized for the whole text at once (never past max_data + 3).
  std::uint32_t acc = 0;
  int bits = 0;
  bool padded = false;
  bool have_checksum = false;
  std::uint32_t checksum = 0;
  std::string& out = result.data;
  out.resize(std::min(text.size() / 4 * 3 + 3, max_data + 3));
  std::size_t n = 0;
  for (;;) {
    if (!lines.next(line)) return std::unexpected(bad("no END line"));
    if (line.size() > kArmorMaxLine) return std::unexpected(bad("a data line is too long"));
    if (line.starts_with("-----")) {
      if (line != end_line(result.boundary)) return std::unexpected(bad("the END line does not match"));
      break;
    }
    // Tested before the blank-line skip, so even a blank line after the checksum is refused.
    if (have_checksum) return std::unexpected(bad("data after the checksum"));
    if (line.empty()) continue;
    // The length tells a checksum from a line that holds only padding, such as "==", which goes on
    // to the data loop.
    if (line.front() == '=' && line.size() == 5) {
      std::uint32_t c = 0;
      for (std::size_t i = 1; i < 5; ++i) {
        const std::int8_t v = kValues[static_cast<std::uint8_t>(line[i])];
        if (v < 0) return std::unexpected(bad("the checksum is not radix-64"));
        c = c << 6 | static_cast<std::uint32_t>(v);
      }
      checksum = c;
      have_checksum = true;
      continue;
    }
    for (const char ch : line) {
      if (ch == '=') {
        padded = true;
        continue;
      }
      const std::int8_t v = kValues[static_cast<std::uint8_t>(ch)];
      if (v < 0) return std::unexpected(bad("a character outside radix-64"));
      if (padded) return std::unexpected(bad("data after the padding"));
      // Before each character 0, 2, 4 or 6 bits are waiting. For "TWFu" the count goes 6, 12 to 4,
      // 10 to 2, 8 to 0, giving a byte at each of the last three characters; the first is (19 << 6
      // | 22) >> 4 = 0x4D, 'M'.
      acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        // Tested before the write, so exactly max_data bytes are accepted and one more is an
        // error.
        if (n >= max_data || n >= out.size()) {
          return std::unexpected(Error{ErrorKind::too_large, "armour: the data is larger than " +
                                                                 std::to_string(max_data) + " bytes"});
        }
        out[n++] = static_cast<char>(acc >> bits & 0xFF);
      }
    }
  }
  // Cuts off the unused tail of the buffer, which the CRC below would otherwise include.
  out.resize(n);
  // What is left over must be the zero bits of a proper end (2 or 4 bits).
  if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0) return std::unexpected(bad("the radix-64 data is cut short"));
  if (!have_checksum) return std::unexpected(bad("no checksum"));
  if (checksum != crc24(result.data)) return std::unexpected(bad("the checksum does not match"));
  return result;
}

}  // namespace nelvo::platform
