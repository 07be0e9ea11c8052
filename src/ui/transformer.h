// TYOXTransformer: the kit's multi-purpose input control.
//
// One class whose Kind makes it a single-line text field (1), a drop-down
// list (2), a search box (3, large 4), a path bar with drop-down menus (5),
// a scrollable panel (6), a multi-line text field (7) or a collapsible panel
// (8). SetKind frees every part of the previous kind and builds the parts the
// new kind needs; nothing is built before the first SetKind.
//
// Units: transformer.cpp (construction, kinds and parts, frames, theme,
// height animation, destruction), transformer_text.cpp (the edit box: edit or
// memo, display label, placeholder, password mode, timed messages, keys),
// transformer_list.cpp (list rows, content surface, scrolling, collapsible
// panel, pointer handling), transformer_path.cpp (path bar, crumbs, menus,
// shortcuts).
//
// Invariants:
//  - every part is owned by the control and freed exactly once, by ResetParts
//    or by the destructor; every reference to a freed part is cleared;
//  - HeightTimer exists only while a height animation runs, and is in the
//    kit's HeightAnimationQueue at most once (while UseAnimationQueue); only
//    the timer at the head of the queue moves its control;
//  - Theme 0 means the "black" skins and 1 the "white" skins (the other way
//    round from the check box);
//  - Open is true while a list is open (kinds 2..5) or kind 8 is expanded.
#pragma once

#include <QColor>
#include <QTextDocument>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/i18n.h"
#include "core/types.h"
#include "platform/gui/animation.h"
#include "platform/gui/form.h"
#include "platform/gui/timer.h"
#include "ui/control.h"
#include "ui/seams.h"

class QAction;
class QLineEdit;
class QPlainTextEdit;
class QTextDocument;

namespace nelvo::ui {

class TYOXAdvancedButton;
class TYOXBevel;
class TYOXBleak;
class TYOXScrollBar;
class TYOXTransformer;

// The kind byte; 0 means no kind yet.
using TTransformerKind = std::uint8_t;
namespace transformer_kind {
inline constexpr TTransformerKind None = 0;
inline constexpr TTransformerKind Edit = 1;
inline constexpr TTransformerKind DropDown = 2;
inline constexpr TTransformerKind Search = 3;
inline constexpr TTransformerKind LargeSearch = 4;
inline constexpr TTransformerKind PathBar = 5;
inline constexpr TTransformerKind Panel = 6;
inline constexpr TTransformerKind Memo = 7;
inline constexpr TTransformerKind Collapsible = 8;
}  // namespace transformer_kind

enum class TTransformerPart : std::uint16_t {
  Frame = 1u << 0,
  BottomGlow = 1u << 1,
  ListGlow = 1u << 2,
  Shadow = 1u << 3,
  SliderFrame = 1u << 4,
  Surface = 1u << 5,
  PathStrip = 1u << 6,
  EditBox = 1u << 7,
  ScrollBar = 1u << 8,
  NoHandCursor = 1u << 9,
};

// A set of TTransformerPart; SetKind's kind table is its only source.
struct TTransformerParts {
  std::uint16_t Bits = 0;
  bool Has(TTransformerPart p) const { return (Bits & static_cast<std::uint16_t>(p)) != 0; }
  void Include(TTransformerPart p) { Bits = static_cast<std::uint16_t>(Bits | static_cast<std::uint16_t>(p)); }
  bool Empty() const { return Bits == 0; }
  void Clear() { Bits = 0; }
};

using TStringList = std::vector<WideString>;

// The single-line edit of the edit box: a real line edit kept over this node
// (see gui::Embedded). The text field's handlers hang off the callbacks.
class FieldEdit : public gui::Embedded {
 public:
  // Key events: `key` is the 16-bit key code (13 for Enter) and may be
  // changed by a handler.
  using KeyEvent = std::function<void(gui::Object* Sender, std::uint16_t& Key, char16_t KeyChar,
                                      Qt::KeyboardModifiers Shift)>;

  explicit FieldEdit(gui::Object* owner = nullptr);
  ~FieldEdit() override;

  WideString text() const;
  // Raises no change event (as the platform's programmatic text set does
  // raise it, the caller decides: see TYOXTransformer::SetText).
  void set_text(const WideString& text);
  bool password() const;
  void set_password(bool on);
  void set_font(const QString& family, float pixel_size);
  void set_caret_colour(QColor c);
  // Gives the line edit the platform focus.
  void focus();
  bool has_focus() const;
  QLineEdit* line_edit() const;

  std::function<void(gui::Object* Sender)> on_enter;
  std::function<void(gui::Object* Sender)> on_exit;
  std::function<void(gui::Object* Sender)> on_change;
  KeyEvent on_key_down;
  KeyEvent on_key_up;
};

// The multi-line edit of kind 7: a real plain-text edit, its own scroll bars
// hidden, word wrap on, all selected on entry.
class FieldMemo : public gui::Embedded {
 public:
  using KeyEvent = FieldEdit::KeyEvent;

  explicit FieldMemo(gui::Object* owner = nullptr);
  ~FieldMemo() override;

  WideString text() const;
  void set_text(const WideString& text);
  void set_caret_colour(QColor c);
  void focus();
  bool has_focus() const;
  QPlainTextEdit* text_edit() const;

  std::function<void(gui::Object* Sender)> on_enter;
  std::function<void(gui::Object* Sender)> on_exit;
  std::function<void(gui::Object* Sender)> on_change;
  KeyEvent on_key_down;
  KeyEvent on_key_up;
};

// One row of an open list. The row's tag holds its y within the surface (set
// by the row layout); the stripe parity is read from it.
class TTransformerItemSelector : public gui::Rectangle {
 public:
  explicit TTransformerItemSelector(gui::Object* AOwner = nullptr);

  void SetText(const WideString& text);
  WideString GetText() const;

  gui::Label* Caption = nullptr;
  std::function<void(gui::Object* Sender)> OnRowClick;
  std::int32_t Index = 0;

 protected:
  void resized() override;

 private:
  void restore_stripe();
};

// The list or content surface: a rectangle that paints the control's fade
// band over its own fill (under its children).
class TTransformerSurface : public gui::Rectangle {
 public:
  explicit TTransformerSurface(gui::Object* AOwner = nullptr) : gui::Rectangle(AOwner) {}
  void paint(QPainter& painter) override;
  std::function<void(gui::Control& Sender, QPainter& painter)> OnPaintBand;
};

// A rich-text document that loads nothing: every picture, style sheet or
// address its markup names is answered with nothing, local or remote. Every
// view of outside markup lays it out in one of these.
std::unique_ptr<QTextDocument> MakeOfflineDocument();

// Markup content for a panel's surface: Qt's rich text, drawn from its
// vertical offset. No scripts exist in it and nothing is loaded: pictures and
// style sheets named by the markup stay empty, local or remote.
class TContentView : public gui::Control, public KitScrollOffsetSeam {
 public:
  explicit TContentView(gui::Object* AOwner = nullptr);
  ~TContentView() override;
  void SetHtml(const WideString& html);
  WideString GetPlainText() const;
  // The document's height at the current width.
  float DocumentHeight() const;
  std::int32_t VerticalOffset() const { return m_offset; }
  void SetVerticalOffset(std::int32_t offset) override;
  void paint(QPainter& painter) override;

 protected:
  void resized() override;

 private:
  std::unique_ptr<QTextDocument> m_document;
  std::int32_t m_offset = 0;
};

// --- Path bar and its menus: element classes ---

// One crumb of the path bar, or one entry of its menus.
class TGenericPathItem {
 public:
  gui::Label* Caption = nullptr;        // tag string: the key; tag: the index
  gui::Label* ShortcutLabel = nullptr;  // entries only
  WideString SubItems;                  // "/"-separated entries under it
  gui::Layout* ArrowArea = nullptr;     // crumbs only
  gui::Image* Arrow = nullptr;          // crumbs: turning arrow; entries: indicator
  gui::BitmapAnimation* ArrowHover = nullptr;
  gui::FloatAnimation* ArrowTurn = nullptr;
};

// The separator drawn between two consecutive menu entries.
class TGenericPathElements {
 public:
  gui::Image* Top = nullptr;
  gui::Image* Left = nullptr;
  gui::Image* Divider = nullptr;
  gui::Image* Right = nullptr;
  gui::Image* Bottom = nullptr;
};

// One keyboard shortcut of a menu entry.
class TActionInfo {
 public:
  TActionInfo();
  ~TActionInfo();
  std::unique_ptr<QAction> Action;
  WideString CrumbKey;
  WideString EntryCaption;
  WideString SubEntryCaption;
};

// --- end of the path bar's element classes ---

class TYOXTransformer : public TNelvo2DControl, public KitTransformerSeam, public core::ii18n {
 public:
  using TNotifyEvent = std::function<void(gui::Object* Sender)>;
  using TFillListEvent = std::function<void(std::unique_ptr<TStringList>& Items)>;
  using TNavigateEvent = std::function<void(std::uint32_t Context, const WideString& Path)>;
  using TQueryCrumbEvent =
      std::function<void(const WideString& PathSoFar, const WideString& Crumb, bool& Flag, WideString& SubItems)>;
  using TQueryEntryEvent = std::function<void(const WideString& PathSoFar, const WideString& CrumbKey,
                                              WideString& Entry, bool& Visible, WideString& SubItems)>;
  using TQuerySubEntryEvent = std::function<void(const WideString& PathSoFar, const WideString& CrumbKey,
                                                 const WideString& EntryKey, const WideString& SubEntry,
                                                 bool& Visible)>;
  using TEnterKeyEvent = std::function<void(gui::Object* Sender, std::uint16_t& Key)>;
  using TKeyEvent = FieldEdit::KeyEvent;
  using TMouseEvent = std::function<void(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift,
                                         float X, float Y)>;

  // Indexes into the piece arrays, in the order of the skin tables.
  enum FramePiece { FrTopLeft, FrTopRight, FrBottomLeft, FrBottomRight, FrTop, FrBottom, FrMiddle, FrCount };
  enum ShadowPiece {
    ShTopLeft,
    ShTopRight,
    ShTopLeftHalf,
    ShTopRightHalf,
    ShTopMiddle,
    ShLeft,
    ShRight,
    ShBottomLeft,
    ShBottomRight,
    ShBottomMiddle,
    ShCount
  };
  enum SliderPiece {
    SlTopLeft,
    SlTopRight,
    SlBottomLeft,
    SlBottomRight,
    SlTop,
    SlBottom,
    SlLeft,
    SlRight,
    SlMiddle,
    SlCount
  };

  explicit TYOXTransformer(gui::Object* AOwner = nullptr);
  ~TYOXTransformer() override;

  // --- Control (transformer.cpp) ---
  void SetKind(TTransformerKind kind);
  // 0 "black" skins, 1 "white" skins.
  void SetTheme(std::uint8_t theme) override;
  void AnimateHeight(std::int32_t height);
  // The resize handler; also run after every rebuild.
  void LayoutParts(gui::Object* Sender);

  // --- Text field (transformer_text.cpp) ---
  void SetText(const WideString& text);
  WideString GetText() const;
  std::int32_t GetInteger() const;
  void SetPlaceholder(const WideString& text);
  void SetPassword(bool on);
  void ShowTimedMessage(const WideString& message, std::uint32_t ms, std::uint32_t colour);
  void HandleFocusEnter(gui::Object* Sender) override;
  // The field stops editing (the edit's and memo's exit handler, and the
  // focus manager's when the kit focus moves away).
  void LeaveField(gui::Object* Sender);

  // --- List and surface (transformer_list.cpp) ---
  void ToggleList(gui::Object* Sender);
  void Expand();
  void Collapse();
  void ScrollContent(gui::Object* Sender, std::int32_t& position);
  virtual void HandleMouseWheel(gui::Object* Sender, Qt::KeyboardModifiers Shift, int WheelDelta, bool& Handled);
  virtual void HandleSurfaceMouseDown(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift,
                                      float X, float Y);
  virtual void HandleSurfaceMouseUp(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift,
                                    float X, float Y);
  virtual void HandleSurfaceMouseMove(gui::Object* Sender, Qt::KeyboardModifiers Shift, float X, float Y);

  // --- KitTransformerSeam ---
  std::uint8_t TransformerKind() const override { return Kind; }
  void LeaveField() override { LeaveField(this); }
  void RaiseMessageEnd(gui::Object* sender) override;
  void HidePlaceholder() override;

  // --- ii18n: nothing to translate ---
  void language_changed(std::uint16_t) override {}
  std::uint32_t get_label() override { return 0; }
  void set_label(std::uint32_t) override {}

  // Fields, in the order the control keeps them.
  std::uint32_t Context = 0;
  float TargetHeight = 0;
  float DragAnchor = 0;
  float RowHeight = 0;
  gui::Timer* HeightTimer = nullptr;
  TFillListEvent OnFillList;
  std::unique_ptr<TStringList> Items;
  bool Pressed = false;
  bool Open = false;
  bool Interactive = true;
  bool PasswordMode = false;
  TTransformerParts Parts;
  TTransformerKind Kind = transformer_kind::None;
  TYOXBleak* BottomGlow = nullptr;
  TYOXBleak* ListGlow = nullptr;
  TYOXBevel* Bevel = nullptr;
  std::int32_t FadeDepth = 0;
  std::int32_t VisibleRows = 6;
  std::int32_t ScrollOffset = 0;
  std::int32_t ExpandedHeight = 2;
  std::uint32_t SurfaceColour = 0xFF000000;
  TYOXScrollBar* ScrollBar = nullptr;
  TNotifyEvent OnReset;
  TNotifyEvent OnReloadClick;
  TNotifyEvent OnLeadingButtonClick;
  std::optional<std::vector<TTransformerItemSelector*>> Rows;
  TYOXAdvancedButton* LeadingButton = nullptr;
  TYOXAdvancedButton* ReloadButton = nullptr;
  TYOXAdvancedButton* ArrowButton = nullptr;
  TYOXAdvancedButton* EyeButton = nullptr;
  bool WithLeadingButton = false;
  bool WithReloadButton = false;
  bool WithArrowButton = false;
  bool WithEyeButton = false;
  gui::Label* Placeholder = nullptr;
  gui::Label* DisplayLabel = nullptr;
  FieldEdit* Edit = nullptr;
  FieldMemo* Memo = nullptr;
  TTransformerSurface* Surface = nullptr;
  gui::Rectangle* PathStrip = nullptr;
  gui::Rectangle* EditBox = nullptr;
  std::array<gui::Image*, FrCount> FramePieces{};
  std::array<gui::Image*, ShCount> ShadowPieces{};
  std::array<gui::Image*, SlCount> SliderPieces{};
  TNotifyEvent OnChange;
  TNotifyEvent OnMessageEnd;
  TNotifyEvent OnLeave;
  TNavigateEvent OnNavigate;
  TQueryCrumbEvent OnQueryCrumb;
  TQueryEntryEvent OnQueryEntry;
  TQuerySubEntryEvent OnQuerySubEntry;
  std::uint8_t Theme = 1;
  bool UseAnimationQueue = true;
  TEnterKeyEvent OnEnterKey;
  // The control's own key and mouse events, passed through by the parts.
  TKeyEvent OnKeyDown;
  TKeyEvent OnKeyUp;
  TMouseEvent OnMouseDown;
  TMouseEvent OnMouseUp;

  // --- Path bar and its menus ---
  // Fields (transformer_path.cpp builds and frees them with the path strip).
  gui::Layout* CrumbStrip = nullptr;
  std::vector<std::unique_ptr<TGenericPathItem>> Crumbs;
  std::vector<std::unique_ptr<TActionInfo>> Shortcuts;
  WideString PathText;
  std::int32_t CurrentCrumb = -1;
  std::int32_t CurrentEntry = -1;
  std::int32_t CurrentSubEntry = -1;
  std::int32_t ChosenCrumb = -1;
  std::int32_t ChosenEntry = -1;
  std::int32_t ChosenSubEntry = -1;
  bool MenuOpen = false;
  WideString NavigatePath;
  gui::Timer* NavigateTimer = nullptr;  // made by the constructor, lives with the control
  gui::FloatAnimation* StripScroll = nullptr;
  gui::Image* ScrollBackIcon = nullptr;
  gui::Image* ScrollForwardIcon = nullptr;
  gui::BitmapAnimation* ScrollBackHover = nullptr;
  gui::BitmapAnimation* ScrollForwardHover = nullptr;
  bool ScrollBackToggle = false;
  bool ScrollForwardToggle = false;
  gui::Image* CrumbHighlight = nullptr;
  gui::Image* HighlightLeftEdge = nullptr;
  gui::Image* HighlightRightEdge = nullptr;
  gui::FloatAnimation* HighlightFade = nullptr;
  gui::Label* HighlightCaption = nullptr;
  gui::Layout* Menu = nullptr;
  gui::Layout* SubMenu = nullptr;
  gui::Layout* EntryHighlight = nullptr;
  std::array<gui::Image*, 3> EntryHighlightPieces{};  // left, right, centre
  gui::Image* SubMenuIndicator = nullptr;
  gui::FloatAnimation* EntryHighlightFade = nullptr;
  gui::Layout* SubEntryHighlight = nullptr;
  std::array<gui::Image*, 3> SubEntryHighlightPieces{};  // left, right, centre
  gui::FloatAnimation* SubEntryHighlightFade = nullptr;
  // Up left, up right, up centre, down left, down right, down centre.
  std::array<gui::Image*, 6> MenuFrame{};
  std::array<gui::Image*, 6> SubMenuFrame{};
  std::vector<std::unique_ptr<TGenericPathItem>> Entries;
  std::vector<std::unique_ptr<TGenericPathElements>> EntrySeparators;
  std::vector<std::unique_ptr<TGenericPathItem>> SubEntries;
  std::vector<std::unique_ptr<TGenericPathElements>> SubEntrySeparators;
  gui::Timer* MenuCloseTimer = nullptr;
  // The platform's display form of a shortcut text (unchanged when the
  // platform does not read the text as a shortcut).
  std::function<WideString(const WideString&)> MenuService;
  gui::FloatAnimation* EntryFlash = nullptr;
  // The chosen entry's path, fixed when it is chosen and reported when its
  // flash ends.
  WideString ChosenPath;
  // In KitComponents while MenuCloseTimer exists, so that the kit's
  // StopAllAnimations stops that timer.
  std::unique_ptr<KitAnimatedSeam> MenuTimerSeam;

  // Operations.
  void SetPath(const WideString& text);
  void FitText(const WideString& text, float max_width, WideString& result);
  void CrumbClick(gui::Object* Sender);
  void ExecuteShortcut(QAction* Sender);
  void PlaceStripAndMenu();
  void ScrollIconHoverFinished(gui::Object* Sender);
  void StripScrollProgress(gui::Object* Sender);
  void ClearCrumbs();
  void SelectCrumb(gui::Label* caption);
  void HoverCrumbArrow(gui::Object* Sender);
  void OpenCrumbMenu(gui::Object* Sender);
  void BuildMenu(gui::Label* caption);
  void MenuEntryEnter(gui::Label* caption);
  void SubMenuEntryEnter(gui::Label* caption);
  void MenuEntryClick(gui::Label* caption);
  void SubMenuEntryClick(gui::Label* caption);
  void KeepMenuOpen(gui::Object* Sender);
  void CheckMenuHover(gui::Object* Sender);
  void EntryFlashFinished(gui::Object* Sender);
  // The NavigateTimer's tick: stops it and raises OnNavigate.
  void NavigateTimerTick(gui::Object* Sender);
  // SetKind(5), step 5: the path strip with its crumb strip, scroll icons and
  // the menu pieces; then the reload and leading buttons when asked for.
  void BuildPathStrip();
  void BuildPathButtons();
  // ResetParts and the destructor: frees every path-bar part and menu piece,
  // the crumbs, menu lists, shortcuts and MenuCloseTimer, and clears their
  // references (NavigateTimer stays). Runs before the other parts are freed.
  void ResetPathParts();
  // LayoutParts, after the edit box: the leading button, the path strip.
  void LayoutPathStrip();

 private:
  // transformer_path.cpp
  TGenericPathItem* CrumbAt(std::int32_t index) const;
  void RegisterShortcuts();
  void HighlightCrumb(gui::Label& caption);
  void ClearMenu();
  void ClearSubMenu();
  // Fills a menu with the visible entries of `items` and sizes it; `query`
  // says whether an entry shows (and may rename it or give its sub-items).
  float FillMenu(gui::Layout& menu, const WideString& items, bool sub_menu,
                 const std::function<bool(WideString& entry, WideString& sub_items)>& query);
  void PlaceHighlight(gui::Layout& highlight, const std::array<gui::Image*, 3>& pieces, const gui::Label& caption);
  void ChooseEntry(gui::Layout& highlight, TGenericPathItem& item);
  WideString ChosenKeys() const;
  bool PointerInMenus() const;
  // End of HighlightFade or SubEntryHighlightFade; a fade-out closes all.
  void HighlightFadeFinished();

 public:
  // --- end of the path bar and its menus ---

 private:
  // transformer.cpp
  void ResetParts();
  void FreeParts();
  void BuildFrame();
  void BuildShadow();
  void BuildSliderFrame();
  void BuildScrollBar();
  void LayoutFrame();
  void LayoutShadow();
  void LayoutSliderFrame();
  void LayoutScrollBar();
  void StartHeightAnimation();
  void HeightTick();
  void FreeHeightTimer();

  // transformer_text.cpp
  void BuildEditBox();
  void BuildEditButtons();
  void LayoutEditBox();
  void FreeEditParts();
  void TextChanged(gui::Object* Sender);
  void EditKeyUp(gui::Object* Sender, std::uint16_t& Key, char16_t KeyChar, Qt::KeyboardModifiers Shift);
  void TimedMessageEnded();

  // transformer_list.cpp
  void BuildSurface();
  void LayoutSurface();
  void LayoutItemRows();
  void BuildItemRows(float row_height);
  void FreeRows();
  void ItemClick(gui::Object* Sender);
  void PaintFadeBand(gui::Control& Sender, QPainter& painter);
  void ShowCollapsedLook();
  void ShowExpandedLook();
  // The closing steps of ToggleList without its focus steps.
  void CloseList();

  // True while ToggleList hands the kit focus to this control: leaving the
  // field then must not close the list being toggled.
  bool m_toggling = false;
  // True while LeaveField runs.
  bool m_leaving = false;
};

// Ends the timed message that is up, if any, without its time running out:
// its field hears OnMessageEnd with `sender` and can put its hint back.
void EndTimedMessage(gui::Object* sender);

}  // namespace nelvo::ui
