// Replays the remote locations' fuzz corpora (tests/fuzz/fs/corpus/<target>/)
// under the normal build and the sanitizers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/fuzz_replay.h"
#include "fuzz/fs/targets.h"
#include "support/source_paths.h"

namespace nelvo::fs {
namespace {

// Fixes the corpus area to "fs"; the target name then picks the corpus, so it has to match the
// folder's name.
void replay(const char* target, void (*body)(std::string_view)) {
  nelvo::testing::replay_corpus("fs", target, body);
}

TEST(FuzzReplay, RemoteLocationCorpora) {
  replay("ftp_list", fuzz::ftp_list);
  replay("peer_reply", fuzz::peer_reply);
  replay("dav_multistatus", fuzz::dav_multistatus);
}

// The listing lines of the FTP location, as the Part's cases give them.
TEST(FtpListLines, FieldsAndNamesAsServersWriteThem) {
  // For a line that is not an entry only the entry field is checked; the other fields are fillers.
  struct Case {
    const char* line;
    bool entry;
    bool folder;
    const char16_t* name;
    std::int64_t size;
  };
  // Runs of blanks inside a name are kept. A size that is not a number, such as "x12", gives 0
  // without losing the entry, while "." and ".." and names with a slash are dropped.
  const Case cases[] = {
      {"drwxr-xr-x   2 owner group     4096 Jan  1 12:00 a folder", true, true, u"a folder", 4096},
      {"-rw-r--r--   1 owner group        7 Jan  1  2025 two  blanks.txt", true, false, u"two  blanks.txt", 7},
      {"-rw-r--r--   1 owner group     x12 Jan  1 12:00 lettered", true, false, u"lettered", 0},
      {"total 12", false, false, u"", 0},
      {"drwxr-xr-x   2 owner group     4096 Jan  1 12:00 .", false, false, u"", 0},
      {"drwxr-xr-x   2 owner group     4096 Jan  1 12:00 ..", false, false, u"", 0},
      {"-rw-r--r--   1 owner group        7 Jan  1 12:00 a/b", false, false, u"", 0},
  };
  for (const Case& c : cases) {
    const auto r = parse_ftp_list_line(c.line);
    ASSERT_EQ(r.has_value(), c.entry) << c.line;
    // The line was rightly rejected, so there is no value to look into.
    if (!r) continue;
    EXPECT_EQ(r->is_folder, c.folder) << c.line;
    EXPECT_EQ(r->path, WideString(c.name)) << c.line;
    EXPECT_EQ(r->size, c.size) << c.line;
  }
}

TEST(DavReplies, MultistatusEntriesAndLimits) {
  std::ifstream in(nelvo::testing::source_dir() / "tests/fuzz/fs/corpus/dav_multistatus/nginx");
  std::stringstream ss;
  ss << in.rdbuf();
  const auto entries = platform::parse_multistatus(ss.str());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_TRUE((*entries)[0].is_collection);
  EXPECT_EQ((*entries)[0].created, 1797278519);
  // Both blanks in the name survive the XML parsing.
  EXPECT_EQ((*entries)[1].display_name, "b  c.txt");
  EXPECT_EQ((*entries)[1].content_length, 1u);
  // A document type declaration is refused even with the right root element, and so is a
  // well-formed document with another root.
  EXPECT_FALSE(platform::parse_multistatus("<!DOCTYPE x [<!ENTITY a \"b\">]><multistatus/>"));
  EXPECT_FALSE(platform::parse_multistatus("<html/>"));
}

TEST(ServerAddresses, RowPortFirstThenUriThenDefault) {
  // The row's port 2121 wins over the default 21.
  EXPECT_EQ(server_address(u"ftp://host/dir", u"ftp://", 2121, 21).port, 2121);
  // A row port of 0 means none is set, so the 2200 in the address is used.
  EXPECT_EQ(server_address(u"ftp://host:2200/dir", u"ftp://", 0, 21).port, 2200);
  // Neither a scheme nor a port is required: the whole text is the host and the default 22 fills
  // in.
  const auto a = server_address(u"host", u"sftp://", 0, 22);
  EXPECT_EQ(a.host, "host");
  EXPECT_EQ(a.port, 22);
  // The brackets are stripped from an IPv6 host, and the colons inside them are not taken for the
  // start of a port.
  EXPECT_EQ(server_address(u"sftp://[::1]:2222", u"sftp://", 0, 22).host, "::1");
}

}  // namespace
}  // namespace nelvo::fs
