// The path bar with a crumb's menu open, an entry with a sub-menu hovered
// and one of its sub-entries highlighted, on light and dark glass, at 1x and
// 2x. The pointer is driven through the form's dispatcher and the clock by
// hand, so the pictures are the same on every run.
#include <QDir>
#include <QString>
#include <cstdio>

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

void point_at(gui::Form& form, const gui::Control& c) { form.dispatch_mouse_move(c.form_rect().center()); }

}  // namespace

bool render_pathbar(const QDir& out, ui::TNelvo2DTheme theme) {
  core::ManualClock clock;
  core::set_clock(&clock);
  bool ok = true;
  {
    const bool white = theme == ui::TNelvo2DTheme::White;
    ui::TNelvo2DForm form;
    form.set_bounds(0, 0, 560, 250);
    review::add_backdrop(form, white);

    auto* bar = new ui::TYOXTransformer(&form);
    ui::SetControlParent(bar, &form);
    bar->set_bounds(20, 20, 520, 23);
    bar->WithReloadButton = true;
    bar->SetKind(ui::transformer_kind::PathBar);
    // Light glass takes the dark control skins and the other way round.
    bar->SetTheme(white ? 1 : 0);
    bar->OnQueryCrumb = [](const WideString&, const WideString& crumb, bool&, WideString& sub_items) {
      if (crumb == u"Nelvo") sub_items = u"sync/cache/transactions/Open folder:Ctrl+O/Properties:Alt+Return";
    };
    bar->OnQueryEntry = [](const WideString&, const WideString&, WideString& entry, bool& visible,
                           WideString& sub_items) {
      visible = true;
      if (entry == u"sync") sub_items = u"Shared files/Index:Ctrl+I/Incoming";
    };
    bar->OnQuerySubEntry = [](const WideString&, const WideString&, const WideString&, const WideString&,
                              bool& visible) { visible = true; };
    bar->OnNavigate = [](std::uint32_t, const WideString&) {};
    bar->SetPath(u"C:\\Users\\Public\\Nelvo\\transactions");
    form.show();

    ui::TGenericPathItem& crumb = *bar->Crumbs.at(3);
    point_at(form, *crumb.Arrow);
    const QPointF arrow = crumb.Arrow->form_rect().center();
    form.dispatch_mouse_press(arrow, Qt::LeftButton);
    form.dispatch_mouse_release(arrow, Qt::LeftButton);
    clock.advance(600);
    point_at(form, *bar->Entries.at(0)->Caption);
    clock.advance(300);
    if (!bar->SubEntries.empty()) point_at(form, *bar->SubEntries.at(1)->Caption);
    clock.advance(300);
    core::dispatcher().run_pending();
    ok = review::save_png(form, out, QStringLiteral("pathbar_menu_") + QString::fromStdU16String(ui::ThemeWord(theme))) && ok;
  }
  core::dispatcher().reset();
  core::set_clock(nullptr);
  return ok;
}
