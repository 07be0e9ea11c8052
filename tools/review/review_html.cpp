// The mini-HTML text with every kind of tag it knows, on light and dark
// glass, at 1x and 2x.
#include <QDir>
#include <QString>
#include <cstdio>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "platform/gui/form.h"
#include "ui/html_text.h"
#include "ui/kit.h"

#include "review.h"

namespace {

using namespace nelvo;
namespace gui = platform::gui;

// The adjacent literals join into one string without line breaks, so each break in the picture
// comes from a tag or from word wrap. Tags appear in upper and lower case, and the last line
// spells its angle brackets as entities, so they should show as text.
constexpr char16_t kSample[] =
    u"<P align=\"center\"><font size=\"18\"><b>Nelvo Setup</b></font></P>"
    u"<P align=\"left\">Installs the <b>suite</b>, keeps it <i>up to date</i> and can <u>repair</u> or <s>remove</s> it. "
    u"Read the <a href=\"licence\">licence terms</a> first.<BR>"
    u"<font color=\"clacrimson\">Coloured</font>, <font bgcolor=\"#FFE08A\" color=\"#202020\">marked</font>, "
    u"<HI>highlighted</HI>, <SHAD>shadowed</SHAD>, x<SUP>2</SUP> and H<SUB>2</SUB>O, <E>mispelled</E>.<HR>"
    u"<P align=\"left\"><UL><LI>Program folder</LI><LI type=\"SQUARE\" color=\"clateal\">Shortcuts</LI>"
    u"<LI type=\"CIRCLE\">Autostart</LI></UL></P>"
    u"<P indent=\"20\">An indented paragraph that is long enough to wrap onto a second line in this box.</P>"
    u"&copy; Nelvo &trade; &euro; &sect; &lt;not a tag&gt;";

}  // namespace

// Returns whether the picture was saved. The form is destroyed at the end of the inner block,
// before the dispatcher is reset and the local clock is taken out of use.
bool render_html(const QDir& out, ui::TNelvo2DTheme theme) {
  core::ManualClock clock;
  core::set_clock(&clock);
  bool ok = true;
  {
    const bool white = theme == ui::TNelvo2DTheme::White;
    gui::Form form;
    form.set_bounds(0, 0, 420, 330);
    review::add_backdrop(form, white);
    auto* text = new ui::TYOXHTMLText(&form);
    text->set_parent(&form);
    text->set_bounds(14, 12, 392, 306);
    text->set_word_wrap(true);
    text->set_v_align(Qt::AlignTop);
    // Fill, stroke and link colours follow the backdrop, while the colours named inside the
    // sample's own tags are the same in both themes.
    text->SetFill({white ? 0xFF1E2126u : 0xFFF0F2F5u});
    text->SetStroke({white ? 0xFF9AA3AEu : 0xFF5A6270u, 1});
    text->SetURLColor(white ? 0xFF1F6FD1u : 0xFF7DB7FFu);
    text->set_text(kSample);
    ok = review::save_png(form, out, QStringLiteral("html_text_") + QString::fromStdU16String(ui::ThemeWord(theme))) && ok;
  }
  core::dispatcher().reset();
  core::set_clock(nullptr);
  return ok;
}
