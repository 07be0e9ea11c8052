// nelvo-wirenames <source root> [allowed file]
//
// Fails on an overlay message id, a presence value, a router door's frame
// id or a DHT keyword category spelled as a bare number where a message is
// sent or such a value is set or compared: the ids
// are named in overlay/link.h and uid/store_messages.h, the presence values
// in core/codes.h, and every other place uses those names, so that a reader
// can follow one message from its sender to its handler by name.
//
// Reads every .h and .cpp file under <source root>/src (comments and string
// and character literals left out) and reports, one line each
// (file:line: what):
//   - a send: send_message, message_sender, queue_message, queue_plain,
//     send_to_leaf or send_router_message whose first or second argument is
//     an integer literal;
//   - a presence: set_status with an integer literal, a name containing
//     "presence" (any case) assigned or compared with an integer literal,
//     and a `case` with an integer literal in a switch on such a name;
//   - a router door's frame id: the door's first frame (`first.id`) or a
//     frame head's id byte (`head[2]`) compared with an integer literal
//     (the ids are named in overlay/router_push.h, overlay/router_links.h
//     and overlay/link.h);
//   - a DHT keyword category: a name containing "dht_category" (any case)
//     assigned or compared with an integer literal (core/codes.h).
// The optional allowed file lists sites that may stay bare for now, one
// "file:line" a line (relative to the source root; # starts a comment).
// Exit 0 when no site is bare, 1 with the sites, 2 when the tree or the
// allowed file cannot be read.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stdfs = std::filesystem;

namespace {

// The text with comments and string and character literals blanked, and
// newlines kept, so offsets still give the line.
std::string code_only(const std::string& text) {
  std::string out = text;
  enum { code, line_comment, block_comment, string_lit, char_lit, raw_string } state = code;
  std::string raw_end;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    switch (state) {
      case code:
        if (c == '/' && next == '/') {
          state = line_comment;
          out[i] = ' ';
        } else if (c == '/' && next == '*') {
          state = block_comment;
          out[i] = ' ';
        } else if (c == 'R' && next == '"' && (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1])))) {
          const std::size_t open = text.find('(', i + 2);
          if (open == std::string::npos) break;
          raw_end = ")" + text.substr(i + 2, open - i - 2) + "\"";
          state = raw_string;
        } else if (c == '"') {
          state = string_lit;
        } else if (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(text[i - 1])))) {
          // A quote after a digit separates digits (1'000), it opens nothing.
          state = char_lit;
        }
        break;
      case line_comment:
        if (c == '\n') state = code; else out[i] = ' ';
        break;
      case block_comment:
        if (c == '*' && next == '/') {
          out[i] = out[i + 1] = ' ';
          ++i;
          state = code;
        } else if (c != '\n') {
          out[i] = ' ';
        }
        break;
      case string_lit:
      case char_lit:
        if (c == '\\' && i + 1 < text.size()) {
          out[i] = ' ';
          if (text[i + 1] != '\n') out[i + 1] = ' ';
          ++i;
        } else if ((state == string_lit && c == '"') || (state == char_lit && c == '\'')) {
          state = code;
        } else if (c != '\n') {
          out[i] = ' ';
        }
        break;
      case raw_string:
        if (text.compare(i, raw_end.size(), raw_end) == 0) {
          i += raw_end.size() - 1;
          state = code;
        } else if (c != '\n') {
          out[i] = ' ';
        }
        break;
    }
  }
  return out;
}

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether `s` (trimmed) is an integer literal, with an optional sign, cast
// or suffix: "189", "-1", "0x5A", "1u", "std::uint8_t(3)".
bool integer_literal(std::string_view s) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    return v;
  };
  s = trim(s);
  // A functional cast or static_cast around a literal is still a literal.
  if (const std::size_t open = s.find('('); open != std::string_view::npos && s.back() == ')') {
    std::string_view head = trim(s.substr(0, open));
    if (head.starts_with("std::")) head.remove_prefix(5);
    static constexpr std::string_view kIntegers[] = {"uint8_t", "int8_t", "uint16_t", "int16_t", "uint32_t",
                                                     "int32_t", "int",    "unsigned", "char"};
    const bool cast = (head.starts_with("static_cast<") && head.ends_with(">")) ||
                      std::find(std::begin(kIntegers), std::end(kIntegers), head) != std::end(kIntegers);
    if (cast) s = trim(s.substr(open + 1, s.size() - open - 2));
  }
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s = trim(s.substr(1));
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s.front()))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '\''; });
}

// The top-level arguments of the call whose "(" is at `open`, at most `n`.
std::vector<std::string_view> call_arguments(std::string_view code, std::size_t open, std::size_t n) {
  std::vector<std::string_view> args;
  int depth = 0;
  std::size_t start = open + 1;
  for (std::size_t i = open; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (--depth == 0) {
        args.push_back(code.substr(start, i - start));
        break;
      }
    } else if (c == ',' && depth == 1) {
      args.push_back(code.substr(start, i - start));
      start = i + 1;
      if (args.size() >= n) break;
    }
  }
  return args;
}

int line_of(std::string_view code, std::size_t at) {
  return 1 + static_cast<int>(std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

struct Site {
  int line;
  std::string what;
};

// Positions of `name` followed by "(" as a whole identifier.
std::vector<std::size_t> calls_of(std::string_view code, std::string_view name) {
  std::vector<std::size_t> opens;
  for (std::size_t at = code.find(name); at != std::string_view::npos; at = code.find(name, at + 1)) {
    if (at > 0 && ident_char(code[at - 1])) continue;
    std::size_t i = at + name.size();
    while (i < code.size() && std::isspace(static_cast<unsigned char>(code[i]))) ++i;
    if (i < code.size() && code[i] == '(') opens.push_back(i);
  }
  return opens;
}

bool has_word(std::string_view expression, std::string_view word) {
  std::string lower(expression);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find(word) != std::string::npos;
}

bool has_presence(std::string_view expression) { return has_word(expression, "presence"); }
bool has_frame_id(std::string_view expression) {
  return expression.find("first.id") != std::string_view::npos || expression.find("head[2]") != std::string_view::npos;
}
bool has_dht_category(std::string_view expression) { return has_word(expression, "dht_category"); }

// The bodies ("{" to "}") of the enumerations in `code`.
std::vector<std::pair<std::size_t, std::size_t>> enum_bodies_of(std::string_view code) {
  std::vector<std::pair<std::size_t, std::size_t>> bodies;
  for (std::size_t at = code.find("enum"); at != std::string_view::npos; at = code.find("enum", at + 4)) {
    if ((at > 0 && ident_char(code[at - 1])) || (at + 4 < code.size() && ident_char(code[at + 4]))) continue;
    const std::size_t open = code.find_first_of("{;", at);
    if (open == std::string_view::npos || code[open] != '{') continue;
    const std::size_t close = code.find('}', open);
    if (close == std::string_view::npos) break;
    bodies.emplace_back(open, close);
  }
  return bodies;
}

bool inside(const std::vector<std::pair<std::size_t, std::size_t>>& ranges, std::size_t at) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const auto& r) { return r.first < at && at < r.second; });
}

// Whether `lhs` declares a name: a type and then the name, nothing reached
// through a member or a pointer.
bool declaration(std::string_view lhs) {
  std::istringstream words{std::string(lhs)};
  std::vector<std::string> parts;
  for (std::string w; words >> w;) parts.push_back(w);
  if (parts.size() < 2) return false;
  for (const std::string& p : parts)
    if (p.find('.') != std::string::npos || p.find("->") != std::string::npos || p.find('[') != std::string::npos)
      return false;
  return std::all_of(parts.back().begin(), parts.back().end(), ident_char);
}

std::vector<Site> bare_sites(const std::string& text) {
  const std::string code_text = code_only(text);
  const std::string_view code = code_text;
  const auto enum_bodies = enum_bodies_of(code);
  std::vector<Site> sites;
  for (std::string_view send : {"send_message", "message_sender", "queue_message", "queue_plain", "send_to_leaf",
                                "send_router_message"}) {
    for (std::size_t open : calls_of(code, send)) {
      const auto args = call_arguments(code, open, 2);
      for (const std::string_view a : args) {
        if (!integer_literal(a)) continue;
        sites.push_back({line_of(code, open), std::string(send) + " with a bare message id"});
        break;
      }
    }
  }
  for (std::size_t open : calls_of(code, "set_status")) {
    const auto args = call_arguments(code, open, 1);
    if (!args.empty() && integer_literal(args[0])) sites.push_back({line_of(code, open), "set_status with a bare presence"});
  }
  // A presence assigned or compared: "<...presence...> (==|!=|=) <literal>"
  // and the same the other way round.
  for (std::size_t at = 0; at < code.size(); ++at) {
    const bool two = at + 1 < code.size() && (code[at] == '=' || code[at] == '!') && code[at + 1] == '=';
    const bool one = code[at] == '=' && !two && (at == 0 || std::string_view("=!<>+-*/%&|^").find(code[at - 1]) == std::string_view::npos) &&
                     (at + 1 >= code.size() || code[at + 1] != '=');
    if (!two && !one) continue;
    const std::size_t op_end = at + (two ? 2 : 1);
    // The operands: back to the previous separator, on to the next.
    // Bracketed parts (a call's arguments) are stepped over whole.
    std::size_t left = at;
    while (left > 0) {
      const char c = code[left - 1];
      if (c == ')' || c == ']') {
        int depth = 0;
        while (left > 0) {
          const char d = code[--left];
          if (d == ')' || d == ']') ++depth;
          if ((d == '(' || d == '[') && --depth == 0) break;
        }
        continue;
      }
      if (std::string_view(";{}(,&|?:\n").find(c) != std::string_view::npos) break;
      --left;
    }
    std::size_t right = op_end;
    while (right < code.size()) {
      const char c = code[right];
      if (c == '(' || c == '[') {
        int depth = 0;
        while (right < code.size()) {
          const char d = code[right++];
          if (d == '(' || d == '[') ++depth;
          if ((d == ')' || d == ']') && --depth == 0) break;
        }
        continue;
      }
      if (std::string_view(";{})],&|?:\n").find(c) != std::string_view::npos) break;
      ++right;
    }
    const std::string_view lhs = code.substr(left, at - left), rhs = code.substr(op_end, right - op_end);
    // An enumerator's value, and a declaration's first value ("type name
    // = 0"), are where the numbers are given, not where they are used.
    if (inside(enum_bodies, at) || (one && declaration(lhs))) {
      at = op_end - 1;
      continue;
    }
    const auto bare = [&](bool (*named)(std::string_view)) {
      return (named(lhs) && integer_literal(rhs)) || (two && named(rhs) && integer_literal(lhs));
    };
    if (bare(has_presence))
      sites.push_back({line_of(code, at), "a presence set or compared as a bare number"});
    else if (bare(has_frame_id))
      sites.push_back({line_of(code, at), "a door frame id compared as a bare number"});
    else if (bare(has_dht_category))
      sites.push_back({line_of(code, at), "a DHT category set or compared as a bare number"});
    at = op_end - 1;
  }
  // Cases of a switch on a presence.
  for (std::size_t open : calls_of(code, "switch")) {
    const auto args = call_arguments(code, open, 1);
    if (args.empty() || !has_presence(args[0])) continue;
    const std::size_t body = code.find('{', open + args[0].size() + 2);
    if (body == std::string_view::npos) continue;
    int depth = 0;
    for (std::size_t i = body; i < code.size(); ++i) {
      if (code[i] == '{') ++depth;
      if (code[i] == '}' && --depth == 0) break;
      if (depth == 1 && code.compare(i, 4, "case") == 0 && (i == 0 || !ident_char(code[i - 1])) && i + 4 < code.size() &&
          !ident_char(code[i + 4])) {
        const std::size_t colon = code.find(':', i + 4);
        if (colon != std::string_view::npos && integer_literal(code.substr(i + 4, colon - i - 4)))
          sites.push_back({line_of(code, i), "a case of a presence as a bare number"});
      }
    }
  }
  std::sort(sites.begin(), sites.end(), [](const Site& a, const Site& b) { return a.line < b.line; });
  return sites;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: nelvo-wirenames <source root> [allowed file]\n");
    return 2;
  }
  const stdfs::path root = argv[1];
  std::set<std::string> allowed;
  if (argc == 3) {
    std::ifstream in(argv[2]);
    if (!in) {
      std::fprintf(stderr, "nelvo-wirenames: cannot read %s\n", argv[2]);
      return 2;
    }
    std::string line;
    while (std::getline(in, line)) {
      if (const std::size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
      std::istringstream words(line);
      std::string site;
      if (words >> site) allowed.insert(site);
    }
  }
  std::vector<stdfs::path> files;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root / "src", ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string ext = it->path().extension().string();
    if (it->is_regular_file() && (ext == ".h" || ext == ".cpp")) files.push_back(it->path());
  }
  if (ec) {
    std::fprintf(stderr, "nelvo-wirenames: cannot list %s\n", (root / "src").c_str());
    return 2;
  }
  std::sort(files.begin(), files.end());
  int faults = 0;
  for (const stdfs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "nelvo-wirenames: cannot read %s\n", file.c_str());
      return 2;
    }
    std::ostringstream text;
    text << in.rdbuf();
    const std::string shown = stdfs::relative(file, root).generic_string();
    for (const Site& s : bare_sites(text.str())) {
      if (allowed.contains(shown + ":" + std::to_string(s.line))) continue;
      std::printf("%s:%d: %s\n", shown.c_str(), s.line, s.what.c_str());
      ++faults;
    }
  }
  return faults == 0 ? 0 : 1;
}
