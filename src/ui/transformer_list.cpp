// The transformer's surface: the drop-down list and its rows, the content of
// panels, scrolling by scroll bar, wheel and drag, the fade band, the
// collapsible panel, and the pointer handling shared with the edit box and
// the path strip.
#include <QAbstractTextDocumentLayout>
#include <QTextDocument>
#include <algorithm>
#include <cmath>

#include "ui/bevel.h"
#include "ui/button.h"
#include "ui/focus.h"
#include "ui/scrollbar.h"
#include "ui/sprites.h"
#include "ui/transformer.h"

namespace nelvo::ui {

namespace tk = transformer_kind;

namespace {

constexpr std::uint32_t kStripeOdd = 0xFFFFFFFF;
constexpr std::uint32_t kStripeEven = 0xFFF5F5F5;
constexpr std::uint32_t kRowCaption = 0xFFA5A5A5;
constexpr std::uint32_t kRowHoverCaption = 0xFFFFFFFF;
constexpr std::uint32_t kRowHoverFill = 0xFFA9A9A9;

// Colours here are 0xAARRGGBB, and QColor::fromRgba keeps the alpha byte.
QColor argb(std::uint32_t c) { return QColor::fromRgba(c); }

void set_label_colour(gui::Label& label, std::uint32_t colour) {
  gui::TextStyle s = label.style();
  s.color = argb(colour);
  label.set_style(s);
}

// Rich text that never fetches anything: pictures and style sheets named by
// the markup stay empty.
class OfflineDocument final : public QTextDocument {
 protected:
  QVariant loadResource(int, const QUrl&) override { return {}; }
};

// Relies on the numeric order of the kinds: a kind whose value falls between DropDown and PathBar
// is treated as having a drop-down list.
bool is_list_kind(TTransformerKind k) { return k >= tk::DropDown && k <= tk::PathBar; }
// Gives the height of one row, and in CloseList also the height that the closed control shrinks
// back to.
float list_row_height(TTransformerKind k) { return k == tk::LargeSearch || k == tk::PathBar ? 23 : 19; }

}  // namespace

std::unique_ptr<QTextDocument> MakeOfflineDocument() { return std::make_unique<OfflineDocument>(); }

// ---- Rows

TTransformerItemSelector::TTransformerItemSelector(gui::Object* AOwner) : gui::Rectangle(AOwner) {
  Caption = new gui::Label(this);
  Caption->set_parent(this);
  Caption->set_x(4);
  Caption->set_auto_size(false);
  Caption->set_word_wrap(false);
  Caption->set_v_align(Qt::AlignVCenter);
  Caption->set_h_align(Qt::AlignLeft);
  set_label_colour(*Caption, kRowCaption);
  // The caption takes no hits, so the pointer enters, leaves and clicks the row itself and the
  // handlers below are not interrupted when it crosses the text.
  Caption->set_hit_test(false);
  set_corner_radius(8);
  set_hit_test(true);
  on_mouse_enter = [this](gui::Control&) {
    set_label_colour(*Caption, kRowHoverCaption);
    set_fill(argb(kRowHoverFill));
  };
  on_mouse_leave = [this](gui::Control&) {
    set_label_colour(*Caption, kRowCaption);
    restore_stripe();
  };
  // The row passes itself as the sender, because ItemClick casts the sender back to a row to read
  // its text.
  on_click = [this](gui::Control&) {
    if (OnRowClick) OnRowClick(this);
  };
}

void TTransformerItemSelector::restore_stripe() {
  // The stripe belongs to the row's own position, which its tag keeps while
  // the list scrolls.
  const float h = gui::round_even(height());
  // The tag is the row's unscrolled top, so dividing by the rounded height gives its index: at
  // height 19 a tag of 38 gives slot 2, an even stripe, as BuildItemRows chose for row 2. A height
  // that rounds to 0 falls back to slot 0 instead of dividing by zero.
  const std::int64_t slot = h > 0 ? tag() / static_cast<std::int64_t>(h) : 0;
  set_fill(argb(slot % 2 != 0 ? kStripeOdd : kStripeEven));
}

void TTransformerItemSelector::resized() {
  // The caption's left offset serves as the margin on both sides: a row 100 wide with the caption
  // at 4 leaves it 92.
  Caption->set_bounds(Caption->x(), Caption->y(), width() - 2 * Caption->x(), height());
}

void TTransformerItemSelector::SetText(const WideString& text) {
  // The caption is a label, where "&" marks an accelerator: the row shows
  // its text as it is.
  WideString shown;
  for (char16_t c : text) {
    shown += c;
    if (c == u'&') shown += u'&';
  }
  // "R&D" is stored as "R&&D". Code that needs the item's own text must go through GetText, not
  // read the caption.
  Caption->set_text(shown);
  resized();
}

WideString TTransformerItemSelector::GetText() const {
  return gui::from_qstring(gui::Label::strip_accelerators(gui::to_qstring(Caption->text())));
}

// ---- Surface and content view

void TTransformerSurface::paint(QPainter& painter) {
  // The rectangle paints first, so the band callback draws over its fill and not under it.
  gui::Rectangle::paint(painter);
  if (OnPaintBand) OnPaintBand(*this, painter);
}

TContentView::TContentView(gui::Object* AOwner) : gui::Control(AOwner), m_document(MakeOfflineDocument()) {
  set_hit_test(false);
}

// Defined here, where QTextDocument is a complete type, so the owned document can be deleted.
TContentView::~TContentView() = default;

void TContentView::SetHtml(const WideString& html) {
  m_document->setHtml(gui::to_qstring(html));
  // The text is wrapped to the view's width as soon as it is set, because DocumentHeight depends
  // on that width.
  m_document->setTextWidth(width());
  repaint();
}

WideString TContentView::GetPlainText() const { return gui::from_qstring(m_document->toPlainText()); }

float TContentView::DocumentHeight() const { return static_cast<float>(m_document->size().height()); }

// A positive offset moves the text up. The value is stored as given, so the caller is responsible
// for its range.
void TContentView::SetVerticalOffset(std::int32_t offset) {
  m_offset = offset;
  repaint();
}

void TContentView::resized() { m_document->setTextWidth(width()); }

void TContentView::paint(QPainter& painter) {
  painter.save();
  painter.setClipRect(local_rect(), Qt::IntersectClip);
  painter.translate(0, -m_offset);
  QAbstractTextDocumentLayout::PaintContext context;
  // The clip is in document coordinates, hence the offset in it: with offset 50 and a view 200
  // high, the part from 50 to 250 is drawn.
  context.clip = QRectF(0, m_offset, width(), height());
  m_document->documentLayout()->draw(&painter, context);
  painter.restore();
}

void TYOXTransformer::BuildSurface() {
  Surface = new TTransformerSurface(this);
  Surface->set_parent(this);
  Surface->set_clip_children(true);
  Surface->set_stroke(Qt::transparent, 0);
  // A surface built while not Interactive keeps the plain rectangle's
  // pointer handling; the handlers below ignore it while Interactive is off.
  if (Interactive) {
    if (!Parts.Has(TTransformerPart::NoHandCursor)) Surface->set_cursor(Qt::PointingHandCursor);
    Surface->set_hit_test(true);
    // With capture, moves keep arriving when a drag leaves the surface, which
    // HandleSurfaceMouseMove needs to go on scrolling.
    Surface->set_auto_capture(true);
  }
  Surface->on_mouse_down = [this](gui::Control& s, Qt::MouseButton b, Qt::KeyboardModifiers k, float x, float y) {
    HandleSurfaceMouseDown(&s, b, k, x, y);
  };
  Surface->on_mouse_up = [this](gui::Control& s, Qt::MouseButton b, Qt::KeyboardModifiers k, float x, float y) {
    HandleSurfaceMouseUp(&s, b, k, x, y);
  };
  Surface->on_mouse_wheel = [this](gui::Control& s, Qt::KeyboardModifiers k, int d, bool& h) {
    HandleMouseWheel(&s, k, d, h);
  };
  Surface->on_mouse_move = [this](gui::Control& s, Qt::KeyboardModifiers k, float x, float y) {
    HandleSurfaceMouseMove(&s, k, x, y);
  };
  Surface->OnPaintBand = [this](gui::Control& s, QPainter& p) { PaintFadeBand(s, p); };
}

void TYOXTransformer::LayoutSurface() {
  if (Surface == nullptr) return;
  const float w = width(), h = height();
  const float ex = EditBox != nullptr ? EditBox->x() : 0;
  const float ey = EditBox != nullptr ? EditBox->y() : 0;
  const float eh = EditBox != nullptr ? EditBox->height() : 0;
  switch (Kind) {
    case tk::DropDown:
    case tk::Search: {
      // The list starts below the edit box with the box's top margin repeated under it: a box at y
      // 2 and 20 high puts the surface at 24, and in a control 200 high it gets 200 - 24 - 2 =
      // 174.
      const float y = eh + 2 * ey;
      Surface->set_bounds(1, y, w - 2 * ex + 2, h - y - ey);
      break;
    }
    case tk::LargeSearch:
    case tk::PathBar: {
      const float y = eh + 2 * ey;
      Surface->set_bounds(2, y, w - 2 * ex, h - y - ey);
      break;
    }
    case tk::Panel: Surface->set_bounds(2, 2, w - 4, h - 4); break;
    case tk::Collapsible: Surface->set_bounds(0, 2, w, h - 4); break;
    default: break;
  }
  Surface->bring_to_front();
  // Rows take their width and place from the control, so they are laid out again whenever the
  // surface is.
  LayoutItemRows();
}

void TYOXTransformer::LayoutScrollBar() {
  if (ScrollBar == nullptr) return;
  // A memo scrolls its edit box; the other kinds scroll the surface, and the bar runs along
  // whichever it is.
  gui::Control* along = Kind == tk::Memo ? static_cast<gui::Control*>(EditBox) : Surface;
  if (along != nullptr) ScrollBar->set_bounds(width() - 8, along->y(), ScrollBar->width(), along->height());
  ScrollBar->bring_to_front();
  LayoutItemRows();
}

void TYOXTransformer::LayoutItemRows() {
  if (!Rows) return;
  float y = 0;
  const float w = width();
  for (TTransformerItemSelector* row : *Rows) {
    // Rows keep the scroll offset through a relayout (the list resizes while
    // it animates); the tag is the unscrolled place.
    row->set_bounds(row->x(), y - static_cast<float>(ScrollOffset), w, row->height());
    // ScrollContent and restore_stripe both work from this tag, so it must stay free of the scroll
    // offset.
    row->set_tag(static_cast<std::int64_t>(y));
    // Rounded heights keep the tags whole multiples of the row height, which the division in
    // restore_stripe counts on.
    y += gui::round_even(row->height());
  }
  if (ScrollBar != nullptr) {
    const float last = Rows->empty() ? 0 : Rows->back()->height();
    // The maximum is one row more than the rows need: ten rows of 19 give 190 + 19 = 209.
    ScrollBar->SetMax(static_cast<std::int32_t>(y + last));
  }
}

// Leaves Rows without a list, which is not the same as an empty list: LayoutItemRows and a second
// call here then return at once.
void TYOXTransformer::FreeRows() {
  if (!Rows) return;
  for (TTransformerItemSelector*& row : *Rows) {
    delete row;
    row = nullptr;
  }
  Rows.reset();
}

void TYOXTransformer::BuildItemRows(float row_height) {
  FreeRows();
  Rows.emplace();
  ScrollOffset = 0;
  const std::size_t count = Items ? Items->size() : 0;
  for (std::size_t i = 0; i < count; ++i) {
    auto* row = new TTransformerItemSelector(this);
    row->set_parent(Surface);
    // Rows are created at y 0; LayoutItemRows stacks them later and sets their tags.
    row->set_bounds(-1, 0, row->width(), row_height);
    row->set_stroke(Qt::transparent, 0);
    row->SetText((*Items)[i]);
    row->OnRowClick = [this](gui::Object* s) { ItemClick(s); };
    row->Index = static_cast<std::int32_t>(i);
    row->set_fill(argb(i % 2 != 0 ? kStripeOdd : kStripeEven));
    Rows->push_back(row);
  }
  // The open height is capped at VisibleRows: 30 items with 8 visible rows of 19 give a target of
  // 152, and the rest is reached by scrolling.
  const auto shown = std::min<std::int64_t>(static_cast<std::int64_t>(count), VisibleRows);
  TargetHeight = static_cast<float>(shown) * row_height;
  RowHeight = row_height;
  StartHeightAnimation();
  if (ScrollBar != nullptr) ScrollBar->SetPosition(0);
  if (ListGlow != nullptr) ListGlow->set_visible(true);
}

// ---- Opening and closing

void TYOXTransformer::ToggleList(gui::Object*) {
  if (FocusManager != nullptr && FocusManager->FocusedControl() != this) FocusManager->ClearFocus();
  Open = !Open;
  if (FocusManager != nullptr) {
    // Handing the focus to this control leaves its field first; that must
    // not undo the toggle under way.
    m_toggling = true;
    gui::Weak<TYOXTransformer> self(this);
    try {
      FocusManager->SetFocusedControl(this);
    } catch (...) {
      if (self) m_toggling = false;
      throw;
    }
    m_toggling = false;
  }
  if (!is_list_kind(Kind)) return;
  if (Open) {
    if (!OnFillList) return;
    OnFillList(Items);
    if (!Items || Items->empty()) return;
    BuildItemRows(list_row_height(Kind));
    LayoutParts(this);
    if (ArrowButton != nullptr) ArrowButton->RotateForward();
  } else {
    CloseList();
  }
}

// The rows are not freed here, so they remain while the control shrinks; BuildItemRows frees the
// old ones before it makes new ones.
void TYOXTransformer::CloseList() {
  Open = false;
  TargetHeight = list_row_height(Kind);
  StartHeightAnimation();
  if (ListGlow != nullptr) ListGlow->set_visible(false);
  if (ArrowButton != nullptr) ArrowButton->RotateBack();
}

void TYOXTransformer::ItemClick(gui::Object* Sender) {
  auto* row = dynamic_cast<TTransformerItemSelector*>(Sender);
  if (row == nullptr) return;
  SetText(row->GetText());
  // ToggleList flips Open, so setting it first makes the call below take the closing branch
  // whatever the state was.
  Open = true;
  ToggleList(this);
}

// ---- Collapsible panel

void TYOXTransformer::ShowCollapsedLook() {
  for (gui::Image* p : SliderPieces) {
    if (p != nullptr) p->set_visible(false);
  }
  // The same height as the target in Collapse, so the animation ends where this look begins.
  set_height(2);
  if (Bevel != nullptr) Bevel->set_visible(true);
  set_clip_children(false);
}

void TYOXTransformer::ShowExpandedLook() {
  for (gui::Image* p : SliderPieces) {
    if (p != nullptr) p->set_visible(true);
  }
  set_clip_children(true);
  if (Bevel != nullptr) Bevel->set_visible(false);
}

// Does nothing for other kinds or when already open. The expanded look is set at the start, so its
// pieces are visible while the panel grows.
void TYOXTransformer::Expand() {
  if (Kind != tk::Collapsible || Open) return;
  Open = true;
  TargetHeight = static_cast<float>(ExpandedHeight);
  StartHeightAnimation();
  ShowExpandedLook();
}

// The expanded look stays while the panel shrinks; switching to the collapsed look is a separate
// step.
void TYOXTransformer::Collapse() {
  if (Kind != tk::Collapsible || !Open) return;
  Open = false;
  TargetHeight = 2;
  StartHeightAnimation();
}

// ---- Scrolling

void TYOXTransformer::ScrollContent(gui::Object*, std::int32_t& position) {
  if (Surface == nullptr) return;
  const auto& children = Surface->children();
  // A lone child is scrolled as a whole, by its own offset if it supports one and otherwise by
  // moving it to minus the position.
  if (children.size() == 1) {
    if (auto* view = dynamic_cast<KitScrollOffsetSeam*>(children.front())) {
      view->SetVerticalOffset(position);
    } else if (auto* c = dynamic_cast<gui::Control*>(children.front())) {
      c->set_y(static_cast<float>(-position));
    }
  } else {
    for (gui::Object* o : children) {
      // With several children each one moves relative to its tag: a row with tag 38 at position 30
      // lands at y 8.
      if (auto* c = dynamic_cast<gui::Control*>(o)) c->set_y(static_cast<float>(c->tag() - position));
    }
  }
  // Kept for LayoutItemRows, which places rows by it, and for the anchor of the next drag.
  ScrollOffset = position;
}

void TYOXTransformer::HandleMouseWheel(gui::Object*, Qt::KeyboardModifiers, int WheelDelta, bool& Handled) {
  if (ScrollBar == nullptr || !Interactive || Kind == tk::Panel) return;
  // One wheel event moves by this fixed step; only the sign of the delta counts, not its size.
  const std::int32_t step = ScrollBar->Step + ScrollBar->StepLimit;
  std::int32_t position = ScrollBar->Position;
  if (WheelDelta < 0) position += step;
  if (WheelDelta > 0) position -= step;
  ScrollBar->SetPosition(position);
  // The position is read back from the bar, so the content follows the value the bar kept and not
  // the one asked for.
  std::int32_t clamped = ScrollBar->Position;
  ScrollContent(this, clamped);
  Handled = true;
}

void TYOXTransformer::HandleSurfaceMouseDown(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift,
                                             float X, float Y) {
  TNelvo2DControl::HandleMouseDown(Sender, Button, Shift, X, Y);
  if (Button != Qt::LeftButton || Kind == tk::Panel) return;
  // A further left press while one is held must not move the drag anchor.
  if (Pressed && Interactive) return;
  Pressed = true;
  // The anchor is the content coordinate under the pointer: a press at y 50 with offset 30 gives
  // 80, and moving up to y 40 then scrolls to 80 - 40 = 40.
  DragAnchor = Y + static_cast<float>(ScrollOffset);
  if (OnMouseDown) OnMouseDown(Sender, Button, Shift, X, Y);
  // A press also starts editing: the placeholder goes, and the field is shown and synced before it
  // takes the focus.
  if (Kind >= tk::Edit && Kind <= tk::PathBar && Edit != nullptr) {
    HidePlaceholder();
    Edit->set_visible(true);
    Edit->sync();
    Edit->focus();
  } else if (Kind == tk::Memo && Memo != nullptr) {
    HidePlaceholder();
    Memo->set_visible(true);
    Memo->sync();
    Memo->focus();
  }
}

void TYOXTransformer::HandleSurfaceMouseUp(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift,
                                           float X, float Y) {
  // The event is raised for every release, even on a panel or without a matching press; the check
  // below limits just the inherited handling.
  if (OnMouseUp) OnMouseUp(Sender, Button, Shift, X, Y);
  if ((Pressed || !Interactive) && Kind != tk::Panel) {
    Pressed = false;
    TNelvo2DControl::HandleMouseUp(Sender, Button, Shift, X, Y);
  }
}

void TYOXTransformer::HandleSurfaceMouseMove(gui::Object*, Qt::KeyboardModifiers, float, float Y) {
  if (!Pressed || Surface == nullptr || !Interactive) return;
  std::int32_t position = static_cast<std::int32_t>(std::floor(DragAnchor - Y));
  if (ScrollBar != nullptr) {
    ScrollBar->SetPosition(position);
    position = ScrollBar->Position;
  }
  ScrollContent(this, position);
}

// ---- Fade band

void TYOXTransformer::PaintFadeBand(gui::Control& Sender, QPainter& painter) {
  if (FadeDepth <= 0) return;
  // The band lies along the surface's own edges.
  const float w = Sender.width(), h = Sender.height();
  const float d = static_cast<float>(FadeDepth);
  const QColor colour = argb(SurfaceColour);
  painter.save();
  painter.setPen(QPen(colour, 1.5));
  painter.setBrush(colour);
  // The lines scale the opacity the painter came with, so a surface that is itself half
  // transparent gets a correspondingly weaker band.
  const qreal base = painter.opacity();
  auto line = [&](float q, float opacity) {
    painter.setOpacity(base * std::clamp(opacity, 0.0f, 1.0f));
    // Each line twice: the band's density.
    painter.drawLine(QPointF(0, q), QPointF(w, q));
    painter.drawLine(QPointF(0, q), QPointF(w, q));
  };
  // At the top the opacity falls from the edge inward: a depth of 4 gives 1, 0.75, 0.5 and 0.25.
  for (int q = 0; q < FadeDepth; ++q) line(static_cast<float>(q), (d - static_cast<float>(q)) / d);
  const int from = static_cast<int>(gui::round_even(h - 1));
  const int to = static_cast<int>(gui::round_even(h - d - 1));
  // At the bottom the lines run upward: height 100 and depth 4 go from 99 to 95 with 0.75, 0.5,
  // 0.25, 0 and -0.25. The clamp in the lambda turns the last into 0.
  for (int q = from; q >= to; --q) line(static_cast<float>(q), (d - (h - static_cast<float>(q))) / d);
  painter.restore();
}

}  // namespace nelvo::ui
