#include "sql/database.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/bytes.h"
#include "platform/locked_file.h"
#include "sql/query.h"
#include "sql/engine.h"
#include "sql/table.h"
#include "vfs/disk_database_data.h"
#include "vfs/disk_page_manager.h"
#include "vfs/local_session.h"
#include "sql/vfs_dataset.h"

namespace nelvo::sql {

namespace {
TVFSEngineSessionServices& services() {
  static TVFSEngineSessionServices s;
  return s;
}

void wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A failure's text without the "; UID error: " and code an engine error
// ends in (the error that reports it carries a code of its own).
std::string failure_text(const std::exception& e) {
  std::string text = e.what();
  if (dynamic_cast<const EVFSException*>(&e))
    if (const auto at = text.rfind("; UID error: "); at != std::string::npos) text.erase(at);
  return text;
}

// Holds the session lock (starting the session) for one scope.
struct SessionLockScope {
  TVFSSession* session;
  explicit SessionLockScope(TVFSSession* s) : session(s) {
    if (session) session->Lock();
  }
  ~SessionLockScope() {
    if (session) session->Unlock();
  }
};

// A restructure a crash cut short is settled by the first connection that
// has the file to itself: while another connection is open, what looks cut
// short may be a restructure still running there.
void settle_restructures_when_alone(TVFSDatabase& database) {
  auto* local = dynamic_cast<vfs::TVFSLocalSession*>(database.EngineSession());
  auto* disk = local ? dynamic_cast<vfs::TVFSDiskDatabaseData*>(local->DatabaseData()) : nullptr;
  if (!disk || database.DatabaseName().empty()) return;
  try {
    TStringList names;
    database.GetTableNames(names);
    if (std::none_of(names.begin(), names.end(), [](const std::string& n) { return n.rfind("OLD_", 0) == 0; }))
      return;
    if (!disk->HoldSoleUse(*local)) return;
    try {
      settle_restructures(database);
    } catch (...) {
    }
    disk->ReleaseSoleUse(*local);
  } catch (...) {
    // The tables stay as they are for the next connection; the file opens.
  }
}
// The log of the repair an open runs by itself, beside the file (the one
// of the last such repair). Written as well as it can be: the open's
// answer does not depend on it.
void keep_repair_log(const std::string& file_name, const std::string& log, const std::string& failure) {
  std::string text = "Repair of '" + file_name + "' at its open: ";
  text += failure.empty() ? std::string("done") : "failed: " + failure;
  text += "\r\n" + log;
  const std::string name = file_name + TVFSDatabase::kRepairLogSuffix;
  auto file = platform::LockedFile::create_plain(name, platform::LockedFile::Plain::Truncate, 0600);
  if (!file) return;
  if (!(*file)->write_at(text.data(), text.size(), 0)) return;
  (void)(*file)->sync();
}
}  // namespace

void RegisterEngineSessionServices(TVFSEngineSessionServices s) { services() = std::move(s); }
const TVFSEngineSessionServices& EngineSessionServices() { return services(); }

double ReadDatabaseFormatVersion(const std::string& file_name) {
  // Read through the file layer, and a failed read is an error: taken as
  // version 0 it would send a current file through the conversion.
  auto opened = platform::LockedFile::open_plain(file_name);
  if (!opened)
    throw EDatabaseError(fmt::format("Cannot read the format of UID file '{}': {}", file_name, opened.error().message));
  unsigned char b[8];
  const auto n = (*opened)->read_at(b, sizeof b, 18);
  if (!n)
    throw EDatabaseError(fmt::format("Cannot read the format of UID file '{}': {}", file_name, n.error().message));
  if (*n != sizeof b) throw EDatabaseError(fmt::format("UID file '{}' is too short for its header", file_name));
  const auto bits = core::load_le<std::uint64_t>(b);
  double v = 0;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

TVFSDatabase::TVFSDatabase(TComponent* owner) : TComponent(owner) {
  auto* owner_session = dynamic_cast<TVFSSession*>(owner);
  m_session = owner_session ? owner_session : g_default_session;
  if (m_session) {
    m_session_name = m_session->SessionName();
    m_session->AddDatabase(this);
  }
}

TVFSDatabase::~TVFSDatabase() {
  m_destroying = true;
  try {
    Close();
  } catch (...) {
    // The connection goes whatever its engine session answers.
  }
  DataSets.clear();
  if (g_sessions && m_session) m_session->RemoveDatabase(this);
  MoveConnectionStamp();
  wipe_password();
}

void TVFSDatabase::wipe_password() { wipe(m_password); }

void TVFSDatabase::SetPassword(const std::string& password) {
  wipe(m_password);
  m_password = password;
}

void TVFSDatabase::CheckDatabaseName() const {
  if (m_database_name.empty() && !Temporary) throw EDatabaseError("UID name missing");
}

void TVFSDatabase::CheckActive() const {
  if (!m_engine_session) throw EDatabaseError("Cannot perform this operation on a closed UID");
}

void TVFSDatabase::CheckInactive() const {
  if (m_engine_session) throw EDatabaseError("Cannot perform this operation on an open UID");
}

void TVFSDatabase::SetDatabaseFileName(const std::string& name) {
  if (name == m_file_name) return;
  Close();
  m_file_name = name;
}

void TVFSDatabase::SetDatabaseName(const std::string& name) {
  if (name == m_database_name) return;
  CheckInactive();
  check_duplicate(name);
  m_database_name = name;
  MoveConnectionStamp();
}

void TVFSDatabase::SetKeepConnection(bool value) {
  m_keep_connection = value;
  if (!value && RefCount == 0) Close();
}

void TVFSDatabase::SetSessionName(const std::string& name) {
  CheckInactive();
  if (name == m_session_name) return;
  m_session_name = name;
  MoveConnectionStamp();
  if (!Destroying()) AttachToSession(false, false);
}

void TVFSDatabase::check_duplicate(const std::string& name) {
  if (name.empty() || !m_session) return;
  SessionLockScope scope(m_session);
  TVFSDatabase* other = m_session->FindDatabase(name);
  if (!other || other == this || (other->HandleShared && HandleShared)) return;
  if (!other->Temporary || other->RefCount > 0)
    throw EDatabaseError(fmt::format("Duplicate UID name '{}'", name));
  delete other;  // an idle on-demand connection yields its name
}

void TVFSDatabase::AttachToSession(bool raise, bool activate) {
  TVFSSession* found = nullptr;
  if (g_sessions) {
    found = raise ? &g_sessions->GetSession(m_session_name) : g_sessions->FindSession(m_session_name);
  }
  if (!found) return;
  if (found != m_session) {
    if (m_session) m_session->RemoveDatabase(this);
    m_session = found;
    found->AddDatabase(this);
    try {
      check_duplicate(m_database_name);
    } catch (...) {
      m_database_name.clear();
      MoveConnectionStamp();
      throw;
    }
  }
  if (activate) found->SetActive(true);
}

std::unique_ptr<TVFSBaseSession> TVFSDatabase::new_engine_session() const {
  const auto& s = services();
  std::unique_ptr<TVFSBaseSession> session = s.Create ? s.Create() : nullptr;
  if (!session) return nullptr;
  session->DatabaseName = m_database_name;
  session->DatabaseFileName = m_file_name;
  session->Password.Text = m_password;
  session->Password.Cipher = EncryptionAlgorithm;
  session->PageSize = PageSize;
  session->ExtentPageCount = ExtentPageCount;
  session->MaxConnections = MaxConnections;
  session->ReadOnly = ReadOnly;
  session->Exclusive = Exclusive;
  session->MultiUser = MultiUser;
  if (MultiUser && m_session) session->SessionName = m_session->SessionName();
  return session;
}

void TVFSDatabase::create_engine_session() {
  std::unique_ptr<TVFSBaseSession> session = new_engine_session();
  if (!session) return;
  m_own_session = std::move(session);
  m_engine_session = m_own_session.get();
  BorrowedSession = false;
}

void TVFSDatabase::free_engine_session() {
  if (m_own_session) {
    try {
      if (m_own_session->GetConnected()) m_own_session->SetConnected(false);
    } catch (...) {
      wipe(m_own_session->Password.Text);
      m_own_session.reset();
      m_engine_session = nullptr;
      throw;
    }
    wipe(m_own_session->Password.Text);
    m_own_session.reset();
  }
  m_engine_session = nullptr;
}

bool TVFSDatabase::do_password() {
  bool go_on = false;
  if (OnPassword) OnPassword(*this, go_on);
  return go_on;
}

void TVFSDatabase::Open() {
  if (m_engine_session) return;
  CheckDatabaseName();
  AttachToSession(true, true);
  if (HandleShared && m_session) {
    for (auto* other : m_session->Databases()) {
      if (other != this && other->m_engine_session && other->HandleShared &&
          SameName(other->m_database_name, m_database_name)) {
        m_engine_session = other->m_engine_session;
        BorrowedSession = true;
        MoveConnectionStamp();
        return;
      }
    }
  }
  SessionLockScope scope(m_session);
  for (;;) {
    try {
      if (!Temporary && !file_exists(m_file_name))
        throw EDatabaseError(fmt::format("UID file '{}' does not exist", m_file_name));
      create_engine_session();
      if (!m_engine_session) throw EDatabaseError("UID open error");
      m_engine_session->SetConnected(true);
      if (!SilentMode && m_engine_session->needs_format_check) {
        const double version = ReadDatabaseFormatVersion(m_file_name);
        bool convert = false;
        if (version < 2.99) {
          convert = !InRepair;
        } else if (OnNeedRepair && !InRepair) {
          bool do_repair = false;
          OnNeedRepair(*this, do_repair);
          convert = do_repair;
        }
        if (convert) {
          free_engine_session();
          const bool was_in_repair = InRepair;
          InRepair = true;
          // The caller learns of the repair through its events; what it
          // left out stays in the log beside the file (and the original
          // with it, see RepairDatabase).
          std::string log;
          try {
            RepairDatabase(log);
          } catch (const std::exception& e) {
            // The code stays the one callers know; the user and support
            // learn why from the rest of the text.
            InRepair = was_in_repair;
            keep_repair_log(m_file_name, log, failure_text(e));
            Raise(20238, "Cannot convert UID to the new format. Please contact support. " + failure_text(e));
          } catch (...) {
            InRepair = was_in_repair;
            keep_repair_log(m_file_name, log, "unknown failure");
            Raise(20238, "Cannot convert UID to the new format. Please contact support.");
          }
          keep_repair_log(m_file_name, log, {});
          InRepair = was_in_repair;
          create_engine_session();
          if (!m_engine_session) throw EDatabaseError("UID open error");
          m_engine_session->SetConnected(true);
        }
      }
      break;
    } catch (const EVFSException& e) {
      const bool wrong_password = e.ErrorCode == 30445;
      try {
        free_engine_session();
      } catch (...) {
      }
      if (wrong_password && do_password()) continue;
      throw;
    } catch (...) {
      try {
        free_engine_session();
      } catch (...) {
      }
      throw;
    }
  }
  ReadOnly = m_engine_session->ReadOnly;
  EncryptionAlgorithm = static_cast<std::uint8_t>(m_engine_session->Password.Cipher);
  PageSize = m_engine_session->PageSize;
  ExtentPageCount = m_engine_session->ExtentPageCount;
  MaxConnections = m_engine_session->MaxConnections;
  MoveConnectionStamp();
  if (!ReadOnly && !Temporary && !InRepair) settle_restructures_when_alone(*this);
  if (m_session && m_session->OnDatabaseNotify) m_session->OnDatabaseNotify(0, this);
}

void TVFSDatabase::Close() {
  if (!m_engine_session) return;
  MoveConnectionStamp();
  if (m_session && m_session->OnDatabaseNotify) m_session->OnDatabaseNotify(1, this);
  // The last data set first; each leaves the list when its use ends.
  Closing = true;
  try {
    // Queries first: a prepared query's statement holds data sets of its own
    // that must not close under it.
    std::vector<TVFSDataSet*> closed;  // a query may stay for another reason
    for (bool again = true; again;) {
      again = false;
      for (TVFSDataSet* ds : DataSets)
        if (dynamic_cast<TVFSQuery*>(ds) && std::find(closed.begin(), closed.end(), ds) == closed.end()) {
          closed.push_back(ds);
          ds->CloseDataSet();
          again = true;
          break;
        }
    }
    while (!DataSets.empty()) {
      TVFSDataSet* ds = DataSets.back();
      ds->CloseDataSet();
      if (!DataSets.empty() && DataSets.back() == ds) DataSets.pop_back();  // still holding it for another reason
    }
  } catch (...) {
    Closing = false;
    throw;
  }
  Closing = false;
  if (BorrowedSession) {
    BorrowedSession = false;
    m_engine_session = nullptr;
  } else {
    // Connections that borrowed this engine session cannot keep it once it
    // is freed: they close first.
    if (m_session) {
      for (auto* other : std::vector<TVFSDatabase*>(m_session->Databases()))
        if (other != this && other->BorrowedSession && other->m_engine_session == m_engine_session) other->Close();
    }
    free_engine_session();
  }
  m_engine_session = nullptr;
  RefCount = 0;
  MoveConnectionStamp();
}

void TVFSDatabase::CreateDatabase() {
  CheckDatabaseName();
  AttachToSession(true, true);
  CheckInactive();
  SessionLockScope scope(m_session);
  std::unique_ptr<TVFSBaseSession> session = new_engine_session();
  if (!session) throw EDatabaseError("Cannot create UID");
  try {
    session->CreateDatabase();
  } catch (...) {
    wipe(session->Password.Text);
    throw;
  }
  try {
    if (session->GetConnected()) session->SetConnected(false);
  } catch (...) {
  }
  wipe(session->Password.Text);
}

void TVFSDatabase::DeleteDatabase() {
  CheckDatabaseName();
  AttachToSession(true, true);
  CheckInactive();
  // A delete that fails is reported: carrying on would leave the old file
  // where the caller believes there is none. A file that another connection
  // holds open, in this process or another, is not deleted either: its
  // holder would go on writing into a file nobody can open again. The probe
  // that finds it unheld keeps everybody out until the name is gone.
  auto probe = platform::LockedFile::open(m_file_name, platform::FileAccess::ReadWrite, platform::FileShare::None);
  if (!probe && probe.error().code == EBUSY)
    RaiseFmt(30533, "Cannot delete UID file '%s': %s", m_file_name, std::strerror(EBUSY));
  if (::unlink(m_file_name.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    RaiseFmt(30533, "Cannot delete UID file '%s': %s", m_file_name, std::strerror(err));
  }
}

namespace {

void copy_probe(const char* step) {
  if (g_table_probe) g_table_probe(step);
}

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

[[noreturn]] void raise_replace(const std::string& target, const platform::Error& error) {
  RaiseFmt(30532, "Cannot replace UID file '%s': %s", target, error.message);
}

// Keeps a copy of `target` under the first free name of target + suffix,
// target + suffix + ".2", ...: written under a ".part" name, synced, then
// named and the folder synced, so that the name, once there, holds the
// whole file. The name kept.
std::string keep_original(const std::string& target, const std::string& suffix) {
  std::string kept;
  for (int n = 1; n <= 1000 && kept.empty(); ++n) {
    const std::string name = target + suffix + (n == 1 ? std::string() : "." + std::to_string(n));
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0 && errno == ENOENT) kept = name;
  }
  if (kept.empty())
    RaiseFmt(30532, "Cannot replace UID file '%s': no free name to keep the original under ('%s')", target,
             target + suffix);
  const std::string part = target + suffix + ".part";
  auto fail = [&](const platform::Error& error) {
    (void)platform::remove_file(part);
    RaiseFmt(30532, "Cannot replace UID file '%s': keeping the original as '%s': %s", target, kept, error.message);
  };
  {
    auto from = platform::LockedFile::open_plain(target);
    if (!from) fail(from.error());
    auto to = platform::LockedFile::create_plain(part, platform::LockedFile::Plain::Truncate, 0600);
    if (!to) fail(to.error());
    std::vector<unsigned char> buffer(1 << 20);
    for (std::int64_t at = 0;;) {
      const auto n = (*from)->read_at(buffer.data(), buffer.size(), at);
      if (!n) fail(n.error());
      if (*n == 0) break;
      if (auto w = (*to)->write_at(buffer.data(), *n, at); !w) fail(w.error());
      at += static_cast<std::int64_t>(*n);
    }
    if (auto r = (*to)->sync(); !r) fail(r.error());
  }
  copy_probe("database:original-copied");
  if (auto r = platform::rename_file(part, kept); !r) fail(r.error());
  if (auto r = platform::sync_folder(folder_of(target)); !r)
    RaiseFmt(30532, "Cannot replace UID file '%s': keeping the original as '%s': %s", target, kept, r.error().message);
  copy_probe("database:original-kept");
  return kept;
}

// A copy file goes with its journal: a journal left by a killed copy must
// never be rolled into the next copy made under the same name.
void remove_file(const std::string& path) {
  (void)platform::remove_file(path);
  for (int slot = 0; slot < 2; ++slot) (void)platform::remove_file(vfs::JournalName(path, slot));
}

// The complete copy takes the original's name: synced first, renamed over
// it, then the folder synced, so that after a crash the name holds either
// the old file or the whole new one. Every step is checked: a copy that
// may not be on the disk never replaces the only good file (the original
// stays as it was; the next compaction or repair removes the copy).
void replace_with_copy(const std::string& copy, const std::string& target) {
  auto opened = platform::LockedFile::open_plain(copy);
  std::expected<void, platform::Error> synced;
  if (opened) synced = (*opened)->sync();
  else synced = std::unexpected(opened.error());
  opened = std::unexpected(platform::Error());
  if (!synced) raise_replace(target, synced.error());
  copy_probe("database:copy-synced");
  if (auto r = platform::rename_file(copy, target); !r) raise_replace(target, r.error());
  copy_probe("database:replaced");
  if (auto r = platform::sync_folder(folder_of(target)); !r) raise_replace(target, r.error());
}

}  // namespace

bool TVFSDatabase::CopyDatabaseTo(const std::string& dest_file_name, std::string& log, bool repair,
                                  const std::string& password, std::uint8_t encryption_algorithm,
                                  std::int32_t page_size, std::int32_t extent_page_count,
                                  std::int32_t max_connections, const TNotifyEvent& before,
                                  const TVFSProgressEvent& progress, const TNotifyEvent& after) {
  CheckDatabaseName();
  AttachToSession(true, true);
  CheckInactive();
  bool result = false;
  const bool exclusive = Exclusive;
  const bool silent = SilentMode;
  log.clear();
  if (repair) RepairRowsNotImported = 0;
  if (before) before(*this);
  auto dispatch = [&](void* sender, std::int32_t percent, bool& go_on) {
    if (progress) progress(sender, percent, go_on);
    else if (!SilentMode) go_on = true;
  };
  std::unique_ptr<TVFSDatabase> dest;
  bool loop_started = false;
  auto finish = [&] {
    if (loop_started) {
      try {
        if (m_engine_session) m_engine_session->SetFreeSpaceFlag(false);
      } catch (...) {
      }
      try {
        Close();
      } catch (...) {
      }
    }
    dest.reset();
    Exclusive = exclusive;
    SilentMode = silent;
    if (after) after(*this);
  };
  try {
    // Enough room on the destination's drive for a copy of the file.
    struct statvfs fs {};
    struct stat st {};
    if (::statvfs(folder_of(dest_file_name).c_str(), &fs) == 0 && ::stat(m_file_name.c_str(), &st) == 0 &&
        static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < static_cast<unsigned long long>(st.st_size))
      Raise(20303,
            "There is not enough free space on drive to perform required operation with the UID file.");
    dest = std::make_unique<TVFSDatabase>();
    dest->SetDatabaseFileName(dest_file_name);
    dest->SetDatabaseName(GenerateUniqueName("TempDatabase"));
    dest->SetSessionName(m_session_name);
    dest->SetPassword(password);
    dest->EncryptionAlgorithm = encryption_algorithm;
    dest->PageSize = page_size;
    dest->ExtentPageCount = extent_page_count;
    dest->MaxConnections = max_connections;
    bool made = true;
    try {
      dest->CreateDatabase();
      dest->Open();
    } catch (const std::exception& e) {
      const std::string text = EVFSException::FormatArgs("Create UID error: '%s'", {std::string(e.what())});
      log += text;
      if (!repair) Raise(30449, text);
      made = false;
    }
    if (made) {
      Exclusive = true;
      SilentMode = true;
      try {
        Open();
      } catch (...) {
        SilentMode = silent;
        throw;
      }
      SilentMode = silent;
      loop_started = true;
      m_engine_session->SetFreeSpaceFlag(true);
      bool go_on = true;
      // A copy is whole only with every table in it: a table list that
      // cannot be read fails the copy (a compaction or repair would put an
      // empty copy in the file's place, and lose every row without a line
      // in its log).
      TStringList names;
      copy_probe("database:listing-tables");
      try {
        m_engine_session->GetTableNames(names);
      } catch (const std::exception& e) {
        RaiseFmt(repair ? 20238 : 20199, "Cannot read the table list of UID '%s': %s", m_file_name,
                 failure_text(e));
      }
      const auto count = static_cast<std::int32_t>(names.size());
      for (std::int32_t i = 0; i < count && go_on; ++i) {
        const std::string& name = names[static_cast<std::size_t>(i)];
        try {
          TVFSTable table;
          table.SetSessionName(m_session_name);
          table.SetDatabaseName(m_database_name);
          table.SetTableName(name);
          if (repair) table.PrepareRepair();
          table.KeepRepeatedKeys = repair;
          table.Open();
          table.Close();
          table.OnCopyProgress = dispatch;
          try {
            table.CopyTable(name, log, go_on, dest_file_name, password, repair, false, true, i * 100 / count,
                            (i + 1) * 100 / count);
          } catch (...) {
            if (repair) RepairRowsNotImported += table.RowsNotCopied;
            throw;
          }
          if (repair) RepairRowsNotImported += table.RowsNotCopied;
        } catch (const std::exception& e) {
          const std::string text = EVFSException::FormatArgs("Problem occured while copying table '%s': '%s'",
                                                             {name, std::string(e.what())});
          log += text;
          if (!repair) Raise(20199, text);
        }
        copy_probe("database:table-copied");
      }
      if (go_on) {
        m_engine_session->SetFreeSpaceFlag(false);
        Close();
        loop_started = false;
        bool ignored = true;
        dispatch(this, 100, ignored);
        dest->Close();
        dest->TruncateDatabase();
        result = repair || log.empty();
      }
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return result;
}

bool TVFSDatabase::CompactDatabaseTo(const std::string& dest_file_name) {
  CheckDatabaseName();
  AttachToSession(true, true);
  CheckInactive();
  std::string log;
  bool result = false;
  try {
    Open();
    Close();
    result = CopyDatabaseTo(dest_file_name, log, false, m_password, EncryptionAlgorithm, PageSize, ExtentPageCount,
                            MaxConnections, BeforeCompact, OnCompactProgress, AfterCompact);
  } catch (...) {
    remove_file(dest_file_name);
    throw;
  }
  if (!result) {
    remove_file(dest_file_name);
    RaiseFmt(30456, "Operation %s failed: %s", "CompactDatabase", log);
  }
  return true;
}

bool TVFSDatabase::CompactDatabase() {
  const std::string copy = m_file_name + ".tmp";
  CheckInactive();
  remove_file(copy);  // what a killed compaction or repair left
  const bool result = CompactDatabaseTo(copy);
  if (result) {
    CheckInactive();
    replace_with_copy(copy, m_file_name);
  }
  return result;
}

bool TVFSDatabase::RepairDatabaseTo(const std::string& dest_file_name, std::string& log) {
  CheckDatabaseName();
  AttachToSession(true, true);
  CheckInactive();
  Open();
  Close();
  // The open rolled back every journal of this file and removed the stale
  // ones: a journal still there is one of a cut commit that could not be
  // copied back (another file's, torn, or unreadable). Then a page of the
  // file may be half written, and nothing tells it from a committed one: a
  // copy would keep it as if it were. The file stays as it is.
  if (vfs::JournalLeft(m_file_name)) {
    const std::string why = vfs::JournalRefusal(m_file_name);
    RaiseFmt(20238, "Cannot repair UID '%s': %s", m_file_name,
             why.empty() ? std::string("a cut commit's journal cannot be rolled back") : why);
  }
  return CopyDatabaseTo(dest_file_name, log, true, m_password, EncryptionAlgorithm, PageSize, ExtentPageCount,
                        MaxConnections, BeforeRepair, OnRepairProgress, AfterRepair);
}

void TVFSDatabase::RepairDatabase(std::string& log) {
  log.clear();
  RepairRowsNotImported = 0;
  RepairKeptFileName.clear();
  const std::string copy = m_file_name + ".tmp";
  CheckInactive();
  remove_file(copy);  // what a killed compaction or repair left
  (void)platform::remove_file(m_file_name + kRepairKeptSuffix + ".part");
  bool result = false;
  try {
    result = RepairDatabaseTo(copy, log);
  } catch (...) {
    remove_file(copy);
    throw;
  }
  if (!result) {
    if (log.empty()) log = "Unknown error";
    remove_file(copy);
    return;
  }
  CheckInactive();
  // Whatever the copy left out stays readable in the original.
  if (!log.empty()) {
    try {
      RepairKeptFileName = keep_original(m_file_name, kRepairKeptSuffix);
    } catch (...) {
      remove_file(copy);
      throw;
    }
    log += fmt::format("{} record(s) could not be imported. The original file is kept as '{}'.\r\n",
                       RepairRowsNotImported, RepairKeptFileName);
  }
  replace_with_copy(copy, m_file_name);
}

void TVFSDatabase::TruncateDatabase() {
  CheckDatabaseName();
  AttachToSession(true, true);
  CheckInactive();
  const bool exclusive = Exclusive;
  Open();
  try {
    if (services().TruncateDatabaseFile) services().TruncateDatabaseFile(*m_engine_session);
  } catch (...) {
    Close();
    Exclusive = exclusive;
    throw;
  }
  Close();
  Exclusive = exclusive;
}

std::int32_t TVFSDatabase::GetActiveSessionCount() {
  CheckDatabaseName();
  AttachToSession(true, true);
  CheckActive();
  return services().ActiveSessionCount ? services().ActiveSessionCount(*m_engine_session) : 0;
}

void TVFSDatabase::GetTableNames(TStringList& list) {
  const bool connected_here = !m_engine_session;
  try {
    if (connected_here) Open();
    if (m_engine_session) m_engine_session->GetTableNames(list);
  } catch (...) {
    // What was gathered stays; a failure is not reported.
  }
  if (connected_here) {
    try {
      Close();
    } catch (...) {
    }
  }
}

bool TVFSDatabase::TableExists(const std::string& table_name) {
  if (!m_engine_session) Open();
  return m_engine_session && m_engine_session->TableExists(table_name);
}

void TVFSDatabase::StartTransaction() {
  CheckActive();
  if (InTransaction()) throw EDatabaseError("UID is already within a transaction");
  m_engine_session->StartTransaction();
}

void TVFSDatabase::Commit(bool flush) {
  CheckActive();
  m_engine_session->Commit(flush);
}

void TVFSDatabase::Rollback() {
  CheckActive();
  m_engine_session->Rollback();
}

bool TVFSDatabase::InTransaction() const { return m_engine_session && m_engine_session->InTransaction; }

}  // namespace nelvo::sql
