/*
 * Keeps named files and pinned keys on disk, with owners, sizes and total use held in memory
 * beside them. open() must run first: it rebuilds the maps from the folder and the two index
 * files. write() tests a piece against owner, offset and limits before it changes anything, puts
 * it in a separate upload file, and with the last piece renames that file over the stored one.
 * read() looks at stored files only, so an upload under way stays invisible to readers.
 */
#include "overlay/router_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "overlay/router_wire.h"
#include "platform/atomic_file.h"
#include "platform/locked_file.h"
#include "platform/positional_io.h"

namespace nelvo::overlay {

namespace fs = std::filesystem;

namespace {

ByteString to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  ByteString out;
  for (char c : bytes) {
    // The cast keeps a byte of 0x80 or more from shifting as a negative number and indexing before
    // the table.
    out.push_back(kDigits[static_cast<std::uint8_t>(c) >> 4]);
    out.push_back(kDigits[static_cast<std::uint8_t>(c) & 15]);
  }
  return out;
}

std::optional<ByteString> from_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  // Takes lower-case digits only, as to_hex() writes them; -1 marks the rest. "4f" becomes 4 * 16
  // + 15 = 79.
  auto v = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  ByteString out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = v(hex[i]), lo = v(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Lines of "uid rest" from an index file; malformed lines are skipped.
std::vector<std::pair<ByteString, ByteString>> read_index(const fs::path& file) {
  std::vector<std::pair<ByteString, ByteString>> out;
  std::ifstream in(file, std::ios::binary);
  ByteString line;
  while (std::getline(in, line)) {
    // Ten characters are the least that fit: eight of uid, the space and one more. The length test
    // comes first because line[8] and the cut rely on it.
    if (line.size() < 10 || line[8] != ' ' || !is_valid_pin(std::string_view(line).substr(0, 8))) continue;
    out.emplace_back(line.substr(0, 8), line.substr(9));
  }
  return out;
}

}  // namespace

RouterStore::RouterStore(fs::path folder, StoreLimits limits) : m_folder(std::move(folder)), m_limits(limits) {}

bool RouterStore::open() {
  std::error_code ec;
  fs::create_directories(m_folder / "files", ec);
  if (ec || !fs::is_directory(m_folder / "files")) return false;
  fs::create_directories(m_folder / "uploads", ec);
  if (ec || !fs::is_directory(m_folder / "uploads")) return false;
  // An upload cut short by a stop goes with the link that sent it: the
  // stored file it would have replaced is still whole.
  m_uploads.clear();
  for (const auto& e : fs::directory_iterator(m_folder / "uploads", ec))
    if (e.is_regular_file(ec) && !e.is_symlink(ec)) (void)platform::remove_file(e.path());
  fs::permissions(m_folder, fs::perms::owner_all, ec);
  m_owners.clear();
  m_sizes.clear();
  m_keys.clear();
  m_used = 0;
  for (const auto& e : fs::directory_iterator(m_folder / "files", ec)) {
    const ByteString name = e.path().filename().string();
    // is_regular_file follows links, so the link test is needed as well to leave them out.
    if (!is_plain_store_name(name) || !e.is_regular_file(ec) || e.is_symlink(ec)) continue;
    const auto size = e.file_size(ec);
    if (ec) continue;
    m_sizes[name] = size;
    m_used += size;
  }
  // Needs m_sizes filled first: an owner line without a stored file is dropped, as after a first
  // upload that never finished. Of two lines for one name the later wins.
  for (auto& [uid, name] : read_index(m_folder / "owners"))
    if (is_plain_store_name(name) && m_sizes.contains(name)) m_owners[name] = uid;
  // Here the first line for a uid wins, through try_emplace.
  for (auto& [uid, hex] : read_index(m_folder / "keys"))
    if (auto key = from_hex(hex); key && key->size() == 32) m_keys.try_emplace(uid, *key);
  return true;
}

// Does not check the name; read() and write() do that before they come here.
fs::path RouterStore::file_path(std::string_view name) const { return m_folder / "files" / fs::path(ByteString(name)); }

fs::path RouterStore::upload_path(std::string_view name) const {
  return m_folder / "uploads" / fs::path(ByteString(name));
}

std::optional<ByteString> RouterStore::owner(std::string_view name) const {
  // A stored file without an owner line gives nothing, and the next accepted write() makes its
  // sender the owner.
  const auto it = m_owners.find(name);
  if (it == m_owners.end()) return std::nullopt;
  return it->second;
}

// Charges a uid for the stored file and for the upload beside it: 100 bytes stored and 150 pending
// count as 250.
std::uint64_t RouterStore::used_by(std::string_view uid) const {
  std::uint64_t sum = 0;
  for (const auto& [name, owner] : m_owners)
    if (owner == uid) {
      const auto it = m_sizes.find(name);
      if (it != m_sizes.end()) sum += it->second;
      const auto up = m_uploads.find(name);
      if (up != m_uploads.end()) sum += up->second.size;
    }
  return sum;
}

std::optional<RouterStore::Piece> RouterStore::read(std::string_view name, std::uint64_t offset,
                                                    std::size_t max) const {
  if (!is_plain_store_name(name)) return std::nullopt;
  const int fd = ::open(file_path(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  Piece p;
  // An offset equal to the size passes and gives an empty piece; a larger one would make the
  // subtraction below wrap. The checks ask the open descriptor, so they concern the very file that
  // is read.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && offset <= static_cast<std::uint64_t>(st.st_size);
  if (ok) {
    p.size = static_cast<std::uint64_t>(st.st_size);
    p.data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max, p.size - offset)));
    ok = platform::read_full_at(fd, p.data.data(), p.data.size(), offset).done == p.data.size();
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return p;
}

void RouterStore::drop_upload(std::string_view name) {
  const auto it = m_uploads.find(name);
  if (it == m_uploads.end()) return;
  // Takes back exactly the recorded size, so write() must raise m_used and the upload's size
  // together.
  m_used -= it->second.size;
  it->second.file.reset();
  (void)platform::remove_file(upload_path(name));
  m_uploads.erase(it);
}

std::optional<std::uint64_t> RouterStore::write(std::string_view uid, std::string_view name, std::uint64_t offset,
                                                std::uint64_t total, std::string_view data) {
  if (!is_plain_store_name(name) || !is_valid_pin(uid) || data.size() > kMaxPiece) return std::nullopt;
  const auto owner_it = m_owners.find(name);
  if (owner_it != m_owners.end() && owner_it->second != uid) return std::nullopt;
  const auto size_it = m_sizes.find(name);
  const std::uint64_t whole = size_it != m_sizes.end() ? size_it->second : 0;
  const auto up = m_uploads.find(name);
  const std::uint64_t pending = up != m_uploads.end() ? up->second.size : 0;
  // A piece past the first goes on from the upload under way, or from the
  // stored file when none is.
  const bool going_on = up != m_uploads.end() || size_it != m_sizes.end();
  const std::uint64_t current = up != m_uploads.end() ? pending : whole;
  if (offset > 0 && (!going_on || offset > current)) return std::nullopt;
  // Cannot wrap: a non-zero offset is at most current by now, and the data at most kMaxPiece.
  const std::uint64_t end = offset + data.size();
  if (total > m_limits.file || end > m_limits.file) return std::nullopt;
  // The upload's size after this piece; the stored file stays beside it
  // until the last piece replaces it.
  const std::uint64_t next = offset == 0 ? end : std::max(current, end);
  const bool completes = end >= total;
  // The old file's bytes come free only with the last piece; until then both copies count.
  const std::uint64_t freed = completes ? whole : 0;
  const std::uint64_t freed_mine = owner_it != m_owners.end() ? freed : 0;
  // What will be released is added to the limit, not subtracted from the unsigned sum. With 100
  // bytes stored and no upload, 50 bytes at 100 of a total of 300 give next 150 and nothing freed,
  // so 150 more must fit.
  if (used_by(uid) + next > m_limits.per_uid + pending + freed_mine) return std::nullopt;
  if (m_used + next > m_limits.store + pending + freed) return std::nullopt;

  if (offset == 0) drop_upload(name);
  // Looked up again because drop_upload() may have erased the entry that up points to.
  auto it = m_uploads.find(name);
  if (it == m_uploads.end()) {
    // A new upload: its own file, beginning as a copy of the stored file
    // when it goes on from that.
    auto file = platform::LockedFile::create_plain(upload_path(name), platform::LockedFile::Plain::Truncate, 0600);
    if (!file) return std::nullopt;
    it = m_uploads.emplace(ByteString(name), Upload{std::move(*file), 0}).first;
    if (offset > 0) {
      const auto kept = read(name, 0, static_cast<std::size_t>(whole));
      // The upload's size is still 0 here, so on failure drop_upload() takes nothing from m_used.
      if (!kept || kept->data.size() != whole || !it->second.file->write_at(kept->data.data(), kept->data.size(), 0)) {
        drop_upload(name);
        return std::nullopt;
      }
      it->second.size = whole;
      m_used += whole;
    }
  }
  Upload& u = it->second;
  if (!u.file->write_at(data.data(), data.size(), static_cast<std::int64_t>(offset))) {
    drop_upload(name);
    return std::nullopt;
  }
  // Counts only the growth, from the old u.size, so it must come before the next line.
  m_used += std::max(u.size, end) - u.size;
  u.size = std::max(u.size, end);
  if (owner_it == m_owners.end()) {
    m_owners[ByteString(name)] = ByteString(uid);
    if (!save_owners()) {
      drop_upload(name);
      return std::nullopt;
    }
  }
  if (end < total) return end;

  // Complete: the upload replaces the stored file whole, so a reader never
  // gets a copy cut short by an upload that stopped half way.
  const std::uint64_t size = u.size;
  const bool ok = u.file->sync().has_value();
  u.file.reset();
  if (!ok || !platform::rename_file(upload_path(name), file_path(name))) {
    drop_upload(name);
    return std::nullopt;
  }
  m_uploads.erase(it);
  // The upload's bytes stay counted, now as the stored file's; only the replaced file's go.
  m_used -= whole;
  m_sizes[ByteString(name)] = size;
  if (!platform::sync_folder(m_folder / "files")) return std::nullopt;
  return end;
}

RouterStore::Pin RouterStore::pin_key(std::string_view uid, std::string_view public_key) {
  const auto it = m_keys.find(uid);
  if (it != m_keys.end()) return it->second == public_key ? Pin::same_key : Pin::other_key;
  // Entered before saving because save_keys() writes out m_keys; a failed save takes it out again,
  // so the uid is not left pinned in memory alone.
  m_keys[ByteString(uid)] = ByteString(public_key);
  if (!save_keys()) {
    m_keys.erase(ByteString(uid));
    return Pin::failed;
  }
  return Pin::pinned_now;
}

bool RouterStore::save_owners() const {
  ByteString text;
  // One line per name works because is_plain_store_name refuses control bytes, the newline among
  // them.
  for (const auto& [name, uid] : m_owners) text += uid + " " + name + "\n";
  return platform::replace_file(m_folder / "owners", text, 0600).has_value();
}

bool RouterStore::save_keys() const {
  ByteString text;
  for (const auto& [uid, key] : m_keys) text += uid + " " + to_hex(key) + "\n";
  return platform::replace_file(m_folder / "keys", text, 0600).has_value();
}

}  // namespace nelvo::overlay
