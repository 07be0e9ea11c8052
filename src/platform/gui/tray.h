// The notification-area icon: an interface, its Qt implementation
// (QSystemTrayIcon) and a fake that records what it was asked to show.
//
// `available()` is false where the desktop has no tray host; callers then
// behave as if there were no tray (the window is shown instead).
#pragma once

#include <QImage>
#include <QPoint>
#include <functional>
#include <memory>
#include <vector>

#include "core/types.h"

namespace nelvo::platform::gui {

enum class BalloonIcon { none, information, warning, error };

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual bool available() const = 0;
  virtual void set_icon(const QImage& icon) = 0;
  virtual void set_tool_tip(const WideString& text) = 0;
  virtual void set_visible(bool on) = 0;
  virtual bool visible() const = 0;
  virtual void show_message(const WideString& title, const WideString& text, BalloonIcon icon, int timeout_ms) = 0;
  // Where the pointer is on the screen (a menu of the icon opens there).
  virtual QPoint pointer() const = 0;

  std::function<void()> on_click;
  // The icon was clicked with the right button (the context request).
  std::function<void()> on_context_click;
  std::function<void()> on_double_click;
  std::function<void()> on_message_click;

  // A new tray icon: the Qt one, or what a test's factory makes.
  static std::unique_ptr<TrayIcon> create();
  static void set_factory(std::function<std::unique_ptr<TrayIcon>()> factory);
};

class FakeTrayIcon final : public TrayIcon {
 public:
  struct Balloon {
    WideString title;
    WideString text;
    BalloonIcon icon;
    int timeout_ms;
  };

  bool available() const override { return m_available; }
  void set_available(bool on) { m_available = on; }
  void set_icon(const QImage& icon) override { m_icon = icon; }
  void set_tool_tip(const WideString& text) override { m_tool_tip = text; }
  void set_visible(bool on) override { m_visible = on; }
  bool visible() const override { return m_visible; }
  void show_message(const WideString& title, const WideString& text, BalloonIcon icon, int timeout_ms) override {
    m_balloons.push_back({title, text, icon, timeout_ms});
  }
  QPoint pointer() const override { return m_pointer; }
  void set_pointer(QPoint p) { m_pointer = p; }

  const std::vector<Balloon>& balloons() const { return m_balloons; }
  const WideString& tool_tip() const { return m_tool_tip; }
  const QImage& icon() const { return m_icon; }

 private:
  bool m_available = true;
  bool m_visible = false;
  QImage m_icon;
  WideString m_tool_tip;
  std::vector<Balloon> m_balloons;
  QPoint m_pointer;
};

}  // namespace nelvo::platform::gui
