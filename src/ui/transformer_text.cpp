// The transformer's text field: the edit box with its edit or memo, display
// label and placeholder, its buttons and layout, password mode, timed
// messages, focus entry and exit, and the keys it handles.
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "ui/button.h"
#include "ui/focus.h"
#include "ui/transformer.h"

namespace nelvo::ui {

namespace tk = transformer_kind;

namespace {

constexpr std::uint32_t kPlaceholderColour = 0xFFC0C0C0;
constexpr std::uint32_t kCaretColour = 0xFF008080;

// The owner of the pending timed message (FocusTimer's current client).
gui::Weak<TYOXTransformer> g_message_owner;

template <class T>
void free_part(T*& part) {
  delete part;
  part = nullptr;
}

// The 16-bit key code the key events carry: Enter is 13, Escape 27, the
// letters and digits their upper-case character codes.
std::uint16_t key_code(int qt_key) {
  // Qt numbers its special keys far above 16 bits, so the ones needed here are mapped by hand.
  // Letters and digits fall through to the default: Key_A is 65 and comes out as 65. Other keys
  // that do not fit, such as Key_F1, become 0.
  switch (qt_key) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return 13;
    case Qt::Key_Escape: return 27;
    case Qt::Key_Backspace: return 8;
    case Qt::Key_Tab: return 9;
    case Qt::Key_Delete: return 46;
    case Qt::Key_Left: return 37;
    case Qt::Key_Up: return 38;
    case Qt::Key_Right: return 39;
    case Qt::Key_Down: return 40;
    default: return qt_key >= 0 && qt_key <= 0xFFFF ? static_cast<std::uint16_t>(qt_key) : 0;
  }
}

// Labels take "&" as an accelerator mark; the field shows its text as it is.
WideString label_text(const WideString& text) {
  // "A&B" becomes "A&&B", which a label draws as "A&B". Text meant for the edit or memo must not
  // pass through here, since those would show both marks.
  WideString out;
  out.reserve(text.size());
  for (char16_t c : text) {
    out += c;
    if (c == u'&') out += u'&';
  }
  return out;
}

// A surrogate pair counts once, so a password of one letter and one emoji, three UTF-16 units
// long, gives two stars in TextChanged.
std::size_t character_count(const WideString& text) {
  std::size_t n = 0;
  for (char16_t c : text) {
    if (c < 0xDC00 || c > 0xDFFF) ++n;  // a low surrogate ends a character already counted
  }
  return n;
}

// Hands a real edit's focus and key events to the field's callbacks.
class FieldFilter : public QObject {
 public:
  // The filter is a child of the edit and goes with it. Its name matters: the class has no
  // Q_OBJECT and shares QObject's meta object, so detach_native can pick it out by name alone.
  FieldFilter(QObject* parent, gui::Object* sender) : QObject(parent), m_sender(sender) {
    setObjectName(QStringLiteral("nelvo_field_filter"));
  }
  // These point at the node's own callback members, so a callback assigned after the filter was
  // installed is seen at the next event. They must not be used once the node is gone, which is why
  // its destructor calls detach_native.
  std::function<void(gui::Object*)>* on_enter = nullptr;
  std::function<void(gui::Object*)>* on_exit = nullptr;
  FieldEdit::KeyEvent* on_key_down = nullptr;
  FieldEdit::KeyEvent* on_key_up = nullptr;
  // Works for a QPlainTextEdit only: the cast in eventFilter gives null for a line edit.
  bool select_all_on_entry = false;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The filter only watches. It returns false whatever the event, so the edit still handles it
    // after the callback has run.
    switch (event->type()) {
      case QEvent::FocusIn:
        if (select_all_on_entry) {
          if (auto* m = qobject_cast<QPlainTextEdit*>(watched)) m->selectAll();
        }
        if (on_enter != nullptr && *on_enter) gui::guarded([&] { (*on_enter)(m_sender); });
        break;
      case QEvent::FocusOut:
        if (on_exit != nullptr && *on_exit) gui::guarded([&] { (*on_exit)(m_sender); });
        break;
      case QEvent::KeyPress:
      case QEvent::KeyRelease: {
        auto* k = static_cast<QKeyEvent*>(event);
        FieldEdit::KeyEvent* handler = event->type() == QEvent::KeyPress ? on_key_down : on_key_up;
        if (handler != nullptr && *handler) {
          // The handler changes this local copy. Setting it to 0 tells code later in the same
          // handler that the key was taken, but does not keep the key from the edit.
          std::uint16_t key = key_code(k->key());
          // Keys without text, such as the arrows, give a zero character; of a longer text only
          // the first UTF-16 unit is passed on.
          const char16_t ch = k->text().isEmpty() ? u'\0' : k->text().at(0).unicode();
          gui::guarded([&] { (*handler)(m_sender, key, ch, k->modifiers()); });
        }
        break;
      }
      default: break;
    }
    return false;
  }

 private:
  gui::Object* m_sender;
};

// Before a field's node goes, its real edit stops reporting: the edit dies
// after the node's callbacks, and losing the focus as it goes would call them.
void detach_native(QWidget* native) {
  // Deleting the filter also takes it off the widget's list of event filters. Cutting the signal
  // connections then stops textChanged from reaching on_change. The widget itself stays alive.
  if (native == nullptr) return;
  delete native->findChild<FieldFilter*>(QStringLiteral("nelvo_field_filter"));
  QObject::disconnect(native, nullptr, nullptr, nullptr);
}

}  // namespace

// ---- FieldEdit

FieldEdit::FieldEdit(gui::Object* owner) : gui::Embedded(owner) {
  auto* edit = new QLineEdit();
  edit->setFrame(false);
  // The skin draws the field; the edit's own background never shows.
  edit->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; }"));
  auto* filter = new FieldFilter(edit, this);
  filter->on_enter = &on_enter;
  filter->on_exit = &on_exit;
  filter->on_key_down = &on_key_down;
  filter->on_key_up = &on_key_up;
  edit->installEventFilter(filter);
  // The edit is also the connection's context, so the connection ends with the widget. The
  // captured node can go earlier, and for that case detach_native cuts the connection.
  QObject::connect(edit, &QLineEdit::textChanged, edit, [this](const QString&) {
    if (on_change) gui::guarded([&] { on_change(this); });
  });
  set_native(edit);
}

// The callback members still exist here, because they are destroyed only after the destructor's
// body has run.
FieldEdit::~FieldEdit() { detach_native(native()); }

QLineEdit* FieldEdit::line_edit() const { return static_cast<QLineEdit*>(native()); }
WideString FieldEdit::text() const { return gui::from_qstring(line_edit()->text()); }
// A changed text emits textChanged, so on_change runs before this returns. Setting the same text
// again emits nothing.
void FieldEdit::set_text(const WideString& text) { line_edit()->setText(gui::to_qstring(text)); }
bool FieldEdit::password() const { return line_edit()->echoMode() == QLineEdit::Password; }
void FieldEdit::set_password(bool on) { line_edit()->setEchoMode(on ? QLineEdit::Password : QLineEdit::Normal); }
void FieldEdit::set_font(const QString& family, float pixel_size) {
  gui::TextStyle style;
  style.family = family;
  style.pixel_size = pixel_size;
  line_edit()->setFont(gui::make_font(style));
}
// Qt draws the caret in the text colour; the field's caret colour is kept
// by the text colour of the platform style.
void FieldEdit::set_caret_colour(QColor) {}
void FieldEdit::focus() { line_edit()->setFocus(Qt::OtherFocusReason); }
bool FieldEdit::has_focus() const { return line_edit()->hasFocus(); }

// ---- FieldMemo

FieldMemo::FieldMemo(gui::Object* owner) : gui::Embedded(owner) {
  auto* memo = new QPlainTextEdit();
  memo->setFrameShape(QFrame::NoFrame);
  memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // The background never changes with focus or hover.
  memo->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; border: none; }"));
  auto* filter = new FieldFilter(memo, this);
  filter->on_enter = &on_enter;
  filter->on_exit = &on_exit;
  filter->on_key_down = &on_key_down;
  filter->on_key_up = &on_key_up;
  // Entering the memo selects its whole text, so typing replaces it. FieldEdit leaves this off.
  filter->select_all_on_entry = true;
  memo->installEventFilter(filter);
  QObject::connect(memo, &QPlainTextEdit::textChanged, memo, [this] {
    if (on_change) gui::guarded([&] { on_change(this); });
  });
  set_native(memo);
}

FieldMemo::~FieldMemo() { detach_native(native()); }

QPlainTextEdit* FieldMemo::text_edit() const { return static_cast<QPlainTextEdit*>(native()); }
WideString FieldMemo::text() const { return gui::from_qstring(text_edit()->toPlainText()); }
void FieldMemo::set_text(const WideString& text) { text_edit()->setPlainText(gui::to_qstring(text)); }
void FieldMemo::set_caret_colour(QColor) {}
void FieldMemo::focus() { text_edit()->setFocus(Qt::OtherFocusReason); }
bool FieldMemo::has_focus() const { return text_edit()->hasFocus(); }

// ---- Building and layout

void TYOXTransformer::BuildEditBox() {
  // Kind must be set before this runs, since it decides between memo and edit. The box is made
  // first because the labels and the edit or memo take it as their parent.
  EditBox = new gui::Rectangle(this);
  EditBox->set_parent(this);
  EditBox->set_clip_children(true);
  EditBox->set_cursor(Qt::IBeamCursor);
  EditBox->set_fill(QColor::fromRgba(0));
  EditBox->set_stroke(Qt::transparent, 0);
  EditBox->set_hit_test(true);
  // The box covers the text area and takes the mouse there, so it hands its events to the field's
  // own handlers, with the box as the sender.
  EditBox->on_mouse_down = [this](gui::Control& s, Qt::MouseButton b, Qt::KeyboardModifiers k, float x, float y) {
    HandleSurfaceMouseDown(&s, b, k, x, y);
  };
  EditBox->on_mouse_up = [this](gui::Control& s, Qt::MouseButton b, Qt::KeyboardModifiers k, float x, float y) {
    HandleSurfaceMouseUp(&s, b, k, x, y);
  };
  EditBox->on_mouse_wheel = [this](gui::Control& s, Qt::KeyboardModifiers k, int d, bool& h) {
    HandleMouseWheel(&s, k, d, h);
  };
  EditBox->on_mouse_move = [this](gui::Control& s, Qt::KeyboardModifiers k, float x, float y) {
    HandleSurfaceMouseMove(&s, k, x, y);
  };

  Placeholder = new gui::Label(this);
  Placeholder->set_parent(EditBox);
  Placeholder->set_x(4);
  Placeholder->set_word_wrap(false);
  Placeholder->set_auto_size(true);
  gui::TextStyle hint;
  hint.color = QColor::fromRgba(kPlaceholderColour);
  Placeholder->set_style(hint);
  // A click on the hint has to reach the box beneath it, whose handlers serve the field.
  Placeholder->set_hit_test(false);

  DisplayLabel = new gui::Label(this);
  DisplayLabel->set_parent(EditBox);
  DisplayLabel->set_align(gui::Align::client);
  DisplayLabel->set_margins({4, 0, 0, 0});
  // The label stands in for the real edit while the field is not being edited; LeaveField shows it
  // and HandleFocusEnter hides it again.
  DisplayLabel->set_visible(false);

  // One call makes either the memo or the edit. The text and focus methods therefore test the two
  // pointers and mostly leave Kind alone.
  if (Kind == tk::Memo) {
    Memo = new FieldMemo(this);
    Memo->set_parent(EditBox);
    Memo->set_align(gui::Align::client);
    Memo->set_margins({2, 0, 0, 0});
    Memo->set_caret_colour(QColor::fromRgba(kCaretColour));
    Memo->on_enter = [this](gui::Object* s) { HandleFocusEnter(s); };
    Memo->on_exit = [this](gui::Object* s) { LeaveField(s); };
    Memo->on_change = [this](gui::Object* s) { TextChanged(s); };
    Memo->on_key_up = OnKeyUp;
    Memo->on_key_down = OnKeyDown;
    DisplayLabel->set_margins({4, 2, 0, 0});
    DisplayLabel->set_v_align(Qt::AlignTop);
    // The memo wraps its lines; the label that stands in for it does too.
    DisplayLabel->set_word_wrap(true);
    Placeholder->set_margins({0, 2, 0, 0});
    Placeholder->set_v_align(Qt::AlignTop);
  } else {
    Edit = new FieldEdit(this);
    Edit->set_parent(EditBox);
    Edit->set_align(gui::Align::client);
    Edit->set_margins({2, 0, 0, 0});
    Edit->set_caret_colour(QColor::fromRgba(kCaretColour));
    Edit->on_enter = [this](gui::Object* s) { HandleFocusEnter(s); };
    Edit->on_exit = [this](gui::Object* s) { LeaveField(s); };
    Edit->on_change = [this](gui::Object* s) { TextChanged(s); };
    Edit->on_key_down = OnKeyDown;
    // Key releases pass through EditKeyUp, which acts on Enter before it calls OnKeyUp. The memo
    // has no such step, as Enter starts a new line there.
    Edit->on_key_up = [this](gui::Object* s, std::uint16_t& k, char16_t c, Qt::KeyboardModifiers m) {
      EditKeyUp(s, k, c, m);
    };
  }
}

void TYOXTransformer::BuildEditButtons() {
  // The button's parent is the field and not EditBox, so the box does not clip it. Its position
  // comes later, from LayoutEditBox, which uses the width given here.
  auto make = [this](const char16_t* image, const char16_t* hover, float w, float h) {
    auto* b = new TYOXAdvancedButton(this);
    SetControlParent(b, this);
    b->SetImage(image);
    b->SetHoverImage(hover);
    b->set_size(w, h);
    b->realign();
    return b;
  };
  // The eye is for a plain edit, the arrow for a drop-down or, where asked for, a search field.
  // LayoutEditBox skips the pointers that are null.
  if (Kind == tk::Edit && WithEyeButton) EyeButton = make(u"uid_eye_off", u"uid_eye_on", 16, 10);
  if (Kind == tk::DropDown) {
    ArrowButton = make(u"edits_search_arrowdown_grey", u"edits_search_arrowdown_dark", 13, 14);
    ArrowButton->OnClick = [this](gui::Object* s) { ToggleList(s); };
  } else if ((Kind == tk::Search || Kind == tk::LargeSearch) && WithArrowButton) {
    ArrowButton = make(u"edits_search_search_grey", u"edits_search_search_dark", 14, 14);
  }
}

void TYOXTransformer::FreeEditParts() {
  // The box's children go before the box. Each pointer ends up null, so the checks in the other
  // methods see that the part is gone. The buttons are not touched.
  free_part(Edit);
  free_part(Memo);
  free_part(Placeholder);
  free_part(DisplayLabel);
  free_part(EditBox);
}

void TYOXTransformer::LayoutEditBox() {
  // A missing box means the field is not built. When there is one, the single-line branch relies
  // on DisplayLabel and Placeholder too, which BuildEditBox makes along with it.
  if (EditBox == nullptr) return;
  const float w = width(), h = height();
  if (Kind == tk::Memo) {
    EditBox->set_bounds(2, 2, w - 4, h - 4);
    if (Placeholder != nullptr) Placeholder->set_y(2);
  } else {
    const bool large = Kind == tk::LargeSearch || Kind == tk::PathBar;
    const float box_h = large ? 21 : 17;
    const float font = large ? 15 : 12;
    float box_w = w - 4;
    float right = gui::round_even(w);
    // Puts a button against the right edge that is still free and narrows the box by the button's
    // width plus 8; y doubles as the gap on the right. In a search field 200 wide, an arrow 14
    // wide gets x = 200 - 3 - 14 - 1 = 182, the box goes from 196 to 174, and the next button
    // counts from 182.
    auto place = [&](TYOXAdvancedButton* b, float y, float extra) {
      if (b == nullptr) return;
      box_w -= b->width() + 8;
      const float x = right - y - b->width() - extra;
      b->set_position(x, y);
      right = gui::round_even(x);
    };
    // The order of these calls sets the positions: the arrow is outermost, and each later button
    // lands to the left of those already placed.
    place(ArrowButton, large ? 4 : 3, large ? 2 : 1);
    place(ReloadButton, large ? 4 : 3, large ? 2 : 1);
    place(EyeButton, large ? 4 : 5, large ? 5 : 3);
    EditBox->set_bounds(2, 1, box_w, box_h);
    if (Edit != nullptr) Edit->set_font(QStringLiteral("Arial"), font);
    gui::TextStyle style = DisplayLabel->style();
    style.pixel_size = font;
    DisplayLabel->set_style(style);
    gui::TextStyle hint = Placeholder->style();
    hint.pixel_size = font;
    Placeholder->set_style(hint);
    // The hint is centred by its own height, so its new font size has to be set first. A hint 15
    // high in a box of 17 gets y = 1.
    Placeholder->set_y(gui::round_even((box_h - Placeholder->height()) / 2));
  }
  // The buttons are raised after the box so that they end up above it.
  EditBox->bring_to_front();
  for (TYOXAdvancedButton* b : {ArrowButton, ReloadButton, EyeButton, LeadingButton}) {
    if (b != nullptr) b->bring_to_front();
  }
}

// ---- Text operations

void TYOXTransformer::SetText(const WideString& text) {
  // A changed text runs TextChanged from inside these calls. Visibility is decided afterwards, so
  // the rules below have the last word.
  if (Edit != nullptr) Edit->set_text(text);
  if (Memo != nullptr) Memo->set_text(text);
  // The hint takes the edit's place only when the text is empty and there is a hint to show. With
  // both empty the edit itself stays visible.
  const bool hint = text.empty() && Placeholder != nullptr && !Placeholder->text().empty();
  if (hint) {
    gui::TextStyle s = Placeholder->style();
    s.color = QColor::fromRgba(kPlaceholderColour);
    Placeholder->set_style(s);
  }
  if (Placeholder != nullptr) Placeholder->set_visible(hint);
  if (Edit != nullptr) Edit->set_visible(!hint);
  if (Memo != nullptr) Memo->set_visible(!hint);
  // A path bar shows neither edit nor hint here, so this undoes the general rule above and hands
  // the text to SetPath.
  if (Kind == tk::PathBar) {
    if (Placeholder != nullptr) Placeholder->set_visible(false);
    if (Edit != nullptr) {
      Edit->set_visible(false);
      SetPath(Edit->text());
    }
  }
}

WideString TYOXTransformer::GetText() const {
  if (Memo != nullptr) return Memo->text();
  if (Edit != nullptr) return Edit->text();
  return {};
}

std::int32_t TYOXTransformer::GetInteger() const {
  // The whole number that the text starts with (after blanks); 0 when it
  // starts with none or the number does not fit 32 bits.
  WideString text;
  if (Edit != nullptr) {
    text = Edit->text();
  } else if (Memo != nullptr) {
    text = Memo->text();
  } else {
    return 0;
  }
  // "  -12abc" gives -12, while "- 5" gives 0, because a digit must follow the sign directly.
  std::size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  std::int64_t value = 0;
  bool any = false;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    any = true;
    value = value * 10 + (text[i] - u'0');
    // The bound is one above the largest positive result, so that -2147483648 gets through; a
    // positive 2147483648 is turned away after the loop. Leaving here also keeps the 64-bit value
    // from overflowing, however many digits follow.
    if (value > 2147483648LL) return 0;
  }
  if (!any) return 0;
  if (negative) value = -value;
  if (value > 2147483647LL) return 0;
  return static_cast<std::int32_t>(value);
}

void TYOXTransformer::SetPlaceholder(const WideString& text) {
  if (Placeholder == nullptr) return;
  Placeholder->set_text(label_text(text));
  // A hint is grey, whatever colour a timed message gave the placeholder.
  gui::TextStyle s = Placeholder->style();
  s.color = QColor::fromRgba(kPlaceholderColour);
  Placeholder->set_style(s);
  // Editing hides the placeholder: it shows only in an empty field that is
  // not being edited.
  const bool editing = FocusManager != nullptr && FocusManager->FocusedControl() == this;
  // While the field is being edited the new hint stays hidden; LeaveField shows it if the field is
  // still empty then.
  if (!editing && Edit != nullptr && Edit->text().empty()) Placeholder->set_visible(true);
  if (!editing && Memo != nullptr && Memo->text().empty()) Placeholder->set_visible(true);
  LayoutParts(this);
}

void TYOXTransformer::SetPassword(bool on) {
  // The flag is set first because TextChanged reads it. Taking a non-empty text out and putting it
  // back changes the edit twice, and the second change rebuilds the label as stars or as plain
  // text. OnChange hears both changes.
  PasswordMode = on;
  if (Edit == nullptr) return;
  const WideString kept = Edit->text();
  Edit->set_text(u"");
  Edit->set_password(on);
  Edit->set_text(kept);
}

void TYOXTransformer::TextChanged(gui::Object* Sender) {
  // Without a label the method ends here, and OnChange is not called either.
  if (DisplayLabel == nullptr) return;
  WideString shown = Edit != nullptr ? Edit->text() : (Memo != nullptr ? Memo->text() : WideString());
  // The label is seen in place of the edit, so it has to mask a password as well.
  if (PasswordMode) shown.assign(character_count(shown), u'*');
  DisplayLabel->set_text(label_text(shown));
  // A placeholder never shows under typed text.
  if (!shown.empty()) HidePlaceholder();
  if (OnChange) OnChange(Sender);
}

void TYOXTransformer::HidePlaceholder() {
  if (Placeholder != nullptr) Placeholder->set_visible(false);
}

void TYOXTransformer::RaiseMessageEnd(gui::Object* sender) {
  if (OnMessageEnd) OnMessageEnd(sender);
}

// ---- Focus

void TYOXTransformer::HandleFocusEnter(gui::Object* Sender) {
  TNelvo2DControl::HandleFocusEnter(Sender);
  // A field entered while a timed message is up ends that message: its
  // field hears so and can put its hint back, which it would otherwise
  // never do.
  EndTimedMessage(this);
  // This must follow EndTimedMessage: the handler called there may set the hint again and make it
  // visible.
  HidePlaceholder();
  auto take_focus = [this] {
    // SetFocusedControl enters the field again; it finds it focused then.
    if (FocusManager != nullptr && FocusManager->FocusedControl() != this) FocusManager->SetFocusedControl(this);
  };
  if (Edit != nullptr) {
    if (DisplayLabel != nullptr) DisplayLabel->set_visible(false);
    // The real edit has to be on screen before it is given the focus, since a hidden Qt widget
    // does not take it at once. Hence the order: visible, sync, focus.
    Edit->set_visible(true);
    Edit->sync();
    Edit->focus();
    take_focus();
  }
  if (Memo != nullptr) {
    if (DisplayLabel != nullptr) DisplayLabel->set_visible(false);
    Memo->set_visible(true);
    Memo->sync();
    Memo->focus();
    take_focus();
  }
  // Brings the box back up in place of the crumbs, the reverse of what LeaveField does for a path
  // bar.
  if (Kind == tk::PathBar) {
    if (CrumbStrip != nullptr) CrumbStrip->set_visible(false);
    if (EditBox != nullptr) EditBox->bring_to_front();
  }
}

void TYOXTransformer::LeaveField(gui::Object* Sender) {
  // Hiding the focused edit moves the platform focus away from it, which
  // reports the same leave again from inside this one.
  if (m_leaving) return;
  // Done clears the flag however the method ends. It holds a weak reference because a callback
  // such as OnLeave may free the field, and then the flag must not be written.
  m_leaving = true;
  struct Done {
    TYOXTransformer* t;
    gui::Weak<TYOXTransformer> alive;
    ~Done() {
      if (alive) t->m_leaving = false;
    }
  } done{this, this};
  // The edit and memo pass themselves as Sender, so the cast gives null for their reports. The
  // list is closed only for a leave that names a transformer.
  if (auto* t = dynamic_cast<TYOXTransformer*>(Sender);
      t != nullptr && t->Kind == tk::DropDown && t->Open && !t->m_toggling) {
    t->CloseList();
  }
  // Turns one field from editing to display: the hint if the field is empty and has one, the label
  // for its text, and the real edit hidden. The grey is set again because a timed message may have
  // left its own colour.
  auto settle = [this](gui::Embedded* field, bool empty) {
    if (Placeholder != nullptr && empty && !Placeholder->text().empty()) {
      gui::TextStyle s = Placeholder->style();
      s.color = QColor::fromRgba(kPlaceholderColour);
      Placeholder->set_style(s);
      Placeholder->set_visible(true);
    } else if (Placeholder != nullptr) {
      Placeholder->set_visible(false);
    }
    if (DisplayLabel != nullptr) DisplayLabel->set_visible(true);
    field->set_visible(false);
    // The real edit goes at once, and with it the platform focus.
    field->sync();
    if (field->native() != nullptr && field->native()->hasFocus()) field->native()->clearFocus();
  };
  if (Edit != nullptr) settle(Edit, Edit->text().empty());
  if (Memo != nullptr) settle(Memo, Memo->text().empty());
  // This has to follow settle, which has just shown the label and perhaps the hint; a path bar
  // shows its crumbs instead.
  if (Kind == tk::PathBar) {
    if (CrumbStrip != nullptr) CrumbStrip->set_visible(true);
    if (Edit != nullptr) Edit->set_visible(false);
    if (DisplayLabel != nullptr) DisplayLabel->set_visible(false);
    if (Placeholder != nullptr) Placeholder->set_visible(false);
    if (EditBox != nullptr) EditBox->send_to_back();
  }
  // The handler finds the display already settled. m_leaving is still set, so a leave that the
  // handler causes in this field is ignored.
  if (OnLeave) OnLeave(Sender);
}

// ---- Keys

void TYOXTransformer::EditKeyUp(gui::Object* Sender, std::uint16_t& Key, char16_t KeyChar,
                                Qt::KeyboardModifiers Shift) {
  // An Enter that has a callback is marked as taken by zeroing Key before the call. Without one,
  // 13 goes on to OnKeyUp unchanged; OnKeyUp runs in either case.
  if (Key == 13 && Kind == tk::PathBar && OnNavigate) {
    Key = 0;
    OnNavigate(Context, Edit != nullptr ? Edit->text() : WideString());
  } else if (Key == 13 && Kind == tk::Edit && OnEnterKey) {
    Key = 0;
    OnEnterKey(Sender, Key);
  }
  if (OnKeyUp) OnKeyUp(Sender, Key, KeyChar, Shift);
}

// ---- Timed messages

void TYOXTransformer::ShowTimedMessage(const WideString& message, std::uint32_t ms, std::uint32_t colour) {
  if (FocusManager != nullptr && FocusManager->FocusTimer->enabled()) {
    // The pending message is replaced: its field hears that it ended, even
    // when the kit focus is elsewhere by now.
    TYOXTransformer* previous = g_message_owner.get();
    if (previous == nullptr) previous = dynamic_cast<TYOXTransformer*>(FocusManager->FocusedControl());
    // The timer stops before the callback, so a call to EndTimedMessage from inside it finds
    // nothing pending.
    FocusManager->FocusTimer->set_enabled(false);
    if (previous != nullptr) previous->RaiseMessageEnd(this);
  }
  // A leave set off here runs LeaveField, which paints the placeholder grey, so it has to come
  // before the message's colour is set. The field's text is then discarded, not kept for later.
  if (FocusManager != nullptr) FocusManager->ClearFocus();
  if (Edit != nullptr && !Edit->text().empty()) Edit->set_text(u"");
  if (Memo != nullptr && !Memo->text().empty()) Memo->set_text(u"");
  if (Placeholder != nullptr) {
    Placeholder->set_text(label_text(message));
    gui::TextStyle s = Placeholder->style();
    s.color = QColor::fromRgba(colour);
    Placeholder->set_style(s);
    Placeholder->set_visible(true);
    LayoutParts(this);
  }
  g_message_owner.reset(this);
  // Without a focus manager there is no timer, and the message stays until something else replaces
  // it.
  if (FocusManager == nullptr) return;
  gui::Timer* timer = FocusManager->FocusTimer;
  // The timer is shared by all fields and may outlast this one. The weak reference lets a tick
  // after the field is gone just stop the timer.
  timer->on_timer = [owner = gui::Weak<TYOXTransformer>(this)](gui::Timer& t) {
    if (TYOXTransformer* field = owner.get()) {
      field->TimedMessageEnded();
    } else {
      t.set_enabled(false);
    }
  };
  timer->set_enabled(false);
  timer->set_interval(ms);
  timer->set_enabled(true);
}

void EndTimedMessage(gui::Object* sender) {
  if (FocusManager == nullptr || !FocusManager->FocusTimer->enabled()) return;
  // The timer and the owner are cleared before the callback, so a handler that shows a new message
  // does not have it wiped out on return. The owner may be another field than the sender.
  FocusManager->FocusTimer->set_enabled(false);
  TYOXTransformer* owner = g_message_owner.get();
  g_message_owner.reset();
  if (owner != nullptr) owner->RaiseMessageEnd(sender);
}

void TYOXTransformer::TimedMessageEnded() {
  if (FocusManager == nullptr) return;
  FocusManager->FocusTimer->set_enabled(false);
  g_message_owner.reset();
  RaiseMessageEnd(this);
  // The handler may have taken the focus manager down or focused this field already, so both are
  // checked again. Otherwise the focus goes back to the field whose message ran out.
  if (FocusManager == nullptr || FocusManager->FocusedControl() == this) return;
  FocusManager->ClearFocus();
  FocusManager->SetFocusedControl(this);
}

}  // namespace nelvo::ui
