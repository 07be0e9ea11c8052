// The transfer window's part of file operations (unit FMX.Progress): the
// progress tile TVisualProcess of each running TFileProcess, the starter of
// file operations, the stacking of tiles, the window's frame layout, the
// fitting of a text into a width and the tile's own pause and cancel buttons.
//
// TTransferWindow is the kit form with exactly the members these routines
// rely on; the suite applications make the real one (their class derives
// from it or carries the same members). It also answers its workers as their
// FileProcessHost.
//
// Invariants:
//  1. Processes and Tiles are parallel lists: entry i of both belongs to one
//     operation, and a tile's tag (and every button's on it) is its
//     process's ThreadID.
//  2. Everything here runs on the main thread; workers reach it only through
//     their synchronized calls.
//  3. A finished process leaves both lists at once; its object is freed by a
//     posted call once its thread has ended.
#pragma once

#include <QColor>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "fs/file_process.h"
#include "ui/button.h"
#include "ui/control.h"
#include "ui/label.h"
#include "ui/progress.h"
#include "ui/window.h"

namespace nelvo::progress {

namespace gui = platform::gui;

class TTransferWindow;

// Shown instead of the ring until a received share is accepted; owns one
// object, freed with it. Nothing in this unit makes one.
class TPreviewElement : public gui::Layout {
 public:
  explicit TPreviewElement(gui::Object* owner = nullptr) : gui::Layout(owner) {}
  ~TPreviewElement() override;
  std::unique_ptr<gui::Object> Owned;
};

// Tile colours.
inline const QColor kRowOdd = QColor::fromRgba(0xFFFFFFFF);
inline const QColor kRowEven = QColor::fromRgba(0xFFF5F5F5);
inline const QColor kErrorFace = QColor::fromRgba(0xFFF7585C);
inline const QColor kErrorPulse = QColor::fromRgba(0xFFFFC0CB);
inline const QColor kPausedPulse = QColor::fromRgba(0xFFF0E68C);
inline const QColor kItemsCaptionColour = QColor::fromRgba(0xFFA5A5A5);
QColor RowColour(std::size_t index);
// A time left as a person reads it: "42 s", "3 min 5 s", "2 h 10 min".
WideString FormatRemaining(std::int64_t seconds);

class TVisualProcess : public ui::TNelvo2DControl {
 public:
  // Builds the parts inside the window's tile container; `tag` is the
  // process's ThreadID.
  TVisualProcess(TTransferWindow* owner, std::int64_t tag);
  ~TVisualProcess() override;

  gui::Rectangle* Outer = nullptr;
  gui::Rectangle* Inner = nullptr;  // the coloured face
  ui::TYOXRoundProgressBar* Ring = nullptr;
  TPreviewElement* Preview = nullptr;
  ui::TYOXAdvancedButton* PauseButton = nullptr;
  ui::TYOXAdvancedButton* CancelButton = nullptr;
  ui::TYOXLabel* NameLabel = nullptr;
  ui::TYOXLabel* TimeCaption = nullptr;
  ui::TYOXLabel* TimeValue = nullptr;
  ui::TYOXLabel* ItemsValue = nullptr;
  gui::Label* ItemsCaption = nullptr;
  ui::TYOXCheckBox* CheckBox = nullptr;
  ui::TYOXButton* AcceptButton = nullptr;
  ui::TYOXButton* OverwriteButton = nullptr;
  ui::TYOXButton* TryAgainButton = nullptr;
  ui::TYOXButton* SkipButton = nullptr;
  ui::TYOXButton* CancelChoiceButton = nullptr;
  // What the tile does with the process's next error:
  //   running --error--> error_waits --Try again / Overwrite / Skip--> running
  //   error_waits --the same with "for all" checked--> retry_all, overwrite_all or skip_all
  // The three "for all" states answer the errors they can on their own
  // (retry_all only for the same item, at most 32 times) and fall back to
  // error_waits for any other.
  enum class TileState : std::uint8_t { running, error_waits, retry_all, overwrite_all, skip_all };
  TileState State = TileState::running;
  std::int32_t RememberedIndex = -1;
  std::int32_t Counter = 0;
  // The last publication shown (ticks, item): a tile is redrawn at most every
  // 100 ms while its item stays the same.
  std::uint64_t ShownTicks = 0;
  std::int64_t ShownIndex = -2;
  // Where the rate behind "Time remaining:" is measured from (ticks, bytes
  // done); RateDone -1 until the copying starts, and again after a pause,
  // so that waiting never counts as slow work.
  std::uint64_t RateTicks = 0;
  std::int64_t RateDone = -1;
  gui::ColorAnimation* ColourAnimation = nullptr;
  gui::FloatAnimation* OpacityAnimation = nullptr;

  // Pulses the face from its colour towards `target` and back until stopped.
  void StartPulse(QColor target);
  void StopPulse();

 private:
  bool m_pulsing = false;
};

class TTransferWindow : public ui::TNelvo2DForm, public fs::FileProcessHost {
 public:
  explicit TTransferWindow(gui::Object* owner = nullptr);
  ~TTransferWindow() override;

  std::vector<fs::TFileProcess*> Processes;  // owned; freed after their Finish
  std::vector<TVisualProcess*> Tiles;
  gui::Layout* TileContainer = nullptr;
  ui::TYOXAdvancedButton* PauseAllButton = nullptr;
  bool AllPaused = false;
  std::function<void(int index)> OnProcessRemoved;
  bool Shown = false;
  bool Positioned = false;
  float ContentHeight = 0;
  WideString Caption = u"File transfers";
  // Frame and header pieces placed by LayoutTransferWindow and LayoutTransferHeader.
  gui::Rectangle* Background = nullptr;
  gui::Control* TopLeft = nullptr;
  gui::Control* TopRight = nullptr;
  gui::Control* TopEdge = nullptr;
  gui::Control* BottomLeft = nullptr;
  gui::Control* BottomRight = nullptr;
  gui::Control* BottomEdge = nullptr;
  gui::Control* LeftEdge = nullptr;
  gui::Control* RightEdge = nullptr;
  gui::Control* CaptionLeft = nullptr;
  gui::Control* CaptionMiddle = nullptr;
  gui::Control* CaptionRight = nullptr;
  gui::Control* RightHeaderButton = nullptr;
  gui::Control* LeftHeaderButton = nullptr;
  gui::Control* LeftIcon = nullptr;
  gui::Control* RightIcon = nullptr;
  gui::Label* CaptionText = nullptr;
  gui::Layout* HeaderBar = nullptr;
  gui::Control* HeaderPiece = nullptr;

  // Index of the process with this ThreadID; -1 when none.
  int IndexOf(std::int64_t thread_id) const;
  fs::TFileProcess* ProcessByTag(std::int64_t thread_id) const;
  TVisualProcess* TileByTag(std::int64_t thread_id) const;

  // FileProcessHost.
  void ShowErrorTile(fs::TFileProcess& process, std::uint8_t kind, const WideString& text) override;
  void Published(fs::TFileProcess& process) override;
  int ProcessIndex(const fs::TFileProcess& process) const override;
  void Finished(fs::TFileProcess& process) override;
};

// The suite applications' two main windows over which the transfer window
// is centred (the Plimet application's when the running application id is
// 2, the shared one otherwise); not owned, nullptr when there is none.
extern ui::TNelvo2DForm* PlimetMainForm;
extern ui::TNelvo2DForm* SharedMainForm;
ui::TNelvo2DForm* RunningMainForm();

// The window StartFileProcess uses when the kit hands it none (fs::TransferWindow).
TTransferWindow* GlobalTransferWindow();

// Starts an operation: the worker, its tile, and the window shown.
fs::TFileProcess* StartFileProcess(TTransferWindow& window, fs::TYOXProcessType operation,
                                   const std::vector<fs::TAdapterFileInfo>& items, std::int64_t size,
                                   const WideString& destination, int last_index);

// The error state of a tile (the worker's ShowError on the main thread).
void ShowErrorTile(TTransferWindow& window, fs::TFileProcess& process, std::uint8_t kind, const WideString& text);

// The text unchanged when it fits `width`, else its beginning and end with
// "..." between; every "&" doubled.
void FitTextToWidth(const WideString& text, float width, WideString& out);
// The width a label with the window's style gives `text`.
float TextWidth(const WideString& text);
// `text` cut in its middle to "first...second": one character at a time,
// by turns from the end of its first half and the start of its second (from
// the other once one is used up), until `fits` takes the result or both
// halves are gone.
WideString CutMiddle(const WideString& text, const std::function<bool(const WideString&)>& fits);
// A fitted text ("&&" for "&") as the kit's HTML labels take it.
WideString FittedToHtml(const WideString& fitted);

void LayoutProcessTiles(TTransferWindow& window);
void LayoutTransferWindow(TTransferWindow& window);
void LayoutTransferHeader(TTransferWindow& window);
void TransferPauseClick(TTransferWindow& window, gui::Object& button);
void TransferCancelClick(TTransferWindow& window, gui::Object& button);
void CancelFileProcess(TTransferWindow& window, int index);
// The share text verb for a process's contact ("share|<session>" + verb).
void SendShareText(fs::TFileProcess& process, const ByteString& verb);

// The unit's start and end: the starter behind fs::StartFileProcess and the
// shared-content object.
void progress_unit_initialize();
void progress_unit_finalize();

}  // namespace nelvo::progress
