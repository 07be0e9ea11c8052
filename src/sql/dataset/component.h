// The component base of sessions, connections and data sets: a name, an
// owner and the owner's list of components it owns (not freed by the owner
// here: whoever creates a component frees it).
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace nelvo::sql {

class TComponent {
 public:
  explicit TComponent(TComponent* owner = nullptr) : m_owner(owner) {
    if (m_owner) m_owner->m_components.push_back(this);
  }
  virtual ~TComponent() {
    if (m_owner) std::erase(m_owner->m_components, this);
    for (auto* c : m_components) c->m_owner = nullptr;
  }
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return m_owner; }
  const std::vector<TComponent*>& Components() const { return m_components; }
  const std::string& Name() const { return m_name; }
  virtual void SetName(const std::string& name) { m_name = name; }
  bool Destroying() const { return m_destroying; }

 protected:
  bool m_destroying = false;

 private:
  TComponent* m_owner;
  std::vector<TComponent*> m_components;
  std::string m_name;
};

}  // namespace nelvo::sql
