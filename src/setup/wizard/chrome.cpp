// The wizard's glass frame is the kit's dialog styler; this adapter adds the
// arrows' shown state (the styler's arrows stay visible while they fade
// out) and keeps a click on a fading arrow from moving the wizard.
#include "setup/wizard/chrome.h"

#include "ui/glass.h"

namespace nelvo::setup {

namespace {

class GlassChrome final : public DialogChrome {
 public:
  explicit GlassChrome(ui::TNelvo2DForm& form) : m_styler(new ui::TYOXDialogStyler(&form, true)) {
    m_styler->OnLeftArrowClick = [this](gui::Object* sender) {
      if (m_left_shown && OnLeftArrowClick) OnLeftArrowClick(sender);
    };
    m_styler->OnRightArrowClick = [this](gui::Object* sender) {
      if (m_right_shown && OnRightArrowClick) OnRightArrowClick(sender);
    };
  }

  WideString GetCaption() const override { return m_styler->GetCaption(); }
  void SetCaption(const WideString& text) override { m_styler->SetCaption(text); }
  void ShowLeftArrow() override {
    m_left_shown = true;
    m_styler->ShowLeftArrow();
  }
  void HideLeftArrow() override {
    m_left_shown = false;
    m_styler->HideLeftArrow();
  }
  void ShowRightArrow() override {
    m_right_shown = true;
    m_styler->ShowRightArrow();
  }
  void HideRightArrow() override {
    m_right_shown = false;
    m_styler->HideRightArrow();
  }
  bool LeftArrowShown() const override { return m_left_shown; }
  bool RightArrowShown() const override { return m_right_shown; }
  void SetTheme(ui::TNelvo2DTheme theme) override { m_styler->SetTheme(theme); }
  ui::TNelvo2DTheme Theme() const override { return m_styler->Theme; }
  void LayoutFrame() override { m_styler->LayoutFrame(*m_styler->Form); }
  gui::Control* Body() const override { return m_styler->Body; }
  gui::Control* LeftArrow() const override { return m_styler->LeftArrow; }
  gui::Control* RightArrow() const override { return m_styler->RightArrow; }

 private:
  // Owned by the window, which outlives this adapter.
  ui::TYOXDialogStyler* m_styler;
  bool m_left_shown = false;
  bool m_right_shown = false;
};

}  // namespace

std::unique_ptr<DialogChrome> MakeDialogChrome(ui::TNelvo2DForm& form) {
  return std::make_unique<GlassChrome>(form);
}

}  // namespace nelvo::setup
