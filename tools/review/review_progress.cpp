// The transfer window with its progress tiles: a running tile, a paused one
// and an error tile of each kind (Skip and Overwrite; Skip and Try again),
// on light and dark backgrounds, at 1x and 2x.
#include <QDir>
#include <QString>
#include <memory>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "progress/transfer.h"
#include "ui/kit.h"

#include "review.h"

using namespace nelvo;

namespace {

void gui_caption_colour(progress::TTransferWindow& window, QColor colour) {
  platform::gui::TextStyle style = window.CaptionText->style();
  style.color = colour;
  window.CaptionText->set_style(style);
}

}  // namespace

bool render_progress(const QDir& out, ui::TNelvo2DTheme theme) {
  core::ManualClock clock;
  core::set_clock(&clock);
  bool ok = true;
  {
    progress::TTransferWindow window;
    const bool white = theme == ui::TNelvo2DTheme::White;
    window.Background->set_fill(white ? QColor(244, 246, 249) : QColor(30, 33, 38));
    gui_caption_colour(window, white ? QColor(0x50, 0x50, 0x50) : QColor(0xD8, 0xD8, 0xD8));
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
      p->Shared().done = percent * 10;
      p->Shared().scanning = false;
      window.Processes.push_back(p);
      window.Tiles.push_back(new progress::TVisualProcess(&window, p->ThreadID()));
      window.Published(*p);
      processes.push_back(p);
    }
    progress::TransferPauseClick(window, *window.Tiles[1]->PauseButton);
    processes[2]->Shared().index = -1;
    progress::ShowErrorTile(window, *processes[2], fs::kTargetError, u"File already exists");
    processes[3]->Shared().index = -1;
    progress::ShowErrorTile(window, *processes[3], fs::kSourceError,
                            u"Cannot open file \"/home/ann/Music/Album/01 Opening.flac\". Permission denied "
                            u"while the Q&A session recorded it");
    progress::LayoutProcessTiles(window);
    window.set_bounds(0, 0, 480, static_cast<int>(window.ContentHeight) + 40);
    progress::LayoutTransferWindow(window);
    progress::LayoutTransferHeader(window);
    clock.advance(2000);  // the tiles have faded in
    core::dispatcher().run_pending();
    window.show();
    ok = review::save_png(window, out, QStringLiteral("transfer_") + QString::fromStdU16String(ui::ThemeWord(theme)));
  }
  core::dispatcher().run_pending();
  core::set_clock(nullptr);
  return ok;
}
