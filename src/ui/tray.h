// TTrayIcon: the program's icon in the desktop's notification area, its tool
// tip and balloon message; a click on the icon or the balloon hides the kit
// window or brings it to the front. The desktop side lives in TTrayManager
// (on the gui layer's TrayIcon, QSystemTrayIcon in the program).
//
// What must stay true:
//  - no icon exists until the first Update (Loaded, or setting Visible, Hint
//    or FormActivity); every update takes the icon away and adds it again, so
//    a non-empty balloon text is raised again each time;
//  - the balloon keeps its last non-empty text (an empty Hint changes
//    nothing); title = application title (at most 63 characters), text at
//    most 255, tool tip the title (at most 127);
//  - where the desktop has no tray host, an update that would add the icon
//    shows the window instead (as a run that was not asked to go to the tray);
//  - a click while the window is hidden removes the icon until the next
//    update; the end of the session removes it;
//  - a right click opens PopupMenu at the pointer, and nothing without one;
//    the icon never keeps a menu that was freed.
// Main thread only.
#pragma once

#include <QPoint>
#include <QRect>
#include <cstdint>
#include <memory>

#include "core/types.h"
#include "platform/gui/form.h"
#include "platform/gui/popup_menu.h"
#include "platform/gui/screens.h"
#include "platform/gui/tray.h"

namespace nelvo::ui {

namespace gui = platform::gui;

enum class TFormActivity : std::uint8_t { FormShowHide, FormPopup, FormMove };
// A set of TFormActivity.
class TFormActivities {
 public:
  TFormActivities() = default;
  TFormActivities(std::initializer_list<TFormActivity> items) {
    for (TFormActivity a : items) m_bits |= bit(a);
  }
  bool contains(TFormActivity a) const { return (m_bits & bit(a)) != 0; }
  bool operator==(const TFormActivities&) const = default;

 private:
  static std::uint8_t bit(TFormActivity a) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(a)); }
  std::uint8_t m_bits = 0;
};

// The taskbar's rectangle (right and bottom exclusive) on a screen whose
// panels leave `available` of `geometry`: the side the panel takes; with no
// panel, an empty strip along the bottom.
QRect TaskbarRect(const QRect& geometry, const QRect& available);

// Where a hidden form of form_width x form_height goes next to the taskbar
// `taskbar` (left, top, right, bottom as x(), y(), x()+width(), y()+height())
// on a screen of screen_width x screen_height.
QPoint PlaceNearTaskbar(const QRect& taskbar, int screen_width, int screen_height, int form_width,
                        int form_height);

class TTrayIcon;

class TTrayManager {
 public:
  explicit TTrayManager(TTrayIcon* icon);
  TTrayManager(const TTrayManager&) = delete;
  TTrayManager& operator=(const TTrayManager&) = delete;
  ~TTrayManager();

  void UpdateIcon(bool show);
  // The icon was clicked, or its balloon.
  void Clicked();
  // The icon was clicked with the right button.
  void ContextClicked();
  // The desktop session ends: the icon leaves the notification area.
  void EndSession();

  bool added() const { return m_added; }
  bool initialized() const { return m_initialized; }
  gui::TrayIcon* tray() const { return m_tray.get(); }
  const WideString& info_title() const { return m_info_title; }
  const WideString& info() const { return m_info; }

 private:
  void remove_icon();

  TTrayIcon* m_icon;
  bool m_added = false;
  bool m_initialized = false;
  std::unique_ptr<gui::TrayIcon> m_tray;
  WideString m_info_title;
  WideString m_info;
  struct SessionHook;
  std::unique_ptr<SessionHook> m_session;
};

class TTrayIcon : public gui::Object {
 public:
  explicit TTrayIcon(gui::Object* AOwner = nullptr);
  ~TTrayIcon() override;

  void Loaded() { Update(); }
  // The menu a right click opens (not owned; a freed menu reads as none).
  gui::PopupMenu* PopupMenu() const { return m_popup_menu.get(); }
  void SetPopupMenu(gui::PopupMenu* menu) { m_popup_menu.reset(menu); }
  bool Visible() const { return m_visible; }
  void SetVisible(bool value);
  const WideString& Hint() const { return m_hint; }
  void SetHint(const WideString& value);
  TFormActivities FormActivity() const { return m_form_activity; }
  void SetFormActivity(TFormActivities value);
  void Update();

  // The stored form; else the first form up the owner chain; else the
  // application's main form. The result is kept.
  gui::Form* GetForm();

  // The program's silent flag: set when a click hides the window, cleared
  // when a click brings it back.
  bool* SilentFlag = nullptr;

  TTrayManager* Manager() const { return m_manager.get(); }

 private:
  std::unique_ptr<TTrayManager> m_manager;
  gui::Weak<gui::PopupMenu> m_popup_menu;
  bool m_visible = true;
  gui::Weak<gui::Form> m_form;
  WideString m_hint;
  TFormActivities m_form_activity{TFormActivity::FormShowHide};
};

}  // namespace nelvo::ui
