// The metadata step of the indexing (which file is filed with what) and the
// catalogue builder that shares a finished download.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <new>
#include <stdexcept>

#include "core/clock.h"
#include "core/failure.h"
#include "core/util.h"
#include "share/catalogue.h"
#include "share/metadata.h"
#include "share_fixture.h"

namespace nelvo::share {
namespace {

using core::tutil;

// Emits the value low byte first, the order RIFF files such as AVI use for their integers: 640
// (0x280) becomes the bytes 80 02 00 00.
std::string le32s(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// An ID3v2.3 tag with a title frame of 8-bit text.
std::string title_tag(const std::string& title) {
  // A text frame begins with an encoding byte, and zero selects ISO-8859-1. The frame size below
  // counts that byte too, so a 64-character title gives 65.
  const std::string data = std::string(1, '\0') + title;
  const auto n = static_cast<std::uint32_t>(data.size());
  // In ID3v2.3 the frame size is a plain big-endian 32-bit number. The two zeros after it are the
  // frame's flag bytes.
  std::string frame = "TIT2" + std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                          static_cast<char>(n >> 8), static_cast<char>(n), 0, 0} + data;
  const auto size = static_cast<std::uint32_t>(frame.size());
  // Unlike the frame size, the tag size carries seven bits per byte and leaves out the ten-byte
  // tag header. A 70-character title makes 71 bytes of data and a frame of 81, stored as 0 0 0 81.
  // The explicit length 6 keeps the zero bytes of the literal, which would otherwise end the
  // string.
  return std::string("ID3\x03\0\0", 6) + std::string{static_cast<char>((size >> 21) & 0x7F), static_cast<char>((size >> 14) & 0x7F),
                                                      static_cast<char>((size >> 7) & 0x7F), static_cast<char>(size & 0x7F)} + frame;
}

// Sets only the header fields the tests depend on, at their usual AVI offsets; the RIFF and list
// markers stay zero. 40000 microseconds per frame times 250 frames is 10 seconds, the third value
// expected wherever the dimensions are accepted.
std::string avi_header(std::uint32_t width, std::uint32_t height) {
  std::string avi(200, '\0');
  avi.replace(32, 4, le32s(40000));
  avi.replace(48, 4, le32s(250));
  avi.replace(64, 8, le32s(width) + le32s(height));
  avi.replace(112, 4, "xvid");
  return avi;
}

TEST(Metadata, WhatIsFiledWithWhat) {
  testing::TempDir dir;
  // The three numbers depend on the kind of file: bit rate, sample rate and whole seconds for MP3,
  // width, height and colour depth for pictures, width, height and seconds for AVI.
  struct Case {
    std::string name;
    std::string bytes;
    std::uint8_t media_type;
    bool filed;
    std::string title;
    const char* artist;
    const char* album;
    std::uint32_t v1, v2, v3;
    const char* format;
  };
  // 5000 bytes at 32 kbit/s last 1.25 seconds, which is expected as 1. The tags put in front of it
  // in some cases are too short to change that.
  const std::string mp3 = test::framed_mp3(5000, 1);
  // The tag's title wins over the file name, and then the name gives no artist either; a title of
  // "unknown" in any letter case counts as none, so the name is split. Titles are cut at 64
  // characters, with 64 and 70 testing both sides. An AVI of 5000 by 3000 is filed with its
  // numbers zeroed, while a zero width refuses the file altogether.
  const Case cases[] = {
      {"Artist - Title.mp3", mp3, 1, true, "Title", "Artist", "", 32, 44100, 1, ""},
      {"Band - Song.mp3", title_tag("UnKnOwN") + mp3, 1, true, "Song", "Band", "", 32, 44100, 1, ""},
      {"Tagged - Name.mp3", title_tag("Real Title") + mp3, 1, true, "Real Title", "", "", 32, 44100, 1, ""},
      {"long.mp3", title_tag(std::string(70, 'x')) + mp3, 1, true, std::string(64, 'x'), "", "", 32, 44100, 1, ""},
      {"exact.mp3", title_tag(std::string(64, 'y')) + mp3, 1, true, std::string(64, 'y'), "", "", 32, 44100, 1, ""},
      {"noise.mp3", test::noise(5000, 2), 1, false, "", "", "", 0, 0, 0, ""},
      {"Band - Album - Clip - Live.mov", test::noise(3000, 3), 5, true, "Clip - Live", "Band", "Album", 0, 0, 0, "QTime"},
      {"(Intro)_Part.mov", test::noise(3000, 4), 5, true, "Intro  Part", "", "", 0, 0, 0, "QTime"},
      {"photo.jpg", test::framed_jpeg(70000, 5), 7, true, "photo", "", "", 64, 64, 24, ""},
      {"My AlbumArt Small.jpg", test::framed_jpeg(70000, 6), 7, false, "", "", "", 0, 0, 0, ""},
      {"clip.mpg", test::noise(3000, 7), 5, false, "", "", "", 0, 0, 0, ""},
      {"report.doc", test::noise(3000, 8), 6, true, "report", "", "", 0, 0, 0, ""},
      {"big.avi", avi_header(5000, 3000), 5, true, "big", "", "", 0, 0, 0, "AVI XVID"},
      {"small.avi", avi_header(640, 480), 5, true, "small", "", "", 640, 480, 10, "AVI XVID"},
      {"broken.avi", avi_header(0, 480), 5, false, "", "", "", 0, 0, 0, ""},
  };
  // One set of readers serves all cases, so anything left over from one file would show up in the
  // next. The result object, in contrast, is new for each case.
  MetadataReaders readers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir.path() / c.name).string();
    test::write_file(path, c.bytes);
    // The extension is passed with its dot. Every name in the table needs one, because substr
    // throws when rfind finds nothing.
    const std::size_t dot = c.name.rfind('.');
    MediaMetadata m;
    ASSERT_EQ(extract_media_metadata(readers, path, c.name.substr(dot), nelvo::overlay::media_type_of(c.media_type), m), c.filed);
    // For a refused file only the return value counts; the empty strings and zeros in its row are
    // never compared.
    if (!c.filed) continue;
    EXPECT_EQ(m.title, c.title);
    EXPECT_EQ(m.artist, c.artist);
    EXPECT_EQ(m.album, c.album);
    EXPECT_EQ(m.values[0], c.v1);
    EXPECT_EQ(m.values[1], c.v2);
    EXPECT_EQ(m.values[2], c.v3);
    EXPECT_EQ(m.format, c.format);
  }
}

// Checks the split by itself, where the parts keep the blanks around the dashes: "Band " here,
// against the trimmed "Band" that the extraction test expects.
TEST(Metadata, FileNameParts) {
  struct Case {
    const char* path;
    const char* first;
    const char* middle;
    const char* last;
  };
  // With two or more dashes the second part becomes the middle and everything after the second
  // dash stays together, so "Live" remains in the last part. Brackets and underscores turn into
  // blanks before the split. When nothing follows the dash, as in "Band-", the last part is the
  // whole name.
  const Case cases[] = {
      {"/m/Band - Song.mp3", "Band ", "", " Song"},
      {"/m/Band - Album - Song - Live.mp3", "Band ", " Album ", " Song - Live"},
      {"/m/Song.mp3", "", "", "Song"},
      {"/m/a- b.mp3", "a", "", " b"},
      {"/m/a -b.mp3", "", "", "a -b"},  // the text after the first character is one blank: no parts
      {"/m/Band-.mp3", "Band", "", "Band-"},
      {"/m/[Live]_Set-One.mp3", " Live  Set", "", "One"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const FileNameTags t = split_file_name_tags(W(c.path));
    EXPECT_EQ(wide_to_utf8(t.first), c.first);
    EXPECT_EQ(wide_to_utf8(t.middle), c.middle);
    EXPECT_EQ(wide_to_utf8(t.last), c.last);
  }
}

// Gives each test its own directories, share list, hub and counters, and records what the builder
// announces or hands over. Member order matters: sync is built from the paths of dirs, so dirs has
// to be declared first.
class Catalogue : public ::testing::Test {
 protected:
  Catalogue() : sync(dirs.paths()) {
    env.sync = &sync;
    env.hub = &hub;
    env.hub_count = &count;
    env.publish_file = [this](const record_shared_file& r) { published.push_back(r); };
    env.add_torrent_file = [this](const WideString& p, TorrentRefused refused) {
      torrents.push_back(wide_to_utf8(p));
      EXPECT_TRUE(refused);  // the catalogue always says whom to tell
    };
  }

  // Writes the finished download to disk and describes it in a job. The expected hash is that of
  // the written bytes, so by default the check passes; with expect false, hash and key stay unset
  // and the file counts as unchecked. The 300 characters of comments exceed the 255 that a record
  // keeps.
  CatalogueJob job(const std::string& name, const std::string& bytes, std::uint8_t media_type, bool expect = true) {
    const auto path = dirs.dir.path() / "done" / name;
    test::write_file(path, bytes);
    CatalogueJob j;
    j.path = path.string();
    j.size = bytes.size();
    j.media_type = nelvo::overlay::media_type_of(media_type);
    j.title = "Download Title";
    j.artist = "Download Artist";
    j.comments = std::string(300, 'c');
    if (expect) {
      j.expected_hash = test::sha1(bytes);
      j.expected_key = tutil::hash_sum16(j.expected_hash);
    }
    return j;
  }

  // Catalogues on the calling thread and returns the newest hub record, so a test may call it
  // repeatedly. The static empty record keeps a failed run from reading the back of an empty list;
  // the test then fails on its expectations instead.
  const record_shared_file& run(CatalogueJob j) {
    tcatalog c(std::move(j), env);
    c.catalog_file();
    EXPECT_FALSE(hub.list.empty());
    static record_shared_file none;
    return hub.list.empty() ? none : *hub.list.back();
  }

  // The share list file as the next start reads it.
  const record_shared_file* stored(const std::string& path, std::uint64_t size) {
    // The fresh tsync knows only what was written to disk, so a hit proves the record was saved.
    // It is kept in the fixture because the returned pointer belongs to it; the next call replaces
    // it and ends that pointer's validity.
    reread = std::make_unique<tsync>(dirs.paths());
    reread->load_share_list();
    return reread->find_cached_share_by_path(path, size);
  }

  test::ShareDirs dirs;
  tsync sync;
  std::unique_ptr<tsync> reread;
  overlay::HubShares hub;
  std::atomic<std::uint32_t> count{0};
  std::vector<record_shared_file> published;
  std::vector<std::string> torrents;
  CatalogueEnvironment env;
};

TEST_F(Catalogue, FinishedMp3WithTheExpectedHashIsSharedAtOnce) {
  // At most 1024 bytes: a file without a piece table, which the share list
  // reads back without one.
  const std::string bytes = test::framed_mp3(1000, 1);
  const CatalogueJob j = job("song.mp3", bytes, 1);
  // The job is passed as a copy, which leaves its path and size usable for the lookup in the
  // stored list below.
  const record_shared_file& r = run(j);
  EXPECT_EQ(r.hash, test::sha1(bytes));
  EXPECT_EQ(r.key, tutil::hash_sum16(r.hash));
  EXPECT_EQ(r.shared, 1);
  EXPECT_EQ(r.withheld, 0);
  EXPECT_EQ(r.catalogue, 0);  // appended to the share files
  EXPECT_EQ(r.title, "Download Title");
  EXPECT_EQ(r.artist, "Download Artist");
  EXPECT_EQ(r.comments.size(), 255u);
  EXPECT_EQ(r.media_values[0], 32u);
  EXPECT_EQ(r.media_values[1], 44100u);
  // 1000 bytes at 32 kbit/s make 0.25 seconds, and whole seconds are kept, so 0 is a real reading
  // here and not a failed one.
  EXPECT_EQ(r.media_values[2], 0u);  // a quarter of a second
  EXPECT_EQ(r.extension, ".mp3");
  EXPECT_EQ(r.media_label, tutil::media_type_name(1));
  EXPECT_GT(r.date_added, 25569.0);
  EXPECT_EQ(count.load(), 1u);
  ASSERT_EQ(hub.pending.size(), 1u);
  EXPECT_EQ(hub.pending[0]->hash, r.hash);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].hash, r.hash);
  const record_shared_file* s = stored(j.path, j.size);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->hash, r.hash);
  EXPECT_EQ(s->title, "Download Title");
}

TEST_F(Catalogue, AHashThatDiffersIsRememberedWithheldAndNotOffered) {
  CatalogueJob j = job("song.mp3", test::framed_mp3(1000, 2), 1);
  // Only the hash is replaced. The expected key still matches the file, so a check of the short
  // key alone would let this download through.
  j.expected_hash = test::sha1("something else");
  const record_shared_file& r = run(j);
  EXPECT_EQ(r.withheld, 1);
  EXPECT_EQ(r.shared, 0);
  EXPECT_EQ(count.load(), 0u);
  EXPECT_TRUE(hub.pending.empty());
  EXPECT_TRUE(published.empty());
  const record_shared_file* s = stored(j.path, j.size);
  // Being withheld does not keep the record off the disk: the next start still finds the file by
  // path and size.
  ASSERT_NE(s, nullptr);
}

TEST_F(Catalogue, TorrentsAreHandedOverOnlyWithTheRightHash) {
  CatalogueJob good = job("a.torrent", "d4:infod4:name1:aee", 0);
  run(good);
  EXPECT_EQ(torrents, std::vector<std::string>{good.path});
  CatalogueJob bad = job("b.torrent", "d4:infod4:name1:bee", 0);
  bad.expected_hash = test::sha1("other");
  run(bad);
  EXPECT_EQ(torrents.size(), 1u);
  // No expected hash: shared unchecked, not handed over.
  const record_shared_file& r = run(job("c.torrent", "d4:infod4:name1:cee", 0, false));
  EXPECT_EQ(r.shared, 1);
  EXPECT_EQ(torrents.size(), 1u);
  // The first and the third torrent count as shared; the one with the wrong hash does not.
  EXPECT_EQ(count.load(), 2u);
}

// Cataloguing a download is more lenient than indexing: clip.mpg and noise.mp3, which the indexing
// refuses, are shared here with zero values. photo.jpg gets no dimensions, though the indexing
// reads 64, 64 and 24 from such a picture. The oversized AVI again keeps its format and loses its
// numbers.
TEST_F(Catalogue, ValuesByKind) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint8_t media_type;
    std::uint32_t v1, v2, v3;
    const char* format;
  };
  const Case cases[] = {
      {"wide.avi", avi_header(5000, 3000), 5, 0, 0, 0, "AVI XVID"},
      {"clip.avi", avi_header(640, 480), 5, 640, 480, 10, "AVI XVID"},
      {"clip.mp4", test::noise(5000, 1), 5, 0, 0, 0, ""},
      {"photo.jpg", test::framed_jpeg(70000, 2), 7, 0, 0, 0, ""},
      {"clip.mpg", test::noise(5000, 3), 5, 0, 0, 0, "MPEG"},
      {"noise.mp3", test::noise(5000, 4), 1, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const record_shared_file& r = run(job(c.name, c.bytes, c.media_type, false));
    EXPECT_EQ(r.shared, 1);
    EXPECT_EQ(r.media_values[0], c.v1);
    EXPECT_EQ(r.media_values[1], c.v2);
    EXPECT_EQ(r.media_values[2], c.v3);
    EXPECT_EQ(r.format, c.format);
  }
}

TEST_F(Catalogue, NothingWithoutAHashOfTheWholeFile) {
  CatalogueJob j = job("gone.mp3", test::framed_mp3(2000, 1), 1);
  j.size += 1;  // not the file's size: it changed after the download
  // Built directly instead of through run(), which expects a record in the hub.
  tcatalog c(std::move(j), env);
  c.catalog_file();
  EXPECT_TRUE(hub.list.empty());
  EXPECT_TRUE(published.empty());
  // An empty string is how hash_file reports a file it cannot read.
  EXPECT_EQ(tcatalog::hash_file((dirs.dir.path() / "missing").string(), 0), "");
}

// A download that cannot be catalogued is left to the next indexing run,
// traced and counted; the thread ends cleanly even out of memory.
TEST_F(Catalogue, AFailingCatalogueRunIsTracedAndFilesNothing) {
  // The thread's waiting goes through the clock, as the last test shows, so a manual one spares
  // the test real delays.
  core::ScopedManualClock clock;
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* line;
  } cases[] = {
      {"announcing fails", [] { throw std::runtime_error("no dht"); },
       "nelvo: share catalogue: finished download: no dht; dropped, going on\n"},
      {"out of memory", [] { throw std::bad_alloc(); },
       "nelvo: share catalogue: finished download: out of memory; the thread's work ends\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The announcement is the step that fails, and the hub must still end up empty. The lambda
    // holds a reference to the current case, which is sound because wait_all() finishes the thread
    // within the same round.
    env.publish_file = [&c](const record_shared_file&) { c.raise(); };
    // Failure counts belong to the process and not to the fixture, so earlier tests may have
    // raised them; only the difference is compared.
    const std::uint64_t before = core::failure_count("share catalogue: finished download");
    ::testing::internal::CaptureStderr();
    tcatalog::start(job("song" + std::to_string(n++) + ".mp3", test::framed_mp3(20000, 3), 1), env);
    tcatalog::wait_all();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(core::failure_count("share catalogue: finished download"), before + 1);
    EXPECT_TRUE(hub.list.empty());
  }
}

// Media details that fail to be read are left empty and the download is
// still catalogued; out of memory reading them ends the thread's work, which
// files nothing.
TEST_F(Catalogue, FailingMediaDetailsAreTracedAndLeftEmpty) {
  core::ScopedManualClock clock;
  // The three sites are nested, from the innermost outwards. An ordinary error stops at the first
  // one and the work goes on, whereas running out of memory passes through each enclosing site, is
  // traced at each, and ends the run.
  const char* const metadata = "share metadata: finished download";
  const char* const details = "share catalogue: media details";
  const char* const run = "share catalogue: finished download";
  struct Case {
    const char* site;
    core::Fault fault;
    std::vector<const char*> traced;  // in order
    bool filed;
  } cases[] = {
      {metadata, core::Fault::Error, {metadata}, true},
      {details, core::Fault::Error, {details}, true},
      {metadata, core::Fault::OutOfMemory, {metadata, details, run}, false},
      {details, core::Fault::OutOfMemory, {details, run}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const bool oom = c.fault == core::Fault::OutOfMemory;
    SCOPED_TRACE(std::string(c.site) + (oom ? ", out of memory" : ", an error"));
    std::map<std::string, std::uint64_t> before;
    // All three sites are noted, including those a case should not reach, so a trace at the wrong
    // level shows as a changed count.
    for (const char* site : {metadata, details, run}) before[site] = core::failure_count(site);
    // Records from the previous case would otherwise upset the size check below.
    hub.list.clear();
    core::arm_failure(c.site, c.fault);
    ::testing::internal::CaptureStderr();
    tcatalog::start(job("song" + std::to_string(n++) + ".mp3", test::framed_mp3(20000, 3), 1), env);
    tcatalog::wait_all();
    std::string lines;
    for (const char* site : c.traced) {
      lines += "nelvo: " + std::string(site) +
               (oom ? ": out of memory; the thread's work ends\n" : ": armed fault; dropped, going on\n");
      // Raising the noted number turns it into the expected one, so the later loop compares traced
      // and untraced sites alike.
      ++before[site];
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), lines);
    // The fault must have been used up, otherwise the case tested nothing. Disarming afterwards
    // keeps an unused fault out of the next case.
    EXPECT_FALSE(core::failure_armed());
    core::disarm_failure();
    for (const auto& [site, count] : before) EXPECT_EQ(core::failure_count(site), count) << site;
    ASSERT_EQ(hub.list.size(), c.filed ? 1u : 0u);
    if (c.filed) {
      // The MP3 itself is readable and would give 32, 44100 and 5 seconds (20000 bytes at 32
      // kbit/s); the zeros come from the armed fault alone. The extension survives because it does
      // not depend on the media details.
      for (int i = 0; i < 3; ++i) EXPECT_EQ(hub.list[0]->media_values[i], 0u);
      EXPECT_EQ(hub.list[0]->extension, ".mp3");
    }
  }
}

TEST_F(Catalogue, TheThreadStartedByADownloadPublishesOnTheMainThread) {
  core::ScopedManualClock clock;
  tcatalog::start(job("song.mp3", test::framed_mp3(20000, 3), 1), env);
  // The hub and the counter may be examined only after this returns, since until then the started
  // work can still be under way.
  tcatalog::wait_all();
  ASSERT_EQ(hub.list.size(), 1u);
  EXPECT_EQ(count.load(), 1u);
  // The started run waits at least half a second in all, read from the manual clock rather than
  // measured in real time.
  EXPECT_GE(clock->slept_ms(), 500u);
}

}  // namespace
}  // namespace nelvo::share
