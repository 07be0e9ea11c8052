// The B-tree record index: the one index kind of the engine. For one index
// definition of one table it keeps a B+-tree of (key of the record's index
// columns, 6-byte record id) entries and offers maintenance on insert,
// update and delete, navigation in key order with a per-cursor position
// cache, record numbers, path numbers for record bitmaps, range scans
// bounded by scan conditions, selectivity estimates and the uniqueness test.
//
// Invariants:
//  1. The root page number is fixed from CreateIndex to DropIndex; every
//     operation that needs the tree refuses a definition without one.
//  2. A key path designates an entry only while the tree is unchanged: a
//     position cache is trusted only when its index id, record id and stamp
//     (the record manager's UpdateCounter) all match, and even then its path
//     is checked against the pages before use.
//  3. A narrowed ComparePartCount or compare limits of the key reference are
//     restored on every path out, failures included.
//  4. A unique or primary index refuses a second equal key, a second NULL
//     key too (NULLs compare equal in keys); built with RefuseDuplicates over
//     a table's records, it refuses them when two hold one key.
//  5. Keys that wait in memory (DeferAppends) count as in the tree: every
//     public operation but an insert above them and the uniqueness check
//     puts them in first.
// Concurrency: none of its own; callers hold the table data's lock and one
// index object serves one operation at a time (its key reference holds
// per-call state).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "vfs/btree_keys.h"
#include "vfs/btree_page.h"
#include "vfs/index_manager.h"

namespace nelvo::vfs {

// One cursor's remembered place in one index.
struct TVFSIndexPositionCache {
  TVFSKeyPath Path;
  std::int32_t IndexID = -1;
  TVFSRecordID RecordID{-1, -1};
  std::int32_t Stamp = -1;
};

// The state of one range scan: not started until its first record is
// returned; EndPath nil means no upper limit.
struct TVFSIndexRangeState {
  bool Forward = false;
  bool Started = false;
  std::unique_ptr<TVFSKeyPath> EndPath;
  std::unique_ptr<TVFSKeyPath> Path = std::make_unique<TVFSKeyPath>();
  // The scan resumed at the range's first entry where no entry lies before
  // it: the next step returns that entry instead of moving past it.
  bool AtStart = false;
  // Each step remembers the path of the record it returned, for a search
  // that resumes from that record; off for a scan its owner keeps going.
  bool RememberPaths = true;
  // The page manager's change stamp when the scan started.
  std::uint64_t Stamp = 0;
  // The entries (keys and references) of the leaf the scan is in, copied
  // once (the tree does not change while a scan runs): one page read per
  // leaf, not per entry.
  std::int32_t LeafPageNo = -1;
  std::int32_t LeafEntryCount = 0;
  std::int32_t LeafKeySize = 0;
  std::size_t LeafStride = 0;
  std::vector<unsigned char> LeafEntries;
};

class TVFSBTreeRecordIndex final : public TVFSIndex {
 public:
  explicit TVFSBTreeRecordIndex(TVFSBaseIndexManager& manager) : TVFSIndex(manager) {}

  void CreateIndex(sql::TVFSCursor* cursor, sql::TVFSIndexDef& def) override;
  void DropIndex(std::int32_t session) override;
  void EmptyIndex(std::int32_t session) override;
  void OpenIndex(const sql::TVFSIndexDef& def) override;
  void RebuildIndex(sql::TVFSCursor& cursor) override;
  void GetRecord(std::int32_t session, TVFSNavigationInfo& info, std::int32_t stamp,
                 TVFSIndexPositionCache* cache) override;
  void GetRecordNearKey(std::int32_t session, TVFSNavigationInfo& info, std::int32_t stamp,
                        TVFSIndexPositionCache* cache) override;
  std::unique_ptr<TVFSKeyPath> CreateKeyPath() override { return std::make_unique<TVFSKeyPath>(); }
  bool FindRecordPath(std::int32_t session, const TVFSRecordID& id, TVFSKeyPath& path,
                      const void* record_buffer) override;
  int ComparePaths(const TVFSKeyPath* a, const TVFSKeyPath* b) override;
  std::int64_t GetRecordNo(std::int32_t session, const TVFSRecordID& id, const void* record_buffer) override;
  // 20074 on an empty index; 20075 for a number below 1 or past the last.
  void GetRecordIDByNo(std::int32_t session, TVFSRecordID& id, std::int64_t rec_no) override;
  void RemoveDuplicates(std::int32_t session, TVFSRecordBitmap* bitmap, std::int32_t column_count) override;
  TVFSIndexRangeState* CreateRangeState() override { return new TVFSIndexRangeState; }
  void FreeRangeState(TVFSIndexRangeState* state) override { delete state; }
  bool GetRangeRecord(std::int32_t session, bool first, TVFSIndexRangeState* state, TVFSRecordID& id,
                      void* record_buffer, const sql::TVFSScanSearchCondition* end,
                      const sql::TVFSScanSearchCondition* start, bool forward) override;
  int CompareRecordKeys(const void* a, const void* b, std::int32_t column_count) override;
  int GetConditionBound(const sql::TVFSScanSearchCondition& a, const sql::TVFSScanSearchCondition& b) override;
  std::int64_t EstimateRangeCount(std::int32_t session, const sql::TVFSScanSearchCondition* a,
                                  const sql::TVFSScanSearchCondition* b, std::int64_t total) override;
  bool CanInsertKey(std::int32_t session, const void* record_buffer) override;
  bool CanUpdateKey(std::int32_t session, const void* old_buffer, const void* new_buffer) override;
  void InsertRecord(sql::TVFSCursor& cursor) override;
  void DeleteRecord(sql::TVFSCursor& cursor) override;
  void UpdateRecord(sql::TVFSCursor& cursor, bool remove_old) override;
  std::int32_t GetPathBase() override;
  // 20075 for a path that leaves the tree.
  void GetRecordIDAtPath(std::int32_t session, const TVFSKeyPath& path, TVFSRecordID& id) override;

  // --- the rest ----------------------------------------------------------------
  // The page manager's change stamp when a range state of this index may be
  // kept between calls and continued while the stamp stays (the same rule
  // as the remembered descents: a file no other process changes, keys
  // without cut parts); 0 when it may not.
  std::uint64_t KeepableStateStamp() {
    if (!KeyRef) build_key_ref();
    return memo_allowed() ? page_manager().ChangeStamp : 0;
  }
  // Like CompareRecordKeys, with string columns of the second buffer taken
  // as prefixes when partial (the key of a partial scan condition).
  int CompareRecordKeysPartial(const void* record, const void* key, std::int32_t column_count, bool partial);
  bool GoFirst(std::int32_t session, TVFSKeyPath& path);
  bool GoLast(std::int32_t session, TVFSKeyPath& path);
  bool GoNext(std::int32_t session, TVFSKeyPath& path);
  bool GoPrior(std::int32_t session, TVFSKeyPath& path);
  bool Move(std::int32_t session, bool first, TVFSKeyPath& path, bool forward) {
    return first ? (forward ? GoFirst(session, path) : GoLast(session, path))
                 : (forward ? GoNext(session, path) : GoPrior(session, path));
  }
  void ReadReferenceAtPath(std::int32_t session, const TVFSKeyPath& path, TVFSRecordID& id);
  // Raises the integrity error of the first fault the tree shows.
  void CheckIntegrity(std::int32_t session);
  // Every entry in key order (the engine check compares them with the
  // table's records).
  template <typename F>
  void ForEachEntry(std::int32_t session, F&& f) {
    TVFSKeyPath path;
    for (bool ok = GoFirst(session, path); ok; ok = GoNext(session, path)) {
      auto leaf = leaf_at(session, path, 20068);
      const std::int32_t i = path.Levels[path.Count - 1].EntryNo;
      f(leaf->GetEntryKey(i), record_id_at(*leaf, i));
    }
  }

  std::unique_ptr<TVFSRecordKeyRef> KeyRef;
  // Off: every uniqueness check searches the tree (tests compare the two ways).
  static inline bool KeepLastKey = true;
  // Off: every insert descends from the root (tests compare the two ways).
  static inline bool AppendAtEnd = true;

  // For a copy that holds its table's state (TVFSDiskTableData::HoldState):
  // while on, the keys that arrive in order above the tree's last key wait
  // in memory and go into the tree together, as many as a leaf takes at a
  // time: when anything else runs here, when enough wait, and at
  // SettleAppends. The tree comes out as the inserts one by one would have
  // made it. Off settles first.
  void DeferAppends(bool on) override;
  // Puts the waiting keys into the tree.
  void SettleAppends() override {
    if (m_waiting.Count > 0) settle_waiting();
  }
  // Forgets them with the session's pages (a rollback).
  void DropAppends() override;
  std::int32_t WaitingAppends() const { return m_waiting.Count; }

 private:
  // A unique index on a file no other process changes, keys without cut
  // parts: the key an insert put at the very end of the tree (last entry of
  // the last leaf, read back). No key of the tree is above it while the
  // session is the same, no session committed or rolled back (the page
  // manager's stamp), the table's change counter is the one noted and its
  // structure stamp stands: keys come in through insert_entry (which drops
  // it first), bulk loads, emptying and rebuilds (they move the counter or
  // the structure stamp); deletes only lower the last key. A new key above
  // it is in no entry of the tree.
  // Deletes and key edits drop it too: they may merge pages, so the leaf
  // noted with it need no longer be the tree's last.
  struct LastKey {
    bool Valid = false;
    std::int32_t Session = 0;
    std::uint64_t Ends = 0;
    std::uint64_t Structure = 0;
    std::int32_t Counter = 0;
    std::int32_t Root = -1;
    std::vector<unsigned char> Key;
    // The last leaf that holds it, and that leaf's entry count.
    std::int32_t Leaf = -1;
    std::int32_t LeafCount = 0;
  };
  LastKey m_last;
  bool last_key_holds(std::int32_t session);
  void note_last_key(std::int32_t session, const TVFSKeyPath& path, const unsigned char* key);
  // The noted last leaf is the tree's as this session left it: no commit
  // or rollback since, the same structure and root.
  bool last_leaf_holds(std::int32_t session);
  // And only the record of the key to come went into the table since.
  bool next_after_last(std::int32_t session);
  // The leaf as the noted insert left it: the level's last, with the last
  // key at its end.
  bool shows_last(TVFSBTreePage& leaf) const;
  // The insert of a key above the last key, when the tree is as the insert
  // that noted it left it and only this key's record went into the table
  // since (its change counter one past the noted one): the key goes in
  // behind the last entry of the noted leaf, where a descent from the root
  // would put it. False, with nothing changed, when that leaf has no room
  // (a split takes the descent) or does not show what was noted.
  bool append_at_end(std::int32_t session, const void* record_buffer, const TVFSRecordID& id);
  std::vector<unsigned char> m_append_key;
  std::vector<unsigned char> m_check_key;  // CanInsertKey's key
  // CanInsertKey found m_check_key above the last key (of the waiting keys
  // when Waiting is not 0, else of the tree) with whole keys compared, the
  // table's change counter at Counter.
  struct CheckedKey {
    bool Valid = false;
    std::int32_t Counter = 0;
    std::int32_t Waiting = 0;
  };
  CheckedKey m_checked;
  // The key reference compares whole keys (all parts, no limits).
  bool whole_compare() const {
    return KeyRef->ComparePartCount == KeyRef->GetPartCount() && KeyRef->CompareLimits.size() == KeyRef->Parts.size() &&
           std::all_of(KeyRef->CompareLimits.begin(), KeyRef->CompareLimits.end(),
                       [](std::int32_t limit) { return limit == -1; });
  }
  // The buffer, of size bytes, all zeros.
  static unsigned char* zeroed(std::vector<unsigned char>& buffer, std::int32_t size) {
    const auto n = static_cast<std::size_t>(size);
    if (buffer.size() == n)
      std::fill(buffer.begin(), buffer.end(), 0);
    else
      buffer.assign(n, 0);
    return buffer.data();
  }
  // The keys that wait (DeferAppends), each followed by its packed record
  // id, ascending, all above the last key the tree holds. Counter: the
  // record manager's change counter after the record of the last of them.
  struct Waiting {
    std::int32_t Count = 0;
    std::int32_t Session = 0;
    std::uint64_t Ends = 0;
    std::uint64_t Structure = 0;
    std::int32_t Root = -1;
    std::int32_t Counter = 0;
    std::vector<unsigned char> Entries;
  };
  Waiting m_waiting;
  bool m_defer_appends = false;
  bool m_settling = false;
  // Most keys that wait at once: the memory they take stays small.
  static constexpr std::int32_t kMostWaiting = 1024;
  bool defer_append(std::int32_t session, const void* record_buffer, const TVFSRecordID& id);
  // CanInsertKey while keys wait: true when the record's key is above the
  // last of them (m_check_key holds it then); false says nothing.
  bool above_waiting(std::int32_t session, const void* record_buffer);
  // Whether the waiting keys are as the last deferral left them: the same
  // session, no commit or rollback, no change of the table's structure.
  bool waiting_holds(std::int32_t session);
  void settle_waiting();
  // Puts up to count of the waiting entries from `entries` behind the last
  // entry of the noted last leaf, as many as it has room for; 0 when it has
  // none or does not show what was noted.
  std::int32_t append_run(std::int32_t session, const unsigned char* entries, std::int32_t count);
  TVFSPageManager& page_manager();
  TVFSBTreePagePtr read_root(std::int32_t session, std::int32_t code);
  TVFSBTreePagePtr read(std::int32_t session, std::int32_t page_no);
  TVFSBTreePagePtr leaf_at(std::int32_t session, const TVFSKeyPath& path, std::int32_t code);
  static TVFSRecordID record_id_at(const TVFSBTreePage& leaf, std::int32_t i);
  void build_key_ref();
  bool step(std::int32_t session, TVFSKeyPath& path, bool forward);
  bool cached_path_valid(std::int32_t session, const TVFSKeyPath& path, const TVFSRecordID& id);
  void land(std::int32_t session, TVFSNavigationInfo& info, const TVFSKeyPath& path, TVFSIndexPositionCache* cache,
            std::int32_t stamp);
  // made_key, when given, receives the key made from the condition.
  bool find_condition_key(std::int32_t session, bool forward, TVFSKeyPath& path,
                          const sql::TVFSScanSearchCondition& condition, bool limits,
                          std::vector<unsigned char>* made_key = nullptr);
  // Descents remembered while the page manager's change stamp stays (a
  // restricted cursor resumes its range scan at every step with the same
  // bounds from the record it found last). Only for a file no other process
  // changes and keys without cut parts, whose order the made key decides.
  struct DescentMemo {
    bool Valid = false;
    std::uint64_t Stamp = 0;
    std::int32_t Session = 0;
    std::int32_t Root = -1;
    std::uint8_t Kind = 0;  // a condition's kind; 255: a record's path
    bool Forward = false;
    bool Partial = false;
    std::int32_t Columns = 0;
    sql::TVFSRecordID ID;
    std::vector<unsigned char> Key;  // the made key
    std::vector<std::int32_t> Limits;
    bool Found = false;
    TVFSKeyPath Path;
  };
  static constexpr std::uint8_t kRecordPathMemo = 255;  // the Kind of a record's path
  bool memo_allowed();
  // The path of the record a scan returned last, kept at each step without
  // its key: while the stamp stays, the entry at the path still holds the
  // record's key, read from the leaf only when a search asks for that record.
  struct StepMemo {
    bool Valid = false;
    std::uint64_t Stamp = 0;
    std::int32_t Session = 0;
    std::int32_t Root = -1;
    sql::TVFSRecordID ID;
    TVFSKeyPath Path;
  };
  StepMemo m_step;
  void remember_record_path(std::int32_t session, const TVFSKeyPath& path, const sql::TVFSRecordID& id,
                            std::uint64_t stamp);
  // One step of a started scan, from the copy of its leaf.
  bool next_in_range(std::int32_t session, TVFSIndexRangeState& state, sql::TVFSRecordID& id, bool forward);
  void copy_leaf(std::int32_t session, TVFSIndexRangeState& state, const TVFSKeyPath& path);
  DescentMemo* memo_find(std::int32_t session, std::uint8_t kind, bool forward, bool partial, std::int32_t columns,
                         const sql::TVFSRecordID& id, const unsigned char* key);
  void memo_store(std::int32_t session, std::uint8_t kind, bool forward, bool partial, std::int32_t columns,
                  const sql::TVFSRecordID& id, const unsigned char* key, bool found, const TVFSKeyPath& path);
  DescentMemo m_memo[3];
  std::int32_t m_memo_next = 0;
  bool seek_range_start(std::int32_t session, bool first, bool forward, const sql::TVFSScanSearchCondition* start,
                        const void* record_buffer, const TVFSRecordID& id, TVFSIndexRangeState& state,
                        TVFSKeyPath* found = nullptr, std::vector<unsigned char>* made_key = nullptr);
  // True when the equality's first entry at path (in the direction of the
  // scan) is also its last one, as a descent from the other side would find.
  // The leaf it read stays in *leaf for the caller's next look at it;
  // made_key, when it holds a key, is the one the descent made from the
  // condition.
  bool equal_run_is_one(std::int32_t session, bool forward, const TVFSKeyPath& path,
                        const sql::TVFSScanSearchCondition& condition, TVFSBTreePagePtr* leaf = nullptr,
                        const std::vector<unsigned char>* made_key = nullptr);
  bool prepare_range_end(std::int32_t session, bool forward, TVFSIndexRangeState& state,
                         const sql::TVFSScanSearchCondition* end, const sql::TVFSScanSearchCondition* start);
  void insert_entry(std::int32_t session, const void* record_buffer, const TVFSRecordID& id);

  std::vector<unsigned char> m_full_a, m_full_b;
  std::vector<unsigned char> m_seek_key;  // an equality lookup's made key, from its descent to its run's end
  std::vector<std::int32_t> m_saved_limits;
};

}  // namespace nelvo::vfs
