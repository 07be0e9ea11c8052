// tfs_remote_adapter: another computer of the same user, reached through
// the overlay's peer file commands. Each operation is one request text sent
// to the user's own alias; the computer the path names answers with a reply
// that the dispatcher hands to deliver_peer_reply. Files move in chunks of
// at most 60000 bytes, one request and one reply per chunk.
//
// Request: "kzar|" session "|" command "|" argument, where the argument is
//   "dir" "fe" "de" "fd" "dd" "dm"   "path"
//   "fr" "dr"                        "old|new"
//   "dl"                             "path"|position|total
//   "ul"                             "path"|position|total|bytes
// Key of a request (what its reply is matched by): command "|" the quoted
// argument ("dl" and "ul": the quoted path alone).
//
// Invariants:
//  1. A key is added before its request is sent and leaves pending_requests
//     when its reply is taken or its wait of 3000 ms (core clock) ends.
//  2. pending_requests and the reply fields change only under m_lock.
//  3. A transfer only moves forward: a reply whose position is not the old
//     position plus its bytes, or whose chunk is longer than 60000 bytes,
//     ends the transfer as failed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/util.h"
#include "fs/fs.h"
#include "fs/remote.h"
#include "fs/remote_internal.h"
#include "fs/seams.h"
#include "platform/positional_io.h"

namespace nelvo::fs {

namespace {

constexpr std::size_t kSessionFields = 11;

std::mutex g_channel_lock;
std::shared_ptr<PeerRequestChannel> g_channel;

// A path in the system code page; nullopt when a character has no place in it.
std::optional<ByteString> ansi_path(const WideString& path) {
  ByteString bytes = wide_to_ansi(path);
  if (ansi_to_wide(bytes) != path) return std::nullopt;
  return bytes;
}

std::optional<std::int64_t> number_of(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits off the next "|"-separated field.
std::string_view next_field(std::string_view& text) {
  const auto at = text.find('|');
  std::string_view field = text.substr(0, at);
  text = at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
  return field;
}

// The quoted path at the front of `text` with its quotes, or the text up to
// the next "|" when it is not quoted; the rest after it stays in `text`.
std::string_view quoted_field(std::string_view& text) {
  if (!text.empty() && text.front() == '"') {
    const auto close = text.find('"', 1);
    if (close != std::string_view::npos && (close + 1 == text.size() || text[close + 1] == '|')) {
      std::string_view field = text.substr(0, close + 1);
      text = close + 1 == text.size() ? std::string_view() : text.substr(close + 2);
      return field;
    }
  }
  return next_field(text);
}

WideString entry_name(std::string_view path) {
  // The listing's quotes around a name go. An apostrophe stays: it is part
  // of the name ("it's.txt"), and the name without it is another name, one
  // that fetches nothing or another file (the answering side keeps it too).
  ByteString cleaned;
  for (char c : path) {
    if (c != '"') cleaned.push_back(c);
  }
  WideString name = ansi_to_wide(cleaned);
  if (name.size() <= 3) return name;
  const auto at = name.find_last_of(u"\\/");
  return at == WideString::npos ? name : name.substr(at + 1);
}

// A folder path without its closing separators, so that "kzar://x/a/" and
// the folder part of "kzar://x/a/f.txt" compare equal.
WideString folder_of_listing(WideString folder) {
  while (!folder.empty() && (folder.back() == u'/' || folder.back() == u'\\')) folder.pop_back();
  return folder;
}

WideString folder_part(const WideString& path) {
  const auto at = path.find_last_of(u"\\/");
  return folder_of_listing(at == WideString::npos ? WideString() : path.substr(0, at));
}

int system_code(int error) { return kSystemError + error; }

// Closes the transfer's local file and ends the transfer; a failure's text
// becomes the adapter's last error. Hands back `result`.
int end_transfer(tfs_remote_adapter& adapter, int fd, int result) {
  ::close(fd);
  adapter.transfer_active = false;
  if (result != 0)
    adapter.last_error = result == system_code(ETIMEDOUT)    ? u"The other computer did not answer"
                         : result == system_code(ECANCELED) ? u"Cancelled"
                                                            : error_text(result);
  return result;
}

}  // namespace

void set_peer_request_channel(std::shared_ptr<PeerRequestChannel> channel) {
  std::lock_guard lock(g_channel_lock);
  g_channel = std::move(channel);
}

bool seams::peer_request_channel_filled() {
  std::lock_guard lock(g_channel_lock);
  return g_channel != nullptr;
}

// Set and cleared by the main thread only, like the probe's reader.
bool seams::location_online_filled() { return static_cast<bool>(tfs_remote_adapter::on_location_online); }

std::shared_ptr<PeerRequestChannel> peer_request_channel() {
  std::lock_guard lock(g_channel_lock);
  return g_channel;
}

std::optional<PeerReply> parse_peer_reply(std::string_view text) {
  if (text.substr(0, 5) != "razk|") return std::nullopt;
  text.remove_prefix(5);
  PeerReply reply;
  for (std::size_t i = 0; i < kSessionFields; ++i) {
    if (text.empty()) return std::nullopt;
    const std::string_view field = next_field(text);
    if (i == 0) reply.session_id = ByteString(field);
  }
  reply.command = ByteString(next_field(text));
  if (reply.command.empty()) return std::nullopt;
  reply.rest = ByteString(text);
  if (reply.command == "fr" || reply.command == "dr") {
    // The key is all that stands before the verdict.
    std::string_view rest = text;
    if (rest.ends_with("|true")) {
      rest.remove_suffix(5);
    } else if (rest.ends_with("|false")) {
      rest.remove_suffix(6);
    } else {
      return std::nullopt;
    }
    reply.key = reply.command + "|" + ByteString(rest);
  } else {
    std::string_view rest = text;
    reply.key = reply.command + "|" + ByteString(quoted_field(rest));
  }
  return reply;
}

std::optional<std::vector<TAdvancedSearchRec>> parse_peer_listing(std::string_view rest) {
  // Entries of six fields, each followed by "|"; no more than one entry per
  // 12 bytes can fit, so the count is bounded by the text itself.
  std::vector<TAdvancedSearchRec> out;
  while (!rest.empty()) {
    TAdvancedSearchRec r;
    const std::string_view folder = next_field(rest);
    const std::string_view listed = next_field(rest);
    if ((folder != "0" && folder != "1") || (listed != "0" && listed != "1") || rest.empty()) return std::nullopt;
    const std::string_view path = quoted_field(rest);
    const auto number = number_of(next_field(rest));
    const auto size = number_of(next_field(rest));
    const auto time = number_of(next_field(rest));
    if (!number || !size || !time || *size < 0) return std::nullopt;
    r.is_folder = folder == "1";
    r.is_listed_folder = listed == "1";
    r.path = entry_name(path);
    r.number = static_cast<std::int32_t>(*number);
    r.size = *size;
    r.time = static_cast<std::uint32_t>(*time);
    if (is_listable_name(r.path)) out.push_back(std::move(r));
  }
  return out;
}

bool deliver_peer_reply(const ByteString& text, const ByteString& own_session_id) {
  const auto reply = parse_peer_reply(text);
  if (!reply) return false;
  if (!own_session_id.empty() && reply->session_id == own_session_id) return false;
  if (g_fs == nullptr) return false;
  // A reply about this computer's own paths is no answer to a request of ours.
  if (reply->key.find("\"kzar://" + wide_to_ansi(g_fs->location_id)) != ByteString::npos &&
      !g_fs->location_id.empty()) {
    return false;
  }
  const auto adapters = g_fs->registry().snapshot();
  for (const AdapterPtr& a : *adapters) {
    if (auto* peer = dynamic_cast<tfs_remote_adapter*>(a.get()); peer && peer->take_reply(*reply)) return true;
  }
  return false;
}

tfs_remote_adapter::tfs_remote_adapter(tfs* owner_, const LocationRow& row)
    : tfs_nelvo_adapter(owner_, row.location_id, row.uri, row.port, row.username, row.password, 24) {
  scheme = u"kzar://";
  set_path_form(u"/", u'/');
  set_case_sensitive(false);
}

tfs_remote_adapter::~tfs_remote_adapter() { disconnect(); }

std::size_t tfs_remote_adapter::pending_count() const {
  std::lock_guard lock(m_lock);
  return pending_requests.size();
}

bool tfs_remote_adapter::take_reply(const PeerReply& reply) {
  const WideString key = ansi_to_wide(reply.key);
  std::lock_guard lock(m_lock);
  const auto it = std::find(pending_requests.begin(), pending_requests.end(), key);
  if (it == pending_requests.end()) return false;
  std::string_view rest = reply.rest;
  if (reply.command == "dir") {
    std::string_view folder = quoted_field(rest);
    if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"') folder = folder.substr(1, folder.size() - 2);
    auto entries = parse_peer_listing(rest);
    if (!entries) return false;  // a broken listing: the request times out
    search_results = std::move(*entries);
    m_listed_folder = folder_of_listing(ansi_to_wide(ByteString(folder)));
    m_reply_flag = true;
  } else if (reply.command == "dl" || reply.command == "ul") {
    (void)quoted_field(rest);
    const auto position = number_of(next_field(rest));
    const auto size = number_of(reply.command == "dl" ? next_field(rest) : rest);
    if (!position || !size) return false;
    if (reply.command == "dl") {
      if (rest.size() > static_cast<std::size_t>(kChunkBytes)) return false;
      m_reply_data.assign(rest);
    }
    m_reply_position = *position;
    m_reply_size = *size;
    m_reply_flag = true;
  } else {
    m_reply_flag = std::string_view(reply.rest).ends_with("|true");
  }
  pending_requests.erase(it);
  return true;
}

tfs_remote_adapter::Wait tfs_remote_adapter::request(const ByteString& command, const WideString& path,
                                                     const ByteString& tail, const WideString& second_path) {
  WideString expanded;
  expand_path(path, expanded);
  auto bytes = ansi_path(expanded);
  std::optional<ByteString> second;
  if (!second_path.empty()) {
    WideString e2;
    expand_path(second_path, e2);
    second = ansi_path(e2);
  }
  if (!bytes || (!second_path.empty() && !second)) {
    last_error = error_text(kPathNotFound);
    return Wait::refused;
  }
  const ByteString quoted = "\"" + *bytes + (second ? "|" + *second : ByteString()) + "\"";
  const WideString key = ansi_to_wide(command + "|" + quoted);
  auto channel = peer_request_channel();
  // Without a channel (no network in this process) no request can leave, so
  // none is waited for: the operation fails as unanswered at once.
  if (!channel) return Wait::timed_out;
  {
    std::lock_guard lock(m_lock);
    pending_requests.push_back(key);
    m_reply_flag = false;
  }
  channel->send(channel->own_alias(), "kzar|" + channel->session_text() + "|" + command + "|" + quoted + tail);
  const std::uint64_t start = core::ticks();
  const bool main_thread = core::dispatcher().is_main_thread();
  for (;;) {
    {
      std::lock_guard lock(m_lock);
      const auto it = std::find(pending_requests.begin(), pending_requests.end(), key);
      if (it == pending_requests.end()) return Wait::answered;
      if (core::ticks() - start > kReplyWaitMs) {
        pending_requests.erase(it);
        return Wait::timed_out;
      }
    }
    if (main_thread) core::dispatcher().run_pending();
    core::sleep_ms(1);
  }
}

void tfs_remote_adapter::connect() {
  if (!connected) {
    connected = true;
    if (owner) owner->set_last_location(uri);
    EntryList none;
    list_entries(uri, {}, none, false, {}, {});
  }
  if (connected && on_location_online) on_location_online(location_id);
}

void tfs_remote_adapter::disconnect() { connected = false; }

bool tfs_remote_adapter::list_entries(const WideString& folder, const WideString&, EntryList&, bool,
                                      const std::vector<WideString>&, const WideString&) {
  if (!connected) {
    connect();
    return false;
  }
  searching = true;
  bool answered = false;
  WideString expanded;
  if (remote::enter_listed_folder(*this, folder, expanded)) answered = request("dir", folder) == Wait::answered;
  searching = false;
  search_done = true;
  std::lock_guard lock(m_lock);
  return answered && m_reply_flag;
}

bool tfs_remote_adapter::exists(const ByteString& command, const WideString& path, bool folder) {
  searching = true;
  WideString expanded, stripped;
  expand_path(path, expanded);
  path_from_uri(expanded, stripped);
  if (!stripped.empty() && stripped.front() == u'/') stripped.erase(0, 1);
  const WideString name = core::tutil::extract_file_name(stripped);
  // The last listing speaks only for the folder it listed: a name seen there
  // says nothing about a file of that name in another folder, which may not
  // exist at all (a download of it would start and fetch nothing).
  const WideString in_folder = folder_part(expanded);
  {
    std::lock_guard lock(m_lock);
    if (!m_listed_folder.empty() && in_folder == m_listed_folder) {
      for (const TAdvancedSearchRec& r : search_results) {
        if (r.is_folder == folder && r.path == name) {
          searching = false;
          return true;
        }
      }
    }
  }
  const bool answered = request(command, path) == Wait::answered;
  searching = false;
  search_done = true;
  std::lock_guard lock(m_lock);
  return answered && m_reply_flag;
}

bool tfs_remote_adapter::file_exists(const WideString& path) const {
  return const_cast<tfs_remote_adapter*>(this)->exists("fe", path, false);
}

bool tfs_remote_adapter::directory_exists(const WideString& path) const {
  return const_cast<tfs_remote_adapter*>(this)->exists("de", path, true);
}

int tfs_remote_adapter::change(const ByteString& command, const WideString& path) {
  const Wait w = request(command, path);
  searching = false;
  search_done = true;
  if (w == Wait::refused) return kPathNotFound;
  std::lock_guard lock(m_lock);
  return w == Wait::answered && m_reply_flag ? 0 : -1;
}

int tfs_remote_adapter::delete_file(const WideString& path) { return change("fd", path); }
int tfs_remote_adapter::remove_directory(const WideString& path) { return change("dd", path); }
int tfs_remote_adapter::make_directory(const WideString& path) { return change("dm", path); }

int tfs_remote_adapter::rename_entry(const ByteString& command, const WideString& old_path,
                                     const WideString& new_path) {
  const Wait w = request(command, old_path, {}, new_path);
  searching = false;
  search_done = true;
  if (w == Wait::refused) return kPathNotFound;
  std::lock_guard lock(m_lock);
  return w == Wait::answered && m_reply_flag ? 0 : -1;
}

int tfs_remote_adapter::rename_file(const WideString& o, const WideString& n) { return rename_entry("fr", o, n); }
int tfs_remote_adapter::rename_folder(const WideString& o, const WideString& n) { return rename_entry("dr", o, n); }

bool tfs_remote_adapter::search(const WideString&) {
  std::lock_guard lock(m_lock);
  search_results.clear();
  m_listed_folder.clear();
  return false;
}

int tfs_remote_adapter::download_file(const WideString& remote, const WideString& local, int tile, int) {
  if (!file_exists(remote)) {
    if (last_error.empty()) last_error = error_text(kFileNotFound);
    return kFileNotFound;
  }
  const int fd = ::open(wide_to_utf8(local).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    last_error = error_text(kAccessDenied);
    return kAccessDenied;
  }
  transfer_active = true;
  m_progress_tile = tile;
  remote::Progress progress;
  std::int64_t position = 0;
  std::int64_t total = 4294967295LL;  // not known before the first reply
  int result = 0;
  while (position < total) {
    const Wait w = request("dl", remote, "|" + std::to_string(position) + "|" + std::to_string(total));
    if (w != Wait::answered) {
      result = w == Wait::refused ? kPathNotFound : system_code(ETIMEDOUT);
      break;
    }
    ByteString data;
    std::int64_t next, size;
    {
      std::lock_guard lock(m_lock);
      data.swap(m_reply_data);
      next = m_reply_position;
      size = m_reply_size;
    }
    if (next != position + static_cast<std::int64_t>(data.size()) || size < next || (data.empty() && next < size)) {
      result = system_code(EPROTO);
      break;
    }
    // Chunks of zeros are left as holes: the size is set at the end.
    static const ByteString kZeros(static_cast<std::size_t>(kChunkBytes), '\0');
    if (std::memcmp(data.data(), kZeros.data(), data.size()) != 0) {
      const platform::Transfer written =
          platform::write_full_at(fd, data.data(), data.size(), static_cast<std::uint64_t>(position));
      if (written.done < data.size()) {
        result = system_code(written.error);
        break;
      }
    }
    if (position == 0) (void)progress.report(0, static_cast<std::uint64_t>(size));
    position = next;
    total = size;
    if (!progress.report(static_cast<std::uint64_t>(position), static_cast<std::uint64_t>(total))) {
      result = system_code(ECANCELED);
      break;
    }
  }
  if (result == 0 && ::ftruncate(fd, static_cast<off_t>(total)) != 0) result = system_code(errno);
  return end_transfer(*this, fd, result);
}

int tfs_remote_adapter::upload_file(const WideString& local, const WideString& remote, int tile, int) {
  std::int64_t total = 0;
  const int fd = remote::open_upload_source(local, total);
  if (fd < 0) {
    last_error = error_text(kFileNotFound);
    return kFileNotFound;
  }
  transfer_active = true;
  m_progress_tile = tile;
  remote::Progress progress;
  std::int64_t position = 0;
  int result = 0;
  ByteString chunk;
  while (position < total) {
    chunk.resize(static_cast<std::size_t>(std::min<std::int64_t>(total - position, kChunkBytes)));
    if (platform::read_full_at(fd, chunk.data(), chunk.size(), static_cast<std::uint64_t>(position)).done <
        chunk.size()) {
      result = system_code(EIO);
      break;
    }
    const Wait w = request("ul", remote, "|" + std::to_string(position) + "|" + std::to_string(total) + "|" + chunk);
    if (w != Wait::answered) {
      result = w == Wait::refused ? kPathNotFound : system_code(ETIMEDOUT);
      break;
    }
    std::int64_t next, size;
    {
      std::lock_guard lock(m_lock);
      next = m_reply_position;
      size = m_reply_size;
    }
    if (next != position + static_cast<std::int64_t>(chunk.size()) || size != total) {
      result = system_code(EPROTO);
      break;
    }
    if (position == 0) (void)progress.report(0, static_cast<std::uint64_t>(total));
    position = next;
    if (!progress.report(static_cast<std::uint64_t>(position), static_cast<std::uint64_t>(total))) {
      result = system_code(ECANCELED);
      break;
    }
  }
  return end_transfer(*this, fd, result);
}

}  // namespace nelvo::fs
