/*
 * Finds the files to share and puts their records into the tsync tables. Execute empties the
 * tables, builds the folder tree, loads what the last run saved and walks the tree twice: the
 * first walk files what is cached and totals the bytes still to hash, the second also reads and
 * hashes the new files. The hand-over after a walk moves the records to the hub on the main
 * thread, so saving, counting and queueing come before it. Stop requests are tested between files
 * and between 1024-byte blocks, and finish is called however the walks ended.
 */
#include "share/indexer.h"
#include "share/metadata.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "core/clock.h"
#include "core/failure.h"
#include "core/util.h"
#include "crypto/sha1.h"
#include "fs/fs.h"
#include "overlay/kzar.h"
#include "share/bt_services.h"
#include "share/file_io.h"

namespace nelvo::share {

namespace {

using core::tutil;

constexpr std::uint32_t kTorrentMaxAge = 2'592'000;  // 30 days
// Also the interval at which hash_file sets the thread priority again.
constexpr std::uint32_t kReportEveryMs = 500;
// The unit of hashing, pacing and stop tests. The disk is read in larger pieces, so one full read
// of 1 MiB is worked off as 1024 blocks.
constexpr std::size_t kBlock = 1024;
constexpr std::size_t kReadBuffer = 1 << 20;
// One level of folders is one level of recursion in scan_subfolders, and walk_folders recurses
// over the same tree, so this bounds the stack of both.
constexpr int kMaxFolderDepth = 256;

// Work the indexing run drops and goes on without; each leaves a trace.
core::FailureSite g_file_failed("share index: file");
core::FailureSite g_run_failed("share index: run");
core::FailureSite g_finish_failed("share index: finishing steps");
constexpr std::uint64_t kGiB = 1ull << 30;

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// The root "/" keeps its one slash; stripping it would leave an empty path.
std::string without_trailing_slash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string with_trailing_slash(std::string s) {
  if (s.empty() || s.back() != '/') s.push_back('/');
  return s;
}

// The slash added to the prefix keeps a sibling name from matching: "/run/user" is in a system
// tree, "/runtime" is not.
bool is_system_tree(const std::string& path) {
  for (const char* root : {"/proc", "/sys", "/dev", "/run"}) {
    const std::string r(root);
    if (path == r || path.rfind(r + "/", 0) == 0) return true;
  }
  return false;
}

std::string join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string thousands(std::uint64_t v) {
  std::string digits = std::to_string(v);
  std::string out;
  const int n = static_cast<int>(digits.size());
  // A comma goes before a digit when the digits left, itself included, are a multiple of three.
  // For 1234567 that is at i = 1 (6 left) and i = 4 (3 left), giving "1,234,567".
  for (int i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[static_cast<std::size_t>(i)]);
  }
  return out;
}

// Entry names of a folder, sorted so that a walk meets files in a fixed order
// (of two copies of one file, the first met is the one filed).
std::vector<std::string> folder_entries(const std::string& path) {
  // The names are gathered and the folder closed before the caller goes deeper, so a deep tree
  // does not hold one open descriptor per level. A folder that cannot be opened looks like an
  // empty one.
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return names;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

enum class Priority { normal, lower, lowest, idle, unchanged };

void set_thread_priority(Priority p) {
  if (p == Priority::unchanged) return;
  // On Linux setpriority with a thread id changes that one thread; the process id would name the
  // main thread instead.
  const auto tid = static_cast<id_t>(::gettid());
  sched_param param{};
  // SCHED_IDLE and SCHED_OTHER accept no static priority but 0.
  param.sched_priority = 0;
  if (p == Priority::idle) {
    (void)::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param);
    return;
  }
  (void)::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &param);
  const int nice_value = p == Priority::normal ? 0 : p == Priority::lower ? 5 : 10;
  // Going back to a lower nice value may be refused to an unprivileged
  // thread; the thread then keeps the gentler setting.
  (void)::setpriority(PRIO_PROCESS, tid, nice_value);
}

// The pause is taken after every ten blocks hashed, not after each read from disk.
struct Pacing {
  Priority at_start;
  Priority every_report;
  std::uint32_t pause_ms;
};

// A higher level is gentler. The level is 5 minus the "index_priority" setting: 5 gives level 0
// with no pause, 1 gives level 4 with idle priority and 25 ms. Outside 0 to 5, hash_file replaces
// the pause given here by its own 50 ms, then 12 ms.
Pacing pacing_for(int level) {
  switch (level) {
    case 0: return {Priority::normal, Priority::normal, 0};
    case 1: return {Priority::normal, Priority::normal, 1};
    case 2: return {Priority::lower, Priority::lowest, 5};
    case 3: return {Priority::lowest, Priority::idle, 12};
    case 4: return {Priority::idle, Priority::idle, 25};
    case 5: return {Priority::idle, Priority::idle, 50};
    default: return {Priority::unchanged, Priority::idle, 50};
  }
}

}  // namespace

namespace {
// Counts tindex objects, not running threads: one whose run has ended still counts until it is
// destroyed.
std::atomic<int> g_live_indexers{0};
}  // namespace

tindex::tindex(IndexEnvironment env) : m_env(std::move(env)) { ++g_live_indexers; }

// The thread uses the members of this object, so it must have ended before they are destroyed. The
// count goes down after that, and exists() stays true while the thread may still run.
tindex::~tindex() {
  Terminate();
  WaitFor();
  --g_live_indexers;
}

bool tindex::exists() { return g_live_indexers.load() > 0; }

// Fills just the fields the caller left empty, so given values win and a second call changes
// nothing already set. m_sync stays null when neither the caller nor g_sync offers an index.
void tindex::resolve_environment() {
  if (!m_env.sync) m_env.sync = g_sync;
  m_sync = m_env.sync;
  if (m_env.sync_folder.empty() && fs::g_fs) m_env.sync_folder = wide_to_utf8(fs::g_fs->sync_folder());
  // The slash makes the prefix test in under_sync_folder exact: "/data/sync/" does not match
  // "/data/sync2/". An empty folder must stay empty, for as "/" it would take in every absolute
  // path.
  if (!m_env.sync_folder.empty()) m_env.sync_folder = with_trailing_slash(m_env.sync_folder);
  if (m_env.shared_folders_file.empty() && fs::g_fs) {
    const std::string cache = wide_to_utf8(fs::g_fs->cache_folder());
    if (!cache.empty()) m_env.shared_folders_file = std::filesystem::path(cache) / "Shared Folders.txt";
  }
  if (!m_env.hub && overlay::g_kzar) {
    m_env.hub = &overlay::g_kzar->shares;
    m_env.hub_count = &overlay::g_kzar->m_share_count;
  }
  // Without a signed-in profile the fallbacks hold: "index_location" 0, which limits the walk to
  // the sync folder, and "index_priority" 1.
  auto setting = [](std::string_view field, std::int64_t fallback) {
    const overlay::HubProfile p = overlay::tkzar::profile();
    if (!p.signed_in || !p.location_integer || !p.signed_in()) return fallback;
    return p.location_integer(field);
  };
  // The lambda takes setting by value because the stored function outlives this call.
  if (!m_env.index_location) m_env.index_location = [setting] { return setting("index_location", 0) != 0; };
  if (!m_env.index_priority)
    m_env.index_priority = [setting] { return static_cast<int>(setting("index_priority", 1)); };
  if (!m_env.drives) m_env.drives = &tindex::mount_points;
  if (!m_env.share_complete) {
    m_env.share_complete = [] {
      if (fs::g_fs) ++fs::g_fs->m_counter;
    };
  }
}

// Callers pass lambdas that hold their locals by reference, so this relies on Synchronize coming
// back only when the function is done with.
bool tindex::on_main(const std::function<void()>& fn) { return core::Thread::Synchronize(fn); }

// Callers add a trailing slash to a folder before asking, so the sync folder itself counts as
// inside.
bool tindex::under_sync_folder(const std::string& path) const {
  return !m_env.sync_folder.empty() && path.rfind(m_env.sync_folder, 0) == 0;
}

// Refuses a folder that is listed already or lies inside a listed one, ignoring the case of A-Z:
// after "/data", "/Data/music/" is refused and "/database" taken. A parent given after its child
// is accepted; m_seen_folders then keeps the child's subtree from being scanned twice.
bool tindex::add_shared_folder(std::vector<std::string>& folders, const std::string& given) {
  const std::string folder = without_trailing_slash(given);
  if (folder.size() <= 2 && folder != "/") return false;
  const std::string low = lower(folder);
  for (const std::string& listed : folders) {
    const std::string l = lower(listed);
    if (low == l || low.rfind(with_trailing_slash(l), 0) == 0) return false;
  }
  // New folders go to the front, so the one added last is scanned and walked first and the sync
  // folder, added first, comes last.
  folders.insert(folders.begin(), folder);
  return true;
}

// scan_subfolders applies this to the folders it finds below a root; the root itself is not
// tested. The name must match as a whole, so "systems" is not skipped.
bool tindex::is_skipped_folder_name(const std::string& name) {
  const std::string low = lower(name);
  for (const char* skip : {"winnt", "windows", "system", "system32", "$recycle.bin", "program files",
                           "program files (x86)"}) {
    if (low == skip) return true;
  }
  // {8-4-4-4-12}: the first hyphen follows the brace and eight digits.
  return name.size() == 38 && name.front() == '{' && name.back() == '}' && name[9] == '-';
}

std::vector<std::string> tindex::mount_points() {
  std::vector<std::string> out;
  ByteString info;
  if (!io::read_file("/proc/self/mountinfo", info, 4u << 20)) return out;
  std::size_t pos = 0;
  while (pos < info.size()) {
    std::size_t end = info.find('\n', pos);
    if (end == ByteString::npos) end = info.size();
    const std::string line = info.substr(pos, end - pos);
    pos = end + 1;
    std::vector<std::string> fields;
    std::size_t s = 0;
    while (s < line.size()) {
      std::size_t e = line.find(' ', s);
      if (e == std::string::npos) e = line.size();
      fields.push_back(line.substr(s, e - s));
      s = e + 1;
    }
    // The number of fields before the lone hyphen varies, so the source is found relative to it.
    // In "25 1 8:2 / /home rw shared:7 - ext4 /dev/sda2 rw" fields[4] is "/home" and two past the
    // hyphen stands "/dev/sda2". The length test makes sure that field exists.
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 3) continue;
    const std::string source = *(dash + 2);
    // Keeps mounts backed by a device node; proc, tmpfs and network shares name other sources and
    // drop out.
    if (source.rfind("/dev/", 0) != 0) continue;
    // Octal escapes of blanks and the like in the mount point.
    std::string point;
    const std::string& raw = fields[4];
    // A backslash with three octal digits becomes one byte, so "/mnt/my\040disk" turns into
    // "/mnt/my disk". A backslash without them is kept as it stands.
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 3 < raw.size()) {
        const std::string oct = raw.substr(i + 1, 3);
        if (std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
          point.push_back(static_cast<char>(std::stoi(oct, nullptr, 8)));
          i += 3;
          continue;
        }
      }
      point.push_back(raw[i]);
    }
    if (is_system_tree(point)) continue;
    if (std::find(out.begin(), out.end(), point) == out.end()) out.push_back(point);
  }
  return out;
}

void tindex::build_folder_tree() {
  // Execute has done this already; a direct call has not.
  if (!m_sync) resolve_environment();
  std::vector<std::string> folders;
  if (!m_env.sync_folder.empty()) add_shared_folder(folders, m_env.sync_folder);
  if (m_index_location) {
    for (const std::string& d : m_env.drives()) add_shared_folder(folders, d);
  }
  ByteString list;
  if (!m_env.shared_folders_file.empty() && io::read_file(m_env.shared_folders_file, list, 1u << 20)) {
    std::size_t pos = 0;
    while (pos < list.size()) {
      // A last line without its line end runs to the end of the text; pos then passes the size and
      // the loop ends. Blank lines are refused by the length test in add_shared_folder.
      std::size_t end = list.find("\r\n", pos);
      if (end == ByteString::npos) end = list.size();
      add_shared_folder(folders, list.substr(pos, end - pos));
      pos = end + 2;
    }
  }
  m_roots.clear();
  m_seen_folders.clear();
  // A root that cannot be scanned below keeps its node without children.
  for (const std::string& f : folders) {
    auto node = std::make_unique<record_folder_node>();
    node->path = f;
    m_roots.push_back(std::move(node));
  }
  for (auto& root : m_roots) {
    if (stopping()) break;
    // A root is a folder the user or the program chose: a link there is
    // taken as the folder it names. Below the roots no link is followed.
    struct stat st {};
    if (::stat(root->path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Device and inode identify a folder whatever path led to it, so a folder reached by two roots
    // or a bind mount is scanned once.
    if (!m_seen_folders.insert({st.st_dev, st.st_ino}).second) continue;
    // Outside the sync folder nothing is walked while "index_location" is off.
    if (!m_index_location && !under_sync_folder(with_trailing_slash(root->path))) continue;
    scan_subfolders(*root, 0);
  }
}

void tindex::scan_subfolders(record_folder_node& node, int depth) {
  if (depth >= kMaxFolderDepth || stopping()) return;
  for (const std::string& name : folder_entries(node.path)) {
    if (stopping()) return;
    const std::string path = join(node.path, name);
    struct stat st {};
    // A link is never followed, whatever it points at.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (is_skipped_folder_name(name) || is_system_tree(path)) continue;
    // The set is shared with the roots and lasts for the whole build, which also ends a cycle made
    // by bind mounts.
    if (!m_seen_folders.insert({st.st_dev, st.st_ino}).second) continue;
    auto child = std::make_unique<record_folder_node>();
    child->path = path;
    // Moving the pointer leaves child null but the node where it is, so this reference still
    // serves for the recursion below.
    record_folder_node& made = *child;
    // Inserting at the front reverses the sorted names: a, b and c are later walked as c, b, a.
    // The order is still the same on every walk of this tree.
    node.children.insert(node.children.begin(), std::move(child));
    report_file(path);
    if (!m_index_location && !under_sync_folder(with_trailing_slash(path))) continue;
    scan_subfolders(made, depth + 1);
  }
}

void tindex::walk_folders(std::vector<std::unique_ptr<record_folder_node>>& nodes, std::uint32_t& number,
                          bool counting) {
  for (auto& holder : nodes) {
    if (stopping()) return;
    record_folder_node& node = *holder;
    // Outside the sync folder only with "index_location" on; such a folder
    // is passed over, and its siblings are still walked.
    if (!m_index_location && !under_sync_folder(with_trailing_slash(node.path))) continue;
    // A folder is numbered before its subfolders, and their files are met before its own. Both
    // walks start from 0 over the same tree, so a folder that is not cut short by a stop gets the
    // same number in each, and the first one walked gets 1.
    node.number = ++number;
    if (!node.children.empty()) walk_folders(node.children, number, counting);
    const std::uint32_t now = static_cast<std::uint32_t>(core::clock().unix_ms() / 1000);
    for (const std::string& name : folder_entries(node.path)) {
      if (stopping()) return;
      const std::string path = join(node.path, name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      // Links, fifos, sockets and devices are never opened.
      if (!S_ISREG(st.st_mode)) continue;
      // The text may stand anywhere in the name, in either case: "my_Sync_log.txt" is passed over
      // as well.
      if (lower(name).find("sync_") != std::string::npos) continue;
      const std::size_t dot = name.rfind('.');
      // The dot belongs to the extension: "Song.MP3" gives ".mp3" and "a.tar.gz" gives ".gz". A
      // name without a dot gives an empty one.
      const ByteString ext = dot == std::string::npos ? ByteString() : lower(name.substr(dot));
      if (!fs::tfs::is_shareable_extension(ext)) continue;
      const auto size = static_cast<std::uint64_t>(st.st_size);
      const auto media = overlay::media_type_of(fs::tfs::file_category(ext));
      // Small documents and images are passed over; a file of exactly the limit, 32 KiB or 64 KiB,
      // is taken.
      if ((media == overlay::MediaType::document && size < 32'768) ||
          (media == overlay::MediaType::image && size < 65'536))
        continue;
      if (ext == ".torrent") {
        const auto written = static_cast<std::uint32_t>(st.st_mtime);
        // The first comparison guards the unsigned subtraction: a file time in the future would
        // wrap to a huge age.
        if (now > written && now - written > kTorrentMaxAge) continue;
      }
      report_file(path);
      index_file(node, path, size, media, ext, counting);
    }
    core::sleep_ms(10);
  }
}

// Returns true when a record was filed. False covers a file that was just counted, one whose hash
// is in the current table already, and one left out after an error or a stop.
bool tindex::index_file(record_folder_node& node, const std::string& path, std::uint64_t size,
                        overlay::MediaType media_type, const ByteString& extension, bool counting) {
  try {
    if (stopping()) return false;
    if (!m_index_location && !under_sync_folder(with_trailing_slash(node.path))) return false;
    const record_shared_file* cached = m_sync->find_cached_share_by_path(path, size);
    if (!cached && counting) {
      // The first walk only counts what the second will hash.
      ++m_counters.to_hash;
      m_counters.bytes_to_hash += size;
      return false;
    }
    g_file_failed.pass();
    if (!cached) {
      core::sleep_ms(1);
      return file_new_record(node, path, size, media_type, extension);
    }
    if (m_sync->has_current_share(cached->hash, cached->key)) return false;
    std::uint32_t offset = 0;
    // hash_file makes a piece table above 1024 bytes alone, so a smaller file has no index entry
    // and keeps offset 0.
    if (size > 1024) {
      record_piece_index* entry = m_sync->find_piece_index(cached->hash, cached->key);
      if (!entry) return false;
      // Must come before the offset is read: the copy moves entry->offset from index.db to
      // local_index.db, which becomes the new index.db at the end of the run.
      m_sync->copy_piece_hashes(*entry);
      offset = entry->offset;
    }
    auto record = std::make_unique<record_shared_file>(*cached);
    record->piece_table_offset = offset;
    record->folder_number = node.number;
    // The cached copy starts with neutral flags. file_record then calls apply_edited_details,
    // which sets withheld and shared anew; date_added stays 0 unless an edited record supplies a
    // date.
    record->date_added = 0;
    record->withheld = 1;
    record->catalogue = 0;
    record->shared = 0;
    file_record(node, std::move(record));
    return true;
  } catch (...) {
    // One file is left out; out of memory the run ends.
    g_file_failed.drop();
    return false;
  }
}

bool tindex::file_new_record(record_folder_node& node, const std::string& path, std::uint64_t size,
                             overlay::MediaType media_type, const ByteString& extension) {
  // Made at the first file that needs them and kept for the later ones, on the indexing thread,
  // since a reader belongs to the thread that made it.
  if (!m_readers) m_readers = std::make_unique<MetadataReaders>();
  MediaMetadata media;
  // Goes before the hashing, so a file the readers refuse costs no full read.
  if (!extract_media_metadata(*m_readers, path, extension, media_type, media)) return false;
  const std::optional<FileHashes> hashes = hash_file(path, size);
  if (!hashes || hashes->hash.size() != 20 || stopping()) return false;
  const std::uint16_t key = tutil::hash_sum16(hashes->hash);
  // The content is known only after hashing, so a second copy under another path is recognised
  // here and not filed.
  if (m_sync->has_current_share(hashes->hash, key)) return false;
  auto record = std::make_unique<record_shared_file>();
  record->hash = hashes->hash;
  record->key = key;
  record->piece_table_hash = hashes->piece_table_hash;
  record->piece_table_offset = hashes->piece_table_offset;
  record->path = path;
  record->extension = extension;
  record->size = size;
  record->media_type = media_type;
  record->media_label = tutil::media_type_name(overlay::media_byte(media_type));
  record->title = tutil::xml_unescape(media.title);
  record->artist = tutil::xml_unescape(media.artist);
  record->album = tutil::xml_unescape(media.album);
  record->category = tutil::xml_unescape(media.category);
  record->comments = tutil::xml_unescape(media.comments);
  record->year = tutil::xml_unescape(media.year);
  record->url = media.url;
  record->format = media.format;
  for (int i = 0; i < 3; ++i) record->media_values[i] = media.values[i];
  record->folder_number = node.number;
  file_record(node, std::move(record));
  return true;
}

// Lays the edits over the record and then settles whether it is shared: a withheld record or one
// with a title of at most one byte is not. Such a record is still filed and counted in node.files;
// it adds no keywords and no artist.
void tindex::file_record(record_folder_node& node, std::unique_ptr<record_shared_file> record) {
  m_sync->apply_edited_details(*record);
  if (record->withheld) record->shared = 0;
  if (record->shared && record->title.size() <= 1) record->shared = 0;
  ++node.files;
  if (record->shared) ++node.shared;
  if (record->shared && record->media_type == overlay::MediaType::audio) count_genre_artist(record->category, record->artist);
  record->count_only = 0;
  // A shared image with "albumart" in its title stays shared but gets no keywords, so word
  // searches do not lead to cover pictures.
  if (record->shared && !(record->media_type == overlay::MediaType::image && lower(record->title).find("albumart") != std::string::npos))
    tsync::add_file_keywords(*record, m_keywords);
  // The record is moved away here, so whatever reads it must stand above this line.
  m_sync->current_shares().put(std::move(record));
  ++m_counters.filed;
}

void tindex::apply_priority(bool file_start, std::uint64_t elapsed_ms) {
  const Pacing p = pacing_for(m_level);
  set_thread_priority(file_start ? p.at_start : p.every_report);
  (void)elapsed_ms;
}

// Reads the file once and computes two things from it: the SHA-1 of the whole and, above 1024
// bytes, a table with one SHA-1 per piece. Gives nullopt when the file cannot be read, its size
// differs from `size` before or after, a stop was requested, or the table could not be stored.
std::optional<FileHashes> tindex::hash_file(const std::string& path, std::uint64_t size) {
  if (!m_sync) resolve_environment();
  platform::UniqueFd fd = io::open_read(path);
  if (!fd || io::size_of(fd.get()) != static_cast<std::int64_t>(size)) return std::nullopt;
  m_opened.push_back(path);
  if (m_env.index_priority) {
    int setting = 1;
    // The setting is read on the main thread, once per file, so a change takes effect with the
    // next file. It keeps 1 if the call does not run.
    on_main([&] { setting = m_env.index_priority(); });
    m_level = 5 - setting;
  }
  const Pacing pacing = pacing_for(m_level);
  apply_priority(true, 0);
  // Restores the priority on each way out, early returns and exceptions included, so a hashing
  // priority does not carry over to the walk.
  struct Normal {
    ~Normal() { set_thread_priority(Priority::normal); }
  } back_to_normal;

  m_current_size = size;
  m_current_hashed = 0;
  const std::uint32_t piece_size = tsync::piece_size_for(static_cast<std::int64_t>(size));
  const bool pieces = size > 1024;
  platform::UniqueFd table_file;
  if (pieces) {
    const std::filesystem::path table_path = m_sync->hash_file();
    table_file = platform::UniqueFd(
        ::open(table_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!table_file) return std::nullopt;
  }
  crypto::TSha1 whole;
  // An optional because a finished digest is replaced by a fresh one at the start of the next
  // piece.
  std::optional<crypto::TSha1> piece;
  if (pieces) piece.emplace();
  std::uint64_t in_piece = 0;
  ByteString table;
  ByteString buffer(kReadBuffer, '\0');
  const std::uint64_t started = core::ticks();
  std::uint64_t last_report = started;
  std::uint64_t done = 0;
  std::uint64_t reads = 0;
  bool first_half_second = true;
  while (done < size) {
    // Does not ask for more than `size` bytes in all, so a file that grows cannot lengthen the
    // loop; the size test after it notices the growth.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBuffer, size - done));
    const ssize_t got = ::read(fd.get(), buffer.data(), want);
    if (got < 0 && errno == EINTR) continue;
    // The file shrank while it was read: it is not filed.
    if (got <= 0) return std::nullopt;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got); at += kBlock) {
      // The pacing works on 1024-byte reads, whatever the buffer's size.
      const std::uint32_t pause = m_level >= 0 && m_level <= 5 ? pacing.pause_ms : (first_half_second ? 50u : 12u);
      // Ten blocks are 10 KiB, so a 25 ms pause holds the reading to at most about 400 KiB a
      // second, and 5 ms to about 2 MiB.
      if (++reads % 10 == 0 && pause > 0) core::sleep_ms(pause);
      if (stopping()) return std::nullopt;
      const std::uint64_t now = core::ticks();
      // The priority is set again with the report: level 2, for instance, starts a file at lower
      // and goes on at lowest after half a second.
      if (now - last_report >= kReportEveryMs) {
        last_report = now;
        first_half_second = false;
        report_progress();
        apply_priority(false, now - started);
      }
      const std::size_t n = std::min<std::size_t>(kBlock, static_cast<std::size_t>(got) - at);
      const char* block = buffer.data() + at;
      whole.Update(block, n);
      m_current_hashed += n;
      m_counters.bytes_hashed += n;
      if (pieces) {
        piece->Update(block, n);
        in_piece += n;
        if (in_piece == piece_size) {
          piece->Final();
          table += piece->GetDigest();
          piece.emplace();
          in_piece = 0;
        }
      }
    }
    done += static_cast<std::uint64_t>(got);
  }
  // Grown since the walk saw it: the hash would not describe `size` bytes.
  if (io::size_of(fd.get()) != static_cast<std::int64_t>(size)) return std::nullopt;
  whole.Final();
  FileHashes out;
  out.hash = whole.GetDigest();
  if (pieces) {
    // The rest forms a last, shorter piece. With pieces of 65536 bytes a file of 150000 has two
    // full ones and 18928 bytes left: three digests, 60 bytes. A file that ends on a piece
    // boundary has in_piece at 0 and gets no empty piece.
    if (in_piece > 0) {
      piece->Final();
      table += piece->GetDigest();
    }
    // hash_piece_table and append_piece_table both take the table from hash.tmp, so it has to be
    // complete there, and the descriptor closed, before they are called.
    const bool written = io::write_at(table_file.get(), 0, table);
    table_file.reset();
    if (!written) return std::nullopt;
    out.piece_table_hash = m_sync->hash_piece_table();
    out.piece_table_offset = m_sync->append_piece_table(out.hash);
    // Offset 0 can stand for failure because the 14-byte header takes up the start of the file.
    // Without a stored table the file is not filed.
    if (out.piece_table_hash.size() != 20 || out.piece_table_offset == 0) return std::nullopt;
  }
  ++m_counters.hashed;
  return out;
}

// Smooths the speed in MiB a second: a new rate counts for a tenth. From 0, a steady 100 gives 10,
// then 19, then 27.1. An interval without progress sets it to 0. Under 6 ms the old value just
// decays, which also avoids a division by zero.
void tindex::update_speed() {
  const std::uint64_t now = core::ticks();
  const std::uint64_t elapsed = now - m_last_report;
  if (elapsed < 6) {
    m_speed *= 0.9;
  } else {
    const double rate = static_cast<double>(m_counters.bytes_hashed - m_reported_bytes) * 1000.0 /
                        static_cast<double>(elapsed) / 1'048'576.0;
    m_speed = rate > 0 ? m_speed * 0.9 + rate / 10 : 0;
  }
  m_reported_bytes = m_counters.bytes_hashed;
  m_last_report = now;
}

void tindex::report_progress() {
  if (!m_env.on_progress) return;
  on_main([&] {
    update_speed();
    // The integer division drops the fraction: 3.5 of 10.2 GiB at a speed of 87.6 reads "3GB of
    // 10GB (87MB/sec)".
    const std::string text = std::to_string(m_counters.bytes_hashed / kGiB) + "GB of " +
                             std::to_string(m_counters.bytes_to_hash / kGiB) + "GB (" +
                             thousands(static_cast<std::uint64_t>(m_speed)) + "MB/sec)";
    m_env.on_progress(utf8_to_wide(m_shown_path), utf8_to_wide(text), m_counters.bytes_to_hash / kGiB,
                      m_counters.bytes_hashed / kGiB, m_current_size / kGiB, m_current_hashed / kGiB);
  });
}

void tindex::report_file(const std::string& path) {
  if (!m_env.on_progress) return;
  std::string shown = path;
  // Takes one slash out per turn until no pair is left: "/a///b" becomes "/a//b", then "/a/b".
  for (std::size_t at; (at = shown.find("//")) != std::string::npos;) shown.erase(at, 1);
  m_shown_path = shown;
  // A linear congruential step modulo 2^64. Its low bits repeat in short cycles, so the draw takes
  // the bits from 33 up; 8 of 32 values mean that about a quarter of the calls carry the text.
  m_random = m_random * 6364136223846793005ull + 1442695040888963407ull;
  const bool with_text = ((m_random >> 33) % 32) < 8;
  on_main([&] {
    update_speed();
    const std::string text = with_text ? std::to_string(m_counters.bytes_to_hash / kGiB) + "GB" : std::string();
    m_env.on_progress(utf8_to_wide(m_shown_path), utf8_to_wide(text), m_counters.bytes_to_hash / kGiB,
                      m_counters.bytes_hashed / kGiB, m_current_size / kGiB, m_current_hashed / kGiB);
  });
}

void tindex::free_hub_shares() {
  if (!m_env.hub) return;
  m_env.hub->list.clear();
  if (m_env.hub_count) *m_env.hub_count = 0;
}

// Empties the current table into the hub's list, bucket by bucket from the head of each chain;
// without a hub the records are freed. The hub's count covers shared records alone, so it can be
// smaller than the list. share_complete runs when the caller says the share is complete, no record
// is count_only and at least one is shared.
void tindex::hand_over_shares(bool complete) {
  std::uint32_t shared = 0;
  if (m_env.hub) m_env.hub->list.clear();
  if (m_env.hub_count) *m_env.hub_count = 0;
  for (int b = 0; b < 256; ++b) {
    auto& bucket = m_sync->current_shares().bucket(b);
    for (auto it = bucket.rbegin(); it != bucket.rend(); ++it) {
      record_shared_file& r = **it;
      r.catalogue = 0;
      r.handover = 0;
      if (r.count_only) {
        complete = false;
      } else if (r.shared) {
        ++shared;
      }
      // Moves the pointer out and leaves a null in the bucket, so the bucket is cleared right
      // after its loop.
      if (m_env.hub) m_env.hub->list.push_back(std::move(*it));
    }
    bucket.clear();
  }
  if (m_env.hub_count) *m_env.hub_count = shared;
  if (m_env.hub && !m_env.hub->list.empty()) ++m_env.hub->generation;
  if (complete && shared > 0 && m_env.share_complete) m_env.share_complete();
}

void tindex::count_media_types() {
  m_counters.audio = m_counters.video = m_counters.image = m_counters.document = 0;
  m_counters.archive = m_counters.other = m_counters.recent = 0;
  // Puts the clock on the day scale of date_added. If today is 45000, the days from 44994 on count
  // as recent. A record without a date holds 0 and does not.
  const auto today = static_cast<std::int64_t>(25569.0 + static_cast<double>(core::clock().unix_ms()) / 86'400'000.0);
  m_sync->current_shares().for_each([&](const record_shared_file& r) {
    if (static_cast<std::int64_t>(r.date_added) > today - 7) ++m_counters.recent;
    switch (r.media_type) {
      case overlay::MediaType::other: ++m_counters.other; break;
      case overlay::MediaType::archive: ++m_counters.archive; break;
      case overlay::MediaType::video: ++m_counters.video; break;
      case overlay::MediaType::document: ++m_counters.document; break;
      case overlay::MediaType::image: ++m_counters.image; break;
      case overlay::MediaType::audio:
      case overlay::MediaType::audio_2:
      case overlay::MediaType::audio_4: ++m_counters.audio; break;
      default: break;
    }
  });
}

// Keeps one entry per genre and, inside it, one per artist with a count. Both are stored in lower
// case, so spellings that differ only in the case of A-Z fall together. A text "unknown" on either
// side adds nothing.
void tindex::count_genre_artist(const ByteString& genre_text, const ByteString& artist_text) {
  if ((genre_text.size() & 0xFF) < 2 || (artist_text.size() & 0xFF) < 2) return;
  const std::string genre = lower(genre_text);
  const std::string artist = lower(artist_text);
  if (genre == "unknown" || artist == "unknown") return;
  for (GenreEntry& g : m_genres) {
    if (g.genre != genre) continue;
    for (auto& a : g.artists) {
      if (a.first == artist) {
        ++a.second;
        return;
      }
    }
    g.artists.insert(g.artists.begin(), {artist, 1});
    return;
  }
  m_genres.push_back(GenreEntry{genre, {{artist, 1}}});
}

// Names up to five other artists of the genre, separated by commas and in lower case. Empty when
// the genre has no entry or holds no artist but the given one.
ByteString tindex::related_artists(const ByteString& genre_text, const ByteString& artist_text) {
  const std::string genre = lower(genre_text);
  const std::string own = lower(artist_text);
  for (const GenreEntry& g : m_genres) {
    if (g.genre != genre) continue;
    std::vector<std::string> others;
    for (const auto& a : g.artists) {
      if (a.first != own) others.push_back(a.first);
    }
    if (others.size() > 1) {
      for (std::size_t i = 0; i + 1 < others.size(); ++i) {
        m_random = m_random * 6364136223846793005ull + 1442695040888963407ull;
        // Draws from position i to the end, so places already filled stay put: with three artists
        // j is 0 to 2, then 1 to 2. The first five are then a random choice, not the latest added.
        const std::size_t j = i + static_cast<std::size_t>((m_random >> 33) % (others.size() - i));
        std::swap(others[i], others[j]);
      }
    }
    ByteString out;
    for (std::size_t i = 0; i < others.size() && i < 5; ++i) out += (i ? "," : "") + others[i];
    return out;
  }
  return {};
}

// Needs the finished walk: before that the genre entries lack the artists of files not yet met.
// Records that are not shared audio have their text emptied.
void tindex::fill_related_artists() {
  m_sync->current_shares().for_each([&](record_shared_file& r) {
    r.extra_text = r.shared && r.media_type == overlay::MediaType::audio ? related_artists(r.category, r.artist) : ByteString();
  });
}

void tindex::collect_shared_hashes() {
  if (!m_env.hub) return;
  // This runs on the indexing thread, not inside the main-thread hand-over, so the hub's hash list
  // needs its lock.
  std::lock_guard lock(m_env.hub->hash_lock);
  m_sync->current_shares().for_each([&](const record_shared_file& r) {
    if (!r.shared) return;
    m_env.hub->shared_hashes.push_back(r.hash);
    // The hub's hash-publish queue is where the DHT takes the hashes for its
    // source publications; without them no shared file is found by hash.
    tdht::queue_hash(r.hash);
  });
}

// Gives the hub the files already known before any hashing starts, which can take long, and learns
// how much the second walk has to read.
void tindex::first_pass() {
  m_counters.bytes_hashed = 0;
  m_counters.bytes_to_hash = 0;
  m_counters.to_hash = 0;
  std::uint32_t number = 0;
  walk_folders(m_roots, number, true);
  core::sleep_ms(10);
  count_media_types();
  // Files still to hash: the share is not complete yet.
  const bool complete = m_counters.to_hash == 0;
  on_main([&] { hand_over_shares(complete); });
  core::sleep_ms(5);
  // index_file skips a hash it finds in the current table, so a record left here would be missing
  // from the second walk.
  m_sync->free_current_shares();
  m_counters.filed = 0;
}

void tindex::second_pass() {
  // The to-hash totals of the first walk stay: the progress divides by them.
  m_counters.hashed = 0;
  m_counters.bytes_hashed = 0;
  // The speed is measured from this point, so its byte and time marks are reset together with the
  // counter they are compared with.
  m_current_size = m_current_hashed = 0;
  m_reported_bytes = 0;
  m_last_report = core::ticks();
  std::uint32_t number = 0;
  walk_folders(m_roots, number, false);
  if (!stopping() && m_env.on_progress) {
    // Files left out on the way keep the hashed bytes below the total; the last report shows the
    // run at its full amount all the same.
    m_counters.bytes_hashed = m_counters.bytes_to_hash;
    m_current_hashed = m_current_size;
    report_progress();
  }
  core::sleep_ms(5);
  // Stands outside the stop tests, so it runs after an interrupted walk too.
  m_sync->save_share_list();
  if (!stopping()) {
    m_sync->save_edited_details();
    count_media_types();
    fill_related_artists();
  }
  if (!stopping()) {
    core::sleep_ms(10);
    // This and the steps above read the current table, which the hand-over below empties.
    collect_shared_hashes();
    tdht::queue_keywords(m_keywords);
    on_main([&] { hand_over_shares(true); });
    core::sleep_ms(5);
  }
}

void tindex::finish() {
  // Execute comes here after an exception or a run without an index as well, so m_sync may still
  // be null.
  if (m_sync) {
    m_sync->free_current_shares();
    m_sync->free_cached_shares();
    m_sync->free_edited_details();
    m_genres.clear();
    m_keywords.clear();
    m_roots.clear();
    m_sync->commit_piece_index();
  }
}

void tindex::Execute() {
  try {
    resolve_environment();
    set_thread_priority(Priority::normal);
    m_counters = {};
    m_genres.clear();
    m_keywords.clear();
    m_opened.clear();
    // Without an index there is nothing to walk; the host still hears the
    // run is over.
    if (m_sync) {
      m_sync->clear_share_tables();
      // Has to precede the walks, which add to local_index.db through copy_piece_hashes and
      // append_piece_table.
      m_sync->reset_piece_index();
      core::sleep_ms(15);
      on_main([&] {
        // Read once on the main thread and kept, so the tree and both walks follow the same
        // setting even if a person changes it meanwhile.
        m_index_location = m_env.index_location();
        if (fs::g_fs) fs::g_fs->m_index_location = m_index_location;
        m_counters.to_hash = m_counters.hashed = 0;
        if (m_index_location && m_env.on_started) m_env.on_started();
      });
      tdht::clear_hash_queue();
      tdht::clear_keyword_queue();
      if (m_start_delay) core::sleep_ms(4000);
      if (!stopping()) build_folder_tree();
      if (!stopping()) on_main([&] { free_hub_shares(); });
      if (!stopping()) {
        // The walks depend on all three loads: the share list tells known files from new ones, the
        // piece index gives their table offsets, and the edited details set their texts and flags.
        m_sync->load_piece_index();
        core::sleep_ms(10);
        m_sync->load_share_list();
        core::sleep_ms(10);
        m_sync->load_edited_details();
      }
      if (!stopping()) first_pass();
      core::sleep_ms(10);
      if (!stopping()) second_pass();
      // Also called after a stop, but not when an exception ended the run.
      if (m_env.on_done) on_main(m_env.on_done);
    }
  } catch (...) {
    // An error ends the run; the finishing steps below still run.
    g_run_failed.note();
  }
  // A try block of its own, so an error in the finishing steps does not keep the last notice from
  // being queued.
  try {
    g_finish_failed.pass();
    finish();
  } catch (...) {
    g_finish_failed.note();
  }
  // Also after a run that had no index to work on, or whose finishing steps
  // failed: the host frees the thread on this notice.
  if (m_env.on_finished) core::Thread::Queue(m_env.on_finished);
}

}  // namespace nelvo::share
