/*
 * Keeps an ordered list of id and text pairs on top of TSafeList, which stores the pointers. The
 * list owns a heap copy of each command: Add and Insert make it, Delete and Clear free it, and
 * lookups scan from the front, so the first match wins.
 */
#include "overlay/napcmd.h"

namespace nelvo::overlay {

namespace {
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
}  // namespace

TNapCmdList::~TNapCmdList() { Clear(); }

int TNapCmdList::Add(const TNapCmd& command) {
  auto* copy = new TNapCmd(command);
  try {
    // The base list may throw while storing the pointer; until it is stored nothing else owns the
    // copy, so it is freed here. Insert does the same.
    return core::TSafeList::Add(copy);
  } catch (...) {
    delete copy;
    throw;
  }
}

void TNapCmdList::Insert(int index, const TNapCmd& command) {
  auto* copy = new TNapCmd(command);
  try {
    core::TSafeList::Insert(index, copy);
  } catch (...) {
    delete copy;
    throw;
  }
}

int TNapCmdList::AddCmd(std::int32_t id, const ByteString& text) { return Add(TNapCmd{id, text}); }

void TNapCmdList::Delete(int index) {
  if (index < 0 || index >= count()) return;
  // Freed before the slot is removed, because afterwards the pointer could no longer be reached
  // through the index.
  delete static_cast<TNapCmd*>(Get(index));
  core::TSafeList::Delete(index);
}

void TNapCmdList::Clear() {
  for (int i = count() - 1; i >= 0; --i) delete static_cast<TNapCmd*>(Get(i));
  core::TSafeList::Clear();
}

// The pointer belongs to the list and dangles once the item is deleted or the list cleared; Cmd
// and Str return copies instead.
const TNapCmd* TNapCmdList::Item(int index) const {
  if (index < 0 || index >= count()) return nullptr;
  return static_cast<const TNapCmd*>(Get(index));
}

TNapCmd TNapCmdList::Cmd(int index) const {
  const TNapCmd* item = Item(index);
  // A bad index gives id -1 and empty text, so a command stored with id -1 cannot be told from a
  // missing one by its id.
  return item ? *item : TNapCmd{-1, {}};
}

std::int32_t TNapCmdList::Id(int index) const {
  const TNapCmd* item = Item(index);
  return item ? item->id : -1;
}

ByteString TNapCmdList::Str(int index) const {
  const TNapCmd* item = Item(index);
  return item ? item->text : ByteString();
}

int TNapCmdList::FindByCmd(const ByteString& text, bool ignore_case) const {
  for (int i = 0; i < count(); ++i) {
    const ByteString& t = Item(i)->text;
    // Equal lengths are required in both modes, which also keeps the character loop below inside
    // text.
    if (t.size() != text.size()) continue;
    if (!ignore_case) {
      if (t == text) return i;
      continue;
    }
    bool same = true;
    for (std::size_t k = 0; k < t.size() && same; ++k) same = lower_ascii(t[k]) == lower_ascii(text[k]);
    if (same) return i;
  }
  return -1;
}

int TNapCmdList::FindById(std::int32_t id) const {
  for (int i = 0; i < count(); ++i) {
    if (Item(i)->id == id) return i;
  }
  return -1;
}

int TNapCmdList::FindItem(std::int32_t id, const ByteString& text) const {
  for (int i = 0; i < count(); ++i) {
    const TNapCmd* item = Item(i);
    if (item->id == id && item->text.size() == text.size() && item->text == text) return i;
  }
  return -1;
}

// Counts text bytes only, not ids: "abc" and "de" give 5.
std::int64_t TNapCmdList::GetLength() const {
  std::int64_t total = 0;
  for (int i = 0; i < count(); ++i) total += static_cast<std::int64_t>(Item(i)->text.size());
  return total;
}

}  // namespace nelvo::overlay
