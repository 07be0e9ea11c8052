/*
 * Orders texts with the ICU collator and keeps two kinds of growing list: plain pointers, and
 * texts with an attached object. The collator answers ASCII texts from a weight table when its
 * rules allow one, and otherwise borrows a clone for each comparison. TSafeStrings builds its
 * operations on a few virtual ones such as Get, Insert and Delete, and TSafeStringList supplies
 * the storage, the sorting and the change events. Nested updates are counted, so that a group of
 * changes raises one pair of events. The lists take no lock of their own.
 */
#include "core/lists.h"

#include <unicode/ucol.h>
#include <unicode/uset.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <system_error>
#include <vector>

namespace nelvo::core {

// ---------------------------------------------------------------------------
// AnsiCollator

namespace {

struct CollatorCloser {
  void operator()(UCollator* c) const { ucol_close(c); }
};
using CollatorPtr = std::unique_ptr<UCollator, CollatorCloser>;

struct SetCloser {
  void operator()(USet* s) const { uset_close(s); }
};
using SetPtr = std::unique_ptr<USet, SetCloser>;

// Tests eight bytes at a time: the mask picks the top bit of each byte, which ASCII never sets. A
// text of 10 bytes takes one such step and then two single bytes. The memcpy reads the word
// without needing an aligned address.
bool all_ascii(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  }
  return true;
}

int to_sign(UCollationResult r) { return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0; }

// With an empty `b` the answer tells whether the collator ignores `a` altogether: 0 means that it
// does.
int compare_one(const UCollator* c, char16_t a, std::u16string_view b) {
  return to_sign(ucol_strcoll(c, &a, 1, b.data(), static_cast<int32_t>(b.size())));
}

// True when any item of `set` (a code point, a range or a string) is made
// of ASCII characters only.
bool set_has_ascii_item(const USet* set) {
  const int32_t items = uset_getItemCount(set);
  std::vector<UChar> buf(64);
  for (int32_t k = 0; k < items; ++k) {
    UChar32 start = 0;
    UChar32 end = 0;
    UErrorCode st = U_ZERO_ERROR;
    int32_t len = uset_getItem(set, k, &start, &end, buf.data(), static_cast<int32_t>(buf.size()), &st);
    // On overflow ICU answers the length it needs, so a second call with a buffer of that size
    // gets the whole string.
    if (st == U_BUFFER_OVERFLOW_ERROR) {
      buf.resize(static_cast<std::size_t>(len) + 1);
      st = U_ZERO_ERROR;
      len = uset_getItem(set, k, &start, &end, buf.data(), static_cast<int32_t>(buf.size()), &st);
    }
    if (U_FAILURE(st)) return true;  // cannot tell: treat as unsafe
    // Length 0 means a range from start to end. Its start is the lowest code point, so testing
    // that alone finds any ASCII in the range.
    if (len == 0) {
      if (start < 0x80) return true;
      continue;
    }
    bool ascii = true;
    for (int32_t i = 0; i < len; ++i) ascii = ascii && buf[static_cast<std::size_t>(i)] < 0x80;
    if (ascii) return true;
  }
  return false;
}

}  // namespace

struct AnsiCollator::Impl {
  CollatorPtr base;
  // Clones for concurrent callers: a clone is taken out for one comparison
  // and put back after it, so no two threads ever share one.
  mutable std::mutex mutex;
  mutable std::vector<CollatorPtr> idle;

  // Takes an idle clone, or makes one outside the lock so that other threads are not held up. The
  // pool therefore grows to the largest number of comparisons that ran at once, and the clones are
  // reused after that.
  CollatorPtr acquire() const {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CollatorPtr c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
    }
    UErrorCode st = U_ZERO_ERROR;
    CollatorPtr c(ucol_clone(base.get(), &st));
    if (U_FAILURE(st) || !c) throw std::runtime_error("cannot clone the text collator");
    return c;
  }
  void release(CollatorPtr c) const {
    std::lock_guard lock(mutex);
    idle.push_back(std::move(c));
  }
};

// Opens the collator, then tries to build the ASCII weight table for compare(). An early return is
// no error: it leaves the table unused, and compare() goes on asking ICU. Only a collator that
// cannot be opened throws.
AnsiCollator::AnsiCollator(std::string_view locale) : m_impl(std::make_unique<Impl>()) {
  const std::string id(locale.empty() ? "root" : locale);
  UErrorCode st = U_ZERO_ERROR;
  m_impl->base.reset(ucol_open(id.c_str(), &st));
  if (U_FAILURE(st) || !m_impl->base) {
    throw std::runtime_error("cannot open the text collator for locale \"" + id + "\"");
  }
  UCollator* base = m_impl->base.get();
  // Secondary strength tells accents apart but not upper from lower case, so "a" and "A" compare
  // as equal.
  ucol_setStrength(base, UCOL_SECONDARY);

  // Settings under which one weight per character cannot follow the collator.
  auto attr = [&](UColAttribute a) {
    UErrorCode s = U_ZERO_ERROR;
    UColAttributeValue v = ucol_getAttribute(base, a, &s);
    return U_FAILURE(s) ? UCOL_DEFAULT : v;
  };
  if (attr(UCOL_NUMERIC_COLLATION) == UCOL_ON || attr(UCOL_CASE_LEVEL) == UCOL_ON ||
      attr(UCOL_ALTERNATE_HANDLING) == UCOL_SHIFTED) {
    return;
  }
  // A contraction sorts several characters as one unit, and an expansion sorts one character as
  // several. Neither fits one weight per character, so one that touches ASCII rules the table out.
  SetPtr contractions(uset_openEmpty());
  SetPtr expansions(uset_openEmpty());
  st = U_ZERO_ERROR;
  ucol_getContractionsAndExpansions(base, contractions.get(), expansions.get(), true, &st);
  if (U_FAILURE(st) || set_has_ascii_item(contractions.get()) ||
      set_has_ascii_item(expansions.get())) {
    return;
  }

  // Rank the ASCII characters by the collator itself; characters it finds
  // equal share a rank, the ones it ignores get 0.
  std::vector<char16_t> chars;
  for (char16_t c = 0; c < 128; ++c) {
    if (compare_one(base, c, u"") != 0) chars.push_back(c);
  }
  std::stable_sort(chars.begin(), chars.end(), [&](char16_t a, char16_t b) {
    return compare_one(base, a, std::u16string_view(&b, 1)) < 0;
  });
  st = U_ZERO_ERROR;
  // The clone compares at primary strength only, which shows whether two characters that differ
  // under `base` differ by more than an accent.
  CollatorPtr primary(ucol_clone(base, &st));
  if (U_FAILURE(st) || !primary) return;
  ucol_setStrength(primary.get(), UCOL_PRIMARY);
  // Ranks start at 1, because 0 marks an ignored character. At most 128 characters are ranked, so
  // a rank fits in a byte.
  int rank = 0;
  std::uint8_t weight[128] = {};
  for (std::size_t k = 0; k < chars.size(); ++k) {
    const char16_t c = chars[k];
    // A character without a primary weight of its own would act only at the
    // secondary level, where one weight per character is not enough.
    if (compare_one(primary.get(), c, u"") == 0) return;
    // The list is sorted, so comparing with the neighbour before is enough. For a, A, b the first
    // gets a new rank r, A equals a and keeps r, and b gets r + 1.
    if (k == 0 || compare_one(base, chars[k - 1], std::u16string_view(&c, 1)) != 0) {
      if (k > 0 && compare_one(primary.get(), chars[k - 1], std::u16string_view(&c, 1)) == 0) {
        return;  // a secondary-only difference between two characters
      }
      ++rank;
    }
    weight[c] = static_cast<std::uint8_t>(rank);
  }
  // The table is published only after every character has passed the checks, so a half-filled one
  // is never used.
  std::memcpy(m_weight, weight, sizeof weight);
  m_fast = true;
}

AnsiCollator::~AnsiCollator() = default;

// Walks both texts by weight, skipping characters of weight 0, and answers -1, 0 or 1. If byte 1
// has weight 0, "a\x01b" against "ab" first differs at index 1; that byte is skipped, b meets b,
// both texts end and the answer is 0.
int AnsiCollator::compare(std::string_view a, std::string_view b) const {
  if (!m_fast || !all_ascii(a) || !all_ascii(b)) return compare_slow(a, b);
  // Equal leading bytes give equal weights: start at the first difference.
  std::size_t i = static_cast<std::size_t>(
      std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(std::min(a.size(), b.size())),
                    b.begin())
          .first -
      a.begin());
  std::size_t j = i;
  for (;;) {
    unsigned wa = 0;
    unsigned wb = 0;
    while (i < a.size() && (wa = m_weight[static_cast<unsigned char>(a[i])]) == 0) ++i;
    while (j < b.size() && (wb = m_weight[static_cast<unsigned char>(b[j])]) == 0) ++j;
    // With all weights equal so far, the text that ends first sorts first; ignored characters at
    // the end do not count.
    if (i == a.size()) return j == b.size() ? 0 : -1;
    if (j == b.size()) return 1;
    if (wa != wb) return wa < wb ? -1 : 1;
    ++i;
    ++j;
  }
}

// The full comparison, on UTF-16 copies of both texts. The clone belongs to this call alone
// between acquire() and release().
int AnsiCollator::compare_slow(std::string_view a, std::string_view b) const {
  const WideString wa = ansi_to_wide(a);
  const WideString wb = ansi_to_wide(b);
  CollatorPtr c = m_impl->acquire();
  const UCollationResult r = ucol_strcoll(c.get(), wa.data(), static_cast<int32_t>(wa.size()),
                                          wb.data(), static_cast<int32_t>(wb.size()));
  m_impl->release(std::move(c));
  return to_sign(r);
}

// The first variable that is set and not empty wins, LC_ALL before LC_COLLATE before LANG. The
// encoding and modifier are cut off, so "de_DE.UTF-8" gives "de_DE". "C", "POSIX" or no value
// gives an empty id, for which the constructor opens the root collator.
std::string AnsiCollator::user_locale_id() {
  const char* value = nullptr;
  for (const char* name : {"LC_ALL", "LC_COLLATE", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      value = v;
      break;
    }
  }
  std::string id = value ? value : "";
  id = id.substr(0, id.find_first_of(".@"));
  if (id == "C" || id == "POSIX") id.clear();
  return id;
}

// The locale is read at the first call, so changing the environment later does not alter the
// order. If its collator cannot be opened, the root one takes its place.
const AnsiCollator& AnsiCollator::user() {
  // Made once and never freed: lists compare texts until the process ends.
  static const AnsiCollator* collator = [] {
    try {
      return new AnsiCollator(user_locale_id());
    } catch (const std::exception&) {
      return new AnsiCollator("");
    }
  }();
  return *collator;
}

// ---------------------------------------------------------------------------
// Shared helpers

namespace {

// Error format texts: "%d" stands for the value, everything else is literal.
std::string apply_format(const ByteString& format, int value) {
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // "at %d" with 5 gives "at 5". A '%' before another character, or at the end, is copied as it
    // stands.
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'd') {
      out += std::to_string(value);
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

std::string file_path(const WideString& file_name) { return wide_to_utf8(file_name); }

}  // namespace

// ---------------------------------------------------------------------------
// TSafeList

TSafeList::~TSafeList() { TSafeList::Clear(); }

void TSafeList::Error(const ByteString& format, int value) const {
  throw EListError(apply_format(format, value));
}

void TSafeList::fail(int value) const {
  Error("", value);
  // An override of Error that returns must still not let the call go on.
  throw EListError("");
}

void TSafeList::Grow() { SetCapacity(list_grow_step(m_capacity)); }

// Room is made before anything is stored, so a failed growth throws with the list unchanged.
// Answers the index of the new item.
int TSafeList::Add(void* item) {
  if (m_count == m_capacity) Grow();
  m_items[m_count] = item;
  return m_count++;
}

// An index equal to the count appends. The ranges overlap, hence memmove: inserting at 1 in a list
// of 4 shifts 3 pointers up by one.
void TSafeList::Insert(int index, void* item) {
  if (index < 0 || index > m_count) fail(index);
  if (m_count == m_capacity) Grow();
  if (index < m_count) {
    std::memmove(m_items + index + 1, m_items + index,
                 static_cast<std::size_t>(m_count - index) * sizeof(void*));
  }
  m_items[index] = item;
  ++m_count;
}

// The count drops first, so count - index is exactly the number of pointers behind the gap. The
// capacity stays, and what the pointer refers to is not touched.
void TSafeList::Delete(int index) {
  if (index < 0 || index >= m_count) fail(index);
  --m_count;
  if (index < m_count) {
    std::memmove(m_items + index, m_items + index + 1,
                 static_cast<std::size_t>(m_count - index) * sizeof(void*));
  }
}

void* TSafeList::Get(int index) const {
  if (index < 0 || index >= m_count) fail(index);
  return m_items[index];
}

void TSafeList::Put(int index, void* item) {
  if (index < 0 || index >= m_count) fail(index);
  m_items[index] = item;
}

int TSafeList::IndexOf(const void* item) const {
  for (int i = 0; i < m_count; ++i) {
    if (m_items[i] == item) return i;
  }
  return -1;
}

// `to` is the index the item has afterwards: Move(0, 2) on a, b, c, d gives b, c, a, d. It is
// checked before the item is taken out, and Delete leaves a free slot, so Insert does not have to
// grow the list.
void TSafeList::Move(int from, int to) {
  if (from == to) return;
  if (to < 0 || to >= m_count) fail(to);
  void* item = Get(from);
  Delete(from);
  Insert(to, item);
}

// A capacity below the count is refused, which also rules out negative values. The result of
// realloc goes into its own variable, because on failure the old block is still valid and still
// owned.
void TSafeList::SetCapacity(int n) {
  if (n < m_count || n > kMaxListSize) fail(n);
  if (n == m_capacity) return;
  if (n == 0) {
    std::free(m_items);
    m_items = nullptr;
  } else {
    void* grown = std::realloc(m_items, static_cast<std::size_t>(n) * sizeof(void*));
    if (!grown) throw std::bad_alloc();
    m_items = static_cast<void**>(grown);
  }
  m_capacity = n;
}

// Growing fills the new slots with null; shrinking only lowers the count and keeps the memory.
void TSafeList::SetCount(int n) {
  if (n < 0 || n > kMaxListSize) fail(n);
  if (n > m_capacity) SetCapacity(n);
  for (int i = m_count; i < n; ++i) m_items[i] = nullptr;
  m_count = n;
}

// The count must fall to 0 first, since SetCapacity() refuses to go below it. Only the pointer
// array is freed, not what the pointers refer to.
void TSafeList::Clear() {
  SetCount(0);
  SetCapacity(0);
}

// ---------------------------------------------------------------------------
// TSafeStrings

namespace {

// BeginUpdate now, EndUpdate when the scope ends, also on an error.
class UpdateScope {
 public:
  explicit UpdateScope(TSafeStrings& s) : m_s(s) { m_s.BeginUpdate(); }
  ~UpdateScope() { m_s.EndUpdate(); }
  UpdateScope(const UpdateScope&) = delete;
  UpdateScope& operator=(const UpdateScope&) = delete;

 private:
  TSafeStrings& m_s;
};

}  // namespace

TSafeStrings::~TSafeStrings() {
  if (m_adapter) m_adapter->ReleaseStrings();
}

// Searching and sorting share this one order, which binary search in a sorted list depends on.
int TSafeStrings::compare_texts(std::string_view a, std::string_view b) {
  return AnsiCollator::user().compare(a, b);
}

void TSafeStrings::Error(const ByteString& format, int value) const {
  throw EStringListError(apply_format(format, value));
}

void TSafeStrings::Assign(const TSafeStrings& source) {
  // Without this test, Clear() would empty the source before it is copied.
  if (&source == this) return;
  UpdateScope update(*this);
  Clear();
  AddStrings(source);
}

int TSafeStrings::GetCapacity() const { return GetCount(); }

// The defaults here are for a list that stores no objects or capacity: objects read as null, and
// setting them does nothing.
void* TSafeStrings::GetObject(int) const { return nullptr; }

// Every text gets a line break, the last one too: a, b becomes "a\r\nb\r\n". SetTextStr() adds no
// empty item for that last break, so texts without breaks or null bytes come back the same.
ByteString TSafeStrings::GetTextStr() const {
  ByteString out;
  const int n = GetCount();
  for (int i = 0; i < n; ++i) {
    out += Get(i);
    out += "\r\n";
  }
  return out;
}

// The object is read first because Delete drops it together with the text.
void TSafeStrings::Put(int index, const ByteString& text) {
  void* object = GetObject(index);
  Delete(index);
  InsertObject(index, text, object);
}

void TSafeStrings::PutObject(int, void*) {}

void TSafeStrings::SetCapacity(int) {}

// Splits at "\r\n", "\n" or a lone "\r", and stops at the first null byte. "a\r\n\nb" gives a, an
// empty text and b; an empty input just clears the list.
void TSafeStrings::SetTextStr(std::string_view text) {
  UpdateScope update(*this);
  Clear();
  std::size_t p = 0;
  const std::size_t n = text.size();
  while (p < n && text[p] != '\0') {
    const std::size_t start = p;
    while (p < n && text[p] != '\0' && text[p] != '\n' && text[p] != '\r') ++p;
    Add(ByteString(text.substr(start, p - start)));
    // Testing '\r' before '\n' makes "\r\n" one break; "\n\r" counts as two.
    if (p < n && text[p] == '\r') ++p;
    if (p < n && text[p] == '\n') ++p;
  }
}

void TSafeStrings::SetUpdateState(bool) {}

int TSafeStrings::Add(const ByteString& text) {
  const int index = GetCount();
  Insert(index, text);
  return index;
}

// The object goes to the index that Add answers, which in a sorted list need not be the end. When
// a duplicate is ignored, that is the existing item, whose object is then replaced.
int TSafeStrings::AddObject(const ByteString& text, void* object) {
  const int index = Add(text);
  PutObject(index, object);
  return index;
}

void TSafeStrings::AddStrings(const TSafeStrings& other) {
  UpdateScope update(*this);
  // The count is taken once, so adding a list to itself does not chase its own growing end.
  const int n = other.GetCount();
  for (int i = 0; i < n; ++i) AddObject(other.Get(i), other.GetObject(i));
}

void TSafeStrings::Exchange(int i, int j) {
  UpdateScope update(*this);
  // Text and object of `i` are saved first, because the Put below overwrites them before `j`
  // receives them.
  const ByteString text = Get(i);
  void* object = GetObject(i);
  Put(i, Get(j));
  PutObject(i, GetObject(j));
  Put(j, text);
  PutObject(j, object);
}

std::unique_ptr<char[]> TSafeStrings::GetText() const {
  const ByteString text = GetTextStr();
  auto out = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(out.get(), text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// Compares by the collator and not by bytes, so a text that differs only in case is found too. The
// first match wins, and -1 means none.
int TSafeStrings::IndexOf(const ByteString& text) const {
  const int n = GetCount();
  for (int i = 0; i < n; ++i) {
    if (compare_texts(Get(i), text) == 0) return i;
  }
  return -1;
}

void TSafeStrings::LoadFromFile(const WideString& file_name) {
  const std::string path = file_path(file_name);
  // Binary mode leaves the line breaks as they are; SetTextStr() handles each kind.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::system_error(errno, std::generic_category(), "cannot open \"" + path + "\" for reading");
  }
  LoadFromStream(in);
}

// The stream is read to its end before SetTextStr() clears the list, so a failed read leaves the
// old items in place.
void TSafeStrings::LoadFromStream(std::istream& stream) {
  UpdateScope update(*this);
  std::ostringstream all;
  all << stream.rdbuf();
  if (stream.bad()) throw std::runtime_error("cannot read the text list from its stream");
  SetTextStr(all.str());
}

void TSafeStrings::Move(int from, int to) {
  if (from == to) return;
  // Both indices are checked before the item leaves its place, so a bad
  // target cannot lose it.
  if (to < 0 || to >= GetCount()) Error("", to);
  const ByteString text = Get(from);
  void* object = GetObject(from);
  UpdateScope update(*this);
  Delete(from);
  InsertObject(to, text, object);
}

void TSafeStrings::SaveToFile(const WideString& file_name) const {
  const std::string path = file_path(file_name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    throw std::system_error(errno, std::generic_category(), "cannot create \"" + path + "\"");
  }
  SaveToStream(out);
  // Closing writes out what is still buffered, so a failure such as a full disk may show only now;
  // the stream is tested again for that reason.
  out.close();
  if (!out) throw std::runtime_error("cannot write \"" + path + "\"");
}

void TSafeStrings::SaveToStream(std::ostream& stream) const {
  const ByteString text = GetTextStr();
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!stream) throw std::runtime_error("cannot write the text list to its stream");
}

void TSafeStrings::SetText(const char* text) { SetTextStr(text ? std::string_view(text) : std::string_view()); }

// Updates nest, and only the outermost pair reports. The state is set before the count rises here,
// and after it falls in EndUpdate(), so both events see a count of 0 and are not held back.
void TSafeStrings::BeginUpdate() {
  if (m_update_count == 0) SetUpdateState(true);
  ++m_update_count;
}

void TSafeStrings::EndUpdate() {
  --m_update_count;
  if (m_update_count == 0) SetUpdateState(false);
}

// Texts must match byte for byte and in order, unlike in IndexOf(); objects are not compared.
bool TSafeStrings::Equals(const TSafeStrings& other) const {
  const int n = GetCount();
  if (n != other.GetCount()) return false;
  for (int i = 0; i < n; ++i) {
    if (Get(i) != other.Get(i)) return false;
  }
  return true;
}

void TSafeStrings::InsertObject(int index, const ByteString& text, void* object) {
  Insert(index, text);
  PutObject(index, object);
}

// The old adapter is released before the new one gets its reference; null just detaches.
void TSafeStrings::SetStringsAdapter(std::shared_ptr<IStringsAdapter> adapter) {
  if (m_adapter) m_adapter->ReleaseStrings();
  m_adapter = std::move(adapter);
  if (m_adapter) m_adapter->ReferenceStrings(*this);
}

// ---------------------------------------------------------------------------
// TSafeStringList

TSafeStringList::~TSafeStringList() {
  // The handlers are dropped first so that nothing calls out about a list being destroyed.
  // Detaching the adapter here leaves the base destructor none to release.
  m_on_change = nullptr;
  m_on_changing = nullptr;
  SetStringsAdapter(nullptr);
  for (int i = 0; i < m_count; ++i) delete m_items[i].text;
  std::free(m_items);
}

void TSafeStringList::check_index(int index) const {
  if (index < 0 || index >= m_count) Error("", index);
}

// Silent inside BeginUpdate/EndUpdate; the outermost EndUpdate() raises the event once for the
// whole group.
void TSafeStringList::Changed() {
  if (update_count() == 0 && m_on_change) m_on_change(*this);
}

void TSafeStringList::Changing() {
  if (update_count() == 0 && m_on_changing) m_on_changing(*this);
}

ByteString TSafeStringList::Get(int index) const {
  check_index(index);
  return *m_items[index].text;
}

void* TSafeStringList::GetObject(int index) const {
  check_index(index);
  return m_items[index].object;
}

void TSafeStringList::Put(int index, const ByteString& text) {
  // A sorted list refuses a new text in a fixed place, since it could break the order that Find()
  // needs.
  if (m_sorted) Error("", 0);
  check_index(index);
  Changing();
  *m_items[index].text = text;
  Changed();
}

void TSafeStringList::PutObject(int index, void* object) {
  check_index(index);
  Changing();
  m_items[index].object = object;
  Changed();
}

void TSafeStringList::SetCapacity(int n) {
  if (n < m_count || n > kMaxListSize) Error("", n);
  if (n == m_capacity) return;
  if (n == 0) {
    std::free(m_items);
    m_items = nullptr;
  } else {
    // realloc moves the records as raw bytes. The texts live in their own heap blocks, so their
    // addresses do not change.
    void* grown = std::realloc(m_items, static_cast<std::size_t>(n) * sizeof(Item));
    if (!grown) throw std::bad_alloc();
    m_items = static_cast<Item*>(grown);
  }
  m_capacity = n;
}

void TSafeStringList::SetUpdateState(bool updating) {
  if (updating) {
    Changing();
  } else {
    Changed();
  }
}

void TSafeStringList::grow() { SetCapacity(list_grow_step(m_capacity)); }

// Without sorting the text goes to the end. With it, Find() sets `index` to the insertion point
// whether or not the text is there. An ignored duplicate answers the existing index and raises no
// event.
int TSafeStringList::Add(const ByteString& text) {
  int index = m_count;
  if (m_sorted) {
    if (Find(text, index)) {
      switch (m_duplicates) {
        case Duplicates::ignore:
          return index;
        case Duplicates::error:
          Error("", 0);
        case Duplicates::accept:
          break;
      }
    }
  }
  insert_item(index, text);
  return index;
}

void TSafeStringList::Insert(int index, const ByteString& text) {
  if (m_sorted) Error("", 0);
  if (index < 0 || index > m_count) Error("", index);
  insert_item(index, text);
}

// Both steps that can run out of memory, growing and copying the text, come before the records
// move, so a failure leaves the items as they were. From release() on, the record owns the text,
// and Delete, Clear or the destructor frees it. The object starts as null.
void TSafeStringList::insert_item(int index, const ByteString& text) {
  Changing();
  if (m_count == m_capacity) grow();
  auto owned = std::make_unique<ByteString>(text);
  if (index < m_count) {
    std::memmove(m_items + index + 1, m_items + index,
                 static_cast<std::size_t>(m_count - index) * sizeof(Item));
  }
  m_items[index] = Item{owned.release(), nullptr};
  ++m_count;
  Changed();
}

void TSafeStringList::Delete(int index) {
  check_index(index);
  Changing();
  delete m_items[index].text;
  --m_count;
  if (index < m_count) {
    std::memmove(m_items + index, m_items + index + 1,
                 static_cast<std::size_t>(m_count - index) * sizeof(Item));
  }
  Changed();
}

void TSafeStringList::Clear() {
  // An empty list raises no events, and keeps any capacity reserved for it.
  if (m_count == 0) return;
  Changing();
  for (int i = 0; i < m_count; ++i) delete m_items[i].text;
  std::free(m_items);
  m_items = nullptr;
  m_count = 0;
  m_capacity = 0;
  Changed();
}

void TSafeStringList::Exchange(int i, int j) {
  check_index(i);
  check_index(j);
  Changing();
  // Only the records change places, each text with its object; no text is copied.
  std::swap(m_items[i], m_items[j]);
  Changed();
}

// A sorted list is searched by halves, an unsorted one from the start.
int TSafeStringList::IndexOf(const ByteString& text) const {
  if (!m_sorted) return TSafeStrings::IndexOf(text);
  int index = 0;
  return Find(text, index) ? index : -1;
}

void TSafeStringList::Move(int from, int to) {
  if (m_sorted && from != to) Error("", 0);
  TSafeStrings::Move(from, to);
}

// Binary search, valid only while the items are in order. `index` is set in both cases: for "b" in
// a, c it ends at 1, where b belongs, and the answer is false. With duplicates accepted it finds
// the first equal item: in a, b, b, c the middle 1 matches, the search goes on to the left, and it
// ends at 1.
bool TSafeStringList::Find(const ByteString& text, int& index) const {
  int low = 0;
  int high = m_count - 1;
  bool found = false;
  while (low <= high) {
    const int mid = low + (high - low) / 2;
    const int c = compare_texts(*m_items[mid].text, text);
    if (c < 0) {
      low = mid + 1;
    } else {
      high = mid - 1;
      if (c == 0) {
        found = true;
        // Without accepted duplicates one match is enough: low = mid with high = mid - 1 ends the
        // loop, and `index` becomes mid.
        if (m_duplicates != Duplicates::accept) low = mid;
      }
    }
  }
  index = low;
  return found;
}

// Raises one pair of events for the whole sort, and none when there is nothing to do.
void TSafeStringList::Sort() {
  if (m_sorted || m_count < 2) return;
  Changing();
  quick_sort(0, m_count - 1);
  Changed();
}

void TSafeStringList::set_sorted(bool value) {
  if (m_sorted == value) return;
  // Sorting comes before the flag is set, because Sort() returns at once on a list already marked
  // as sorted.
  if (value) Sort();
  m_sorted = value;
}

void TSafeStringList::quick_sort(int low, int high) {
  // The smaller part recurses, the larger loops: O(log n) stack whatever
  // the input, with the same result as always recursing into the left part.
  while (low < high) {
    int i = low;
    int j = high;
    // The pivot's text stays where it is on the heap while records move.
    const ByteString& pivot = *m_items[low + (high - low) / 2].text;
    // Both scans stop at items equal to the pivot and swap them, so texts that compare as equal
    // may change their order. The bounds in the scans keep i and j inside low..high.
    do {
      while (i < high && compare_texts(*m_items[i].text, pivot) < 0) ++i;
      while (j > low && compare_texts(*m_items[j].text, pivot) > 0) --j;
      if (i <= j) {
        if (i != j) std::swap(m_items[i], m_items[j]);
        ++i;
        --j;
      }
    } while (i <= j);
    // The scans have crossed, so low..j and i..high are left to sort. With low 0, high 9, j 2 and
    // i 3, the distances are 2 and 6: the call takes 0..2 and the loop goes on with 3..9.
    if (j - low < high - i) {
      if (low < j) quick_sort(low, j);
      low = i;
    } else {
      if (i < high) quick_sort(i, high);
      high = j;
    }
  }
}

}  // namespace nelvo::core
