// The in-house lists: TSafeList (untyped pointers) and TSafeStringList
// (8-bit texts, each with an object pointer) on the abstract TSafeStrings.
//
// Despite their names neither list locks anything: an owner that shares a
// list between threads guards it with its own lock. Neither list owns what
// its object pointers point to.
//
// Invariants kept by every operation:
//  1. 0 <= count <= capacity <= kMaxListSize.
//  2. Index errors and the errors of sorted lists are raised before anything
//     changes (EListError from TSafeList, EStringListError from the strings).
//  3. Both lists grow by the same steps: +8 below a capacity of 64, +32 below
//     256, +64 below 1024, else +128, so small lists stay small and large
//     ones rarely reallocate.
//  4. While a TSafeStringList is sorted its texts stay in ascending order of
//     the text comparison below, and Find is a binary search over them.
//
// Text comparison (IndexOf, Find, Sort): both 8-bit texts are read through
// the system code page (Windows-1252) and compared case-insensitively in the
// user's locale by an ICU collator (secondary strength: case is ignored,
// accents are not). Texts made only of ASCII take a table-driven path that
// gives exactly the collator's order; see AnsiCollator.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/types.h"

namespace nelvo::core {

// The largest capacity a list may have (0x7FFFFFF slots).
inline constexpr int kMaxListSize = 0x7FFFFFF;

// The capacity a full list of `capacity` slots grows to.
constexpr int list_grow_step(int capacity) {
  if (capacity < 64) return capacity + 8;
  if (capacity < 256) return capacity + 32;
  if (capacity < 1024) return capacity + 64;
  return capacity + 128;
}

class EListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EStringListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Case-insensitive, locale-aware order of 8-bit texts in the system code page.
//
// The collator runs at secondary strength with the locale's own settings.
// When both texts are pure ASCII the comparison walks a table of one weight
// per ASCII byte (0 for the bytes the collator ignores) taken from the
// collator itself when it is made. That table gives the collator's exact
// answer only when no ASCII character takes part in a contraction, prefix
// rule or expansion, numeric ordering and the case level are off, variable
// characters are not ignored, and every ASCII character has one primary
// weight of its own; the constructor checks all of that and otherwise leaves
// every comparison to ICU. Any thread may compare: each thread works on its
// own clone of the collator.
class AnsiCollator {
 public:
  // `locale` is an ICU locale id ("de_DE", "sv"); empty means the root order.
  explicit AnsiCollator(std::string_view locale);
  ~AnsiCollator();
  AnsiCollator(const AnsiCollator&) = delete;
  AnsiCollator& operator=(const AnsiCollator&) = delete;

  // Negative, zero or positive as `a` sorts before, with or after `b`.
  int compare(std::string_view a, std::string_view b) const;
  // The same answer, always through ICU (the reference for the fast path).
  int compare_slow(std::string_view a, std::string_view b) const;
  // True when ASCII texts take the table-driven path.
  bool has_ascii_fast_path() const { return m_fast; }

  // The collator of the user's locale (LC_ALL, else LC_COLLATE, else LANG;
  // "C" and "POSIX" mean the root order), made on first use.
  static const AnsiCollator& user();
  // The ICU locale id that user() reads from the environment.
  static std::string user_locale_id();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
  bool m_fast = false;
  std::uint8_t m_weight[128] = {};
};

// ---------------------------------------------------------------------------

class TSafeList {
 public:
  TSafeList() = default;
  // Calls Clear. C++ reaches only this class's Clear from here: a subclass
  // that overrides Clear (to free what its items point to) calls it from its
  // own destructor.
  virtual ~TSafeList();
  TSafeList(const TSafeList&) = delete;
  TSafeList& operator=(const TSafeList&) = delete;

  int Add(void* item);
  void Insert(int index, void* item);
  void Delete(int index);
  void* Get(int index) const;
  void Put(int index, void* item);
  int IndexOf(const void* item) const;
  void Move(int from, int to);
  void SetCapacity(int n);
  void SetCount(int n);
  virtual void Clear();

  // Quick sort with `compare(a, b)` returning negative, zero or positive.
  // Not stable. A comparison that is not a consistent order cannot make the
  // sort read or write outside the list.
  template <typename Compare>
  void Sort(Compare compare) {
    if (m_count > 1) quick_sort(0, m_count - 1, compare);
  }

  int count() const { return m_count; }
  int capacity() const { return m_capacity; }

 protected:
  virtual void Grow();
  // Raises EListError with `format` applied to `value` ("%d" is replaced by
  // the value). Every call inside the class passes an empty format.
  virtual void Error(const ByteString& format, int value) const;

 private:
  [[noreturn]] void fail(int value) const;

  template <typename Compare>
  void quick_sort(int low, int high, Compare& compare) {
    // Recursing into the smaller part and looping on the larger keeps the
    // stack at O(log n) whatever the input; the result is the same as
    // always recursing into the left part, since the parts are disjoint.
    while (low < high) {
      int i = low;
      int j = high;
      void* pivot = m_items[(low + high) / 2];
      do {
        while (i < high && compare(m_items[i], pivot) < 0) ++i;
        while (j > low && compare(m_items[j], pivot) > 0) --j;
        if (i <= j) {
          std::swap(m_items[i], m_items[j]);
          ++i;
          --j;
        }
      } while (i <= j);
      if (j - low < high - i) {
        if (low < j) quick_sort(low, j, compare);
        low = i;
      } else {
        if (i < high) quick_sort(i, high, compare);
        high = j;
      }
    }
  }

  void** m_items = nullptr;
  int m_count = 0;
  int m_capacity = 0;
};

// ---------------------------------------------------------------------------

class TSafeStrings;

// An outside view of a strings list, told when the list lets go of it.
class IStringsAdapter {
 public:
  virtual ~IStringsAdapter() = default;
  virtual void ReferenceStrings(TSafeStrings& strings) = 0;
  virtual void ReleaseStrings() = 0;
};

class TSafeStrings {
 public:
  TSafeStrings() = default;
  // Tells an attached adapter to release the list.
  virtual ~TSafeStrings();
  TSafeStrings(const TSafeStrings&) = delete;
  TSafeStrings& operator=(const TSafeStrings&) = delete;

  // Clear, then AddStrings, as one update. Assigning a list to itself keeps it.
  virtual void Assign(const TSafeStrings& source);

  virtual ByteString Get(int index) const = 0;
  virtual int GetCapacity() const;
  virtual int GetCount() const = 0;
  virtual void* GetObject(int index) const;
  // Every text followed by CR LF, the last one too.
  virtual ByteString GetTextStr() const;
  virtual void Put(int index, const ByteString& text);
  virtual void PutObject(int index, void* object);
  virtual void SetCapacity(int n);
  // Clear, then one Add per line. A line ends at CR, LF, CR LF or a zero
  // byte; a zero byte also ends the text; no empty line follows a final
  // line break.
  virtual void SetTextStr(std::string_view text);
  virtual void SetUpdateState(bool updating);
  virtual int Add(const ByteString& text);
  virtual int AddObject(const ByteString& text, void* object);
  virtual void AddStrings(const TSafeStrings& other);
  virtual void Clear() = 0;
  virtual void Delete(int index) = 0;
  virtual void Exchange(int i, int j);
  // GetTextStr as a zero-terminated copy that the caller owns.
  virtual std::unique_ptr<char[]> GetText() const;
  virtual int IndexOf(const ByteString& text) const;
  virtual void Insert(int index, const ByteString& text) = 0;
  virtual void LoadFromFile(const WideString& file_name);
  virtual void LoadFromStream(std::istream& stream);
  // Moves the item at `from` to `to`; both must be valid indices, checked
  // before anything changes.
  virtual void Move(int from, int to);
  virtual void SaveToFile(const WideString& file_name) const;
  virtual void SaveToStream(std::ostream& stream) const;
  virtual void SetText(const char* text);

  void BeginUpdate();
  void EndUpdate();
  // Same count and byte-equal texts at every index.
  bool Equals(const TSafeStrings& other) const;
  void InsertObject(int index, const ByteString& text, void* object);
  // Raises EStringListError with `format` applied to `value`.
  [[noreturn]] void Error(const ByteString& format, int value) const;
  void SetStringsAdapter(std::shared_ptr<IStringsAdapter> adapter);

  int update_count() const { return m_update_count; }

 protected:
  // The order of IndexOf, Find and Sort.
  static int compare_texts(std::string_view a, std::string_view b);

 private:
  int m_update_count = 0;
  std::shared_ptr<IStringsAdapter> m_adapter;
};

// What Add does with a text that a sorted list already holds.
enum class Duplicates : std::uint8_t { ignore = 0, accept = 1, error = 2 };

class TSafeStringList : public TSafeStrings {
 public:
  using Notify = std::function<void(TSafeStringList&)>;

  TSafeStringList() = default;
  ~TSafeStringList() override;

  ByteString Get(int index) const override;
  int GetCapacity() const override { return m_capacity; }
  int GetCount() const override { return m_count; }
  void* GetObject(int index) const override;
  void Put(int index, const ByteString& text) override;
  void PutObject(int index, void* object) override;
  // Error when n is below the count or above kMaxListSize.
  void SetCapacity(int n) override;
  void SetUpdateState(bool updating) override;
  int Add(const ByteString& text) override;
  void Clear() override;
  void Delete(int index) override;
  void Exchange(int i, int j) override;
  int IndexOf(const ByteString& text) const override;
  void Insert(int index, const ByteString& text) override;
  // Refused on a sorted list, which decides positions itself.
  void Move(int from, int to) override;

  virtual void Changed();
  virtual void Changing();
  // Binary search of a sorted list: whether `text` is there, and in `index`
  // where it is (the first of equal texts when duplicates are accepted) or
  // where it would be inserted.
  virtual bool Find(const ByteString& text, int& index) const;
  virtual void Sort();

  bool sorted() const { return m_sorted; }
  // Turning sorting on sorts the list.
  void set_sorted(bool value);
  Duplicates duplicates() const { return m_duplicates; }
  void set_duplicates(Duplicates value) { m_duplicates = value; }
  void set_on_change(Notify callback) { m_on_change = std::move(callback); }
  void set_on_changing(Notify callback) { m_on_changing = std::move(callback); }

 private:
  // The record array holds only pointers, so it grows by realloc like the
  // pointer list and a sort or an insert moves 16 bytes per item; each text
  // is a heap string of its own that the list owns.
  struct Item {
    ByteString* text;
    void* object;
  };
  static_assert(std::is_trivially_copyable_v<Item>);

  void check_index(int index) const;
  void insert_item(int index, const ByteString& text);
  void grow();
  void quick_sort(int low, int high);

  Item* m_items = nullptr;
  int m_count = 0;
  int m_capacity = 0;
  bool m_sorted = false;
  Duplicates m_duplicates = Duplicates::ignore;
  Notify m_on_change;
  Notify m_on_changing;
};

}  // namespace nelvo::core
