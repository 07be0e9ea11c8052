// TYOXHTMLText: the kit's text control with a small HTML-like markup, and the
// markup engine behind it.
//
// Almost every caption, label and message of the kit is drawn by this
// control. A text is markup when it contains "</" or "/>" or "<BR>" (any
// case); anything else is drawn as plain canvas text, tags included.
//
// The engine (RenderHtml) lays a text out line by line, optionally wrapping
// at blanks, and in one call either measures it, paints it or finds the link
// under a point. Tags are selected by their first letter (B, I, U, S, A,
// FONT, BR, HR, P, LI/UL, SUB/SUP, SHAD, HI, E, Z, IND, OFS, IMG, BODY);
// unknown tags and attributes are ignored. Links are reported through
// OnAnchorClick, never opened here.
//
// Markup is outside input. What must stay true:
//  - every pass over the text is linear in its length (no rescans from the
//    start), every loop consumes at least one character per step;
//  - a malformed tag or entity never crashes: a "<" without ">" swallows the
//    rest, unknown letters are ignored;
//  - numbers taken from markup (sizes, offsets) are clamped, so no font or
//    coordinate grows beyond what a painter can take.
//
// Main thread only.
#pragma once

#include <QFont>
#include <QPainter>
#include <QRectF>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/types.h"
#include "platform/gui/control.h"
#include "ui/seams.h"

namespace nelvo::ui {

namespace gui = platform::gui;

// One entry of the colour-name table: "cla" + a CSS colour keyword.
struct THtmlColorName {
  std::u16string_view Name;
  std::uint32_t Color;
};

// The 147 CSS Color Level 3 keywords with the prefix "cla", sorted by name;
// nullptr outside InitializeNelvo2D .. FinalizeNelvo2D.
extern const std::vector<THtmlColorName>* HtmlColorNames;
void CreateHtmlColorNames();
void FreeHtmlColorNames();
// The maker the small text controls use (KitHtmlTextMaker).
gui::Text* MakeHtmlText(gui::Object* owner);

// Removes every run from a "<" to the next ">"; from a "<" without a ">"
// behind it the text comes back unchanged.
WideString StripHTMLTags(std::u16string_view text);
// $FF000000 when the (lower-cased) name is not in the table or there is none.
std::uint32_t ColorFromName(std::u16string_view name);
// "#RRGGBB" -> $FFRRGGBB; a pair cut short counts 0.
std::uint32_t ColorFromHex(std::u16string_view text);
// "#..." by ColorFromHex, anything else by ColorFromName.
std::uint32_t ColorFromValue(std::u16string_view value);

enum class THtmlRenderMode : std::uint8_t { Measure, Paint, HitTest };

// What the engine draws with. The engine gives back font, fill and stroke as
// it found them.
struct THtmlCanvas {
  QPainter* Painter = nullptr;  // needed for painting only
  QFont Font;                   // pixel-sized
  std::uint32_t FillColor = 0xFF000000;
  std::uint32_t StrokeColor = 0xFF000000;
  float StrokeThickness = 1;
};

struct THtmlRenderResult {
  float Width = 0;   // widest line + 2 (0 when no line has width)
  float Height = 0;  // sum of line heights
  WideString Anchor;     // hit-test mode: the link under (X, Y)
  WideString PlainText;  // measuring mode: the text of every run, CR per BR
};

struct THtmlRenderOptions {
  bool WordWrap = false;
  std::uint32_t LinkColor = 0xFF0000FF;
  int ShadowOffset = 1;
  std::uint32_t ShadowColor = 0xFF808080;
  float Opacity = 1;
};

THtmlRenderResult RenderHtml(THtmlCanvas& canvas, std::u16string_view text, QRectF rect, THtmlRenderMode mode,
                             int x, int y, const THtmlRenderOptions& options);

// Solid brush of the text and stroke of horizontal rules.
struct TYOXFill {
  std::uint32_t Color = 0xFF000000;
};
struct TYOXStroke {
  std::uint32_t Color = 0xFF000000;
  float Thickness = 1;
};

using TYOXHTMLTextAnchorClickEvent = std::function<void(gui::Object* Sender, const WideString& AAnchor)>;

class TYOXHTMLText : public gui::Text, public KitHtmlTextSeam {
 public:
  explicit TYOXHTMLText(gui::Object* owner = nullptr);
  ~TYOXHTMLText() override;

  const WideString& GetText() const { return text(); }

  const TYOXFill& Fill() const { return m_fill; }
  // Also sets the inherited text colour.
  void SetFill(const TYOXFill& fill);
  const TYOXStroke& Stroke() const { return m_stroke; }
  void SetStroke(const TYOXStroke& stroke);
  std::uint32_t URLColor() const { return m_url_color; }
  void SetURLColor(std::uint32_t color) override;
  int ShadowOffset() const { return m_shadow_offset; }
  void SetShadowOffset(int offset);
  std::uint32_t ShadowColor() const { return m_shadow_color; }
  void SetShadowColor(std::uint32_t color);

  // The base keeps these private; the engine needs them back.
  void set_word_wrap(bool on);
  bool word_wrap() const { return m_word_wrap; }
  void set_h_align(Qt::Alignment a);
  void set_v_align(Qt::Alignment a);
  Qt::Alignment h_align() const { return m_h_align; }
  Qt::Alignment v_align() const { return m_v_align; }

  bool IsMarkup() const;
  float GetTextWidth() override;
  WideString GetPlainText() override;

  // What the labels, check boxes and radio buttons drive.
  void SetHtmlText(const WideString& text) override { set_text(text); }
  WideString GetHtmlText() const override { return text(); }
  void SetAnchorClick(TYOXHTMLTextAnchorClickEvent handler) override { OnAnchorClick = std::move(handler); }
  // Hit-test mode: the link at (X, Y) in local coordinates, or empty.
  // Painting mode outside a paint only asks for one.
  WideString RenderAt(bool HitTest, float X, float Y);

  virtual void MouseDown(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, float X, float Y);
  virtual void MouseMove(Qt::KeyboardModifiers Shift, float X, float Y);
  void paint(QPainter& painter) override;

  TYOXHTMLTextAnchorClickEvent OnAnchorClick;

 private:
  THtmlCanvas make_canvas(QPainter* painter) const;
  THtmlRenderOptions options(float opacity) const;
  WideString render(QPainter* painter, THtmlRenderMode mode, float x, float y);

  TYOXFill m_fill;
  TYOXStroke m_stroke;
  std::uint32_t m_url_color = 0xFF0000FF;
  int m_shadow_offset = 1;
  std::uint32_t m_shadow_color = 0xFF808080;
  bool m_word_wrap = false;
  Qt::Alignment m_h_align = Qt::AlignLeft;
  Qt::Alignment m_v_align = Qt::AlignVCenter;
};

}  // namespace nelvo::ui
