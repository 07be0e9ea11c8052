// The metainfo reader against torrents made by mktorrent and
// transmission-create and read by transmission-show and aria2c -S. The
// tools only make and print files here; nothing reaches a network.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bt/metainfo.h"
#include "core/util.h"
#include "support/child_process.h"
#include "support/sandbox.h"

namespace nelvo::bt {
namespace {

namespace fsys = std::filesystem;
using testing::run_checked;

// Creates the parent folders, then fills the file from its size and seed alone, so each run makes
// the same bytes. `i * 31` on its own repeats every 256 bytes; adding `i >> 9` shifts the values
// by one every 512 bytes (byte 0 is `seed`, byte 512 is `seed + 1`), so neighbouring pieces do not
// hash alike.
void write_file(const fsys::path& p, std::size_t size, char seed) {
  fsys::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + i * 31 + (i >> 9));
  out << data;
}

std::string lower(std::string s) {
  // The lambda takes `unsigned char` because `std::tolower` is undefined for negative values,
  // which a plain `char` can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The rest of `line` after `prefix`, or nothing.
bool after(const std::string& line, const std::string& prefix, std::string& rest) {
  // `rfind` with position 0 can match only at the start of the line. On a mismatch `rest` keeps
  // its old value.
  if (line.rfind(prefix, 0) != 0) return false;
  rest = line.substr(prefix.size());
  return true;
}

// The text inside the last "(...)" of a line.
std::string last_parenthesised(const std::string& line) {
  // Searched from the end, so parentheses earlier in the line, as in a file name, do no harm. A
  // missing or reversed pair gives an empty string.
  auto open = line.rfind('(');
  auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  return line.substr(open + 1, close - open - 1);
}

// Drops everything but digits, so "70,000" gives 70000. With no digit at all `std::stoll` throws,
// and the test fails instead of going on with a made-up size.
std::int64_t digits_of(const std::string& s) {
  std::string d;
  for (char c : s)
    if (c >= '0' && c <= '9') d += c;
  return std::stoll(d);
}

struct ShowFacts {
  std::string hash, name;
  std::int64_t piece_count = 0, piece_size = 0;
  std::vector<std::string> files;  // sorted paths
};

// Reads the report in two phases: labelled header lines first, then, from the line "FILES" on,
// nothing but file rows.
ShowFacts transmission_show(const fsys::path& torrent) {
  ShowFacts f;
  std::istringstream in(run_checked({"transmission-show", torrent.string()}));
  std::string line;
  bool in_files = false;
  std::string rest;
  while (std::getline(in, line)) {
    if (line == "FILES") { in_files = true; continue; }
    if (in_files) {
      // The path lies between the two-space indent and the last " (", which opens the size: in "
      // a/b (3 B)" `open` is 5, and `substr(2, 3)` is "a/b".
      auto open = line.rfind(" (");
      if (line.rfind("  ", 0) == 0 && open != std::string::npos) f.files.push_back(line.substr(2, open - 2));
      continue;
    }
    if (after(line, "  Hash: ", rest)) f.hash = rest;
    else if (after(line, "  Name: ", rest)) f.name = rest;
    else if (after(line, "  Piece Count: ", rest)) f.piece_count = std::stoll(rest);
    else if (after(line, "  Piece Size: ", rest)) {
      // `std::stod` stops at the blank before the unit, so "32.00 KiB" gives 32 * 1024 = 32768.
      // Any unit other than MiB counts as KiB.
      const double unit = rest.find("MiB") != std::string::npos ? 1048576 : 1024;
      f.piece_size = static_cast<std::int64_t>(std::stod(rest) * unit);
    }
  }
  // Sorted because the callers compare it with their own sorted list, whatever order the tool
  // prints.
  std::sort(f.files.begin(), f.files.end());
  return f;
}

struct Aria2Facts {
  std::string hash;
  // -1 can never equal a real size, so a report without a total fails the comparison.
  std::int64_t total = -1;
  std::vector<std::pair<std::string, std::int64_t>> files;  // torrent order
};

// A file takes two rows here: one with "|./" and the path, then one with the size. `pending`
// carries the path from the first to the second.
Aria2Facts aria2_show(const fsys::path& torrent) {
  Aria2Facts f;
  // `--no-conf` keeps the user's own aria2 settings out of the output.
  std::istringstream in(run_checked({"aria2c", "--no-conf", "-S", torrent.string()}));
  std::string line, pending, rest;
  while (std::getline(in, line)) {
    auto bar = line.find('|');
    if (after(line, "Info Hash: ", rest)) f.hash = rest;
    else if (after(line, "Total Length: ", rest)) f.total = digits_of(last_parenthesised(rest));
    else if (bar != std::string::npos && line.compare(bar, 3, "|./") == 0) pending = line.substr(bar + 3);
    else if (!pending.empty() && bar != std::string::npos) {
      f.files.emplace_back(pending, digits_of(last_parenthesised(line)));
      // Without this, a later row with a bar would be taken as another size for the same path.
      pending.clear();
    }
  }
  return f;
}

struct Made {
  std::string tool;
  bool multi, is_private;
};

// Each torrent is read three ways, by our parser and by the two tools, and the facts must agree.
// transmission-show supplies the name, piece size and piece count, aria2c the exact byte sizes and
// the file order.
TEST(MetainfoToolsTest, MatchesTransmissionShowAndAria2) {
  testing::TempDir dir;
  const fsys::path tree = dir.path() / "Tr\xc3\xa9sor";
  // The sizes are no multiples of a piece, so pieces run across file borders: 70000 is two pieces
  // of 32768 and 4464 bytes more.
  write_file(tree / "a.bin", 70000, 1);
  write_file(tree / "sub" / "deep" / "\xc3\xbcn\xc3\xaf \xe2\x82\xac.txt", 3, 2);
  write_file(tree / "sub" / "b.bin", 300001, 3);
  write_file(tree / "z" / "empty-ish.dat", 1, 4);
  const fsys::path single = dir.path() / "\xc3\xa9t\xc3\xa9.bin";
  write_file(single, 100000, 5);

  // Each tool makes one folder and one single-file torrent, one of them private, with the pairing
  // swapped between the tools.
  const Made made[] = {{"mktorrent", true, true},  {"mktorrent", false, false},
                       {"transmission-create", true, false}, {"transmission-create", false, true}};
  int n = 0;
  for (const auto& m : made) {
    const fsys::path torrent = dir.path() / ("t" + std::to_string(n++) + ".torrent");
    const std::string source = (m.multi ? tree : single).string();
    if (m.tool == "mktorrent") {
      // mktorrent takes the piece size as a power of two (2^15 = 32768 bytes), transmission-create
      // below takes it in KiB (16384 bytes). The tree's 370005 bytes thus make 12 pieces here and
      // 23 there.
      std::vector<std::string> argv = {"mktorrent", "-l", "15", "-a", "http://127.0.0.1:1/announce", "-o",
                                       torrent.string()};
      if (m.is_private) argv.push_back("-p");
      argv.push_back(source);
      run_checked(argv);
    } else {
      std::vector<std::string> argv = {"transmission-create", "-s", "16", "-t", "http://127.0.0.1:1/announce",
                                       "-o", torrent.string()};
      if (m.is_private) argv.push_back("-p");
      argv.push_back(source);
      run_checked(argv);
    }
    SCOPED_TRACE(m.tool + (m.multi ? " multi" : " single"));

    TTorrentParser p;
    ASSERT_TRUE(p.LoadFile(torrent.string()));
    EXPECT_TRUE(p.errors.empty());
    const auto show = transmission_show(torrent);
    const auto aria = aria2_show(torrent);
    const std::string hash = lower(core::tutil::bytes_to_hex(p.info_hash));
    EXPECT_EQ(hash, show.hash);
    EXPECT_EQ(hash, aria.hash);
    EXPECT_EQ(p.name, show.name);
    EXPECT_EQ(p.piece_length, show.piece_size);
    EXPECT_EQ(static_cast<std::int64_t>(p.pieces.size()), show.piece_count);
    EXPECT_EQ(p.is_private, m.is_private ? 1 : 0);
    EXPECT_EQ(p.multi_file, m.multi ? 1 : 0);
    EXPECT_EQ(p.total_size, aria.total);

    std::vector<std::string> ours;
    // Must stop the test on a mismatch, since the loop indexes both lists with the same `i`.
    ASSERT_EQ(p.file_entries.size(), aria.files.size());
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < p.file_entries.size(); ++i) {
      const auto& e = *p.file_entries[i];
      std::string path = e.path + e.name;
      // The tools print forward slashes, so backslashes in our path are turned before comparing.
      std::replace(path.begin(), path.end(), '\\', '/');
      // Our entries leave out the torrent's top folder, which both tools print.
      if (m.multi) path = p.name + "/" + path;
      ours.push_back(path);
      EXPECT_EQ(path, aria.files[i].first);
      EXPECT_EQ(e.length, aria.files[i].second);
      // Files lie end to end in the torrent's data, so each offset must be the sum of the lengths
      // before it.
      EXPECT_EQ(e.offset, offset);
      offset += e.length;
    }
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, show.files);
  }
}

// A torrent of 100,000 small files in 100 folders, as transmission-create
// writes it (4.4 MB, about 44 bytes a file entry): the decoder's allocation
// limit once refused it, though transmission-show reads it.
TEST(MetainfoToolsTest, AHundredThousandFilesLoadAsTransmissionShowReadsThem) {
  testing::TempDir dir;
  const fsys::path tree = dir.path() / "many";
  for (int i = 0; i < 100000; ++i) {
    // File 54321 becomes d054/file054321.bin with 1 + 54321 % 97 = 2 bytes; no file is empty.
    char folder[16], name[32];
    std::snprintf(folder, sizeof folder, "d%03d", i / 1000);
    std::snprintf(name, sizeof name, "file%06d.bin", i);
    // The first file of each thousand makes the folder. An `ofstream` creates no folders and would
    // fail without a word.
    if (i % 1000 == 0) fsys::create_directories(tree / folder);
    std::ofstream(tree / folder / name, std::ios::binary) << std::string(static_cast<std::size_t>(1 + i % 97), 'x');
  }
  const fsys::path torrent = dir.path() / "many.torrent";
  run_checked({"transmission-create", "-t", "http://127.0.0.1:1/announce", "-o", torrent.string(), tree.string()});
  // Makes sure the torrent is big enough to put the decoder's limit to the test.
  ASSERT_GT(fsys::file_size(torrent), 4000000u);

  TTorrentParser p;
  ASSERT_TRUE(p.LoadFile(torrent.string()));
  EXPECT_TRUE(p.errors.empty());
  EXPECT_EQ(p.refusal(), u"");
  const auto show = transmission_show(torrent);
  EXPECT_EQ(lower(core::tutil::bytes_to_hex(p.info_hash)), show.hash);
  EXPECT_EQ(static_cast<std::int64_t>(p.pieces.size()), show.piece_count);
  ASSERT_EQ(p.file_entries.size(), 100000u);
  std::vector<std::string> ours;
  for (const auto& e : p.file_entries) {
    std::string path = p.name + "/" + e->path + e->name;
    std::replace(path.begin(), path.end(), '\\', '/');
    ours.push_back(path);
  }
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, show.files);
}

}  // namespace
}  // namespace nelvo::bt
