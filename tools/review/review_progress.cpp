// The transfer window with its progress tiles: a running tile, a paused one
// and an error tile of each kind (Skip and Overwrite; Skip and Try again),
// on light and dark backgrounds, at 1x and 2x.
#include <QDir>
#include <QString>
#include <array>
#include <memory>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/os.h"
#include "progress/shared_content.h"
#include "progress/transfer.h"
#include "uid/uid.h"
#include "ui/kit.h"

#include "review.h"

using namespace nelvo;

namespace {

// Copies the whole style and changes the colour alone, so the caption keeps its font and its other
// settings.
void gui_caption_colour(progress::TTransferWindow& window, QColor colour) {
  platform::gui::TextStyle style = window.CaptionText->style();
  style.color = colour;
  window.CaptionText->set_style(style);
}

}  // namespace

// Fakes four copies at different stages, lays out the window around their tiles and saves it. No
// real copying is needed: the shared figures are filled in by hand, then one tile is paused and
// two are turned into errors through the same functions the window uses.
bool render_progress(const QDir& out, ui::TNelvo2DTheme theme) {
  core::ManualClock clock;
  core::set_clock(&clock);
  bool ok = true;
  {
    progress::TTransferWindow window;
    const bool white = theme == ui::TNelvo2DTheme::White;
    window.Background->set_fill(white ? QColor(244, 246, 249) : QColor(30, 33, 38));
    gui_caption_colour(window, white ? QColor(0x50, 0x50, 0x50) : QColor(0xD8, 0xD8, 0xD8));
    // Keeps the processes in row order, so that the error tiles below can pick theirs by index.
    std::vector<fs::TFileProcess*> processes;
    const std::vector<std::pair<WideString, std::int64_t>> rows = {
        {u"/home/ann/Pictures/Holiday 2026/IMG_2041.jpg", 40}, {u"/home/ann/Videos/Concert & encore.mkv", 75},
        {u"/home/ann/Documents/Quarterly report.odt", 10}, {u"/home/ann/Music/Album/01 Opening.flac", 55}};
    for (const auto& [path, percent] : rows) {
      fs::TAdapterFileInfo item;
      item.path = path;
      item.size = 1000;
      auto* p = new fs::TFileProcess(&window, fs::TYOXProcessType::ptCopy, {item});
      p->Shared().index = 0;
      p->Shared().item_count = 12;
      p->Shared().total = 1000;
      // The total is 1000, so a percentage times ten gives the amount done: 40 becomes 400 of
      // 1000.
      p->Shared().done = percent * 10;
      p->Shared().scanning = false;
      // The process joins the window's list first, then its tile, which is given only the thread
      // id, and Published comes last, when both are in place.
      window.Processes.push_back(p);
      window.Tiles.push_back(new progress::TVisualProcess(&window, p->ThreadID()));
      window.Published(*p);
      processes.push_back(p);
    }
    // Pauses the second row, the one at 75 percent, by calling the click handler with that tile's
    // own button.
    progress::TransferPauseClick(window, *window.Tiles[1]->PauseButton);
    processes[2]->Shared().index = -1;
    // A target error on the third row, while the fourth gets a source error; the two kinds offer
    // different buttons. The fourth row's message carries quotes and a bare ampersand, passed on
    // unescaped.
    progress::ShowErrorTile(window, *processes[2], fs::kTargetError, u"File already exists");
    processes[3]->Shared().index = -1;
    progress::ShowErrorTile(window, *processes[3], fs::kSourceError,
                            u"Cannot open file \"/home/ann/Music/Album/01 Opening.flac\". Permission denied "
                            u"while the Q&A session recorded it");
    // The tiles are laid out first because the window's height is taken from ContentHeight on the
    // next line. The window and its header are laid out afterwards, against the final size.
    progress::LayoutProcessTiles(window);
    // The fraction is cut off before the 40 is added: a content height of 250.6 gives a window 290
    // high.
    window.set_bounds(0, 0, 480, static_cast<int>(window.ContentHeight) + 40);
    progress::LayoutTransferWindow(window);
    progress::LayoutTransferHeader(window);
    clock.advance(2000);  // the tiles have faded in
    core::dispatcher().run_pending();
    window.show();
    ok = review::save_png(window, out, QStringLiteral("transfer_") + QString::fromStdU16String(ui::ThemeWord(theme)));
  }
  // Runs whatever is still queued after the window has gone, while the manual clock is still
  // installed.
  core::dispatcher().run_pending();
  core::set_clock(nullptr);
  return ok;
}

// The shared-content panel's lists: locations (this computer hidden, an
// off-line peer hidden, an on-line peer and an FTP server shown), contacts
// (a blocked one left out) and groups.
bool render_shared_panel(const QDir& out, ui::TNelvo2DTheme theme) {
  // Fills a store with rows that should be shown and rows that should be left out, then lets the
  // panel build its links from it.
  core::ManualClock clock;
  core::set_clock(&clock);
  bool ok = true;
  {
    review::ReviewPack pack;
    // Declared before the form and the panel, so it is destroyed after both. The global is a plain
    // pointer to it and owns nothing.
    auto store = std::make_unique<uid::tuid>();
    uid::g_uid = store.get();
    store->alias = u"me";
    store->state = uid::TUIDState::connecting;
    store->open_profile();
    const std::vector<std::array<WideString, 4>> rows = {{u"OWN", u"Lin", u"kzar://own/", u"This computer"},
                                                         {u"P1", u"Win", u"kzar://p1/", u"Living room PC"},
                                                         {u"P2", u"Lin", u"kzar://p2/", u"Office laptop"},
                                                         {u"F1", u"FTP", u"ftp://files.example/", u"Backup server"}};
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
      // OWN is only a marker in the table. It is swapped for this machine's real id, so that the
      // row counts as this computer.
      store->set_location_value_at(i, "location_id", rows[i][0] == u"OWN" ? core::tos().machine_id(0) : rows[i][0]);
      store->set_location_value_at(i, "location_type", rows[i][1]);
      store->set_location_value_at(i, "uri", rows[i][2]);
      store->set_location_value_at(i, "alias", rows[i][3]);
      // True for P2 alone. F1 is stored as off-line too, yet it belongs in the picture, because it
      // is a server and not a peer.
      store->set_location_value_at(i, "online", rows[i][0] == u"P2");
    }
    store->set_contact_value(u"ann", "alias", WideString(u"Ann Example"));
    store->set_contact_value(u"ann", "status", std::int64_t{1});
    store->set_contact_value(u"bob", "alias", WideString(u"Bob Blocked"));
    store->set_contact_value(u"bob", "auth", std::int64_t{4});
    store->set_contact_value(u"cy", "alias", WideString(u"Cy With A Very Long Display Name"));
    store->set_contact_value(u"cy", "status", std::int64_t{2});
    {
      // The lock covers the append only and is released at the end of this block, before the panel
      // refreshes.
      auto lock = store->lock();
      store->table_at(store->table_index("group"))
          ->append({{"group_id", WideString(u"@fam")}, {"name", WideString(u"Family")}});
    }
    const bool white = theme == ui::TNelvo2DTheme::White;
    ui::TNelvo2DForm form;
    form.set_bounds(0, 0, 240, 420);
    review::add_backdrop(form, white);
    progress::TYOXSharedContent panel;
    std::vector<platform::gui::Layout*> panes;
    for (int i = 0; i < 3; ++i) {
      auto* pane = new platform::gui::Layout(&form);
      pane->set_parent(&form);
      pane->set_bounds(0, 0, 240, 32);
      panes.push_back(pane);
    }
    panel.LocationPane = {panes[0], nullptr, &form};
    panel.ContactPane = {panes[1], nullptr, &form};
    panel.GroupPane = {panes[2], nullptr, &form};
    panel.RefreshLinks();
    // The panes are stacked after RefreshLinks, from the heights they have by then. With heights
    // of 90 and 60, the second pane starts at 90 and the third at 150.
    panes[1]->set_y(panes[0]->height());
    panes[2]->set_y(panes[1]->y() + panes[1]->height());
    clock.advance(500);
    core::dispatcher().run_pending();
    form.show();
    ok = review::save_png(form, out, QStringLiteral("shared_panel_") + QString::fromStdU16String(ui::ThemeWord(theme)));
    // The links are deleted while the form still exists, and the lists are then cleared so that
    // the panel is not left holding dead pointers.
    for (auto* l : panel.LocationLinks) delete l;
    for (auto* l : panel.ContactLinks) delete l;
    for (auto* l : panel.GroupLinks) delete l;
    panel.LocationLinks.clear();
    panel.ContactLinks.clear();
    panel.GroupLinks.clear();
    uid::g_uid = nullptr;
  }
  core::dispatcher().run_pending();
  core::set_clock(nullptr);
  return ok;
}
