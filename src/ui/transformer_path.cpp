// The path bar of TYOXTransformer (kind 5) and its drop-down menus.
//
// Crumbs: SetPath cuts the path at "\" and "/" into crumbs. Each crumb is a
// caption followed by a small arrow; the caption's tag string holds the
// crumb's key (its full text) and its tag the crumb's index. Reported paths
// are made of keys only: captions may be shortened with "..." and carry "&"
// doubled, keys never.
//
// Menu states:
//   closed    MenuOpen false; at most a highlighted crumb
//   hovering  a crumb highlighted (CurrentCrumb), MenuCloseTimer running
//   open      MenuOpen: Menu lists CurrentCrumb's entries; an entry with
//             sub-entries opens SubMenu beside it
//   chosen    the chosen entry's highlight sits on the control and flashes
//             out (0.8 s) while the menus fade out; then OnNavigate
// The close timer (500 ms) restarts while the pointer is over a crumb, its
// arrow, a highlight or a menu; once it finds the pointer elsewhere the crumb
// highlight fades out backward, and the end of that fade closes everything.
//
// What must stay true:
//  - entry and crumb nodes are freed before their containers, and every
//    reference to a freed node is cleared, so nothing is freed twice;
//  - indexes (CurrentCrumb, CurrentEntry, ...) are checked against their
//    lists before use: a new path or menu empties the lists under them;
//  - the chosen path is fixed when the entry is chosen, and only one choice
//    flashes at a time, so a menu rebuilt or a path set during the flash can
//    neither change nor break the report;
//  - OnNavigate is raised last in each handler: the holder may free the
//    control from inside it.
#include <QAction>
#include <QFontMetricsF>
#include <QKeySequence>
#include <QWidget>
#include <cmath>

#include "core/dispatcher.h"
#include "core/util.h"
#include "ui/button.h"
#include "ui/kit.h"
#include "ui/transformer.h"

namespace nelvo::ui {

using core::tutil;

namespace {

// Upper limit in pixels for the drawn caption of a crumb or menu entry; FitText shortens longer
// ones.
constexpr float kCaptionWidth = 200;
constexpr std::uint32_t kMenuCloseMs = 500;
constexpr QRgb kBlack = 0xFF000000;
constexpr QRgb kWhite = 0xFFFFFFFF;
constexpr QRgb kGrey = 0xFFC0C0C0;

// Blanks and control characters off both ends.
WideString Trim(const WideString& s) {
  // The text kept is the half-open range from a to b. For blanks only, a reaches b and the result
  // is empty.
  std::size_t a = 0, b = s.size();
  while (a < b && s[a] <= u' ') ++a;
  while (b > a && s[b - 1] <= u' ') --b;
  return s.substr(a, b - a);
}

void SetColour(gui::Text& text, QRgb argb) {
  gui::TextStyle style = text.style();
  style.color = QColor::fromRgba(argb);
  text.set_style(style);
}

// The platform's reading of a shortcut text ("Ctrl+Shift+N"); an empty
// sequence when the text names no key.
QKeySequence ReadShortcut(const WideString& text) {
  // Shortcut texts are read in Qt's portable form, which does not depend on the user's language;
  // MenuService turns them into the native form for display.
  const QKeySequence keys = QKeySequence::fromString(gui::to_qstring(text), QKeySequence::PortableText);
  if (keys.isEmpty() || keys[0].key() == Qt::Key_unknown) return {};
  return keys;
}

// "Quadratic" fades: the value follows the square of the elapsed share
// (played backward, the square of the remaining share).
class QuadFloatAnimation : public gui::FloatAnimation {
 public:
  using gui::FloatAnimation::FloatAnimation;

 protected:
  // Halfway through, 0.5 becomes 0.25, so a fade-in starts slowly and catches up at the end; at 0
  // and 1 the value is unchanged.
  void process(float t) override { gui::FloatAnimation::process(t * t); }
};

// The transformer owns the fade, but it is parented to the node whose opacity it drives. Freeing
// that node takes the fade with it, so a stored pointer to the fade must be cleared at the same
// time, as ResetPathParts does.
gui::FloatAnimation* MakeOpacityFade(gui::Control& target, TYOXTransformer& owner, const WideString& trigger) {
  auto* fade = new QuadFloatAnimation(&owner);
  fade->set_parent(&target);
  fade->set_property_name(u"Opacity");
  fade->set_start_value(0);
  fade->set_stop_value(1);
  fade->set_duration(0.2f);
  fade->set_delay(0);
  fade->set_trigger(trigger + u"=true");
  fade->set_trigger_inverse(trigger + u"=false");
  return fade;
}

// A skin piece; menu pieces draw without smoothing.
gui::Image* MakePiece(gui::Control& parent, TYOXTransformer& owner, const WideString& name, float x, float y,
                      float w, float h, bool stretch, bool hand = false) {
  auto* img = new gui::Image(&owner);
  img->set_parent(&parent);
  LoadResourceImage(*img, name);
  if (stretch) img->set_wrap_mode(gui::WrapMode::stretch);
  img->set_smooth(false);
  img->set_bounds(x, y, w, h);
  if (hand) img->set_cursor(Qt::PointingHandCursor);
  return img;
}

// Moves `node` under `parent` without moving it on screen.
void Reparent(gui::Control& node, gui::Control& parent) {
  // The place on the form must be read before the parent changes. A caption at (16, 40) in a menu
  // at (100, 24) is at (116, 64) on the form, and that point is converted into the new parent's
  // coordinates.
  const QPointF at = node.local_to_form(QPointF(0, 0));
  node.set_parent(&parent);
  const QPointF local = parent.form_to_local(at);
  node.set_position(static_cast<float>(local.x()), static_cast<float>(local.y()));
}

// Whether the form's hovered node is `node` or lies inside it.
bool Hovers(const gui::Control* node) {
  // A node that is hidden, or lies in a hidden parent, does not count as hovered, so a closed menu
  // cannot hold the highlight open.
  if (node == nullptr || !node->absolute_visible()) return false;
  gui::Form* form = node->form();
  if (form == nullptr) return false;
  // Walking up from the hovered node makes a caption inside a menu count as hovering the menu.
  for (const gui::Object* o = form->hovered(); o != nullptr; o = o->parent()) {
    if (o == node) return true;
  }
  return false;
}

// Takes the pointer by reference so that the caller's own variable is cleared. A null node is
// fine, since delete ignores it.
template <class T>
void FreeNode(T*& node) {
  delete node;
  node = nullptr;
}

void FreeItemNodes(TGenericPathItem& item) {
  FreeNode(item.Caption);
  FreeNode(item.ShortcutLabel);
  // A crumb's arrow lives in its arrow area, with both animations.
  if (item.ArrowArea != nullptr) {
    FreeNode(item.ArrowArea);
    item.Arrow = nullptr;
    item.ArrowHover = nullptr;
    item.ArrowTurn = nullptr;
  } else {
    // A menu entry has no arrow area: its arrow, present if it has sub-entries, hangs directly on
    // the menu and is freed by itself.
    FreeNode(item.Arrow);
  }
}

// The nodes go before the items, because the items hold the pointers through which the nodes are
// reached.
void FreeItems(std::vector<std::unique_ptr<TGenericPathItem>>& items) {
  for (auto& item : items) FreeItemNodes(*item);
  items.clear();
}

void FreeSeparators(std::vector<std::unique_ptr<TGenericPathElements>>& separators) {
  for (auto& s : separators) {
    FreeNode(s->Top);
    FreeNode(s->Left);
    FreeNode(s->Divider);
    FreeNode(s->Right);
    FreeNode(s->Bottom);
  }
  separators.clear();
}

// A crumb's quarter turn: forward to 0 degrees when its menu opens, back to
// -90 when it closes. An arrow already at rest pointing right stays.
void TurnArrow(TGenericPathItem& crumb, bool forward) {
  // Menu entries have no turn animation and are left alone.
  if (crumb.ArrowTurn == nullptr) return;
  // A turn that is still running must be reversed even if the arrow has not yet moved off -90,
  // hence the test for running.
  if (!forward && !crumb.ArrowTurn->running() && crumb.Arrow->rotation() <= -90) return;
  crumb.ArrowTurn->set_inverse(!forward);
  crumb.ArrowTurn->start();
}

// One menu (first level or sub-menu) as BuildMenu lays it out.
struct MenuLook {
  const char16_t* prefix;  // "mm_ddm_" or "mm_sm_"
  QRgb shortcut_colour;
};
constexpr MenuLook kEntryLook{u"mm_ddm_", kGrey};
constexpr MenuLook kSubEntryLook{u"mm_sm_", kBlack};

// Stands for a path bar's menu close timer in KitComponents.
class MenuTimerComponent : public KitAnimatedSeam {
 public:
  // Registers itself for as long as it lives and keeps a plain pointer to the timer, so it has to
  // be destroyed before the timer is.
  explicit MenuTimerComponent(gui::Timer* timer) : m_timer(timer) { KitComponents.push_back(this); }
  ~MenuTimerComponent() override { std::erase(KitComponents, static_cast<KitAnimatedSeam*>(this)); }
  bool IsPlaying() const override { return m_timer->enabled(); }
  // Stopping the timer also stops the hover check, so an open menu stays until a handler enables
  // the timer again.
  void StopPlaying() override { m_timer->set_enabled(false); }

 private:
  gui::Timer* m_timer;
};

}  // namespace

// Defined here, where QAction is a complete type, because TActionInfo owns its action through a
// unique_ptr.
TActionInfo::TActionInfo() = default;
TActionInfo::~TActionInfo() = default;

// ---- Building and freeing

void TYOXTransformer::BuildPathStrip() {
  // PathStrip is the fixed, clipped window, and CrumbStrip is the row of crumbs that slides inside
  // it by its x. Positions on the control therefore need both offsets added, as PlaceStripAndMenu
  // does.
  PathStrip = new gui::Rectangle(this);
  PathStrip->set_parent(this);
  PathStrip->set_clip_children(true);
  PathStrip->set_fill(Qt::transparent);
  PathStrip->set_stroke(Qt::transparent, 0);
  PathStrip->set_hit_test(true);
  PathStrip->set_auto_capture(true);
  // The strip shares the surface's pointer handlers, so a press on its empty part shows the edit
  // field for typing a path.
  PathStrip->on_mouse_down = [this](gui::Control& s, Qt::MouseButton b, Qt::KeyboardModifiers k, float x, float y) {
    HandleSurfaceMouseDown(&s, b, k, x, y);
  };
  PathStrip->on_mouse_up = [this](gui::Control& s, Qt::MouseButton b, Qt::KeyboardModifiers k, float x, float y) {
    HandleSurfaceMouseUp(&s, b, k, x, y);
  };
  PathStrip->on_mouse_wheel = [this](gui::Control& s, Qt::KeyboardModifiers k, int delta, bool& handled) {
    HandleMouseWheel(&s, k, delta, handled);
  };
  PathStrip->on_mouse_move = [this](gui::Control& s, Qt::KeyboardModifiers k, float x, float y) {
    HandleSurfaceMouseMove(&s, k, x, y);
  };

  CrumbStrip = new gui::Layout(this);
  CrumbStrip->set_parent(PathStrip);
  CrumbStrip->set_bounds(0, 0, 0, 22);
  // Stays hidden until SetPath is given a first path.
  CrumbStrip->set_visible(false);

  // Slides the crumb strip. Its start and stop values depend on the widths at the time, so
  // ScrollIconHoverFinished sets them just before each run.
  StripScroll = new gui::FloatAnimation(this);
  StripScroll->set_parent(CrumbStrip);
  StripScroll->set_property_name(u"Position.X");
  StripScroll->set_delay(0);
  StripScroll->set_trigger(u"IsActive=true");
  StripScroll->set_trigger_inverse(u"IsActive=false");
  StripScroll->on_process = [this](gui::Animation&) { StripScrollProgress(StripScroll); };

  // Resting on an icon is what scrolls: when its hover fade has finished, ScrollIconHoverFinished
  // starts the slide, and leaving the icon stops it. The fade is handed back through the last
  // parameter so that the member can hold it.
  auto make_icon = [this](float x, const WideString& normal, const WideString& hover, gui::BitmapAnimation*& fade) {
    gui::Image* icon = MakePiece(*PathStrip, *this, normal, x, 3, 17, 17, false, true);
    icon->set_smooth(true);
    icon->set_visible(false);
    fade = new gui::BitmapAnimation(this);
    fade->set_parent(icon);
    SetHoverAnimation(*fade, normal, hover, 0, 0.2f, u"IsMouseOver");
    fade->on_finish = [this, icon](gui::Animation&) { ScrollIconHoverFinished(icon); };
    // Stops the strip where it is instead of jumping to the end of its run.
    icon->on_mouse_leave = [this](gui::Control&) { StripScroll->stop_at_current(); };
    return icon;
  };
  ScrollBackIcon = make_icon(2, u"mm_hd_menu_bar_right_icon", u"mm_hd_menu_bar_right_icon_hover", ScrollBackHover);
  ScrollForwardIcon =
      make_icon(32, u"mm_hd_menu_bar_left_icon", u"mm_hd_menu_bar_left_icon_hover", ScrollForwardHover);
  // These flags tell a finished fade-in from a finished fade-out, so they have to start at false,
  // together with icons that are not hovered.
  ScrollBackToggle = false;
  ScrollForwardToggle = false;

  // The crumb highlight and the caption's dark copy lie under every crumb.
  CrumbHighlight = MakePiece(*CrumbStrip, *this, u"mm_menu_hover_pxl", 0, 0, 0, 22, true, true);
  CrumbHighlight->set_opacity(0);
  HighlightLeftEdge = MakePiece(*CrumbHighlight, *this, u"mm_menu_side_pxl", 0, 0, 1, 23, true);
  HighlightRightEdge = MakePiece(*CrumbHighlight, *this, u"mm_menu_side_pxl", 0, 0, 1, 23, true);
  HighlightFade = MakeOpacityFade(*CrumbHighlight, *this, u"IsActive");
  // One fade drives all that comes and goes with the crumb highlight: its edges, the dark caption
  // copy and, while entries exist, both menus. HighlightCaption, Menu and the entry highlight are
  // built further down; the handler reads them when the fade runs, so it must not be started
  // before this method ends.
  HighlightFade->on_process = [this](gui::Animation&) {
    const float o = CrumbHighlight->opacity();
    HighlightLeftEdge->set_opacity(o);
    HighlightRightEdge->set_opacity(o);
    HighlightCaption->set_opacity(o);
    // Without entries the menu keeps the opacity of 0 that BuildMenu gave it, so an empty menu
    // frame is not shown.
    if (!Entries.empty()) {
      Menu->set_opacity(o);
      SubMenu->set_opacity(EntryHighlight->opacity());
    }
  };
  HighlightFade->on_finish = [this](gui::Animation&) { HighlightFadeFinished(); };
  HighlightCaption = new gui::Label(this);
  HighlightCaption->set_parent(CrumbStrip);
  SetColour(*HighlightCaption, kBlack);
  HighlightCaption->set_h_align(Qt::AlignHCenter);
  HighlightCaption->set_cursor(Qt::PointingHandCursor);
  // The dark copy takes no hits, so the pointer reaches the real caption, which carries the
  // handlers.
  HighlightCaption->set_hit_test(false);
  HighlightCaption->set_opacity(0);

  Menu = new gui::Layout(this);
  // The menu hangs on the control and not on the strip, because the strip clips its children and
  // would cut the menu off.
  Menu->set_parent(this);
  Menu->set_visible(false);
  const WideString m = kEntryLook.prefix;
  // FillMenu addresses these pieces by index, so the order matters: top left, top right, top
  // middle, then bottom left, bottom right, bottom middle. SubMenuFrame uses the same order.
  MenuFrame = {MakePiece(*Menu, *this, m + u"l_up", 0, 0, 13, 17, false),
               MakePiece(*Menu, *this, m + u"r_up", 0, 0, 13, 17, false),
               MakePiece(*Menu, *this, m + u"center", 12, 0, 0, 17, true, true),
               MakePiece(*Menu, *this, m + u"l_dwn", 0, 0, 13, 36, false),
               MakePiece(*Menu, *this, m + u"r_dwn", 0, 0, 13, 36, false),
               MakePiece(*Menu, *this, m + u"center_dwn", 12, 0, 0, 36, true)};
  // The sub-menu lies over its menu's right edge, so above the frame.
  SubMenu = new gui::Layout(this);
  // As a child of Menu the sub-menu moves, hides and is freed with it, and its position is
  // relative to the menu.
  SubMenu->set_parent(Menu);
  SubMenu->set_size(400, 400);
  SubMenu->set_visible(false);
  const WideString s = kSubEntryLook.prefix;
  SubMenuFrame = {MakePiece(*SubMenu, *this, s + u"l_up", 0, 0, 13, 17, false),
                  MakePiece(*SubMenu, *this, s + u"r_up", 0, 0, 13, 17, false),
                  MakePiece(*SubMenu, *this, s + u"center", 12, 0, 0, 17, true, true),
                  MakePiece(*SubMenu, *this, s + u"l_dwn", 0, 0, 13, 36, false),
                  MakePiece(*SubMenu, *this, s + u"r_dwn", 0, 0, 13, 36, false),
                  MakePiece(*SubMenu, *this, s + u"center_dwn", 12, 0, 0, 36, true)};

  auto make_highlight = [this](gui::Control& parent, const WideString& prefix, std::array<gui::Image*, 3>& pieces) {
    auto* h = new gui::Layout(this);
    h->set_parent(&parent);
    h->set_height(29);
    h->set_visible(false);
    // The order is left, right, centre; PlaceHighlight relies on it when it moves piece 1 and
    // stretches piece 2.
    pieces = {MakePiece(*h, *this, prefix + u"hover_l", 0, 0, 4, 28, false, true),
              MakePiece(*h, *this, prefix + u"hover_r", 0, 0, 4, 28, false, true),
              MakePiece(*h, *this, prefix + u"hover_center", 3, 0, 0, 28, true, true)};
    return h;
  };
  EntryHighlight = make_highlight(*Menu, m, EntryHighlightPieces);
  // Lying inside the highlight, the indicator moves and fades with it; MenuEntryEnter shows it for
  // entries that have sub-entries.
  SubMenuIndicator = MakePiece(*EntryHighlight, *this, u"mm_hd_menu_bar_left_icon", 0, 5, 17, 17, false, true);
  SubMenuIndicator->set_smooth(false);
  EntryHighlightFade = MakeOpacityFade(*EntryHighlight, *this, u"isVisible");
  // The sub-menu has no fade of its own: it follows the opacity of the entry highlight that opened
  // it.
  EntryHighlightFade->on_process = [this](gui::Animation&) {
    SubMenu->set_opacity(EntryHighlight->opacity());
    SubMenu->repaint();
  };
  SubEntryHighlight = make_highlight(*SubMenu, s, SubEntryHighlightPieces);
  SubEntryHighlightFade = MakeOpacityFade(*SubEntryHighlight, *this, u"isVisible");
  // The handler judges by the direction of HighlightFade and not of this fade, so the end of this
  // one closes the menus only if HighlightFade is set to run backward.
  SubEntryHighlightFade->on_finish = [this](gui::Animation&) { HighlightFadeFinished(); };

  MenuCloseTimer = new gui::Timer(this);
  MenuCloseTimer->set_interval(kMenuCloseMs);
  MenuCloseTimer->set_enabled(false);
  MenuCloseTimer->on_timer = [this](gui::Timer&) { CheckMenuHover(MenuCloseTimer); };
  MenuTimerSeam = std::make_unique<MenuTimerComponent>(MenuCloseTimer);
  // A text that Qt cannot read as a shortcut is shown as it was given.
  MenuService = [](const WideString& text) {
    const QKeySequence keys = ReadShortcut(text);
    return keys.isEmpty() ? text : gui::from_qstring(keys.toString(QKeySequence::NativeText));
  };

  // For these indexes -1 means none, and CrumbAt answers it with null.
  CurrentCrumb = -1;
  CurrentEntry = -1;
  CurrentSubEntry = -1;
  MenuOpen = false;
}

void TYOXTransformer::BuildPathButtons() {
  // The new button gets its parent, size, normal and hover image and click handler here. Both
  // buttons start with the reload images.
  auto make = [this](float size, const std::function<void(gui::Object*)>& click) {
    auto* b = new TYOXAdvancedButton(this);
    SetControlParent(b, this);
    b->set_size(size, size);
    b->SetImage(u"addressbar_reload");
    b->SetHoverImage(u"addressbar_reload_hover");
    b->OnClick = click;
    return b;
  };
  if (WithReloadButton) {
    ReloadButton = make(16, [this](gui::Object* sender) {
      // The event is looked up at the time of the click, so the holder may set or replace it after
      // the button is built.
      if (OnReloadClick) OnReloadClick(sender);
    });
    // One turn a second for as long as the holder lets it spin: a forward
    // turn starts the next; turning back ends after one turn.
    gui::FloatAnimation* spin = ReloadButton->Rotation;
    spin->set_start_value(0);
    spin->set_stop_value(359);
    spin->set_duration(1);
    spin->on_finish = [spin](gui::Animation&) {
      if (spin->enabled() && !spin->inverse()) spin->start();
    };
  }
  if (WithLeadingButton) {
    LeadingButton = make(22, [this](gui::Object* sender) {
      if (OnLeadingButtonClick) OnLeadingButtonClick(sender);
    });
  }
}

void TYOXTransformer::ResetPathParts() {
  // The seam goes first, since it points at the timer freed next.
  MenuTimerSeam.reset();
  FreeNode(MenuCloseTimer);
  // The entry captions are freed one by one before the menus. After a choice a caption may hang in
  // a highlight instead of its menu, and its pointer must be cleared before that highlight goes.
  FreeItems(SubEntries);
  FreeSeparators(SubEntrySeparators);
  FreeItems(Entries);
  FreeSeparators(EntrySeparators);
  FreeItems(Crumbs);
  Shortcuts.clear();
  // A chosen entry's highlight may sit on the control itself; the flash
  // lives in it.
  FreeNode(SubEntryHighlight);
  FreeNode(EntryHighlight);
  // The flash was freed with its highlight. Its report may still be waiting in the main queue; the
  // check made there finds the flash gone and drops it.
  EntryFlash = nullptr;
  SubMenuIndicator = nullptr;
  EntryHighlightFade = nullptr;
  SubEntryHighlightFade = nullptr;
  EntryHighlightPieces.fill(nullptr);
  SubEntryHighlightPieces.fill(nullptr);
  // This takes the sub-menu, both frames and their pieces along, so the pointers below are cleared
  // and not freed again.
  FreeNode(Menu);
  SubMenu = nullptr;
  MenuFrame.fill(nullptr);
  SubMenuFrame.fill(nullptr);
  if (PathStrip != nullptr) {
    // Frees the crumb strip with the scroll animation, the scroll icons and
    // the crumb highlight with their children.
    FreeNode(PathStrip);
  }
  // These nodes and animations went with the strip, so their pointers are cleared and not freed.
  // BuildPathStrip has to run before the path bar is used again.
  CrumbStrip = nullptr;
  StripScroll = nullptr;
  ScrollBackIcon = nullptr;
  ScrollForwardIcon = nullptr;
  ScrollBackHover = nullptr;
  ScrollForwardHover = nullptr;
  CrumbHighlight = nullptr;
  HighlightLeftEdge = nullptr;
  HighlightRightEdge = nullptr;
  HighlightFade = nullptr;
  HighlightCaption = nullptr;
  MenuService = nullptr;
  CurrentCrumb = -1;
  CurrentEntry = -1;
  CurrentSubEntry = -1;
  MenuOpen = false;
  // The crumbs of this text are gone: setting it again must rebuild them.
  PathText.clear();
}

void TYOXTransformer::LayoutPathStrip() {
  if (PathStrip == nullptr || EditBox == nullptr) return;
  if (LeadingButton != nullptr) {
    LeadingButton->set_position(2, 1);
    // Works from the box's present bounds and moves its right edge in by 8, so the box needs its
    // plain bounds restored before each pass. With a button 22 wide, a box at x 2 and 300 wide
    // ends at 302 and becomes x 22, width 272.
    const float right = EditBox->x() + EditBox->width();
    EditBox->set_x(LeadingButton->width());
    EditBox->set_width(right - (LeadingButton->width() + 8));
    PathStrip->set_x(LeadingButton->width());
  }
  PathStrip->set_y(2);
  PathStrip->set_height(EditBox->height() - 2);
  // Without a reload button the strip reaches as far as the edit box may.
  const float reload = ReloadButton != nullptr ? ReloadButton->width() + 8 : 0;
  // Example: a control 400 wide, box and strip both at x 22 and a reload button of 16 (24 with its
  // gap) leave 400 - 22 - 22 - 24 = 332.
  PathStrip->set_width(width() - EditBox->x() - PathStrip->x() - reload);
  PathStrip->bring_to_front();
}

// ---- Crumbs

void TYOXTransformer::ClearCrumbs() {
  // The menu goes before the crumbs whose entries it lists.
  ClearMenu();
  FreeItems(Crumbs);
  // The hover and menu state pointed into the crumbs just freed.
  if (MenuCloseTimer != nullptr) MenuCloseTimer->set_enabled(false);
  if (HighlightFade != nullptr) {
    // The fade is stopped before the opacities are set to 0; a fade still running would write its
    // own value over them.
    HighlightFade->stop_at_current();
    HighlightFade->set_inverse(false);
    CrumbHighlight->set_opacity(0);
    HighlightCaption->set_opacity(0);
  }
  if (Menu != nullptr) Menu->set_visible(false);
  if (SubMenu != nullptr) SubMenu->set_visible(false);
  MenuOpen = false;
  CurrentCrumb = -1;
  CurrentEntry = -1;
  CurrentSubEntry = -1;
  // Zero widths keep the old extents from being used while there are no crumbs; SetPath sets the
  // new strip width and lays the parts out again.
  if (PathStrip != nullptr) PathStrip->set_width(0);
  if (CrumbStrip != nullptr) CrumbStrip->set_width(0);
}

void TYOXTransformer::SetPath(const WideString& text) {
  // Only a path bar has crumbs.
  if (CrumbStrip == nullptr) return;
  // An unchanged path keeps its crumbs, hover state and open menu, and just has its parts placed
  // again.
  if (text == PathText) {
    LayoutParts(this);
    return;
  }
  CrumbStrip->set_visible(true);
  ClearCrumbs();
  // Destroying a QAction removes it from its widget, so the shortcuts of the former path stop
  // working here.
  Shortcuts.clear();
  PathText = text;
  if (Edit != nullptr) Edit->set_text(text);
  if (DisplayLabel != nullptr) DisplayLabel->set_text(text);

  WideString rest = ReplaceAll(ReplaceAll(text, u"\\", u"/"), u"//", u"/");
  WideString path_so_far;
  float x = 0;
  while (!rest.empty()) {
    // Takes the text up to the next "/" off the front of rest, which is how the loop reaches its
    // end.
    const WideString crumb = tutil::cut_at_char(u'/', rest);
    bool flag = false;
    WideString sub_items;
    // The holder gets the keys before this crumb, each followed by a backslash: for "C:/a/b" the
    // query for "b" comes with "C:\a\". The entries it returns are kept unparsed for the menu and
    // the shortcuts.
    if (OnQueryCrumb) OnQueryCrumb(path_so_far, crumb, flag, sub_items);
    auto item = std::make_unique<TGenericPathItem>();
    item->SubItems = sub_items;
    const auto index = static_cast<std::int64_t>(Crumbs.size());

    auto* caption = new gui::Label(this);
    caption->set_parent(CrumbStrip);
    WideString shown;
    FitText(Trim(crumb), kCaptionWidth, shown);
    caption->set_text(shown);
    caption->set_tag_string(crumb);
    // The tag must equal the crumb's index in Crumbs: SelectCrumb, BuildMenu and CrumbClick find
    // the crumb by it.
    caption->set_tag(index);
    SetColour(*caption, kBlack);
    caption->set_h_align(Qt::AlignHCenter);
    caption->set_word_wrap(false);
    caption->set_cursor(Qt::PointingHandCursor);
    caption->set_hit_test(true);
    const float d = caption->text_width();
    caption->set_bounds(x, 0, d + 8, 21);
    caption->on_mouse_enter = [this, caption](gui::Control&) { SelectCrumb(caption); };
    caption->on_mouse_move = [this](gui::Control& s, Qt::KeyboardModifiers, float, float) { KeepMenuOpen(&s); };
    caption->on_mouse_up = [this](gui::Control& s, Qt::MouseButton, Qt::KeyboardModifiers, float, float) {
      CrumbClick(&s);
    };
    item->Caption = caption;

    auto* area = new gui::Layout(this);
    area->set_parent(CrumbStrip);
    // The arrow area starts 4 inside the caption's right end. With x 0 and a text 40 wide the
    // caption covers 0 to 48, the arrow area 44 to 60, and the next crumb starts at 59.
    area->set_bounds(x + d + 8 - 4, 0, 16, 22);
    area->set_cursor(Qt::PointingHandCursor);
    area->set_hit_test(true);
    auto* arrow = new gui::Image(this);
    arrow->set_parent(area);
    LoadResourceImage(*arrow, u"app_box_arrow_down_gray");
    arrow->set_bounds(2, 6, 11, 11);
    arrow->set_rotation(-90);
    arrow->set_cursor(Qt::PointingHandCursor);
    // The pointer may hit the arrow or the area around it, so both get the same handlers, and the
    // handlers accept either as sender.
    for (gui::Control* c : {static_cast<gui::Control*>(area), static_cast<gui::Control*>(arrow)}) {
      c->on_mouse_enter = [this](gui::Control& s) { HoverCrumbArrow(&s); };
      c->on_mouse_up = [this](gui::Control& s, Qt::MouseButton, Qt::KeyboardModifiers, float, float) {
        OpenCrumbMenu(&s);
      };
    }
    auto* hover = new gui::BitmapAnimation(this);
    hover->set_parent(arrow);
    SetHoverAnimation(*hover, u"app_box_arrow_down_gray", u"app_box_arrow_down_blue", 0, 0.2f, u"IsMouseOver");
    auto* turn = new gui::FloatAnimation(this);
    turn->set_parent(arrow);
    turn->set_property_name(u"RotationAngle");
    turn->set_start_value(-90);
    turn->set_stop_value(0);
    turn->set_duration(0.5f);
    turn->set_delay(0);
    turn->set_trigger(u"OnActive=true");
    turn->set_trigger_inverse(u"OnActive=false");
    item->ArrowArea = area;
    item->Arrow = arrow;
    item->ArrowHover = hover;
    item->ArrowTurn = turn;
    Crumbs.push_back(std::move(item));

    path_so_far += crumb + u"\\";
    x += d + 8 + 11;
  }
  CrumbStrip->set_width(x);
  // Runs once the crumbs are complete, because it walks the whole list and builds up the path as
  // it goes.
  RegisterShortcuts();
  LayoutParts(this);
}

void TYOXTransformer::RegisterShortcuts() {
  auto add = [this](const WideString& crumb_key, const WideString& entry, const WideString& sub_entry,
                    const WideString& shortcut) {
    auto info = std::make_unique<TActionInfo>();
    info->CrumbKey = crumb_key;
    info->EntryCaption = entry;
    info->SubEntryCaption = sub_entry;
    info->Action = std::make_unique<QAction>();
    QAction* action = info->Action.get();
    action->setShortcut(ReadShortcut(shortcut));
    action->setText(gui::to_qstring(sub_entry.empty() ? entry : sub_entry));
    action->setEnabled(true);
    action->setVisible(true);
    // The action carries its index in Shortcuts, which is the size before the push below.
    // ExecuteShortcut finds the entry by it, so entries must not be removed singly or reordered.
    action->setData(static_cast<int>(Shortcuts.size()));
    // With the action as context object the connection ends when the action is destroyed, so a
    // cleared path leaves no handler behind.
    QObject::connect(action, &QAction::triggered, action, [this, action] { ExecuteShortcut(action); });
    // Shortcuts work while the control's window is active.
    if (gui::Form* f = form()) f->widget()->addAction(action);
    Shortcuts.push_back(std::move(info));
  };
  // The path so far of a crumb is the keys of every crumb before it, as
  // the menus pass it.
  WideString path_so_far;
  // Asks the holder about the entries of every crumb right away, so that shortcuts work without a
  // menu having been opened.
  for (const auto& crumb : Crumbs) {
    const WideString key = crumb->Caption->tag_string();
    WideString entries = crumb->SubItems;
    while (!entries.empty()) {
      WideString entry = tutil::cut_at_char(u'/', entries);
      bool flag = false;
      WideString entry_sub_items;
      if (OnQueryEntry) OnQueryEntry(path_so_far, key, entry, flag, entry_sub_items);
      // With neither a shortcut of its own nor sub-entries that could have one, the entry has
      // nothing to register.
      if (entry.find(u':') == WideString::npos && entry_sub_items.empty()) continue;
      WideString shortcut = entry;
      // "New:Ctrl+N" gives the caption "New" and leaves "Ctrl+N". A plain "New" leaves nothing, so
      // no action is added for it, but its caption still serves the sub-entries below.
      const WideString caption = tutil::cut_at_char(u':', shortcut);
      if (!shortcut.empty()) add(key, caption, {}, shortcut);
      while (!entry_sub_items.empty()) {
        WideString sub_shortcut = tutil::cut_at_char(u'/', entry_sub_items);
        if (sub_shortcut.find(u':') == WideString::npos) continue;
        const WideString sub_caption = tutil::cut_at_char(u':', sub_shortcut);
        // A sub-entry's action carries the crumb key and its parent entry too, since its caption
        // alone would not say which menu it belongs to.
        add(key, caption, sub_caption, sub_shortcut);
      }
    }
    path_so_far += key + u"\\";
  }
}

void TYOXTransformer::ExecuteShortcut(QAction* Sender) {
  if (Sender == nullptr) return;
  const int index = Sender->data().toInt();
  // The index comes back out of the action's data, so it is checked against the present list
  // before use.
  if (index < 0 || index >= static_cast<int>(Shortcuts.size())) return;
  // Copies: the handler may set a new path, which frees the info.
  const TActionInfo& info = *Shortcuts[static_cast<std::size_t>(index)];
  const WideString crumb_key = info.CrumbKey;
  WideString entry = info.EntryCaption;
  const WideString sub_entry = info.SubEntryCaption;
  bool flag = false;
  if (sub_entry.empty()) {
    // A shortcut reaches the holder through the same event that asks about a menu entry, here with
    // an empty path in front of the crumb's key.
    if (OnQueryEntry) {
      WideString none;
      OnQueryEntry({}, crumb_key, entry, flag, none);
    }
  } else if (OnQuerySubEntry) {
    OnQuerySubEntry({}, crumb_key, entry, sub_entry, flag);
  }
}

void TYOXTransformer::FitText(const WideString& text, float max_width, WideString& result) {
  // Measured as the platform style draws a caption: "&" counts as itself.
  const QFontMetricsF metrics(gui::make_font(gui::TextStyle{}));
  auto width = [&metrics](const WideString& s) {
    return static_cast<float>(metrics.horizontalAdvance(gui::to_qstring(s)));
  };
  WideString shown = text;
  // Shortening eats from the middle outward, so the start and the end of the name stay readable.
  WideString first = text.substr(0, text.size() / 2);
  WideString second = text.substr(text.size() / 2);
  bool from_first = true;
  // A text exactly as wide as the limit is shortened too. The loop also ends at a width of 16 or
  // less, or once both halves are used up, so a tiny limit cannot keep it running.
  while (width(shown) >= max_width && width(shown) > 16 && !(first.empty() && second.empty())) {
    if (from_first) {
      if (!first.empty()) first.pop_back();
    } else if (!second.empty()) {
      second.erase(0, 1);
    }
    // The halves give up a character in turn: "abcdefgh" becomes "abc...efgh", then "abc...fgh".
    // If one half is already empty its turn passes without a change.
    from_first = !from_first;
    shown = first + u"..." + second;
  }
  // Ampersands are doubled after measuring, so the doubling, which a label draws as one character,
  // does not count toward the width.
  result = ReplaceAll(shown, u"&", u"&&");
}

void TYOXTransformer::CrumbClick(gui::Object* Sender) {
  auto* caption = dynamic_cast<gui::Label*>(Sender);
  if (caption == nullptr || !OnNavigate) return;
  // An index past the list is rejected, while -1 passes: a click needs no highlighted crumb, as
  // the path comes from the caption's tag.
  if (CurrentCrumb >= static_cast<std::int32_t>(Crumbs.size())) return;
  if (CurrentCrumb >= 0) SetColour(*Crumbs[static_cast<std::size_t>(CurrentCrumb)]->Caption, kWhite);
  const auto last = static_cast<std::size_t>(caption->tag());
  WideString path;
  // Joins the full keys up to and including the clicked crumb, each with a backslash, so a
  // shortened caption does not affect the path.
  for (std::size_t i = 0; i <= last && i < Crumbs.size(); ++i) path += Crumbs[i]->Caption->tag_string() + u"\\";
  // A drive path ("C:\a\") is reported as it is; anything else is an
  // address: "ftp:\h\f\" becomes "ftp://h/f/".
  if (path.size() < 2 || path[1] != u':') {
    // A single character before the colon counts as a drive. In "ftp:\h\f\" the second character
    // is "t", so it is turned round: first becomes "ftp:" and rest "h/f/".
    WideString rest = ReplaceAll(path, u"\\", u"/");
    const WideString first = tutil::cut_at_char(u'/', rest);
    if (!rest.empty() && rest[0] == u'/') tutil::drop_chars(1, rest);
    path = first + u"//" + rest;
  }
  NavigatePath = path;
  // The report waits for the timer, so OnNavigate runs outside the caption's own mouse handler. A
  // second click before the tick replaces the path, and the later one is reported.
  NavigateTimer->set_enabled(true);
}

void TYOXTransformer::NavigateTimerTick(gui::Object*) {
  // Works as a one-shot timer: it is switched off before the event, which may not leave the
  // control alive to do it afterwards.
  NavigateTimer->set_enabled(false);
  if (!OnNavigate) return;
  // The handler and the path are copied because the holder may free the control, and both members
  // with it, during the call.
  const auto navigate = OnNavigate;
  navigate(Context, WideString(NavigatePath));
}

void TYOXTransformer::PlaceStripAndMenu() {
  if (CrumbStrip == nullptr) return;
  if (CrumbStrip->width() >= PathStrip->width()) {
    // The last crumb stays at the right edge.
    const float leftmost = PathStrip->width() - CrumbStrip->width();
    // A strip of 500 in a window of 300 may go no further left than -200. Rounding down first also
    // catches a position a fraction short of the limit.
    if (std::floor(CrumbStrip->x()) <= leftmost) CrumbStrip->set_x(leftmost);
  } else if (CrumbStrip->x() != 0) {
    // A strip that fits needs no scrolling, so a position left over from a longer path or a
    // narrower control is undone.
    CrumbStrip->set_x(LeadingButton != nullptr ? LeadingButton->width() : 0);
  }
  if (MenuOpen && CurrentCrumb >= 0 && CurrentCrumb < static_cast<std::int32_t>(Crumbs.size())) {
    const gui::Label* caption = Crumbs[static_cast<std::size_t>(CurrentCrumb)]->Caption;
    // The caption's place is relative to the crumb strip, so both offsets are added: caption 60,
    // strip -20 and window 22, less 12, give x 50. This runs during scrolling too, so the open
    // menu follows its crumb.
    Menu->set_position(std::floor(caption->x() + CrumbStrip->x() + PathStrip->x() - 12),
                       std::floor(PathStrip->height() + PathStrip->y()));
  }
}

void TYOXTransformer::ScrollIconHoverFinished(gui::Object* Sender) {
  // Any sender other than the back icon is taken to be the forward icon.
  const bool back = Sender == ScrollBackIcon;
  // The hover fade finishes twice per visit, once faded in and once faded out. The flag alternates
  // between them, so the slide starts after the fade-in and not when the pointer has left.
  bool& toggle = back ? ScrollBackToggle : ScrollForwardToggle;
  const bool faded_in = !toggle;
  toggle = !toggle;
  if (!faded_in) return;
  // The running slide is halted first, so that the start value read next is the strip's real
  // place.
  StripScroll->stop_at_current();
  StripScroll->set_start_value(CrumbStrip->x());
  // Back runs to 0. Forward runs to minus the overhang: a strip of 500 in a window of 300 stops at
  // -200, with its last crumb at the right edge.
  StripScroll->set_stop_value(back ? 0 : -(CrumbStrip->width() - PathStrip->width()));
  StripScroll->set_duration(2);
  StripScroll->set_inverse(false);
  StripScroll->start();
}

void TYOXTransformer::StripScrollProgress(gui::Object*) {
  if (Crumbs.empty()) return;
  gui::Label* target = nullptr;
  // The point a third into the caption, measured in the window. A crumb cut off by less than a
  // third at the left still counts as in view there.
  auto lead = [this](const TGenericPathItem& c) {
    return c.Caption->x() + CrumbStrip->x() + c.Caption->width() / 3;
  };
  if (ScrollBackIcon->is_mouse_over()) {
    // Scrolling back selects the leftmost crumb in view: a caption at 210 and 60 wide with the
    // strip at -220 gives 210 - 220 + 20 = 10, which is past the left edge.
    for (const auto& c : Crumbs) {
      if (lead(*c) > 0) {
        target = c->Caption;
        break;
      }
    }
  } else {
    // Scrolling forward searches from the end for the rightmost crumb whose lead point lies before
    // the window's right edge.
    for (auto it = Crumbs.rbegin(); it != Crumbs.rend(); ++it) {
      if (lead(**it) < PathStrip->width()) {
        target = (*it)->Caption;
        break;
      }
    }
  }
  // Called on every step of the slide; SelectCrumb returns at once while the same crumb stays
  // current, so the menu is not rebuilt each time.
  if (target != nullptr) SelectCrumb(target);
  PlaceStripAndMenu();
}

// ---- Hover and menus

void TYOXTransformer::HighlightCrumb(gui::Label& caption) {
  // The extra 12 make the highlight end where the crumb's arrow area ends, which starts 4 before
  // the caption's end and is 16 wide.
  CrumbHighlight->set_bounds(caption.x(), 0, caption.width() + 12, 22);
  HighlightLeftEdge->set_opacity(CrumbHighlight->opacity());
  HighlightRightEdge->set_opacity(CrumbHighlight->opacity());
  HighlightRightEdge->set_x(CrumbHighlight->width() - 1);
  HighlightCaption->set_word_wrap(false);
  HighlightCaption->set_auto_size(false);
  HighlightCaption->set_text(caption.text());
  // The dark copy sits one pixel below the caption, which turns white, so it shows as the
  // caption's shadow.
  HighlightCaption->set_bounds(caption.x(), caption.y() + 1, caption.width(), caption.height());
  SetColour(caption, kWhite);
  HighlightCaption->set_opacity(1);
}

// Answers null for -1 and for an index left over from a longer path, so callers can pass
// CurrentCrumb unchecked.
TGenericPathItem* TYOXTransformer::CrumbAt(std::int32_t index) const {
  if (index < 0 || index >= static_cast<std::int32_t>(Crumbs.size())) return nullptr;
  return Crumbs[static_cast<std::size_t>(index)].get();
}

void TYOXTransformer::SelectCrumb(gui::Label* caption) {
  if (caption == nullptr || MenuCloseTimer == nullptr) return;
  const auto index = static_cast<std::int32_t>(caption->tag());
  // Moving within the current crumb must not restart the fade or rebuild the menu. OpenCrumbMenu
  // sets CurrentCrumb to -1 to get past this test.
  if (index == CurrentCrumb) return;
  if (!MenuCloseTimer->enabled()) MenuCloseTimer->set_enabled(true);
  if (TGenericPathItem* old = CrumbAt(CurrentCrumb)) {
    SetColour(*old->Caption, kBlack);
    // While the menu is closed a hovered crumb's arrow was not turned, so there is nothing to turn
    // back.
    if (MenuOpen) TurnArrow(*old, false);
  }
  SubMenu->set_visible(false);
  CurrentEntry = -1;
  // Stopping a fade-out that is still running closes the menus first.
  HighlightFade->stop();
  HighlightFade->set_inverse(false);
  HighlightCrumb(*caption);
  // Set after the stop above, which may have reset it to -1, and before BuildMenu, which takes the
  // crumbs in front of it as the path.
  CurrentCrumb = index;
  BuildMenu(caption);
  HighlightFade->start();
}

void TYOXTransformer::HoverCrumbArrow(gui::Object* Sender) {
  if (MenuCloseTimer == nullptr) return;
  if (!MenuCloseTimer->enabled()) MenuCloseTimer->set_enabled(true);
  SubMenu->set_visible(false);
  CurrentEntry = -1;
  HighlightFade->stop();
  HighlightFade->set_inverse(false);
  // Over an arrow the highlight appears at full strength at once, without the fade that
  // SelectCrumb runs.
  CrumbHighlight->set_opacity(1);
  TGenericPathItem* crumb = nullptr;
  std::int32_t index = -1;
  for (std::size_t i = 0; i < Crumbs.size(); ++i) {
    if (Sender == Crumbs[i]->ArrowArea || Sender == Crumbs[i]->Arrow) {
      crumb = Crumbs[i].get();
      index = static_cast<std::int32_t>(i);
    }
  }
  if (crumb == nullptr) return;
  HighlightCrumb(*crumb->Caption);
  // The former crumb is released here and the index cleared, so SelectCrumb below finds no old
  // crumb and does not turn the arrow back a second time.
  if (TGenericPathItem* old = CrumbAt(CurrentCrumb); old != nullptr && old != crumb) {
    SetColour(*old->Caption, kBlack);
    TurnArrow(*old, false);
    CurrentCrumb = -1;
  }
  HighlightLeftEdge->set_opacity(CrumbHighlight->opacity());
  HighlightRightEdge->set_opacity(CrumbHighlight->opacity());
  crumb->Caption->bring_to_front();
  // With a menu open, moving onto another crumb's arrow switches to that crumb's menu. With the
  // menus closed it just highlights.
  if (MenuOpen) SelectCrumb(crumb->Caption);
  CurrentCrumb = index;
}

void TYOXTransformer::OpenCrumbMenu(gui::Object* Sender) {
  // A release on an arrow while a menu is open leaves the menu as it is.
  if (MenuOpen) return;
  for (const auto& crumb : Crumbs) {
    if (Sender == crumb->ArrowArea || Sender == crumb->Arrow) {
      // Both lines must come before SelectCrumb: hovering has normally made this crumb current,
      // which would end the call early, and BuildMenu builds nothing while MenuOpen is false.
      CurrentCrumb = -1;
      MenuOpen = true;
      SelectCrumb(crumb->Caption);
      return;
    }
  }
}

// A sub-entry highlight that ChooseEntry has moved onto the control is not hidden here, because
// its parent is then no longer SubMenu and it still has to flash out.
void TYOXTransformer::ClearSubMenu() {
  FreeItems(SubEntries);
  FreeSeparators(SubEntrySeparators);
  // The sub-entry highlight pointed at an entry just freed.
  if (SubEntryHighlight != nullptr && SubEntryHighlight->parent() == SubMenu) SubEntryHighlight->set_visible(false);
  CurrentSubEntry = -1;
}

void TYOXTransformer::ClearMenu() {
  ClearSubMenu();
  FreeItems(Entries);
  FreeSeparators(EntrySeparators);
}

// Fills `menu` with the visible entries of `items` ("/"-separated, each
// "caption" or "caption:shortcut") and sizes it; returns its width. `query`
// decides whether an entry shows and may rename it; it gives an entry's own
// sub-entries (first-level menus only).
float TYOXTransformer::FillMenu(gui::Layout& menu, const WideString& items, bool sub_menu,
                                const std::function<bool(WideString& entry, WideString& sub_items)>& query) {
  // Both menu levels share this code; sub_menu selects the lists, the frame and the look. The
  // lists must be empty on entry, since captions take their tags from the list size.
  auto& list = sub_menu ? SubEntries : Entries;
  auto& separators = sub_menu ? SubEntrySeparators : EntrySeparators;
  auto& frame = sub_menu ? SubMenuFrame : MenuFrame;
  const MenuLook& look = sub_menu ? kSubEntryLook : kEntryLook;
  const WideString prefix = look.prefix;

  float max_caption = 0;
  float max_shortcut = -1;
  bool any_indicator = false;
  bool indicator_and_shortcut = false;
  bool any_shortcut = false;
  WideString rest = items;
  while (!rest.empty()) {
    WideString entry = tutil::cut_at_char(u'/', rest);
    WideString shortcut;
    // "Open:Ctrl+O" is split into the entry "Open" and the shortcut "Ctrl+O". An entry without a
    // colon has no shortcut label.
    if (entry.find(u':') != WideString::npos) {
      shortcut = entry;
      entry = tutil::cut_at_char(u':', shortcut);
    }
    WideString sub_items;
    // A refused entry leaves no trace, not even a separator, because the separator is made after
    // this test.
    if (!query(entry, sub_items)) continue;

    // A separator is made before each shown entry but the first, so separator i lies between
    // entries i and i + 1.
    if (!list.empty()) {
      auto sep = std::make_unique<TGenericPathElements>();
      sep->Top = MakePiece(menu, *this, prefix + u"center", 12, 0, 0, 17, true);
      sep->Left = MakePiece(menu, *this, prefix + u"l_center", 0, 0, 13, 36, true);
      sep->Right = MakePiece(menu, *this, prefix + u"r_center", 0, 0, 13, 36, true);
      sep->Bottom = MakePiece(menu, *this, prefix + u"center", 12, 0, 0, 17, true);
      sep->Divider = MakePiece(menu, *this, prefix + u"2pxl", 6, 0, 0, 2, true);
      for (gui::Image* piece : {sep->Top, sep->Left, sep->Right, sep->Bottom, sep->Divider}) {
        piece->on_mouse_move = [this](gui::Control& s, Qt::KeyboardModifiers, float, float) { KeepMenuOpen(&s); };
      }
      separators.push_back(std::move(sep));
    }

    auto item = std::make_unique<TGenericPathItem>();
    item->SubItems = sub_items;
    auto* caption = new gui::Label(this);
    caption->set_parent(&menu);
    WideString shown;
    FitText(Trim(entry), kCaptionWidth, shown);
    caption->set_text(shown);
    // The key is the entry as the query left it, unshortened; ChosenKeys builds the reported path
    // from it.
    caption->set_tag_string(entry);
    gui::TextStyle style = caption->style();
    style.family = QStringLiteral("Arial");
    style.color = QColor::fromRgba(kWhite);
    caption->set_style(style);
    caption->set_h_align(Qt::AlignLeft);
    caption->set_word_wrap(false);
    max_caption = std::max(max_caption, caption->text_width());
    caption->set_height(28);
    caption->set_cursor(Qt::PointingHandCursor);
    caption->set_hit_test(true);
    // The tag is the index the entry gets from the push at the end of the loop, counting shown
    // entries only. The enter handlers use it to index the list.
    caption->set_tag(static_cast<std::int64_t>(list.size()));
    if (sub_menu) {
      caption->on_mouse_enter = [this, caption](gui::Control&) { SubMenuEntryEnter(caption); };
      caption->on_mouse_up = [this, caption](gui::Control&, Qt::MouseButton, Qt::KeyboardModifiers, float, float) {
        SubMenuEntryClick(caption);
      };
    } else {
      caption->on_mouse_enter = [this, caption](gui::Control&) { MenuEntryEnter(caption); };
      caption->on_mouse_up = [this, caption](gui::Control&, Qt::MouseButton, Qt::KeyboardModifiers, float, float) {
        MenuEntryClick(caption);
      };
    }
    caption->on_mouse_move = [this](gui::Control& s, Qt::KeyboardModifiers, float, float) { KeepMenuOpen(&s); };
    item->Caption = caption;

    if (!sub_menu && !sub_items.empty()) {
      any_indicator = true;
      if (!shortcut.empty()) indicator_and_shortcut = true;
      item->Arrow = MakePiece(menu, *this, u"mm_hd_menu_bar_left_icon_hover", 0, 0, 17, 17, false);
      // The arrow takes no hits, so the caption beneath it keeps the hover and the click.
      item->Arrow->set_hit_test(false);
      item->Arrow->on_mouse_move = [this](gui::Control& s, Qt::KeyboardModifiers, float, float) { KeepMenuOpen(&s); };
    }
    if (!shortcut.empty()) {
      any_shortcut = true;
      // Room for shortcut and indicator side by side is needed once a single entry has both; a
      // menu where different entries have one or the other uses the narrower layout.
      if (item->Arrow != nullptr) indicator_and_shortcut = true;
      auto* label = new gui::Label(this);
      label->set_parent(&menu);
      gui::TextStyle s = label->style();
      s.family = QStringLiteral("Arial");
      s.color = QColor::fromRgba(look.shortcut_colour);
      label->set_style(s);
      label->set_h_align(Qt::AlignHCenter);
      label->set_hit_test(false);
      label->set_cursor(Qt::PointingHandCursor);
      label->set_auto_size(true);
      label->set_text(MenuService ? MenuService(shortcut) : shortcut);
      label->on_mouse_move = [this](gui::Control& s2, Qt::KeyboardModifiers, float, float) { KeepMenuOpen(&s2); };
      // The width is read after the text is set, since the label sizes itself to it.
      max_shortcut = std::max(max_shortcut, label->width());
      item->ShortcutLabel = label;
    }
    list.push_back(std::move(item));
  }

  // Example: a widest caption of 80.6 gives 80 + 33 = 113. A widest shortcut of 40 adds 48, making
  // 161, and an entry with both shortcut and indicator adds 30, making 191.
  float w = std::floor(max_caption) + 5 + 28;
  if (any_shortcut) w += max_shortcut + 8;
  if (indicator_and_shortcut) {
    w += 30;
  } else if (any_indicator) {
    w += 15;
  }
  menu.set_width(w);

  frame[0]->set_position(0, 0);
  frame[1]->set_position(w - 13, 0);
  frame[2]->set_bounds(12, 0, w - 24, 17);
  float y = 17;
  for (std::size_t i = 0; i < list.size(); ++i) {
    TGenericPathItem& item = *list[i];
    // Rows are 36 apart, the 17 + 2 + 17 of a separator, so the captions, 28 high, lie at y 4, 40,
    // 76 and so on, reaching over the frame pieces.
    item.Caption->set_bounds(16, y - 13, w - 26, item.Caption->height());
    // The last entry has no separator after it, so y stays where the bottom frame begins.
    if (i < separators.size()) {
      TGenericPathElements& sep = *separators[i];
      sep.Top->set_y(y);
      sep.Left->set_y(y);
      sep.Right->set_position(w - 13, y);
      y += 17;
      sep.Divider->set_bounds(6, y, w - 14, 2);
      sep.Top->set_width(w - 24);
      sep.Bottom->set_width(w - 24);
      y += 2;
      sep.Bottom->set_y(y);
      y += 17;
    }
    item.Caption->bring_to_front();
    const float row_y = item.Caption->y() + 5;
    if (item.Arrow != nullptr) {
      item.Arrow->set_position(w - 17 - 14, row_y);
      item.Arrow->bring_to_front();
    }
    if (item.ShortcutLabel != nullptr) {
      const float sw = item.ShortcutLabel->width();
      const bool beside_indicator = !sub_menu && any_indicator && indicator_and_shortcut;
      // In the wide layout the shortcuts move left of the arrows in every row: at width 191 a
      // label of 40 goes to 116 and ends at 156, before the arrow at 160. Otherwise it would go to
      // 137.
      item.ShortcutLabel->set_position(beside_indicator ? w - 17 - 18 - sw : w - 14 - sw, row_y);
      item.ShortcutLabel->bring_to_front();
    }
  }
  frame[3]->set_position(0, y);
  frame[4]->set_position(w - 13, y);
  frame[5]->set_bounds(12, y, w - 24, 36);
  // The bottom piece is 36 high, of which 10 are left out of the menu's own height. Three entries
  // give y = 17 + 2 * 36 = 89 and a height of 115.
  menu.set_height(y + 36 - 10);
  return w;
}

void TYOXTransformer::BuildMenu(gui::Label* caption) {
  // SelectCrumb calls this for plain hovering too; nothing is built until a menu has been opened.
  if (!MenuOpen || caption == nullptr) return;
  TGenericPathItem* crumb = CrumbAt(static_cast<std::int32_t>(caption->tag()));
  if (crumb == nullptr) return;
  TurnArrow(*crumb, true);
  // The menu starts transparent and is raised by HighlightFade as the crumb highlight comes in.
  Menu->set_opacity(0);
  Menu->set_visible(true);
  PlaceStripAndMenu();
  if (!OnQueryEntry) return;
  ClearMenu();
  WideString path_so_far;
  // Collects the keys in front of the current crumb, which is why SelectCrumb sets CurrentCrumb
  // before calling.
  for (std::int32_t i = 0; i < CurrentCrumb && i < static_cast<std::int32_t>(Crumbs.size()); ++i) {
    path_so_far += Crumbs[static_cast<std::size_t>(i)]->Caption->tag_string() + u"\\";
  }
  const WideString crumb_key = caption->tag_string();
  FillMenu(*Menu, crumb->SubItems, false, [&](WideString& entry, WideString& sub_items) {
    // An entry is hidden unless the holder says otherwise. The captures by reference are sound
    // because FillMenu calls this before it returns and does not keep it.
    bool visible = false;
    OnQueryEntry(path_so_far, crumb_key, entry, visible, sub_items);
    return visible;
  });
  // The highlight still lies where an entry of the former menu was.
  EntryHighlight->set_visible(false);
  Menu->bring_to_front();
}

void TYOXTransformer::PlaceHighlight(gui::Layout& highlight, const std::array<gui::Image*, 3>& pieces,
                                     const gui::Label& caption) {
  // The highlight reaches 8 left of the caption and 6 right of it: a caption at 16 and 165 wide
  // gives x 8 and width 179.
  highlight.set_bounds(caption.x() - 8, caption.y(), caption.width() + 14, highlight.height());
  pieces[1]->set_x(highlight.width() - 8);
  // The centre starts at 3, under the left piece, and must reach just under the right one: at
  // width 179 the right piece is at 171 and the centre is 169 wide, ending at 172.
  pieces[2]->set_width(std::floor(pieces[1]->x() - 4) + 2);
  highlight.bring_to_front();
}

void TYOXTransformer::MenuEntryEnter(gui::Label* caption) {
  // One choice at a time: the flashing entry keeps the highlight.
  if (caption == nullptr || EntryFlash != nullptr) return;
  const auto index = static_cast<std::int32_t>(caption->tag());
  // Coming back to the same entry, for example from its shortcut label, must not rebuild the
  // sub-menu under the pointer.
  if (index == CurrentEntry || index < 0 || index >= static_cast<std::int32_t>(Entries.size())) return;
  TGenericPathItem& entry = *Entries[static_cast<std::size_t>(index)];
  // An earlier choice may have moved the highlight onto the control; it has to be back in the menu
  // before it is placed by the caption's coordinates.
  EntryHighlight->set_parent(Menu);
  CurrentEntry = index;
  PlaceHighlight(*EntryHighlight, EntryHighlightPieces, *caption);

  if (entry.Arrow != nullptr) {
    SubMenuIndicator->set_visible(true);
    SubMenuIndicator->set_x(entry.Arrow->x() - 8);
    SubMenuIndicator->bring_to_front();
    // The sub-menu is hidden before its entries are replaced, and stays hidden if the holder shows
    // none of the new ones.
    SubMenu->set_opacity(0);
    SubMenu->set_visible(false);
    if (OnQuerySubEntry) {
      ClearSubMenu();
      const WideString crumb_key =
          CrumbAt(CurrentCrumb) != nullptr ? CrumbAt(CurrentCrumb)->Caption->tag_string() : WideString();
      const WideString entry_key = caption->tag_string();
      FillMenu(*SubMenu, entry.SubItems, true, [&](WideString& sub_entry, WideString&) {
        bool visible = false;
        OnQuerySubEntry({}, crumb_key, entry_key, sub_entry, visible);
        return visible;
      });
      if (!SubEntries.empty()) {
        // It overlaps the menu's right edge by 11. The first caption of a menu lies at y 4, so the
        // 4 taken off here line the first sub-entry up with the entry that opened it.
        SubMenu->set_position(Menu->width() - 11, EntryHighlight->y() - 4);
        SubMenu->set_visible(true);
        SubMenu->bring_to_front();
      }
    }
  } else {
    SubMenuIndicator->set_visible(false);
    SubMenu->set_visible(false);
  }
  // PlaceHighlight brought the highlight to the front, so the entry's texts have to be raised
  // above it again.
  if (entry.ShortcutLabel != nullptr) entry.ShortcutLabel->bring_to_front();
  caption->bring_to_front();
  // Starts from nothing each time, so the highlight and the sub-menu that follows it fade in
  // together on the new entry.
  EntryHighlight->set_opacity(0);
  EntryHighlight->set_visible(true);
  EntryHighlightFade->set_inverse(false);
  EntryHighlightFade->start();
}

void TYOXTransformer::SubMenuEntryEnter(gui::Label* caption) {
  // As on the first level, a flashing choice blocks new highlights, because the highlight node is
  // in use by the flash.
  if (caption == nullptr || EntryFlash != nullptr) return;
  const auto index = static_cast<std::int32_t>(caption->tag());
  if (index < 0 || index >= static_cast<std::int32_t>(SubEntries.size())) return;
  // Undoes the move a former choice made, as in MenuEntryEnter.
  SubEntryHighlight->set_parent(SubMenu);
  CurrentSubEntry = index;
  PlaceHighlight(*SubEntryHighlight, SubEntryHighlightPieces, *caption);
  caption->bring_to_front();
  if (gui::Label* label = SubEntries[static_cast<std::size_t>(index)]->ShortcutLabel) label->bring_to_front();
  if (SubEntryHighlightFade->running()) SubEntryHighlightFade->stop();
  SubEntryHighlight->set_opacity(0);
  SubEntryHighlight->set_visible(true);
  SubEntryHighlightFade->set_inverse(false);
  SubEntryHighlightFade->start();
}

void TYOXTransformer::ChooseEntry(gui::Layout& highlight, TGenericPathItem& item) {
  // The hover check must not run during the flash; the menus are closed by the fade started below
  // instead.
  MenuCloseTimer->set_enabled(false);
  if (TGenericPathItem* crumb = CrumbAt(CurrentCrumb)) {
    SetColour(*crumb->Caption, kBlack);
    TurnArrow(*crumb, false);
  }
  // The chosen row stays where it is while everything around it fades; the
  // flash alone sets its opacity from now on.
  if (&highlight == EntryHighlight) {
    EntryHighlightFade->stop_at_current();
  } else {
    SubEntryHighlightFade->stop_at_current();
  }
  // The highlight moves first and the texts are then hung into it, so the chosen row is one node
  // whose single opacity the flash can drive. Left in the menu, it would fade with the menu.
  Reparent(highlight, *this);
  Reparent(*item.Caption, highlight);
  if (item.ShortcutLabel != nullptr) Reparent(*item.ShortcutLabel, highlight);
  // Run backward, this fade takes both menus with it, and at its end HighlightFadeFinished closes
  // them.
  HighlightFade->set_inverse(true);
  HighlightFade->start();

  // From here until EntryFlashFinished, a set EntryFlash is what marks a choice in progress; the
  // enter and click handlers check it.
  EntryFlash = new gui::FloatAnimation(this);
  EntryFlash->set_parent(&highlight);
  EntryFlash->set_property_name(u"Opacity");
  EntryFlash->set_start_value(0);
  EntryFlash->set_stop_value(1);
  // Played backward from 1 to 0, so the chosen row starts fully visible and fades out.
  EntryFlash->set_inverse(true);
  EntryFlash->set_duration(0.8f);
  EntryFlash->set_delay(0);
  EntryFlash->set_trigger(u"IsActive=true");
  EntryFlash->set_trigger_inverse(u"IsActive=false");
  item.Caption->set_cursor(Qt::ArrowCursor);
  // Reported from the main queue: the report may free the control, and
  // with it this animation, which must not happen inside its own handler.
  gui::Weak<TYOXTransformer> self(this);
  // The posted call may run after the control or the flash is gone, or after another choice has
  // begun. It reports just when both still live and this flash is the current one.
  gui::Weak<gui::Animation> flash(EntryFlash);
  EntryFlash->on_finish = [self, flash](gui::Animation&) {
    core::dispatcher().post([self, flash] {
      if (self && flash && self->EntryFlash == flash.get()) self->EntryFlashFinished(flash.get());
    });
  };
  EntryFlash->start();
}

// Reads the Chosen indexes, not the Current ones, and indexes the entry lists directly, so the
// click handlers must check and copy them first. Crumbs "C:" and "docs" with entry "new" and
// sub-entry "txt" give "C:\docs\new\txt"; without a sub-entry the path ends in a backslash,
// "C:\docs\new\".
WideString TYOXTransformer::ChosenKeys() const {
  WideString path;
  for (std::int32_t i = 0; i <= ChosenCrumb && i < static_cast<std::int32_t>(Crumbs.size()); ++i) {
    path += Crumbs[static_cast<std::size_t>(i)]->Caption->tag_string() + u"\\";
  }
  path += Entries[static_cast<std::size_t>(ChosenEntry)]->Caption->tag_string() + u"\\";
  if (ChosenSubEntry >= 0) path += SubEntries[static_cast<std::size_t>(ChosenSubEntry)]->Caption->tag_string();
  return path;
}

// The choice is the highlighted entry, not the label passed in, so highlight, caption and path
// refer to the same row.
void TYOXTransformer::MenuEntryClick(gui::Label*) {
  if (EntryFlash != nullptr || !OnNavigate || CrumbAt(CurrentCrumb) == nullptr) return;
  if (CurrentEntry < 0 || CurrentEntry >= static_cast<std::int32_t>(Entries.size())) return;
  ChosenCrumb = CurrentCrumb;
  ChosenEntry = CurrentEntry;
  ChosenSubEntry = -1;
  // Built before ChooseEntry starts the fades, while the crumbs and entries it reads are still
  // there.
  ChosenPath = ChosenKeys();
  ChooseEntry(*EntryHighlight, *Entries[static_cast<std::size_t>(CurrentEntry)]);
}

void TYOXTransformer::SubMenuEntryClick(gui::Label*) {
  if (EntryFlash != nullptr || !OnNavigate || CrumbAt(CurrentCrumb) == nullptr) return;
  if (CurrentEntry < 0 || CurrentEntry >= static_cast<std::int32_t>(Entries.size())) return;
  // Besides the entry, the sub-entry needs checking as well, since ClearSubMenu sets it back to -1
  // whenever the sub-menu is rebuilt.
  if (CurrentSubEntry < 0 || CurrentSubEntry >= static_cast<std::int32_t>(SubEntries.size())) return;
  ChosenCrumb = CurrentCrumb;
  ChosenEntry = CurrentEntry;
  ChosenSubEntry = CurrentSubEntry;
  ChosenPath = ChosenKeys();
  ChooseEntry(*SubEntryHighlight, *SubEntries[static_cast<std::size_t>(CurrentSubEntry)]);
}

void TYOXTransformer::EntryFlashFinished(gui::Object*) {
  if (EntryFlash == nullptr) return;
  // The target is the highlight that flashed, with the chosen texts inside; it is hidden before
  // the flash that points to it is freed.
  if (gui::Control* flashed = EntryFlash->target()) {
    flashed->set_cursor(Qt::ArrowCursor);
    flashed->set_visible(false);
  }
  // Clearing EntryFlash also allows the next choice, and it must happen before the report, after
  // which the control may be gone.
  FreeNode(EntryFlash);
  // Path and handler are copied for the same reason: the holder may free the control during the
  // call.
  const WideString path = ChosenPath;
  if (!OnNavigate) return;
  const auto navigate = OnNavigate;
  navigate(Context, path);
}

void TYOXTransformer::KeepMenuOpen(gui::Object*) {
  if (MenuCloseTimer == nullptr || !MenuCloseTimer->enabled()) return;
  // Switching the timer off and on starts its interval afresh, so 500 ms must pass without a move
  // before the hover check runs. A timer that is off is left off.
  MenuCloseTimer->set_enabled(false);
  MenuCloseTimer->set_enabled(true);
}

// The scroll icons count as part of the menus, so a menu stays open while the pointer rests on one
// to scroll. Entries need no test of their own, since Hovers accepts nodes inside the menus.
bool TYOXTransformer::PointerInMenus() const {
  for (const auto& crumb : Crumbs) {
    if (Hovers(crumb->Caption) || Hovers(crumb->ArrowArea)) return true;
  }
  return Hovers(SubEntryHighlight) || Hovers(CrumbHighlight) || Hovers(ScrollBackIcon) ||
         Hovers(ScrollForwardIcon) || Hovers(Menu) || Hovers(SubMenu);
}

void TYOXTransformer::CheckMenuHover(gui::Object*) {
  MenuCloseTimer->set_enabled(false);
  if (PointerInMenus()) {
    // The pointer may rest without moving, which sends no moves to KeepMenuOpen, so the check
    // itself starts the next interval.
    MenuCloseTimer->set_enabled(true);
    return;
  }
  if (TGenericPathItem* crumb = CrumbAt(CurrentCrumb)) {
    SetColour(*crumb->Caption, kBlack);
    if (MenuOpen) TurnArrow(*crumb, false);
  }
  // The timer stays off during this fade. A crumb entered before the end turns the fade forward
  // again through SelectCrumb and restarts the timer.
  HighlightFade->set_inverse(true);
  HighlightFade->start();
}

void TYOXTransformer::HighlightFadeFinished() {
  HighlightFade->set_enabled(false);
  // A finished fade-in leaves the highlight and the menus as they are.
  if (!HighlightFade->inverse()) return;
  // A fade-out ended: everything closes.
  MenuOpen = false;
  // With no current crumb, entering the same crumb again passes the first test in SelectCrumb and
  // highlights it anew.
  CurrentCrumb = -1;
  CurrentEntry = -1;
  CurrentSubEntry = -1;
  Menu->set_visible(false);
  SubMenu->set_visible(false);
  HighlightCaption->set_opacity(0);
}

}  // namespace nelvo::ui
