// The glass frame the wizard draws until the kit's dialog styler is on this
// branch: a plain body in the theme's colour, the caption in a header strip
// and two arrow buttons at the edges, with the styler's geometry (the window
// grows by 80 x 85; the body sits at (28, 26)).
#include "setup/wizard/chrome.h"

#include "ui/html_text.h"

namespace nelvo::setup {

namespace {

constexpr int kGrowWidth = 80;
constexpr int kGrowHeight = 85;
constexpr float kArrowWidth = 28;
constexpr float kArrowHeight = 47;

class PlainChrome final : public DialogChrome {
 public:
  explicit PlainChrome(ui::TNelvo2DForm& form) : m_form(form) {
    form.set_size(form.width() + kGrowWidth, form.height() + kGrowHeight);
    m_body = new gui::Rectangle(&form);
    m_body->set_parent(&form);
    m_body->set_hit_test(false);
    m_body->set_corner_radius(10);
    m_caption = new ui::TYOXHTMLText(&form);
    m_caption->set_parent(&form);
    m_caption->set_hit_test(false);
    m_caption->set_word_wrap(false);
    m_caption->set_h_align(Qt::AlignHCenter);
    gui::TextStyle style;
    style.pixel_size = 15;
    m_caption->set_style(style);
    m_caption->SetFill({0xFFF7F7F7});
    m_left = make_arrow(u"\u2039", [this] {
      if (m_left_shown && OnLeftArrowClick) OnLeftArrowClick(m_left);
    });
    m_right = make_arrow(u"\u203A", [this] {
      if (m_right_shown && OnRightArrowClick) OnRightArrowClick(m_right);
    });
    SetTheme(ui::TNelvo2DTheme::White);
    form.on_resize = [this](gui::Form&) { LayoutFrame(); };
    LayoutFrame();
  }

  WideString GetCaption() const override { return m_caption->text(); }
  void SetCaption(const WideString& text) override {
    m_caption->set_text(text);
    LayoutFrame();
  }
  void ShowLeftArrow() override { show(m_left, m_left_shown, true); }
  void HideLeftArrow() override { show(m_left, m_left_shown, false); }
  void ShowRightArrow() override { show(m_right, m_right_shown, true); }
  void HideRightArrow() override { show(m_right, m_right_shown, false); }
  bool LeftArrowShown() const override { return m_left_shown; }
  bool RightArrowShown() const override { return m_right_shown; }

  void SetTheme(ui::TNelvo2DTheme theme) override {
    m_theme = theme;
    const bool black = theme == ui::TNelvo2DTheme::Black;
    m_body->set_fill(black ? QColor(0x26, 0x28, 0x2C) : QColor(0xF4, 0xF5, 0xF7));
    m_body->set_stroke(black ? QColor(0x10, 0x10, 0x10) : QColor(0xC8, 0xCC, 0xD2), 1);
    m_caption->SetFill({black ? 0xFFF7F7F7u : 0xFF505860u});
    for (gui::Rectangle* a : {m_left, m_right}) {
      a->set_fill(black ? QColor(0x3A, 0x3D, 0x42) : QColor(0xE2, 0xE5, 0xEA));
      auto* t = static_cast<gui::Text*>(a->children().front());
      gui::TextStyle s = t->style();
      s.color = black ? QColor(0xF7, 0xF7, 0xF7) : QColor(0x50, 0x58, 0x60);
      t->set_style(s);
    }
  }
  ui::TNelvo2DTheme Theme() const override { return m_theme; }

  void LayoutFrame() override {
    const float cw = static_cast<float>(m_form.width());
    const float ch = static_cast<float>(m_form.height());
    m_body->set_bounds(28, 26, cw - 56, ch - 58);
    m_caption->set_bounds(72, 31, cw - 56 - 15 - 72 + 28, 24);
    const float y = std::floor(ch / 2) - kArrowHeight / 2;
    m_left->set_position(26 - kArrowWidth / 2, y);
    m_right->set_position(cw - kArrowWidth - 26 + kArrowWidth / 2, y);
    m_left->bring_to_front();
    m_right->bring_to_front();
  }

  gui::Control* Body() const override { return m_body; }
  gui::Control* LeftArrow() const override { return m_left; }
  gui::Control* RightArrow() const override { return m_right; }

 private:
  gui::Rectangle* make_arrow(std::u16string_view glyph, std::function<void()> click) {
    auto* base = new gui::Rectangle(&m_form);
    base->set_parent(&m_form);
    base->set_size(kArrowWidth, kArrowHeight);
    base->set_corner_radius(6);
    base->set_cursor(Qt::PointingHandCursor);
    base->set_visible(false);
    auto* text = new gui::Text(base);
    text->set_parent(base);
    text->set_hit_test(false);
    text->set_bounds(0, 0, kArrowWidth, kArrowHeight);
    text->set_h_align(Qt::AlignHCenter);
    gui::TextStyle s;
    s.pixel_size = 28;
    s.bold = true;
    text->set_style(s);
    text->set_text(WideString(glyph));
    base->on_click = [click = std::move(click)](gui::Control&) { click(); };
    return base;
  }
  static void show(gui::Rectangle* arrow, bool& shown, bool on) {
    shown = on;
    arrow->set_visible(on);
    if (on) arrow->bring_to_front();
  }

  ui::TNelvo2DForm& m_form;
  gui::Rectangle* m_body = nullptr;
  ui::TYOXHTMLText* m_caption = nullptr;
  gui::Rectangle* m_left = nullptr;
  gui::Rectangle* m_right = nullptr;
  bool m_left_shown = false;
  bool m_right_shown = false;
  ui::TNelvo2DTheme m_theme = ui::TNelvo2DTheme::White;
};

}  // namespace

std::unique_ptr<DialogChrome> MakeDialogChrome(ui::TNelvo2DForm& form) {
  return std::make_unique<PlainChrome>(form);
}

}  // namespace nelvo::setup
