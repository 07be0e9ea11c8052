// TNapCmdList: an owning list of numbered texts (keyword lists of searches
// and of publishing, each word with its field type or key; the process
// object's list of known ids).
//
// Invariants:
//  1. Every item is the list's own copy of the command it was given; the
//     caller keeps what it passed, and Clear (also when called through the
//     base list, and by the destructor) frees every item.
//  2. Reads of an index outside the list answer id -1 and an empty text;
//     Delete of such an index changes nothing.
//  3. Searches run from index 0 upwards and stop at the first match; a
//     length test comes before each text comparison.
//
// Like its base, the list has no lock: an owner that shares it between
// threads guards it.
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

  // Appends a copy; returns its index.
  int Add(const TNapCmd& command);
  // Inserts a copy at `index` (0 to count; another index raises EListError).
  void Insert(int index, const TNapCmd& command);
  int AddCmd(std::int32_t id, const ByteString& text);
  // Frees and removes the item; an index outside the list is ignored.
  void Delete(int index);
  // Frees every item from the last to the first, then empties the list.
  void Clear() override;

  TNapCmd Cmd(int index) const;
  std::int32_t Id(int index) const;
  ByteString Str(int index) const;
  // The item itself (nullptr outside the list), for readers that only look.
  const TNapCmd* Item(int index) const;

  // Index of the first item whose text equals `text` (ASCII letters compared
  // without case when `ignore_case`); -1 when none.
  int FindByCmd(const ByteString& text, bool ignore_case) const;
  int FindById(std::int32_t id) const;
  // Index of the first item with that id and exactly that text; -1 when none.
  int FindItem(std::int32_t id, const ByteString& text) const;
  // Sum of the lengths in bytes of all item texts.
  std::int64_t GetLength() const;
};

}  // namespace nelvo::overlay
