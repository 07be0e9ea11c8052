// PopupMenu: a menu of captioned entries that pops up at a point of the
// screen and returns at once (QMenu in the program). Choosing an entry runs
// its action. The owner that a host names as the menu's popup component is
// the object the menu was opened for; the menu neither owns nor reads it.
//
// What must stay true: the menu is an Object, so weak handles to it turn
// null when it is freed (a tray icon holding one then opens nothing).
// Main thread only.
#pragma once

#include <QPoint>
#include <functional>
#include <memory>
#include <vector>

#include "core/types.h"
#include "platform/gui/object.h"

class QMenu;

namespace nelvo::platform::gui {

class PopupMenu : public Object {
 public:
  explicit PopupMenu(Object* owner = nullptr);
  ~PopupMenu() override;

  void add_item(const WideString& caption, std::function<void()> action);
  int item_count() const { return static_cast<int>(m_actions.size()); }
  // Runs the action of entry `index` as a choice of the user would.
  void choose(int index);

  // Shows the menu with its top-left corner at `global`; returns at once.
  void popup(QPoint global);
  bool visible() const;
  // Where the menu last popped up.
  QPoint popup_point() const { return m_popup_point; }

  Object* popup_component() const { return m_popup_component.get(); }
  void set_popup_component(Object* component) { m_popup_component.reset(component); }

 private:
  std::unique_ptr<QMenu> m_menu;
  std::vector<std::function<void()>> m_actions;
  QPoint m_popup_point;
  Weak<Object> m_popup_component;
};

}  // namespace nelvo::platform::gui
