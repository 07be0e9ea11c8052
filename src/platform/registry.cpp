/*
 * Keeps a tree of named keys and typed values in one binary file that is read and rewritten whole.
 * Queries load and decode the file afresh on each call, so no tree is shared between calls.
 * Changes go through update, which takes the lock, reads the tree, lets a callback edit it in
 * memory, checks the result, then encodes it and replaces the file. The encoder, the decoder and
 * the limits at the top describe one format and have to change together. The only state shared by
 * stores in a process is the write hook and its mutex.
 */
#include "platform/registry.h"

#include "core/bytes.h"
#include "platform/atomic_file.h"

#include <zlib.h>

#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_set>

namespace stdfs = std::filesystem;

namespace nelvo::platform {

namespace {

// Four bytes with no terminating null, so each use passes the length 4 explicitly.
constexpr char kMagic[4] = {'N', 'R', 'E', 'G'};
constexpr std::uint16_t kVersion = 1;
// Magic 4, version 2, reserved 2, payload length 4 and checksum 4 add up to 16; the payload starts
// right after.
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kMaxKeyName = 255;
constexpr std::size_t kMaxValueName = 16383;
// Counted in bytes, not UTF-16 units: 1,048,576 bytes, so a string value may hold up to 524,288
// units.
constexpr std::size_t kMaxData = 1u << 20;
// Bounds the recursion over nested keys. The root is depth 0, so 512 levels below it are accepted
// and the 513th is refused.
constexpr std::size_t kMaxDepth = 512;
// 64 MiB, compared with the file's size before a buffer of that size is allocated.
constexpr std::size_t kMaxFile = 64u << 20;

// Guards the hook below, which is shared by all stores in the process.
std::mutex g_hook_mutex;
std::function<void(RegistryStore::WriteStage)> g_write_hook;

// Copies the hook under the mutex and calls the copy after releasing it, so a hook that installs
// another one does not deadlock on this non-recursive mutex.
void run_hook(RegistryStore::WriteStage stage) {
  std::function<void(RegistryStore::WriteStage)> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_write_hook;
  }
  if (hook) hook(stage);
}

// Simple case folding: ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic
// capitals, which covers every key and value name the suite writes.
char16_t fold(char16_t c) {
  if (c >= u'A' && c <= u'Z') return c + 32;
  if (c < 0x80) return c;
  // 0xD7 is the multiplication sign, which has no small form; adding 32 would make it equal to the
  // division sign, 0xF7.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  // Capitals and small letters alternate here, the capital on the even code: 0x100 becomes 0x101.
  // The next range has its capitals on odd codes, so the parity test flips: 0x139 becomes 0x13A.
  if (c >= 0x100 && c <= 0x137 && c % 2 == 0) return c + 1;
  if (c >= 0x139 && c <= 0x148 && c % 2 == 1) return c + 1;
  if (c >= 0x14A && c <= 0x177 && c % 2 == 0) return c + 1;
  // The small form of this letter lies back in Latin-1, outside the alternating pairs.
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E && c % 2 == 1) return c + 1;
  // 0x3A2 is unassigned; adding 32 would map it onto the final sigma, 0x3C2.
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  // These capitals lie 80 below their small forms, not 32: 0x401 becomes 0x451.
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

// Gives the form under which the decoder's sets find names that differ only in case. It has to use
// the same folding as same_name, or a store could load with two names that lookups treat as one.
WideString folded(std::u16string_view name) {
  WideString out(name);
  for (char16_t& c : out) c = fold(c);
  return out;
}

// The standard CRC-32 (zlib's), the same one tutil::crc32_text computes.
std::uint32_t crc32(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Writes each unit low byte first whatever the host's byte order: "Ab" becomes 41 00 62 00.
void put_text(ByteString& out, std::u16string_view text) {
  for (char16_t c : text) core::put_le16(out, c);
}

// Appends the key's name, then its values, then its subkeys depth first. It checks no limit, and
// the casts would cut an oversized length (65,536 units would be written as 0), so update runs
// check_tree before encoding.
void encode_key(ByteString& out, const RegKey& key) {
  core::put_le16(out, static_cast<std::uint16_t>(key.name.size()));
  put_text(out, key.name);
  core::put_le32(out, static_cast<std::uint32_t>(key.values.size()));
  for (const auto& [name, value] : key.values) {
    core::put_le16(out, static_cast<std::uint16_t>(name.size()));
    put_text(out, name);
    // The enum's numbers are part of the file format; renumbering them would make existing stores
    // read wrongly.
    out.push_back(static_cast<char>(value.kind));
    switch (value.kind) {
      case ValueKind::string:
        // The length is in bytes, so a text of three units is written as 6.
        core::put_le32(out, static_cast<std::uint32_t>(value.text.size() * 2));
        put_text(out, value.text);
        break;
      case ValueKind::integer:
        core::put_le32(out, 4);
        // Negative numbers go out as two's complement: -1 becomes FF FF FF FF, and the decoder's
        // cast back to a signed integer restores it.
        core::put_le32(out, static_cast<std::uint32_t>(value.integer));
        break;
      case ValueKind::binary:
        core::put_le32(out, static_cast<std::uint32_t>(value.binary.size()));
        out += value.binary;
        break;
    }
  }
  core::put_le32(out, static_cast<std::uint32_t>(key.subkeys.size()));
  for (const RegKey& sub : key.subkeys) encode_key(out, sub);
}

// Reads the payload; every length is checked against what is left before
// it is used.
class Reader {
 public:
  // Holds only a view, so the bytes must outlive the reader.
  explicit Reader(std::string_view bytes) : m_bytes(bytes) {}
  bool done() const { return m_pos == m_bytes.size(); }
  std::size_t left() const { return m_bytes.size() - m_pos; }

  // Takes a width of 1 or 2; any other is read as four bytes, so 4 is the only other width to
  // pass. On failure the position does not move.
  [[nodiscard]] std::expected<std::uint32_t, Error> u(int width) {
    if (left() < static_cast<std::size_t>(width)) return std::unexpected(Error{0, "truncated"});
    const std::uint32_t v = width == 1   ? core::u8_at(m_bytes, m_pos)
                            : width == 2 ? core::le16_at(m_bytes, m_pos)
                                         : core::le32_at(m_bytes, m_pos);
    m_pos += width;
    return v;
  }
  [[nodiscard]] std::expected<WideString, Error> text(std::size_t units) {
    // Halving what is left, rather than doubling units, cannot overflow. It rounds down: 5 bytes
    // left hold 2 units.
    if (left() / 2 < units) return std::unexpected(Error{0, "truncated"});
    WideString out;
    out.reserve(units);
    for (std::size_t i = 0; i < units; ++i) {
      out.push_back(static_cast<char16_t>(core::le16_at(m_bytes, m_pos + 2 * i)));
    }
    m_pos += units * 2;
    return out;
  }
  [[nodiscard]] std::expected<ByteString, Error> bytes(std::size_t n) {
    if (left() < n) return std::unexpected(Error{0, "truncated"});
    ByteString out(m_bytes.substr(m_pos, n));
    m_pos += n;
    return out;
  }

 private:
  std::string_view m_bytes;
  std::size_t m_pos = 0;
};

// Parses one key record and, through itself, all its subkeys, leaving the reader at the first byte
// of the next sibling. An error at any depth ends the whole decode, so no partial tree is
// returned.
[[nodiscard]] std::expected<RegKey, Error> decode_key(Reader& in, std::size_t depth) {
  if (depth > kMaxDepth) return std::unexpected(Error{0, "keys nested too deep"});
  RegKey key;
  NELVO_TRY(name_len, in.u(2));
  if (name_len > kMaxKeyName) return std::unexpected(Error{0, "key name too long"});
  NELVO_TRY(name, in.text(name_len));
  key.name = std::move(name);
  NELVO_TRY(value_count, in.u(4));
  // Each value takes at least 7 bytes, so a count the payload cannot hold is
  // refused before anything is reserved.
  if (value_count > in.left() / 7) return std::unexpected(Error{0, "value count past the end"});
  // Lookups return the first match, so a second "PATH" after "Path" could never be reached; folded
  // names in a set catch it without comparing each name with all earlier ones.
  std::unordered_set<WideString> seen;
  seen.reserve(value_count);
  key.values.reserve(value_count);
  for (std::uint32_t i = 0; i < value_count; ++i) {
    NELVO_TRY(vname_len, in.u(2));
    if (vname_len > kMaxValueName) return std::unexpected(Error{0, "value name too long"});
    NELVO_TRY(vname, in.text(vname_len));
    NELVO_TRY(kind, in.u(1));
    NELVO_TRY(size, in.u(4));
    if (size > kMaxData || size > in.left()) return std::unexpected(Error{0, "value data past the end"});
    RegValue value;
    switch (kind) {
      case 1: {
        // Halving an odd size would drop its last byte: 5 gives 2 units, and the byte left over
        // would be taken for the start of the next record.
        if (size % 2) return std::unexpected(Error{0, "odd string length"});
        NELVO_TRY(text, in.text(size / 2));
        value = RegValue::of_string(std::move(text));
        break;
      }
      case 2: {
        if (size != 4) return std::unexpected(Error{0, "integer of the wrong size"});
        NELVO_TRY(v, in.u(4));
        value = RegValue::of_integer(static_cast<std::int32_t>(v));
        break;
      }
      case 3: {
        NELVO_TRY(data, in.bytes(size));
        value = RegValue::of_binary(std::move(data));
        break;
      }
      default:
        return std::unexpected(Error{0, "unknown value kind"});
    }
    if (!seen.insert(folded(vname)).second) return std::unexpected(Error{0, "duplicate value name"});
    key.values.emplace_back(std::move(vname), std::move(value));
  }
  NELVO_TRY(sub_count, in.u(4));
  // The smallest key record is 10 bytes: name length 2, value count 4 and subkey count 4. With 25
  // bytes left, a count of 3 is refused before memory is reserved for it.
  if (sub_count > in.left() / 10) return std::unexpected(Error{0, "subkey count past the end"});
  std::unordered_set<WideString> seen_keys;
  key.subkeys.reserve(sub_count);
  for (std::uint32_t i = 0; i < sub_count; ++i) {
    NELVO_TRY(sub, decode_key(in, depth + 1));
    // Path splitting drops empty components, so a subkey without a name could not be reached by
    // any path.
    if (sub.name.empty() || !seen_keys.insert(folded(sub.name)).second) {
      return std::unexpected(Error{0, "empty or duplicate key name"});
    }
    key.subkeys.push_back(std::move(sub));
  }
  return key;
}


// Wraps the decoder's short reason in a message naming the file. The code is 0 because no system
// call failed.
Error damaged(const stdfs::path& file, const std::string& why) {
  return Error{0, "the registry store \"" + file.string() + "\" is damaged (" + why +
                      "); it is left as it is"};
}

// Reads the whole store; an empty root when it does not exist.
[[nodiscard]] std::expected<RegKey, Error> read_store(const stdfs::path& file, bool system_store) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The checks
  // below use the descriptor, so they apply to the very file that is then read.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // A missing file reads as a nameless root without values or subkeys, which is also what the
    // first write starts from.
    if (errno == ENOENT) return RegKey{};
    return std::unexpected(system_error(errno, "cannot open the registry store", file));
  }
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    // Saved before close, which may itself change errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(system_error(err, "cannot read the registry store", file));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(damaged(file, "not a regular file"));
  }
  // The system store carries trust anchors: one that another user could
  // have written is not believed.
  if (system_store && ((st.st_mode & (S_IWGRP | S_IWOTH)) ||
                       (st.st_uid != 0 && st.st_uid != geteuid()))) {
    ::close(fd);
    return std::unexpected(
        system_error(EPERM, "the system registry store can be written by other users", file));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFile) {
    ::close(fd);
    return std::unexpected(damaged(file, "larger than any store"));
  }
  ByteString bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(system_error(err, "cannot read the registry store", file));
    }
    // The file ended before the size fstat gave. The buffer is cut to what arrived, and decoding
    // then judges those bytes.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  auto root = decode_store(bytes);
  if (!root) return std::unexpected(damaged(file, root.error().message));
  return root;
}

// Replaces the store file whole (invariant 2). Called with the lock held.
[[nodiscard]] std::expected<void, Error> replace_store(const stdfs::path& file, const ByteString& bytes,
                                         mode_t mode) {
  // Maps the file replacer's stages to the store's own by name, so neither enum depends on the
  // other's numbering.
  auto r = replace_file(file, bytes, mode, [](ReplaceStage stage) {
    switch (stage) {
      case ReplaceStage::temp_half_written: run_hook(RegistryStore::WriteStage::temp_half_written); break;
      case ReplaceStage::temp_written: run_hook(RegistryStore::WriteStage::temp_written); break;
      case ReplaceStage::renamed: run_hook(RegistryStore::WriteStage::renamed); break;
    }
  });
  if (!r) {
    Error e = r.error();
    e.message = "the registry store: " + e.message;
    return std::unexpected(std::move(e));
  }
  return {};
}

}  // namespace

// Leaves the fields of the other kinds at their defaults. Equality compares all fields, so
// leftovers in an unused one would make equal values differ.
RegValue RegValue::of_string(WideString text) {
  RegValue v;
  v.kind = ValueKind::string;
  v.text = std::move(text);
  return v;
}

RegValue RegValue::of_integer(std::int32_t value) {
  RegValue v;
  v.kind = ValueKind::integer;
  v.integer = value;
  return v;
}

RegValue RegValue::of_binary(ByteString bytes) {
  RegValue v;
  v.kind = ValueKind::binary;
  v.binary = std::move(bytes);
  return v;
}

// Folding maps one unit to one unit, so names of different length can be ruled out before any
// folding.
bool same_name(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Cuts at each backslash and keeps the non-empty pieces: "\A\\B" gives A and B. An empty path, or
// one of backslashes alone, gives no components and so stands for the key the walk starts from.
std::vector<WideString> split_key_path(std::u16string_view path) {
  std::vector<WideString> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Searches in stored order. The pointer refers into the subkeys vector and is invalid once that
// vector grows or has an element erased.
RegKey* RegKey::find_subkey(std::u16string_view sub) {
  for (RegKey& k : subkeys) {
    if (same_name(k.name, sub)) return &k;
  }
  return nullptr;
}

const RegKey* RegKey::find_subkey(std::u16string_view sub) const {
  // Shares the search above; the cast is sound because that search changes nothing.
  return const_cast<RegKey*>(this)->find_subkey(sub);
}

const RegValue* RegKey::find_value(std::u16string_view value_name) const {
  for (const auto& [n, v] : values) {
    if (same_name(n, value_name)) return &v;
  }
  return nullptr;
}

const RegKey* RegKey::find_path(std::u16string_view path) const {
  const RegKey* key = this;
  for (const WideString& part : split_key_path(path)) {
    key = key->find_subkey(part);
    if (!key) return nullptr;
  }
  return key;
}

RegKey& RegKey::make_path(std::u16string_view path) {
  RegKey* key = this;
  for (const WideString& part : split_key_path(path)) {
    RegKey* next = key->find_subkey(part);
    if (!next) {
      // Growing this vector may move the siblings, so pointers to them taken earlier become
      // invalid. The key itself sits in its parent's vector, which is not touched here.
      key->subkeys.push_back(RegKey{part, {}, {}});
      next = &key->subkeys.back();
    }
    key = next;
  }
  return *key;
}

void RegKey::set_value(std::u16string_view value_name, RegValue value) {
  for (auto& [n, v] : values) {
    if (same_name(n, value_name)) {
      v = std::move(value);
      return;
    }
  }
  values.emplace_back(WideString(value_name), std::move(value));
}

bool RegKey::remove_value(std::u16string_view value_name) {
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (same_name(it->first, value_name)) {
      values.erase(it);
      return true;
    }
  }
  return false;
}

// Whether a tree can be written so that it reads back: every limit that
// decoding enforces holds (the encoder's 16-bit name lengths included).
std::optional<Error> check_tree(const RegKey& key, std::size_t depth, bool is_root) {
  if (depth > kMaxDepth) return Error{EINVAL, ErrorKind::content, "keys nested too deep"};
  if (!is_root && key.name.empty()) return Error{EINVAL, ErrorKind::content, "an empty key name"};
  if (key.name.size() > kMaxKeyName) {
    return Error{EINVAL, ErrorKind::content, "key name longer than 255 characters"};
  }
  for (const auto& [name, value] : key.values) {
    if (name.size() > kMaxValueName) return Error{EINVAL, ErrorKind::content, "value name too long"};
    // An integer takes the second branch, where its binary field is empty when made by of_integer;
    // the encoder writes four bytes for it in any case.
    const std::size_t size = value.kind == ValueKind::string ? value.text.size() * 2 : value.binary.size();
    if (size > kMaxData) return Error{EINVAL, ErrorKind::content, "value data larger than 1 MiB"};
  }
  for (const RegKey& sub : key.subkeys) {
    if (auto bad = check_tree(sub, depth + 1, false)) return bad;
  }
  return std::nullopt;
}

ByteString encode_store(const RegKey& root) {
  ByteString payload;
  // Encoded first because the header holds the payload's length and checksum. An empty root gives
  // 10 bytes of payload and 26 in all.
  encode_key(payload, root);
  ByteString out(kMagic, 4);
  core::put_le16(out, kVersion);
  core::put_le16(out, 0);
  core::put_le32(out, static_cast<std::uint32_t>(payload.size()));
  core::put_le32(out, crc32(payload));
  return out + payload;
}

std::expected<RegKey, Error> decode_store(std::string_view bytes) {
  if (bytes.size() < kHeaderSize) return std::unexpected(Error{0, "shorter than its header"});
  if (bytes.substr(0, 4) != std::string_view(kMagic, 4)) {
    return std::unexpected(Error{0, "not a registry store"});
  }
  Reader header(bytes.substr(4, 12));
  // The results are used without a check because the view holds exactly the 12 bytes read here (2
  // + 2 + 4 + 4), as the size test above ensures.
  std::uint32_t version = *header.u(2);
  (void)header.u(2);  // reserved: written as 0, read past unchecked
  std::uint32_t length = *header.u(4);
  std::uint32_t checksum = *header.u(4);
  // Tested before the length and checksum, so a store of another version is reported as such.
  if (version != kVersion) {
    return std::unexpected(Error{0, "format version " + std::to_string(version)});
  }
  std::string_view payload = bytes.substr(kHeaderSize);
  // Must match exactly, so both a file cut short and one with bytes appended are refused.
  if (payload.size() != length) return std::unexpected(Error{0, "length does not match"});
  if (crc32(payload) != checksum) return std::unexpected(Error{0, "checksum does not match"});
  Reader in(payload);
  NELVO_TRY(root, decode_key(in, 0));
  // A valid checksum does not show that the records fill the payload, so the reader must also have
  // reached its end.
  if (!in.done()) return std::unexpected(Error{0, "bytes after the root key"});
  if (!root.name.empty()) return std::unexpected(Error{0, "root key has a name"});
  return root;
}

RegistryStore::RegistryStore(stdfs::path file, bool admin_writes_only)
    : m_file(std::move(file)), m_admin_writes_only(admin_writes_only) {
  clear_leftover();
}

void RegistryStore::clear_leftover() const {
  // A power cut in a write can leave the store's temporary file behind (a
  // disk may keep its name before the rename). Only a writer makes it, with
  // the lock held: when the lock is free, a temporary file is a leftover.
  // Opening must never fail for it, and never makes the lock: a store that
  // was never written has no leftover. A reader that may not remove it (the
  // system store, read by a user) leaves it to the next write, which
  // replaces it.
  stdfs::path lock_path = m_file;
  // Appends to the file name rather than adding a path component: machine.nreg gives
  // machine.nreg.lock. It must be the same name that update locks.
  lock_path += ".lock";
  UniqueFd lock(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!lock) return;
  // LOCK_NB returns at once when the lock is held, so constructing a store does not wait for a
  // writer.
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return;  // a writer is at work
  (void)remove_leftover_temp(m_file);
}

std::expected<RegistryStore, Error> RegistryStore::open(Hive hive) {
  if (hive == Hive::local_machine) {
    // The flag turns on three things: the administrator check in update, the owner and mode check
    // on reading, and the wider folder and file modes on writing.
    return RegistryStore(system_store_folder() / "machine.nreg", true);
  }
  NELVO_TRY(folder, user_store_folder());
  return RegistryStore(folder / "user.nreg", false);
}

std::expected<RegKey, Error> RegistryStore::load() const {
  return read_store(m_file, m_admin_writes_only);
}

std::expected<bool, Error> RegistryStore::key_exists(std::u16string_view key) const {
  NELVO_TRY(root, load());
  return root.find_path(key) != nullptr;
}

std::expected<std::optional<RegValue>, Error> RegistryStore::value(
    std::u16string_view key, std::u16string_view name) const {
  NELVO_TRY(root, load());
  const RegKey* k = root.find_path(key);
  const RegValue* v = k ? k->find_value(name) : nullptr;
  // A missing key and a missing value give the same empty result; key_exists tells them apart.
  if (!v) return std::optional<RegValue>();
  // Copied out because the tree it points into is destroyed on return.
  return std::optional<RegValue>(*v);
}

// A key that does not exist gives an empty list, just like a key without subkeys.
std::expected<std::vector<WideString>, Error> RegistryStore::subkey_names(
    std::u16string_view key) const {
  NELVO_TRY(root, load());
  std::vector<WideString> names;
  if (const RegKey* k = root.find_path(key)) {
    for (const RegKey& sub : k->subkeys) names.push_back(sub.name);
  }
  return names;
}

std::expected<std::vector<WideString>, Error> RegistryStore::value_names(
    std::u16string_view key) const {
  NELVO_TRY(root, load());
  std::vector<WideString> names;
  if (const RegKey* k = root.find_path(key)) {
    for (const auto& [n, v] : k->values) names.push_back(n);
  }
  return names;
}

// The callback runs with the lock held. It must not call a writing method for the same store: that
// opens the lock file anew, and flock would then wait for the lock this call holds, even within
// one process.
std::expected<void, Error> RegistryStore::update(const std::function<bool(RegKey& root)>& edit) {
  if (m_admin_writes_only && !is_admin()) {
    return std::unexpected(
        system_error(EACCES, "only the administrator may change the registry store", m_file));
  }
  stdfs::path folder = m_file.parent_path();
  // The system store's folder sits in root's data root, which others may read.
  mode_t folder_mode = m_admin_writes_only ? 0755 : 0700;
  if (m_admin_writes_only) {
    NELVO_TRY_VOID(ensure_folder(folder.parent_path(), 0755));
  }
  NELVO_TRY_VOID(ensure_folder(folder, folder_mode));

  stdfs::path lock_path = m_file;
  lock_path += ".lock";
  // The lock file stays in place after use. Deleting it would let one process lock the old file
  // while another creates and locks a new one, and both would write.
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return std::unexpected(system_error(errno, "cannot open the store lock", lock_path));
  while (flock(lock, LOCK_EX) != 0) {
    // A signal that interrupts the wait only restarts it.
    if (errno != EINTR) {
      int err = errno;
      ::close(lock);
      return std::unexpected(system_error(err, "cannot lock the registry store", lock_path));
    }
  }
  // Starts as success, so an edit that returns false reports success with nothing written.
  std::expected<void, Error> result;
  // Read only after the lock is held; a tree read earlier could miss another writer's change and
  // then overwrite it.
  auto root = read_store(m_file, m_admin_writes_only);
  if (!root) {
    result = std::unexpected(root.error());
  } else if (edit(*root)) {
    // An edit may have named anything: a tree that would not read back is
    // refused here, and the store stays as it was.
    if (auto bad = check_tree(*root, 0, true)) {
      result = std::unexpected(*bad);
    } else {
      result = replace_store(m_file, encode_store(*root), m_admin_writes_only ? 0644 : 0600);
    }
  }
  ::close(lock);  // releases the flock
  return result;
}

namespace {
// Turns down oversized names before any folder or lock is touched. A code of 0 means the names
// passed; both failures carry EINVAL, which is not 0.
Error check_names(std::u16string_view key, std::u16string_view name) {
  for (const WideString& part : split_key_path(key)) {
    if (part.size() > kMaxKeyName) return Error{EINVAL, "key name longer than 255 characters"};
  }
  if (name.size() > kMaxValueName) return Error{EINVAL, "value name too long"};
  return Error{};
}
}  // namespace

std::expected<void, Error> RegistryStore::set_value(std::u16string_view key,
                                                    std::u16string_view name,
                                                    const RegValue& value) {
  Error bad = check_names(key, name);
  if (bad.code) return std::unexpected(bad);
  std::size_t size = value.kind == ValueKind::string ? value.text.size() * 2 : value.binary.size();
  if (size > kMaxData) return std::unexpected(Error{EINVAL, "value data larger than 1 MiB"});
  // Returns true in every case, so the file is rewritten even when the value was already the same.
  return update([&](RegKey& root) {
    root.make_path(key).set_value(name, value);
    return true;
  });
}

std::expected<void, Error> RegistryStore::create_key(std::u16string_view key) {
  Error bad = check_names(key, u"");
  if (bad.code) return std::unexpected(bad);
  return update([&](RegKey& root) {
    // An existing key counts as success without a write. An empty path finds the root, so it also
    // changes nothing.
    if (root.find_path(key)) return false;
    root.make_path(key);
    return true;
  });
}

std::expected<bool, Error> RegistryStore::delete_value(std::u16string_view key,
                                                       std::u16string_view name) {
  bool removed = false;
  NELVO_TRY_VOID(update([&](RegKey& root) {
    // find_path exists only in a const form; the cast is sound because the root passed in is not
    // const.
    RegKey* k = const_cast<RegKey*>(root.find_path(key));
    removed = k && k->remove_value(name);
    // When nothing was removed this is false, so update leaves the file alone.
    return removed;
  }));
  return removed;
}

std::expected<bool, Error> RegistryStore::delete_key(std::u16string_view key) {
  auto parts = split_key_path(key);
  if (parts.empty()) return std::unexpected(Error{EINVAL, "the root key cannot be deleted"});
  bool removed = false;
  NELVO_TRY_VOID(update([&](RegKey& root) {
    RegKey* parent = &root;
    // Stops one component short, at the parent: for A\B\C it steps through A and B, and C is then
    // erased from B. With a single component the loop does not run and the parent is the root.
    for (std::size_t i = 0; parent && i + 1 < parts.size(); ++i) parent = parent->find_subkey(parts[i]);
    if (!parent) return false;
    for (auto it = parent->subkeys.begin(); it != parent->subkeys.end(); ++it) {
      if (same_name(it->name, parts.back())) {
        // Erasing invalidates the iterator, so the function returns at once instead of going on
        // with the loop.
        parent->subkeys.erase(it);
        removed = true;
        return true;
      }
    }
    return false;
  }));
  return removed;
}

// An empty function removes the hook. A write that has already copied the old one may still call
// it after this returns.
void RegistryStore::set_write_hook_for_tests(std::function<void(WriteStage)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_write_hook = std::move(hook);
}

}  // namespace nelvo::platform
