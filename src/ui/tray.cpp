/*
 * Puts the program in the desktop's tray and turns clicks there into hiding or raising its window
 * or opening a menu. TTrayIcon keeps the settings, and its setters end in Update, which has
 * TTrayManager::UpdateIcon apply them all. The manager reads them back through its pointer to the
 * icon, creates the tray object on the first update and reuses it later. Clicks come back through
 * callbacks set at that moment, and Qt's commitDataRequest hides the icon when the session ends.
 */
#include "ui/tray.h"

#include <QGuiApplication>
#include <QIcon>
#include <cstdlib>

#include "platform/gui/application.h"
#include "ui/window.h"

namespace nelvo::ui {

namespace {

WideString first_chars(const WideString& text, std::size_t n) { return text.substr(0, std::min(text.size(), n)); }

WideString app_title() { return gui::Application::instance().title(); }

// Within 10 pixels (exclusive) of edge + k * size for k from -5 to 4: the
// taskbar may sit on any screen of a row of them.
bool at_edge(int coordinate, int edge, int size) {
  // With edge 0 and size 1920, 1925 matches at k = 1, but 1930 does not, being exactly 10 away.
  for (int k = -5; k <= 4; ++k) {
    if (std::abs(coordinate - (edge + k * size)) < 10) return true;
  }
  return false;
}

// How long a balloon stays, as the desktop's default would.
constexpr int kBalloonTimeoutMs = 10000;

}  // namespace

// The taskbar is taken to be the strip of the screen g that the available area a leaves out,
// looked for at the bottom, top, left and right in turn. For a 1920 by 1080 screen with 1040 rows
// available it is 40 high from y = 1040. QRect's corner points are inclusive, hence the - 1.
QRect TaskbarRect(const QRect& g, const QRect& a) {
  const int right = g.x() + g.width();
  const int bottom = g.y() + g.height();
  if (a.y() + a.height() < bottom) return QRect(QPoint(g.x(), a.y() + a.height()), QPoint(right - 1, bottom - 1));
  if (a.y() > g.y()) return QRect(QPoint(g.x(), g.y()), QPoint(right - 1, a.y() - 1));
  if (a.x() > g.x()) return QRect(QPoint(g.x(), g.y()), QPoint(a.x() - 1, bottom - 1));
  if (a.x() + a.width() < right) return QRect(QPoint(a.x() + a.width(), g.y()), QPoint(right - 1, bottom - 1));
  return QRect(g.x(), bottom, g.width(), 0);
}

// A bar that spans the screen's width is horizontal, and the form goes above or below it at the
// right end. With the bar at y = 1040 on a 1920 by 1080 screen, a 300 by 400 form lands at (1620,
// 640). Otherwise the form stands beside the bar, with their bottoms level.
QPoint PlaceNearTaskbar(const QRect& tb, int screen_width, int screen_height, int form_width, int form_height) {
  const int left = tb.x(), top = tb.y(), right = tb.x() + tb.width(), bottom = tb.y() + tb.height();
  if (at_edge(left, 0, screen_width) && at_edge(right, screen_width, screen_width)) {
    const int x = right - form_width;
    const int y = at_edge(top, 0, screen_height) ? bottom : top - form_height;
    return {x, y};
  }
  const int x = at_edge(left, 0, screen_width) ? right : left - form_width;
  return {x, bottom - form_height};
}

// The session's end reaches the manager from the application's commit
// request, the desktop's "the session is ending" for this program.
struct TTrayManager::SessionHook {
  QMetaObject::Connection connection;
  // The connected lambda holds the manager's pointer, so the connection must be cut before the
  // manager goes; its destructor resets the hook first.
  ~SessionHook() { QObject::disconnect(connection); }
};

TTrayManager::TTrayManager(TTrayIcon* icon) : m_icon(icon) {}

TTrayManager::~TTrayManager() {
  m_session.reset();
  if (m_added && m_tray) m_tray->set_visible(false);
  m_tray.reset();
}

// Only hides the icon. The tray object and its callbacks stay for the next UpdateIcon.
void TTrayManager::remove_icon() {
  if (m_tray) m_tray->set_visible(false);
  m_added = false;
}

void TTrayManager::UpdateIcon(bool show) {
  if (!m_tray) {
    m_tray = gui::TrayIcon::create();
    m_tray->on_click = [this] { Clicked(); };
    m_tray->on_message_click = [this] { Clicked(); };
    m_tray->on_context_click = [this] { ContextClicked(); };
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
      m_session = std::make_unique<SessionHook>();
      m_session->connection =
          QObject::connect(app, &QGuiApplication::commitDataRequest, [this](QSessionManager&) { EndSession(); });
    }
  } else if (m_added) {
    // A shown icon is taken down first and put back below only if show is set, so a call with
    // false simply removes it.
    remove_icon();
  }
  const WideString title = app_title();
  if (!m_icon->Hint().empty()) {
    m_info_title = first_chars(title, 63);
    m_info = first_chars(m_icon->Hint(), 255);
  }
  m_tray->set_tool_tip(first_chars(title, 127));
  const QIcon program_icon = QGuiApplication::windowIcon();
  if (!program_icon.isNull()) m_tray->set_icon(program_icon.pixmap(64).toImage());
  if (show) {
    if (m_tray->available()) {
      m_tray->set_visible(true);
      m_added = true;
      if (!m_info.empty()) m_tray->show_message(m_info_title, m_info, gui::BalloonIcon::information, kBalloonTimeoutMs);
    } else if (gui::Form* form = m_icon->GetForm(); form != nullptr && !form->visible()) {
      // No tray host on this desktop: the window stays reachable.
      if (auto* kit = dynamic_cast<TNelvo2DForm*>(form)) kit->ShowForm();
      else form->show();
    }
  }
  m_initialized = true;
}

void TTrayManager::Clicked() {
  gui::Form* form = m_icon->GetForm();
  if (form == nullptr) return;
  const TFormActivities activity = m_icon->FormActivity();
  // Moves the form only while it is hidden, so it does not jump on screen.
  if (activity.contains(TFormActivity::FormMove) && !form->visible()) {
    const gui::ScreenInfo screen = gui::Screens::current().primary();
    const QPoint p = PlaceNearTaskbar(TaskbarRect(screen.geometry, screen.available), screen.geometry.width(),
                                      screen.geometry.height(), form->width(), form->height());
    form->set_position(p.x(), p.y());
  }
  if (!activity.contains(TFormActivity::FormShowHide)) return;
  auto* kit = dynamic_cast<TNelvo2DForm*>(form);
  // Hiding returns early and leaves the icon in place, as it is the way back to the window. The
  // other path ends by removing it.
  if (form->visible()) {
    if (m_icon->SilentFlag != nullptr) *m_icon->SilentFlag = true;
    if (kit != nullptr) kit->HideForm();
    else form->hide();
    return;
  }
  if (m_icon->SilentFlag != nullptr) *m_icon->SilentFlag = false;
  if (kit != nullptr) kit->HideShadow();
  // Showing the window again is its owner's business; it is only raised.
  if (QWidget* w = form->widget()) {
    w->raise();
    w->activateWindow();
  }
  remove_icon();
}

void TTrayManager::ContextClicked() {
  gui::PopupMenu* menu = m_icon->PopupMenu();
  if (menu == nullptr || !m_tray) return;
  gui::Object* owner = m_icon->owner();
  if (auto* form = dynamic_cast<gui::Form*>(owner)) {
    // The menu belongs to that window: it comes to the front first, and
    // what it still has to handle is handled before the menu opens.
    if (QWidget* w = form->widget()) {
      w->raise();
      w->activateWindow();
    }
    QCoreApplication::processEvents();
    menu = m_icon->PopupMenu();  // the pending events may have freed it
    if (menu == nullptr) return;
  }
  menu->set_popup_component(owner);
  menu->popup(m_tray->pointer());
}

// Hides the icon without touching the TTrayIcon's own visible setting.
void TTrayManager::EndSession() { UpdateIcon(false); }

TTrayIcon::TTrayIcon(gui::Object* AOwner) : gui::Object(AOwner), m_manager(std::make_unique<TTrayManager>(this)) {}

// The manager goes first, while the icon it points to is still whole.
TTrayIcon::~TTrayIcon() { m_manager.reset(); }

void TTrayIcon::SetVisible(bool value) {
  m_visible = value;
  Update();
}

void TTrayIcon::SetHint(const WideString& value) {
  m_hint = value;
  Update();
}

void TTrayIcon::SetFormActivity(TFormActivities value) {
  m_form_activity = value;
  Update();
}

void TTrayIcon::Update() { m_manager->UpdateIcon(m_visible); }

gui::Form* TTrayIcon::GetForm() {
  // A form found earlier is reused. Otherwise the nearest form up the chain of owners wins, then
  // the application's main form. The result can be null, which callers must check.
  if (gui::Form* f = m_form.get()) return f;
  gui::Form* found = nullptr;
  for (gui::Object* o = owner(); o != nullptr && found == nullptr; o = o->owner()) {
    found = dynamic_cast<gui::Form*>(o);
  }
  if (found == nullptr) found = gui::Application::instance().main_form();
  m_form.reset(found);
  return found;
}

}  // namespace nelvo::ui
