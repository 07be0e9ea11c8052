#include "fs/file_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "core/clock.h"
#include "core/util.h"
#include "crypto/random.h"
#include "fs/cache.h"
#include "fs/fs.h"
#include "fs/seams.h"
#include "platform/locked_file.h"

namespace nelvo::fs {

namespace {

using core::tutil;

std::atomic<std::uint32_t> g_next_id{1};

std::mutex g_start_lock;
std::vector<FileProcessRequest> g_requests;
FileProcessStarter g_starter;

constexpr std::uint32_t kOpenForReading = 32;  // no read or write bit: read access

bool has_trailing(const WideString& s, char16_t d) { return !s.empty() && s.back() == d; }

// folder + delimiter + name, without doubling the delimiter.
WideString join(const WideString& folder, const WideString& name, char16_t d) {
  if (folder.empty() || has_trailing(folder, d)) return folder + name;
  return folder + d + name;
}

WideString strip_trailing(WideString s) {
  while (s.size() > 1 && (s.back() == u'/' || s.back() == u'\\')) s.pop_back();
  return s;
}

WideString with_slashes(WideString s) {
  std::replace(s.begin(), s.end(), u'\\', u'/');
  return s;
}

bool starts_with_folder(const WideString& path, const WideString& folder, char16_t d) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == d;
}

WideString system_text(int code) { return utf8_to_wide(std::strerror(code)); }

constexpr char16_t kNoTransfersText[] = u"This location makes no transfers";

bool moves_bytes(TYOXProcessType op) {
  return op == TYOXProcessType::ptCopy || op == TYOXProcessType::ptMove || op == TYOXProcessType::ptDownload;
}

// A copy, move or download whose source is a location that moves no bytes:
// refused whole, before its folders are made or its files deleted.
bool refuses_transfer(TYOXProcessType op, const tfs_nelvo_adapter* source) {
  if (!moves_bytes(op)) return false;
  return source != nullptr && dynamic_cast<const tfs*>(source) == nullptr && !source->makes_transfers();
}

// A path written as a location's address: a scheme ("sftp", "kzar" ...)
// and "://". Such a path never names a place on this computer.
bool is_address(const WideString& path) {
  const auto at = path.find(u"://");
  if (at == WideString::npos || at == 0) return false;
  auto letter = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
  if (!letter(path[0])) return false;
  for (std::size_t i = 1; i < at; ++i) {
    const char16_t c = path[i];
    if (!letter(c) && !(c >= u'0' && c <= u'9') && c != u'+' && c != u'-' && c != u'.') return false;
  }
  return true;
}

WideString no_location_text(const WideString& destination) {
  return u"No location is defined for <b>" + destination + u"</b>";
}

// The destination side of refuses_transfer: a copy, move or download to a
// location that moves no bytes, or to an address that no location names (it
// would land on this computer's disk under a folder named after the
// scheme), is refused whole, before anything is scanned, made or deleted.
// The reason, or nothing when the destination takes the operation.
WideString refuses_destination(TYOXProcessType op, const WideString& root) {
  if (!moves_bytes(op) || root.empty()) return {};
  const AdapterPtr dst = g_fs != nullptr ? g_fs->adapter_for_path(root) : nullptr;
  if (dst == nullptr) return is_address(root) ? no_location_text(root) : WideString();
  return dst->makes_transfers() ? WideString() : WideString(kNoTransfersText);
}

// An upload that found no session at the location (and could not open one)
// offers Try again, as a download from it does: a server that is down is no
// target to overwrite.
std::uint8_t upload_kind(int code) { return code == kNotActive ? kSourceError : kTargetError; }

}  // namespace

std::string partial_name(std::string_view name, std::string_view tag) {
  // The longest name a Linux file system or an SFTP/FTP server on one holds.
  constexpr std::size_t kNameMax = 255;
  const std::string suffix = (tag.empty() ? std::string() : "." + std::string(tag)) + ".part";
  if (1 + name.size() + suffix.size() <= kNameMax) return "." + std::string(name) + suffix;
  // Too long to wrap: a prefix of the name, cut between two characters, and
  // a hash of the whole name keep it hidden, distinct for each name, and the
  // same on every try (a resumed download finds its partial file again).
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const unsigned char c : name) hash = (hash ^ c) * 0x100000001b3ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  const std::string tail = std::string("~") + hex + suffix;
  std::size_t keep = kNameMax - 1 - tail.size();
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return "." + std::string(name.substr(0, keep)) + tail;
}

// ---- Starting ---------------------------------------------------------------------

void StartFileProcess(void* transfer_window, TYOXProcessType kind, const std::vector<TAdapterFileInfo>& items,
                      std::int64_t size, int last_index, const WideString& destination) {
  FileProcessStarter starter;
  {
    std::lock_guard lock(g_start_lock);
    g_requests.push_back({transfer_window, kind, items, destination});
    starter = g_starter;
  }
  if (starter) starter(transfer_window, kind, items, size, last_index, destination);
}

void set_file_process_starter(FileProcessStarter starter) {
  std::lock_guard lock(g_start_lock);
  g_starter = std::move(starter);
}

bool seams::file_process_starter_filled() {
  std::lock_guard lock(g_start_lock);
  return static_cast<bool>(g_starter);
}

std::vector<FileProcessRequest> started_file_processes() {
  std::lock_guard lock(g_start_lock);
  return g_requests;
}

void clear_started_file_processes() {
  std::lock_guard lock(g_start_lock);
  g_requests.clear();
}

// ---- The object -----------------------------------------------------------------------

TFileProcess::TFileProcess(FileProcessHost* host, TYOXProcessType operation, std::vector<TAdapterFileInfo> items)
    : m_host(host), m_id(g_next_id.fetch_add(1)), m_items(std::move(items)) {
  m_shared.operation = operation;
  m_shared.item_count = static_cast<std::int64_t>(m_items.size());
  m_work = m_shared;
}

TFileProcess::~TFileProcess() {
  Terminate();
  WaitFor();
  CloseStreams();
}

TAdapterFileInfo TFileProcess::ItemAt(std::int64_t index) const {
  std::lock_guard lock(m_items_lock);
  if (index < 0 || index >= static_cast<std::int64_t>(m_items.size())) return {};
  return m_items[static_cast<std::size_t>(index)];
}

std::int64_t TFileProcess::ItemCount() const {
  std::lock_guard lock(m_items_lock);
  return static_cast<std::int64_t>(m_items.size());
}

void TFileProcess::SetTransferred(std::int64_t index, std::int64_t bytes) {
  std::lock_guard lock(m_items_lock);
  if (index >= 0 && index < static_cast<std::int64_t>(m_items.size())) {
    m_items[static_cast<std::size_t>(index)].transferred = bytes;
  }
}

void TFileProcess::EndTransfer(std::int64_t index, const WideString& error) {
  std::lock_guard lock(m_items_lock);
  if (index >= 0 && index < static_cast<std::int64_t>(m_items.size())) m_ended[index] = error;
}

void TFileProcess::ChooseTryAgain() {
  m_shared.paused = false;
  ++m_shared.choice_serial;
}

void TFileProcess::ChooseSkip() {
  // The failed item counts as done; the next pass takes the one after it.
  const TAdapterFileInfo item = ItemAt(m_shared.index + 1);
  m_shared.index += 1;
  if (!item.is_folder) m_shared.done += std::max<std::int64_t>(0, item.size - m_shared.previous_offset);
  m_shared.offset = 0;
  m_shared.previous_offset = 0;
  m_shared.paused = false;
  ++m_shared.choice_serial;
}

void TFileProcess::ChooseOverwrite() {
  m_shared.overwrite_index = m_shared.index + 1;
  m_shared.paused = false;
  ++m_shared.choice_serial;
}

void TFileProcess::Cancel() {
  m_shared.cancelled = true;
  Terminate();
}

// ---- Helpers ----------------------------------------------------------------------------

void TFileProcess::RandomText(int length, WideString& text) {
  while (static_cast<int>(text.size()) < length) {
    const auto n = crypto::random_between(0, static_cast<int>(kKeyAlphabet.size()) - 1);
    if (!n) return;  // no random source: the text stays short and the caller refuses it
    text.push_back(kKeyAlphabet[static_cast<std::size_t>(*n)]);
  }
}

ByteString TFileProcess::NewChunkKey() {
  static constexpr char kHex[] = "0123456789abcdef";
  ByteString key;
  for (int i = 0; i < 32; ++i) {
    const auto n = crypto::random_between(0, 15);
    if (!n) return {};
    key.push_back(kHex[*n]);
  }
  return key;
}

WideString TFileProcess::ObfuscatedName() {
  const ByteString guid = wide_to_utf8(tutil::new_guid_text(true));
  return utf8_to_wide(tutil::base64_no_slash(tutil::sha1_bytes(guid))) + kEncryptedSuffix;
}

void TFileProcess::ParentFolder(const WideString& path, WideString& folder) {
  folder = path.empty() ? WideString() : tutil::extract_file_path(path.substr(0, path.size() - 1));
}

bool TFileProcess::IsSafeName(const WideString& name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  return name.find_first_of(std::u16string_view(u"/\\\0", 3)) == WideString::npos;
}

bool TFileProcess::IsLocal(const tfs_nelvo_adapter* adapter) const {
  return adapter != nullptr && dynamic_cast<const tfs*>(adapter) != nullptr;
}

tfs_nelvo_adapter* TFileProcess::DestinationAdapter(const WideString& path) {
  if (g_fs == nullptr) return nullptr;
  if (AdapterPtr a = g_fs->adapter_for_path(path)) {
    // The registry may drop it on a refresh; the operation keeps it alive.
    static thread_local std::vector<AdapterPtr> kept;
    if (std::find(kept.begin(), kept.end(), a) == kept.end()) kept.push_back(a);
    return a.get();
  }
  // An address that no location names (its location went meanwhile) is
  // never a path on this computer.
  if (is_address(path)) return nullptr;
  return g_fs;
}

WideString TFileProcess::CachePath(const WideString& name) const {
  return tcache().cache_file_path(tutil::extract_file_name(name), tutil::extract_file_ext(name));
}

bool TFileProcess::DestinationPath(const WideString& base, const WideString& path, WideString& out,
                                   char16_t delimiter) {
  out.clear();
  if (path.size() < base.size() || path.compare(0, base.size(), base) != 0) return false;
  WideString rel = path.substr(base.size());
  // Every component below the base must be a plain name, so the result stays
  // inside the destination root whatever a listing handed in.
  std::vector<WideString> parts(1);
  for (char16_t c : rel) {
    if (c == delimiter) {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty() && i > 0 && i + 1 == parts.size()) continue;  // a folder's trailing delimiter
    if (parts[i].empty() || parts[i] == u"." || parts[i] == u".." || parts[i].find(u'\0') != WideString::npos) {
      return false;
    }
  }
  const WideString& root = m_work.destination_root;
  // Every location here names its folders with "/" (this computer, FTP,
  // SFTP, WebDAV, peers); only a root written with "\\" (a peer's drive
  // path) keeps that delimiter for what goes below it.
  const auto last = root.find_last_of(u"/\\");
  const char16_t d = last != WideString::npos && root[last] == u'\\' ? u'\\' : u'/';
  if (d != delimiter) std::replace(rel.begin(), rel.end(), delimiter, d);
  while (!rel.empty() && rel.front() == d) rel.erase(0, 1);
  out = root + rel;
  for (std::size_t i = 0; i < m_renamed_from.size(); ++i) {
    const WideString& from = m_renamed_from[i];
    if (out == from || starts_with_folder(out, from, d)) {
      out = m_renamed_to[i] + out.substr(from.size());
      break;
    }
  }
  return true;
}

// ---- Shared state ------------------------------------------------------------------------

void TFileProcess::LoadShared() { m_work = m_shared; }

void TFileProcess::StoreShared() {
  const WideString root = m_shared.destination_root;
  const bool paused = m_shared.paused;
  const bool cancelled = m_shared.cancelled;
  if (m_shared.choice_serial != m_work.choice_serial) {
    // A choice came in while the worker finished the failed pass: the
    // worker made no step since, so the choice's fields stand.
    const FileProcessState chosen = m_shared;
    m_shared = m_work;
    m_shared.index = chosen.index;
    m_shared.offset = chosen.offset;
    m_shared.previous_offset = chosen.previous_offset;
    m_shared.done = chosen.done;
    m_shared.overwrite_index = chosen.overwrite_index;
    m_shared.choice_serial = chosen.choice_serial;
  } else {
    m_shared = m_work;
  }
  m_shared.destination_root = root;
  m_shared.paused = paused;
  m_shared.cancelled = cancelled || m_work.cancelled;
  if (m_host) m_host->Published(*this);
}

bool TFileProcess::CheckResult(std::uint8_t kind, int code, const WideString& text) {
  if (code == 0) return true;
  // A cancelled operation ends; what stopped because of the cancel is no
  // error to choose about.
  if (m_work.cancelled || Terminated()) return false;
  m_work.error_kind = kind;
  m_work.index -= 1;  // the same item is taken again after the choice
  Synchronize([&] { ShowError(text); });
  m_work.error_kind = 0;
  return false;
}

void TFileProcess::ShowError(const WideString& text) {
  StoreShared();
  if (m_host) {
    m_host->ShowErrorTile(*this, m_work.error_kind, text);
  } else {
    ChooseSkip();  // nobody to ask: the item is passed over
  }
  LoadShared();
}

namespace {
thread_local TFileProcess* t_running = nullptr;
}

TFileProcess* TFileProcess::Running() { return t_running; }

namespace {
// The bytes a transfer moves between two publications of its progress: the
// first bytes of each transfer are published at once (a pause or cancel
// from the tile takes hold there), the rest every so many bytes, and the
// pass that ends the transfer publishes where it ended. Each publication is
// a trip to the main thread: one per file of a folder of small files, not
// one per block.
constexpr std::int64_t kPublishBytes = std::int64_t{256} << 10;
}  // namespace

bool TFileProcess::ReportProgress(std::int64_t position, std::int64_t size) {
  // A transfer started again reports from its start.
  if (position < m_published_position) m_published_position = -1;
  m_work.remote_position = position;
  m_work.remote_size = size;
  if (m_work.cancelled || Terminated()) return false;
  SyncProgress();
  // A cancel reaches this thread through its terminate flag between
  // publications; a pause waits for the next one.
  const bool due = position > 0 && (m_published_position < 0 || position - m_published_position >= kPublishBytes);
  if (!due) return true;
  m_published_position = position;
  bool paused = false;
  bool cancelled = false;
  Synchronize([&] {
    StoreShared();
    paused = m_shared.paused;
    cancelled = m_shared.cancelled;
  });
  while (paused && !cancelled && !Terminated()) {
    core::sleep_ms(10);
    Synchronize([&] {
      paused = m_shared.paused;
      cancelled = m_shared.cancelled;
    });
  }
  return !cancelled && !Terminated();
}

void TFileProcess::SyncProgress() {
  // The scan counted each file's listed size into the total once. A
  // transfer reports its real size (many times, and 0 while unknown): the
  // total follows the real size, so it ends at exactly the bytes moved.
  if (HasCurrent() && !Current().is_folder && m_work.remote_size > 0 && Current().size != m_work.remote_size) {
    std::lock_guard lock(m_items_lock);
    m_work.total += m_work.remote_size - Current().size;
    Current().size = m_work.remote_size;
  }
  m_work.offset = m_work.remote_position;
  if (m_work.offset > m_work.previous_offset) m_work.done += m_work.offset - m_work.previous_offset;
  // The offset stays at the position reached: the pass that ends the
  // transfer counts only what no report counted yet.
  m_work.previous_offset = std::max(m_work.previous_offset, m_work.offset);
}

void TFileProcess::ForgetPartialTransfer() {
  // The bytes a failed transfer reported are not there: they leave the done
  // count, and the item starts again from its first byte.
  m_work.done = std::max<std::int64_t>(0, m_work.done - m_work.previous_offset);
  m_work.offset = 0;
  m_work.previous_offset = 0;
}

void TFileProcess::Raise(const std::function<void()>& fn) { Synchronize(fn); }

void TFileProcess::Finish() {
  m_renamed_from.clear();
  m_renamed_to.clear();
  const auto op = m_shared.operation;
  if ((op == TYOXProcessType::ptShare || op == TYOXProcessType::ptReceive) && Session && uid::g_uid) {
    uid::g_uid->send_to_contact(wide_to_utf8(m_shared.contact), "share|" + Session->AsText() + "|cancel|true");
  }
  if (m_host) m_host->Finished(*this);
}

// ---- The pass loop ------------------------------------------------------------------------

void TFileProcess::Execute() {
  t_running = this;
  bool loaded = false;
  while (!Terminated()) {
    // The publication that ends a pass also loads the next one: one trip
    // to the main thread per pass.
    if (!loaded) Synchronize([this] { LoadShared(); });
    loaded = false;
    if (m_work.cancelled) {
      Terminate();
      break;
    }
    if (m_work.paused) {
      core::sleep_ms(10);
      continue;
    }
    if (!m_work.scanning && m_work.index + 1 >= static_cast<std::int64_t>(m_items.size())) break;
    m_work.index += 1;
    m_published_position = -1;
    // The download the partial file belongs to was skipped: nothing takes
    // its bytes up again.
    if (!m_resume_partial.empty() && m_work.index != m_resume_item) DropPartialDownload();
    const std::int64_t stepped = m_work.index;
    m_work.current = stepped;
    if (m_work.scanning) {
      ScanStep();
    } else {
      switch (m_work.operation) {
        case TYOXProcessType::ptCopy: CopyStep(false); break;
        case TYOXProcessType::ptMove: CopyStep(true); break;
        case TYOXProcessType::ptDelete: DeleteStep(); break;
        case TYOXProcessType::ptEncrypt: EncryptStep(); break;
        case TYOXProcessType::ptDecrypt: DecryptStep(); break;
        case TYOXProcessType::ptDownload: DownloadStep(); break;
        case TYOXProcessType::ptShare:
        case TYOXProcessType::ptReceive: ShareStep(); break;
      }
    }
    if (!Terminated() && !m_work.cancelled && !m_work.scanning && stepped >= 0 &&
        stepped < static_cast<std::int64_t>(m_items.size())) {
      const TAdapterFileInfo& item = m_items[static_cast<std::size_t>(stepped)];
      if (m_work.offset > m_work.previous_offset) m_work.done += m_work.offset - m_work.previous_offset;
      m_work.previous_offset = m_work.offset;
      if (!item.is_folder && m_work.offset >= item.size) {
        m_work.offset = 0;
        m_work.previous_offset = 0;
      }
    }
    Synchronize([this] {
      StoreShared();
      LoadShared();
    });
    loaded = true;
  }
  // Cancelled or stopped inside a local copy, or after a failed download:
  // the partial file goes.
  RemovePartialTarget();
  DropPartialDownload();
  CloseStreams();
  Synchronize([this] { Finish(); });
}

void TFileProcess::CloseStreams() {
  if (m_source) m_source_adapter->close(m_source);
  if (m_target) m_target_adapter->close(m_target);
  m_source = nullptr;
  m_target = nullptr;
}

void TFileProcess::DropPartialDownload() {
  if (m_resume_partial.empty()) return;
  // Only the file this operation's download wrote its bytes to.
  (void)platform::remove_file(std::filesystem::path(wide_to_utf8(m_resume_partial)));
  m_resume_partial.clear();
}

void TFileProcess::RemovePartialTarget() {
  if (m_target) m_target_adapter->close(m_target);
  m_target = nullptr;
  if (!m_target_path.empty()) ::unlink(wide_to_utf8(m_target_path).c_str());
  m_target_path.clear();
  m_final_path.clear();
}

// ---- Scan ---------------------------------------------------------------------------------

bool TFileProcess::DestinationAccepted() {
  if (m_destination_checked) return true;
  if (m_destination_refused && m_work.index > 0) {
    // The refusal was skipped: nothing of the operation may be done.
    m_work.scanning = false;
    m_work.index = static_cast<std::int64_t>(m_items.size());
    m_work.total = 0;
    m_work.done = 0;
    m_work.offset = 0;
    m_work.previous_offset = 0;
    return false;
  }
  const WideString refusal = refuses_destination(m_work.operation, m_work.destination_root);
  if (refusal.empty()) {
    m_destination_checked = true;
    m_destination_refused = false;
    return true;
  }
  // Asked once for the whole operation, on its first item: Try again asks
  // again, Skip ends the operation.
  m_destination_refused = true;
  CheckResult(kSourceError, kNotActive, refusal);
  return false;
}

void TFileProcess::ScanStep() {
  if (!DestinationAccepted()) return;
  std::int64_t count = static_cast<std::int64_t>(m_items.size());
  if (m_work.index < count) {
    TAdapterFileInfo& item = m_items[static_cast<std::size_t>(m_work.index)];
    if (item.invalid_name || item.adapter == nullptr || refuses_transfer(m_work.operation, item.adapter)) {
      // Refused when its turn comes.
    } else if (RefusesMoveOntoItself(item)) {
      // Neither listed nor counted: the move passes it over.
    } else if (m_work.operation != TYOXProcessType::ptReceive && item.adapter->directory_exists(item.path)) {
      // A received item's path is the sender's name, not a place here: it
      // is never looked up on this computer.
      {
        std::lock_guard lock(m_items_lock);
        item.is_folder = true;
        item.counted = false;
      }
      ExpandFolder(m_work.index);
    } else if (item.counted) {
      for (;;) {
        TAdapterFileInfo& c = m_items[static_cast<std::size_t>(m_work.index)];
        c.is_folder = false;
        m_work.total += c.size;
        m_work.counted_files += 1;
        if (m_work.index + 1 >= static_cast<std::int64_t>(m_items.size()) ||
            !m_items[static_cast<std::size_t>(m_work.index + 1)].counted ||
            m_items[static_cast<std::size_t>(m_work.index + 1)].is_folder) {
          break;
        }
        m_work.index += 1;
      }
    } else if (m_work.operation != TYOXProcessType::ptReceive &&
               (item.adapter->file_exists(item.path) || m_work.operation == TYOXProcessType::ptShare)) {
      CountFile(m_work.index);
    }
  }
  count = static_cast<std::int64_t>(m_items.size());
  m_work.item_count = count;
  if (m_work.index + 1 >= count) {
    m_work.scanning = false;
    m_work.offset = 0;
    m_work.previous_offset = 0;
    const auto op = m_work.operation;
    if (op == TYOXProcessType::ptDelete || op == TYOXProcessType::ptDecrypt || op == TYOXProcessType::ptMove) {
      ReverseItems();
    }
    m_work.index = -1;
    m_work.done = 0;
  }
}

void TFileProcess::ExpandFolder(std::int64_t index) {
  const TAdapterFileInfo folder = m_items[static_cast<std::size_t>(index)];
  tfs_nelvo_adapter& adapter = *folder.adapter;
  const char16_t d = adapter.delimiter();
  std::vector<TAdapterFileInfo> found;
  auto add = [&](const WideString& name, bool is_folder, std::int64_t size) {
    TAdapterFileInfo e;
    e.is_folder = is_folder;
    e.counted = !is_folder;
    e.path = join(folder.path, name, d);
    e.folder = folder.folder;
    e.size = size;
    e.parent = index;
    e.adapter = folder.adapter;
    e.invalid_name = !IsSafeName(name);
    found.push_back(std::move(e));
  };
  if (IsLocal(&adapter)) {
    // The local search leaves subfolders out; its entry listing has them.
    EntryList entries;
    adapter.list_entries(folder.path, {}, entries, false, {u"*.*"}, {});
    for (const auto& e : entries) {
      const bool is_folder = e->kind == EntryKind::folder;
      add(e->name, is_folder, is_folder ? 0 : e->size);
    }
  } else {
    adapter.search_results.clear();
    adapter.search(folder.path);
    const WideString prefix = has_trailing(folder.path, d) ? folder.path : folder.path + d;
    for (const TAdvancedSearchRec& r : adapter.search_results) {
      if (r.is_listed_folder) continue;
      WideString name = r.path;
      if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) name = name.substr(prefix.size());
      if (r.is_folder && has_trailing(name, d) && name.size() > 1) name.pop_back();
      add(name, r.is_folder, r.size);
    }
  }
  std::lock_guard lock(m_items_lock);
  for (auto& e : found) m_items.push_back(std::move(e));
}

void TFileProcess::CountFile(std::int64_t index) {
  TAdapterFileInfo& item = m_items[static_cast<std::size_t>(index)];
  TElFSEntryInformation info;
  std::int64_t size = m_work.remote_size;
  if (item.adapter->get_entry_info(item.path, info) == 0) size = info.size;
  std::lock_guard lock(m_items_lock);
  item.is_folder = false;
  item.counted = true;
  item.size = size;
  m_work.total += size;
  m_work.counted_files += 1;
}

void TFileProcess::ReverseItems() {
  std::lock_guard lock(m_items_lock);
  std::reverse(m_items.begin(), m_items.end());
}

// ---- Copy and move ------------------------------------------------------------------------

void TFileProcess::PickFreeName(TAdapterFileInfo& item) {
  WideString dest;
  if (!DestinationPath(item.folder, item.path, dest, item.adapter->delimiter())) return;
  tfs_nelvo_adapter* dst = DestinationAdapter(dest);
  if (dst == nullptr) return;
  const WideString plain = strip_trailing(dest);
  auto exists = [&](const WideString& p) { return item.is_folder ? dst->directory_exists(p) : dst->file_exists(p); };
  if (!exists(plain)) return;
  if (!item.is_folder) {
    WideString parent;
    ParentFolder(plain, parent);
    const WideString bare = strip_trailing(parent);
    for (const WideString& from : m_renamed_from) {
      if (from == parent || from == bare) return;
    }
  }
  const WideString folder = tutil::extract_file_path(plain);
  const WideString name = tutil::extract_file_name(plain);
  const WideString ext = tutil::extract_file_ext(name);
  const WideString stem = name.substr(0, name.size() - ext.size());
  for (int n = 1;; ++n) {
    const WideString candidate = folder + stem + u" (" + utf8_to_wide(std::to_string(n)) + u")" + ext;
    if (!exists(candidate)) {
      m_renamed_from.push_back(plain);
      m_renamed_to.push_back(candidate);
      return;
    }
  }
}

bool TFileProcess::SamePlace(const tfs_nelvo_adapter* adapter, const WideString& path,
                             const tfs_nelvo_adapter* other_adapter, const WideString& other) {
  if (adapter == nullptr || other_adapter == nullptr) return false;
  const bool local = dynamic_cast<const tfs*>(adapter) != nullptr && dynamic_cast<const tfs*>(other_adapter) != nullptr;
  // One location may have had its adapter made again meanwhile.
  if (!local && adapter != other_adapter &&
      (adapter->location_id.empty() || adapter->location_id != other_adapter->location_id)) {
    return false;
  }
  WideString a, b;
  adapter->expand_path(strip_trailing(path), a);
  adapter->expand_path(strip_trailing(other), b);
  a = strip_trailing(a);
  b = strip_trailing(b);
  // This computer's names differ by case; a location's may not (its
  // adapter says), and a place named both ways counts as one.
  if (local) return a == b;
  return adapter->compare_paths(a, b) == 0;
}

bool TFileProcess::RefusesMoveOntoItself(TAdapterFileInfo& item) {
  if (m_work.operation != TYOXProcessType::ptMove || item.parent >= 0) return false;
  if (m_refused_paths.count(item.path) > 0) return true;
  WideString dest;
  if (!DestinationPath(item.folder, item.path, dest, item.adapter->delimiter())) return false;
  if (!SamePlace(item.adapter, item.path, DestinationAdapter(dest), dest)) return false;
  // Moved onto itself, its bytes would be copied over themselves and then
  // deleted as the source: nothing of it is touched.
  m_refused_paths.insert(item.path);
  CheckResult(kSkipOnly, kAlreadyExists, u"Cannot move \"" + strip_trailing(item.path) + u"\" onto itself");
  return true;
}

bool TFileProcess::InSkippedFolder(const WideString& dest, char16_t delimiter) const {
  const WideString plain = strip_trailing(dest);
  for (const auto& [folder, index] : m_unmade_folders) {
    if (index == m_work.index) continue;  // the step that failed is tried again
    if (plain == folder || starts_with_folder(plain, folder, delimiter)) return true;
  }
  return false;
}

void TFileProcess::FolderFailed(tfs_nelvo_adapter& dst, const WideString& folder, int code, bool tried_to_make) {
  const WideString failed_text = dst.last_error_text();
  std::uint8_t kind = upload_kind(code);
  WideString text = failed_text;
  WideString blocking = strip_trailing(folder);
  if (code != kNotActive) {
    // The server's own words ("Failure", "Not a directory.") do not say
    // which folder is in the way: the nearest one that is no folder there
    // does, a file standing in its place or a folder that is missing.
    // Nothing but another try can help then.
    const WideString top = strip_trailing(dst.uri);
    WideString at = blocking;
    // A look that could not be had (the server went meanwhile) is no "no":
    // the failure is then told as it came, with Try again.
    dst.last_error.clear();
    auto asked = [&](bool answer) {
      if (dst.last_error.empty()) return answer;
      text = dst.last_error;
      kind = kSourceError;
      blocking = strip_trailing(folder);
      return true;
    };
    for (int depth = 0; depth < 256 && at.size() > top.size() && starts_with_folder(at, top, dst.delimiter());
         ++depth) {
      const bool first = depth == 0;
      if (!first && (m_known_folders.count(at) > 0 || asked(dst.directory_exists(at)))) break;
      if (asked(dst.file_exists(at))) {
        if (!dst.last_error.empty()) break;
        text = u"The destination \"" + at + u"\" is a file, not a folder";
        kind = kSourceError;
        blocking = at;
        break;
      }
      if (!first || !tried_to_make) {
        text = u"The folder \"" + at + u"\" does not exist";
        kind = kSourceError;
        blocking = at;
      }
      const WideString up = strip_trailing(tutil::extract_file_path(at));
      if (up.size() >= at.size()) break;
      at = up;
    }
    if (text.empty()) text = error_text(code);
  }
  // Once this step is passed over, nothing below the folder is tried: one
  // question for the folder, not one for each of its files.
  std::erase_if(m_unmade_folders, [&](const auto& u) { return u.second == m_work.index; });
  m_unmade_folders.emplace_back(blocking, m_work.index);
  if (m_work.overwrite_index == m_work.index) {
    // Overwrite cannot make a folder: the step is passed over, never tried
    // again as it was.
    m_work.overwrite_index = -1;
    return;
  }
  CheckResult(kind, code, text);
}

bool TFileProcess::MakeFolder(tfs_nelvo_adapter& dst, const WideString& folder) {
  const WideString plain = strip_trailing(folder);
  int code = dst.make_directory(folder);
  // A folder that stood already (a server that answers a make of an
  // existing folder with an error): joined, but it was not made here.
  const WideString make_text = dst.last_error;
  if (code != 0 && code != kNotActive && dst.directory_exists(folder)) {
    m_known_folders.insert(plain);
    return true;
  }
  if (code != 0) {
    dst.last_error = make_text;
    FolderFailed(dst, folder, code, true);
    return false;
  }
  m_made_folders.insert(plain);
  m_known_folders.insert(plain);
  std::erase_if(m_unmade_folders, [&](const auto& u) { return u.second == m_work.index; });
  return true;
}

bool TFileProcess::MakeParentFolders(tfs_nelvo_adapter& dst, const WideString& target) {
  // A move takes a folder's files before the folder itself (its items run
  // deepest first), so a file's folder may not stand yet when it arrives.
  const WideString base = strip_trailing(m_work.destination_root);
  std::vector<WideString> missing;
  WideString parent = strip_trailing(tutil::extract_file_path(target));
  while (parent.size() > base.size() && parent.starts_with(base) && m_known_folders.count(parent) == 0) {
    if (dst.directory_exists(parent)) {
      m_known_folders.insert(parent);
      break;
    }
    missing.push_back(parent);
    const WideString up = strip_trailing(tutil::extract_file_path(parent));
    if (up.size() >= parent.size()) break;
    parent = up;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!MakeFolder(dst, *it)) return false;
  }
  return true;
}

void TFileProcess::CopyStep(bool move) {
  TAdapterFileInfo& item = Current();
  if (item.invalid_name || item.adapter == nullptr) {
    CheckResult(kSkipOnly, -1, u"Invalid file name");
    return;
  }
  if (refuses_transfer(m_work.operation, item.adapter)) {
    CheckResult(kSourceError, kNotActive, kNoTransfersText);
    return;
  }
  // A move onto itself the scan refused: passed over, nothing touched.
  if (item.parent < 0 && m_refused_paths.count(item.path) > 0) return;
  if (!move && m_work.offset == 0 && m_target == nullptr && item.parent < 0 &&
      SamePlace(item.adapter, item.folder, DestinationAdapter(m_work.destination_root), m_work.destination_root)) {
    PickFreeName(item);
  }
  WideString dest;
  if (!DestinationPath(item.folder, item.path, dest, item.adapter->delimiter())) {
    CheckResult(kSkipOnly, -1, u"Invalid file name");
    return;
  }
  tfs_nelvo_adapter* dst = DestinationAdapter(dest);
  if (dst == nullptr) {
    if (is_address(dest)) {
      CheckResult(kSourceError, kNotActive, no_location_text(m_work.destination_root));
    } else {
      CheckResult(kTargetError, -1, u"No file system");
    }
    return;
  }
  if (InSkippedFolder(dest, dst->delimiter())) {
    // Its folder could not be made and was skipped: the item is passed
    // over with it (a move keeps its source).
    if (!item.is_folder) m_work.offset = item.size;
    return;
  }
  if (item.is_folder) {
    const bool overwrite = m_work.overwrite_index == m_work.index;
    const WideString plain = strip_trailing(dest);
    // One look per folder: a folder counts as made by this operation only
    // when it was not there before, so that the files of a folder that
    // stood are each asked about.
    const bool made = m_made_folders.count(plain) > 0;
    const bool there = made || m_known_folders.count(plain) > 0 || dst->directory_exists(dest);
    if (there) {
      m_known_folders.insert(plain);
      if (!move && !made && !overwrite) {
        // As on this computer: Skip or Overwrite, and either way every file
        // that stands there already is asked about.
        CheckResult(kTargetError, kAlreadyExists, u"Path already exists");
        return;
      }
    } else if (!MakeFolder(*dst, dest)) {
      return;
    }
    if (overwrite) m_work.overwrite_index = -1;
    if (move) {
      CheckResult(kSourceError, item.adapter->remove_directory(item.path), item.adapter->last_error_text());
    }
    return;
  }
  if (IsLocal(item.adapter) && IsLocal(dst)) {
    LocalChunk(item, dest, move);
    return;
  }
  if (m_work.offset == 0) RemoteCopy(item, dest, dst, move);
}

bool TFileProcess::LocalChunk(TAdapterFileInfo& item, const WideString& target, bool move) {
  tfs_nelvo_adapter& src = *item.adapter;
  tfs_nelvo_adapter& dst = *g_fs;
  const std::int64_t offset = m_work.offset;
  if (offset == 0) {
    CloseStreams();
    m_target_path.clear();
    m_final_path.clear();
    const int code = src.open(item.path, kOpenForReading, m_source, smDenyWrite);
    if (!CheckResult(kSourceError, code, src.last_error_text())) return false;
    m_source_adapter = &src;
    if (move) {
      const WideString parent = tutil::extract_file_path(target);
      if (!parent.empty() && !dst.directory_exists(parent)) (void)dst.make_directory(parent);
      // Within one file system a move is a rename: nothing is copied and the
      // file is never in two places. Without Overwrite an existing target is
      // never replaced; across file systems (and on any other refusal) the
      // copy below runs and reports its own errors.
      const bool overwrite = m_work.overwrite_index == m_work.index;
      WideString from_full, to_full;
      src.expand_path(item.path, from_full);
      dst.expand_path(target, to_full);
      const std::string from = wide_to_utf8(from_full);
      const std::string to = wide_to_utf8(to_full);
      const int renamed = overwrite ? ::rename(from.c_str(), to.c_str())
                                    : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
      if (renamed == 0) {
        CloseStreams();
        if (overwrite) m_work.overwrite_index = -1;
        m_work.offset = item.size;
        return true;
      }
    }
    // The bytes go to a name of their own beside the target, which takes the
    // target's name only once the copy is whole: a cancelled, failed or
    // killed copy never leaves a short file under the final name, and on
    // Overwrite the old file stays until the new one is there.
    const bool overwrite = m_work.overwrite_index == m_work.index;
    if (!overwrite && dst.file_exists(target)) {
      CloseStreams();
      m_work.offset = 0;
      CheckResult(kTargetError, kAlreadyExists, u"File already exists");
      return false;
    }
    // A name no other copy uses, so a partial file left by a killed copy
    // never stands in the way.
    WideString suffix;
    RandomText(8, suffix);
    std::replace(suffix.begin(), suffix.end(), u'*', u'_');
    const std::string part_name = partial_name(wide_to_utf8(tutil::extract_file_name(target)), wide_to_utf8(suffix));
    const WideString path = tutil::extract_file_path(target) + utf8_to_wide(part_name);
    m_final_path = target;
    const int created = dst.open(path, fmCreate, m_target, smExclusive);
    if (created != 0) {
      CloseStreams();
      m_final_path.clear();
      m_work.offset = 0;
      CheckResult(kTargetError, created, dst.last_error_text());
      return false;
    }
    m_target_adapter = &dst;
    m_target_path = path;
    // Hints only: the source is read once from start to end, and the
    // target's blocks are reserved without changing its size.
    if (const auto* in = dynamic_cast<const tfs_file_stream*>(m_source)) {
      (void)::posix_fadvise(in->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    if (const auto* out = dynamic_cast<const tfs_file_stream*>(m_target); out && item.size > 0) {
      (void)::fallocate(out->fd(), FALLOC_FL_KEEP_SIZE, 0, item.size);
    }
  }
  const std::int64_t want = std::max<std::int64_t>(0, std::min(kChunkSize, item.size - offset));
  // Every count is checked: a short read or write stops the item, removes
  // what it wrote and never moves the offset past the bytes really there.
  std::int64_t copied = 0;
  int read_error = 0;
  int write_error = 0;
  bool short_read = false;
  const auto* in = dynamic_cast<const tfs_file_stream*>(m_source);
  const auto* out = dynamic_cast<const tfs_file_stream*>(m_target);
  bool fallback = in == nullptr || out == nullptr;
  // In the kernel where it can (copy_file_range); the chunk stays the unit.
  while (!fallback && copied < want) {
    loff_t from = offset + copied;
    loff_t to = offset + copied;
    const ssize_t n =
        ::copy_file_range(in->fd(), &from, out->fd(), &to, static_cast<std::size_t>(want - copied), 0);
    if (n > 0) {
      copied += n;
      continue;
    }
    if (n == 0) {
      short_read = true;
      break;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (copied == 0 && (err == EXDEV || err == ENOSYS || err == EINVAL || err == EOPNOTSUPP)) {
      fallback = true;
      break;
    }
    if (err == EFBIG || err == ENOSPC || err == EDQUOT || err == EROFS) {
      write_error = err;
    } else {
      read_error = err;
    }
    break;
  }
  if (fallback) {
    m_buffer.resize(static_cast<std::size_t>(want));
    std::span<std::uint8_t> buf(reinterpret_cast<std::uint8_t*>(m_buffer.data()), m_buffer.size());
    errno = 0;
    std::int32_t got = 0;
    if (want > 0 && src.seek(m_source, 0, offset) == offset) got = src.read(m_source, buf, 0, static_cast<std::int32_t>(want));
    if (got != want) {
      read_error = errno;
      short_read = read_error == 0;
    } else if (got > 0) {
      errno = 0;
      std::int32_t written = 0;
      if (dst.seek(m_target, 0, offset) == offset) {
        written = dst.write(m_target, std::span<const std::uint8_t>(buf.data(), buf.size()), 0, got);
      }
      copied = written;
      if (written != got) write_error = errno != 0 ? errno : EIO;
    }
  }
  if (read_error != 0 || short_read || write_error != 0) {
    RemovePartialTarget();
    CloseStreams();
    m_work.offset = 0;
    if (write_error != 0) {
      CheckResult(kTargetError, -1, system_text(write_error));
    } else {
      CheckResult(kSourceError, -1,
                  read_error != 0 ? system_text(read_error)
                                  : WideString(u"The file is shorter than when it was listed"));
    }
    return false;
  }
  m_work.offset = offset + copied;
  if (m_work.offset < item.size) {
    m_work.index -= 1;  // stays on the item
    return true;
  }
  // A move deletes its source next: the copy must be on the disk first.
  if (const auto* done = dynamic_cast<const tfs_file_stream*>(m_target); move && done && ::fsync(done->fd()) != 0) {
    const int err = errno;
    RemovePartialTarget();
    CloseStreams();
    m_work.offset = 0;
    CheckResult(kTargetError, -1, system_text(err));
    return false;
  }
  src.close(m_source);
  m_source = nullptr;
  m_work.offset = dst.get_size(m_target);
  dst.close(m_target);
  m_target = nullptr;
  if (!m_final_path.empty()) {
    // Without Overwrite a file that appeared under the name meanwhile is
    // never replaced.
    const bool overwrite = m_work.overwrite_index == m_work.index;
    const std::string from = wide_to_utf8(m_target_path);
    const std::string to = wide_to_utf8(m_final_path);
    int renamed = overwrite ? ::rename(from.c_str(), to.c_str())
                            : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && !overwrite && errno == EINVAL) {
      // A file system without the no-replace form: a hard link refuses an
      // existing name just the same.
      renamed = ::link(from.c_str(), to.c_str());
      if (renamed == 0) ::unlink(from.c_str());
    }
    if (renamed != 0) {
      const int err = errno;
      RemovePartialTarget();
      m_work.offset = 0;
      CheckResult(kTargetError, -1, system_text(err));
      return false;
    }
    if (overwrite) m_work.overwrite_index = -1;
  }
  m_target_path.clear();
  m_final_path.clear();
  if (move) return CheckResult(kSourceError, src.delete_file(item.path), src.last_error_text());
  return true;
}

WideString TFileProcess::PartialPath(const WideString& local) {
  return tutil::extract_file_path(local) + utf8_to_wide(partial_name(wide_to_utf8(tutil::extract_file_name(local))));
}

int TFileProcess::RemoteDownload(tfs_nelvo_adapter& adapter, const WideString& remote, const WideString& local) {
  // The bytes arrive under a name of their own beside the target, which
  // takes the file's name only once all of it is there: a cut or cancelled
  // transfer never leaves a short file under the final name. The partial
  // file stays under its own name.
  //
  // Tried again after a failure of this operation, the download continues
  // after the bytes the partial file holds, where the location can start
  // inside a file. A partial file of an earlier operation is not trusted:
  // the remote file may have changed since.
  const int tile = m_host ? m_host->ProcessIndex(*this) : -1;
  const WideString partial = PartialPath(local);
  std::int64_t from = 0;
  struct stat st {};
  if (m_resume_partial == partial && ::lstat(wide_to_utf8(partial).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    from = st.st_size;
  }
  m_resume_partial.clear();
  const int entry = static_cast<int>(m_work.index);
  const int code = from > 0 ? adapter.resume_download(remote, partial, from, tile, entry)
                            : adapter.download_file(remote, partial, tile, entry);
  if (code != 0) {
    m_resume_partial = partial;
    m_resume_item = m_work.index;
    return code;
  }
  if (::rename(wide_to_utf8(partial).c_str(), wide_to_utf8(local).c_str()) != 0) {
    const int err = errno;
    m_transfer_error = system_text(err);
    m_resume_partial = partial;
    m_resume_item = m_work.index;
    return kSystemError + err;
  }
  return 0;
}

int TFileProcess::RemoteUpload(tfs_nelvo_adapter& adapter, const WideString& local, const WideString& remote) {
  const int tile = m_host ? m_host->ProcessIndex(*this) : -1;
  return adapter.upload_file(local, with_slashes(remote), tile, static_cast<int>(m_work.index));
}

WideString TFileProcess::TransferError(const tfs_nelvo_adapter& adapter) {
  WideString text = m_transfer_error.empty() ? adapter.last_error_text() : m_transfer_error;
  m_transfer_error.clear();
  return text;
}

bool TFileProcess::CheckTransfer(std::uint8_t kind, int code, const tfs_nelvo_adapter& adapter) {
  if (code == 0) return true;
  ForgetPartialTransfer();
  return CheckResult(kind, code, TransferError(adapter));
}

void TFileProcess::RemoteCopy(TAdapterFileInfo& item, const WideString& target, tfs_nelvo_adapter* dst, bool move) {
  tfs_nelvo_adapter& src = *item.adapter;
  // As with a local copy, a file already under the target's name is replaced
  // only on Overwrite: the transfer's last rename would take its place.
  const bool overwrite = m_work.overwrite_index == m_work.index;
  if (move && !src.transfer_active && !MakeParentFolders(*dst, target)) return;
  // A folder this operation made held nothing when it was made: its files
  // need no asking of the location one by one.
  const WideString parent = strip_trailing(tutil::extract_file_path(target));
  const bool fresh = m_made_folders.count(parent) > 0;
  if (!overwrite && !src.transfer_active && !fresh && dst->file_exists(target)) {
    CheckResult(kTargetError, kAlreadyExists, u"File already exists");
    return;
  }
  // An upload that failed where its folder is no folder on the server:
  // that is the error, told once for the folder.
  auto upload_failed = [&](int code) {
    if (code == kNotActive || code == kSystemError + ECANCELED || m_work.cancelled || Terminated() ||
        m_known_folders.count(parent) > 0) {
      return false;
    }
    const WideString upload_text = dst->last_error;
    dst->last_error.clear();
    const bool folder_there = dst->directory_exists(parent);
    // The folder could not be looked at (the server went): the upload's own
    // failure is the answer.
    const bool unknown = !dst->last_error.empty();
    if (folder_there || unknown) {
      dst->last_error = upload_text;
      return false;
    }
    ForgetPartialTransfer();
    FolderFailed(*dst, parent, code, false);
    return true;
  };
  if (IsLocal(&src)) {
    const int code = RemoteUpload(*dst, item.path, target);
    if (code != 0 && upload_failed(code)) return;
    if (!CheckTransfer(upload_kind(code), code, *dst)) return;
  } else {
    if (src.transfer_active) {
      m_work.index -= 1;  // the adapter is busy: the item waits
      core::sleep_ms(10);
      return;
    }
    const bool local_target = IsLocal(dst);
    const WideString cached = local_target ? target : CachePath(item.path);
    if (!CheckTransfer(kSourceError, RemoteDownload(src, item.path, cached), src)) return;
    if (!local_target) {
      // Relayed: the cached copy takes the item's own name and goes up.
      const WideString named = tutil::extract_file_path(cached) + tutil::extract_file_name(item.path);
      if (named != cached) {
        ::unlink(wide_to_utf8(named).c_str());
        (void)g_fs->rename_file(cached, named);
      }
      const int code = RemoteUpload(*dst, named, target);
      ::unlink(wide_to_utf8(named).c_str());
      if (code != 0 && upload_failed(code)) return;
      if (!CheckTransfer(upload_kind(code), code, *dst)) return;
    }
  }
  if (overwrite) m_work.overwrite_index = -1;
  m_work.offset = item.size;
  if (move) CheckResult(kSourceError, src.delete_file(item.path), src.last_error_text());
}

// ---- Delete ---------------------------------------------------------------------------------

void TFileProcess::DeleteStep() {
  TAdapterFileInfo& item = Current();
  if (item.adapter == nullptr) return;
  const int code = item.is_folder ? item.adapter->remove_directory(item.path) : item.adapter->delete_file(item.path);
  if (!CheckResult(kSourceError, code, item.adapter->last_error_text())) return;
  if (!item.is_folder) m_work.offset += item.size;
  if (g_fs && g_fs->on_entry_deleted) {
    const WideString path = item.path;
    Raise([&] {
      if (g_fs && g_fs->on_entry_deleted) g_fs->on_entry_deleted(path);
    });
  }
}

// ---- Encrypt and decrypt ----------------------------------------------------------------------

void TFileProcess::ReplacePrefix(const WideString& from, const WideString& to, char16_t d) {
  std::lock_guard lock(m_items_lock);
  for (TAdapterFileInfo& e : m_items) {
    if (starts_with_folder(e.path, from, d)) e.path = to + e.path.substr(from.size());
  }
}

bool TFileProcess::RenameToObfuscated(TAdapterFileInfo& item, bool folder) {
  tfs_nelvo_adapter& a = *item.adapter;
  const WideString parent = tutil::extract_file_path(item.path);
  const int row = uid::g_uid->find_uri_entry(item.path);
  WideString original = item.path;
  WideString obfuscated;
  bool rename = true;
  m_uri = {};
  if (row < 0) {
    obfuscated = parent + ObfuscatedName();
  } else {
    uid::g_uid->uri_entry_at(row, m_uri);
    original = parent + m_uri.original;
    obfuscated = parent + m_uri.obfuscated;
    const bool there = folder ? a.directory_exists(obfuscated) : a.file_exists(obfuscated);
    rename = !there && item.path != obfuscated;
    // The obfuscated name is taken by something else: this entry keeps its name.
    if (!rename && item.path != obfuscated) return true;
  }
  m_uri.original = original;
  m_uri.obfuscated = obfuscated;
  // The row that gives the original name back is stored before the name
  // changes: a file renamed without it could never be named again.
  if (row < 0 && !uid::g_uid->add_uri_entry(m_uri)) {
    CheckResult(kSourceError, -1, u"Cannot rename \"" + item.path + u"\": the profile store cannot be written");
    return false;
  }
  if (rename && IsLocal(&a)) {
    const int code = folder ? a.rename_folder(item.path, obfuscated) : a.rename_file(item.path, obfuscated);
    if (!CheckResult(kSourceError, code, u"Cannot rename \"" + item.path + u"\"")) return false;
  }
  if (rename && !IsLocal(&a) && folder) {
    const int code = a.rename_folder(item.path, obfuscated);
    if (!CheckResult(kSourceError, code, u"Cannot rename \"" + item.path + u"\"")) return false;
  }
  {
    std::lock_guard lock(m_items_lock);
    item.path = obfuscated;
  }
  m_work.published_path = obfuscated;
  if (folder) ReplacePrefix(original, obfuscated, a.delimiter());
  if (folder && g_fs && g_fs->on_entry_renamed) {
    Raise([&] {
      if (g_fs->on_entry_renamed) g_fs->on_entry_renamed(original, obfuscated);
    });
  }
  return true;
}

bool TFileProcess::RenameToOriginal(TAdapterFileInfo& item, bool folder) {
  tfs_nelvo_adapter& a = *item.adapter;
  const int row = uid::g_uid->find_uri_entry(item.path);
  if (row < 0) return true;
  uid::g_uid->uri_entry_at(row, m_uri);
  const WideString parent = tutil::extract_file_path(item.path);
  const WideString original = parent + m_uri.original;
  const WideString obfuscated = item.path;
  if (original == obfuscated) return true;
  if (folder) {
    if (!a.directory_exists(original)) {
      if (!CheckResult(kSourceError, a.rename_folder(obfuscated, original), u"Cannot rename \"" + obfuscated + u"\"")) {
        return false;
      }
    }
  } else if (IsLocal(&a)) {
    if (!CheckResult(kSourceError, a.rename_file(obfuscated, original), u"Cannot rename \"" + obfuscated + u"\"")) {
      return false;
    }
  }
  {
    std::lock_guard lock(m_items_lock);
    item.path = original;
  }
  m_work.published_path = original;
  if (folder) {
    ReplacePrefix(obfuscated, original, a.delimiter());
    if (g_fs && g_fs->on_entry_renamed) {
      Raise([&] {
        if (g_fs->on_entry_renamed) g_fs->on_entry_renamed(original, obfuscated);
      });
    }
  }
  return true;
}

bool TFileProcess::CipherChunk(tfs_nelvo_adapter& a, TStream*& stream, const WideString& path, bool encrypt) {
  const std::int64_t size = Current().size;
  const std::int64_t position = m_work.offset;
  const std::int64_t want = std::min(kChunkSize * kCipherRun, size - position);
  ByteString run(static_cast<std::size_t>(want), '\0');
  std::span<std::uint8_t> buf(reinterpret_cast<std::uint8_t*>(run.data()), run.size());
  if (a.seek(stream, 0, position) != position || a.read(stream, buf, 0, static_cast<std::int32_t>(want)) != want) {
    CheckResult(kSourceError, -1, u"Cannot read \"" + path + u"\"");
    return false;
  }
  struct Chunk {
    std::int64_t at = 0;  // within the run
    ByteString bytes;
    ByteString digest;
    bool write = false;
  };
  std::vector<Chunk> chunks;
  std::vector<ByteString> digests;
  for (std::int64_t at = 0; at < want; at += kChunkSize) {
    Chunk c;
    c.at = at;
    c.bytes = run.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(std::min(kChunkSize, want - at)));
    c.digest = uid::tuid::chunk_digest(size, position + at, c.bytes);
    digests.push_back(c.digest);
    chunks.push_back(std::move(c));
  }
  uid::tuid& store = *uid::g_uid;
  // The rows are looked up and written under one hold of the store, so that
  // the positions found are still the rows written.
  auto guard = store.lock();
  std::vector<uid::TYOXCryptoRecord> found;
  const std::vector<int> rows = store.find_crypto_records(digests, found);
  std::vector<std::pair<int, uid::TYOXCryptoRecord>> records;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    Chunk& c = chunks[i];
    const bool have = rows[i] >= 0;
    uid::TYOXCryptoRecord& rec = found[i];
    const std::int64_t chunk_position = position + c.at;
    if (encrypt) {
      if (have && rec.encrypted && c.digest == rec.crypto) continue;  // already enciphered
      if (!have || !rec.encrypted) {
        rec = {};
        rec.key = NewChunkKey();
        if (rec.key.size() != 32) {
          guard.unlock();  // the error tile waits on the main thread, which may need the store
          CheckResult(kSourceError, -1, u"No random source for a key");
          return false;
        }
        rec.original = c.digest;
      }
      store.cipher.encrypt(utf8_to_wide(rec.key), c.bytes);
      rec.algorithm = kCryptoAlgorithm;
      rec.encrypted = true;
      rec.size = static_cast<std::int64_t>(c.bytes.size());
      rec.crypto = uid::tuid::chunk_digest(size, chunk_position, c.bytes);
      records.emplace_back(rows[i], rec);
      c.write = true;
    } else if (have && c.digest == rec.crypto && c.digest != rec.original) {
      store.cipher.decrypt(utf8_to_wide(rec.key), c.bytes);
      c.write = true;
    }
  }
  // Every key is stored (one commit, synced) before any enciphered byte reaches the
  // file: a chunk on disk is never enciphered with a key the profile lacks.
  // A failed commit leaves the file as it was.
  const bool stored = store.put_crypto_records(records);
  guard.unlock();
  if (!stored) {
    CheckResult(kSourceError, -1, u"Cannot store the keys for \"" + path + u"\"");
    return false;
  }
  for (const Chunk& c : chunks) {
    if (!c.write) continue;
    const std::int64_t at = position + c.at;
    const auto n = static_cast<std::int32_t>(c.bytes.size());
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    if (a.seek(stream, 0, at) != at || a.write(stream, bytes, 0, n) != n) {
      CheckResult(kSourceError, -1, u"Cannot write \"" + path + u"\"");
      return false;
    }
  }
  m_work.offset = position + want;
  return true;
}

bool TFileProcess::CanCipher(const TAdapterFileInfo& item) {
  if (item.adapter == nullptr || item.invalid_name) {
    CheckResult(kSkipOnly, -1, u"Invalid file name");
    return false;
  }
  if (uid::g_uid == nullptr || !uid::g_uid->profile_signed_in()) {
    // Without a profile the keys could not be kept: nothing is enciphered
    // or deciphered.
    CheckResult(kSourceError, -1, u"No profile is signed in");
    return false;
  }
  return true;
}

void TFileProcess::CipherLocalStep(TAdapterFileInfo& item, bool encrypt) {
  if (m_work.offset == 0 && m_source == nullptr) {
    if (!(encrypt ? RenameToObfuscated(item, false) : RenameToOriginal(item, false))) return;
    const int code = item.adapter->open(item.path, fmRead | fmWrite, m_source, smDenyWrite);
    if (!CheckResult(kSourceError, code, item.adapter->last_error_text())) return;
    m_source_adapter = item.adapter;
  }
  if (!CipherChunk(*item.adapter, m_source, item.path, encrypt)) {
    CloseStreams();
    m_work.offset = 0;
    return;
  }
  if (m_work.offset < item.size) {
    m_work.index -= 1;
    return;
  }
  m_work.offset = item.size;
  CloseStreams();
  if (g_fs && g_fs->on_entry_renamed) {
    const WideString o = encrypt ? m_uri.original : item.path, b = m_uri.obfuscated;
    Raise([&] {
      if (g_fs->on_entry_renamed) g_fs->on_entry_renamed(o, b);
    });
  }
}

bool TFileProcess::CipherCachedCopy(TStream* stream, const WideString& cached, std::int64_t size, bool encrypt) {
  bool ok = true;
  while (ok && m_work.offset < size) ok = CipherChunk(*g_fs, stream, cached, encrypt);
  g_fs->close(stream);
  if (!ok) {
    ::unlink(wide_to_utf8(cached).c_str());
    m_work.offset = 0;
  }
  return ok;
}

void TFileProcess::EncryptStep() {
  TAdapterFileInfo& item = Current();
  if (!CanCipher(item)) return;
  if (item.is_folder) {
    RenameToObfuscated(item, true);
    return;
  }
  if (item.size <= 0) return;  // an empty file is left alone
  if (IsLocal(item.adapter)) {
    CipherLocalStep(item, true);
    return;
  }
  // A remote file: fetched into the cache, enciphered there, sent up under
  // its obfuscated name; the remote original goes only once that arrived.
  tfs_nelvo_adapter& remote = *item.adapter;
  const WideString remote_original = item.path;
  const WideString cached = CachePath(item.path);
  if (!CheckTransfer(kSourceError, RemoteDownload(remote, item.path, cached), remote)) return;
  if (!RenameToObfuscated(item, false)) {
    ::unlink(wide_to_utf8(cached).c_str());
    return;
  }
  m_work.offset = 0;
  TStream* stream = nullptr;
  if (!CheckResult(kSourceError, g_fs->open(cached, fmRead | fmWrite, stream, smDenyWrite), g_fs->last_error_text())) {
    return;
  }
  if (!CipherCachedCopy(stream, cached, item.size, true)) return;
  WideString dest;
  if (m_work.destination_root.empty() || !DestinationPath(item.folder, item.path, dest, item.adapter->delimiter())) dest = item.path;
  const int code = RemoteUpload(remote, cached, dest);
  ::unlink(wide_to_utf8(cached).c_str());
  if (!CheckTransfer(upload_kind(code), code, remote)) return;
  m_work.offset = item.size;
  CheckResult(kSourceError, remote.delete_file(remote_original), remote.last_error_text());
}

void TFileProcess::DecryptStep() {
  TAdapterFileInfo& item = Current();
  if (!CanCipher(item)) return;
  if (item.is_folder) {
    RenameToOriginal(item, true);
    return;
  }
  if (item.size <= 0) return;
  if (IsLocal(item.adapter)) {
    CipherLocalStep(item, false);
    return;
  }
  // A remote file mirrors the remote encrypt: down into the cache, deciphered
  // there, up under its original name; the obfuscated file goes last.
  tfs_nelvo_adapter& remote = *item.adapter;
  const int row = uid::g_uid->find_uri_entry(item.path);
  if (row < 0) return;
  uid::g_uid->uri_entry_at(row, m_uri);
  const WideString obfuscated = item.path;
  const WideString original = tutil::extract_file_path(item.path) + m_uri.original;
  const WideString cached = CachePath(original);
  if (!CheckTransfer(kSourceError, RemoteDownload(remote, obfuscated, cached), remote)) return;
  TStream* stream = nullptr;
  if (!CheckResult(kSourceError, g_fs->open(cached, fmRead | fmWrite, stream, smDenyWrite), g_fs->last_error_text())) {
    return;
  }
  m_work.offset = 0;
  if (!CipherCachedCopy(stream, cached, item.size, false)) return;
  const int code = RemoteUpload(remote, cached, original);
  ::unlink(wide_to_utf8(cached).c_str());
  if (!CheckTransfer(upload_kind(code), code, remote)) return;
  {
    std::lock_guard lock(m_items_lock);
    item.path = original;
  }
  m_work.published_path = original;
  m_work.offset = item.size;
  CheckResult(kSourceError, remote.delete_file(obfuscated), remote.last_error_text());
}

// ---- Download, share and receive -----------------------------------------------------------------

void TFileProcess::DownloadStep() {
  TAdapterFileInfo& item = Current();
  if (item.adapter == nullptr || item.invalid_name) {
    CheckResult(kSkipOnly, -1, u"Invalid file name");
    return;
  }
  if (refuses_transfer(m_work.operation, item.adapter)) {
    CheckResult(kSourceError, kNotActive, kNoTransfersText);
    return;
  }
  if (item.is_folder) {
    WideString dest;
    if (!DestinationPath(item.folder, item.path, dest, item.adapter->delimiter())) {
      CheckResult(kSkipOnly, -1, u"Invalid file name");
      return;
    }
    tfs_nelvo_adapter* dst = DestinationAdapter(dest);
    if (dst && !dst->directory_exists(dest)) CheckResult(kTargetError, dst->make_directory(dest), dst->last_error_text());
    return;
  }
  if (IsLocal(item.adapter) || m_work.offset != 0) return;
  if (item.adapter->transfer_active) {
    m_work.index -= 1;
    core::sleep_ms(10);
    return;
  }
  try {
    m_work.download_path = CachePath(item.path);
    if (!CheckTransfer(kSourceError, RemoteDownload(*item.adapter, item.path, m_work.download_path), *item.adapter)) {
      return;
    }
    m_work.offset = item.size;
    if (uid::g_uid && uid::g_uid->profile_signed_in() && tutil::extract_file_ext(item.path) == kEncryptedSuffix) {
      const int row = uid::g_uid->find_uri_entry(item.path);
      if (row >= 0 && uid::g_uid->uri_entry_at(row, m_uri)) {
        ByteString plain;
        if (uid::g_uid->decrypt_file_to_stream(m_work.download_path, plain)) {
          const WideString readable = CachePath(m_uri.original);
          TStream* out = nullptr;
          ::unlink(wide_to_utf8(readable).c_str());
          if (g_fs->open(readable, fmCreate, out, smExclusive) == 0) {
            std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
            const bool whole = g_fs->write(out, bytes, 0, static_cast<std::int32_t>(plain.size())) ==
                               static_cast<std::int32_t>(plain.size());
            g_fs->close(out);
            if (whole) m_work.download_path = readable;
          }
        }
      }
    }
    if (!m_work.cancelled && g_fs && g_fs->on_download_ready) {
      const WideString path = m_work.download_path;
      Raise([&] {
        if (g_fs->on_download_ready) g_fs->on_download_ready(path);
      });
    }
  } catch (const std::exception&) {
    item.adapter->disconnect();
    Terminate();
  }
}

void TFileProcess::ShareStep() {
  TAdapterFileInfo& item = Current();
  if (item.is_folder) {
    if (m_work.operation != TYOXProcessType::ptReceive) return;
    WideString dest;
    if (!DestinationPath(item.folder, item.path, dest, item.adapter->delimiter())) {
      CheckResult(kSkipOnly, -1, u"Invalid file name");
      return;
    }
    struct stat st {};
    if (::stat(wide_to_utf8(dest).c_str(), &st) != 0 && g_fs) {
      CheckResult(kTargetError, g_fs->make_directory(dest), g_fs->last_error_text());
    }
    return;
  }
  std::int64_t transferred;
  std::optional<WideString> ended;
  {
    std::lock_guard lock(m_items_lock);
    transferred = item.transferred;
    if (auto it = m_ended.find(m_work.index); it != m_ended.end()) {
      ended = it->second;
      m_ended.erase(it);
    }
  }
  if (ended && !ended->empty()) {
    CheckResult(kTransferError, -1, *ended);
    return;
  }
  if (!ended && (transferred < item.size || item.size == 0)) {
    // The peer protocol moves the bytes; the item waits, and its bytes so
    // far count as done.
    m_work.offset = std::clamp<std::int64_t>(transferred, 0, item.size);
    m_work.index -= 1;
    core::sleep_ms(10);
    return;
  }
  m_work.offset = item.size;
}

}  // namespace nelvo::fs
