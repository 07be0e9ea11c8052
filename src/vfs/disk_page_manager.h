// TVFSDiskPageManager: the page store of a database file. It creates and
// opens the file (format and password checks), keeps the header, info block
// and reserved area in memory, reads and writes pages (their data areas
// encrypted and checksummed in an encrypted database), hands page numbers out
// and takes them back through the free-space maps, and serves the byte locks
// and object ids that processes sharing the file use.
//
// Commits are atomic. A commit takes the database lock and, before the file
// is touched, writes a rollback journal beside it (the file name +
// "-journal", or "-journal2" while the other name holds the journal of the
// commit before): the database signature, the header as it was (with its
// change counter, which names the commit the journal undoes),
// and the old image of every page the commit will overwrite (pages the
// committing session allocated itself need none). A page the commit frees
// changes only in its write counter (the dead mark): its record is that
// counter alone. Where two records name one page, the first holds what the
// page held before the commit. Then: commit state 1,
// frees and pages, commit state 2, and with flush the journal removed. A
// live committer holds the database lock from its first header write to its
// last, so whoever holds that lock and reads state 1 knows the committer
// died: it copies back the journal whose recorded counter is the header's,
// restores the old size and writes state 2 before anything else. A journal
// is known by what the two files hold (signature and change counter), never
// by the file's device and inode numbers, which change when the pair is
// copied or restored, or a volume is mounted again. Journals are only made,
// read and removed under the database lock.
//
// Durability: every commit syncs the journal (and its name in the folder)
// before it writes state 1, syncs state 1 before the first page, and syncs
// the pages before it writes state 2; so after a power cut the file holds
// the old state or the new one, never a mix. A rollback keeps the same
// order: the pages it copied back are synced before the state 2 that makes
// its journal stale, so a cut inside the rollback leaves the journal to be
// copied back again. Cutting pages off the end without a journal (a
// give-back, a session's rollback) makes the smaller count durable first.
// A journal goes only once the state 2 that makes it stale is on the disk:
// a disk may make a name's removal durable long before a page written
// earlier. With flush, state 2 is synced and the journal removed at once.
// Without, state 2 waits for the write-back and the journal stays: the next
// commit writes its own journal under the other name and removes the old
// one once its own state 1 is synced, and the last one goes at close or at
// the next open, after a sync of the file. So a commit without flush may be
// taken back by a power cut, but never leaves a file that needs repair.
//
// The header's change counter moves with every commit and every rollback of
// a dead one, and state 1 is in the header before any page changes. So a
// reader that finds state 2 and the counter it saw under its last lock knows
// nothing was committed since, and one that finds both unchanged after
// reading a page knows the page was read whole (the optimistic read).
//
// Lock order: callers hold the database data's lock; the database lock
// (reserved area + 4) is counted, so a commit may call the free-space maps,
// which take it again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/types.h"
#include "vfs/block_ciphers.h"
#include "vfs/database_file.h"
#include "vfs/file_format.h"
#include "vfs/free_space.h"
#include "vfs/page.h"
#include "vfs/table_pages_cache.h"

namespace nelvo::vfs {

struct TVFSPassword {
  ByteString Password;
  TVFSCryptoAlgorithm Algorithm = 0;
};

// Encrypt or decrypt a buffer in place with a database cipher; an id outside
// 0..7 leaves it unchanged. False when the cipher failed.
bool EncryptPageData(TVFSCryptoAlgorithm id, void* buffer, std::int32_t length, const TVFSPassword& password);
bool DecryptPageData(TVFSCryptoAlgorithm id, void* buffer, std::int32_t length, const TVFSPassword& password);

// The steps of a commit, in order, for the crash tests' probe.
enum class TVFSCommitPoint : std::uint8_t {
  JournalCreated,
  JournalRecordWritten,  // the header record, then each page image
  JournalSynced,
  StateOneWritten,
  FreesDone,
  PageWritten,
  PagesSynced,
  StateTwoWritten,
  JournalRemoving,
  JournalRemoved,
};
const char* CommitPointName(TVFSCommitPoint point);
// Test seam: called at every step of every commit in this process.
extern std::function<void(TVFSCommitPoint)> g_commit_probe;

// The journals beside a database file: slot 0 is "-journal", slot 1
// "-journal2" (a commit without flush leaves its journal until the next
// commit's own is safe).
std::string JournalName(const std::string& database_name, int slot = 0);
// Whether a journal of either slot stands beside the file.
bool JournalLeft(const std::string& database_name);
// Why no journal beside a file that a commit was cut in can be copied
// back, in words ("the journal '…' of its cut commit belongs to another
// database file", "… is damaged"); empty when the file is not in the
// middle of a commit, a journal fits it, or the file cannot be read.
std::string JournalRefusal(const std::string& database_name);

// Raised inside an optimistic read when a commit began since it started:
// what it read may be torn. Not an engine error: the read's frame catches it
// and reads again under the table's read lock.
struct TVFSStaleRead {};

class TVFSDiskPageManager final : public TVFSPageManager {
 public:
  TVFSDiskPageManager();
  ~TVFSDiskPageManager() override;

  void CreateDatabase(const std::string& name, const TVFSPassword& password, std::int16_t extent_size,
                      std::int32_t page_size);
  void OpenDatabase(const std::string& name, const TVFSPassword& password, bool& multi_user, bool exclusive,
                    bool& needs_repair, bool& read_only);
  void Close();
  static bool IsFileReadOnly(const std::string& name, bool& multi_user);

  void ReadHeader();
  void WriteHeader();
  void ReadInfoBlock();
  void WriteInfoBlock();
  void ReadReservedLength();
  void WriteReservedArea();
  const TVFSFileHeader& GetFileHeader() const { return m_header; }
  const TVFSInfoBlock& GetInfoBlock() const { return m_info; }
  const TVFSPassword& GetPassword() const { return m_password; }
  bool IsEncrypted() const { return m_header.Encrypted != 0; }
  bool IsOpen() const { return m_file.IsOpen(); }
  bool Exclusive() const { return m_exclusive; }
  bool ReadOnly() const { return m_file.IsOpen() && m_file.AccessMode() == 0; }
  std::int64_t Base() const { return m_base; }
  const std::string& FileName() const { return m_file.FileName(); }
  TVFSDatabaseFile& File() { return m_file; }
  TVFSDatabaseFreeSpaceManager* FreeSpace() { return m_free_space.get(); }

  std::int64_t GetPagePosition(std::int32_t page_no) const;  // 10471
  void ReadPageBytes(void* buffer, std::int32_t page_no, std::uint16_t count, std::uint16_t offset);
  void WritePageBytes(const void* buffer, std::int32_t page_no, std::uint16_t count, std::uint16_t offset);
  // The page lies wholly inside the file (a walk over links checks this
  // before it reads).
  bool IsPageInFile(std::int32_t page_no);
  std::int32_t ReadPageCounter(std::int32_t page_no);
  void WritePageCounter(std::int32_t page_no, std::int32_t value);
  std::int32_t AddPages(std::int32_t n);
  void RemovePages(std::int32_t n);
  void TruncateFile();

  std::int32_t GetPageCount() override;
  // Multi-user: a cached page whose write counter in the file moved is read
  // again (another process committed it); a page the file marks freed keeps
  // its content and takes that mark.
  void RefreshIfChanged(TVFSPage& page) override;
  // Multi-user: a cached page is current for a session when it was last
  // found current under the state its current table still has. Single
  // user: always, and nothing is stamped.
  bool IsPageCurrent(std::int32_t session, TVFSPage& page) override;
  void MarkPageCurrent(std::int32_t session, TVFSPage& page) override;
  TVFSDiskTablePagesCacheManager TablePagesCache;
  void InternalAllocatePage(TVFSPage& page) override;
  void InternalFreePage(std::int32_t page_no) override;
  bool InternalReadPage(TVFSPage& page) override;
  void InternalWritePage(TVFSPage& page) override;
  void FreePage(std::int32_t session, std::int32_t page_no) override;
  void RollbackSession(std::int32_t session) override;
  TVFSPage* GetPage(std::int32_t session, std::int32_t page_no, bool check, std::uint16_t type) override;
  void CommitSession(std::int32_t session) override { CommitSession(session, FlushOnCommit); }
  void SpillCrypt(bool encrypt, TVFSPage& page) override;
  void CommitSession(std::int32_t session, bool flush);
  bool FlushOnCommit = false;

  bool LockTablesByte();
  bool UnlockTablesByte();
  bool LockDatabase();
  bool UnlockDatabase();
  bool LockNextObjectID();
  bool UnlockNextObjectID();
  bool LockPageByte(std::int32_t page_no, std::int32_t offset);
  bool UnlockPageByte(std::int32_t page_no, std::int32_t offset);
  bool IsPageByteLocked(std::int32_t page_no, std::int32_t offset);
  bool IsPageRegionLocked(std::int32_t page_no, std::int32_t offset, std::int32_t count);

  std::int32_t GetNextObjectID();
  void InitNextObjectID();

  // Under the database lock: finishes what a dead committer left (rolls its
  // journal back; stale journals go at open and close, after a sync). True
  // when the file is consistent; false when it needs repair (state 1 and no
  // journal that undoes the commit the header names, or a journal this
  // opener may not roll back).
  bool RecoverLocked();
  bool NeedsRepair() const { return m_needs_repair; }

  // Multi-user: the header's change counter, looked up in a shared view of
  // the header without a system call. False while a commit is under way
  // (state 1), in a single-user or lost file, or when the header could not
  // be viewed.
  bool CommittedCounter(std::uint32_t& counter);
  // From Begin to End, every read of a page from the file is followed by a
  // look at the header: unless it still holds state 2 and `counter`, the
  // read raises TVFSStaleRead and keeps nothing (a cached page it was
  // refreshing is marked unread). OptimisticReadFailed tells, until the
  // next Begin, whether that happened (a caller may have swallowed it).
  void BeginOptimisticRead(std::uint32_t counter);
  void EndOptimisticRead() { m_optimistic = false; }
  bool OptimisticReadFailed() const { return m_optimistic_failed; }

 private:
  class Owner;
  friend class Owner;
  void check_open(std::int32_t code) const;
  void setup_open_state();
  // At open: a header that counts pages past the end of the file, none of
  // them used but by a dead writer's uncommitted allocations, is brought
  // down to the file's pages. False when another one is used.
  bool settle_count_past_end();
  bool is_map_page(std::int32_t page_no) const;
  bool crypt_data(bool encrypt, unsigned char* data);
  void probe(TVFSCommitPoint point);
  // The journal of the commit under way.
  // pages: ascending, each once; freed: the pages the commit frees (only
  // their counters change), ascending, each once, none of them in pages.
  void journal_begin(const std::vector<std::int32_t>& pages, const std::vector<std::int32_t>& freed);
  void journal_page(std::int32_t page_no);
  // journal_page for each of the pages, neighbours read and written together;
  // with counters_only, the counter records of freed pages.
  void journal_pages(const std::vector<std::int32_t>& pages, bool counters_only);
  // Before a write to a page during a commit: its old image in the journal
  // (synced) unless the journal holds it or the commit made the page.
  void journal_guard(std::int32_t page_no);
  // The same before a write of the page's counter alone.
  void journal_counter_guard(std::int32_t page_no);
  bool journal_needs(std::int32_t page_no) const;
  void journal_append(const void* records, std::size_t size);
  // flush: state 2 is synced, the journal may go; otherwise it stays.
  void journal_end(bool flush);
  void journal_abort();
  // Copies back the journal of the commit under way, or else the one at
  // `name`, when it belongs to this file and undoes the commit its header
  // names. False when there is none that does.
  bool rollback_journal(bool& found, const std::string& name = {});
  // The change counter a journal recorded, when it is one of this file.
  bool journal_counter(const std::string& name, std::int32_t& counter);
  // Journals left beside the file once its header is clean: synced first,
  // so that the state 2 that made them stale is on the disk before they go.
  void remove_stale_journals();
  // The pages a journal's counter records give the dead mark.
  std::vector<std::int32_t> journal_listed(const std::string& name);
  [[noreturn]] void raise_journal(int error);
  // Inside an optimistic read: raises TVFSStaleRead when a commit began.
  void check_optimistic();

  // The pages this manager took in the maps for sessions that have not yet
  // committed or rolled back are listed in a file of its own beside the
  // database (the file name + "-pages-" + pid + "-" + a number), made at
  // its first allocation and held under a lock for as long as the manager
  // is open: a process killed in a transaction leaves its list, and the
  // next open gives those pages back. A page is named by the list before
  // the maps mark it used (the records wait for the run that takes the
  // pages to write its maps, and go in one write), and leaves it once a
  // commit wrote it or the maps have it free again. Only a page that the
  // maps mark used, that no commit has written since it was taken (it
  // carries the dead mark every freed page carries, or no page header at
  // all: fresh from the file's growth), and that no living list names goes
  // back; so a stale entry never frees a page anyone owns. The list is never
  // synced: a kill keeps it, and for a power cut every commit's journal
  // names the listed pages of its manager, whose rollback puts their dead
  // mark back and whose recovery gives them back (what a cut before any
  // commit synced the maps leaves taken stays taken: a leak, never a
  // wrong page).
  void pending_add(std::int32_t page_no);
  // The records waiting for the maps go to the list.
  void pending_flush();
  // An allocation undone before its run wrote the maps: one holder fewer
  // in memory, nothing written.
  void pending_forget(std::int32_t page_no);
  // Around a run's writing of the maps: the records that name its pages
  // go first; the pages its rollbacks freed leave the list once the maps
  // that free them are written.
  void pending_before_maps();
  void pending_after_maps();
  // Drops the pages from the list (those it holds) once the maps no longer
  // need it: a tombstone each, or the list emptied when none is left. A
  // page two transactions took (the first one's rollback freed it inside a
  // run that was still to write its maps when the second took it) stays
  // until both let it go.
  void pending_remove(const std::vector<std::int32_t>& pages);
  void pending_open();
  void pending_close();
  // Whether a page taken since its last commit is still uncommitted: it
  // carries the dead mark, or no page header.
  bool never_committed(std::int32_t page_no);
  // The pages the living lists beside the file name (another manager's,
  // alive: their lock is held), and those the lists of dead owners name.
  std::unordered_set<std::int32_t> living_listed();
  std::unordered_set<std::int32_t> dead_listed();
  // Under the database lock, with the maps: frees each of the pages that
  // the maps mark used, that no commit wrote since it was taken and that no
  // living list (`living`, or this manager's own) names. True when one went
  // back (the caller syncs the maps before it drops what named them).
  bool give_back(std::vector<std::int32_t> candidates, const std::unordered_set<std::int32_t>& living);
  // At open, under the database lock: the pages of lists whose owner died
  // go back, and the lists go. At create (give_back false), the lists a
  // file of the same name left go: their pages were another file's.
  void recover_dead_allocations(bool give_back = true);
  // At open, once the header is clean: each journal left beside the file
  // gives back the listed pages it names (a commit cut after its rollback
  // was on the disk, before they went back), then every journal goes,
  // after a sync that makes the state 2 that made them stale durable.
  void settle_left_journals();

  std::unique_ptr<platform::LockedFile> m_pending_log;
  std::string m_pending_name;
  // Each listed page with the number of this manager's transactions
  // holding it.
  std::unordered_map<std::int32_t, std::int32_t> m_pending;
  std::int64_t m_pending_end = 0;
  std::int64_t m_pending_records = 0;
  // Records of pages taken by a run whose maps are not yet written.
  std::vector<unsigned char> m_pending_out;
  // Listed pages a rollback freed in the current run, and those of the
  // run whose maps are being written: they leave the list after it.
  std::vector<std::int32_t> m_rolled_back;
  std::vector<std::int32_t> m_unlist_after_maps;

  TVFSDatabaseFile m_file;
  std::unique_ptr<Owner> m_owner;
  std::unique_ptr<TVFSDatabaseFreeSpaceManager> m_free_space;
  TVFSFileHeader m_header;
  TVFSInfoBlock m_info;
  TVFSPassword m_password;
  std::int16_t m_reserved_length = kReservedAreaSize;
  std::int32_t m_lock_depth = 0;
  std::int64_t m_db_lock_pos = 0;  // where the held database lock byte is
  bool m_exclusive = false;
  bool m_needs_repair = false;
  bool m_optimistic = false;
  bool m_optimistic_failed = false;
  std::uint32_t m_optimistic_counter = 0;
  std::int64_t m_base = 0;
  std::int64_t m_info_pos = kInfoBlockOffset;
  std::int64_t m_reserved_pos = kReservedAreaOffset;
  std::int64_t m_next_id_pos = kNextObjectIdOffset;
  std::int64_t m_page0_pos = kFirstPageOffset;
  Ref<TCipher> m_cipher;  // one set-up per open database
  std::uint32_t m_ro_offset = 0;
  std::uint32_t m_ro_count = 0;

  // The commit under way.
  std::unique_ptr<platform::LockedFile> m_journal;
  std::string m_journal_name;
  // The other slot's journal, needed until this commit's state 1 is synced.
  std::string m_previous_journal;
  bool m_committing = false;
  // State 1 may be in the file: the journal must stay until a rollback or
  // state 2 made it stale.
  bool m_state_one_written = false;
  bool m_frees_probed = false;
  // The commit's frees run as one run of the free-space maps (see BeginRun),
  // ended before the first page write.
  bool m_free_run = false;
  void end_free_run();
  // A commit's page writes to neighbouring pages go to the file together:
  // each page is journaled (when it must be) as it comes, its bytes wait
  // here until a page that does not follow, a full run or the end of the
  // commit's page writes.
  std::vector<unsigned char> m_write_run;
  std::int32_t m_write_first = -1;
  std::int32_t m_write_count = 0;
  void flush_write_run();
  std::int32_t m_journal_limit = 0;  // pages at or past it are new: no image needed
  std::vector<unsigned char> m_journal_run;  // the old images journal_pages reads
  // The pages whose images the journal holds, one bit per page number below
  // the journal limit (a commit asks for every page it writes), and how many.
  class PageBits {
   public:
    bool contains(std::int32_t n) const {
      const auto w = static_cast<std::size_t>(n) >> 6;
      return n >= 0 && w < m_bits.size() && (m_bits[w] >> (n & 63) & 1) != 0;
    }
    void insert(std::int32_t n);
    std::int64_t size() const { return m_count; }
    void clear() {
      m_bits.clear();
      m_count = 0;
    }

   private:
    std::vector<std::uint64_t> m_bits;
    std::int64_t m_count = 0;
  };
  PageBits m_journaled;
  // The pages whose counters alone the journal holds (freed pages), and
  // where the next record goes.
  PageBits m_counters_journaled;
  std::int64_t m_journal_end = 0;
  std::set<std::int32_t> m_new_pages;
};

}  // namespace nelvo::vfs
