// Every kind of transformer on a light and a dark window, at 1x and 2x: the
// edit (with and without its eye button), the drop-down with its list open,
// both search boxes, the path bar, a panel with markup and its fade band,
// the memo and the collapsible panel expanded and collapsed. On a light
// window the transformers take their "white" skins (theme 1), on a dark one
// the "black" skins (theme 0).
#include <QDir>
#include <cstdio>
#include <memory>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "platform/gui/form.h"
#include "ui/kit.h"
#include "ui/transformer.h"
#include "ui/window.h"

#include "review.h"

namespace {

using namespace nelvo;
namespace gui = platform::gui;
namespace tk = ui::transformer_kind;

// Makes a transformer that the form owns and hands it back without a kind. The theme is stored
// before the caller picks the kind, so it is known when SetKind runs. Callers pass a height of 0
// for every kind except the memo and the panel.
ui::TYOXTransformer* place(ui::TNelvo2DForm& form, float x, float y, float w, float h, std::uint8_t theme) {
  auto* t = new ui::TYOXTransformer(&form);
  ui::SetControlParent(t, &form);
  t->set_bounds(x, y, w, h);
  t->Theme = theme;
  return t;
}

// Captions are plain labels and not transformers. They take their colour from the window's shade,
// so that they can be read on both.
void label(ui::TNelvo2DForm& form, float x, float y, const char16_t* text, bool light) {
  auto* l = new gui::Label(&form);
  l->set_parent(&form);
  gui::TextStyle s;
  s.pixel_size = 11;
  s.color = light ? QColor(90, 96, 106) : QColor(170, 176, 186);
  l->set_style(s);
  l->set_auto_size(true);
  l->set_position(x, y);
  l->set_text(text);
}

// Places the controls in two columns of 220, at 20 and 280, which leaves 40 between them and 20 at
// the right edge of the 520 wide form. It then runs the clock until nothing moves, so the caller
// can take the picture at once.
void build(ui::TNelvo2DForm& form, core::ManualClock& clock, bool light) {
  form.set_bounds(0, 0, 520, 470);
  review::add_backdrop(form, light);
  const std::uint8_t theme = light ? 1 : 0;
  const float lx = 20, rx = 280, w = 220;

  label(form, lx, 8, u"1 edit", light);
  auto* edit = place(form, lx, 24, w, 0, theme);
  edit->SetKind(tk::Edit);
  edit->SetText(u"Ada Lovelace");
  // Called as if the focus had just left the field, so that the edit is pictured at rest. The
  // other text fields get the same call.
  edit->LeaveField(edit);

  label(form, lx, 52, u"1 edit, password, eye button", light);
  auto* pass = place(form, lx, 68, w, 0, theme);
  // The button flags are set before SetKind here and in the search boxes and the path bar, so that
  // they are in place when the kind is applied.
  pass->WithEyeButton = true;
  pass->SetKind(tk::Edit);
  pass->SetPassword(true);
  pass->SetText(u"secret");
  pass->LeaveField(pass);

  label(form, lx, 96, u"3 search", light);
  auto* search = place(form, lx, 112, w, 0, theme);
  search->WithArrowButton = true;
  search->SetKind(tk::Search);
  search->SetPlaceholder(u"Search the catalogue");
  search->LeaveField(search);

  label(form, lx, 140, u"4 large search", light);
  auto* large = place(form, lx, 156, w, 0, theme);
  large->WithArrowButton = true;
  large->SetKind(tk::LargeSearch);
  large->SetText(u"nelvo");
  large->LeaveField(large);

  label(form, lx, 188, u"5 path bar", light);
  auto* path = place(form, lx, 204, w, 0, theme);
  path->WithReloadButton = true;
  path->SetKind(tk::PathBar);
  path->SetText(u"C:\\Program Files\\Nelvo");

  label(form, lx, 236, u"7 memo", light);
  auto* memo = place(form, lx, 252, w, 90, theme);
  memo->SetKind(tk::Memo);
  memo->SetText(u"Release notes\nThe updater now resumes interrupted downloads.");
  memo->LeaveField(memo);

  label(form, lx, 352, u"8 collapsible, collapsed", light);
  auto* folded = place(form, lx, 372, w, 0, theme);
  folded->SetKind(tk::Collapsible);

  label(form, rx, 8, u"2 drop-down, open", light);
  auto* drop = place(form, rx, 24, w, 0, theme);
  drop->SetKind(tk::DropDown);
  // The handler fills the list it is handed and does not make a new one, so the pointer must not
  // be null. It is attached before ToggleList, which needs the entries.
  drop->OnFillList = [](std::unique_ptr<ui::TStringList>& items) {
    *items = {u"English", u"Deutsch", u"Fran\u00e7ais", u"Espa\u00f1ol", u"Italiano"};
  };
  drop->SetText(u"English");
  // This is a toggle: one call opens the closed list, and a second would shut it again.
  drop->ToggleList(drop);

  label(form, rx, 140, u"6 panel with markup and fade band", light);
  auto* panel = place(form, rx, 156, w, 120, theme);
  panel->SetKind(tk::Panel);
  panel->FadeDepth = 10;
  auto* view = new ui::TContentView(panel);
  // The view goes on the panel's Surface, not on the panel itself, and fills it.
  view->set_parent(panel->Surface);
  view->set_align(gui::Align::client);
  view->SetHtml(u"<div style='color:#777'><b>Licence</b><p>Nelvo Setup installs, updates, repairs and removes "
                u"the programs of the suite. Read these terms before you go on.</p><p>The second paragraph "
                u"scrolls under the fade band.</p></div>");

  label(form, rx, 286, u"8 collapsible, expanded", light);
  auto* open = place(form, rx, 304, w, 0, theme);
  open->SetKind(tk::Collapsible);
  // The open height of 120 leaves room for the inner view, which ends at 20 + 80 = 100. The view
  // is 220 - 48 = 172 wide, with 24 free on each side.
  open->AnimateHeight(120);
  open->Expand();
  auto* inner = new ui::TContentView(open);
  inner->set_parent(open->Surface);
  inner->set_bounds(24, 20, w - 48, 80);
  inner->SetHtml(u"<p style='color:#888'>Options of the installation: the folder, shortcuts and the start "
                 u"menu entry.</p>");

  // Let every height animation (they wait in one queue) come to rest.
  for (int i = 0; i < 60; ++i) {
    // Sixty steps of 38 add up to 2280. The time is split up and the queue run after each step
    // because an animation further back can start only when the one before it is done; a single
    // long jump would not give each its turn.
    clock.advance(38);
    core::dispatcher().run_pending();
  }
}

}  // namespace

// Each shade gets its own clock and form, and the dispatcher is reset in between, so nothing
// queued by the light window reaches the dark one. If the light picture fails, the dark one is
// still made and the result is false.
bool render_transformers(const QDir& out) {
  bool ok = true;
  for (bool light : {true, false}) {
    core::ManualClock clock;
    core::set_clock(&clock);
    {
      ui::TNelvo2DForm form;
      build(form, clock, light);
      form.show();
      core::dispatcher().run_pending();
      ok = review::save_png(form, out, QStringLiteral("transformer_") + (light ? QStringLiteral("white") : QStringLiteral("black"))) && ok;
    }
    core::dispatcher().reset();
    core::set_clock(nullptr);
  }
  return ok;
}
