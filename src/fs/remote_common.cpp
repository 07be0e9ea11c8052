// What the remote adapters share: the registry's maker, the listing-name
// rule, server addresses, the trust settings and the host-key question.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "core/dispatcher.h"
#include "core/thread.h"
#include "core/url.h"
#include "fs/fs.h"
#include "fs/remote.h"
#include "fs/registry.h"
#include "fs/remote_internal.h"
#include "fs/seams.h"
#include "platform/registry.h"

namespace nelvo::fs {

namespace {

// Guards g_confirm. It is held only while the callback is checked, copied or replaced, not while
// the callback runs.
std::mutex g_confirm_lock;
HostKeyConfirm g_confirm;

}  // namespace

// The range check comes before the cast, so an unknown number never reaches the switch.
// Out-of-range types and the five device kinds all end as a tfs_remote_adapter, so the result is
// never null.
AdapterPtr make_location_adapter(int type, tfs* owner, const LocationRow& row) {
  if (type < 0 || type >= kLocationTypeCount) return std::make_shared<tfs_remote_adapter>(owner, row);
  switch (static_cast<LocationKind>(type)) {
    case LocationKind::ftp: return std::make_shared<tfs_ftp_adapter>(owner, row);
    case LocationKind::webdav: return std::make_shared<tfs_dav_adapter>(owner, row);
    case LocationKind::sftp: return std::make_shared<tfs_sftp_adapter>(owner, row);
    case LocationKind::amazon_s3: case LocationKind::azure: case LocationKind::box: case LocationKind::dropbox:
    case LocationKind::edi: case LocationKind::google_drive: case LocationKind::icloud: case LocationKind::one_drive:
    case LocationKind::ssh: case LocationKind::yandex:
      return std::make_shared<tfs_placeholder_adapter>(type, owner, row);
    case LocationKind::win: case LocationKind::mac: case LocationKind::lin: case LocationKind::ios:
    case LocationKind::android:
      break;
  }
  return std::make_shared<tfs_remote_adapter>(owner, row);
}

bool is_listable_name(const WideString& name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  // The length 2 is given explicitly because the second forbidden character is NUL; without it the
  // view would stop after "/".
  return name.find_first_of(std::u16string_view(u"/\0", 2)) == WideString::npos;
}

ServerAddress server_address(const WideString& uri, const WideString& scheme, std::uint16_t row_port,
                             std::uint16_t default_port) {
  ByteString text = wide_to_utf8(uri);
  const ByteString s = wide_to_utf8(scheme);
  if (!s.empty() && text.rfind(s, 0) == 0) text.erase(0, s.size());
  ByteString host = core::turl::host_of(text);
  std::uint16_t port = 0;
  // "[v6]:port", "host:port": a port written in the uri.
  const auto close = host.find(']');
  const auto colon = host.rfind(':');
  // Only a lone colon is read as a port separator here. An unbracketed IPv6 address such as
  // "fe80::1" has several colons and no "]", so it matches neither branch and stays whole.
  if (colon != ByteString::npos && (close == ByteString::npos || colon > close) &&
      host.find(':') == colon) {
    const ByteString digits = host.substr(colon + 1);
    unsigned long value = 0;
    // At most five digits keeps std::stoul from overflowing and throwing. "70000" passes this test
    // but fails the range test below, so port stays 0 and the default can apply.
    bool ok = !digits.empty() && digits.size() <= 5;
    for (char c : digits) ok = ok && c >= '0' && c <= '9';
    if (ok) value = std::stoul(digits);
    if (ok && value >= 1 && value <= 65535) port = static_cast<std::uint16_t>(value);
    host.erase(colon);
  } else if (close != ByteString::npos && colon != ByteString::npos && colon > close) {
    host.erase(colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  ServerAddress a;
  a.host = host;
  // The row's port wins over one written in the uri, and the default comes last: "host:2121" gives
  // 2121 with row_port 0, but 990 with row_port 990.
  a.port = row_port != 0 ? row_port : (port != 0 ? port : default_port);
  return a;
}

void set_host_key_confirm(HostKeyConfirm confirm) {
  std::lock_guard lock(g_confirm_lock);
  g_confirm = std::move(confirm);
}

bool seams::host_key_confirm_filled() {
  std::lock_guard lock(g_confirm_lock);
  return static_cast<bool>(g_confirm);
}

namespace remote {

std::string extra_ca_file() {
  auto store = platform::RegistryStore::open(platform::Hive::local_machine);
  if (!store) return {};
  auto value = store->value(u"Software\\Nelvo\\Setup", u"ExtraCAFile");
  if (!value || !*value || (*value)->kind != platform::ValueKind::string) return {};
  return wide_to_utf8((*value)->text);
}

bool enter_listed_folder(const tfs_nelvo_adapter& adapter, const WideString& folder, WideString& expanded) {
  tfs* owner = adapter.owner;
  const auto rows = owner && owner->location_source ? owner->location_source() : profile_location_rows();
  // Null rows count as not listed; the function then returns false with `expanded` and the owner's
  // last location untouched.
  const bool listed = rows && std::any_of(rows->begin(), rows->end(),
                                          [&](const LocationRow& r) { return r.location_id == adapter.location_id; });
  if (!listed) return false;
  adapter.expand_path(folder, expanded);
  if (owner) owner->set_last_location(expanded);
  return true;
}

std::string known_hosts_file(const tfs* owner) {
  tfs* files = owner != nullptr ? const_cast<tfs*>(owner) : g_fs;
  if (files == nullptr) return {};
  const WideString root = files->data_folder();
  if (root.empty()) return {};
  // No separator is added, so root has to end with one for the file to lie inside that folder.
  return wide_to_utf8(root) + "known_hosts";
}

bool confirm_host_key(const std::string& host, const std::string& fingerprint) {
  HostKeyConfirm confirm;
  {
    std::lock_guard lock(g_confirm_lock);
    // The callback is copied so that it runs without the lock; a callback that calls
    // set_host_key_confirm would otherwise deadlock on the non-recursive mutex.
    confirm = g_confirm;
  }
  if (!confirm) return false;
  bool accepted = false;
  auto ask = [&] { accepted = confirm(utf8_to_wide(host), utf8_to_wide(fingerprint)); };
  if (core::dispatcher().is_main_thread()) {
    ask();
  } else if (!core::Thread::Synchronize(ask)) {
    return false;
  }
  return accepted;
}

int open_download_target(const WideString& local, std::int64_t& from) {
  const std::string path = wide_to_utf8(local);
  if (from > 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    // Resuming needs a regular file with at least `from` bytes. With from = 1000, a 1500-byte file
    // is cut to 1000 and writing continues there; an 800-byte file falls through, is emptied, and
    // `from` becomes 0. Callers must therefore read `from` again before asking for data.
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= from && ::ftruncate(fd, from) == 0 &&
        ::lseek(fd, from, SEEK_SET) == from) {
      return fd;
    }
    if (fd >= 0) ::close(fd);
  }
  from = 0;
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. Mode 0600
  // applies only to a newly created file.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
}

int open_upload_source(const WideString& local, std::int64_t& size) {
  const int fd = ::open(wide_to_utf8(local).c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // Type and size are taken from the open descriptor, so they describe the file that will be read
  // even if the path is replaced meanwhile. On failure `size` is left unchanged; on success the
  // caller must close the descriptor.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  size = st.st_size;
  return fd;
}

std::string upload_partial_name(const std::string& target) {
  const std::size_t slash = target.find_last_of('/');
  // For "/in/a.txt" the slash is at 3 and the name starts at 4, so "/in/" is kept and only "a.txt"
  // is turned into a partial name.
  const std::size_t at = slash == std::string::npos ? 0 : slash + 1;
  return target.substr(0, at) + partial_name(std::string_view(target).substr(at));
}

bool Progress::report(std::uint64_t done, std::uint64_t total) {
  // Without an operation nothing can be cancelled, so the transfer is told to go on.
  if (process == nullptr) return true;
  return process->ReportProgress(static_cast<std::int64_t>(done), static_cast<std::int64_t>(total));
}

}  // namespace remote

}  // namespace nelvo::fs
