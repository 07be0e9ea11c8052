/*
 * Lays out a small HTML-like markup and measures, paints or hit-tests it, and gives a text control
 * built on that. RenderHtml starts an Engine, which normalises the source and then takes it line
 * by line: a measuring pass finds where a line ends and how large it is, and for painting or
 * hit-testing a second pass goes over just the source that line consumed. The control measures
 * first to align the text, then renders with the same geometry, so clicks land where links were
 * drawn. Shaped text outlives a rendering in a file-wide cache without locks. Colour names resolve
 * between CreateHtmlColorNames and FreeHtmlColorNames; outside that span a name gives opaque
 * black.
 */
#include "ui/html_text.h"

#include <QFontMetricsF>
#include <QGlyphRun>
#include <QHash>
#include <QTextLayout>
#include <QPen>
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <memory>
#include <optional>
#include <unordered_map>

#include "platform/gui/form.h"

namespace nelvo::ui {

namespace {

// Markup may ask for any number; these keep fonts and coordinates within
// what the painter takes.
constexpr int kMaxFontSize = 400;
// Also bounds the list level: 100000 / 12 allows 8333 levels, and 8333 * 12 = 99996 stays below
// this limit.
constexpr int kMaxOffset = 100000;
// Runs placed further out than this are not drawn at all.
constexpr float kMaxDrawX = 1e7f;
// Distinct fonts kept per rendering; the cache starts over when full.
constexpr std::size_t kMaxFonts = 32;

// Values are ARGB with full alpha. Names must be lower case, because ColorFromName lower-cases its
// key before comparing. The count in the type has to follow the list: too large a count would
// leave entries with empty names at the end.
constexpr std::array<THtmlColorName, 147> kColorNames = {{
    {u"claaliceblue", 0xFFF0F8FF},
    {u"claantiquewhite", 0xFFFAEBD7},
    {u"claaqua", 0xFF00FFFF},
    {u"claaquamarine", 0xFF7FFFD4},
    {u"claazure", 0xFFF0FFFF},
    {u"clabeige", 0xFFF5F5DC},
    {u"clabisque", 0xFFFFE4C4},
    {u"clablack", 0xFF000000},
    {u"clablanchedalmond", 0xFFFFEBCD},
    {u"clablue", 0xFF0000FF},
    {u"clablueviolet", 0xFF8A2BE2},
    {u"clabrown", 0xFFA52A2A},
    {u"claburlywood", 0xFFDEB887},
    {u"clacadetblue", 0xFF5F9EA0},
    {u"clachartreuse", 0xFF7FFF00},
    {u"clachocolate", 0xFFD2691E},
    {u"clacoral", 0xFFFF7F50},
    {u"clacornflowerblue", 0xFF6495ED},
    {u"clacornsilk", 0xFFFFF8DC},
    {u"clacrimson", 0xFFDC143C},
    {u"clacyan", 0xFF00FFFF},
    {u"cladarkblue", 0xFF00008B},
    {u"cladarkcyan", 0xFF008B8B},
    {u"cladarkgoldenrod", 0xFFB8860B},
    {u"cladarkgray", 0xFFA9A9A9},
    {u"cladarkgreen", 0xFF006400},
    {u"cladarkgrey", 0xFFA9A9A9},
    {u"cladarkkhaki", 0xFFBDB76B},
    {u"cladarkmagenta", 0xFF8B008B},
    {u"cladarkolivegreen", 0xFF556B2F},
    {u"cladarkorange", 0xFFFF8C00},
    {u"cladarkorchid", 0xFF9932CC},
    {u"cladarkred", 0xFF8B0000},
    {u"cladarksalmon", 0xFFE9967A},
    {u"cladarkseagreen", 0xFF8FBC8F},
    {u"cladarkslateblue", 0xFF483D8B},
    {u"cladarkslategray", 0xFF2F4F4F},
    {u"cladarkslategrey", 0xFF2F4F4F},
    {u"cladarkturquoise", 0xFF00CED1},
    {u"cladarkviolet", 0xFF9400D3},
    {u"cladeeppink", 0xFFFF1493},
    {u"cladeepskyblue", 0xFF00BFFF},
    {u"cladimgray", 0xFF696969},
    {u"cladimgrey", 0xFF696969},
    {u"cladodgerblue", 0xFF1E90FF},
    {u"clafirebrick", 0xFFB22222},
    {u"clafloralwhite", 0xFFFFFAF0},
    {u"claforestgreen", 0xFF228B22},
    {u"clafuchsia", 0xFFFF00FF},
    {u"clagainsboro", 0xFFDCDCDC},
    {u"claghostwhite", 0xFFF8F8FF},
    {u"clagold", 0xFFFFD700},
    {u"clagoldenrod", 0xFFDAA520},
    {u"clagray", 0xFF808080},
    {u"clagreen", 0xFF008000},
    {u"clagreenyellow", 0xFFADFF2F},
    {u"clagrey", 0xFF808080},
    {u"clahoneydew", 0xFFF0FFF0},
    {u"clahotpink", 0xFFFF69B4},
    {u"claindianred", 0xFFCD5C5C},
    {u"claindigo", 0xFF4B0082},
    {u"claivory", 0xFFFFFFF0},
    {u"clakhaki", 0xFFF0E68C},
    {u"clalavender", 0xFFE6E6FA},
    {u"clalavenderblush", 0xFFFFF0F5},
    {u"clalawngreen", 0xFF7CFC00},
    {u"clalemonchiffon", 0xFFFFFACD},
    {u"clalightblue", 0xFFADD8E6},
    {u"clalightcoral", 0xFFF08080},
    {u"clalightcyan", 0xFFE0FFFF},
    {u"clalightgoldenrodyellow", 0xFFFAFAD2},
    {u"clalightgray", 0xFFD3D3D3},
    {u"clalightgreen", 0xFF90EE90},
    {u"clalightgrey", 0xFFD3D3D3},
    {u"clalightpink", 0xFFFFB6C1},
    {u"clalightsalmon", 0xFFFFA07A},
    {u"clalightseagreen", 0xFF20B2AA},
    {u"clalightskyblue", 0xFF87CEFA},
    {u"clalightslategray", 0xFF778899},
    {u"clalightslategrey", 0xFF778899},
    {u"clalightsteelblue", 0xFFB0C4DE},
    {u"clalightyellow", 0xFFFFFFE0},
    {u"clalime", 0xFF00FF00},
    {u"clalimegreen", 0xFF32CD32},
    {u"clalinen", 0xFFFAF0E6},
    {u"clamagenta", 0xFFFF00FF},
    {u"clamaroon", 0xFF800000},
    {u"clamediumaquamarine", 0xFF66CDAA},
    {u"clamediumblue", 0xFF0000CD},
    {u"clamediumorchid", 0xFFBA55D3},
    {u"clamediumpurple", 0xFF9370DB},
    {u"clamediumseagreen", 0xFF3CB371},
    {u"clamediumslateblue", 0xFF7B68EE},
    {u"clamediumspringgreen", 0xFF00FA9A},
    {u"clamediumturquoise", 0xFF48D1CC},
    {u"clamediumvioletred", 0xFFC71585},
    {u"clamidnightblue", 0xFF191970},
    {u"clamintcream", 0xFFF5FFFA},
    {u"clamistyrose", 0xFFFFE4E1},
    {u"clamoccasin", 0xFFFFE4B5},
    {u"clanavajowhite", 0xFFFFDEAD},
    {u"clanavy", 0xFF000080},
    {u"claoldlace", 0xFFFDF5E6},
    {u"claolive", 0xFF808000},
    {u"claolivedrab", 0xFF6B8E23},
    {u"claorange", 0xFFFFA500},
    {u"claorangered", 0xFFFF4500},
    {u"claorchid", 0xFFDA70D6},
    {u"clapalegoldenrod", 0xFFEEE8AA},
    {u"clapalegreen", 0xFF98FB98},
    {u"clapaleturquoise", 0xFFAFEEEE},
    {u"clapalevioletred", 0xFFDB7093},
    {u"clapapayawhip", 0xFFFFEFD5},
    {u"clapeachpuff", 0xFFFFDAB9},
    {u"claperu", 0xFFCD853F},
    {u"clapink", 0xFFFFC0CB},
    {u"claplum", 0xFFDDA0DD},
    {u"clapowderblue", 0xFFB0E0E6},
    {u"clapurple", 0xFF800080},
    {u"clared", 0xFFFF0000},
    {u"clarosybrown", 0xFFBC8F8F},
    {u"claroyalblue", 0xFF4169E1},
    {u"clasaddlebrown", 0xFF8B4513},
    {u"clasalmon", 0xFFFA8072},
    {u"clasandybrown", 0xFFF4A460},
    {u"claseagreen", 0xFF2E8B57},
    {u"claseashell", 0xFFFFF5EE},
    {u"clasienna", 0xFFA0522D},
    {u"clasilver", 0xFFC0C0C0},
    {u"claskyblue", 0xFF87CEEB},
    {u"claslateblue", 0xFF6A5ACD},
    {u"claslategray", 0xFF708090},
    {u"claslategrey", 0xFF708090},
    {u"clasnow", 0xFFFFFAFA},
    {u"claspringgreen", 0xFF00FF7F},
    {u"clasteelblue", 0xFF4682B4},
    {u"clatan", 0xFFD2B48C},
    {u"clateal", 0xFF008080},
    {u"clathistle", 0xFFD8BFD8},
    {u"clatomato", 0xFFFF6347},
    {u"claturquoise", 0xFF40E0D0},
    {u"claviolet", 0xFFEE82EE},
    {u"clawheat", 0xFFF5DEB3},
    {u"clawhite", 0xFFFFFFFF},
    {u"clawhitesmoke", 0xFFF5F5F5},
    {u"clayellow", 0xFFFFFF00},
    {u"clayellowgreen", 0xFF9ACD32},
}};

// Owns the sorted copy that HtmlColorNames points into, so the two are set and cleared together.
std::unique_ptr<std::vector<THtmlColorName>> g_color_names;

// ASCII letters only, whatever the locale; other characters come back unchanged and so compare
// exactly.
char16_t upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }
char16_t lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

WideString upper_copy(std::u16string_view s) {
  WideString out(s);
  for (auto& c : out) c = upper(c);
  return out;
}

bool equal_ci(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// First place of `needle` in `hay` at or after `from`, without case.
std::size_t find_ci(std::u16string_view hay, std::u16string_view needle, std::size_t from = 0) {
  // An empty needle finds nothing; this test is also what makes needle[0] below valid.
  if (needle.empty() || hay.size() < needle.size()) return std::u16string_view::npos;
  // The sum is on the left so that nothing is subtracted from an unsigned size.
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (upper(hay[i]) == upper(needle[0]) && equal_ci(hay.substr(i, needle.size()), needle)) return i;
  }
  return std::u16string_view::npos;
}

bool contains_ci(std::u16string_view hay, std::u16string_view needle) {
  return find_ci(hay, needle) != std::u16string_view::npos;
}

// The text between the first double quote after `at` and the next one;
// empty without a pair of quotes.
std::u16string_view quoted_after(std::u16string_view tag, std::size_t at) {
  const std::size_t q1 = tag.find(u'"', at);
  if (q1 == std::u16string_view::npos) return {};
  const std::size_t q2 = tag.find(u'"', q1 + 1);
  if (q2 == std::u16string_view::npos) return {};
  return tag.substr(q1 + 1, q2 - q1 - 1);
}

// An attribute's value; nullopt when the name is not in the tag.
std::optional<std::u16string_view> attribute(std::u16string_view tag, std::u16string_view name) {
  // The name is looked for anywhere in the tag, not just at the start of a word, so a caller must
  // pick a text that no other attribute contains. Hence " COLOR" with its blank where BGCOLOR may
  // stand beside it.
  const std::size_t at = find_ci(tag, name);
  if (at == std::u16string_view::npos) return std::nullopt;
  // A name without a quoted value gives an empty view rather than nullopt, and callers treat the
  // two differently.
  return quoted_after(tag, at + name.size());
}

// "BGCOLOR" that is not the start of "BGCOLORTO".
std::optional<std::u16string_view> bgcolor_attribute(std::u16string_view tag) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = find_ci(tag, u"BGCOLOR", from);
    if (at == std::u16string_view::npos) return std::nullopt;
    // The subtraction cannot wrap, since find_ci matched 7 characters from `at`. At the very end
    // of the tag the piece is empty, differs from "TO" and so counts as a plain BGCOLOR.
    if (!equal_ci(tag.substr(at + 7, std::min<std::size_t>(2, tag.size() - at - 7)), u"TO")) {
      return quoted_after(tag, at + 7);
    }
    from = at + 1;
  }
}

int clamp_int(long long v, int limit) { return static_cast<int>(std::clamp<long long>(v, -limit, limit)); }

// The leading integer of `s` (optional sign, digits); 0 without digits.
long long leading_int(std::u16string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) negative = s[i++] == u'-';
  long long n = 0;
  // Saturates at INT_MAX on each digit, so a long row of digits cannot overflow n. "-12px" gives
  // -12.
  for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) n = std::min<long long>(n * 10 + (s[i] - u'0'), INT_MAX);
  return negative ? -n : n;
}

// A whole text that is one integer (blanks around it allowed); nullopt else.
std::optional<long long> strict_int(std::u16string_view s) {
  while (!s.empty() && s.front() == u' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == u' ') s.remove_suffix(1);
  std::size_t i = 0;
  if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) ++i;
  if (i == s.size()) return std::nullopt;
  for (std::size_t j = i; j < s.size(); ++j) {
    if (s[j] < u'0' || s[j] > u'9') return std::nullopt;
  }
  if (s.size() - i > 10) return std::nullopt;
  const long long v = leading_int(s);
  if (v > INT_MAX || v < INT_MIN) return std::nullopt;
  return v;
}

// The value after the first "x" of the tag and the "=" that follows it.
std::optional<std::u16string_view> x_value(std::u16string_view tag) {
  const std::size_t x = find_ci(tag, u"x");
  if (x == std::u16string_view::npos) return std::nullopt;
  const std::size_t eq = tag.find(u'=', x + 1);
  if (eq == std::u16string_view::npos) return std::nullopt;
  // The rest of the tag comes back as it stands, further attributes and quotes included. From
  // "<IND x=20 y=3" it is "20 y=3", which leading_int reads as 20 and strict_int refuses.
  return tag.substr(eq + 1);
}

// A colour attribute that may be empty: empty gives 0 (no colour).
std::uint32_t color_or_none(std::u16string_view v) { return v.empty() ? 0u : ColorFromValue(v); }

// fromRgba keeps the alpha byte, which the QColor constructor taking a QRgb ignores.
QColor qcolor(std::uint32_t argb) { return QColor::fromRgba(argb); }

// ---- entities and preparation

struct Entity {
  std::u16string_view name;  // without the leading "&"
  std::u16string_view replacement;
};
// "amp;" must stay first: replace_entities recognises it by its position. "&nbsp;", "&lt;" and
// "&gt;" are absent because run_text decodes them after the tags have been split off; decoded
// here, "&lt;" would open a tag.
constexpr std::array<Entity, 9> kEntities = {{
    {u"amp;", u"&&"},
    {u"quot;", u"\""},
    {u"sect;", u"\u00A7"},
    {u"permil;", u"\u2030"},
    {u"reg;", u"\u00AE"},
    {u"copy;", u"\u00A9"},
    {u"para;", u"\u00B6"},
    {u"trade;", u"\u2122"},
    {u"euro;", u"\u20AC"},
}};

// Replaces the entities until none is left. The replacements never overlap
// and only "&amp;" yields a new "&", which can start the next entity, so one
// scan from the left that re-examines that "&" gives the same text as
// repeated passes, in linear time.
WideString replace_entities(std::u16string_view s) {
  WideString out;
  out.reserve(s.size());
  std::size_t i = 0;
  // Set when an "&" stands before s[i] that is not in the source: the second one of the "&&" that
  // "&amp;" yields. "&amp;copy;" first writes "&" and sets this, then reads "copy;" as an entity,
  // which gives "&©".
  bool amp_pending = false;
  for (;;) {
    if (amp_pending || (i < s.size() && s[i] == u'&')) {
      // The pending "&" takes no place in the source, so the entity name starts at i itself and
      // not one further on.
      const std::size_t body = amp_pending ? i : i + 1;
      amp_pending = false;
      const Entity* hit = nullptr;
      for (const Entity& e : kEntities) {
        if (equal_ci(s.substr(std::min(body, s.size()), e.name.size()), e.name)) {
          hit = &e;
          break;
        }
      }
      i = body;
      if (hit == nullptr) {
        // Not an entity: the "&" is kept, and scanning goes on right behind it.
        out += u'&';
        continue;
      }
      i += hit->name.size();
      if (hit == &kEntities[0]) {
        out += u'&';
        amp_pending = true;
      } else {
        out += hit->replacement;
      }
      continue;
    }
    // Tested after the pending "&", so that an "&amp;" at the very end still gets its second "&"
    // written.
    if (i >= s.size()) break;
    out += s[i++];
  }
  return out;
}

// Entities go first, since the later steps look at the resulting text. The result has no carriage
// returns or line feeds left.
WideString prepare(std::u16string_view text) {
  WideString s = text.find(u'&') != std::u16string_view::npos ? replace_entities(text) : WideString(text);
  // "<#..." shows the hash and what follows up to its ">" as plain text.
  const std::size_t hash = s.find(u"<#");
  if (hash != WideString::npos) {
    // Erases the "<" and then the next ">", so "<#12>" becomes "#12". This happens for the first
    // "<#" of the text.
    s.erase(hash, 1);
    const std::size_t gt = s.find(u'>', hash);
    if (gt != WideString::npos) s.erase(gt, 1);
  }
  WideString out;
  out.reserve(s.size());
  for (char16_t c : s) {
    // Just the carriage return makes a break, so "\r\n" gives one line end and a lone "\n" gives
    // none.
    if (c == u'\r') {
      out += u"<BR>";
    } else if (c != u'\n') {
      out += c;
    }
  }
  return out;
}

// "&nbsp;", "&lt;" and "&gt;" inside one run.
QString run_text(std::u16string_view raw) {
  QString out;
  out.reserve(static_cast<qsizetype>(raw.size()));
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == u'&') {
      const auto rest = raw.substr(i);
      if (equal_ci(rest.substr(0, std::min<std::size_t>(6, rest.size())), u"&nbsp;")) {
        // Becomes an ordinary blank here, after layout() has looked for blanks in the raw text, so
        // it offers no place to wrap and does not count as a trailing blank.
        out += QLatin1Char(' ');
        // One less than the entity's length, as the loop adds the last step. The same holds for
        // the 3 below.
        i += 5;
        continue;
      }
      if (equal_ci(rest.substr(0, std::min<std::size_t>(4, rest.size())), u"&lt;")) {
        out += QLatin1Char('<');
        i += 3;
        continue;
      }
      if (equal_ci(rest.substr(0, std::min<std::size_t>(4, rest.size())), u"&gt;")) {
        out += QLatin1Char('>');
        i += 3;
        continue;
      }
    }
    out += QChar(raw[i]);
  }
  return out;
}

// ---- fonts

struct FontSpec {
  QString family;
  float size = 12;
  bool bold = false, italic = false, underline = false, strike = false;
  // Underline and strike-out count here, so Engine::font() keeps separate entries for them,
  // although such fonts share one table of shaped runs.
  bool operator==(const FontSpec&) const = default;
};

// Shaped runs, kept across renderings: a page is painted again on every
// hover and fade, and shaping is what costs. Keyed by the font's metrics
// (family, size, weight, slant) and the run's text; bounded, and started
// over only between renderings, so no entry moves while one is in use.
struct Shaped {
  float width = -1;  // -1: not measured yet
  // Width and glyphs are filled in separately: measuring a run does not pay for shaping it.
  bool has_glyphs = false;
  // Distance from the top of the layout line to its baseline. Glyph positions are relative to that
  // top, so draw_text takes this off again.
  float ascent = 0;
  QList<QGlyphRun> glyphs;
};
using ShapedRuns = QHash<QString, Shaped>;
// Counts runs and fonts together, over the tables of all fonts. It is tested at the start of a
// rendering, so a long text can go past it until the next one.
constexpr qsizetype kMaxShaped = 8192;
// Node-based, so a font's table stays where it is while others are added.
std::unordered_map<QString, ShapedRuns>& shaped_cache() {
  static std::unordered_map<QString, ShapedRuns> cache;
  return cache;
}
qsizetype g_shaped_count = 0;
// Call this only while no FontEntry exists: each holds a pointer to its table in the cache, which
// clear() would leave dangling. RenderHtml calls it before it creates the Engine.
void trim_shaped_cache() {
  if (g_shaped_count < kMaxShaped) return;
  shaped_cache().clear();
  g_shaped_count = 0;
}

// One font as a rendering uses it: metrics, the two sizes layout asks for most, and a link to the
// shared table of shaped runs. The members spec, font and metrics must stay declared in this
// order, because metrics is built from font.
struct FontEntry {
  explicit FontEntry(const FontSpec& s) : spec(s), font(make(s)), metrics(font) {
    gh = static_cast<float>(metrics.height());
    blank = static_cast<float>(metrics.horizontalAdvance(QLatin1Char(' ')));
    plain_font = font;
    plain_font.setUnderline(false);
    plain_font.setStrikeOut(false);
    auto& cache = shaped_cache();
    const std::size_t fonts_before = cache.size();
    // Underline and strike-out are left out of the key: runs are shaped with plain_font and the
    // lines are added while drawing, so "a" underlined and "a" plain share an entry. The pointer
    // stays good while other fonts are added.
    runs = &cache[QStringLiteral("%1|%2|%3|%4").arg(s.family).arg(s.size).arg(s.bold).arg(s.italic)];
    // Fonts count too: markup can name any number of faces.
    if (cache.size() != fonts_before) ++g_shaped_count;
  }
  float width(const QString& run) {
    Shaped& e = entry(run);
    // The start value is negative rather than 0, so a run that really has no width is not measured
    // again.
    if (e.width < 0) e.width = static_cast<float>(metrics.horizontalAdvance(run));
    return e.width;
  }
  Shaped& glyphs(const QString& run) {
    Shaped& e = entry(run);
    if (!e.has_glyphs) {
      // Shapes the run as one line with plain_font. With the underlined font the glyph runs would
      // carry the line themselves, and the cached entry would be wrong for the plain text that
      // shares it.
      QTextLayout layout(run, plain_font);
      layout.beginLayout();
      QTextLine line = layout.createLine();
      if (line.isValid()) {
        // A line has no metrics until it is laid out: without this its
        // ascent reads 0 and every run would be drawn a whole ascent low.
        line.setNumColumns(static_cast<int>(run.size()));
        line.setPosition(QPointF(0, 0));
        e.ascent = static_cast<float>(line.ascent());
      }
      layout.endLayout();
      e.glyphs = layout.glyphRuns();
      // Set even when no line could be made, so such a run is not shaped again on the next
      // painting.
      e.has_glyphs = true;
    }
    return e;
  }
  // Finds or adds the run's entry. Use the reference before asking for another run of the same
  // font, because a QHash may move its values when it grows.
  Shaped& entry(const QString& run) {
    auto it = runs->find(run);
    if (it == runs->end()) {
      ++g_shaped_count;
      it = runs->insert(run, Shaped{});
    }
    return *it;
  }
  // Static because it runs in the constructor's initialiser list, before the other members exist.
  static QFont make(const FontSpec& s) {
    QFont f(s.family);
    // QFont wants a whole pixel size above 0. A size of 12.4 becomes 12, and 0 becomes 1.
    f.setPixelSize(std::clamp(static_cast<int>(std::nearbyint(s.size)), 1, kMaxFontSize));
    f.setBold(s.bold);
    f.setItalic(s.italic);
    f.setUnderline(s.underline);
    f.setStrikeOut(s.strike);
    // Unhinted glyphs keep their natural advances instead of being fitted to the pixel grid.
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
  }
  FontSpec spec;
  QFont font;
  QFontMetricsF metrics;
  QFont plain_font;  // without underline and strike-out: they are drawn per run
  ShapedRuns* runs = nullptr;
  float gh = 0;     // text height of "gh"
  float blank = 0;  // width of a blank
};

FontSpec spec_of(const QFont& f) {
  FontSpec s;
  s.family = f.family();
  // QFont gives -1 as pixel size when it was set in points; the number of points is taken then.
  s.size = f.pixelSize() > 0 ? static_cast<float>(f.pixelSize()) : static_cast<float>(f.pointSizeF());
  s.bold = f.bold();
  s.italic = f.italic();
  s.underline = f.underline();
  s.strike = f.strikeOut();
  return s;
}

// ---- the engine

struct Pen {
  // The state that tags change and text is drawn with, carried from line to line. It is a plain
  // value, so the measuring pass can work on a copy. </F...> goes back to base_font for family and
  // size.
  FontSpec font, base_font;
  // saved_color is a single slot, not a stack: every opening font tag with a colour overwrites it,
  // and several closing tags read it.
  std::uint32_t color = 0, base_color = 0, saved_color = 0;
  // 0 means no background; draw_run then fills nothing.
  std::uint32_t background = 0, saved_background = 0;
  // Hold what was in force before a <HI...> tag, not the highlight's own colours; </H...> puts
  // them back.
  std::uint32_t highlight_color = 0, highlight_background = 0;
  // While set, layout() fills the band behind each painted line before its text.
  bool paragraph_background = false;
  std::uint32_t paragraph_color = 0;
  int align = 0;  // 0 left, 1 right, 2 centre
  int indent = 0;
  int line_offset = 0;
  int list_level = 0;
  bool in_link = false;
  WideString link;
  bool subscript = false, superscript = false, shadow = false, error = false, hidden = false;
  int link_count = 0;
};

struct Line {
  // A line takes height + sup + sub. sup and sub are the room for raised and lowered text;
  // baseline is how far runs' bottom edge is lifted. trailing is the width of a blank at the
  // line's end, which is taken off width so that alignment ignores it.
  float height = 0, base_height = 0, sup = 0, sub = 0, baseline = 0, trailing = 0, width = 0;
  bool item_seen = false;
};

struct Box {
  float left, top, right, bottom;
  float width() const { return right - left; }
};

// A position in a text with the next "<" remembered, so that no run
// searches the rest of the text again.
struct Cursor {
  std::u16string_view s;
  std::size_t pos = 0;
  std::size_t lt = 0;
  bool lt_known = false;
  std::size_t next_lt() {
    // A found "<" is stale once pos has passed it. "None found" stays true for good, because pos
    // moves only forward.
    if (!lt_known || (lt != std::u16string_view::npos && lt < pos)) {
      lt = s.find(u'<', pos);
      lt_known = true;
    }
    return lt;
  }
  bool done() const { return pos >= s.size(); }
};

// How a tag affects the line being measured: `after` takes the tag and then ends the line,
// `before` ends the line and leaves the tag to open the next one.
enum class TagEnd { none, after, before };

// Serves one rendering: it holds references to the canvas and the options, which must outlive it,
// and builds its own fonts.
class Engine {
 public:
  Engine(THtmlCanvas& canvas, THtmlRenderMode mode, int x, int y, const THtmlRenderOptions& o)
      : m_canvas(canvas), m_mode(mode), m_x(x), m_y(y), m_o(o), m_painter(canvas.Painter) {
    // The drawing code uses m_painter without testing it, so Paint must not go on without one. The
    // text is still laid out, and links are still looked up.
    if (m_mode == THtmlRenderMode::Paint && m_painter == nullptr) m_mode = THtmlRenderMode::HitTest;
  }

  THtmlRenderResult run(std::u16string_view text, QRectF rect_f) {
    THtmlRenderResult result;
    const Box rect{static_cast<float>(rect_f.left()), static_cast<float>(rect_f.top()),
                   static_cast<float>(rect_f.right()), static_cast<float>(rect_f.bottom())};
    // Both s and the cursor below are views into this string, so it has to live until the loop is
    // done.
    const WideString prepared = prepare(text);
    std::u16string_view s = prepared;
    while (!s.empty() && s.back() <= u' ') s.remove_suffix(1);

    if (m_painter != nullptr) {
      m_painter->save();
      // Also set when only measuring with a painter; the restore() at the end undoes it together
      // with any pen or brush left behind by the drawing.
      m_painter->setOpacity(m_o.Opacity);
    }
    Pen pen;
    pen.font = pen.base_font = spec_of(m_canvas.Font);
    // saved_color starts at the base colour too, so a closing tag without its opening one falls
    // back to the normal colour.
    pen.color = pen.base_color = pen.saved_color = pen.highlight_color = m_canvas.FillColor;
    // Stays null when painting or hit-testing, where each line is measured as well but its plain
    // text is not wanted.
    m_plain = m_mode == THtmlRenderMode::Measure ? &result.PlainText : nullptr;
    m_anchor = &result.Anchor;

    Cursor cur{s};
    float y = rect.top;
    float widest = 0;
    float total_height = 0;
    for (;;) {
      while (!cur.done() && cur.s[cur.pos] <= u' ') ++cur.pos;
      if (cur.done()) break;
      Line line;
      // Starting from the current font gives a line without any text, such as a second <BR> in a
      // row, its full height.
      line.height = line.base_height = font(pen.font).gh;
      const Box area{rect.left, y, rect.right, rect.bottom};
      const std::size_t before = cur.pos;
      WideString consumed;
      Pen probe;
      Pen* measured = &pen;
      if (m_mode != THtmlRenderMode::Measure) {
        // Measuring changes the pen as tags go by, so it works on a copy here, and the second pass
        // starts this line from the same state. In Measure mode there is a single pass, which
        // moves the real pen on.
        probe = pen;
        measured = &probe;
      }
      layout(*measured, line, cur, THtmlRenderMode::Measure, area,
             m_mode == THtmlRenderMode::Measure ? nullptr : &consumed);
      // Every line takes something, whatever the markup.
      if (cur.pos == before) ++cur.pos;
      widest = std::max(widest, line.width);

      float left = rect.left;
      const float w = line.width;
      if (measured->align == 1 && rect.right - w > rect.left) {
        left = rect.right - w;
      } else if (measured->align == 2 && rect.width() - w > 0) {
        left = rect.left + (rect.width() - w) / 2;
      }
      left += static_cast<float>(measured->indent);
      const float step = line.height + line.sup + line.sub;
      if (m_mode != THtmlRenderMode::Measure) {
        // Keeps the measured height, sup and sub, because runs at the start of the line must know
        // the tallest run after them. The values that the pass builds up again start from zero.
        Line again = line;
        again.baseline = 0;
        again.width = 0;
        again.trailing = 0;
        again.item_seen = false;
        // Reads the source the measuring pass took, without hidden text, so both passes break the
        // line at the same place.
        Cursor pc{consumed};
        layout(pen, again, pc, m_mode, Box{left, y, rect.right, y + step}, nullptr);
      }
      y += step;
      total_height += step;
      // Stops when a further line of this height would pass the bottom by more than 1. With a
      // bottom of 50 and a height of 16, the loop goes on at y = 35 and stops at y = 36. Measure
      // mode runs to the end, so its Height covers the whole text.
      if (m_mode != THtmlRenderMode::Measure && rect.bottom + 1 < y + line.base_height) break;
    }
    // A text that produced no line still reports the height of one line.
    if (total_height == 0) total_height = font(spec_of(m_canvas.Font)).gh;
    // The extra 2 keeps the reported width above the widest line; layout() wants the room to be
    // strictly larger than what the line holds.
    result.Width = widest > 0 ? widest + 2 : 0;
    result.Height = total_height;
    if (m_painter != nullptr) m_painter->restore();
    return result;
  }

 private:
  // Tries the last font used, then the others, then builds one. Don't keep the reference across
  // another call: a full list is cleared, which destroys the entries. The shaped runs live
  // elsewhere and survive that.
  FontEntry& font(const FontSpec& spec) {
    if (m_last != nullptr && m_last->spec == spec) return *m_last;
    for (auto& f : m_fonts) {
      if (f->spec == spec) return *(m_last = f.get());
    }
    if (m_fonts.size() >= kMaxFonts) m_fonts.clear();
    m_fonts.push_back(std::make_unique<FontEntry>(spec));
    return *(m_last = m_fonts.back().get());
  }

  struct LineCtx {
    Pen& pen;
    Line& line;
    Box r;
    // Refers to layout()'s own position, so tags that shift the text act on the runs after them.
    float& x;
    float g;  // effective bottom
    THtmlRenderMode mode;
  };

  // Lays out one line from `cur`: measuring (with fitting when wrapping),
  // painting or hit-testing. In measuring mode the consumed source goes to
  // `consumed`, so the second pass sees exactly this line.
  void layout(Pen& pen, Line& line, Cursor& cur, THtmlRenderMode mode, Box r, WideString* consumed) {
    const bool measuring = mode == THtmlRenderMode::Measure;
    line.width = 0;
    // When measuring, the offset is not added to x but taken off the available width further down.
    float x = r.left + (measuring ? 0.0f : static_cast<float>(pen.line_offset));
    LineCtx c{pen, line, r, x, r.bottom - line.sub, mode};
    // Covers the lines that follow the one with the paragraph tag; on that line itself open_tag
    // fills the band, since the flag is not yet set here.
    if (mode == THtmlRenderMode::Paint && pen.paragraph_background) {
      fill(r.left, r.top, r.right, r.top + line.height, pen.paragraph_color);
    }
    bool ended = false;
    bool has_run = false;
    while (!cur.done() && !ended) {
      const std::size_t lt = cur.next_lt();
      std::size_t end = lt == std::u16string_view::npos ? cur.s.size() : lt;
      if (m_o.WordWrap) {
        // The search stops at the next tag. The blank stays with the word before it, so "one two"
        // splits into "one " and "two", and a wrapped line begins with a letter.
        const std::size_t blank = cur.s.substr(0, end).find(u' ', cur.pos);
        if (blank != std::u16string_view::npos) end = blank + 1;
      }
      const std::u16string_view raw = cur.s.substr(cur.pos, end - cur.pos);
      if (!raw.empty()) {
        const QString run = run_text(raw);
        FontEntry& f = font(pen.font);
        // A quarter of the text height is reserved: a font 20 high adds 5 to the line's step.
        if (pen.subscript) line.sub = std::max(line.sub, f.gh / 4);
        if (pen.superscript) line.sup = std::max(line.sup, f.gh / 4);
        line.height = std::max(line.height, f.gh);
        // Hidden text goes into the plain text but takes no width. It is also not appended to
        // `consumed`, so the second pass does not meet it.
        if (pen.hidden) {
          if (m_plain != nullptr && measuring) m_plain->append(run.toStdU16String());
          cur.pos += raw.size();
          continue;
        }
        const float w = f.width(run);
        if (mode == THtmlRenderMode::Paint) draw_run(c, run, w, f);
        if (mode == THtmlRenderMode::HitTest) hit(c, w);
        x += w;
        line.width += w;
        if (measuring && m_o.WordWrap) {
          // A run wider than the whole line goes alone onto a line of its
          // own, not after the runs already on this one. The paragraph's
          // indent moves the painted line right, so it narrows the line.
          const float available = r.width() - static_cast<float>(pen.line_offset) - static_cast<float>(pen.indent);
          // line.width already includes this run. With 100 available and 70 used, a run of 40
          // makes 110: the width goes back to 70 and the run opens the next line. A run of 120 is
          // taken when it comes first, since no other line would hold it either.
          if (!(available > line.width || (available <= w && !has_run))) {
            line.width -= w;
            break;
          }
        }
        cur.pos += raw.size();
        if (consumed != nullptr) consumed->append(raw);
        if (m_plain != nullptr && measuring) m_plain->append(run.toStdU16String());
        line.trailing = raw.back() == u' ' ? f.blank : 0;
        has_run = true;
      }
      if (cur.done() || cur.s[cur.pos] != u'<') continue;
      const std::size_t remaining = cur.s.size() - cur.pos;
      // A tail of one or two characters, such as "<b" at the very end, is dropped without being
      // read as a tag.
      if (remaining <= 2) {
        cur.pos = cur.s.size();
        break;
      }
      const std::size_t gt = cur.s.find(u'>', cur.pos);
      // The tag keeps its "<" but not its ">", hence the lengths tested in open_tag and close_tag.
      // Without a ">" it runs to the end of the text.
      const std::u16string_view tag =
          gt == std::u16string_view::npos ? cur.s.substr(cur.pos) : cur.s.substr(cur.pos, gt - cur.pos);
      const bool closing = cur.s[cur.pos + 1] == u'/' && remaining > 3;
      const TagEnd e = closing ? close_tag(c, tag, gt != std::u16string_view::npos)
                               : open_tag(c, tag, gt != std::u16string_view::npos);
      // Only measuring ends lines; the later passes lay out what it took.
      if (e == TagEnd::before && measuring) break;
      if (gt == std::u16string_view::npos) {
        cur.pos = cur.s.size();
      } else {
        // Tags travel with their line, so the second pass repeats their changes on the real pen.
        if (consumed != nullptr) consumed->append(cur.s.substr(cur.pos, gt + 1 - cur.pos));
        cur.pos = gt + 1;
      }
      if (e == TagEnd::after && measuring) ended = true;
    }
    line.width -= line.trailing;
  }

  void fill(float l, float t, float r, float b, std::uint32_t color) {
    // Empty or inverted boxes draw nothing.
    if (m_painter == nullptr || r <= l || b <= t) return;
    m_painter->fillRect(QRectF(QPointF(l, t), QPointF(r, b)), qcolor(color));
  }

  // draw_text centres a run between the line top and this edge, so moving the edge moves the text
  // by half as much. With a height of 20 and sup 5, normal text has its edge 25 below the top and
  // superscript 20, which sets the superscript 2.5 higher.
  float run_bottom(const LineCtx& c) const {
    float b = c.g;
    if (c.pen.superscript) b -= c.line.sup;
    if (c.pen.subscript) b += c.line.sub;
    return b - c.line.baseline;
  }

  // Text left-aligned and vertically centred between the line top and `bottom`.
  void draw_text(FontEntry& f, float x, float top, float bottom, const QString& s, std::uint32_t color) {
    if (std::fabs(x) > kMaxDrawX) return;
    const float baseline =
        top + (bottom - top - static_cast<float>(f.metrics.height())) / 2 + static_cast<float>(f.metrics.ascent());
    m_painter->setPen(qcolor(color));
    // Used up before another run is asked for, as entry() requires.
    const Shaped& shaped = f.glyphs(s);
    // Copied on purpose: the cached run is shared with fonts that differ in underline or
    // strike-out, so these flags may be set only on a copy.
    for (QGlyphRun g : shaped.glyphs) {
      g.setUnderline(f.spec.underline);
      g.setStrikeOut(f.spec.strike);
      // The glyphs already sit one ascent below the origin. For a baseline at 30 and an ascent of
      // 12 the origin is 18.
      m_painter->drawGlyphRun(QPointF(x, baseline - shaped.ascent), g);
    }
  }

  void draw_run(LineCtx& c, const QString& run, float w, FontEntry& f) {
    const float bottom = run_bottom(c);
    // Must come before the text, which it would cover otherwise. It is as high as this run's font,
    // not as high as the line.
    if (c.pen.background != 0) fill(c.x, c.r.top, c.x + w, c.r.top + f.gh, c.pen.background);
    QString s = run;
    // Keeps the blank at the end of a link underlined.
    if (c.pen.in_link && s.endsWith(QLatin1Char(' '))) s += QChar(0x200B);
    // Drawn before the text so that the text lies on top of its shadow.
    if (c.pen.shadow) {
      const float off = static_cast<float>(m_o.ShadowOffset);
      draw_text(f, c.x + off, c.r.top + off, bottom + off, s, m_o.ShadowColor);
    }
    draw_text(f, c.x, c.r.top, bottom, s, c.pen.color);
    if (c.pen.error) {
      QPen zig(QColor(0xFF, 0, 0));
      zig.setWidthF(1);
      m_painter->setPen(zig);
      const float x0 = std::nearbyint(c.x);
      // The start depends on the position, so the zigzags of neighbouring runs meet. A run from x
      // = 8 starts at 2 and is at 0 when it reaches 10, which is also where a run from 10 starts.
      float phase = static_cast<long long>(x0) % 4 == 0 ? 2 : 0;
      for (float x = x0; x < c.x + w; x += 2) {
        const float next = phase == 0 ? 2 : 0;
        m_painter->drawLine(QPointF(x, c.g - 1 + phase), QPointF(x + 2, c.g - 1 + next));
        phase = next;
      }
    }
  }

  // The height tested is the whole line, not the run's own font. Left and right edges both count
  // as inside, so on an edge shared by two links the later one overwrites the anchor.
  void hit(const LineCtx& c, float w) {
    if (!c.pen.in_link) return;
    if (static_cast<float>(m_x) >= c.x && static_cast<float>(m_x) <= c.x + w &&
        static_cast<float>(m_y) > c.r.top && static_cast<float>(m_y) < c.r.bottom) {
      *m_anchor = c.pen.link;
    }
  }

  // The first letter or two decide, so all tags starting with "A" act as links. Changes that alter
  // widths, such as bold or a font size, apply in every mode, or the passes would disagree on the
  // layout; purely visual ones may wait for painting.
  TagEnd open_tag(LineCtx& c, std::u16string_view tag, bool has_gt) {
    Pen& pen = c.pen;
    const bool paint = c.mode == THtmlRenderMode::Paint;
    const char16_t letter = upper(tag[1]);
    const char16_t second = tag.size() > 2 ? upper(tag[2]) : u'\0';
    const bool bare = tag.size() == 2 && has_gt;  // "<X>"
    switch (letter) {
      case u'A': {
        // Takes the first quoted text of the tag, whatever attribute it belongs to.
        pen.link = WideString(quoted_after(tag, 0));
        ++pen.link_count;
        pen.color = m_o.LinkColor;
        pen.in_link = true;
        if (paint) pen.font.underline = true;
        break;
      }
      case u'B':
        if (bare) {
          pen.font.bold = true;
        } else if (second == u'L') {
          pen.color = pen.base_color;
        } else if (second == u'O') {
          if (paint) {
            const auto bg = bgcolor_attribute(tag);
            // Fills the whole line box from 2 to the left of it. A tag that also names BGCOLORTO
            // fills nothing.
            if (bg && !contains_ci(tag, u"BGCOLORTO")) {
              fill(c.r.left - 2, c.r.top, c.r.right, c.r.bottom, color_or_none(*bg));
            }
          }
        } else if (second == u'R') {
          // The only line end that shows in the plain text. As prepare() turned "\r" into <BR>,
          // such breaks come back as they were.
          if (m_plain != nullptr && c.mode == THtmlRenderMode::Measure) m_plain->push_back(u'\r');
          return TagEnd::after;
        }
        break;
      case u'E':
        if (paint) pen.error = true;
        break;
      case u'F': {
        // Skips the five characters of "<FONT" and upper-cases the rest, so the plain find() calls
        // below work with upper-case names. The values are upper-cased too, which neither family
        // names nor the colour functions mind.
        const WideString t = upper_copy(tag.substr(std::min<std::size_t>(5, tag.size())));
        if (auto face = attribute(t, u"FACE")) pen.font.family = QString::fromStdU16String(WideString(*face));
        // The leading blank keeps this from finding the end of BGCOLOR.
        if (auto color = attribute(t, u" COLOR")) {
          pen.saved_color = pen.color;
          if (!color->empty()) pen.color = ColorFromValue(*color);
        }
        if (paint) {
          if (auto bg = attribute(t, u"BGCOLOR")) {
            pen.saved_background = pen.background;
            if (!bg->empty()) pen.background = ColorFromValue(*bg);
          }
        }
        const std::size_t size_at = t.find(u"SIZE");
        if (size_at != WideString::npos) {
          const std::size_t eq = t.find(u'=', size_at);
          if (eq != WideString::npos) {
            std::u16string_view v = std::u16string_view(t).substr(eq + 1);
            // The quote is optional: SIZE=3 and SIZE="3" read the same.
            if (!v.empty() && v.front() == u'"') v.remove_prefix(1);
            const long long n = leading_int(v);
            static constexpr int kHtmlSizes[] = {8, 10, 12, 14, 16};
            // 1 to 5 choose from the table, so 3 gives 12. Other numbers are sizes themselves: 20
            // gives 20, while 0 or a value without digits gives 1.
            pen.font.size = n >= 1 && n <= 5 ? static_cast<float>(kHtmlSizes[n - 1])
                                             : static_cast<float>(std::clamp<long long>(n, 1, kMaxFontSize));
          }
        }
        break;
      }
      case u'H':
        if (second == u'I') {
          if (paint) {
            // Keeps the present colours for the closing tag, then switches to white on blue.
            pen.highlight_color = pen.color;
            pen.highlight_background = pen.background;
            pen.background = 0xFF0000FF;
            pen.color = 0xFFFFFFFF;
          }
        } else if (second == u'R') {
          if (paint) {
            const auto color = attribute(tag, u"COLOR");
            // A rule without a COLOR is black; its width is the canvas's stroke thickness.
            QPen rule(qcolor(color ? ColorFromValue(*color) : 0xFF000000u));
            rule.setWidthF(m_canvas.StrokeThickness);
            m_painter->setPen(rule);
            m_painter->drawLine(QPointF(c.r.left, c.g + 1), QPointF(c.r.right, c.g + 1));
          }
          return TagEnd::after;
        }
        break;
      case u'I':
        if (bare) {
          pen.font.italic = true;
        } else if (second == u'N') {
          const auto v = x_value(tag);
          const auto n = v ? strict_int(*v) : std::nullopt;
          // Moves forward only. On a line that is 30 wide, x=50 continues at 50 and x=20 does
          // nothing. line.width has to move along with x, because it decides wrapping when
          // measuring and this same test when painting.
          if (n && static_cast<float>(*n) > c.line.width) {
            const int value = clamp_int(*n, kMaxOffset);
            c.line.width = static_cast<float>(value);
            c.x = c.r.left + static_cast<float>(value);
          }
        } else if (second == u'M') {
          // Starts a new line only if this one is already wider than the box.
          if (c.mode == THtmlRenderMode::Measure && c.r.width() > 0 && c.line.width > c.r.width()) {
            return TagEnd::before;
          }
          const WideString t = upper_copy(tag);
          const float gh = font(pen.font).gh;
          if (t.find(u"ALIGN") != WideString::npos) {
            if (t.find(u"\"TOP") != WideString::npos) {
              c.line.baseline = c.line.height - gh;
            } else if (t.find(u"\"MIDDLE") != WideString::npos) {
              c.line.baseline = (c.line.height - gh) / 2;
            }
          }
          if (t.find(u"WRAP") != WideString::npos) {
            // Drops the height back to that of the current font.
            c.line.height = gh;
            c.line.baseline = 0;
          }
        }
        break;
      case u'L':
        return list_item(c, tag);
      case u'O':
        if (second == u'F') {
          const auto v = x_value(tag);
          const int n = clamp_int(v ? leading_int(*v) : 0, kMaxOffset);
          // Unlike <IN...>, this may also move back. The offset stays in the pen for the following
          // lines until </O...>, while the two lines below apply it to this one. A missing number
          // counts as 0.
          pen.line_offset = n;
          c.line.width = static_cast<float>(n);
          c.x = c.r.left + static_cast<float>(n);
        }
        break;
      case u'P': {
        const WideString t = upper_copy(tag.substr(std::min<std::size_t>(2, tag.size())));
        // Alignment and indent stay in force after </P>, until another paragraph tag changes them.
        if (auto align = attribute(t, u"ALIGN")) {
          if (align->find(u"RIGHT") != std::u16string_view::npos) pen.align = 1;
          if (align->find(u"LEFT") != std::u16string_view::npos) pen.align = 0;
          if (align->find(u"CENTER") != std::u16string_view::npos) pen.align = 2;
        }
        if (auto indent = attribute(t, u"INDENT")) pen.indent = clamp_int(leading_int(*indent), kMaxOffset);
        if (paint) {
          if (auto bg = bgcolor_attribute(t)) {
            // From the next line on layout() fills the band; this line's part is drawn here.
            pen.paragraph_background = true;
            pen.paragraph_color = color_or_none(*bg);
            if (t.find(u"BGCOLORTO") == WideString::npos) fill(c.r.left, c.r.top, c.r.right, c.g, pen.paragraph_color);
          }
        }
        break;
      }
      case u'S':
        if (bare) {
          pen.font.strike = true;
        } else if (second == u'H') {
          pen.shadow = true;
        } else if (has_gt && equal_ci(tag, u"<SUB")) {
          pen.subscript = true;
        } else if (has_gt && equal_ci(tag, u"<SUP")) {
          pen.superscript = true;
        }
        break;
      case u'U':
        // The bare <U> underlines; other tags starting with "U" open a list level and end the
        // line.
        if (bare) {
          pen.font.underline = true;
          break;
        }
        pen.list_level = std::min(pen.list_level + 1, kMaxOffset / 12);
        return TagEnd::after;
      case u'Z':
        pen.hidden = true;
        break;
      default:
        break;
    }
    return TagEnd::none;
  }

  TagEnd list_item(LineCtx& c, std::u16string_view tag) {
    Pen& pen = c.pen;
    const WideString t = upper_copy(tag.substr(std::min<std::size_t>(2, tag.size())));
    const auto type = attribute(t, u"TYPE");
    const auto color = attribute(t, u"COLOR");
    // A second item on the line starts the next line and leaves this one's
    // width as it was.
    if (c.mode == THtmlRenderMode::Measure && c.line.item_seen) return TagEnd::before;
    c.line.item_seen = true;
    const float indent = static_cast<float>(pen.list_level * 12);
    c.line.width += indent;
    // The bullet stands in the last 12 pixels of the indent. At level 2 the indent is 24: the
    // bullet is drawn 12 further on, and the text after the closing step starts at 24, in
    // agreement with line.width. Outside a list the bullet hangs 12 to the left.
    c.x += indent - 12;
    if (c.mode == THtmlRenderMode::Paint && !pen.hidden) {
      const std::uint32_t bullet = color && !color->empty() ? ColorFromValue(*color) : pen.color;
      const QRectF box(c.x, c.r.top + 2, 8, 8);
      // With a TYPE other than SQUARE or CIRCLE no bullet is drawn, but its room is still taken.
      if (type) {
        if (*type == u"SQUARE") {
          m_painter->fillRect(box, qcolor(bullet));
        } else if (*type == u"CIRCLE") {
          // Without this the ellipse would get an outline from whatever pen was set last.
          m_painter->setPen(Qt::NoPen);
          m_painter->setBrush(qcolor(bullet));
          m_painter->drawEllipse(box);
          m_painter->setBrush(Qt::NoBrush);
        }
      } else {
        FontSpec symbol = pen.font;
        symbol.family = QStringLiteral("Symbol");
        FontEntry& f = font(symbol);
        // The symbol font's bullet at odd levels, its "o" at even ones.
        const QString glyph = pen.list_level % 2 != 0 ? QString(QChar(0x2022)) : QStringLiteral("o");
        draw_text(f, c.x, c.r.top, run_bottom(c), glyph, bullet);
      }
    }
    c.x += 12;
    return TagEnd::none;
  }

  // There is no stack of open tags: a closing tag resets its property to a base or saved value,
  // whether or not the opening one was seen.
  TagEnd close_tag(LineCtx& c, std::u16string_view tag, bool has_gt) {
    Pen& pen = c.pen;
    const bool paint = c.mode == THtmlRenderMode::Paint;
    const char16_t letter = upper(tag[2]);
    const char16_t next = tag.size() > 3 ? upper(tag[3]) : u'\0';
    const bool bare = tag.size() == 3 && has_gt;  // "</X>"
    switch (letter) {
      case u'A':
        if (paint) pen.font.underline = false;
        pen.color = pen.saved_color;
        pen.in_link = false;
        pen.link.clear();
        break;
      case u'B':
        if (bare) {
          pen.font.bold = false;
        } else {
          pen.color = pen.saved_color;
        }
        break;
      case u'E':
        if (paint) pen.error = false;
        break;
      case u'F':
        // Goes back to the canvas's font even inside an outer font tag. Bold, italic and the line
        // styles stay as they are.
        pen.font.family = pen.base_font.family;
        pen.font.size = pen.base_font.size;
        pen.color = pen.saved_color;
        pen.background = pen.saved_background;
        break;
      case u'H':
        if (paint) {
          pen.color = pen.highlight_color;
          pen.background = pen.highlight_background;
        }
        break;
      case u'I':
        pen.font.italic = false;
        break;
      case u'L':
        return TagEnd::after;
      case u'O':
        pen.line_offset = 0;
        break;
      case u'P':
        if (paint) pen.paragraph_background = false;
        return TagEnd::after;
      case u'S':
        // </SUB> and </SUP> each end both kinds of shift.
        if (next == u'U') {
          pen.subscript = pen.superscript = false;
        } else if (next == u'H') {
          pen.shadow = false;
        } else {
          pen.font.strike = false;
        }
        break;
      case u'U':
        if (bare) {
          // Outside a list any closing "U" tag ends underlining, so the list level cannot fall
          // below 0.
          pen.font.underline = false;
        } else if (pen.list_level >= 1) {
          --pen.list_level;
        } else {
          pen.font.underline = false;
        }
        break;
      case u'Z':
        pen.hidden = false;
        break;
      default:
        break;
    }
    return TagEnd::none;
  }

  THtmlCanvas& m_canvas;
  THtmlRenderMode m_mode;
  int m_x, m_y;
  const THtmlRenderOptions& m_o;
  QPainter* m_painter;
  // This and m_anchor point into run()'s local result, so they are good only while run() is
  // working.
  WideString* m_plain = nullptr;
  WideString* m_anchor = nullptr;
  // Held through pointers so that m_last and references stay good when the vector grows.
  std::vector<std::unique_ptr<FontEntry>> m_fonts;
  FontEntry* m_last = nullptr;
};

}  // namespace

// Null while the table does not exist, which ColorFromName tests for.
const std::vector<THtmlColorName>* HtmlColorNames = nullptr;

void CreateHtmlColorNames() {
  // A second call leaves the existing table alone, so pointers to it stay good.
  if (g_color_names) return;
  g_color_names = std::make_unique<std::vector<THtmlColorName>>(kColorNames.begin(), kColorNames.end());
  // ColorFromName searches by halves and needs this order.
  std::sort(g_color_names->begin(), g_color_names->end(),
            [](const THtmlColorName& a, const THtmlColorName& b) { return a.Name < b.Name; });
  HtmlColorNames = g_color_names.get();
}

gui::Text* MakeHtmlText(gui::Object* owner) { return new TYOXHTMLText(owner); }

void FreeHtmlColorNames() {
  // Cleared before the table goes, so no pointer to freed entries is left behind.
  HtmlColorNames = nullptr;
  g_color_names.reset();
}

// Removes whatever stands between "<" and the next ">" and leaves entities alone. A "<" without a
// ">" is kept with all that follows: "a<b>c<d" gives "ac<d".
WideString StripHTMLTags(std::u16string_view text) {
  WideString out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t a = text.find(u'<', pos);
    if (a == std::u16string_view::npos) break;
    const std::size_t b = text.find(u'>', a + 1);
    if (b == std::u16string_view::npos) break;
    out.append(text.substr(pos, a - pos));
    pos = b + 1;
  }
  out.append(text.substr(pos));
  return out;
}

// The name must carry its "cla" prefix, in any case: "claRed" is found, "red" is not. An unknown
// name cannot be told from black by the result.
std::uint32_t ColorFromName(std::u16string_view name) {
  if (HtmlColorNames == nullptr) return 0xFF000000;
  WideString key(name);
  for (auto& c : key) c = lower(c);
  const auto it = std::lower_bound(HtmlColorNames->begin(), HtmlColorNames->end(), key,
                                   [](const THtmlColorName& e, const WideString& k) { return e.Name < k; });
  return it != HtmlColorNames->end() && it->Name == key ? it->Color : 0xFF000000;
}

// Skips the first character without looking at it and reads up to three pairs; alpha is always FF.
// "#FF8000" gives 0xFFFF8000 and "#FF" gives 0xFFFF0000, since a missing pair or an invalid digit
// counts as 0.
std::uint32_t ColorFromHex(std::u16string_view text) {
  auto digit = [](char16_t c) -> std::uint32_t {
    if (c >= u'0' && c <= u'9') return c - u'0';
    const char16_t u = upper(c);
    if (u >= u'A' && u <= u'F') return u - u'A' + 10;
    return 0;
  };
  std::uint32_t value = 0xFF000000;
  for (int i = 0; i < 3; ++i) {
    const std::size_t at = 1 + static_cast<std::size_t>(i) * 2;
    const std::uint32_t pair = at + 1 < text.size() ? 16 * digit(text[at]) + digit(text[at + 1]) : 0;
    value |= pair << (16 - 8 * i);
  }
  return value;
}

std::uint32_t ColorFromValue(std::u16string_view value) {
  return !value.empty() && value.front() == u'#' ? ColorFromHex(value) : ColorFromName(value);
}

THtmlRenderResult RenderHtml(THtmlCanvas& canvas, std::u16string_view text, QRectF rect, THtmlRenderMode mode,
                             int x, int y, const THtmlRenderOptions& options) {
  // The caller gets the canvas back as it was handed in, whatever the rendering did to it.
  const THtmlCanvas saved = canvas;
  trim_shaped_cache();
  Engine engine(canvas, mode, x, y, options);
  THtmlRenderResult r = engine.run(text, rect);
  canvas = saved;
  return r;
}

// ---- the control

TYOXHTMLText::TYOXHTMLText(gui::Object* owner) : gui::Text(owner) {
  // Passes the default fill on to the base control's style, so plain text and markup start in the
  // same colour.
  SetFill(TYOXFill{});
  // Link handling hangs on these two handlers; assigning others to them from outside would switch
  // it off.
  on_mouse_down = [this](gui::Control&, Qt::MouseButton b, Qt::KeyboardModifiers k, float x, float y) {
    MouseDown(b, k, x, y);
  };
  on_mouse_move = [this](gui::Control&, Qt::KeyboardModifiers k, float x, float y) { MouseMove(k, x, y); };
}

TYOXHTMLText::~TYOXHTMLText() = default;

void TYOXHTMLText::SetFill(const TYOXFill& fill) {
  m_fill = fill;
  gui::TextStyle s = style();
  // The base control draws text without markup from its style, so the colour has to be kept in
  // both places.
  s.color = qcolor(fill.Color);
  set_style(s);
}

// For markup the thickness shows as the width of horizontal rules.
void TYOXHTMLText::SetStroke(const TYOXStroke& stroke) {
  m_stroke = stroke;
  repaint();
}

void TYOXHTMLText::SetURLColor(std::uint32_t color) {
  if (color == m_url_color) return;
  m_url_color = color;
  repaint();
}

void TYOXHTMLText::SetShadowOffset(int offset) {
  if (offset == m_shadow_offset) return;
  m_shadow_offset = offset;
  repaint();
}

void TYOXHTMLText::SetShadowColor(std::uint32_t color) {
  if (color == m_shadow_color) return;
  m_shadow_color = color;
  repaint();
}

void TYOXHTMLText::set_word_wrap(bool on) {
  // This and the two setters below keep a copy for rendering markup and pass the value on for text
  // that the base control draws.
  m_word_wrap = on;
  gui::Text::set_word_wrap(on);
}

void TYOXHTMLText::set_h_align(Qt::Alignment a) {
  m_h_align = a;
  gui::Text::set_h_align(a);
}

void TYOXHTMLText::set_v_align(Qt::Alignment a) {
  m_v_align = a;
  gui::Text::set_v_align(a);
}

// Needs a closing tag, "/>" or <BR>. "a < b" and even "<b>x" are shown as they stand, and so is a
// text whose only markup is an entity.
bool TYOXHTMLText::IsMarkup() const {
  const WideString& t = text();
  return t.find(u"</") != WideString::npos || t.find(u"/>") != WideString::npos || contains_ci(t, u"<BR>");
}

THtmlCanvas TYOXHTMLText::make_canvas(QPainter* painter) const {
  THtmlCanvas canvas;
  canvas.Painter = painter;
  canvas.Font = gui::make_font(style());
  canvas.FillColor = m_fill.Color;
  canvas.StrokeColor = m_stroke.Color;
  canvas.StrokeThickness = m_stroke.Thickness;
  return canvas;
}

THtmlRenderOptions TYOXHTMLText::options(float opacity) const {
  THtmlRenderOptions o;
  o.WordWrap = m_word_wrap;
  o.LinkColor = m_url_color;
  o.ShadowOffset = m_shadow_offset;
  o.ShadowColor = m_shadow_color;
  o.Opacity = opacity;
  return o;
}

float TYOXHTMLText::GetTextWidth() {
  if (!IsMarkup()) return text_width();
  THtmlCanvas canvas = make_canvas(nullptr);
  // Measured in the control's own box, so with word wrap on this is the widest wrapped line.
  return RenderHtml(canvas, text(), local_rect(), THtmlRenderMode::Measure, -1, -1, options(1)).Width;
}

WideString TYOXHTMLText::GetPlainText() {
  if (!IsMarkup()) return text();
  THtmlCanvas canvas = make_canvas(nullptr);
  // Hidden text is included, and <BR> appears as a carriage return; lines broken by wrapping leave
  // no mark.
  return RenderHtml(canvas, text(), local_rect(), THtmlRenderMode::Measure, -1, -1, options(1)).PlainText;
}

// Painting and hit-testing both come through here. Keep it that way, or the alignment shift would
// differ between what is seen and what is clicked.
WideString TYOXHTMLText::render(QPainter* painter, THtmlRenderMode mode, float x, float y) {
  THtmlCanvas canvas = make_canvas(painter);
  // The engine sets the opacity rather than multiplying it, so the painter's current value has to
  // be handed on, or a faded control would paint its text at full strength.
  const float opacity = painter != nullptr ? static_cast<float>(painter->opacity()) : 1.0f;
  const THtmlRenderOptions o = options(opacity);
  QRectF r = local_rect();
  const THtmlRenderResult size = RenderHtml(canvas, text(), r, THtmlRenderMode::Measure, -1, -1, o);
  // Only the top and the left move.
  if (m_v_align & Qt::AlignVCenter) {
    // A text 40 high in a box of 100 starts 30 lower. A text higher than the box gets a negative
    // shift and starts above it.
    r.setTop(r.top() + (r.height() - size.Height) / 2);
  } else if (m_v_align & Qt::AlignBottom) {
    r.setTop(r.top() + (r.height() - size.Height));
  }
  if (m_h_align & Qt::AlignHCenter) {
    r.setLeft(r.left() + (r.width() - size.Width) / 2);
  } else if (m_h_align & Qt::AlignRight) {
    r.setLeft(r.left() + (r.width() - size.Width));
  }
  return RenderHtml(canvas, text(), r, mode, static_cast<int>(std::nearbyint(x)), static_cast<int>(std::nearbyint(y)),
                    o)
      .Anchor;
}

WideString TYOXHTMLText::RenderAt(bool HitTest, float X, float Y) {
  // Without a hit test this only asks for a repaint; the drawing follows later in paint().
  if (!HitTest) {
    repaint();
    return {};
  }
  return render(nullptr, THtmlRenderMode::HitTest, X, Y);
}

void TYOXHTMLText::MouseDown(Qt::MouseButton, Qt::KeyboardModifiers, float X, float Y) {
  if (!IsMarkup()) return;
  const WideString anchor = RenderAt(true, X, Y);
  // A link without a quoted target gives an empty anchor and so no click.
  if (!anchor.empty() && OnAnchorClick) OnAnchorClick(this, anchor);
}

void TYOXHTMLText::MouseMove(Qt::KeyboardModifiers, float X, float Y) {
  if (!IsMarkup()) return;
  // Lays the text out again on every move, which the cache of shaped runs keeps affordable.
  const Qt::CursorShape shape = RenderAt(true, X, Y).empty() ? Qt::ArrowCursor : Qt::PointingHandCursor;
  if (shape == cursor()) return;
  set_cursor(shape);
  // The host picks a node's cursor up on hover changes only; this one
  // changes while hovered.
  if (gui::Form* f = form(); f != nullptr && f->widget() != nullptr) f->widget()->setCursor(shape);
}

void TYOXHTMLText::paint(QPainter& painter) {
  if (!IsMarkup()) {
    gui::Text::paint(painter);
    return;
  }
  // The position is not used when painting.
  render(&painter, THtmlRenderMode::Paint, -1, -1);
}

}  // namespace nelvo::ui
