// TNapCmdList: a list of (id, text) commands of the overlay's text command
// protocol, owned by the list: Clear() frees every record, and so does the
// destructor.
#pragma once

#include <cstdint>

#include "core/lists.h"
#include "core/types.h"

namespace nelvo::overlay {

struct TNapCmd {
  std::int32_t id = 0;
  ByteString text;
};

class TNapCmdList : public core::TSafeList {
 public:
  TNapCmdList() = default;
  ~TNapCmdList() override;

  // Takes ownership of a new command and returns its index.
  int AddCommand(std::int32_t id, const ByteString& text);
  const TNapCmd* Command(int index) const;

  // Frees every command record, then empties the list.
  void Clear() override;

  // Index of the first command with `id`; -1 when none.
  std::int32_t FindById(std::int32_t id) const;
};

}  // namespace nelvo::overlay
