// The engine check of a database file on disk: a read-only walk over the
// file's bytes with the engine's own readers. It verifies the header and the
// areas, that no commit is left half done (state 2, no journal), that the
// file holds every page the header counts, and the free-space maps against
// the pages the caller reaches from its roots: no reachable page is free, a
// map page or out of range, and no page is reached twice. Used pages that
// nothing reaches are leaks, allowed only after a crash. Header-only.
#pragma once

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "vfs/disk_page_manager.h"
#include "vfs/file_format.h"

namespace nelvo::vfs::test {

struct DiskCheckResult {
  std::vector<std::string> errors;
  std::vector<std::int32_t> leaks;
  // Used pages that carry the dead mark: allocated by a transaction that
  // never committed them (no commit writes that counter) and not given
  // back. Only a living writer's own may be there.
  std::vector<std::int32_t> dead;
  std::string text() const {
    std::string out;
    for (const auto& e : errors) out += e + "\n";
    for (const auto n : leaks) out += "leaked page " + std::to_string(n) + "\n";
    for (const auto n : dead) out += "page " + std::to_string(n) + " used with the dead mark\n";
    return out;
  }
};

inline DiskCheckResult check_disk_file(const std::string& path, const std::vector<std::int32_t>& reachable,
                                       std::int64_t base = 0) {
  DiskCheckResult r;
  std::ifstream in(path, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (static_cast<std::int64_t>(all.size()) < base) {
    r.errors.push_back("file shorter than its base");
    return r;
  }
  const std::string_view bytes = std::string_view(all).substr(static_cast<std::size_t>(base));
  TVFSDatabaseStart start;
  std::string reason;
  if (!ReadDatabaseStart(bytes, start, reason)) {
    r.errors.push_back("database start: " + reason);
    return r;
  }
  const TVFSFileHeader& h = start.Header;
  if (h.CommitState != TVFSCommitState::clean)
    r.errors.push_back("commit state " + std::to_string(static_cast<int>(h.CommitState)));
  // A journal beside a clean file is the one a commit without flush leaves
  // until its state 2 is synced (at the next commit or the close): stale by
  // the header's counter. Beside a file in the middle of a commit it is the
  // commit's, and the check reads the file as it would be without it.
  if (h.CommitState != TVFSCommitState::clean && JournalLeft(path)) r.errors.push_back("a journal is left");
  const std::int64_t page0 = h.HeaderLength + kInfoBlockSize + start.ReservedLength + 4;
  const std::int32_t size = h.PageSize;
  if (h.PageCount < 0 || h.LastUsedPage < -1 || h.LastUsedPage >= h.PageCount) {
    r.errors.push_back("page count " + std::to_string(h.PageCount) + ", last used " + std::to_string(h.LastUsedPage));
    return r;
  }
  if (static_cast<std::int64_t>(bytes.size()) < page0 + static_cast<std::int64_t>(h.PageCount) * size) {
    r.errors.push_back("file shorter than its page count");
    return r;
  }
  const std::int32_t d = size - kPageHeaderSize, p = d * 8, x = d * 4, q = x * h.ExtentSize;
  auto page_at = [&](std::int32_t n) { return bytes.data() + page0 + static_cast<std::int64_t>(n) * size; };
  auto is_map = [&](std::int32_t n) {
    if (n % p == 0 || n % q == 0) return true;
    return (n - 1) % p == 0 && (n - 1) % q == 0;
  };
  auto eam_at = [&](std::int32_t k) {
    const std::int64_t at = static_cast<std::int64_t>(k) * q;
    return static_cast<std::int32_t>(at % p == 0 ? at + 1 : at);
  };
  if (h.PageCount == 0) {
    if (!reachable.empty()) r.errors.push_back("pages reached in an empty file");
    return r;
  }
  std::vector<bool> used(static_cast<std::size_t>(h.PageCount));
  for (std::int32_t k = 0; k * p < h.PageCount; ++k) {
    const auto ph = TVFSPageHeader::Unpack(page_at(k * p));
    if (ph.PageType != ptPFS) r.errors.push_back("page " + std::to_string(k * p) + " is not a PFS page");
    const auto* data = reinterpret_cast<const unsigned char*>(page_at(k * p)) + kPageHeaderSize;
    for (std::int32_t n = k * p; n < h.PageCount && n < (k + 1) * p; ++n)
      used[static_cast<std::size_t>(n)] = (data[(n % p) / 8] >> (n % p % 8)) & 1;
  }
  for (std::int32_t k = 0; static_cast<std::int64_t>(k) * q < h.PageCount; ++k)
    if (eam_at(k) < h.PageCount && TVFSPageHeader::Unpack(page_at(eam_at(k))).PageType != ptEAM)
      r.errors.push_back("page " + std::to_string(eam_at(k)) + " is not an EAM page");
  std::int32_t last = -1;
  for (std::int32_t n = 0; n < h.PageCount; ++n) {
    if (is_map(n) && !used[static_cast<std::size_t>(n)]) r.errors.push_back("map page " + std::to_string(n) + " free");
    if (!is_map(n) && used[static_cast<std::size_t>(n)]) last = n;
  }
  if (last != h.LastUsedPage)
    r.errors.push_back("last used page " + std::to_string(h.LastUsedPage) + ", maps say " + std::to_string(last));
  std::set<std::int32_t> seen;
  for (const std::int32_t n : reachable) {
    if (n < 0 || n >= h.PageCount) {
      r.errors.push_back("reached page " + std::to_string(n) + " out of range");
      continue;
    }
    if (!seen.insert(n).second) r.errors.push_back("page " + std::to_string(n) + " reached twice");
    if (is_map(n)) r.errors.push_back("reached page " + std::to_string(n) + " is a map page");
    else if (!used[static_cast<std::size_t>(n)]) r.errors.push_back("reached page " + std::to_string(n) + " is free");
  }
  for (std::int32_t n = 0; n < h.PageCount; ++n) {
    if (!used[static_cast<std::size_t>(n)] || is_map(n)) continue;
    if (!seen.contains(n)) r.leaks.push_back(n);
    std::int32_t counter = 0;
    std::memcpy(&counter, page_at(n) + 4, 4);
    if (counter == kDeadPageCounter) r.dead.push_back(n);
  }
  return r;
}

}  // namespace nelvo::vfs::test

#include "vfs/control_files.h"

namespace nelvo::vfs::test {

// The chain of an internal file from its start page, by its links, with its
// page type checked; problems are added to `r`.
inline void walk_chain(TVFSDiskPageManager& m, std::int32_t start, std::int16_t type, const char* what,
                       std::vector<std::int32_t>& reachable, DiskCheckResult& r) {
  std::set<std::int32_t> seen;
  for (std::int32_t n = start; n != -1;) {
    if (!m.IsPageInFile(n) || !seen.insert(n).second) {
      r.errors.push_back(std::string(what) + ": bad link to page " + std::to_string(n));
      return;
    }
    unsigned char header[kPageHeaderSize];
    m.ReadPageBytes(header, n, kPageHeaderSize, 0);
    const TVFSPageHeader h = TVFSPageHeader::Unpack(header);
    if (h.PageType != type) r.errors.push_back(std::string(what) + ": page " + std::to_string(n) + " has type " +
                                               std::to_string(h.PageType));
    reachable.push_back(n);
    n = h.NextPage;
  }
}

// The whole engine check of a database with its control files: the system
// directory, the active-sessions file, the table list and every table's
// internal files are walked, and what they reach is checked against the maps
// (check_disk_file). `extra` lists pages reached otherwise (a test's own).
inline DiskCheckResult check_database(const std::string& path, const std::string& password = {},
                                      std::vector<std::int32_t> extra = {}) {
  DiskCheckResult r;
  std::vector<std::int32_t> reachable = std::move(extra);
  try {
    TVFSDiskPageManager m;
    bool multi = true, repair = false, read_only = true;
    m.OpenDatabase(path, {password, 0}, multi, false, repair, read_only);
    if (repair) r.errors.push_back("the database needs repair");
    TVFSSystemDirectory directory(m);
    directory.Load();
    walk_chain(m, TVFSSystemDirectory::kStartPage, ptFileSystemDirectory, "system directory", reachable, r);
    const std::int32_t sessions = directory.FindFile(sfActiveSessions);
    const std::int32_t list = directory.FindFile(sfTableList);
    if (sessions < 0 || list < 0) r.errors.push_back("the system directory lacks a file");
    walk_chain(m, sessions, ptActiveSessionList, "active sessions", reachable, r);
    walk_chain(m, list, ptTableList, "table list", reachable, r);
    TVFSActiveSessionsFile slots(m);
    slots.OpenFile(sessions);
    TVFSTableListFile tables(m);
    tables.OpenFile(list);
    tables.Load();
    std::set<std::string> names;
    for (const auto& t : tables.Items()) {
      std::string upper = t.Name;
      for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      if (!names.insert(upper).second) r.errors.push_back("table " + t.Name + " listed twice");
      walk_chain(m, t.MetadataStart, ptTableMetaData, "table metadata", reachable, r);
      walk_chain(m, t.MostUpdatedStart, ptTableMostUpdated, "table most-updated", reachable, r);
      walk_chain(m, t.TableLocksStart, ptTableLocks, "table locks", reachable, r);
      if (t.TableLocksStart != -1) {
        TVFSTableLocksFile locks(m);
        locks.OpenFile(t.TableLocksStart);
        if (locks.SlotCount() != slots.SlotCount())
          r.errors.push_back("table " + t.Name + ": lock slots differ from the connection slots");
      }
    }
  } catch (const std::exception& e) {
    r.errors.push_back(std::string("engine error: ") + e.what());
    return r;
  }
  DiskCheckResult maps = check_disk_file(path, reachable);
  r.errors.insert(r.errors.end(), maps.errors.begin(), maps.errors.end());
  r.leaks = maps.leaks;
  r.dead = maps.dead;
  return r;
}

}  // namespace nelvo::vfs::test
