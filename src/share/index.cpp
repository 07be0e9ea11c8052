/*
 * Names the index's files and answers lookups in its tables: by hash through the buckets, by path
 * through a full scan. The path methods go through paths(), which works the folders and names out
 * on first use. add_file_keywords turns a record's texts into a list that maps a word to the
 * hashes carrying it, and apply_edited_details lays a person's edits over a record before it is
 * filed. The global instance lives between index_unit_initialize and index_unit_finalize.
 */
#include "share/index.h"

#include "core/util.h"
#include "fs/cache.h"
#include "fs/fs.h"
#include "overlay/keywords.h"
#include "overlay/napcmd.h"

namespace nelvo::share {

namespace {

using core::tutil;

// Bytes outside A-Z pass unchanged, so UTF-8 sequences stay whole; "É" and "é" count as different.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool equal_ignoring_ascii_case(const ByteString& a, const ByteString& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

ByteString trim_blanks(const ByteString& s) {
  // Blanks only, not tabs. A text of three blanks ends with b and e both at 3 and gives an empty
  // string.
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return s.substr(b, e - b);
}

// Collects up to 40 words of the record's title, then artist, then album.
void collect_file_keywords(const record_shared_file& record, overlay::TNapCmdList& words) {
  // Counts over title, artist and album together, so a later text gets what is left of the limit:
  // after 30 words from the title the artist can add 10.
  int found = 0;
  auto take = [&](const ByteString& text) {
    if (text.size() < 2) return;
    found += overlay::extract_keywords(tutil::normalize_search_text_utf8(text) + " ", words,
                                       overlay::kMaxShareKeywords - found, false);
  };
  take(record.title);
  if (found >= overlay::kMaxShareKeywords || record.media_type == overlay::MediaType::other) return;
  take(record.artist);
  const overlay::MediaType t = record.media_type;
  if (found >= overlay::kMaxShareKeywords ||
      !(t == overlay::MediaType::audio || t == overlay::MediaType::archive || t == overlay::MediaType::image))
    return;
  take(record.album);
}

}  // namespace

tsync* g_sync = nullptr;

ByteString file_header(std::string_view magic) {
  ByteString h(magic);
  // With a four-letter magic this makes 4 + 9 + 1 = 14 bytes, which is kHeaderSize; another length
  // would shift the records behind it.
  h.append(9, ' ');
  h.push_back('\0');
  return h;
}

tsync::tsync(SyncPaths paths) : m_paths(std::move(paths)) {}

// Fields already set are kept. The flag goes up only once both folders are known, so until the
// file-system service can name them a later call tries again.
const SyncPaths& tsync::paths() {
  if (m_paths_resolved) return m_paths;
  if (fs::g_fs) {
    if (m_paths.cache_folder.empty()) m_paths.cache_folder = wide_to_utf8(fs::g_fs->cache_folder());
    if (m_paths.transactions_folder.empty()) m_paths.transactions_folder = wide_to_utf8(fs::g_fs->transactions_folder());
  }
  if (m_paths.share_list_name.empty() || m_paths.edited_details_name.empty()) {
    const fs::tcache cache;
    if (m_paths.share_list_name.empty())
      m_paths.share_list_name = wide_to_utf8(cache.machine_file_name(u"sharel")) + ".pgp";
    if (m_paths.edited_details_name.empty())
      m_paths.edited_details_name = wide_to_utf8(cache.machine_file_name(u"shareh")) + ".pgp";
  }
  // Without a data folder there is nowhere to keep the files: they stay
  // empty paths, and every open of them fails.
  m_paths_resolved = !m_paths.cache_folder.empty() && !m_paths.transactions_folder.empty();
  return m_paths;
}

namespace {
// An empty folder joined to a name would give a path relative to the working directory; the empty
// path keeps the file from turning up there.
std::filesystem::path in(const std::filesystem::path& folder, const std::string& name) {
  return folder.empty() ? std::filesystem::path() : folder / name;
}
}  // namespace

std::filesystem::path tsync::index_file() { return in(paths().cache_folder, "index.db"); }
std::filesystem::path tsync::local_index_file() { return in(paths().transactions_folder, "local_index.db"); }
std::filesystem::path tsync::hash_file() { return in(paths().transactions_folder, "hash.tmp"); }
std::filesystem::path tsync::share_list_file() { return in(paths().cache_folder, paths().share_list_name); }
std::filesystem::path tsync::edited_details_file() { return in(paths().cache_folder, paths().edited_details_name); }
std::filesystem::path tsync::serving_file(const ByteString& file_hash) {
  const auto folder = paths().cache_folder;
  if (folder.empty()) return {};
  return folder / "TempUL" / ("UDPPHash_" + tutil::bytes_to_hex(file_hash) + ".dat");
}

record_piece_index* tsync::find_piece_index(const ByteString& hash, std::uint16_t key) const {
  return m_pieces.find(hash, key);
}

record_shared_file* tsync::find_cached_share(const ByteString& hash, std::uint16_t key) const {
  return m_cached.find(hash, key);
}

bool tsync::has_current_share(const ByteString& hash, std::uint16_t key) const {
  return m_current.find(hash, key) != nullptr;
}

record_edited_details* tsync::find_edited_details(const ByteString& hash, std::uint16_t key) const {
  if (hash.size() != 20) return nullptr;
  return m_edited.find(hash, key);
}

record_shared_file* tsync::find_cached_share_by_path(const ByteString& path, std::uint64_t size) const {
  record_shared_file* found = nullptr;
  // for_each cannot be ended early, so the test of found is what keeps the first match. The size
  // is compared before the path because it is the cheaper test.
  m_cached.for_each([&](record_shared_file& r) {
    if (!found && r.size == size && r.hash.size() == 20 && equal_ignoring_ascii_case(r.path, path)) found = &r;
  });
  return found;
}

void tsync::apply_edited_details(record_shared_file& record) const {
  record.withheld = 0;
  record.shared = 1;
  const record_edited_details* e = find_edited_details(record.hash, record.key);
  if (!e) return;
  // Every text but the extra text, which is never edited.
  ByteString extra_text = std::move(record.extra_text);
  // Assigns the descriptive base part alone; hash and key lie outside it and stay the record's
  // own.
  static_cast<MediaDescription&>(record) = *e;
  record.extra_text = std::move(extra_text);
  if (record.media_type == overlay::MediaType::archive) {
    record.title = trim_blanks(record.title);
    record.artist = trim_blanks(record.artist);
    record.album = trim_blanks(record.album);
  }
  record.date_added = e->date;
  record.withheld = e->withheld;
  record.shared = e->shared;
}

// The key has 16 bits, so two words can share it and the word itself decides. The pointer goes
// into the vector and is void after the next push_back.
record_keyword* tsync::find_keyword_entry(std::vector<record_keyword>& keywords, std::uint16_t key,
                                          const ByteString& word) {
  for (record_keyword& k : keywords) {
    if (k.key == key && k.word == word) return &k;
  }
  return nullptr;
}

bool tsync::is_stop_word(const ByteString& word) { return overlay::is_stop_word(word); }

void tsync::add_file_keywords(const record_shared_file& record, std::vector<record_keyword>& keywords) {
  overlay::TNapCmdList words;
  collect_file_keywords(record, words);
  for (int i = words.count() - 1; i >= 0; --i) {
    const ByteString& word = words.Item(i)->text;
    const std::uint16_t key = tutil::keyword_hash_exact(word);
    if (record_keyword* entry = find_keyword_entry(keywords, key, word)) {
      // The hash may be listed already: the word stands in both title and artist, or the two walks
      // of one indexing run filed the same record.
      bool held = false;
      for (const ByteString& h : entry->hashes) held = held || h == record.hash;
      if (!held) entry->hashes.push_back(record.hash);
      continue;
    }
    if (is_stop_word(word)) continue;
    keywords.push_back(record_keyword{word, key, {record.hash}});
  }
}

void tsync::clear_share_tables() {
  m_current.clear();
  m_cached.clear();
  m_edited.clear();
}

void index_unit_initialize() {
  if (!g_sync) g_sync = new tsync();
}

void index_unit_finalize() {
  delete g_sync;
  g_sync = nullptr;
}

}  // namespace nelvo::share
