/*
 * Puts an icon in the desktop's notification area and turns its Qt signals into the plain
 * callbacks of `TrayIcon`. `create()` asks the installed factory first and otherwise builds the
 * Qt-backed icon, so callers hold the same interface either way.
 */
#include "platform/gui/tray.h"

#include <QCursor>
#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "platform/gui/control.h"

namespace nelvo::platform::gui {

namespace {

// Process-wide; while it is empty, `create()` makes the Qt icon.
std::function<std::unique_ptr<TrayIcon>()> g_factory;

class QtTrayIcon final : public TrayIcon {
 public:
  QtTrayIcon() {
    // The handlers are looked up when a signal arrives, not when it is connected, so callers can
    // set or replace them after `create()`. The connections end with `m_icon`, the sender and a
    // member, so the captured `this` does not outlive the object.
    QObject::connect(&m_icon, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason r) {
      if (r == QSystemTrayIcon::Trigger && on_click) on_click();
      if (r == QSystemTrayIcon::DoubleClick && on_double_click) on_double_click();
      if (r == QSystemTrayIcon::Context && on_context_click) on_context_click();
    });
    QObject::connect(&m_icon, &QSystemTrayIcon::messageClicked, [this] {
      if (on_message_click) on_message_click();
    });
  }
  bool available() const override { return QSystemTrayIcon::isSystemTrayAvailable(); }
  void set_icon(const QImage& icon) override { m_icon.setIcon(QIcon(QPixmap::fromImage(icon))); }
  void set_tool_tip(const WideString& text) override { m_icon.setToolTip(to_qstring(text)); }
  void set_visible(bool on) override { m_icon.setVisible(on); }
  bool visible() const override { return m_icon.isVisible(); }
  void show_message(const WideString& title, const WideString& text, BalloonIcon icon, int timeout_ms) override {
    QSystemTrayIcon::MessageIcon qicon = QSystemTrayIcon::NoIcon;
    switch (icon) {
      case BalloonIcon::none: qicon = QSystemTrayIcon::NoIcon; break;
      case BalloonIcon::information: qicon = QSystemTrayIcon::Information; break;
      case BalloonIcon::warning: qicon = QSystemTrayIcon::Warning; break;
      case BalloonIcon::error: qicon = QSystemTrayIcon::Critical; break;
    }
    m_icon.showMessage(to_qstring(title), to_qstring(text), qicon, timeout_ms);
  }
  QPoint pointer() const override { return QCursor::pos(); }

 private:
  QSystemTrayIcon m_icon;
};

}  // namespace

std::unique_ptr<TrayIcon> TrayIcon::create() {
  if (g_factory) return g_factory();
  return std::make_unique<QtTrayIcon>();
}

// Passing an empty function brings the Qt icon back; icons already created are not affected.
void TrayIcon::set_factory(std::function<std::unique_ptr<TrayIcon>()> factory) { g_factory = std::move(factory); }

}  // namespace nelvo::platform::gui
