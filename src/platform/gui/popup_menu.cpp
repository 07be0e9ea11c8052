#include "platform/gui/popup_menu.h"

#include <QMenu>

#include "platform/gui/control.h"

namespace nelvo::platform::gui {

PopupMenu::PopupMenu(Object* owner) : Object(owner), m_menu(std::make_unique<QMenu>()) {}

PopupMenu::~PopupMenu() = default;

void PopupMenu::add_item(const WideString& caption, std::function<void()> action) {
  const int index = item_count();
  m_actions.push_back(std::move(action));
  QAction* item = m_menu->addAction(to_qstring(caption));
  QObject::connect(item, &QAction::triggered, [this, index] { choose(index); });
}

void PopupMenu::choose(int index) {
  if (index < 0 || index >= item_count()) return;
  // A copy: the action may free this menu.
  const std::function<void()> action = m_actions[static_cast<std::size_t>(index)];
  if (action) action();
}

void PopupMenu::popup(QPoint global) {
  m_popup_point = global;
  m_menu->popup(global);
}

bool PopupMenu::visible() const { return m_menu->isVisible(); }

}  // namespace nelvo::platform::gui
