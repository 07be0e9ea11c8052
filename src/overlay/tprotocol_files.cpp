// Remote file operations between the computers of one identity: serving a
// "kzar" request on the computer its address names, and matching a "razk"
// answer to the peer adapter that waits for it. Full access to this
// computer's files is the feature; it is reached only through commands that
// carry the identity's signature (checked before this file is entered), it is
// never served while the process runs as root, and each served operation is
// logged with its sub-command and path, never its data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/dispatcher.h"
#include "overlay/tprotocol.h"
#include "platform/positional_io.h"

namespace nelvo::overlay {

namespace {

// The quotes around a path go. An apostrophe stays, as the listing side
// keeps it: it is part of a name ("it's.txt"), and the path without it
// names another file.
ByteString unquoted(const ByteString& s) {
  ByteString out;
  for (char c : s)
    if (c != '"') out += c;
  return out;
}

bool starts_with_scheme(const ByteString& s) {
  static constexpr std::string_view kScheme = "kzar://";
  if (s.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kScheme[i]) return false;
  }
  return true;
}

// "kzar://" + 16-character location id + path: the POSIX path; the root
// address of a computer gives the empty path (its drives).
ByteString local_path(const ByteString& address) {
  const ByteString a = unquoted(address);
  if (!starts_with_scheme(a)) return a;
  if (a.size() <= 24) return {};
  ByteString rest = a.substr(23);
  if (rest.front() != '/') rest.insert(rest.begin(), '/');
  return rest;
}

ByteString last_component(const ByteString& name) {
  ByteString n = name;
  while (n.size() > 1 && (n.back() == '/' || n.back() == '\\')) n.pop_back();
  const auto cut = n.find_last_of("/\\");
  return cut == ByteString::npos ? n : n.substr(cut + 1);
}

}  // namespace

ByteString folder_entry_text(bool first, bool second, const ByteString& name, std::int64_t size) {
  return ByteString(first ? "1" : "0") + "|" + (second ? "1" : "0") + "|\"" + name + "\"|0|" +
         std::to_string(size) + "|0|";
}

void tprotocol::serve_file_request(TYOXNetworkSession* s, const ByteString& sub, FieldReader& r) {
  (void)s;
  const ByteString addressed = unquoted(r.rest());
  const ByteString id = m_store.local_location_id();
  if (!starts_with_scheme(addressed) || id.size() != 16 || addressed.compare(7, 16, id) != 0) return;
  if (running_as_root && running_as_root()) {
    write_log("refused a remote file operation: the process runs as root");
    return;
  }
  const ByteString head = "razk|" + own_session().AsText() + "|" + sub + "|";
  const ByteString local = m_store.local_uid();
  auto answer = [&](const ByteString& body) { send_signed(local, head + body); };
  auto flag = [](bool ok) { return ByteString(ok ? "true" : "false"); };
  auto logged = [&](const ByteString& path) { write_log("remote " + sub + " " + path); };

  if (sub == "dir") {
    const ByteString address = r.rest();
    const ByteString path = local_path(address);
    logged(path);
    ByteString entries;
    if (local_fs) {
      if (path.empty()) {
        // The drives: each mount point is a folder that is not a subfolder.
        if (local_fs->search(u"")) {
          for (const auto& rec : local_fs->search_results) {
            entries += folder_entry_text(true, false, wide_to_utf8(rec.path), 0);
          }
        }
      } else {
        fs::EntryList list;
        if (local_fs->list_entries(W(path), u"", list, false, {u"*.*"}, u"")) {
          for (const auto& e : list) {
            const bool folder = e->kind == fs::EntryKind::folder;
            const ByteString full = path + (path.back() == '/' ? "" : "/") + wide_to_utf8(e->name);
            const ByteString text = folder_entry_text(folder, folder, full, folder ? 0 : e->size);
            // The answer must fit one relayed message; the rest is cut.
            if (head.size() + address.size() + entries.size() + text.size() + 300 > kMaxText) break;
            entries += text;
          }
        }
      }
    }
    return answer(address + "|" + entries);
  }
  if (sub == "dl") {
    const ByteString address = r.next();
    const auto position = read_decimal(r.next());
    if (!position || *position < 0) return;
    const ByteString path = local_path(address);
    logged(path);
    struct stat st{};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::int64_t size = st.st_size;
    const std::int64_t left = std::max<std::int64_t>(0, size - *position);
    ByteString bytes(static_cast<std::size_t>(std::min<std::int64_t>(left, kDlChunk)), '\0');
    const std::size_t got =
        platform::read_full_at(fd, bytes.data(), bytes.size(), static_cast<std::uint64_t>(*position)).done;
    ::close(fd);
    bytes.resize(got);
    return answer(address + "|" + std::to_string(*position + std::int64_t(got)) + "|" + std::to_string(size) +
                  "|" + bytes);
  }
  if (sub == "ul") {
    const ByteString address = r.next();
    const auto position = read_decimal(r.next());
    const ByteString total = r.next();
    if (!position || *position < 0 || !read_decimal(total)) return;
    const ByteString& data = r.rest();
    const ByteString path = local_path(address);
    logged(path);
    if (path.empty()) return;
    // Opened without truncation: bytes past the written range stay.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::size_t put =
        platform::write_full_at(fd, data.data(), data.size(), static_cast<std::uint64_t>(*position)).done;
    ::close(fd);
    return answer(address + "|" + std::to_string(*position + std::int64_t(put)) + "|" + total);
  }
  if (sub == "de" || sub == "fe" || sub == "dd" || sub == "fd" || sub == "dm") {
    const ByteString address = r.rest();
    const ByteString path = local_path(address);
    logged(path);
    bool ok = false;
    if (local_fs && !path.empty()) {
      const WideString p = W(path);
      if (sub == "de") ok = local_fs->directory_exists(p);
      if (sub == "fe") ok = local_fs->file_exists(p);
      if (sub == "dd") ok = local_fs->remove_directory(p) == 0;
      if (sub == "fd") ok = local_fs->delete_file(p) == 0;
      if (sub == "dm") ok = local_fs->make_directory(p) == 0;
    }
    return answer(address + "|" + flag(ok));
  }
  if (sub == "dr" || sub == "fr") {
    // Both addresses share one pair of quotes; the whole text is the key.
    const ByteString key = r.rest();
    const ByteString old_address = r.next();
    const ByteString new_address = unquoted(r.rest());
    const ByteString from = local_path(old_address), to = local_path(new_address);
    logged(from + " -> " + to);
    bool ok = false;
    const bool here = starts_with_scheme(new_address) && new_address.compare(7, 16, id) == 0;
    if (local_fs && here && !from.empty() && !to.empty())
      ok = (sub == "dr" ? local_fs->rename_folder(W(from), W(to)) : local_fs->rename_file(W(from), W(to))) == 0;
    return answer(key + "|" + flag(ok));
  }
}

void tprotocol::match_file_answer(const ByteString& sub, FieldReader& r) {
  if (!peer_adapters) return;
  ByteString key;
  bool rename_flag = false;
  if (sub == "dr" || sub == "fr") {
    ByteString& rest = r.rest();
    for (const char* tail : {"|true", "|false"}) {
      const std::string_view t = tail;
      if (rest.size() >= t.size() && rest.compare(rest.size() - t.size(), t.size(), t) == 0) {
        key = rest.substr(0, rest.size() - t.size());
        rename_flag = t == "|true";
        rest.clear();
        break;
      }
    }
    if (key.empty()) return;
  } else {
    key = r.next();
  }
  const ByteString pending = sub + "|" + key;
  PeerAnswerFields* target = nullptr;
  for (auto* a : peer_adapters()) {
    if (a && std::find(a->pending.begin(), a->pending.end(), pending) != a->pending.end()) {
      target = a;
      break;
    }
  }
  if (!target) return;
  if (sub == "dir") {
    target->listing.clear();
    ByteString rest = r.rest();
    auto cut = [&] {
      const auto bar = rest.find('|');
      if (bar == ByteString::npos) return std::exchange(rest, {});
      ByteString f = rest.substr(0, bar);
      rest.erase(0, bar + 1);
      return f;
    };
    while (!rest.empty()) {
      fs::TAdvancedSearchRec rec;
      rec.is_folder = cut() == "1";
      cut();  // the second flag: a subfolder rather than a drive
      ByteString name = unquoted(cut());
      if (name.size() > 3) name = last_component(name);
      rec.path = W(name);
      rec.number = static_cast<std::int32_t>(leading_number(cut()));
      rec.size = leading_number(cut());
      rec.time = static_cast<std::uint32_t>(leading_number(cut()));
      target->listing.push_back(std::move(rec));
    }
    target->reply = true;
  } else if (sub == "dl") {
    target->position = leading_number(r.next());
    target->size = leading_number(r.next());
    target->data = r.rest();
  } else if (sub == "ul") {
    target->position = leading_number(r.next());
    target->size = leading_number(r.rest());
    target->data = r.rest();
  } else if (sub == "dr" || sub == "fr") {
    target->reply = rename_flag;
  } else {
    target->reply = r.rest() == "true";
  }
  std::erase(target->pending, pending);
}

// --- the peer adapters' requests ---------------------------------------------------

namespace {

// Runs `fn` with the hub's dispatcher on the main thread; nothing without one.
void with_protocol(const ProtocolRequestChannel::Source& source, const std::function<void(tprotocol&)>& fn) {
  core::dispatcher().send([&] {
    if (tprotocol* p = source ? source() : nullptr) fn(*p);
  });
}

}  // namespace

ByteString ProtocolRequestChannel::session_text() {
  ByteString text;
  with_protocol(m_protocol, [&](tprotocol& p) { text = p.own_session().AsText(); });
  return text;
}

ByteString ProtocolRequestChannel::own_alias() {
  // The own session's uids are the local uid, read afresh on every use.
  ByteString alias;
  with_protocol(m_protocol, [&](tprotocol& p) { alias = p.own_session().uid_a; });
  return alias;
}

void ProtocolRequestChannel::send(const ByteString& recipient, const ByteString& request) {
  with_protocol(m_protocol, [&](tprotocol& p) { p.send_signed(recipient, request); });
}

}  // namespace nelvo::overlay
