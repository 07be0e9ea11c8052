#include "uid/uid.h"

#include <algorithm>
#include <charconv>
#include <fstream>

#include "core/clock.h"
#include "core/util.h"

namespace nelvo::uid {

tuid* g_uid = nullptr;

namespace {

// The tables of both schemas that the store's neighbours read, in the
// schema language: table "{" name:type[:default[:size]]; ... "}".
constexpr std::string_view kProfileSchema =
    "profile{indexed:bool:false;created:long:0;status:byte:0;alias:string:Anonymous:32;"
    "text:string::128;notes:string::128;avatar_available:bool:false;avatar_key:string::20;"
    "upgraded_profile:bool:false;}"
    "location{indexed:bool:true;location_id:string::20;status:byte:0;location_type:string::12;"
    "security:byte:0;online:bool:false;desktop:bool:false;port:word:0;ip:string::15;"
    "alias:string:Unknown:32;uri:string::256;username:string::64;password:string::64;"
    "show_hidden_files:bool:false;show_system_files:bool:false;index_location:bool:false;"
    "index_priority:int:1;max_connections:byte:25;socks_type:byte:0;socks_username:string::64;"
    "socks_password:string::32;socks_ip:string::15;total_size:long:0;free_size:long:0;"
    "last_access:long:0;socks_port:word:0;upload_band_allow:int:0;download_band_allow:int:0;"
    "more_resource_use_on_idle:bool:true;limit_upload:byte:25;max_upload_per_ip:byte:10;"
    "max_download_allowed:byte:100;dhtport:word:0;}"
    "contact{indexed:bool:true;status:byte:0;alias:string:Anonymous:32;pin:string::8;"
    "text:string::128;notes:string::256;auth:byte:0;avatar_key:string::20;insync:bool:false;"
    "sync:long:0;ocp:bool:true;}"
    "group{indexed:bool:true;group_id:string::11;name:string::128;}";

// The settings schema's "config" keys, in order, with their defaults.
std::string config_table() {
  std::string t = "config{indexed:bool:false;";
  auto add = [&](const std::string& decl) { t += decl + ";"; };
  for (int n = 1; n <= 5; ++n) add("background_" + std::to_string(n) + ":string::32");
  for (const char* k : {"app_update:bool:true", "video_driver_set:bool:false",
                        "video_use_gpu:bool:false", "video_use_gpu_effects:bool:true",
                        "auto_lock:bool:false", "show_username:bool:false",
                        "show_password:bool:false", "video_use_dx10:bool:true",
                        "video_use_dx10_software:bool:false", "video_use_direct2d:bool:true",
                        "video_use_gdiplus_cleartype:bool:true", "video_use_opengl:bool:false",
                        "left_1:int"}) {
    add(k);
  }
  for (int n = 2; n <= 5; ++n) add("left_" + std::to_string(n) + ":int:0");
  for (const char* k : {"video_disable_interpolation:bool:false", "show_hints:bool:true",
                        "show_spectrum:bool:false", "beta_tester:bool:true",
                        "system_update:bool:true"}) {
    add(k);
  }
  for (int n = 1; n <= 5; ++n) add("top_" + std::to_string(n) + ":int:0");
  for (const char* k : {"information", "question", "warning", "error"}) {
    add(std::string("audio_infobox_") + k + ":bool:true");
  }
  for (const char* family : {"height_", "width_"}) {
    for (int n = 1; n <= 5; ++n) add(family + std::to_string(n) + ":int:0");
  }
  add("fleft_1:int");
  for (int n = 2; n <= 5; ++n) add("fleft_" + std::to_string(n) + ":int:0");
  for (const char* family : {"ftop_", "fheight_", "fwidth_"}) {
    for (int n = 1; n <= 5; ++n) add(family + std::to_string(n) + ":int:0");
  }
  add("direct_uid_login:bool:false");
  add("thumb_size:byte:96");
  add("fthumb_size:byte:66");
  for (const char* family : {"_default", "_firewalled"}) {
    for (int i = 0; i <= 5; ++i) add("id" + std::to_string(i) + family + ":bool:false");
  }
  for (const char* family : {"port_", "dhtport_"}) {
    for (int i = 0; i <= 5; ++i) add(family + std::to_string(i) + ":word:0");
  }
  return t + "}";
}

const std::string& settings_schema() {
  static const std::string text =
      config_table() + "apps{indexed:bool:true;app_id:byte:0;status:byte:0;quit:byte:0;}";
  return text;
}

// The default of one field declaration by its type; false when the type is
// unknown or an integer default is missing or not a number.
Variant default_of(std::string_view type, std::string_view text) {
  if (type == "bool") return text == "true";
  if (type == "string") return utf8_to_wide(text);
  if (type == "int" || type == "byte" || type == "word" || type == "long") {
    std::int32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return false;
    return static_cast<std::int64_t>(v);
  }
  return false;
}

bool is_null(const Variant& v) { return std::holds_alternative<std::monostate>(v); }

bool is_live(const MemoryTable& table, int row) {
  Variant del = table.field(row, "_del_");
  return is_null(del) || del == Variant(std::int64_t{0});
}

}  // namespace

Variant schema_default(bool settings, std::string_view table_and_field) {
  auto slash = table_and_field.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view table = table_and_field.substr(0, slash);
  std::string_view field = table_and_field.substr(slash + 1);
  std::string_view schema = settings ? std::string_view(settings_schema()) : kProfileSchema;
  std::size_t pos = 0;
  while (pos < schema.size()) {
    std::size_t open = schema.find('{', pos);
    std::size_t close = schema.find('}', open);
    if (open == std::string_view::npos || close == std::string_view::npos) break;
    if (schema.substr(pos, open - pos) == table) {
      std::string_view body = schema.substr(open + 1, close - open - 1);
      while (!body.empty()) {
        std::size_t end = body.find(';');
        std::string_view decl = body.substr(0, end);
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
        std::size_t c1 = decl.find(':');
        if (decl.substr(0, c1) != field || c1 == std::string_view::npos) continue;
        std::string_view rest = decl.substr(c1 + 1);
        std::size_t c2 = rest.find(':');
        std::string_view type = rest.substr(0, c2);
        std::string_view value;
        if (c2 != std::string_view::npos) {
          value = rest.substr(c2 + 1);
          value = value.substr(0, value.find(':'));
        }
        return default_of(type, value);
      }
      return false;
    }
    pos = close + 1;
  }
  return false;
}

Variant MemoryTable::field(int row, std::string_view field_name) const {
  if (row < 0 || row >= record_count()) return {};
  auto it = m_rows[static_cast<std::size_t>(row)].find(field_name);
  return it == m_rows[static_cast<std::size_t>(row)].end() ? Variant{} : it->second;
}

void MemoryTable::set_field(int row, std::string_view field_name, Variant value) {
  if (row < 0 || row >= record_count()) return;
  m_rows[static_cast<std::size_t>(row)][std::string(field_name)] = std::move(value);
}

int MemoryTable::append(std::map<std::string, Variant, std::less<>> row) {
  if (!row.count("_upd_")) row["_upd_"] = core::local_unix_seconds();
  if (!row.count("_del_")) row["_del_"] = std::int64_t{0};
  m_rows.push_back(std::move(row));
  return record_count() - 1;
}

// tos's view of the "apps" table.
class tuid::AppsAccess : public core::AppsTable {
 public:
  explicit AppsAccess(tuid& store) : m_store(store) {}
  int row_count() override {
    auto guard = m_store.lock();
    MemoryTable* t = m_store.find("apps");
    return t ? t->record_count() : 0;
  }
  std::optional<std::int64_t> field(int row, std::string_view name) override {
    auto guard = m_store.lock();
    MemoryTable* t = m_store.find("apps");
    Variant v = t ? t->field(row, name) : Variant{};
    if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
    return std::nullopt;
  }
  void set_field(int row, std::string_view name, std::int64_t value) override {
    auto guard = m_store.lock();
    if (MemoryTable* t = m_store.find("apps")) t->set_field(row, name, value);
  }

 private:
  tuid& m_store;
};

tuid::tuid() {
  for (const char* name : {"config", "apps", "profile", "location", "contact", "group", "crypto", "uri", "member"}) {
    m_tables.push_back(std::make_unique<MemoryTable>(name));
  }
  m_apps = std::make_unique<AppsAccess>(*this);
  core::set_apps_table(m_apps.get());
}

tuid::~tuid() {
  Terminate();
  WaitFor();
  if (core::apps_table() == m_apps.get()) core::set_apps_table(nullptr);
  if (process_flag) process_flag->store(1);
}

void tuid::Execute() {
  ready = true;
  // Nothing to sign in: the real store's state machine runs here.
}

bool tuid::sign_out() {
  const std::uint8_t state = sign_in_state.load();
  if (state == 10) return true;
  if (state == 0) return false;
  m_sign_out_ticks = core::ticks();
  sign_in_state = 10;
  // No profile database is kept here, so there is no backup to write; the
  // sign-out completes at once.
  signed_in = false;
  open_profile = 0;
  return true;
}

std::optional<platform::Ed25519PrivateKey> tuid::identity_key() {
  std::lock_guard l(m_mutex);
  if (!profile_is_signed_in() || alias.empty()) return std::nullopt;
  auto it = m_identity_keys.find(alias);
  if (it == m_identity_keys.end()) {
    auto key = platform::Ed25519PrivateKey::generate();
    if (!key) return std::nullopt;
    it = m_identity_keys.emplace(alias, std::move(*key)).first;
  }
  return it->second;
}

bool tuid::profile_is_signed_in() const {
  const std::uint8_t s = sign_in_state.load();
  return s == 2 || s == 7 || s == 9 || s == 11;
}

MemoryTable* tuid::find(std::string_view name) {
  for (auto& t : m_tables) {
    if (t->name() == name) return t.get();
  }
  return nullptr;
}

int tuid::live_row(MemoryTable& table, std::string_view key_field, const Variant& key) {
  for (int row = 0; row < table.record_count(); ++row) {
    if (is_live(table, row) && table.field(row, key_field) == key) return row;
  }
  return -1;
}

Variant tuid::key_value(std::string_view table_name, std::string_view key) {
  const bool settings = table_name == "config";
  std::string path = std::string(table_name) + "/" + std::string(key);
  {
    auto guard = lock();
    if (MemoryTable* t = find(table_name)) {
      int row = live_row(*t, "data", utf8_to_wide(key));
      Variant v = t->field(row, "data_value");
      if (!is_null(v)) return v;
    }
  }
  return schema_default(settings, path);
}

void tuid::set_key_value(std::string_view table_name, std::string_view key, const Variant& value) {
  auto guard = lock();
  MemoryTable* t = find(table_name);
  if (!t) return;
  int row = live_row(*t, "data", utf8_to_wide(key));
  if (row < 0) row = t->append({{"data", utf8_to_wide(key)}, {"_del_", std::int64_t{0}}});
  t->set_field(row, "data_value", value);
  t->set_field(row, "_upd_", core::local_unix_seconds());
}

Variant tuid::config_value(std::string_view key) { return key_value("config", key); }

void tuid::set_config_value(std::string_view key, const Variant& value) {
  set_key_value("config", key, value);
}

Variant tuid::location_value(const WideString& machine_id, std::string_view field) {
  if (!profile_is_signed_in()) return false;
  {
    auto guard = lock();
    if (MemoryTable* t = find("location")) {
      Variant v = t->field(live_row(*t, "location_id", machine_id), field);
      if (!is_null(v)) return v;
    }
  }
  return schema_default(false, "location/" + std::string(field));
}

int tuid::location_count() {
  if (!profile_is_signed_in()) return -1;
  auto guard = lock();
  MemoryTable* t = find("location");
  if (!t) return 0;
  int count = 0;
  for (int row = 0; row < t->record_count(); ++row) {
    if (is_live(*t, row)) ++count;
  }
  return count;
}

Variant tuid::location_value_at(int index, std::string_view field) {
  {
    auto guard = lock();
    if (MemoryTable* t = find("location")) {
      for (int row = 0, live = 0; row < t->record_count(); ++row) {
        if (!is_live(*t, row)) continue;
        if (live++ != index) continue;
        Variant v = t->field(row, field);
        if (!is_null(v)) return v;
        break;
      }
    }
  }
  return schema_default(false, "location/" + std::string(field));
}

int tuid::table_index(std::string_view name) {
  // The table array is fixed at construction; only rows need the lock.
  for (std::size_t i = 0; i < m_tables.size(); ++i) {
    if (m_tables[i]->name() == name) return static_cast<int>(i);
  }
  return -1;
}

MemoryTable* tuid::table_at(int index) {
  if (index < 0 || index >= static_cast<int>(m_tables.size())) return nullptr;
  return m_tables[static_cast<std::size_t>(index)].get();
}

Variant tuid::profile_value(std::string_view key) { return key_value("profile", key); }

void tuid::set_profile_value(std::string_view key, const Variant& value) {
  set_key_value("profile", key, value);
}

Variant tuid::contact_value(const WideString& pin, std::string_view field) {
  {
    auto guard = lock();
    if (MemoryTable* t = find("contact")) {
      int row = live_row(*t, "pin", pin);
      if (row >= 0) {
        Variant v = t->field(row, field);
        if (!is_null(v)) return v;
      }
    }
  }
  return schema_default(false, "contact/" + std::string(field));
}

void tuid::set_contact_value(const WideString& pin, std::string_view field, const Variant& value) {
  auto guard = lock();
  MemoryTable* t = find("contact");
  if (!t) return;
  int row = live_row(*t, "pin", pin);
  if (row < 0) row = t->append({{"pin", pin}});
  t->set_field(row, field, value);
  t->set_field(row, "_upd_", core::local_unix_seconds());
}

bool tuid::contact_exists(const WideString& pin, bool deleted_only) {
  if (pin == alias) return false;
  auto guard = lock();
  MemoryTable* t = find("contact");
  if (!t) return false;
  for (int row = 0; row < t->record_count(); ++row) {
    if (t->field(row, "pin") == Variant(pin) && is_live(*t, row) != deleted_only) return true;
  }
  return false;
}

int tuid::group_count(bool live_only) {
  if (!profile_is_signed_in()) return -1;
  auto guard = lock();
  MemoryTable* t = find("group");
  if (!t) return -1;
  int count = 0;
  for (int row = 0; row < t->record_count(); ++row) {
    if (!live_only || is_live(*t, row)) ++count;
  }
  return count;
}

Variant tuid::group_value_at(int index, std::string_view field, bool skip_deleted) {
  {
    auto guard = lock();
    if (MemoryTable* t = find("group")) {
      int seen = 0;
      for (int row = 0; row < t->record_count(); ++row) {
        if (skip_deleted && !is_live(*t, row)) continue;
        if (seen++ == index) {
          Variant v = t->field(row, field);
          if (!is_null(v)) return v;
          break;
        }
      }
    }
  }
  return schema_default(false, "group/" + std::string(field));
}

// ---- Contacts, groups and locations by position -----------------------------

namespace {

// The n-th live row of a table, or -1.
int nth_live(const MemoryTable& t, int index) {
  if (index < 0) return -1;
  for (int row = 0, live = 0; row < t.record_count(); ++row) {
    if (!is_live(t, row)) continue;
    if (live++ == index) return row;
  }
  return -1;
}

ByteString as_bytes(const Variant& v) {
  if (const WideString* s = std::get_if<WideString>(&v)) return wide_to_utf8(*s);
  return {};
}

WideString file_name_of(const WideString& path) { return core::tutil::extract_file_name(path); }

}  // namespace

int tuid::contact_count() {
  if (!profile_is_signed_in()) return -1;
  auto guard = lock();
  MemoryTable* t = find("contact");
  int count = 0;
  for (int row = 0; t && row < t->record_count(); ++row) count += is_live(*t, row) ? 1 : 0;
  return count;
}

Variant tuid::contact_value_at(int index, std::string_view field) {
  {
    auto guard = lock();
    if (MemoryTable* t = find("contact")) {
      Variant v = t->field(nth_live(*t, index), field);
      if (!is_null(v)) return v;
    }
  }
  return schema_default(false, "contact/" + std::string(field));
}

bool tuid::group_exists(const WideString& group_id) {
  if (!profile_is_signed_in() || group_id.empty()) return false;
  auto guard = lock();
  MemoryTable* t = find("group");
  return t && live_row(*t, "group_id", group_id) >= 0;
}

Variant tuid::group_value(const WideString& group_id, std::string_view field) {
  {
    auto guard = lock();
    if (MemoryTable* t = find("group")) {
      Variant v = t->field(live_row(*t, "group_id", group_id), field);
      if (!is_null(v)) return v;
    }
  }
  return schema_default(false, "group/" + std::string(field));
}

bool tuid::is_contact_in_group(const WideString& group_id, const WideString& pin) {
  auto guard = lock();
  MemoryTable* t = find("member");
  for (int row = 0; t && row < t->record_count(); ++row) {
    if (is_live(*t, row) && t->field(row, "group_id") == Variant(group_id) && t->field(row, "pin") == Variant(pin)) {
      return true;
    }
  }
  return false;
}

void tuid::set_contact_in_group(const WideString& group_id, const WideString& pin, bool member) {
  auto guard = lock();
  MemoryTable* t = find("member");
  if (!t) return;
  for (int row = 0; row < t->record_count(); ++row) {
    if (is_live(*t, row) && t->field(row, "group_id") == Variant(group_id) && t->field(row, "pin") == Variant(pin)) {
      if (!member) t->set_field(row, "_del_", core::local_unix_seconds());
      return;
    }
  }
  if (member) t->append({{"group_id", group_id}, {"pin", pin}});
}

void tuid::set_location_value_at(int index, std::string_view field, const Variant& value) {
  auto guard = lock();
  MemoryTable* t = find("location");
  if (!t) return;
  int row = nth_live(*t, index);
  if (row < 0) row = t->append({});
  t->set_field(row, field, value);
  t->set_field(row, "_upd_", core::local_unix_seconds());
}

void tuid::delete_location(const WideString& location_id) {
  auto guard = lock();
  MemoryTable* t = find("location");
  if (!t) return;
  const int row = live_row(*t, "location_id", location_id);
  if (row < 0) return;
  const std::int64_t now = core::local_unix_seconds();
  t->set_field(row, "_del_", now);
  t->set_field(row, "_upd_", now);
}

// ---- Crypto and uri rows --------------------------------------------------------

namespace {

std::map<std::string, Variant, std::less<>> crypto_fields(const TYOXCryptoRecord& r) {
  return {{"algorithm", std::int64_t{r.algorithm}},
          {"original", utf8_to_wide(r.original)},
          {"crypto", utf8_to_wide(r.crypto)},
          {"key", utf8_to_wide(r.key)},
          {"encrypted", r.encrypted},
          {"size", r.size}};
}

}  // namespace

void tuid::add_crypto_record(const TYOXCryptoRecord& record) {
  auto guard = lock();
  MemoryTable* t = find("crypto");
  if (!t) return;
  if (live_row(*t, "original", utf8_to_wide(record.original)) >= 0) return;
  t->append(crypto_fields(record));
}

void tuid::update_crypto_record(int index, const TYOXCryptoRecord& record) {
  auto guard = lock();
  MemoryTable* t = find("crypto");
  if (!t) return;
  int row = nth_live(*t, index);
  if (row < 0) {
    t->append(crypto_fields(record));
    return;
  }
  for (auto& [name, value] : crypto_fields(record)) t->set_field(row, name, value);
  t->set_field(row, "_upd_", core::local_unix_seconds());
}

bool tuid::crypto_record_at(int index, TYOXCryptoRecord& out) {
  auto guard = lock();
  MemoryTable* t = find("crypto");
  const int row = t ? nth_live(*t, index) : -1;
  if (row < 0) return false;
  const Variant alg = t->field(row, "algorithm");
  out.algorithm = static_cast<std::uint16_t>(std::holds_alternative<std::int64_t>(alg) ? std::get<std::int64_t>(alg) : 0);
  out.original = as_bytes(t->field(row, "original"));
  out.crypto = as_bytes(t->field(row, "crypto"));
  out.key = as_bytes(t->field(row, "key"));
  out.encrypted = t->field(row, "encrypted") == Variant(true);
  const Variant size = t->field(row, "size");
  out.size = std::holds_alternative<std::int64_t>(size) ? std::get<std::int64_t>(size) : 0;
  return true;
}

int tuid::find_crypto_record(const ByteString& digest) {
  if (!profile_is_signed_in() || digest.empty()) return -1;
  auto guard = lock();
  MemoryTable* t = find("crypto");
  const Variant key = utf8_to_wide(digest);
  for (int row = 0, live = 0; t && row < t->record_count(); ++row) {
    if (!is_live(*t, row)) continue;
    if (t->field(row, "original") == key || t->field(row, "crypto") == key) return live;
    ++live;
  }
  return -1;
}

std::int64_t tuid::encrypted_size() {
  auto guard = lock();
  MemoryTable* t = find("crypto");
  std::int64_t total = 0;
  for (int row = 0; t && row < t->record_count(); ++row) {
    if (!is_live(*t, row) || t->field(row, "encrypted") != Variant(true)) continue;
    const Variant size = t->field(row, "size");
    if (const std::int64_t* n = std::get_if<std::int64_t>(&size)) total += *n;
  }
  return total;
}

void tuid::add_uri_entry(const TYOXURIRegistry& entry) {
  if (find_uri_entry(entry.original) >= 0) return;
  auto guard = lock();
  MemoryTable* t = find("uri");
  if (!t) return;
  t->append({{"location", entry.location},
             {"original", file_name_of(entry.original)},
             {"obfuscated", file_name_of(entry.obfuscated)}});
}

int tuid::find_uri_entry(const WideString& path) {
  if (!profile_is_signed_in()) return -1;
  const Variant name = file_name_of(path);
  auto guard = lock();
  MemoryTable* t = find("uri");
  for (int row = 0, live = 0; t && row < t->record_count(); ++row) {
    if (!is_live(*t, row)) continue;
    if (t->field(row, "original") == name || t->field(row, "obfuscated") == name) return live;
    ++live;
  }
  return -1;
}

bool tuid::uri_entry_at(int index, TYOXURIRegistry& out) {
  auto guard = lock();
  MemoryTable* t = find("uri");
  const int row = t ? nth_live(*t, index) : -1;
  if (row < 0) return false;
  auto text = [&](std::string_view f) {
    const Variant v = t->field(row, f);
    const WideString* s = std::get_if<WideString>(&v);
    return s ? *s : WideString();
  };
  out.location = text("location");
  out.original = text("original");
  out.obfuscated = text("obfuscated");
  return true;
}

ByteString tuid::chunk_digest(std::int64_t file_size, std::int64_t position, const ByteString& bytes) {
  const ByteString text = std::to_string(file_size) + std::to_string(position);
  return core::tutil::base64_no_slash(core::tutil::sha1_bytes(text + bytes));
}

bool tuid::decrypt_file_to_stream(const WideString& path, ByteString& stream) {
  std::ifstream in(wide_to_utf8(path), std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::int64_t size = in.tellg();
  in.seekg(0);
  constexpr std::int64_t kChunk = 1 << 20;
  for (std::int64_t position = 0; position < size;) {
    ByteString chunk(static_cast<std::size_t>(std::min(kChunk, size - position)), '\0');
    if (!in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()))) return false;
    TYOXCryptoRecord row;
    const int index = find_crypto_record(chunk_digest(size, position, chunk));
    if (index >= 0 && crypto_record_at(index, row) && row.encrypted) {
      cipher.decrypt(utf8_to_wide(row.key), chunk);
    }
    stream += chunk;
    position += static_cast<std::int64_t>(chunk.size());
  }
  return true;
}

void tuid::send_to_contact(const ByteString& recipient, const ByteString& command) {
  std::function<void(const ByteString&, const ByteString&)> sender;
  {
    auto guard = lock();
    m_sent.emplace_back(recipient, command);
    sender = contact_sender;
  }
  if (sender) sender(recipient, command);
}

std::vector<std::pair<ByteString, ByteString>> tuid::sent_to_contacts() {
  auto guard = lock();
  return m_sent;
}

void tuid::clear_sent_to_contacts() {
  auto guard = lock();
  m_sent.clear();
}

bool config_switch(const std::string& key) {
  const Variant v = g_uid != nullptr ? g_uid->config_value(key) : schema_default(true, "config/" + key);
  if (const bool* b = std::get_if<bool>(&v)) return *b;
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) return *i != 0;
  if (const WideString* s = std::get_if<WideString>(&v)) return core::tutil::text_to_bool(*s);
  return false;
}

}  // namespace nelvo::uid
