#include "overlay/napcmd.h"

namespace nelvo::overlay {

TNapCmdList::~TNapCmdList() { Clear(); }

int TNapCmdList::AddCommand(std::int32_t id, const ByteString& text) {
  return Add(new TNapCmd{id, text});
}

const TNapCmd* TNapCmdList::Command(int index) const {
  return static_cast<const TNapCmd*>(Get(index));
}

void TNapCmdList::Clear() {
  for (int i = 0; i < count(); ++i) delete static_cast<TNapCmd*>(Get(i));
  core::TSafeList::Clear();
}

std::int32_t TNapCmdList::FindById(std::int32_t id) const {
  for (int i = 0; i < count(); ++i) {
    const auto* cmd = static_cast<const TNapCmd*>(Get(i));
    if (cmd && cmd->id == id) return i;
  }
  return -1;
}

}  // namespace nelvo::overlay
