/*
 * Checks the HTML text renderer and the control built on it by running short markup strings and
 * comparing the outcome with what Qt gives for the same words. RenderHtml is driven through three
 * helpers, one per mode: measuring returns sizes and plain text, hit testing returns the link
 * under a point, and painting returns an image whose pixels are searched. Expected sizes come from
 * QFontMetricsF on the same base font at run time, so they follow whatever font is in use instead
 * of fixed numbers. The colour table is shared state: the test that takes it down must put it
 * back.
 */
#include "ui/html_text.h"

#include <QColor>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <cstdint>
#include <string>
#include <utility>

#include "kit_fixture.h"
#include "platform/gui/form.h"

namespace nelvo::ui {
namespace {

using HtmlText = KitTest;

// The canvas and the expected values both take their font from here, so a measured width and its
// expectation rest on the same metrics.
QFont base_font(float px = 12) {
  gui::TextStyle s;
  s.pixel_size = px;
  return gui::make_font(s);
}
// One line height in the base font. Height checks multiply it by a line count, and hit tests use
// it to aim at a line: h / 2 is the middle of the first line, h * 1.5 the middle of the second.
float gh(float px = 12) { return static_cast<float>(QFontMetricsF(base_font(px)).height()); }
float width_of(const QString& s, QFont f = base_font()) { return static_cast<float>(QFontMetricsF(f).horizontalAdvance(s)); }

// Needs no painter, since nothing is drawn. The default width of 1000 with wrapping off leaves
// line breaks to the markup alone, and -1, -1 stands in for the point that only hit testing uses.
THtmlRenderResult measure(std::u16string_view text, float width = 1000, bool wrap = false) {
  THtmlCanvas canvas;
  canvas.Font = base_font();
  THtmlRenderOptions o;
  o.WordWrap = wrap;
  return RenderHtml(canvas, text, QRectF(0, 0, width, 1000), THtmlRenderMode::Measure, -1, -1, o);
}

// Gives back just the anchor at the point. An empty string means that no link lies there, which
// the tests rely on for points before, after and below a link.
WideString hit(std::u16string_view text, float width, bool wrap, int x, int y) {
  THtmlCanvas canvas;
  canvas.Font = base_font();
  THtmlRenderOptions o;
  o.WordWrap = wrap;
  return RenderHtml(canvas, text, QRectF(0, 0, width, 1000), THtmlRenderMode::HitTest, x, y, o).Anchor;
}

// Paints on a white picture and gives it back.
QImage paint(std::u16string_view text, float width = 300, float height = 200, float px = 12, bool wrap = false) {
  QImage img(static_cast<int>(width), static_cast<int>(height), QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::white);
  QPainter p(&img);
  THtmlCanvas canvas;
  canvas.Painter = &p;
  canvas.Font = base_font(px);
  THtmlRenderOptions o;
  o.WordWrap = wrap;
  RenderHtml(canvas, text, QRectF(0, 0, width, height), THtmlRenderMode::Paint, -1, -1, o);
  // Painting has to be finished before the image is handed out, because the painter still refers
  // to it until then.
  p.end();
  return img;
}

// The area is clipped to the image first, so pixel() is never asked for a point outside, and an
// area that misses the image gives false. Alpha is masked off on both sides, so 0xFF0000 matches a
// stored 0xFFFF0000. The match is exact: blended edge pixels do not count.
bool has_color(const QImage& img, QRect area, QRgb rgb) {
  area = area.intersected(img.rect());
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      if ((img.pixel(x, y) & 0xFFFFFF) == (rgb & 0xFFFFFF)) return true;
    }
  }
  return false;
}

// An opening bracket without a closing one stays as text, as in "c <i" and "x < y", and so does a
// lone ">". An empty pair "<>" is removed like a tag.
TEST_F(HtmlText, StripHTMLTags) {
  const struct {
    std::u16string_view in, out;
  } cases[] = {
      {u"<b>Nelvo</b> Setup", u"Nelvo Setup"},
      {u"plain", u"plain"},
      {u"a <b>b</b> c <i", u"a b c <i"},
      {u"x < y", u"x < y"},
      {u"a > b <b>c</b>", u"a > b c"},
      {u"<>", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(StripHTMLTags(c.in), c.out) << wide_to_utf8(WideString(c.in));
}

// Table names carry a three-letter prefix, so substr(3) turns "clared" into "red" before Qt is
// asked for the standard value. The lookups then show that case is ignored, that a name without
// the prefix gives black, and that missing hex digits count as zero: "#12" becomes 0xFF120000. A
// value with bad digits gives black.
TEST_F(HtmlText, ColourNamesAreTheCssKeywordsWithTheirStandardValues) {
  ASSERT_NE(HtmlColorNames, nullptr);
  ASSERT_EQ(HtmlColorNames->size(), 147u);
  for (std::size_t i = 0; i < HtmlColorNames->size(); ++i) {
    const auto& e = (*HtmlColorNames)[i];
    if (i > 0) {
      EXPECT_LT((*HtmlColorNames)[i - 1].Name, e.Name) << "sorted, no duplicates";
    }
    const QString keyword = QString::fromStdU16String(WideString(e.Name.substr(3)));
    ASSERT_TRUE(QColor::isValidColorName(keyword)) << keyword.toStdString();
    EXPECT_EQ(QColor::fromString(keyword).rgba(), e.Color) << keyword.toStdString();
  }
  const struct {
    std::u16string_view value;
    std::uint32_t color;
  } cases[] = {
      {u"clared", 0xFFFF0000},   {u"CLARED", 0xFFFF0000},  {u"claOrange", 0xFFFFA500},
      {u"clagray", 0xFF808080},  {u"clagrey", 0xFF808080}, {u"red", 0xFF000000},
      {u"", 0xFF000000},         {u"#A5A5A5", 0xFFA5A5A5}, {u"#a5a5a5", 0xFFA5A5A5},
      {u"#12", 0xFF120000},      {u"#1", 0xFF000000},      {u"#zz0000", 0xFF000000},
  };
  for (const auto& c : cases) EXPECT_EQ(ColorFromValue(c.value), c.color) << wide_to_utf8(WideString(c.value));
  // The table is removed to see the fallback, then built again at once, because colour lookups
  // elsewhere depend on it.
  FinalizeNelvo2D();
  EXPECT_EQ(ColorFromName(u"clared"), 0xFF000000u) << "no table, black";
  InitializeNelvo2D();
}

// An opening tag alone does not make a text markup; a closing tag, a line break tag or "/>" does.
// The last case shows that "/>" counts even with no tag before it.
TEST_F(HtmlText, WhatCountsAsMarkup) {
  const struct {
    std::u16string_view text;
    bool markup;
  } cases[] = {
      {u"<b>bold", false}, {u"<b>bold</b>", true}, {u"line<br>next", true}, {u"a<BR/>", true},
      {u"plain", false},   {u"x />", true},
  };
  TYOXHTMLText t;
  for (const auto& c : cases) {
    t.set_text(WideString(c.text));
    EXPECT_EQ(t.IsMarkup(), c.markup) << wide_to_utf8(WideString(c.text));
  }
  t.set_text(u"<b>Nelvo");
  EXPECT_EQ(t.GetPlainText(), u"<b>Nelvo") << "not markup: the tag is text";
  // Text that is not markup is measured as it stands, without the extra 2 that rendered markup
  // gets.
  EXPECT_FLOAT_EQ(t.GetTextWidth(), width_of(QStringLiteral("<b>Nelvo")));
}

// Only <BR> and line ends put a "\r" into the plain text; <HR>, <P> and <LI> start lines without
// leaving a mark there. A decoded "&amp;" comes out as two ampersands, and "&amp;amp;" as three.
// Text inside <Z> is still part of the plain text, and an empty input is one line high. The stray
// "</b>" at the end of many cases adds neither text nor a line.
TEST_F(HtmlText, LinesAndPlainText) {
  const float h = gh();
  const struct {
    std::u16string_view text;
    int lines;
    std::u16string_view plain;
  } cases[] = {
      {u"one<BR>two", 2, u"one\rtwo"},
      {u"one\r\ntwo\r\n<b>three</b>", 3, u"one\rtwo\rthree"},
      {u"&amp;</b>", 1, u"&&"},
      {u"&amp;amp;&QUOT;&copy;&euro;</b>", 1, u"&&&\"\u00A9\u20AC"},
      {u"&lt;b&gt;x</b>", 1, u"<b>x"},
      {u"a&nbsp;b</b>", 1, u"a b"},
      {u"<#1> is shown</b>", 1, u"#1 is shown"},
      {u"<UL><LI>a<LI>b</UL>", 3, u"ab"},
      {u"<Z>hidden</Z>shown</b>", 1, u"hiddenshown"},
      {u"a<HR>b", 2, u"ab"},
      {u"<P>a</P>b", 2, u"ab"},
      {u"", 1, u""},
  };
  for (const auto& c : cases) {
    const auto r = measure(c.text);
    EXPECT_FLOAT_EQ(r.Height, c.lines * h) << wide_to_utf8(WideString(c.text));
    EXPECT_EQ(r.PlainText, c.plain) << wide_to_utf8(WideString(c.text));
  }
}

// The blank between "</b>" and "<BR>" must not count, or the first width would be one blank too
// large. The extra 2 is added only when there is something to measure: a lone closing tag gives 0.
TEST_F(HtmlText, WidthIsTheWidestLineWithoutItsTrailingBlankPlusTwo) {
  QFont bold = base_font();
  bold.setBold(true);
  EXPECT_FLOAT_EQ(measure(u"<b>abcdef</b> <BR>x").Width, width_of(QStringLiteral("abcdef"), bold) + 2);
  EXPECT_FLOAT_EQ(measure(u"x<BR><i>wider line</i>").Width,
                  [] {
                    QFont i = base_font();
                    i.setItalic(true);
                    return width_of(QStringLiteral("wider line"), i) + 2;
                  }());
  EXPECT_FLOAT_EQ(measure(u"</b>").Width, 0);
  // Hidden text takes no width.
  EXPECT_FLOAT_EQ(measure(u"a<Z>bbbbbbbb</Z></b>").Width, width_of(QStringLiteral("a")) + 2);
}

TEST_F(HtmlText, WordWrapping) {
  const float word = width_of(QStringLiteral("word "));
  const float h = gh();
  // Two words fit a line, the third goes to the next one; every word once.
  auto r = measure(u"word word word</b>", 2 * word + 5, true);
  EXPECT_FLOAT_EQ(r.Height, 2 * h);
  EXPECT_EQ(r.PlainText, u"word word word");
  // Two words with one blank between them: the blank after the second word ends the line and is
  // left out.
  EXPECT_FLOAT_EQ(r.Width, 2 * word - width_of(QStringLiteral(" ")) + 2);
  // A word wider than the line stands alone and overflows.
  r = measure(u"a wwwwwwwwwwwwwwwwwwww b</b>", 40, true);
  EXPECT_FLOAT_EQ(r.Height, 3 * h);
  EXPECT_FLOAT_EQ(r.Width, width_of(QStringLiteral("wwwwwwwwwwwwwwwwwwww")) + 2);
  // An indented paragraph wraps within what is left of the line.
  r = measure(u"<P indent=\"30\">word word</P>", 2 * word + 5, true);
  EXPECT_FLOAT_EQ(r.Height, 2 * h);
  // Without wrapping only the line-ending tags break.
  r = measure(u"word word word word</b>", 40, false);
  EXPECT_FLOAT_EQ(r.Height, h);
}

// Sizes 1, 3 and 5 map to 8, 12 and 16 pixels, while 20 is taken as pixels. The base font is 30 so
// that the two effects can be told apart: the width follows the tag, while the line keeps the
// height of the base font it started in.
TEST_F(HtmlText, FontSizes) {
  const struct {
    std::u16string_view text;
    float px;
  } cases[] = {
      {u"<font size=\"3\">x</font>", 12}, {u"<font size=1>x</font>", 8}, {u"<FONT SIZE=\"20\">x</FONT>", 20},
      {u"<font size=\"5\">x</font>", 16},
  };
  for (const auto& c : cases) {
    THtmlCanvas canvas;
    canvas.Font = base_font(30);
    const auto r = RenderHtml(canvas, c.text, QRectF(0, 0, 500, 500), THtmlRenderMode::Measure, -1, -1, {});
    EXPECT_FLOAT_EQ(r.Height, gh(30)) << "the line starts in the base font";
    EXPECT_FLOAT_EQ(r.Width, width_of(QStringLiteral("x"), base_font(c.px)) + 2) << wide_to_utf8(WideString(c.text));
  }
}

TEST_F(HtmlText, HitTestFindsLinksOnEveryLineTheyCover) {
  const float h = gh();
  const float first = width_of(QStringLiteral("see "));
  const WideString text = u"see <a href=\"http://x/\">one two</a> after";
  // Room for "see one " and 3 pixels more, so "two" has to wrap and the link is split over two
  // lines.
  const float width = first + width_of(QStringLiteral("one ")) + 3;
  // Line 1: "see one", line 2: "two after".
  const int line1 = static_cast<int>(h / 2), line2 = static_cast<int>(h * 1.5);
  EXPECT_EQ(hit(text, width, true, static_cast<int>(first) + 2, line1), u"http://x/");
  EXPECT_EQ(hit(text, width, true, 2, line2), u"http://x/") << "the wrapped part";
  EXPECT_EQ(hit(text, width, true, 2, line1), u"") << "before the link";
  // The second line reads "two after", so the width of "two a" ends past the link and inside the
  // plain text.
  EXPECT_EQ(hit(text, width, true, static_cast<int>(width_of(QStringLiteral("two a"))), line2), u"")
      << "after the link";
  EXPECT_EQ(hit(text, width, true, static_cast<int>(first) + 2, static_cast<int>(h * 2.5)), u"")
      << "below the lines";
  EXPECT_EQ(hit(text, 1000, false, static_cast<int>(first) + 2, static_cast<int>(h * 1.5)), u"")
      << "below its line, within its columns";
  // A later link on the same line is found by its own columns.
  const WideString two = u"<a href=\"1\">a</a><a href=\"2\">b</a>";
  EXPECT_EQ(hit(two, 500, false, static_cast<int>(width_of(QStringLiteral("a")) + 2), line1), u"2");
}

// "teal" lacks the prefix of the table names, so it is drawn black. The link case has no font tag
// and shows the default link colour, blue.
TEST_F(HtmlText, PaintedColours) {
  // Big bold text has pixels of the exact colour in its strokes.
  const struct {
    std::u16string_view text;
    QRgb color;
  } cases[] = {
      {u"<b><font color=\"clared\">WWW</font></b>", 0xFF0000},
      {u"<b><font color=\"CLARED\">WWW</font></b>", 0xFF0000},
      {u"<b><font color=\"#A5A5A5\">WWW</font></b>", 0xA5A5A5},
      {u"<b><font color=\"#a5a5a5\">WWW</font></b>", 0xA5A5A5},
      {u"<b><font color=\"teal\">WWW</font></b>", 0x000000},
      {u"<b><a href=\"x\">WWW</a></b>", 0x0000FF},
  };
  for (const auto& c : cases) {
    const QImage img = paint(c.text, 300, 100, 40);
    EXPECT_TRUE(has_color(img, img.rect(), c.color)) << wide_to_utf8(WideString(c.text));
  }
  // A rule in the given colour under the line, and the same in lower case.
  for (std::u16string_view rule : {u"x<HR color=\"#A5A5A5\">", u"x<hr COLOR=\"#a5a5a5\">"}) {
    const QImage img = paint(rule);
    // The rows searched run from the line height to two below it: with a height of 15, rows 15 to
    // 17. Columns 100 to 199 lie well to the right of the "x", so only the rule can put colour
    // there.
    const int y = static_cast<int>(gh()) + 1;
    EXPECT_TRUE(has_color(img, QRect(100, y - 1, 100, 3), 0xA5A5A5)) << wide_to_utf8(WideString(rule));
  }
}

// First and last rows that hold anything but white; (-1, -1) when none do.
std::pair<int, int> ink_rows(const QImage& img) {
  int top = -1, bottom = -1;
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) {
      if ((img.pixel(x, y) & 0xFFFFFF) != 0xFFFFFF) {
        if (top < 0) top = y;
        bottom = y;
        break;
      }
    }
  }
  return {top, bottom};
}

// Qt's own text drawing is the reference: a marked-up line must put its ink
// on the rows where QPainter::drawText puts the same words, vertically
// centred in a line as high as the font.
TEST_F(HtmlText, MarkupInkSitsWhereQtDrawsTheSameLine) {
  // The empty <i></i> and <b></b> pairs put tags into the regular-weight cases without changing
  // how any letter looks, so the same words can be compared.
  const struct {
    float px;
    bool bold;
    std::u16string_view markup;
  } cases[] = {
      {12, true, u"<b>Agree Hg</b>"},
      {12, false, u"Agree <i></i>Hg"},
      {15, true, u"<b>Agree Hg</b>"},
      {40, false, u"Agree<b></b> Hg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(wide_to_utf8(WideString(c.markup)));
    const QImage ours = paint(c.markup, 400, 100, c.px);
    QImage qt(400, 100, QImage::Format_ARGB32_Premultiplied);
    qt.fill(Qt::white);
    {
      QPainter p(&qt);
      QFont f = base_font(c.px);
      f.setBold(c.bold);
      p.setFont(f);
      p.setPen(Qt::black);
      p.drawText(QRectF(0, 0, 400, gh(c.px)), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Agree Hg"));
    }
    const auto [top, bottom] = ink_rows(ours);
    const auto [qt_top, qt_bottom] = ink_rows(qt);
    // Two blank images would both give (-1, -1) and pass the comparisons below, so the reference
    // must hold ink first.
    ASSERT_GE(qt_top, 0);
    EXPECT_NEAR(top, qt_top, 1);
    EXPECT_NEAR(bottom, qt_bottom, 1);
  }
  // The second line of a break starts one line height further down.
  const QImage two = paint(u"<b>Agree Hg</b><BR><b>Agree Hg</b>", 400, 100, 12);
  const QImage one = paint(u"<b>Agree Hg</b>", 400, 100, 12);
  EXPECT_NEAR(ink_rows(two).second, ink_rows(one).second + gh(), 1);
}

// The closing </a> brings back black, the colour in force before the <font>, and not the red of
// the font around the link. The tail starts 2 pixels past "WL", which keeps the red W and the blue
// L out of the search.
TEST_F(HtmlText, AfterALinkInAColouredFontTheColourBeforeTheFontReturns) {
  const QString link = QStringLiteral("L");
  QFont big = base_font(40);
  big.setBold(true);
  const QImage img =
      paint(u"<b><font color=\"clared\">W<a href=\"x\">L</a>WWW</font></b>", 400, 100, 40);
  const int after = static_cast<int>(width_of(QStringLiteral("WL"), big)) + 2;
  const QRect tail(after, 0, 400 - after, 100);
  EXPECT_TRUE(has_color(img, tail, 0x000000));
  EXPECT_FALSE(has_color(img, tail, 0xFF0000));
}

TEST_F(HtmlText, ALinksTrailingBlankIsUnderlined) {
  const QImage img = paint(u"<a href=\"x\">ab </a>cd", 300, 100, 30);
  // The middle column of the blank holds no letter, so blue found there can only be the underline.
  const int blank_mid =
      static_cast<int>(width_of(QStringLiteral("ab"), base_font(30)) + width_of(QStringLiteral(" "), base_font(30)) / 2);
  EXPECT_TRUE(has_color(img, QRect(blank_mid, 0, 1, 100), 0x0000FF));
}

TEST_F(HtmlText, PaintingStopsAtTheBottom) {
  QImage img = paint(u"<b>a</b><BR><b><font color=\"clared\">WWW</font></b>", 200, static_cast<int>(gh(40)), 40);
  EXPECT_FALSE(has_color(img, img.rect(), 0xFF0000)) << "the second line does not fit";
}

// Markup reaches the engine from outside: nothing may crash, hang or grow
// without bound, in any mode.
TEST_F(HtmlText, MalformedMarkupIsHandled) {
  std::vector<WideString> inputs = {
      u"<", u"<<", u"<<<<<<", u"</", u"</>", u"<a href=\"", u"&", u"&amp", u"&amp;amp;amp;amp;", u"<br",
      u"x</", u"<font size=99999999999999>x</font>", u"<font size=-3>x</font>", u"<IND x=99999999999>a</b>",
      u"<IND x=>a</b>", u"<OFS x=-999999999>a</b><OFS x=999999999>b</b>", u"<UL><UL><UL><LI type=\"SQUARE\">a</UL>",
      u"<SUB>a</SUB><SUP>b</SUP><SHAD>c</SHAD><E>d</E><HI>e</HI>", u"<P align=\"right\" indent=\"-50\">r</P>",
      u"<P bgcolor=\"clared\" bgcolorto=\"x\">a<BR>b</P>", u"<body bgcolor=\"\">x</b>",
      u"<IMG src=\"x\" align=\"top\" wrap>y</b>", u"\u0000<\u0000>\u0000</b>", u"<font face=\"\">x</font>",
  };
  // Deterministic noise from the characters that matter to the parser.
  std::uint32_t seed = 12345;
  const std::u16string_view alphabet = u"<>/&;\"= abAFHILOPSUZxX#1\r\n";
  for (int n = 0; n < 40; ++n) {
    WideString s;
    for (int i = 0; i < 200; ++i) {
      // The product wraps around in unsigned arithmetic, which is well defined, so each run gets
      // the same strings. The character is picked from the upper bits because the low bits of such
      // a generator repeat after a short cycle.
      seed = seed * 1103515245u + 12345u;
      s += alphabet[(seed >> 16) % alphabet.size()];
    }
    inputs.push_back(s);
  }
  for (const auto& in : inputs) {
    for (bool wrap : {false, true}) {
      const auto m = measure(in, 80, wrap);
      // Even broken or empty markup is at least one line high. The paint and hit results below are
      // ignored: those calls only have to return.
      EXPECT_GE(m.Height, gh());
      paint(in, 80, 100, 12, wrap);
      hit(in, 80, wrap, 5, 5);
    }
  }
  // Large inputs stay linear: a quadratic pass would not finish here.
  WideString big;
  for (int i = 0; i < 6000; ++i) big += u"&amp;word <b>x</b> ";
  big += u"<a href=\"never closed";
  EXPECT_GT(measure(big, 300, true).Height, 100 * gh());
  WideString many_entities;
  for (int i = 0; i < 40000; ++i) many_entities += u"&amp;";
  // Each entity adds two ampersands, so 40000 of them make 80000 characters.
  EXPECT_EQ(measure(many_entities + u"</b>").PlainText.size(), 80000u);
}

TEST_F(HtmlText, ControlReportsClickedLinksAndShowsTheHand) {
  gui::Form form;
  form.set_bounds(0, 0, 300, 100);
  auto* t = new TYOXHTMLText(&form);
  t->set_parent(&form);
  t->set_bounds(10, 10, 280, 40);
  t->set_v_align(Qt::AlignTop);
  t->set_text(u"Read the <a href=\"licence\">licence</a> first");
  std::vector<WideString> clicked;
  t->OnAnchorClick = [&](gui::Object* sender, const WideString& anchor) {
    EXPECT_EQ(sender, t);
    clicked.push_back(anchor);
  };
  form.show();
  // Form coordinates: the control's left edge at 10, the words before the link, then 5 pixels into
  // it. Aligned to the top, the text starts at y 10, so half a line further down is the middle of
  // its only line.
  const float link_x = 10 + width_of(QStringLiteral("Read the ")) + 5;
  const QPoint on_link(static_cast<int>(link_x), 10 + static_cast<int>(gh() / 2));
  const QPoint off_link(12, 10 + static_cast<int>(gh() / 2));
  gui::testing::move_to(form, on_link);
  EXPECT_EQ(t->cursor(), Qt::PointingHandCursor);
  gui::testing::move_to(form, off_link);
  EXPECT_EQ(t->cursor(), Qt::ArrowCursor);
  gui::testing::press_at(form, off_link);
  gui::testing::release_at(form, off_link);
  EXPECT_TRUE(clicked.empty());
  // The click off the link left the list empty, so the single entry expected afterwards comes from
  // this right-button click.
  gui::testing::press_at(form, on_link, Qt::RightButton);
  gui::testing::release_at(form, on_link, Qt::RightButton);
  EXPECT_EQ(clicked, std::vector<WideString>{u"licence"}) << "every button counts";
  // Centred vertically, the text moves down by half the free height.
  t->set_v_align(Qt::AlignVCenter);
  // RenderAt takes coordinates within the control, hence link_x - 10. The control is 40 high: with
  // a line height of 14 the text starts at (40 - 14) / 2 = 13, so y 7 is above it and y 20 is in
  // its middle.
  EXPECT_EQ(t->RenderAt(true, link_x - 10, gh() / 2), u"");
  EXPECT_EQ(t->RenderAt(true, link_x - 10, 20), u"licence");
}

TEST_F(HtmlText, ControlProperties) {
  TYOXHTMLText t;
  EXPECT_EQ(t.URLColor(), 0xFF0000FFu);
  EXPECT_EQ(t.ShadowOffset(), 1);
  EXPECT_EQ(t.ShadowColor(), 0xFF808080u);
  EXPECT_EQ(t.Fill().Color, 0xFF000000u);
  EXPECT_EQ(t.Stroke().Thickness, 1.0f);
  t.SetFill({0xFF112233});
  EXPECT_EQ(t.style().color.rgba(), 0xFF112233u) << "the brush sets the text colour";
  t.set_size(500, 50);
  t.set_text(u"<b>Nelvo</b> Setup");
  EXPECT_EQ(t.GetPlainText(), u"Nelvo Setup");
  EXPECT_EQ(t.GetText(), u"<b>Nelvo</b> Setup");
  QFont bold = base_font();
  bold.setBold(true);
  // Each run is measured in its own weight, with the blank belonging to the regular run, and the 2
  // is added once for the whole line.
  EXPECT_FLOAT_EQ(t.GetTextWidth(), width_of(QStringLiteral("Nelvo"), bold) + width_of(QStringLiteral(" Setup")) + 2);
}

}  // namespace
}  // namespace nelvo::ui
