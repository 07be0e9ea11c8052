/*
 * Checks the share index's readers by round trip and by limits. The share list and edited-details
 * bodies load the bytes, write every record back, load that text into a second tsync and require
 * the same count with no early stop. The index body goes through real files in a scratch folder,
 * because the piece index is loaded by path. The keyword body needs no files: it splits the text
 * and checks the words, the packed fields and the number of entries.
 */
#include "targets.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/util.h"
#include "overlay/keywords.h"
#include "share/index.h"

namespace nelvo::share::fuzz {

namespace {

// A broken promise of a reader is a crash, so the fuzzer reports it.
void check(bool ok) {
  if (!ok) std::abort();
}

// Replaces what the previous input left; the stream closes on return, so the next reader finds the
// full content.
void write(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// One scratch folder per process, removed at exit.
const std::filesystem::path& scratch() {
  // The process id in the name keeps fuzzers running side by side out of each other's files.
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("nelvo-share-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d / "cache");
    std::filesystem::create_directories(d / "transactions");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch(), ec);
    });
    return d;
  }();
  return dir;
}

SyncPaths scratch_paths() {
  return SyncPaths{scratch() / "cache", scratch() / "transactions", "sharel.pgp", "shareh.pgp"};
}

}  // namespace

void share_list(std::string_view data) {
  tsync s{SyncPaths{}};
  const LoadReport first = s.load_share_list_bytes(data);
  // Fewer shares than records is allowed, more is not.
  check(first.records >= 0 && s.cached_shares().size() <= static_cast<std::size_t>(first.records));
  ByteString again = file_header("IDMD");
  std::size_t written = 0;
  s.cached_shares().for_each([&](const record_shared_file& r) {
    check(r.title.size() <= kShortTextLimit && r.comments.size() <= kCommentsLimit && r.url.size() <= kUrlLimit);
    const ByteString rec = tsync::share_list_record(r);
    // An empty result means the record is not written, so the second load is compared with this
    // count and not with the first load's.
    if (!rec.empty()) ++written;
    again += rec;
  });
  tsync t{SyncPaths{}};
  const LoadReport second = t.load_share_list_bytes(again);
  check(second.stopped.empty() && static_cast<std::size_t>(second.records) == written);
}

void edited_details(std::string_view data) {
  tsync s{SyncPaths{}};
  s.load_edited_details_bytes(data);
  ByteString again = file_header("IDTM");
  std::size_t written = 0;
  s.edited_details().for_each([&](const record_edited_details& r) {
    check(r.hash.size() == 20 && r.title.size() <= kShortTextLimit);
    again += tsync::edited_details_record(r);
    ++written;
  });
  tsync t{SyncPaths{}};
  const LoadReport second = t.load_edited_details_bytes(again);
  check(second.stopped.empty() && static_cast<std::size_t>(second.records) == written);
}

void index_db(std::string_view data) {
  const SyncPaths paths = scratch_paths();
  write(paths.cache_folder / "index.db", data);
  write(paths.transactions_folder / "local_index.db", data);
  tsync s(paths);
  s.load_piece_index();
  s.piece_index().for_each([&](record_piece_index& e) {
    // A record is 36 bytes followed by its piece hashes: at offset 14 with 60 bytes of hashes it
    // needs 110 bytes of file. The sum is done in 64 bits so a huge offset or length cannot wrap
    // past the check.
    check(e.hash.size() == 20 && static_cast<std::uint64_t>(e.offset) + 36 + e.length <= data.size());
    s.copy_piece_hashes(e);
  });
  // Forty bytes are two 20-byte piece hashes, set out for the append below.
  write(paths.transactions_folder / "hash.tmp", ByteString(40, 'p'));
  const ByteString hash(20, 'h');
  const bool appended = s.append_piece_table(hash) != 0;
  // The commit must succeed even when nothing was appended.
  check(s.commit_piece_index());
  // A fresh object, so the appended entry has to come from disk and not from memory.
  tsync t(paths);
  const LoadReport after = t.load_piece_index();
  // Whatever the local index held, an append leaves it whole.
  check(!appended || after.stopped.empty());
  check(!appended || t.find_piece_index(hash, core::tutil::hash_sum16(hash)) != nullptr);
}

void keywords(std::string_view data) {
  const ByteString text(data);
  overlay::TNapCmdList list;
  // The first byte picks a limit from 0 to 49, so a limit of zero is tried too: byte 120 gives 20.
  const int max = data.empty() ? 40 : static_cast<unsigned char>(data[0]) % 50;
  const int added = overlay::extract_keywords(text, list, max, true);
  check(added == list.count() && added <= std::max(max, 0));
  for (int i = 0; i < list.count(); ++i) {
    const ByteString& w = list.Str(i);
    check(w.size() >= 2 && w.size() <= overlay::kMaxKeywordLength);
    check(!overlay::is_stop_word(w));
  }
  overlay::extract_query_keywords(text, list, 40);
  record_shared_file r;
  const std::size_t third = text.size() / 3;
  r.title = text.substr(0, third);
  r.artist = text.substr(third, third);
  // Takes the rest as well: ten bytes split into 3, 3 and 4. The year gets the whole text.
  r.language = text.substr(2 * third);
  r.year = text;
  r.media_type = nelvo::overlay::media_type_of(data.empty() ? 0 : static_cast<std::uint8_t>(data[data.size() - 1] % 9));
  const ByteString packed = overlay::share_keyword_fields(list, r);
  check(packed.size() >= 2);
  // The length prefix is low byte first and leaves out its own two bytes: 12 packed bytes start
  // with 10, 0.
  const std::size_t length = static_cast<unsigned char>(packed[0]) | (static_cast<unsigned char>(packed[1]) << 8);
  check(length == packed.size() - 2);
  std::vector<record_keyword> entries;
  tsync::add_file_keywords(r, entries);
  check(entries.size() <= 40);
}

}  // namespace nelvo::share::fuzz
