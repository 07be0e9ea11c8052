// The crypto registry's read-back of stored files, its size total, the two
// location counts and the test whether an overlay address names this
// computer.
//
// The three queries are constant texts: no value is ever pasted into them.
#include <filesystem>
#include <fstream>
#include <map>

#include "core/os.h"
#include "core/util.h"
#include "sql/query.h"
#include "sql/table.h"
#include "uid/pieces.h"
#include "uid/secrets.h"
#include "uid/uid.h"
#include "uid/uid_internal.h"

namespace nelvo::uid {

namespace {

// SUM over a table without rows yields one row holding NULL, not zero, so total_encrypted_size
// tests for null before it adds.
constexpr const char* kTotalEncrypted = "SELECT SUM(crypto.size) as total_encrypted FROM crypto;";
// Takes the typed rows outside the five system names, while the desktop query takes those names
// only with the desktop flag set. A 'Win' row whose desktop flag is false is therefore in neither
// count.
constexpr const char* kServerLocations =
    "SELECT * FROM location WHERE (location_type <> '') AND NOT (location_type IN ('Win', 'Mac', 'Lin', 'iOS', "
    "'Android')) AND (_del_ = 0);";
constexpr const char* kDesktopLocations =
    "SELECT * FROM location WHERE (location_type IN ('Win', 'Mac', 'Lin', 'iOS', 'Android')) AND (desktop = TRUE) "
    "AND (_del_ = 0);";

// A variant holding anything but a wide string, such as a bool, reads as empty text, so callers
// need no type check of their own.
WideString text_of(const Variant& v) {
  if (const WideString* s = std::get_if<WideString>(&v)) return *s;
  return {};
}

// The registry in memory for one read-back: piece name to cipher, the first
// live row of a name winning as a scan of the table would find it.
struct Registry {
  std::map<ByteString, PieceCipher> rows;
  // Runs on each way out of decrypt_file_to_stream, so the map's keys are wiped even when the file
  // cannot be opened.
  ~Registry() {
    for (auto& [name, row] : rows) secrets::wipe(row.key);
  }
};

}  // namespace

// Copies the keys into memory under the lock and releases it before the file is touched, so a long
// file does not hold up the store. A closed gate, an absent table or a failed read does not end
// the call: the map is then empty or partly filled, and the lookup answers nullopt for names it
// lacks.
bool tuid::decrypt_file_to_stream(const WideString& path, ByteString& stream) {
  Registry registry;
  if (gate_open() && gate_states()) {
    auto guard = lock();
    if (sql::TVFSTable* t = find_table("crypto")) {
      try {
        for (t->First(); !t->Eof(); t->Next()) {
          PieceCipher row;
          // Variants of different kinds compare unequal, so a field that does not come back as a
          // bool counts as not encrypted.
          row.encrypted = read_store_field(*this, *t, "encrypted") == Variant(true);
          WideString key = text_of(read_store_field(*this, *t, "key"));
          row.key = wide_to_utf8(key);
          secrets::wipe(key);
          for (const char* name : {"original", "crypto"}) {
            const ByteString n = wide_to_utf8(text_of(read_store_field(*this, *t, name)));
            // A row is filed under both its names, each with its own copy of the cipher. emplace
            // leaves an existing entry alone, which is what lets the first row win; assigning
            // through the index operator would let the last one win.
            if (!n.empty()) registry.rows.emplace(n, row);
          }
          secrets::wipe(row.key);
        }
      } catch (const std::exception&) {
        log("uid: the crypto registry could not be read");
      }
    }
  }
  std::ifstream in(std::filesystem::path(wide_to_utf8(path)), std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::int64_t size = in.tellg();
  in.seekg(0);
  // tellg answers -1 on failure, which must not reach decrypt_pieces as a length.
  if (size < 0) return false;
  return decrypt_pieces(
      in, size,
      [&](const ByteString& name) -> std::optional<PieceCipher> {
        auto it = registry.rows.find(name);
        if (it == registry.rows.end()) return std::nullopt;
        return it->second;
      },
      cipher, stream);
}

void tuid::update_crypto_record(const TYOXCryptoRecord& record) {
  // The row's update tells the new total itself.
  if (const int index = find_crypto_record(record.crypto); index >= 0) update_crypto_record(index, record);
}

namespace {

// Runs one constant query on the profile's query and walks its rows.
template <class Row>
void run_query(sql::TVFSQuery* query, const char* text, Row&& row) {
  if (!query) throw std::runtime_error("no profile is open");
  // The profile's one query object serves all three texts, so it is closed before its text is
  // replaced and again on both ways out.
  query->Close();
  query->SetSQLText(text);
  query->Open();
  try {
    for (query->First(); !query->Eof(); query->Next()) row(*query);
  } catch (...) {
    query->Close();
    throw;
  }
  query->Close();
}

}  // namespace

std::int64_t tuid::total_encrypted_size() {
  auto guard = lock();
  std::int64_t total = 0;
  try {
    run_query(StoreInternals::profile_query(*this), kTotalEncrypted, [&](sql::TVFSQuery& q) {
      auto& f = q.FieldByName("total_encrypted");
      if (!f.IsNull()) total += f.AsLargeInt();
    });
  } catch (const std::exception&) {
    log("uid: the encrypted total could not be read");
  }
  return total;
}

std::int64_t tuid::server_location_count() {
  auto guard = lock();
  std::int64_t count = 0;
  try {
    run_query(StoreInternals::profile_query(*this), kServerLocations, [&](sql::TVFSQuery& q) {
      if (!q.FieldByName("location_type").AsString().empty()) ++count;
    });
  } catch (const std::exception&) {
    log("uid: the server locations could not be counted");
  }
  return count;
}

std::int64_t tuid::desktop_location_count() {
  auto guard = lock();
  std::int64_t count = 0;
  try {
    run_query(StoreInternals::profile_query(*this), kDesktopLocations, [&](sql::TVFSQuery&) { ++count; });
  } catch (const std::exception&) {
    log("uid: the desktop locations could not be counted");
  }
  return count;
}

bool tuid::is_own_location_uri(const WideString& text) {
  // Quotes go first, since the scheme must stand at the very start of the text.
  const WideString stripped = utf8_to_wide(core::tutil::strip_quotes(wide_to_utf8(text)));
  WideString lower = stripped;
  for (char16_t& c : lower) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  constexpr std::u16string_view kScheme = u"kzar://";
  if (!lower.starts_with(kScheme)) return false;
  // The id is cut from the text with its case kept, because only the scheme is matched without
  // regard to case. Lowering replaces character by character, so offsets agree in both strings.
  // Whatever follows the 16 characters, such as a path, is ignored.
  const WideString id = stripped.substr(kScheme.size(), 16);
  core::tos own_os;
  core::tos& os = core::g_os ? *core::g_os : own_os;
  const WideString machine = os.machine_id(0);
  return id == text_of(location_value(machine, "location_id"));
}

}  // namespace nelvo::uid
