/*
 * Keeps the storage-location adapters in step with the open profile's rows and finds the one that
 * serves a path or id. A refresh reads the rows, reuses adapters by location id, makes the absent
 * ones and publishes a new array, while lookups work on a snapshot. m_refresh_lock serialises
 * refreshing and closing; the registry's own lock covers just the pointer exchange, so lookups do
 * not wait for a whole refresh.
 */
#include "fs/registry.h"

#include "fs/adapter.h"
#include "fs/fs.h"
#include "fs/remote.h"
#include "uid/uid.h"

namespace nelvo::fs {

namespace {

// A location whose own adapter is not part of this program yet: it has the
// type's scheme and flags, lists nothing and renames nothing.
class tfs_location_placeholder final : public tfs_nelvo_adapter {
 public:
  tfs_location_placeholder(int type, tfs* owner_, const LocationRow& row)
      : tfs_nelvo_adapter(owner_, row.location_id, row.uri, row.port, row.username, row.password,
                          fs::location_type(type).flags) {
    scheme = WideString(fs::location_type(type).scheme);
    set_path_form(u"/", u'/');
  }
  ~tfs_location_placeholder() override { disconnect(); }
  bool search(const WideString&) override {
    ensure_connected();
    return false;
  }
  int rename_file(const WideString&, const WideString&) override { return -1; }
  int rename_folder(const WideString&, const WideString&) override { return -1; }
  void connect() override {}
  void disconnect() override { connected = false; }
  bool makes_transfers() const override { return false; }
};

// A value of another type gives empty text, and the refresh skips a row whose alias or type comes
// out empty.
WideString text_of(const uid::Variant& v) {
  if (const auto* w = std::get_if<WideString>(&v)) return *w;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return utf8_to_wide(std::to_string(*i));
  return {};
}

// Text is not parsed: a port stored as the text "21" reads as 0.
std::int64_t number_of(const uid::Variant& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  return 0;
}

}  // namespace

AdapterPtr placeholder_adapter(int type, tfs* owner, const LocationRow& row) {
  return std::make_shared<tfs_location_placeholder>(type, owner, row);
}

std::optional<std::vector<LocationRow>> profile_location_rows() {
  uid::tuid* store = uid::g_uid;
  if (store == nullptr || !store->profile_open.load()) return std::nullopt;
  std::vector<LocationRow> rows;
  const int count = store->location_count();
  for (int i = 0; i < count; ++i) {
    LocationRow r;
    r.alias = text_of(store->location_value_at(i, "alias"));
    r.location_id = text_of(store->location_value_at(i, "location_id"));
    r.location_type = text_of(store->location_value_at(i, "location_type"));
    r.uri = text_of(store->location_value_at(i, "uri"));
    r.port = static_cast<std::uint16_t>(number_of(store->location_value_at(i, "port")));
    r.username = text_of(store->location_value_at(i, "username"));
    r.password = text_of(store->location_value_at(i, "password"));
    r.plain_transport = number_of(store->location_value_at(i, "plain_transport")) != 0;
    // Rows the refresh will skip are kept too, because row_index is a position in this list.
    rows.push_back(std::move(r));
  }
  return rows;
}

std::shared_ptr<const AdapterArray> TAvailableAdapters::snapshot() const {
  std::lock_guard lock(m_lock);
  return m_array;
}

void TAvailableAdapters::publish(AdapterArray adapters) {
  auto next = std::make_shared<const AdapterArray>(std::move(adapters));
  // Declared after `next`, so it is released first: adapters that die with the old array are
  // destroyed without m_lock held.
  std::lock_guard lock(m_lock);
  m_array.swap(next);
  // The old array goes when `next` leaves scope, outside nobody's view.
}

AdapterPtr TAvailableAdapters::at(std::size_t index) const {
  auto array = snapshot();
  return index < array->size() ? (*array)[index] : nullptr;
}

void tfs::location_adapters_refresh() {
  std::lock_guard refreshing(m_refresh_lock);
  const auto current = m_registry.snapshot();
  // -1 marks an adapter as unclaimed; the rows below claim theirs and the rest are dropped at the
  // end.
  for (const AdapterPtr& a : *current) a->row_index = -1;
  const auto rows = location_source ? location_source() : profile_location_rows();
  if (!rows) {
    m_registry.publish({});
    return;
  }
  // New adapters are appended here too, so a second row with the same id finds the first one's
  // adapter: rows 1 and 3 sharing an id end with row_index 3.
  AdapterArray work(*current);
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const LocationRow& row = (*rows)[i];
    // Skipped rows still count: with this computer at row 0, the adapter for row 1 gets row_index
    // 1, not 0.
    if (row.alias.empty() || row.location_id == location_id || row.location_type.empty()) continue;
    AdapterPtr adapter;
    for (const AdapterPtr& a : work) {
      if (a->location_id == row.location_id) {
        adapter = a;
        break;
      }
    }
    const int type = location_type_from_name(row.location_type);
    if (!adapter) {
      adapter = adapter_factory ? adapter_factory(type, this, row) : make_location_adapter(type, this, row);
      // Skipping a null result keeps empty entries out of the array, whose readers dereference
      // without a check.
      if (!adapter) continue;
      work.push_back(adapter);
    }
    adapter->row_index = static_cast<std::int32_t>(i);
    adapter->location_type = static_cast<std::uint8_t>(type);
  }
  AdapterArray next;
  for (AdapterPtr& a : work)
    if (a->row_index != -1) next.push_back(std::move(a));
  m_registry.publish(std::move(next));
}

void tfs::close_location_adapters() {
  std::lock_guard refreshing(m_refresh_lock);
  const auto current = m_registry.snapshot();
  // The adapters stay registered, so later lookups still find them.
  for (const AdapterPtr& a : *current) a->disconnect();
}

AdapterPtr tfs::adapter_for_path(const WideString& path) const {
  const auto array = m_registry.snapshot();  // held: a refresh may replace it meanwhile
  // The first location in the rows' order whose uri names the path's server
  // and folder: the uri must end at a delimiter of the path, so that
  // "sftp://127.0.0.1" never takes a path on "sftp://127.0.0.10".
  for (const AdapterPtr& a : *array) {
    const WideString& uri = a->uri;
    // An empty uri is a prefix of every path and would take them all.
    if (uri.empty() || !path.starts_with(uri)) continue;
    const char16_t d = a->delimiter();
    // The last test reads the first character after the uri. For the example above that is index
    // 16: "/" in a path on that server, "0" for 127.0.0.10.
    if (uri.back() == d || path.size() == uri.size() || path[uri.size()] == d) return a;
  }
  return nullptr;
}

void tfs::set_last_location(const WideString& text) {
  std::lock_guard lock(m_last_location_lock);
  m_last_location = text;
}

WideString tfs::last_location() const {
  // The copy is made under the lock, so a concurrent set_last_location cannot change the text
  // while it is read.
  std::lock_guard lock(m_last_location_lock);
  return m_last_location;
}

// Null means that no adapter has the id, as with this computer's own, which the refresh leaves
// out.
AdapterPtr tfs::adapter_for_location(const WideString& id) const {
  const auto array = m_registry.snapshot();
  for (const AdapterPtr& a : *array)
    if (a->location_id == id) return a;
  return nullptr;
}

}  // namespace nelvo::fs
