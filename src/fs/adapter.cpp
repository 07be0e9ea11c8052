/*
 * Supplies what the location adapters share: path handling, the registry of open streams, and
 * default answers that a subclass overrides where its location can do more. A stream passes from
 * open(), which checks the path and calls the virtual open_file, through the virtual read and
 * write to close(), which unregisters it before close_file deletes it; copy_by_streams runs that
 * whole path. The path methods rely on the scheme and delimiters, so a subclass sets these before
 * it handles paths. Failures come back as codes, and report() passes message texts to the owner.
 */
#include "fs/adapter.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "fs/fs.h"

namespace nelvo::fs {

namespace {

// The position is the location type's number, so the order must follow LocationKind: FTP stands at
// index 5 because LocationKind::ftp is 5. Moving a row would change what the numbers passed around
// mean.
constexpr std::array<LocationType, kLocationTypeCount> kTypes{{
    {u"Win", u"kzar://", 24},
    {u"Mac", u"kzar://", 24},
    {u"Lin", u"kzar://", 24},
    {u"iOS", u"kzar://", 24},
    {u"Android", u"kzar://", 24},
    {u"FTP", u"ftp://", 31},
    {u"Amazon S3", u"amazon://", 26},
    {u"Azure", u"azure://", 26},
    {u"Box.net", u"box://", 26},
    {u"WebDAV", u"dav://", 31},
    {u"DropBox", u"db://", 26},
    {u"EDI", u"edi://", 31},
    {u"GoogleDrive", u"google://", 26},
    {u"iCloud", u"icloud://", 10},
    {u"SFTP", u"sftp://", 31},
    {u"OneDrive", u"one://", 26},
    {u"SSH", u"ssh://", 31},
    {u"Yandex", u"yandex://", 26},
}};

// An empty prefix matches every text, so an adapter whose scheme is empty has all its paths
// treated as being in URI form.
bool starts_with(const WideString& text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && std::u16string_view(text).substr(0, prefix.size()) == prefix;
}

// Replaces every `from` by `to` in one left-to-right pass without overlap.
WideString replace_all(const WideString& text, std::u16string_view from, std::u16string_view to) {
  WideString out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // substr stops at the end of the text, so a short tail simply compares unequal. `from` must
    // not be empty: it would match without moving i, and the loop would not end.
    if (std::u16string_view(text).substr(i, from.size()) == from) {
      out.append(to);
      i += from.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

WideString doubled(char16_t c) { return WideString(2, c); }

}  // namespace

WideString error_text(int code) {
  // The named codes must be matched first: kNotActive is kSystemError + 88, and the subtraction
  // below would otherwise print it as "System error 88".
  switch (code) {
    case kOk: return {};
    case kFileNotFound: return u"File not found";
    case kPathNotFound: return u"Path not found";
    case kAlreadyExists: return u"File already exists";
    case kAccessDenied: return u"Access denied";
    case kEmptyMask: return u"Empty mask";
    case kNotActive: return u"Adapter not active";
    default: break;
  }
  if (code == kSystemError) return u"Short write";
  if (code > kSystemError) return utf8_to_wide("System error " + std::to_string(code - kSystemError));
  return utf8_to_wide("Error " + std::to_string(code));
}

// A type outside the table makes at() throw, a negative one too, since the cast turns it into a
// huge index. location_type_name checks the range itself.
const LocationType& location_type(int type) { return kTypes.at(static_cast<std::size_t>(type)); }

WideString location_type_name(int type) {
  if (type < 0 || type >= kLocationTypeCount) return u"Unknown";
  return WideString(kTypes[static_cast<std::size_t>(type)].name);
}

int location_type_from_name(const WideString& name) {
  for (int i = 0; i < kLocationTypeCount; ++i)
    if (kTypes[static_cast<std::size_t>(i)].name == name) return i;
  return 0;
}

WideString expand_uri_path(const WideString& path, const WideString& scheme, char16_t delimiter) {
  if (!starts_with(path, scheme)) return path;
  // The scheme is set aside first, because its own "//" would be collapsed with the rest.
  WideString rest = path.substr(scheme.size());
  rest = replace_all(rest, u"//", u"/");
  rest = replace_all(rest, u"\\\\", u"\\");
  const WideString twice = doubled(delimiter);
  const WideString once(1, delimiter);
  // One pass halves a run of delimiters, rounding up, so it is repeated. With the pass for that
  // character above, three passes take a run of eight to 4, 2 and then 1; nine would still leave
  // two.
  rest = replace_all(rest, twice, once);
  rest = replace_all(rest, twice, once);
  return scheme + rest;
}

tfs_nelvo_adapter::tfs_nelvo_adapter(tfs* owner_, const WideString& location_id_, const WideString& uri_,
                                     std::uint16_t port_, const WideString& username_,
                                     const WideString& password_, std::uint8_t flags_)
    : port(port_),
      uri(uri_),
      location_id(location_id_),
      username(username_),
      password(password_),
      flags(flags_),
      owner(owner_) {}

tfs_nelvo_adapter::~tfs_nelvo_adapter() = default;

// Both delimiters become the same character, which ends the default pair of backslash and slash.
// After a call with "/", a backslash is an ordinary character of a name.
void tfs_nelvo_adapter::set_path_form(const WideString& base_path, char16_t delimiter) {
  m_base_path = base_path;
  m_delimiter = delimiter;
  m_alternative_delimiter = delimiter;
}

void tfs_nelvo_adapter::split_path(const WideString& path, WideString& folder, WideString& name) const {
  const auto at = path.find_last_of(WideString{m_delimiter, m_alternative_delimiter});
  // A delimiter at position 0 does not split: "/b" gives an empty folder and the name "/b", while
  // "/a/b" gives "/a" and "b".
  if (at == WideString::npos || at == 0) {
    folder.clear();
    name = path;
    return;
  }
  folder = path.substr(0, at);
  name = path.substr(at + 1);
}

bool tfs_nelvo_adapter::is_absolute_path(const WideString& path) const {
  if (path.empty()) return false;
  if (path[0] == m_delimiter || path[0] == m_alternative_delimiter) return true;
  const char16_t c = path[0];
  const bool letter = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
  return path.size() >= 3 && letter && path[1] == u':';
}

int tfs_nelvo_adapter::open_file(const WideString&, std::uint32_t, TStream*& stream, int) {
  stream = nullptr;
  return kAccessDenied;
}

void tfs_nelvo_adapter::close_file(TStream* stream) { delete stream; }

// Only the pointer leaves the registry; the stream itself stays open. A stream that is not
// registered changes nothing.
void tfs_nelvo_adapter::forget_stream(TStream* stream) {
  std::lock_guard lock(m_streams_lock);
  std::erase(m_streams, stream);
}

std::size_t tfs_nelvo_adapter::open_stream_count() const {
  std::lock_guard lock(m_streams_lock);
  return m_streams.size();
}

void tfs_nelvo_adapter::expand_path(const WideString& path, WideString& out) const {
  out = expand_uri_path(path, scheme, m_delimiter);
}

int tfs_nelvo_adapter::compare_paths(const WideString& a, const WideString& b) const {
  if (m_case_sensitive) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  // Only A to Z are folded, so accented letters that differ in case still count as different.
  auto lower = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; };
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t x = lower(a[i]);
    const char16_t y = lower(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // With one text a prefix of the other, the shorter sorts first: "abc" before "ABCD".
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The mode goes on unchanged, so without fmCreate a missing file still answers kFileNotFound.
int tfs_nelvo_adapter::create_file(const WideString& path, std::uint32_t mode, TStream*& stream, int share) {
  return open(path, mode, stream, share);
}

bool tfs_nelvo_adapter::file_exists(const WideString&) const { return false; }
bool tfs_nelvo_adapter::directory_exists(const WideString&) const { return false; }

std::int32_t tfs_nelvo_adapter::read(TStream*, std::span<std::uint8_t>, std::int32_t, std::int32_t) { return 0; }
std::int32_t tfs_nelvo_adapter::write(TStream*, std::span<const std::uint8_t>, std::int32_t, std::int32_t) {
  return 0;
}
// A negative size means unknown; copy_by_streams then skips its length check.
std::int64_t tfs_nelvo_adapter::get_size(TStream*) { return -1; }
void tfs_nelvo_adapter::set_size(TStream*, std::int64_t) {}
std::int64_t tfs_nelvo_adapter::get_position(TStream*) { return -1; }
std::int64_t tfs_nelvo_adapter::seek(TStream*, int, std::int64_t) { return -1; }

int tfs_nelvo_adapter::get_file_times(const WideString&, double&, double&, double&) { return kAccessDenied; }

int tfs_nelvo_adapter::set_file_times(const WideString& path, double creation, double modification,
                                      double access) {
  TElFSEntryInformation info;
  info.creation_time = creation;
  info.modification_time = modification;
  info.access_time = access;
  // The flags name the three times only, which tells set_entry_info to leave the attributes alone
  // although `info` holds a zero for them.
  return set_entry_info(path, info, eiModificationTime | eiCreationTime | eiAccessTime);
}

// Nothing is removed here: the owner is told and kOk returned, so an adapter that stores files
// overrides this and does the removal itself.
int tfs_nelvo_adapter::delete_file(const WideString& path) { return notify_entry_removed(path); }

int tfs_nelvo_adapter::rename(const WideString&, const WideString&) { return kAccessDenied; }

int tfs_nelvo_adapter::copy_by_streams(const WideString& source, const WideString& target) {
  TStream* in = nullptr;
  // The source is opened first, so one that cannot be opened leaves the target untouched.
  int code = open(source, fmRead, in, smDenyWrite);
  if (code != kOk) return code;
  TStream* out = nullptr;
  code = open(target, fmWrite | fmCreate, out, smExclusive);
  if (code != kOk) {
    close(in);
    return code;
  }
  std::vector<std::uint8_t> block(1 << 20);
  const auto size = static_cast<std::int32_t>(block.size());
  // A read fails the same way the end of the file looks (0 bytes), so the
  // copy is complete only when it holds as many bytes as the source had.
  const std::int64_t expected = get_size(in);
  std::int64_t copied = 0;
  for (;;) {
    const std::int32_t got = read(in, block, 0, size);
    if (got <= 0) break;
    if (write(out, block, 0, got) < got) {
      // kSystemError with no error number added is the code for a short write.
      code = kSystemError;
      break;
    }
    copied += got;
  }
  // A source that grew during the copy passes, since only fewer bytes than expected count as a
  // failure.
  if (code == kOk && expected >= 0 && copied < expected) code = kSystemError + EIO;
  // Both streams are closed before the target may be deleted, so the removal does not meet a file
  // this copy still holds open.
  close(out);
  close(in);
  // A cut-short copy must not pass for the file: it goes.
  if (code != kOk) (void)delete_file(target);
  return code;
}

int tfs_nelvo_adapter::make_directory(const WideString&) { return kAccessDenied; }

int tfs_nelvo_adapter::remove_directory(const WideString& path) { return notify_entry_removed(path); }

int tfs_nelvo_adapter::get_entry_info(const WideString&, TElFSEntryInformation&) { return kAccessDenied; }
int tfs_nelvo_adapter::set_entry_info(const WideString&, const TElFSEntryInformation&, std::uint32_t) {
  return kAccessDenied;
}

bool tfs_nelvo_adapter::list_entries(const WideString&, const WideString&, EntryList&, bool,
                                     const std::vector<WideString>&, const WideString&) {
  return false;
}

bool tfs_nelvo_adapter::ensure_connected() {
  if (!connected) connect();
  return true;
}

void tfs_nelvo_adapter::path_from_uri(const WideString& path, WideString& out) const {
  if (!starts_with(path, scheme)) {
    out = path;
    return;
  }
  WideString rest = path.substr(scheme.size());
  WideString pattern = starts_with(uri, scheme) ? uri.substr(scheme.size()) : uri;
  // Doubled delimiters are collapsed here because expand_path does the same to paths, and the
  // prefix would not match otherwise.
  pattern = replace_all(pattern, doubled(m_delimiter), WideString(1, m_delimiter));
  if (!pattern.empty() && starts_with(rest, pattern)) rest.erase(0, pattern.size());
  // A peer's drive path ("/C:\dir"): the slash and the drive go, leaving the
  // path relative to that drive's root.
  if (rest.find(u":\\") == 2 && !rest.empty() && rest[0] == u'/') rest.erase(0, 4);
  out = rest;
}

int tfs_nelvo_adapter::open(const WideString& path, std::uint32_t mode, TStream*& stream, int share) {
  stream = nullptr;
  if (!is_active()) return kNotActive;
  if (!(mode & fmCreate) && !file_exists(path)) return kFileNotFound;
  TStream* made = nullptr;
  const int code = open_file(path, mode, made, share);
  // The stream decides, not the code: kOk without a stream becomes kAccessDenied, so callers that
  // see kOk can rely on a non-null stream.
  if (made == nullptr) return code == kOk ? kAccessDenied : code;
  {
    // The lock covers only the registration, so a slow open_file does not hold up other threads.
    std::lock_guard lock(m_streams_lock);
    m_streams.push_back(made);
  }
  stream = made;
  return kOk;
}

void tfs_nelvo_adapter::close(TStream* stream) {
  if (stream == nullptr) return;
  // Unregistering comes first: once the stream is deleted, another thread could open one at the
  // same address, and a late erase would drop that one's entry.
  forget_stream(stream);
  close_file(stream);
}

int tfs_nelvo_adapter::notify_entry_removed(const WideString& path) {
  if (owner != nullptr) {
    WideString p = path;
    // Without this, "docs/" would split into "docs" and an empty name, and the owner would be told
    // of an entry with no name.
    if (!p.empty() && (p.back() == m_delimiter || p.back() == m_alternative_delimiter)) p.pop_back();
    WideString folder, name;
    split_path(p, folder, name);
    owner->raise_entry_removed(name);
  }
  return kOk;
}

void tfs_nelvo_adapter::report(const WideString& message) {
  // The text is stored before a receiver is sought, so last_error_text() has it even when nobody
  // can be told. The receiver is the owner, else this object if it is itself a tfs, else g_fs.
  last_error = message;
  tfs* target = owner != nullptr ? owner : dynamic_cast<tfs*>(this);
  if (target == nullptr) target = g_fs;
  if (target != nullptr) target->report_error(location_id, message);
}

int tfs_nelvo_adapter::download_file(const WideString&, const WideString&, int, int) {
  report(u"This location makes no transfers");
  return kNotActive;
}

int tfs_nelvo_adapter::resume_download(const WideString& remote, const WideString& local, std::int64_t, int tile,
                                       int entry) {
  // The offset is dropped and the virtual download_file called, so a subclass that overrides only
  // that one restarts from the first byte.
  return download_file(remote, local, tile, entry);
}

int tfs_nelvo_adapter::upload_file(const WideString&, const WideString&, int, int) {
  report(u"This location makes no transfers");
  return kNotActive;
}

}  // namespace nelvo::fs
