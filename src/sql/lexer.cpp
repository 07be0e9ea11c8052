#include "sql/lexer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "sqlbase/excepts.h"

namespace nelvo::sql {

const char* const SQLReservedWords[kReservedWordCount] = {
    "ABSOLUTE", "ACTION", "ADD", "ALL", "ALLOCATE", "ALTER", "AND", "ANY", "ARE", "AS", "ASC", "ASSERTION", "AT",
    "AUTHORIZATION", "AVG", "BEGIN", "BETWEEN", "BIT", "BIT_LENGTH", "BOTH", "BY", "CASCADE", "CASCADED", "CASE",
    "CAST", "CATALOG", "CHAR", "CHARACTER", "CHAR_LENGTH", "CHARACTER_LENGTH", "CHECK", "CLOSE", "COALESCE",
    "COLLATE", "COLLATION", "COLUMN", "COMMIT", "CONNECT", "CONNECTION", "CONSTRAINT", "CONSTRAINTS", "CONTINUE",
    "CONVERT", "CORRESPONDING", "COUNT", "CREATE", "CROSS", "CURRENT", "CURRENT_DATE", "CURRENT_TIME",
    "CURRENT_TIMESTAMP", "CURRENT_USER", "CURSOR", "DATE", "DAY", "DEALLOCATE", "DEC", "DECIMAL", "DECLARE",
    "DEFAULT", "DEFERRABLE", "DEFERRED", "DELETE", "DESC", "DESCRIBE", "DESCRIPTOR", "DIAGNOSTICS", "DISCONNECT",
    "DISTINCT", "DOMAIN", "DOUBLE", "DROP", "ELSE", "END", "END-EXEC", "ESCAPE", "EXCEPT", "EXCEPTION", "EXEC",
    "EXECUTE", "EXISTS", "EXTERNAL", "EXTRACT", "FALSE", "FETCH", "FIRST", "FLOAT", "FOR", "FOREIGN", "FOUND", "FROM",
    "FULL", "GET", "GLOBAL", "GO", "GOTO", "GRANT", "GROUP", "HAVING", "HOUR", "IDENTITY", "IMMEDIATE", "IN",
    "INDICATOR", "INITIALLY", "INNER", "INPUT", "INSENSITIVE", "INSERT", "INT", "INTEGER", "INTERSECT", "INTERVAL",
    "INTO", "IS", "ISOLATION", "JOIN", "KEY", "LANGUAGE", "LAST", "LEADING", "LEFT", "LEVEL", "LIKE", "LOCAL",
    "LOWER", "MATCH", "MAX", "MEMORY", "MIN", "MINUS", "MINUTE", "MODULE", "MONTH", "NAMES", "NATIONAL", "NATURAL",
    "NCHAR", "NEXT", "NO", "NOT", "NULL", "NULLIF", "NUMERIC", "OCTET_LENGTH", "OF", "ON", "ONLY", "OPEN", "OPTION",
    "OR", "ORDER", "OUTER", "OUTPUT", "OVERLAPS", "PAD", "PARTIAL", "POSITION", "PRECISION", "PREPARE", "PRESERVE",
    "PRIMARY", "PRIOR", "PRIVILEGES", "PROCEDURE", "PUBLIC", "READ", "REAL", "REFERENCES", "RELATIVE", "RESTRICT",
    "REVOKE", "RIGHT", "ROLLBACK", "ROWS", "SCHEMA", "SCROLL", "SECOND", "SECTION", "SELECT", "SESSION",
    "SESSION_USER", "SET", "SIZE", "SMALLINT", "SOME", "SPACE", "SQL", "SQLCODE", "SQLERROR", "SQLSTATE",
    "SUBSTRING", "SUM", "SYSTEM_USER", "TABLE", "TEMPORARY", "THEN", "TIME", "TIMESTAMP", "TIMEZONE_HOUR",
    "TIMEZONE_MINUTE", "TO", "TOP", "TRAILING", "TRANSACTION", "TRANSLATE", "TRANSLATION", "TRIM", "TRUE", "UNION",
    "UNIQUE", "UNKNOWN", "UPDATE", "UPPER", "USAGE", "USER", "USING", "VALUE", "VALUES", "VARCHAR", "VARYING",
    "VIEW", "WHEN", "WHENEVER", "WHERE", "WITH", "WORK", "WRITE", "YEAR", "ZONE", "PASSWORD", "BLOBBLOCKSIZE",
    "BLOBCOMPRESSIONMODE", "BLOBCOMPRESSIONALGORITHM", "LASTAUTOINC", "MODIFY", "NEW", "INDEX", "NOCASE", "LTRIM",
    "RTRIM", "POS", "LENGTH", "SYSDATE", "NOW", "TODATE", "TOSTRING", "AUTOINDEXES", "NOAUTOINDEXES", "INCREMENT",
    "LASTVALUE", "MAXVALUE", "MINVALUE", "CYCLED", "NOMAXVALUE", "NOMINVALUE", "NOCYCLED", "INITIALVALUE",
    "STARTVALUE", "RENAME", "START", "FLUSH", "AUTOINC", "MIMETOBIN", "ROWNUM", "IF", "TRUNCATE", "ABS", "ACOS",
    "ASIN", "ATAN", "CEIL", "COS", "EXP", "FLOOR", "LOG", "POWER", "RAND", "ROUND", "SIGN", "SIN", "SQR", "SQRT",
    "HALFEVEN", "HALFPOS", "HALFNEG", "HALFDOWN", "HALFUP", "RNDNEG", "RNDPOS", "RNDDOWN", "RNDUP",
};

namespace {

// Word -> id, open addressing over a hash of the upper-cased text; the
// first position wins should a word ever appear twice.
class WordTable {
 public:
  WordTable() {
    for (auto& s : m_slots) s = -1;
    for (std::int32_t i = 0; i < kReservedWordCount; ++i) m_lengths[i] = std::strlen(SQLReservedWords[i]);
    for (std::int32_t i = 0; i < kReservedWordCount; ++i) {
      const std::string_view w = SQLReservedWords[i];
      std::size_t k = hash(w) & kMask;
      while (m_slots[k] >= 0 && std::string_view(SQLReservedWords[m_slots[k]]) != w) k = (k + 1) & kMask;
      if (m_slots[k] < 0) m_slots[k] = static_cast<std::int16_t>(i);
      m_first[w.size()] |= 1u << (w[0] - 'A');
      m_last[w.size()] |= 1u << (w.back() - 'A');
    }
    // Words of up to eight letters, each packed into one number.
    for (auto& s : m_short_slots) s = -1;
    for (std::int32_t i = 0; i < kReservedWordCount; ++i) {
      const std::string_view w = SQLReservedWords[i];
      if (w.size() > kPacked) continue;
      const std::uint64_t key = pack(w);
      std::size_t k = short_hash(key) & kMask;
      while (m_short_slots[k] >= 0 && m_packed[m_short_slots[k]] != key) k = (k + 1) & kMask;
      if (m_short_slots[k] < 0) m_short_slots[k] = static_cast<std::int16_t>(i);
      m_packed[i] = key;
    }
  }
  // Up to kPacked characters (no NUL among them) as one number, the first
  // in the lowest byte: two texts of that size are equal when their numbers
  // are (the unused high bytes are zero and no character is).
  static constexpr std::size_t kPacked = 8;
  static std::uint64_t pack(std::string_view w) {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < w.size(); ++i) key |= std::uint64_t{static_cast<unsigned char>(w[i])} << (8 * i);
    return key;
  }
  static std::size_t short_hash(std::uint64_t key) { return (key * 0x9E3779B97F4A7C15ull) >> 54; }
  // The id of the word packed as `key` (upper-cased, up to kPacked
  // characters), -1.
  std::int32_t find_packed(std::uint64_t key) const {
    for (std::size_t k = short_hash(key) & kMask;; k = (k + 1) & kMask) {
      const std::int16_t id = m_short_slots[k];
      if (id < 0) return -1;
      if (m_packed[id] == key) return id;
    }
  }
  // Whether some word of `length` characters starts with the letter
  // `upper_first` and some ends with `upper_last` (every word starts and
  // ends with one of A-Z): most names of a statement are told apart here
  // without a probe.
  bool may_be(std::size_t length, char16_t upper_first, char16_t upper_last) const {
    if (upper_first < u'A' || upper_first > u'Z' || upper_last < u'A' || upper_last > u'Z') return false;
    return (m_first[length] >> (upper_first - u'A')) & (m_last[length] >> (upper_last - u'A')) & 1u;
  }
  // `h` is the hash of `w` (hash_begin, hash_step per character, hash_step_end).
  std::int32_t find(std::string_view w, std::size_t h) const {
    for (std::size_t k = h & kMask;; k = (k + 1) & kMask) {
      const std::int16_t id = m_slots[k];
      if (id < 0) return -1;
      if (m_lengths[id] == w.size() && std::memcmp(SQLReservedWords[id], w.data(), w.size()) == 0) return id;
    }
  }
  static constexpr std::uint32_t kHashBegin = 2166136261u;
  static std::uint32_t hash_step(std::uint32_t h, char c) { return (h ^ static_cast<unsigned char>(c)) * 16777619u; }
  static std::size_t hash_step_end(std::uint32_t h) { return h ^ (h >> 15); }

 private:
  static constexpr std::size_t kMask = 1023;  // 1024 slots for 292 words
  static std::uint32_t hash_of(std::string_view w) {
    std::uint32_t h = kHashBegin;
    for (char c : w) h = hash_step(h, c);
    return h;
  }
  static std::size_t hash(std::string_view w) { return hash_step_end(hash_of(w)); }
  std::int16_t m_slots[kMask + 1];
  std::size_t m_lengths[kReservedWordCount];
  std::uint32_t m_first[32] = {};  // by length: a bit per first letter
  std::uint32_t m_last[32] = {};   // by length: a bit per last letter
  std::int16_t m_short_slots[kMask + 1];          // packed word -> id, the words of up to kPacked letters
  std::uint64_t m_packed[kReservedWordCount] = {};  // each such word packed (0 for longer ones)
};

const WordTable& word_ids() {
  static const WordTable table;
  return table;
}

constexpr std::size_t kLongestWord = 24;  // BLOBCOMPRESSIONALGORITHM

// The first command's token list of the last lexer this thread let go of:
// emptied, its room kept for the next text (texts are split over and over
// by the statements of one program). Lists past kSpareTokens go.
constexpr std::size_t kSpareTokens = 4096;
thread_local std::vector<TToken> t_spare_tokens;

bool is_blank(char16_t c) { return c == u'\t' || c == u'\r' || c == u'\n' || c == u' '; }
bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }
// What continues a word without ending it: letters, digits and "_" (none
// of them a boundary, a blank, a comment or the end of a command).
constexpr auto kWordChars = [] {
  std::array<bool, 128> t{};
  for (int c = 0; c < 128; ++c)
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  return t;
}();
bool is_word_char(char16_t c) { return c < 128 && kWordChars[c]; }

ByteString narrow(std::u16string_view s) { return wide_to_ansi(s); }

// The one pass over a text. Positions are 0-based indexes into the text.
class Splitter {
 public:
  Splitter(TVFSLexer& lexer, const WideString& text) : m_lx(lexer), m_text(text) {}

  void run() {
    const std::size_t n = m_text.size();
    while (m_i < n) {
      if (m_open >= 0 && !m_run_taken && extend_open_token()) continue;
      const char16_t c = m_text[m_i];
      if (c == u' ') {
        // The commonest character: it ends an open token (a space is no
        // boundary, so nothing opens) and moves one column, as below.
        close_token();
        advance(c);
        continue;
      }
      // The commonest tokens, made whole at once. A name, a word or an
      // integer starts where no token is open, or after a dot (a letter is a
      // boundary there); the parentheses, the comma and "=" end any open
      // token and stand alone. Everything else goes the general way below.
      if (is_word_char(c)) {
        if (m_open < 0 || (open_tok().TokenType == tktDot && !is_digit(c))) {
          close_token();
          word_token(c);
          continue;
        }
      } else if (c == u'(' || c == u')' || c == u',' || c == u'=') {
        close_token();
        single_token(c);
        advance(c);
        continue;
      } else if (c == u'.' && (m_open < 0 || open_tok().TokenType != tktInt)) {
        // A dot ends any open token but an integer's and stays open itself
        // (digits make it a number), as open_token leaves it.
        close_token();
        TToken& t = new_token();
        t.Text.push_back(c);
        t.TokenType = tktDot;
        m_open = static_cast<std::int32_t>(m_lx.Commands.back().Tokens.size()) - 1;
        m_tok = &t;
        m_run_taken = true;  // extend_open_token takes nothing after a dot
        advance(c);
        continue;
      }
      if (c == u';') {
        end_command();
        ++m_i;
        continue;
      }
      if (c == u'-' && m_i + 1 < n && m_text[m_i + 1] == u'-') {
        close_token();
        while (m_i < n && m_text[m_i] != u'\n') ++m_i;
        if (m_i < n) ++m_i;
        ++m_line;
        m_col = 1;
        continue;
      }
      if (c == u'/' && m_i + 1 < n && m_text[m_i + 1] == u'*') {
        close_token();
        block_comment();
        continue;
      }
      if (m_open >= 0) {
        const bool boundary = is_boundary(c);
        if (is_blank(c) || boundary) close_token();
        if (boundary) {
          open_token(c);
        } else if (!is_blank(c)) {
          append(c);
        }
      } else if (!is_blank(c)) {
        open_token(c);
      }
      if (m_i < n) advance(m_text[m_i]);
    }
    end_command();
  }

 private:
  // The open token (valid while m_open >= 0): a token is only added when
  // none is open, so the list never moves under it.
  TToken& open_tok() { return *m_tok; }

  // The characters that only ever extend the open token, taken in one go:
  // letters, digits and "_" after a word, digits after an integer. None of
  // them is a boundary, a comment, a blank or the end of a command, and
  // each advances one column; the loop below would do the same one by one.
  bool extend_open_token() {
    TToken& t = open_tok();
    const std::size_t n = m_text.size();
    std::size_t j = m_i;
    if (t.TokenType == tktString) {
      while (j < n && is_word_char(m_text[j])) ++j;
    } else if (t.TokenType == tktInt) {
      while (j < n && is_digit(m_text[j])) ++j;
    }
    if (j == m_i) return false;
    t.Text.append(m_text, m_i, j - m_i);
    m_col += static_cast<std::int32_t>(j - m_i);
    m_prev = m_text[j - 1];
    m_i = j;
    return true;
  }

  void advance(char16_t c) {
    count(c);
    m_prev = c;
    ++m_i;
  }
  void count(char16_t c) {
    if (c == u'\n') {
      ++m_line;
      m_col = 1;
    } else if (c != u'\r') {
      ++m_col;
    }
  }

  void block_comment() {
    const std::size_t n = m_text.size();
    m_i += 2;
    m_col += 2;
    while (m_i < n) {
      if (m_text[m_i] == u'*' && m_i + 1 < n && m_text[m_i + 1] == u'/') {
        m_i += 2;
        m_col += 2;
        return;
      }
      count(m_text[m_i]);
      ++m_i;
    }
  }

  bool is_boundary(char16_t c) {
    const std::uint8_t t = open_tok().TokenType;
    switch (c) {
      case u'>': case u'<': case u'=': case u'(': case u')': case u',': case u'/': case u'*': case u':':
      case u'?': case u'|':
        return true;
      default: break;
    }
    if (c == u'.' && t != tktInt) return true;
    if (t == tktDot && !is_digit(c) && c != u' ') return true;
    if (t == tktString && (c == u'+' || c == u'-')) return true;
    if (t == tktInt && (c == u'+' || c == u'-') && m_prev != u'E' && m_prev != u'e') return true;
    return false;
  }

  void append(char16_t c) {
    TToken& t = open_tok();
    if (t.TokenType == tktInt && !is_digit(c) && c != u'.' && c != u'E' && c != u'e' && c != u'+' && c != u'-')
      RaiseFmt(30062, "Invalid numeric symbol '%s' at line %d, column %d", narrow(std::u16string_view(&c, 1)),
               m_line, m_col);
    if (t.TokenType == tktDot && is_digit(c)) t.TokenType = tktInt;
    t.Text.push_back(c);
    m_run_taken = false;  // a run may follow again
  }

  void begin_command() {
    m_lx.Commands.emplace_back();
    // The first command gets room for about one token per two characters
    // of the text (at most 512; a hint only, the list grows as needed), so
    // its tokens are seldom moved. Further commands grow as they go.
    if (m_lx.Commands.size() == 1) {
      auto& tokens = m_lx.Commands.back().Tokens;
      tokens.swap(t_spare_tokens);
      tokens.reserve(std::min<std::size_t>((m_text.size() - m_i) / 2 + 8, 512));
    }
    m_lx.CommandCount = static_cast<std::int32_t>(m_lx.Commands.size());
    m_depth = 0;
    m_begun = true;
  }

  // A new token at the index's line and column (none may be open).
  TToken& new_token() {
    if (!m_begun) begin_command();
    auto& tokens = m_lx.Commands.back().Tokens;
    TToken& t = tokens.emplace_back();
    t.Line = m_line;
    t.Column = m_col;
    return t;
  }

  // A name, a word or an integer from its first character (at the index) to
  // the end of the run extend_open_token would take, as open_token and
  // extend_open_token make it; the index moves past the run. When the
  // character after it ends the token before anything else (the end of the
  // text, a blank, ";" or a boundary of the token's type, which a comment's
  // "--" and "/*" start with), the token is closed here, as the main loop
  // would close it there; else it stays open for the main loop.
  void word_token(char16_t c) {
    TToken& t = new_token();
    const bool number = is_digit(c);
    t.TokenType = number ? tktInt : tktString;
    const std::size_t n = m_text.size();
    std::size_t j = m_i + 1;
    // A name's first letters upper-cased and packed as the word table packs
    // its words, and whether it holds a digit (no word does).
    std::uint64_t key = 0;
    bool digit = false;
    if (number) {
      while (j < n && is_digit(m_text[j])) ++j;
    } else {
      key = upper_ascii(c);
      for (; j < n && is_word_char(m_text[j]); ++j) {
        const char16_t d = m_text[j];
        digit |= is_digit(d);
        if (j - m_i < WordTable::kPacked) key |= std::uint64_t{upper_ascii(d)} << (8 * (j - m_i));
      }
    }
    const std::size_t length = j - m_i;
    t.Text.append(m_text.data() + m_i, length);
    m_col += static_cast<std::int32_t>(length);
    m_prev = m_text[j - 1];
    m_i = j;
    m_open = static_cast<std::int32_t>(m_lx.Commands.back().Tokens.size()) - 1;
    m_tok = &t;
    m_run_taken = true;
    if (j < n && !ends_run(m_text[j], number)) return;
    if (number || length > WordTable::kPacked) {
      close_token();
      return;
    }
    // Closed as close_token closes a name (no parameter marker starts with a
    // letter or "_"): FindReservedWord's answer, from the packed letters.
    m_open = -1;
    const std::int32_t id = digit ? -1 : word_ids().find_packed(key);
    if (id >= 0) {
      t.TokenType = tktReservedWord;
      t.ReservedWord = static_cast<std::int16_t>(id);
    }
  }
  static char16_t upper_ascii(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }
  static bool ends_run(char16_t d, bool number) {
    switch (d) {
      case u' ': case u'\t': case u'\r': case u'\n': case u';':
      case u'>': case u'<': case u'=': case u'(': case u')': case u',': case u'/': case u'*': case u':':
      case u'?': case u'|': case u'+': case u'-':
        return true;
      case u'.':
        return !number;
      default:
        return false;
    }
  }

  // "(" or ")": the depth, and where the last of its kind stood for the
  // errors that name it.
  void paren_token(TToken& t, char16_t c) {
    if (c == u'(') {
      t.TokenType = tktLeftParenthesis;
      ++m_depth;
      m_open_paren_line = m_line;
      m_open_paren_col = m_col;
    } else {
      t.TokenType = tktRightParenthesis;
      --m_depth;
      m_close_paren_line = m_line;
      m_close_paren_col = m_col;
    }
  }

  // "(", ")", "," or "=" at the index, none open, as open_token makes it.
  void single_token(char16_t c) {
    TToken& t = new_token();
    t.Text.push_back(c);
    switch (c) {
      case u'(':
      case u')': paren_token(t, c); break;
      case u',': t.TokenType = tktComma; break;
      default: t.TokenType = tktString; break;  // "=": no word, closed at once
    }
  }

  // Opens a token with the character at the index; literals are scanned to
  // their end at once, leaving the index on their last character.
  void open_token(char16_t c) {
    TToken& t = new_token();
    m_open = static_cast<std::int32_t>(m_lx.Commands.back().Tokens.size()) - 1;
    m_tok = &t;
    m_run_taken = false;
    if (is_word_char(c)) {
      // A name, a word or an integer (the commonest tokens): its text is
      // the run of characters that extend it, taken at once.
      t.TokenType = is_digit(c) ? tktInt : tktString;
      take_run(t, true);
      return;
    }
    t.Text.push_back(c);
    const std::size_t n = m_text.size();
    const char16_t next = m_i + 1 < n ? m_text[m_i + 1] : 0;

    char16_t closing = 0;
    bool backquoted = false;
    if (c == u'\'' || c == u'"') {
      t.TokenType = tktQuotedString;
      closing = c;
    } else if (c == u'[') {
      t.TokenType = tktBracketedString;
      closing = u']';
    } else if (c == u'`') {
      t.TokenType = tktString;
      closing = u'`';
      backquoted = true;
    } else if (c == u':' && (next == u'\'' || next == u'"' || next == u'[')) {
      t.TokenType = tktString;
      closing = next == u'[' ? u']' : next;
      count(c);  // the colon
      ++m_i;
    }
    if (closing) {
      if (c != u':') t.Text.clear();  // it holds c: a colon stays
      scan_literal(t, closing, backquoted);
      close_token();
      if (t.TokenType == tktBracketedString || backquoted) t.ReservedWord = kReservedWordCount;
      return;
    }

    switch (c) {
      case u'(':
      case u')':
        paren_token(t, c);
        m_open = -1;
        break;
      case u'.': t.TokenType = tktDot; break;
      case u',':
        t.TokenType = tktComma;
        m_open = -1;
        break;
      default: t.TokenType = is_digit(c) ? tktInt : tktString; break;
    }
    auto take_next = [&](char16_t wanted) {
      if (m_i + 1 < n && m_text[m_i + 1] == wanted) {
        t.Text.push_back(wanted);
        count(c);
        m_prev = c;
        ++m_i;
        return true;
      }
      return false;
    };
    switch (c) {
      case u'-': case u'+': case u'*': case u'/': case u'=': close_token(); break;
      case u'|':
        take_next(u'|');
        close_token();
        break;
      case u'<':
        if (!take_next(u'=')) take_next(u'>');
        close_token();
        break;
      case u'>':
        take_next(u'=');
        close_token();
        break;
      default:
        if (m_open >= 0) take_run(t, false);
        break;
    }
  }

  // The characters after the opening one (at the index) that
  // extend_open_token would take next, taken into the text at once, with
  // the opening one when `with_first` (else it is in already): the index is
  // left on the last of them (the main loop counts it and moves past it),
  // the column on it. The run ends where extend_open_token would stop.
  void take_run(TToken& t, bool with_first) {
    const std::size_t n = m_text.size();
    std::size_t j = m_i + 1;
    if (t.TokenType == tktString) {
      while (j < n && is_word_char(m_text[j])) ++j;
    } else if (t.TokenType == tktInt) {
      while (j < n && is_digit(m_text[j])) ++j;
    }
    const std::size_t from = with_first ? m_i : m_i + 1;
    t.Text.append(m_text.data() + from, j - from);
    m_col += static_cast<std::int32_t>(j - m_i - 1);
    m_i = j - 1;
    m_run_taken = true;
  }

  // From the opening character (at the index) to the closing one; the
  // index is left on the closing character, or at the end of the text.
  void scan_literal(TToken& t, char16_t closing, bool backquoted) {
    m_lit_line = m_line;
    m_lit_col = m_col;
    m_literal_open = true;
    const std::size_t n = m_text.size();
    count(m_text[m_i]);
    ++m_i;
    while (m_i < n) {
      char16_t ch = m_text[m_i];
      if (backquoted && ch == u'\\') {
        count(ch);
        ++m_i;
        if (m_i >= n) break;
        ch = m_text[m_i];
        t.Text.push_back(ch);
        count(ch);
        ++m_i;
        continue;
      }
      if (ch == closing) {
        if (m_i + 1 < n && m_text[m_i + 1] == closing) {
          t.Text.push_back(closing);
          m_col += 2;
          m_i += 2;
          continue;
        }
        m_literal_open = false;  // the main loop counts it and moves past it
        return;
      }
      // A run of characters that each advance one column, taken in one go.
      std::size_t j = m_i;
      while (j < n) {
        const char16_t r = m_text[j];
        if (r == closing || r == u'\n' || r == u'\r' || (backquoted && r == u'\\')) break;
        ++j;
      }
      if (j > m_i) {
        t.Text.append(m_text, m_i, j - m_i);
        m_col += static_cast<std::int32_t>(j - m_i);
        m_i = j;
        continue;
      }
      t.Text.push_back(ch);
      count(ch);
      ++m_i;
    }
  }

  void close_token() {
    if (m_open < 0) return;
    TToken& t = open_tok();
    m_open = -1;
    if (t.TokenType == tktInt) {
      for (char16_t ch : t.Text)
        if (ch == u'.' || ch == u'E' || ch == u'e') {
          t.TokenType = tktFloat;
          break;
        }
      return;
    }
    if (t.TokenType != tktString) return;
    if (!m_lx.NoParams && !t.Text.empty() && (t.Text[0] == u':' || t.Text[0] == u'?')) {
      bind_parameter(t);
      return;
    }
    const std::int32_t id = FindReservedWord(t.Text);
    if (id >= 0) {
      t.TokenType = tktReservedWord;
      t.ReservedWord = static_cast<std::int16_t>(id);
    }
  }

  void bind_parameter(TToken& t) {
    const TVFSSQLParam* p = nullptr;
    if (t.Text[0] == u':') {
      t.Text.erase(0, 1);
      if (m_lx.Params) p = m_lx.Params->FindParam(t.Text);
    } else {
      ++m_positional;
      WideString name = u"Param";
      for (char ch : std::to_string(m_positional)) name.push_back(static_cast<char16_t>(ch));
      t.Text = name;
      t.ParamIndex = m_positional - 1;
      if (m_lx.Params && m_positional - 1 < m_lx.Params->Count()) p = m_lx.Params->GetItem(m_positional - 1);
      else if (!m_lx.Params) t.Text.clear();
    }
    if (!p) RaiseFmt(30358, "Value for parameter '%s' not found", narrow(t.Text));
    t.TokenType = tktParameter;
    auto v = std::make_shared<TVFSVariant>();
    v->Assign(*p, true);
    t.ParamValue = std::move(v);
  }

  void end_command() {
    close_token();
    m_begun = false;
    if (m_depth > 0)
      RaiseFmt(30059, "Missing symbol ')' at line %d, column %d", m_open_paren_line, m_open_paren_col);
    if (m_depth < 0)
      RaiseFmt(30060, "Unexpected symbol ')' found at line %d, column %d", m_close_paren_line, m_close_paren_col);
    m_prev = u' ';
    if (m_literal_open) RaiseFmt(30061, "Unterminated string at line %d, column %d", m_lit_line, m_lit_col);
  }

  TVFSLexer& m_lx;
  const WideString& m_text;
  std::size_t m_i = 0;
  std::int32_t m_line = 1, m_col = 1;
  bool m_begun = false;
  std::int32_t m_open = -1;  // index of the open token in the last command
  TToken* m_tok = nullptr;
  // The open token's text ends with a whole run that extend_open_token
  // would take (it would take nothing now).
  bool m_run_taken = false;
  bool m_literal_open = false;
  std::int32_t m_lit_line = 0, m_lit_col = 0;
  std::int32_t m_depth = 0;
  std::int32_t m_open_paren_line = 0, m_open_paren_col = 0;
  std::int32_t m_close_paren_line = 0, m_close_paren_col = 0;
  std::int32_t m_positional = 0;
  char16_t m_prev = u' ';
};

}  // namespace

std::int32_t FindReservedWord(std::u16string_view text) {
  if (text.empty() || text.size() > kLongestWord) return -1;
  const WordTable& words = word_ids();
  auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
  if (!words.may_be(text.size(), upper(text[0]), upper(text.back()))) return -1;
  if (text.size() <= WordTable::kPacked) {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char16_t c = text[i];
      if (c == 0 || c > 0x7F) return -1;  // every word is ASCII
      key |= std::uint64_t{upper(c)} << (8 * i);
    }
    return words.find_packed(key);
  }
  char word[kLongestWord];
  std::uint32_t h = WordTable::kHashBegin;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == 0 || c > 0x7F) return -1;  // every word is ASCII
    word[i] = static_cast<char>(upper(c));
    h = WordTable::hash_step(h, word[i]);
  }
  return words.find(std::string_view(word, text.size()), WordTable::hash_step_end(h));
}

bool IsReservedWord(const TToken& token, std::int32_t word_id) {
  return token.TokenType == tktReservedWord && (token.ReservedWord == word_id || word_id == kReservedWordCount);
}

TVFSLexer::TVFSLexer(const WideString& text, bool no_params, const TVFSSQLParams* params)
    : Params(params), NoParams(no_params) {
  if (text.size() > static_cast<std::size_t>(kMaxSQLTextLength))
    RaiseFmt(30521, "SQL text too long (%d characters, limit %d)", static_cast<long long>(text.size()),
             kMaxSQLTextLength);
  Tokenize(text);
  CurrentCommand = -1;
  for (auto& c : Commands) {
    c.Position = 0;
    c.TokenCount = static_cast<std::int32_t>(c.Tokens.size());
  }
}

TVFSLexer::~TVFSLexer() {
  if (Commands.empty()) return;
  std::vector<TToken>& tokens = Commands.front().Tokens;
  if (tokens.capacity() > kSpareTokens || tokens.capacity() <= t_spare_tokens.capacity()) return;
  tokens.clear();
  t_spare_tokens.swap(tokens);
}

void TVFSLexer::Tokenize(const WideString& text) {
  // The text is only read while it is split: tokens carry their own copies.
  Splitter s(*this, text);
  s.run();
}

TSQLCommand* TVFSLexer::current() {
  if (CurrentCommand < 0 || CurrentCommand >= static_cast<std::int32_t>(Commands.size())) return nullptr;
  return &Commands[static_cast<std::size_t>(CurrentCommand)];
}
const TSQLCommand* TVFSLexer::current() const {
  if (CurrentCommand < 0 || CurrentCommand >= static_cast<std::int32_t>(Commands.size())) return nullptr;
  return &Commands[static_cast<std::size_t>(CurrentCommand)];
}

const TVFSSQLParam& TVFSLexer::param_of(const TToken& t) const {
  const TVFSSQLParam* p = nullptr;
  if (Params) {
    if (t.ParamIndex < 0) p = Params->FindParam(t.Text);
    else if (t.ParamIndex < Params->Count()) p = Params->GetItem(t.ParamIndex);
  }
  if (!p) RaiseFmt(30358, "Value for parameter '%s' not found", narrow(t.Text));
  return *p;
}

void TVFSLexer::RebindParams() {
  for (auto& c : Commands) {
    c.Position = 0;
    for (auto& t : c.Tokens) {
      if (t.TokenType != tktParameter) continue;
      const TVFSSQLParam* p = &param_of(t);
      // A fresh value: statements of an earlier run may still share the old one.
      auto v = std::make_shared<TVFSVariant>();
      v->Assign(*p, true);
      t.ParamValue = std::move(v);
    }
  }
  CurrentCommand = -1;
}

bool TVFSLexer::RebindParamsInPlace() {
  std::vector<std::pair<TVFSVariant*, const TVFSSQLParam*>> bind;
  for (auto& c : Commands) {
    for (auto& t : c.Tokens) {
      if (t.TokenType != tktParameter) continue;
      const TVFSSQLParam* p = &param_of(t);
      if (!t.ParamValue || t.ParamValue->DataType() != p->DataType() || t.ParamValue->IsNull() != p->IsNull())
        return false;
      bind.emplace_back(t.ParamValue.get(), p);
    }
  }
  for (auto& [value, p] : bind) value->Assign(*p, true);
  for (auto& c : Commands) c.Position = 0;
  CurrentCommand = -1;
  return true;
}

bool TVFSLexer::ParamsKeepTheirTypes() {
  for (auto& c : Commands) {
    for (auto& t : c.Tokens) {
      if (t.TokenType != tktParameter) continue;
      const TVFSSQLParam& p = param_of(t);
      if (!t.ParamValue || t.ParamValue->DataType() != p.DataType() || t.ParamValue->IsNull() != p.IsNull())
        return false;
    }
  }
  for (auto& c : Commands) c.Position = 0;
  CurrentCommand = -1;
  return true;
}

bool TVFSLexer::NextCommand() {
  ++CurrentCommand;
  return CurrentCommand < CommandCount;
}

bool TVFSLexer::GetCurrentToken(TToken& token) const {
  const TSQLCommand* c = current();
  if (!c || c->Position < 0 || c->Position >= c->TokenCount) {
    token.TokenType = tktNone;
    return false;
  }
  token = c->Tokens[static_cast<std::size_t>(c->Position)];
  return true;
}

bool TVFSLexer::LookAheadToken(TToken& token) const {
  const TSQLCommand* c = current();
  if (!c || c->Position + 1 < 0 || c->Position + 1 >= c->TokenCount) {
    token.TokenType = tktNone;
    token.Text.clear();
    return false;
  }
  token = c->Tokens[static_cast<std::size_t>(c->Position + 1)];
  return true;
}

bool TVFSLexer::GetNextToken(TToken& token) {
  const bool found = LookAheadToken(token);
  if (TSQLCommand* c = current()) ++c->Position;
  return found;
}

std::int32_t TVFSLexer::GetPosition() const {
  const TSQLCommand* c = current();
  return c ? c->Position : 0;
}

bool TVFSLexer::SetPosition(std::int32_t p) {
  TSQLCommand* c = current();
  if (!c) return false;
  c->Position = p;
  return p >= 0 && p < c->TokenCount;
}

bool TVFSLexer::SetPositionAndGetToken(std::int32_t p, TToken& token) {
  SetPosition(p);
  return GetCurrentToken(token);
}

void TVFSLexer::AddCommand() {
  Commands.emplace_back();
  CommandCount = static_cast<std::int32_t>(Commands.size());
  CurrentCommand = CommandCount - 1;
}

void TVFSLexer::AddToken(const TToken& token) {
  TSQLCommand* c = current();
  if (!c) {
    AddCommand();
    c = current();
  }
  c->Tokens.push_back(token);
  c->TokenCount = static_cast<std::int32_t>(c->Tokens.size());
  c->Position = c->TokenCount - 1;
}

}  // namespace nelvo::sql
