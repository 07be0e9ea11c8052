/*
 * Shows the updater's download list as rows and keeps the user's choice in the form's UpdateTicks.
 * BuildRows creates one row per entry and tags the row, its hover animation and its tick box with
 * the row index, which the handlers use to find their way back into UpdateRows. Clicking a row
 * looks its package up again by id and lays out the description in the lower panel. Scrolling
 * places the row rectangles one by one, and the right arrow follows whether an optional row is
 * ticked.
 */
#include "setup/wizard/update_list.h"

#include <cmath>

#include "core/util.h"
#include "setup/program.h"
#include "core/suite.h"
#include "setup/wizard/chrome.h"
#include "ui/kit.h"

namespace nelvo::setup {

namespace {

constexpr std::uint32_t kTextGrey = 0xFFA5A5A5;

// Makes one cell of a row. Hit testing is off so that the text does not take clicks and hovering
// from the row, and wrapping is off to keep it on one line.
ui::TYOXHTMLText* RowText(gui::Control* row, float x, const WideString& text) {
  auto* t = new ui::TYOXHTMLText(row);
  t->set_parent(row);
  t->set_auto_size(false);
  t->set_bounds(x, 0, 200, kUpdateRowHeight);
  t->set_word_wrap(false);
  t->set_hit_test(false);
  t->set_v_align(Qt::AlignVCenter);
  t->set_h_align(Qt::AlignLeft);
  t->SetFill({kTextGrey});
  t->set_text(text);
  return t;
}

}  // namespace

// Turns escaped tags in a catalogue description back into real ones, so that the HTML view formats
// them instead of showing them as text. Other entities are left for the view to decode.
WideString UnescapeAngles(const WideString& text) {
  return ui::ReplaceAll(ui::ReplaceAll(text, u"&lt;", u"<"), u"&gt;", u">");
}

WideString RowIconFolder(std::uint8_t id) {
  switch (id) {
    case 0: return u"update26";
    case 1: return u"skorra26";
    case 2: return u"plimet26";
    case 5: return u"sennio26";
    case 100: return u"nelvo26";
    default: return {};
  }
}

TUpdateFrame::TUpdateFrame(TSetupForm& form) : TSetupFrame(&form, u"UpdateFrame"), m_form(form) {
  UpdateStepStatusLayout = new gui::Layout(this);
  UpdateStepStatusLayout->set_parent(this);
  UpdateStepStatusLayout->set_bounds(106, -8, 380, 80);
  UpdateStepUpdateIcon = MakeFramePicture(this, 0, -14, 80, 80);

  UpdatesList = MakePanel(this, 0, 80, 494, 98, 0, 0xFFFFFFFF);
  UpdatesList->set_clip_children(true);
  UpdatesList->on_mouse_wheel = [this](gui::Control&, Qt::KeyboardModifiers, int delta, bool& handled) {
    MouseWheel(delta);
    handled = true;
  };
  form.UpdatesScrollBar = UpdatesList->ScrollBar;
  form.UpdatesScrollBar->SetParams(0, 0, 0, 64, 8);
  // Bar and wheel both lead to ScrollChange, which moves the rows themselves; the surface they sit
  // on stays where it is.
  form.UpdatesScrollBar->OnChange = [this](gui::Object*, std::int32_t& position) { ScrollChange(position); };

  UpdateListStatus = new ui::TYOXHTMLText(UpdateStepStatusLayout);
  UpdateListStatus->set_parent(UpdateStepStatusLayout);
  UpdateListStatus->set_align(gui::Align::client);
  UpdateStepStatusLayout->realign();
  UpdateListStatus->set_auto_size(false);
  UpdateListStatus->set_word_wrap(true);
  UpdateListStatus->set_v_align(Qt::AlignTop);
  UpdateListStatus->set_h_align(Qt::AlignLeft);
  UpdateListStatus->set_hit_test(false);
  UpdateListStatus->SetFill({kTextGrey});
  UpdateListStatus->set_text(
      u"<b><font size=\"4\">New software is available for your computer.</font></b><br><br>If you don't want to "
      u"install now, you can modify the settings and disable all future updates.");

  whitebox = MakePanel(this, 0, 190, 494, 144, 10, 0xFFFFFFFF);
  HTMLLayout = new HtmlView(whitebox->Surface);
  HTMLLayout->set_parent(whitebox->Surface);
  HTMLLayout->set_hit_test(false);
  // The height stays 0 until RowClick sets a text and calls Recalculate.
  HTMLLayout->set_bounds(0, 0, PanelTextWidth(*whitebox), 0);
  HTMLLayout->SetStyleSheet(gui::to_qstring(WideString(kHtmlViewStyle)));

  UpdateListLicenseInfo = MakeFrameText(this, whitebox->x(), whitebox->y() + whitebox->height() + 10,
                                        whitebox->width(), 20, u"");
  UpdateListLicenseInfo->set_v_align(Qt::AlignTop);
}

TUpdateFrame::~TUpdateFrame() { FreeRows(); }

// The animator is created without an owner, so it must be deleted here, and it goes before the row
// that holds the picture it plays into. The labels, tick box and hover animation have UpdateFrame
// as their owner and are not deleted one by one.
void TUpdateFrame::FreeRows() {
  for (TUpdateElement& row : UpdateRows) {
    delete row.Animator;
    delete row.UpdateFrame;
  }
  UpdateRows.clear();
}

void TUpdateFrame::BuildRows() {
  FreeRows();
  // Old ticks go together with the old rows, even when there is no updater, so no choice from an
  // earlier entry lives on.
  m_form.UpdateTicks.clear();
  TNelvoUpdate* updater = Updater;
  if (updater == nullptr) return;
  // The same top gap that ScrollChange gives at position 0.
  float y = 1;
  int boxes = 0;
  updater->BuildDownloadList();
  const float row_width = UpdatesList->width() - 2;
  for (int i = 0; i < updater->GetDownloadCount(); ++i) {
    const TRemoteApplicationInfo* entry = updater->GetDownload(i);
    TUpdateElement row;
    row.ID = entry->id;
    const QColor fill = (i % 2 == 0) ? QColor::fromRgba(0xFFF5F5F5) : QColor::fromRgba(0xFFFFFFFF);
    row.UpdateFrame = new gui::Rectangle(UpdatesList->Surface);
    row.UpdateFrame->set_parent(UpdatesList->Surface);
    row.UpdateFrame->set_clip_children(true);
    row.UpdateFrame->set_cursor(Qt::PointingHandCursor);
    row.UpdateFrame->set_bounds(1, y, row_width, kUpdateRowHeight);
    // The tag equals the index in UpdateRows because each pass adds exactly one row. Skipping an
    // entry in this loop would break that for the rows after it.
    row.UpdateFrame->set_tag(i);
    row.UpdateFrame->set_stroke(QColor::fromRgba(0xFFFFFFFF), 0);
    row.UpdateFrame->set_corner_radius(4);
    row.UpdateFrame->set_fill(fill);
    row.UpdateFrame->on_click = [this](gui::Control& sender) { RowClick(&sender); };
    y += row.UpdateFrame->height();

    row.UpdateSelectAnimation = new gui::ColorAnimation(row.UpdateFrame);
    row.UpdateSelectAnimation->set_parent(row.UpdateFrame);
    row.UpdateSelectAnimation->set_property_name(u"Fill.Color");
    row.UpdateSelectAnimation->set_duration(0.2f);
    row.UpdateSelectAnimation->set_delay(0);
    // The start value is also the record of the row's own colour, which CheckBoxMouseEnter puts
    // back.
    row.UpdateSelectAnimation->set_start_value(fill);
    row.UpdateSelectAnimation->set_stop_value(QColor::fromRgba(0xFF696969));
    row.UpdateSelectAnimation->set_trigger(u"IsMouseOver=true");
    row.UpdateSelectAnimation->set_trigger_inverse(u"IsMouseOver=false");
    row.UpdateSelectAnimation->set_tag(i);
    row.UpdateSelectAnimation->on_process = [this](gui::Animation& a) { RowHoverStep(&a); };

    row.UpdateIcon = MakeFramePicture(row.UpdateFrame, 3, 3, 26, 26);
    row.Animator = new ui::TYOX3DIcons(20);
    row.Animator->Loop = false;
    row.Animator->AutoStart = false;
    if (const WideString folder = RowIconFolder(entry->id); !folder.empty()) {
      row.Animator->Play(row.UpdateIcon, folder);
    }

    row.UpdateNameLabel = RowText(row.UpdateFrame, row.UpdateIcon->x() + row.UpdateIcon->width() + 8, entry->fullname);
    // The columns are measured from the right edge: in a row 492 wide, version, size and status
    // start at 242, 312 and 392.
    row.UpdateVersionLabel = RowText(row.UpdateFrame, row_width - 250, entry->version);
    row.UpdateSizeLabel = RowText(row.UpdateFrame, row_width - 180, core::tutil::format_size(entry->size));
    // Mandatory rows get neither a box nor an entry in UpdateTicks.
    if (entry->id == core::kUpdaterAppId || entry->id == core::kLibrariesAppId) {
      row.UpdateStatusLabel = RowText(row.UpdateFrame, row_width - 100, u"Mandatory");
    } else if (entry->UpdateNeeded) {
      auto* box = new ui::TYOXCheckBox(row.UpdateFrame);
      ui::SetControlParent(box, row.UpdateFrame);
      const TUpdateMode mode = updater->Mode;
      box->SetText(mode == umUpdate ? WideString(u"Update") : mode == umRepair ? WideString(u"Repair") : WideString());
      box->set_position(row_width - 100, 10);
      box->SetTheme(m_form.WelcomeFrame != nullptr ? m_form.WelcomeFrame->WelcomeUninstallCheckBox->Theme
                                                   : ui::TNelvo2DTheme::White);
      // Ticked before OnChange is connected, so CheckBoxChange does not run on a half-built list;
      // the tick is stored directly below instead.
      box->SetChecked(true);
      box->set_tag(i);
      box->OnChange = [this](gui::Object* sender) { CheckBoxChange(sender); };
      box->on_mouse_enter = [this, box](gui::Control&) { CheckBoxMouseEnter(box); };
      row.UpdateCheckBox = box;
      m_form.UpdateTicks[entry->id] = true;
      ++boxes;
    }
    UpdateRows.push_back(row);
    // Shows the first package's description at once. The row must already be in UpdateRows, where
    // RowClick looks it up. RowClick also rebuilds the download list, so entry must not be used
    // after this call.
    if (i == 0) RowClick(UpdateRows.back().UpdateFrame);
  }
  if (boxes > 1 && !UpdateRows.empty()) {
    if (m_form.InstallFrame != nullptr) m_form.InstallFrame->set_tag_string(u"<b>Updating Nelvo</b> Software");
    const gui::Rectangle* last = UpdateRows.back().UpdateFrame;
    // The range ends at the bottom of the last row: four rows of 32 starting at y 1 put the last
    // one at 97 and the maximum at 129.
    m_form.UpdatesScrollBar->SetMax(static_cast<std::int32_t>(std::nearbyint(last->y() + last->height())));
  }
  m_form.UpdatesScrollBar->SetPosition(0);
  // Raises the bar above the rows, which were created after it.
  m_form.UpdatesScrollBar->bring_to_front();
}

// Takes the id from the row and searches the freshly built download list for it, so the
// description is right even if the entries have changed places. If the id is no longer listed, the
// old description stays.
void TUpdateFrame::RowClick(gui::Object* Sender) {
  auto* rect = dynamic_cast<gui::Rectangle*>(Sender);
  if (rect == nullptr || Updater == nullptr) return;
  const auto index = static_cast<std::size_t>(rect->tag());
  if (rect->tag() < 0 || index >= UpdateRows.size()) return;
  const std::uint8_t id = UpdateRows[index].ID;
  Updater->BuildDownloadList();
  for (int i = 0; i < Updater->GetDownloadCount(); ++i) {
    const TRemoteApplicationInfo* e = Updater->GetDownload(i);
    if (e->id != id) continue;
    HTMLLayout->SetHtml(UnescapeAngles(e->description));
    HTMLLayout->SetVerticalOffset(0);
    // The order matters: the new text must be set before its height is measured, and the panel
    // takes its scroll range from that height.
    HTMLLayout->Recalculate();
    SetPanelContentHeight(*whitebox, HTMLLayout->height());
    return;
  }
}

// Runs on each step of the hover colour animation and replays the icon. The animation also runs
// when the pointer leaves, hence the mouse-over test; a replay in progress is left to finish.
void TUpdateFrame::RowHoverStep(gui::Object* Sender) {
  auto* animation = dynamic_cast<gui::ColorAnimation*>(Sender);
  if (animation == nullptr) return;
  // A negative tag turns into a huge unsigned index and fails the range check below.
  const auto index = static_cast<std::size_t>(animation->tag());
  if (index >= UpdateRows.size()) return;
  TUpdateElement& row = UpdateRows[index];
  if (row.Animator->IsPlaying()) return;
  if (row.UpdateFrame->is_mouse_over()) row.Animator->Restart();
}

// Reads all the boxes again instead of using the sender, because the arrow depends on them
// together. Mandatory rows do not count: with every optional box unticked the user cannot go on.
void TUpdateFrame::CheckBoxChange(gui::Object*) {
  if (Updater == nullptr) return;
  bool any = false;
  for (const TUpdateElement& row : UpdateRows) {
    if (row.ID == core::kUpdaterAppId || row.ID == core::kLibrariesAppId || row.UpdateCheckBox == nullptr) continue;
    m_form.UpdateTicks[row.ID] = row.UpdateCheckBox->Checked;
    any = any || row.UpdateCheckBox->Checked;
  }
  if (any) m_form.Styler()->ShowRightArrow();
  else m_form.Styler()->HideRightArrow();
}

void TUpdateFrame::CheckBoxMouseEnter(gui::Object* Sender) {
  auto* box = dynamic_cast<ui::TYOXCheckBox*>(Sender);
  if (box == nullptr) return;
  const auto index = static_cast<std::size_t>(box->tag());
  if (index >= UpdateRows.size()) return;
  // The hover colour goes for good: a row whose box the pointer has
  // touched keeps its own colour for the rest of the run.
  TUpdateElement& row = UpdateRows[index];
  gui::ColorAnimation* a = row.UpdateSelectAnimation;
  // An empty trigger marks a row already dealt with, so later visits of the pointer change
  // nothing.
  if (a->trigger().empty()) return;
  // Stopped and disconnected before the fill is restored, so that the animation does not paint
  // over the row's own colour again.
  a->stop_at_current();
  a->set_trigger(u"");
  a->set_trigger_inverse(u"");
  row.UpdateFrame->set_fill(a->start_value());
}

void TUpdateFrame::ScrollChange(std::int32_t position) {
  // Position 0 keeps the gap of 1 above the first row; at position 8 the first row is at -8 and
  // the second, 32 lower, at 24.
  float y = position == 0 ? 1 : static_cast<float>(-position);
  for (TUpdateElement& row : UpdateRows) {
    row.UpdateFrame->set_y(y);
    y += row.UpdateFrame->height();
  }
}

void TUpdateFrame::MouseWheel(int delta) {
  ui::TYOXScrollBar* bar = m_form.UpdatesScrollBar;
  const std::int32_t step = bar->Step;
  bar->SetPosition(delta < 0 ? bar->Position + step : bar->Position - step);
  // Uses the position the bar settled on, not the one asked for, so rows and thumb agree at the
  // ends of the range.
  ScrollChange(bar->Position);
}

}  // namespace nelvo::setup
