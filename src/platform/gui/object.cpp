#include "platform/gui/object.h"

#include <algorithm>
#include <atomic>

namespace nelvo::platform::gui {

namespace {
std::atomic<std::int64_t> g_live{0};
}

Object::Object(Object* owner) : m_token(std::make_shared<Object*>(this)) {
  ++g_live;
  set_owner(owner);
}

Object::~Object() {
  // Weak handles see the death first, so no callback below reaches us.
  m_token.reset();
  // Components go in reverse order of adding.
  while (!m_components.empty()) {
    Object* c = m_components.back();
    m_components.pop_back();
    c->m_owner = nullptr;
    delete c;
  }
  while (!m_children.empty()) {
    Object* c = m_children.back();
    m_children.pop_back();
    c->m_parent = nullptr;
    delete c;
  }
  if (m_parent != nullptr) m_parent->remove_child(this);
  if (m_owner != nullptr) m_owner->remove_component(this);
  --g_live;
}

std::int64_t Object::live_count() { return g_live.load(); }

void Object::set_owner(Object* owner) {
  if (owner == m_owner) return;
  if (m_owner != nullptr) m_owner->remove_component(this);
  m_owner = owner;
  if (owner != nullptr) owner->m_components.push_back(this);
}

void Object::set_parent(Object* parent) {
  if (parent == m_parent) return;
  if (m_parent != nullptr) m_parent->remove_child(this);
  m_parent = parent;
  if (parent != nullptr) {
    parent->m_children.push_back(this);
    parent->children_changed();
  }
}

void Object::bring_to_front() {
  if (m_parent == nullptr) return;
  auto& v = m_parent->m_children;
  v.erase(std::find(v.begin(), v.end(), this));
  v.push_back(this);
  m_parent->children_changed();
}

void Object::send_to_back() {
  if (m_parent == nullptr) return;
  auto& v = m_parent->m_children;
  v.erase(std::find(v.begin(), v.end(), this));
  v.insert(v.begin(), this);
  m_parent->children_changed();
}

void Object::remove_child(Object* child) {
  auto it = std::find(m_children.begin(), m_children.end(), child);
  if (it == m_children.end()) return;
  m_children.erase(it);
  // A dying parent no longer runs its virtuals; only live ones hear of it.
  if (m_token) children_changed();
}

void Object::remove_component(Object* c) {
  auto it = std::find(m_components.begin(), m_components.end(), c);
  if (it != m_components.end()) m_components.erase(it);
}

}  // namespace nelvo::platform::gui
