/*
 * Shows running file processes as a stack of tiles in a transfer window and turns the user's
 * clicks into pauses, cancels and answers to errors. StartFileProcess makes a process and its tile
 * together, and from then on the process's ThreadID, carried as the tag of the tile and its
 * buttons, links the two. While it works, a process reports through Published, stops for a
 * decision through ShowErrorTile and leaves through Finished. The window keeps Processes and Tiles
 * in the same order, and a change in the number or height of tiles needs LayoutProcessTiles again.
 * The unit's initialize and finalize connect all this to the file layer through callbacks.
 */
#include "progress/transfer.h"

#include <QFontMetricsF>
#include <algorithm>
#include <cmath>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/suite.h"
#include "core/util.h"
#include "fs/file_view.h"
#include "fs/remote.h"
#include "overlay/session.h"
#include "progress/shared_content.h"
#include "ui/infobox.h"
#include "uid/uid.h"

namespace nelvo::progress {

// RunningMainForm chooses between these two by application id. Either may be null, and then a new
// transfer window keeps the position it has instead of being centred.
ui::TNelvo2DForm* PlimetMainForm = nullptr;
ui::TNelvo2DForm* SharedMainForm = nullptr;

namespace {

constexpr float kTileWidth = 424;
constexpr float kTileHeight = 90;
constexpr float kFirstTileY = 80;
const WideString kGrey = u"#A5A5A5";
const WideString kWhite = u"#FFFFFF";

// The overlay's session as the worker sees it.
class SessionRef final : public fs::ShareSession {
 public:
  ByteString Id() const override { return session.id; }
  ByteString AsText() const override { return session.AsText(); }
  // Held by value and filled in by StartFileProcess. The process shares ownership of the whole
  // SessionRef, so the ids live as long as the process needs them.
  overlay::TYOXNetworkSession session;
};

ui::TYOXButton* ChoiceButton(TVisualProcess& tile, const WideString& caption) {
  // The parent is Outer, not Inner: the choices sit in the strip that ShowErrorTile opens below
  // Inner. They stay hidden until that function places them.
  auto* b = new ui::TYOXButton(&tile);
  ui::SetControlParent(b, tile.Outer);
  b->SetText(caption);
  b->set_visible(false);
  b->set_hit_test(true);
  return b;
}

// A 13-pixel button at the tile's top: `picture` grey, blue under the
// pointer; tagged with the tile's tag.
ui::TYOXAdvancedButton* CornerButton(TVisualProcess& tile, float x, const WideString& picture,
                                     ui::THintPlacement hint_place, const WideString& hint) {
  auto* b = new ui::TYOXAdvancedButton(&tile);
  ui::SetControlParent(b, tile.Inner);
  b->set_bounds(x, 3, 13, 13);
  b->SetImage(picture + u"_gray");
  b->SetHoverImage(picture + u"_blue");
  b->SetHint(hint_place, hint);
  b->set_tag(tile.tag());
  return b;
}

ui::TYOXLabel* TileLabel(TVisualProcess& tile, const WideString& text) {
  auto* l = new ui::TYOXLabel(&tile);
  ui::SetControlParent(l, tile.Inner);
  l->SetColor(kGrey);
  l->SetText(text);
  return l;
}

gui::Control* Piece(TTransferWindow& w) {
  auto* c = new gui::Layout(&w);
  c->set_parent(&w);
  return c;
}

}  // namespace

QColor RowColour(std::size_t index) { return index % 2 == 1 ? kRowOdd : kRowEven; }

TPreviewElement::~TPreviewElement() = default;

// ---- The tile ----------------------------------------------------------------------

TVisualProcess::TVisualProcess(TTransferWindow* owner, std::int64_t tag) : ui::TNelvo2DControl(owner) {
  // The tag has to be set before the corner buttons are made, because CornerButton copies it. The
  // click handlers look up both process and tile by that copy.
  set_tag(tag);
  Outer = new gui::Rectangle(this);
  // Outer lies in the window's scrolling area and not in this control, so the destructor has to
  // delete it explicitly.
  Outer->set_parent(owner->TileContainer);
  Outer->set_bounds(20, 0, kTileWidth, kTileHeight);
  Outer->set_corner_radius(4);
  Outer->set_stroke(Qt::transparent, 0);
  Outer->set_hit_test(false);
  Outer->set_opacity(1);
  Inner = new gui::Rectangle(this);
  Inner->set_parent(Outer);
  Inner->set_bounds(0, 0, kTileWidth, kTileHeight);
  Inner->set_corner_radius(4);
  Inner->set_stroke(Qt::transparent, 0);
  Inner->set_hit_test(false);

  Ring = new ui::TYOXRoundProgressBar(this);
  ui::SetControlParent(Ring, Inner);
  Ring->set_bounds(10, 4, 82, 82);
  // The ring's pictures are drawn for 128 pixels: scaled into the tile's 82.
  Ring->BaseImage->set_wrap_mode(gui::WrapMode::fit);
  Ring->PercentText->set_margins({0, 0, 0, 0});
  Ring->realign();
  // The real maximum comes with the first publication, which passes the process's total.
  Ring->SetMax(0);

  PauseButton = CornerButton(*this, 3, u"copy_control_pause", 4, u"Pause process");
  CancelButton = CornerButton(*this, 407, u"copy_control_cancel", 5, u"Cancel process");

  NameLabel = TileLabel(*this, u"...");
  // The labels are placed in a chain, each from the position and size of an earlier one, so they
  // must be made in this order. With the ring at 10 and 82 wide, the name starts at x 10 + 82 + 20
  // = 112.
  NameLabel->set_position(Ring->x() + Ring->width() + 20, 16);
  TimeCaption = TileLabel(*this, u"Time remaining:");
  TimeCaption->set_position(NameLabel->x(), NameLabel->y() + NameLabel->height() + 12);
  TimeValue = TileLabel(*this, u"...");
  TimeValue->set_position(TimeCaption->x() + TimeCaption->width() + 6, TimeCaption->y());
  // A plain label, because ShowErrorTile later turns it into a wrapped text that shows the path of
  // the failing item.
  ItemsCaption = new gui::Label(this);
  ItemsCaption->set_parent(Inner);
  gui::TextStyle style = ItemsCaption->style();
  style.color = kItemsCaptionColour;
  ItemsCaption->set_style(style);
  ItemsCaption->set_word_wrap(false);
  ItemsCaption->set_auto_size(true);
  ItemsCaption->set_text(u"Items remaining:");
  ItemsCaption->set_position(TimeCaption->x(), TimeCaption->y() + TimeCaption->height());
  ItemsValue = TileLabel(*this, u"...");
  ItemsValue->set_position(TimeValue->x(), ItemsCaption->y());

  CheckBox = new ui::TYOXCheckBox(this);
  ui::SetControlParent(CheckBox, Outer);
  // Only x is fixed here. The y depends on how high the error text makes Inner, so ShowErrorTile
  // sets it.
  CheckBox->set_x(NameLabel->x());
  CheckBox->set_visible(false);
  CheckBox->SetTheme(ui::TNelvo2DTheme::Black);
  AcceptButton = ChoiceButton(*this, u"Accept");
  OverwriteButton = ChoiceButton(*this, u"Overwrite");
  TryAgainButton = ChoiceButton(*this, u"Try again");
  SkipButton = ChoiceButton(*this, u"Skip");
  CancelChoiceButton = ChoiceButton(*this, u"Cancel");

  ColourAnimation = new gui::ColorAnimation(this);
  ColourAnimation->set_parent(Inner);
  ColourAnimation->set_property_name(u"Fill.Color");
  ColourAnimation->set_duration(1.0f);
  ColourAnimation->set_trigger(u"IsActive=true");
  ColourAnimation->set_trigger_inverse(u"IsActive=false");
  ColourAnimation->on_finish = [this](gui::Animation&) {
    // Looping and auto-reverse: each run goes the other way.
    if (!m_pulsing) return;
    // Turning the direction at each finish makes the colour go back and forth between start and
    // stop value without a jump, until m_pulsing is cleared.
    ColourAnimation->set_inverse(!ColourAnimation->inverse());
    ColourAnimation->start();
  };
  OpacityAnimation = new gui::FloatAnimation(this);
  OpacityAnimation->set_parent(Outer);
  OpacityAnimation->set_property_name(u"Opacity");
  OpacityAnimation->set_duration(2.0f);
  OpacityAnimation->set_start_value(0);
  OpacityAnimation->set_stop_value(1);
  OpacityAnimation->set_trigger(u"IsActive=true");
  OpacityAnimation->set_trigger_inverse(u"IsActive=false");
  OpacityAnimation->start();  // a new tile fades in
}

TVisualProcess::~TVisualProcess() {
  // Cleared first, so a finish that arrives during the teardown does not start the animation
  // again.
  m_pulsing = false;
  delete Outer;  // its parts go with it
}

void TVisualProcess::StartPulse(QColor target) {
  ColourAnimation->stop();
  // The pulse starts from the colour Inner has now, so callers set Inner's fill before calling
  // this. Setting it afterwards would leave the old colour as the start value.
  ColourAnimation->set_start_value(Inner->fill());
  ColourAnimation->set_stop_value(target);
  ColourAnimation->set_inverse(false);
  m_pulsing = true;
  ColourAnimation->start();
}

void TVisualProcess::StopPulse() {
  // The flag falls before stop(), so the finish handler cannot restart the animation if it runs as
  // a result.
  m_pulsing = false;
  ColourAnimation->stop();
}

// ---- The window -----------------------------------------------------------------------

TTransferWindow::TTransferWindow(gui::Object* owner) : ui::TNelvo2DForm(owner) {
  set_bounds(0, 0, 480, 300);
  Background = new gui::Rectangle(this);
  Background->set_parent(this);
  Background->set_align(gui::Align::client);
  Background->set_fill(QColor(0xE8, 0xEB, 0xEF));
  // These pieces are made before the icons and the caption text, which take some of them as
  // parents. Their bounds come later from LayoutTransferWindow.
  for (gui::Control** p : {&TopLeft, &TopRight, &TopEdge, &BottomLeft, &BottomRight, &BottomEdge, &LeftEdge,
                           &RightEdge, &CaptionLeft, &CaptionMiddle, &CaptionRight, &RightHeaderButton,
                           &LeftHeaderButton}) {
    *p = Piece(*this);
  }
  LeftIcon = new gui::Layout(this);
  LeftIcon->set_parent(LeftHeaderButton);
  RightIcon = new gui::Layout(this);
  RightIcon->set_parent(RightHeaderButton);
  CaptionText = new gui::Label(this);
  CaptionText->set_parent(CaptionLeft);
  gui::TextStyle style;
  style.family = QStringLiteral("Arial");
  style.pixel_size = 15;
  style.color = QColor(0x50, 0x50, 0x50);
  CaptionText->set_style(style);
  HeaderBar = new gui::Layout(this);
  HeaderBar->set_parent(this);
  HeaderBar->set_bounds(16, 55 - 22, 424, 20);
  HeaderPiece = new gui::Layout(this);
  HeaderPiece->set_parent(HeaderBar);
  PauseAllButton = new ui::TYOXAdvancedButton(this);
  ui::SetControlParent(PauseAllButton, HeaderBar);
  PauseAllButton->set_size(13, 13);
  PauseAllButton->SetImage(u"copy_control_pause_gray");
  PauseAllButton->SetHoverImage(u"copy_control_pause_blue");
  PauseAllButton->SetHint(1, u"Pause all processes");
  // The wanted state is read once, before the loop, because TransferPauseClick updates AllPaused
  // after each tile. With two paused tiles, resuming the first makes AllPaused false; read again,
  // it would then ask for a pause and leave the second one stopped. Tiles not in the running
  // state, such as one waiting on an error, are left alone.
  PauseAllButton->OnClick = [this](gui::Object*) {
    // Pauses every running process (or resumes all when all are paused).
    const bool pause = !AllPaused;
    for (TVisualProcess* tile : Tiles) {
      fs::TFileProcess* p = ProcessByTag(tile->tag());
      if (p != nullptr && p->Shared().paused != pause && tile->State == TVisualProcess::TileState::running)
        TransferPauseClick(*this, *tile->PauseButton);
    }
  };
  TileContainer = new gui::Layout(this);
  TileContainer->set_parent(this);
  TileContainer->set_clip_children(true);
  // Both layouts come last because they set bounds on every piece made above.
  LayoutTransferWindow(*this);
  LayoutTransferHeader(*this);
}

TTransferWindow::~TTransferWindow() {
  // Out of the lists first: a worker's last Finish then finds nothing here.
  std::vector<fs::TFileProcess*> running;
  running.swap(Processes);
  Tiles.clear();
  // All processes are told to stop before the first is waited for, so they wind down side by side
  // and the waits do not add up.
  for (fs::TFileProcess* p : running) p->Cancel();
  for (fs::TFileProcess* p : running) delete p;  // waits for its thread
}

// Returns the position in Processes, or -1 when the id is unknown. The same number serves as the
// index into Tiles, which holds as long as both lists are filled and emptied together.
int TTransferWindow::IndexOf(std::int64_t thread_id) const {
  for (std::size_t i = 0; i < Processes.size(); ++i) {
    if (Processes[i]->ThreadID() == thread_id) return static_cast<int>(i);
  }
  return -1;
}

fs::TFileProcess* TTransferWindow::ProcessByTag(std::int64_t thread_id) const {
  const int i = IndexOf(thread_id);
  return i < 0 ? nullptr : Processes[static_cast<std::size_t>(i)];
}

TVisualProcess* TTransferWindow::TileByTag(std::int64_t thread_id) const {
  for (TVisualProcess* t : Tiles) {
    if (t->tag() == thread_id) return t;
  }
  return nullptr;
}

void TTransferWindow::ShowErrorTile(fs::TFileProcess& process, std::uint8_t kind, const WideString& text) {
  // The namespace is spelled out because the member's own name hides the free function.
  progress::ShowErrorTile(*this, process, kind, text);
}

int TTransferWindow::ProcessIndex(const fs::TFileProcess& process) const { return IndexOf(process.ThreadID()); }

WideString FormatRemaining(std::int64_t seconds) {
  // Seconds are dropped from one hour on: 45 gives "45 s", 125 gives "2 min 5 s" and 3725 gives "1
  // h 2 min".
  const std::string s = std::to_string(seconds % 60) + " s";
  if (seconds < 60) return utf8_to_wide(s);
  const std::int64_t minutes = seconds / 60;
  if (minutes < 60) return utf8_to_wide(std::to_string(minutes) + " min " + s);
  return utf8_to_wide(std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min");
}

namespace {

// The "Time remaining:" value of a tile at `now`: the bytes left at the
// mean rate since the copying started (or went on after a pause).
WideString RemainingTime(TVisualProcess& tile, const fs::FileProcessState& s, std::uint64_t now) {
  if (s.scanning || s.paused || tile.RateDone < 0 || s.done < tile.RateDone) {
    // Counting the items, paused, or not started: the rate starts afresh.
    tile.RateTicks = now;
    // -1 means that no base for the rate exists. While counting or paused it stays -1, so the
    // first publication after that stores the current done count as the base and shows "..." once
    // more.
    tile.RateDone = (s.scanning || s.paused) ? -1 : s.done;
    return u"...";
  }
  const std::uint64_t elapsed = now - tile.RateTicks;
  const std::int64_t moved = s.done - tile.RateDone;
  if (moved <= 0) {
    // Nothing moved yet (a share waiting for its contact's bytes): the
    // rate is measured from when bytes move.
    tile.RateTicks = now;
    return u"...";
  }
  // A second of work at least, or the guess jumps about.
  if (elapsed < 1000) return u"...";
  // Bytes left times milliseconds per byte moved. With 250 of 1000 bytes moved in 3000 ms, 750 are
  // left: 750 * 3000 / 250 = 9000 ms, shown as "9 s".
  const std::int64_t left = std::max<std::int64_t>(0, s.total - s.done);
  // The product of bytes and milliseconds can exceed 64 bits, hence the wider type. The divisor is
  // above zero because the case moved <= 0 has already returned.
  const auto ms = static_cast<__int128>(left) * elapsed / moved;
  // Rounded up to whole seconds, so 1 ms left still reads "1 s" and "0 s" appears only when
  // nothing is left.
  return FormatRemaining(static_cast<std::int64_t>((ms + 999) / 1000));
}

}  // namespace

void TTransferWindow::Published(fs::TFileProcess& process) {
  TVisualProcess* tile = TileByTag(process.ThreadID());
  // A tile waiting for the user's choice shows the error in these same labels, so a late
  // publication must not write over them.
  if (tile == nullptr || tile->State == TVisualProcess::TileState::error_waits) return;
  const fs::FileProcessState& s = process.Shared();
  // Within one item the tile is redrawn at most every 100 ms: a report 40 ms after the last one is
  // dropped, unless it is for another item.
  const std::uint64_t now = core::ticks();
  // The publication that completes the work always shows: the tile goes
  // right after it.
  if (s.current == tile->ShownIndex && now - tile->ShownTicks < 100 && (s.scanning || s.done < s.total)) return;
  tile->ShownTicks = now;
  tile->ShownIndex = s.current;
  tile->Ring->SetMax(s.total);
  tile->Ring->SetValue(s.done);
  tile->TimeValue->SetText(RemainingTime(*tile, s, now));
  WideString name = s.published_path;
  // current can be negative before the first item, and ItemAt must not be asked then. With no name
  // at all the label keeps its earlier text.
  if (name.empty() && s.current >= 0) name = process.ItemAt(s.current).path;
  if (!name.empty()) {
    WideString fitted;
    FitTextToWidth(core::tutil::extract_file_name(name), 250, fitted);
    tile->NameLabel->SetText(FittedToHtml(fitted));
  }
  // The item in work counts as done here: at index 2 of 10 items, 10 - 2 - 1 = 7 remain. During
  // the scan the number is the count found so far and grows.
  const std::int64_t left = s.scanning ? s.item_count : std::max<std::int64_t>(0, s.item_count - s.index - 1);
  tile->ItemsValue->SetText(utf8_to_wide(std::to_string(left)));
}

void TTransferWindow::Finished(fs::TFileProcess& process) {
  const int index = IndexOf(process.ThreadID());
  if (index < 0) return;
  // Called while both lists still hold the entry, so the listener can use the index to look it up.
  if (OnProcessRemoved) OnProcessRemoved(index);
  // Tile and process go by the same index, and both lists are shortened before the layout runs, so
  // the rows below move up and change their colours.
  delete Tiles[static_cast<std::size_t>(index)];
  Tiles.erase(Tiles.begin() + index);
  fs::TFileProcess* done = Processes[static_cast<std::size_t>(index)];
  Processes.erase(Processes.begin() + index);
  // The thread is about to leave Execute; it is joined and freed from the
  // main thread's queue, never from inside its own synchronized call.
  core::dispatcher().post([done] { delete done; });
  LayoutProcessTiles(*this);
  LayoutTransferWindow(*this);
  if (Processes.empty()) {
    HideForm();
    // Tells the next StartFileProcess to open the form again with ShowForm.
    Shown = false;
  }
}

// Null when the chosen application has not set its form, so callers test the result or pass it on
// as it is.
ui::TNelvo2DForm* RunningMainForm() { return core::RunningAppId == 2 ? PlimetMainForm : SharedMainForm; }

TTransferWindow* GlobalTransferWindow() { return static_cast<TTransferWindow*>(fs::TransferWindow); }

// ---- Starting -------------------------------------------------------------------------------

fs::TFileProcess* StartFileProcess(TTransferWindow& window, fs::TYOXProcessType operation,
                                   const std::vector<fs::TAdapterFileInfo>& items, std::int64_t size,
                                   const WideString& destination, int) {
  // The order matters: the process is listed, its state filled and its tile made and wired before
  // Start at the end. The first report of the worker thus finds a complete state and a tile.
  // ThreadID must already be valid before Start, since the tile takes it as its tag.
  auto* process = new fs::TFileProcess(&window, operation, items);
  window.Processes.push_back(process);
  if (operation == fs::TYOXProcessType::ptShare) {
    // Its texts go to the contact under the user's own uid: a head without
    // them fails the receiver's sender check.
    auto session = std::make_shared<SessionRef>();
    if (uid::g_uid != nullptr) session->session.uid_a = wide_to_utf8(uid::g_uid->alias);
    // For a share the destination is the contact's id and not a folder.
    session->session.uid_b = wide_to_utf8(destination);
    process->Session = std::move(session);
  }
  fs::FileProcessState& s = process->Shared();
  s.paused = false;
  s.cancelled = false;
  s.scanning = true;
  // Before the first item the index is -1, so the number of items left comes out as item_count -
  // (-1) - 1, which is all of them.
  s.index = -1;
  s.offset = 0;
  s.remote_size = size;
  s.total = 0;
  s.done = 0;
  s.destination_root = destination;
  s.contact.clear();
  const bool peer = operation == fs::TYOXProcessType::ptShare || operation == fs::TYOXProcessType::ptReceive;
  // A folder gets a closing slash so that item names can be appended: "docs" becomes "docs/", and
  // "docs/" stays as it is. For a share the text is a contact id, which a slash would spoil, and a
  // receive keeps what it was given.
  if (!destination.empty() && !peer && destination.back() != u'/') s.destination_root.push_back(u'/');
  if (operation == fs::TYOXProcessType::ptShare) s.contact = destination;
  auto* tile = new TVisualProcess(&window, process->ThreadID());
  tile->PauseButton->OnClick = [&window](gui::Object* b) {
    if (b) TransferPauseClick(window, *b);
  };
  tile->CancelButton->OnClick = [&window](gui::Object* b) {
    if (b) TransferCancelClick(window, *b);
  };
  // The tile's choice buttons get their actions here, so this has to happen before an error can
  // bring them up.
  if (g_shared_content) g_shared_content->WireTile(*tile);
  window.Tiles.push_back(tile);
  LayoutProcessTiles(window);
  LayoutTransferWindow(window);
  if (window.Shown) {
    window.show();
  } else {
    window.ShowForm();
    window.Shown = true;
  }
  if (!window.Positioned) {
    if (ui::TNelvo2DForm* main = RunningMainForm()) {
      // Centred over the main form: a form at 100 and 1000 wide with a window of 480 gives 100 +
      // 500 - 240 = 360.
      window.set_bounds(main->left() + main->width() / 2 - window.width() / 2,
                        main->top() + main->height() / 2 - window.height() / 2, window.width(), window.height());
    }
    // Set even when no main form was found. The window is placed once, and later starts leave it
    // where the user has moved it.
    window.Positioned = true;
  }
  process->Start();
  return process;
}

// ---- Error state ----------------------------------------------------------------------------

void ShowErrorTile(TTransferWindow& window, fs::TFileProcess& process, std::uint8_t kind, const WideString& text) {
  // First tries to answer the error with a choice the user has applied to all objects. If that
  // does not cover this error, the process is paused and the tile becomes a question. Without a
  // tile nobody can be asked, so the item is skipped.
  TVisualProcess* tile = window.TileByTag(process.ThreadID());
  if (tile == nullptr) {
    process.ChooseSkip();
    return;
  }
  const std::int32_t current = static_cast<std::int32_t>(process.Shared().index);
  switch (tile->State) {
    case TVisualProcess::TileState::retry_all:
      // Automatic retries hold for the remembered item only and are limited, so a lasting error
      // cannot loop for ever. With Counter starting at 0, 32 retries run and the next error asks
      // the user.
      if (tile->RememberedIndex == current && tile->Counter < 32) {
        ++tile->Counter;
        process.ChooseTryAgain();
        return;
      }
      break;
    case TVisualProcess::TileState::overwrite_all:
      // A remembered choice is used only where this kind of error offers it. Otherwise the code
      // goes on and asks, as it does for skip below.
      if (kind & fs::feOverwrite) {
        tile->RememberedIndex = current;
        process.ChooseOverwrite();
        return;
      }
      break;
    case TVisualProcess::TileState::skip_all:
      if (kind & fs::feSkip) {
        tile->Counter = 0;
        tile->RememberedIndex = current;
        process.ChooseSkip();
        return;
      }
      break;
    default: break;
  }
  // The process stays paused until one of the choice buttons answers.
  process.SetPaused(true);
  tile->State = TVisualProcess::TileState::error_waits;
  tile->RememberedIndex = current;
  tile->Counter = 0;
  // The widths are set before the buttons are placed, because place() works out each position from
  // them.
  tile->OverwriteButton->set_width(80);
  tile->TryAgainButton->set_width(80);
  tile->SkipButton->set_width(70);
  // The running pulse has to end before Inner gets the error colour, or it would paint over it.
  // StartPulse below then takes that colour as its start.
  tile->StopPulse();
  tile->Inner->set_fill(kErrorFace);
  tile->NameLabel->SetColor(kWhite);
  tile->TimeCaption->SetColor(kWhite);
  tile->TimeCaption->SetText(u"Error:");
  WideString fitted;
  FitTextToWidth(text, 250, fitted);
  tile->TimeValue->SetColor(kWhite);
  tile->TimeValue->SetText(FittedToHtml(fitted));
  tile->TimeValue->set_x(tile->TimeCaption->x() + tile->TimeCaption->width() + 4);
  gui::TextStyle style = tile->ItemsCaption->style();
  style.color = Qt::white;
  tile->ItemsCaption->set_style(style);
  tile->ItemsCaption->set_auto_size(false);
  tile->ItemsCaption->set_word_wrap(true);
  // A fixed width of 300 makes the path wrap, and the generous height leaves room for it.
  // Afterwards the label is cut to the height the text really needs.
  tile->ItemsCaption->set_size(300, 512);
  // The failing item is the one after index, so an error at the very start, with index -1, shows
  // the path of item 0.
  tile->ItemsCaption->set_text(process.ItemAt(current + 1).path);
  // Auto size again: as high as the wrapped path needs.
  tile->ItemsCaption->set_height(std::ceil(tile->ItemsCaption->text_height()));
  tile->ItemsValue->set_visible(false);
  // Inner grows with the path but never falls below the normal 90: a caption at y 60 and 40 high
  // gives 60 + 40 + 16 = 116. Outer adds 80 below it for the check box and the buttons.
  const float inner = std::max(kTileHeight, tile->ItemsCaption->y() + tile->ItemsCaption->height() + 16);
  tile->Inner->set_height(inner);
  tile->Outer->set_height(inner + 80);
  tile->CheckBox->SetText(u"Apply this action to all objects");
  tile->CheckBox->set_y(inner + 14);
  tile->CheckBox->set_visible(true);
  tile->CheckBox->SetChecked(true);
  // Buttons are laid from right to left, and a choice the error does not offer leaves no gap. In a
  // tile 424 wide, Skip lands at 424 - 70 - 8 = 346, Try again at 258 and Overwrite at 170.
  float left = tile->Outer->width();
  auto place = [&](ui::TYOXButton* b, const WideString& colour) {
    b->set_tag(process.ThreadID());
    b->SetColor(colour);
    b->set_visible(true);
    left = left - b->width() - 8;
    b->set_position(left, tile->Outer->height() - b->height() - 8);
  };
  if (kind & fs::feSkip) place(tile->SkipButton, u"gray");
  if (kind & fs::feTryAgain) place(tile->TryAgainButton, u"green");
  if (kind & fs::feOverwrite) place(tile->OverwriteButton, u"red");
  // The hidden button also tells LayoutProcessTiles to leave this tile's colours alone, so it must
  // be hidden before the layout below.
  tile->PauseButton->set_visible(false);
  tile->StartPulse(kErrorPulse);
  LayoutTransferHeader(window);
  LayoutProcessTiles(window);
  LayoutTransferWindow(window);
}

// ---- Texts ------------------------------------------------------------------------------------

float TextWidth(const WideString& text) {
  // Measures in the default text style, so the result fits labels drawn in that style.
  const QFontMetricsF metrics(gui::make_font(gui::TextStyle{}));
  return static_cast<float>(metrics.horizontalAdvance(gui::to_qstring(text)));
}

WideString CutMiddle(const WideString& text, const std::function<bool(const WideString&)>& fits) {
  // Always puts "..." in the middle, so callers first check that the text is too long. Characters
  // go in turn from the end of the first half and the start of the second, which keeps the file
  // extension longest. With room for 7 characters, "abcdefgh" shrinks by way of "abc...efgh",
  // "abc...fgh" and "ab...fgh" to "ab...gh".
  WideString first = text.substr(0, text.size() / 2);
  WideString second = text.substr(text.size() / 2);
  bool from_first = true;
  while (!(first.empty() && second.empty()) && !fits(first + u"..." + second)) {
    // When one half is used up the other goes on giving, so the loop ends at the latest with "..."
    // alone, even if that does not fit.
    if ((from_first && !first.empty()) || second.empty()) {
      first.pop_back();
    } else {
      second.erase(0, 1);
    }
    from_first = !from_first;
  }
  return first + u"..." + second;
}

void FitTextToWidth(const WideString& text, float width, WideString& out) {
  out = text;
  if (TextWidth(text) >= width)
    out = CutMiddle(text, [width](const WideString& s) { return TextWidth(s) < width; });
  // Each "&" is doubled after the cut, so the added signs do not count towards the width.
  // FittedToHtml turns the pairs back into one.
  WideString doubled;
  for (char16_t c : out) {
    doubled.push_back(c);
    if (c == u'&') doubled.push_back(u'&');
  }
  out = doubled;
}

WideString FittedToHtml(const WideString& fitted) {
  // Angle brackets are escaped so that a file name containing them is shown as text and not read
  // as markup.
  WideString out;
  for (std::size_t i = 0; i < fitted.size(); ++i) {
    const char16_t c = fitted[i];
    if (c == u'&') {
      // A lone "&" that starts no entity shows as itself in the kit's text.
      out += u'&';
      // Skips the second sign of a pair made by FitTextToWidth: "R&&D" comes out as "R&D".
      if (i + 1 < fitted.size() && fitted[i + 1] == u'&') ++i;
    } else if (c == u'<') {
      out += u"&lt;";
    } else if (c == u'>') {
      out += u"&gt;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// ---- Layout ------------------------------------------------------------------------------------

void LayoutProcessTiles(TTransferWindow& window) {
  // Tiles are stacked with 8 between them: two of height 90 start at 80 and 178, which gives a
  // ContentHeight of 276 + 80 = 356.
  float y = kFirstTileY;
  for (std::size_t i = 0; i < window.Tiles.size(); ++i) {
    TVisualProcess* tile = window.Tiles[i];
    tile->Outer->set_y(y);
    if (tile->PauseButton->visible()) {
      fs::TFileProcess* p = window.ProcessByTag(tile->tag());
      const bool paused = p != nullptr && p->Shared().paused;
      // A paused tile's Inner is being pulsed, so only Outer gets the row colour.
      // TransferPauseClick paints Inner again on resume.
      if (!paused) tile->Inner->set_fill(RowColour(i));
      tile->Outer->set_fill(RowColour(i));
    }
    y = y + std::round(tile->Outer->height()) + 8;
  }
  window.ContentHeight = y + 80;
}

void LayoutTransferWindow(TTransferWindow& w) {
  // The corners are placed first, because the edges and the tile area are computed from them. At
  // 480 by 300 the top edge is 454 - 26 = 428 wide, the side edges are 300 - 61 - 59 = 180 high
  // and the tile area is 444 by 228.
  const float W = static_cast<float>(w.width());
  const float H = static_cast<float>(w.height());
  w.TopLeft->set_bounds(0, 0, 26, 61);
  w.TopRight->set_bounds(W - 26, 0, 26, 61);
  w.TopEdge->set_bounds(26, 0, w.TopRight->x() - w.TopLeft->width(), 61);
  w.BottomLeft->set_bounds(0, H - 59, 26, 59);
  w.BottomRight->set_bounds(W - 26, H - 59, 26, 59);
  w.BottomEdge->set_bounds(26, H - 59, w.BottomRight->x() - w.BottomLeft->width(), 59);
  w.LeftEdge->set_bounds(0, 61, 26, H - 61 - 59);
  w.RightEdge->set_bounds(W - 26, w.LeftEdge->y(), w.LeftEdge->width(), w.LeftEdge->height());
  w.CaptionLeft->set_bounds(36, 13, 268, 29);
  w.CaptionRight->set_bounds(W - 268 - 36 - 4, 13, 268, 29);
  w.CaptionMiddle->set_bounds(w.CaptionLeft->x() + 26, 13, w.CaptionRight->x() - (w.CaptionLeft->x() + 26), 29);
  w.RightHeaderButton->set_bounds(W - 34, 18, 20, 20);
  w.LeftHeaderButton->set_bounds(11, 18, 20, 20);
  w.LeftIcon->set_bounds(4, 4, 12, 12);
  w.RightIcon->set_bounds(4, 4, 12, 12);
  w.CaptionText->set_bounds(2, 0, (w.CaptionRight->x() + w.CaptionRight->width()) - w.CaptionLeft->x() - 2,
                            w.CaptionLeft->height());
  w.CaptionText->set_text(w.Caption);
  // CaptionText lies in CaptionLeft but runs on across the other caption pieces. At a width of 480
  // CaptionRight begins at 172, inside CaptionLeft, and would cover the text without this.
  w.CaptionLeft->bring_to_front();
  w.TileContainer->set_bounds(16, 55, (w.TopRight->x() - 16 + 6), (w.BottomLeft->y() - 55 + 42));
}

void LayoutTransferHeader(TTransferWindow& w) {
  const float bar = w.HeaderBar->width();
  w.PauseAllButton->set_position(bar - w.PauseAllButton->width(), 0);
  w.HeaderPiece->set_bounds(0, 0, bar, w.HeaderBar->height());
}

// ---- The tile's own buttons ----------------------------------------------------------------------

void SendShareText(fs::TFileProcess& process, const ByteString& verb) {
  // Does nothing for a process without a session, such as a plain copy, or when no uid exists. The
  // verb brings its own leading "|", since none is added here.
  if (uid::g_uid == nullptr || !process.Session) return;
  uid::g_uid->send_to_contact(wide_to_utf8(process.Shared().contact), "share|" + process.Session->AsText() + verb);
}

void TransferPauseClick(TTransferWindow& window, gui::Object& button) {
  fs::TFileProcess* p = window.ProcessByTag(button.tag());
  TVisualProcess* tile = window.TileByTag(button.tag());
  if (p == nullptr || tile == nullptr) return;
  // The new state is the opposite of the process's own flag, not of the button's picture, so the
  // pause-all loop can use this function as a click.
  const bool paused = !p->Shared().paused;
  p->SetPaused(paused);
  // The rate behind the time left is measured afresh once the work goes on.
  tile->RateDone = -1;
  const auto op = p->Operation();
  if (op == fs::TYOXProcessType::ptShare || op == fs::TYOXProcessType::ptReceive) {
    // The peer is told as well, so that both ends of a transfer stop and go on together.
    SendShareText(*p, paused ? "|pause|true" : "|pause|false");
  }
  const int index = window.IndexOf(button.tag());
  const QColor row = RowColour(static_cast<std::size_t>(std::max(0, index)));
  if (paused) {
    tile->PauseButton->SetImage(u"copy_control_play_blue");
    tile->PauseButton->SetHoverImage(u"copy_control_play_black");
    tile->PauseButton->SetHint(4, u"Restart process");
    // Inner takes the row colour from Outer before the pulse starts, as StartPulse begins from
    // Inner's fill.
    tile->Inner->set_fill(tile->Outer->fill());
    tile->StartPulse(kPausedPulse);
  } else {
    tile->PauseButton->SetImage(u"copy_control_pause_gray");
    tile->PauseButton->SetHoverImage(u"copy_control_pause_blue");
    tile->PauseButton->SetHint(4, u"Pause process");
    // Stopped before the row colours are set, or the animation would go on changing Inner's fill.
    tile->StopPulse();
    tile->Outer->set_fill(row);
    tile->Inner->set_fill(row);
  }
  // Recounted after each click, because one resumed process is enough to turn the header button
  // back to pause. An empty list does not count as all paused.
  bool all = !window.Processes.empty();
  for (fs::TFileProcess* q : window.Processes) all = all && q->Shared().paused;
  if (all) {
    window.PauseAllButton->SetImage(u"copy_control_play_blue");
    window.PauseAllButton->SetHoverImage(u"copy_control_play_black");
    window.PauseAllButton->SetHint(1, u"Restart all processes");
    window.AllPaused = true;
  } else {
    window.PauseAllButton->SetImage(u"copy_control_pause_gray");
    window.PauseAllButton->SetHoverImage(u"copy_control_pause_blue");
    window.PauseAllButton->SetHint(1, u"Pause all processes");
    window.AllPaused = false;
  }
}

void TransferCancelClick(TTransferWindow& window, gui::Object& button) {
  const int index = window.IndexOf(button.tag());
  TVisualProcess* tile = window.TileByTag(button.tag());
  if (index < 0 || tile == nullptr) return;
  // Both buttons are switched off so that a second click cannot send the cancel text again while
  // the process winds down. The tile stays until Finished removes it.
  tile->PauseButton->set_enabled(false);
  tile->CancelButton->set_enabled(false);
  CancelFileProcess(window, index);
}

void CancelFileProcess(TTransferWindow& window, int index) {
  if (index < 0 || index >= static_cast<int>(window.Processes.size())) return;
  fs::TFileProcess* p = window.Processes[static_cast<std::size_t>(index)];
  const auto op = p->Operation();
  // The peer of a share or receive is told before the process itself is stopped. The process
  // remains listed here, and Finished takes it out.
  if (op == fs::TYOXProcessType::ptShare || op == fs::TYOXProcessType::ptReceive) SendShareText(*p, "|cancel|true");
  p->Cancel();
}

// ---- The unit -------------------------------------------------------------------------------------

void progress_unit_initialize() {
  if (g_shared_content == nullptr) g_shared_content = new TYOXSharedContent(nullptr);
  fs::set_file_process_starter([](void* w, fs::TYOXProcessType kind, const std::vector<fs::TAdapterFileInfo>& items,
                                  std::int64_t size, int last_index, const WideString& destination) {
    // A null window means the global one. The pointer comes without a type, so a caller must pass
    // exactly a TTransferWindow pointer for this cast to hold.
    auto* window = w != nullptr ? static_cast<TTransferWindow*>(w) : GlobalTransferWindow();
    // Without a transfer window (this program makes none) there is nowhere
    // to show the operation: nothing starts.
    if (window != nullptr) StartFileProcess(*window, kind, items, size, destination, last_index);
  });
  // A server's host key seen for the first time is trusted only when the
  // user says so; with no box to ask, the key is refused.
  fs::set_host_key_confirm([](const WideString& host, const WideString& fingerprint) {
    if (ui::InfoBoxManager == nullptr) return false;
    const WideString message = u"The server <b>" + host + u"</b> is not known yet. Its host key has the fingerprint " +
                               fingerprint + u". Trust this key and connect?";
    // Only the answer 0, the first caption "Yes", accepts the key. Any other result refuses it.
    return ui::InfoBoxManager->Ask(RunningMainForm(), ui::kConfirmationBox, message, u"Yes,No", 0) == 0;
  });
  fs::tfs_remote_adapter::on_location_online = [](const WideString& location_id) {
    if (g_shared_content != nullptr) g_shared_content->SetLocationOnline(0, location_id);
  };
}

void progress_unit_finalize() {
  // The callbacks are taken out before the shared content is deleted, so no late call can reach
  // it. The pointer is cleared afterwards, which lets a new initialize build a fresh one.
  fs::set_file_process_starter(nullptr);
  fs::set_host_key_confirm(nullptr);
  fs::tfs_remote_adapter::on_location_online = nullptr;
  delete g_shared_content;
  g_shared_content = nullptr;
}

}  // namespace nelvo::progress
