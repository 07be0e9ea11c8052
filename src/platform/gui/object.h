// Object: the base of every node of the GUI framework.
//
// Two independent relations hang off an object:
//  - owner and components: who frees whom. An owner frees its components when
//    it dies (in reverse order of adding); "in component order" walks go
//    front to back.
//  - parent and children: z-order and painting. The last child is the topmost.
//    A parent frees the children it still has when it dies, as the platform
//    framework the kit was written against does.
// Whichever relation frees an object first, the object leaves both lists, so
// nothing is freed twice.
//
// Weak handles (`Weak<T>`) turn null when their object dies; use them for
// every reference that outlives an event (hover, capture, focus).
//
// `live_count()` counts constructed, not yet destroyed objects; tests check
// it is back to 0 at their end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/types.h"

namespace nelvo::platform::gui {

class Object {
 public:
  explicit Object(Object* owner = nullptr);
  virtual ~Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // Ownership.
  Object* owner() const { return m_owner; }
  const std::vector<Object*>& components() const { return m_components; }
  // Moves this object to another owner (nullptr: nobody frees it).
  void set_owner(Object* owner);

  // Tree.
  Object* parent() const { return m_parent; }
  const std::vector<Object*>& children() const { return m_children; }
  // Appends this object as the topmost child of `parent` (nullptr: detach).
  virtual void set_parent(Object* parent);
  void bring_to_front();
  void send_to_back();
  // Finds the first ancestor (starting with the parent) of type T.
  template <class T>
  T* ancestor() const {
    for (Object* p = m_parent; p != nullptr; p = p->parent()) {
      if (auto* t = dynamic_cast<T*>(p)) return t;
    }
    return nullptr;
  }

  const WideString& name() const { return m_name; }
  void set_name(WideString name) { m_name = std::move(name); }
  std::int64_t tag() const { return m_tag; }
  void set_tag(std::int64_t tag) { m_tag = tag; }
  const WideString& tag_string() const { return m_tag_string; }
  void set_tag_string(WideString s) { m_tag_string = std::move(s); }

  // The token that weak handles watch.
  std::weak_ptr<Object*> weak_token() const { return m_token; }

  static std::int64_t live_count();

 protected:
  // Called after the child list changed (a child added or removed).
  virtual void children_changed() {}

 private:
  void remove_child(Object* child);
  void remove_component(Object* c);

  Object* m_owner = nullptr;
  std::vector<Object*> m_components;
  Object* m_parent = nullptr;
  std::vector<Object*> m_children;
  WideString m_name;
  std::int64_t m_tag = 0;
  WideString m_tag_string;
  std::shared_ptr<Object*> m_token;
};

// A reference that turns null when its object is destroyed.
template <class T>
class Weak {
 public:
  Weak() = default;
  Weak(T* p) { reset(p); }  // NOLINT: implicit on purpose, like a raw pointer
  void reset(T* p = nullptr) {
    m_ptr = p;
    m_token = p ? p->weak_token() : std::weak_ptr<Object*>();
  }
  T* get() const { return m_token.expired() ? nullptr : m_ptr; }
  T* operator->() const { return get(); }
  explicit operator bool() const { return get() != nullptr; }
  bool operator==(const T* p) const { return get() == p; }

 private:
  T* m_ptr = nullptr;
  std::weak_ptr<Object*> m_token;
};

}  // namespace nelvo::platform::gui
