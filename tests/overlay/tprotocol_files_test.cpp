// Two computers of one identity reach each other's files; a third party and
// replays do not.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/dispatcher.h"
#include "core/suite.h"
#include "fs/fs.h"
#include "fs/registry.h"
#include "fs/remote.h"
#include "support/child_process.h"
#include "support/sandbox.h"
#include "tprotocol_fixture.h"

namespace nelvo::overlay {
namespace {

using namespace testing;
namespace stdfs = std::filesystem;

// Both computers carry this one uid, so only the location ids below tell them apart in an address.
constexpr const char* kUid = "1a2b3c4d";
constexpr const char* kHere = "AAAAAAAAAAAAAAA1";
constexpr const char* kThere = "BBBBBBBBBBBBBBB2";

// An ofstream does not create missing folders, so they are made first. The temporary stream closes
// at the end of its statement, and the bytes are in the file before any request reads it.
void write_file(const stdfs::path& p, const ByteString& bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
// A missing file reads as an empty string, not as an error.
ByteString read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return ByteString(std::istreambuf_iterator<char>(in), {});
}
// The generator's sequence is fixed by the standard, so a seed gives the same bytes on every run.
// They may hold NUL or "|", which file contents must survive inside a text command.
ByteString random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  ByteString out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}
// The tool prints the digest as 40 hex digits before the file name, and only the digest is kept.
std::string sha1sum(const stdfs::path& p) {
  const auto r = nelvo::testing::run_program({"sha1sum", p.string()});
  return r.output.substr(0, 40);
}

// "here" asks and "there" serves real files below disk. A request leaves its key in
// adapter.pending, the reply that matches the key removes it and fills the adapter's fields, and a
// test then reads those fields. So "answered" and "succeeded" are two things: a refused deletion
// is answered, with reply false.
class OwnComputers : public ::testing::Test {
 protected:
  OwnComputers()
      : key(new_identity_key()),
        here(kUid, kHere, key),
        there(kUid, kThere, key),
        local(u"tester", u"host", W(kThere), 1) {
    relay.join(here);
    relay.join(there);
    // The fixture gives a file system to "there" alone, which makes it the serving side.
    there.proto->local_fs = &local;
    // The order matters: "other" stands before "adapter", so it gets a reply for which both are
    // waiting.
    here.proto->peer_adapters = [this] { return std::vector<PeerAnswerFields*>{&other, &adapter}; };
    disk = root.path() / "disk";
    stdfs::create_directories(disk);
  }
  ByteString address(const stdfs::path& p) { return ByteString("\"kzar://") + kThere + p.string() + "\""; }
  // Sends a request from `here` and delivers everything; true when answered.
  bool request(const ByteString& sub, const ByteString& address_field, const ByteString& more = {}) {
    // The key is the command word and the address only. Positions and data in `more` are not part
    // of it.
    const ByteString pending = sub + "|" + address_field;
    // Registered before sending, because relay.pump() below delivers the request and its reply
    // before it returns, and the reply looks for this key.
    adapter.pending.push_back(pending);
    const ByteString text = "kzar|" + here.proto->own_session().AsText() + "|" + sub + "|" + address_field + more;
    here.store.send_to_contact(kUid, here.proto->sign_command(text));
    relay.pump();
    const bool answered = std::find(adapter.pending.begin(), adapter.pending.end(), pending) == adapter.pending.end();
    // An unanswered key must not stay behind, or a later reply for the same address would match
    // it.
    std::erase(adapter.pending, pending);
    return answered;
  }
  // Both addresses share one pair of quotation marks, with "|" between them, and the pending key
  // holds them both. True means that an answer came; whether the rename worked is in
  // adapter.reply.
  bool rename(const ByteString& sub, const stdfs::path& from, const stdfs::path& to) {
    const ByteString both =
        ByteString("\"kzar://") + kThere + from.string() + "|kzar://" + kThere + to.string() + "\"";
    adapter.pending.push_back(sub + "|" + both);
    here.store.send_to_contact(
        kUid, here.proto->sign_command("kzar|" + here.proto->own_session().AsText() + "|" + sub + "|" + both));
    relay.pump();
    // Testing the whole list is enough, since request() and this method both leave none of their
    // own keys behind.
    const bool answered = adapter.pending.empty();
    adapter.pending.clear();
    return answered;
  }

  // Declared first, so the manual clock is in place before the computers are built and goes only
  // after them.
  core::ScopedManualClock clock;
  nelvo::testing::TempDir root;
  // Has to stand before the two computers: members are initialized in the order they are declared,
  // and both are built from this key.
  std::shared_ptr<platform::Ed25519PrivateKey> key;
  Computer here, there;
  fs::tfs local;
  Relay relay;
  PeerAnswerFields other, adapter;
  stdfs::path disk;
};

TEST_F(OwnComputers, DirDownloadAndUploadOfAMebibyte) {
  write_file(disk / "big.bin", random_bytes(1 << 20, 1));
  stdfs::create_directories(disk / "sub");
  write_file(disk / "abc", "xyz");

  ASSERT_TRUE(request("dir", address(disk)));
  EXPECT_TRUE(adapter.reply);
  // Keyed by name, so the order in which the peer lists its entries does not matter. A folder is
  // listed with size 0.
  std::map<ByteString, std::pair<bool, std::int64_t>> listed;
  for (const auto& e : adapter.listing) listed[wide_to_utf8(e.path)] = {e.is_folder, e.size};
  EXPECT_EQ(listed, (std::map<ByteString, std::pair<bool, std::int64_t>>{
                        {"abc", {false, 3}}, {"big.bin", {false, 1 << 20}}, {"sub", {true, 0}}}));

  // Download in the answers' steps, then upload the copy to a new name.
  const auto copy = root.path() / "copy.bin";
  ByteString got;
  std::int64_t position = 0;
  // The file's size is known only from an answer, so the first request goes out unconditionally.
  // Each answer's position is where the next one starts. At the 60000 bytes an answer carries in
  // DownloadSteps, 1048576 bytes take 18 requests, the last for 28576 bytes.
  do {
    ASSERT_TRUE(request("dl", address(disk / "big.bin"), "|" + std::to_string(position) + "|0"));
    ASSERT_LE(adapter.data.size(), tprotocol::kDlChunk);
    // Appended at once, because the next answer replaces adapter.data.
    got += adapter.data;
    position = adapter.position;
  } while (position < adapter.size);
  write_file(copy, got);
  EXPECT_EQ(sha1sum(copy), sha1sum(disk / "big.bin"));

  // Each piece names its own offset and the full size, and the raw bytes come last in the command.
  // The position answered is the end of the piece, not its start.
  for (std::size_t at = 0; at < got.size(); at += tprotocol::kDlChunk) {
    const ByteString chunk = got.substr(at, tprotocol::kDlChunk);
    ASSERT_TRUE(request("ul", address(disk / "up.bin"),
                        "|" + std::to_string(at) + "|" + std::to_string(got.size()) + "|" + chunk));
    EXPECT_EQ(adapter.position, static_cast<std::int64_t>(at + chunk.size()));
  }
  EXPECT_EQ(sha1sum(disk / "up.bin"), sha1sum(disk / "big.bin"));
  EXPECT_TRUE(std::any_of(there.log.begin(), there.log.end(),
                          [&](const ByteString& l) { return l == "remote ul " + (disk / "up.bin").string(); }));
}

// The storage locations' peer adapter on this computer through the channel
// the protocol serves: requests headed by the own session, signed and sent to
// the own uid; replies handed back by the dispatcher. The routers' relay runs
// as the main thread's posted work, as the leaf thread hands texts over.
TEST_F(OwnComputers, TheStorageLocationsPeerAdapterWorksThroughTheProtocol) {
  write_file(disk / "docs/a.txt", "hello");
  const ByteString payload = random_bytes(150000, 3);
  write_file(disk / "big.bin", payload);
  write_file(disk / "old.txt", "rename me");
  const std::vector<std::uint8_t> upload_bytes(70000, 0x5a);
  write_file(root.path() / "up.src", ByteString(upload_bytes.begin(), upload_bytes.end()));

  // The original function is copied out first; a wrapper that called here.store.relay itself would
  // call itself without end. The peer's calls return only with their result, so the test has no
  // place to pump between request and reply. Each text therefore posts a pump, which runs while
  // the call waits.
  const auto queue = here.store.relay;
  here.store.relay = [this, queue](const ByteString& to, const ByteString& text) {
    queue(to, text);
    core::dispatcher().post([this] { relay.pump(); });
  };
  std::vector<ByteString> requests;
  // Keeps requests only, as "from>to:text". Replies start with "razk|" and are passed over.
  relay.tap = [&](const ByteString& from, const ByteString& to, const ByteString& text) {
    if (text.starts_with("kzar|")) requests.push_back(from + ">" + to + ":" + text);
  };
  fs::set_peer_request_channel(std::make_shared<ProtocolRequestChannel>([this] { return here.proto.get(); }));
  // This computer's file system object, with the other computer among its
  // locations: replies find their adapter there.
  fs::tfs mine(u"tester", u"host", W(kHere), 1);
  fs::LocationRow row;
  row.alias = u"laptop";
  row.location_id = W(kThere);
  row.location_type = u"Lin";
  row.uri = u"kzar://" + W(kThere);
  mine.location_source = [&] { return std::optional<std::vector<fs::LocationRow>>({row}); };
  mine.location_adapters_refresh();
  fs::tfs* const saved = fs::g_fs;
  fs::g_fs = &mine;
  const WideString at = u"kzar://" + W(kThere) + W(disk.string());
  const fs::AdapterPtr adapter = mine.adapter_for_path(at);
  auto* found = dynamic_cast<fs::tfs_remote_adapter*>(adapter.get());
  // FAIL() leaves the test at once, so the global pointer to this local object is put back before
  // it.
  if (found == nullptr) {
    fs::g_fs = saved;
    FAIL() << "the location did not become a peer adapter";
  }
  fs::tfs_remote_adapter& peer = *found;

  EXPECT_TRUE(peer.directory_exists(at + u"/docs"));
  EXPECT_TRUE(peer.file_exists(at + u"/docs/a.txt"));
  EXPECT_FALSE(peer.file_exists(at + u"/docs/none.txt"));
  const auto copy = root.path() / "fetched.bin";
  // At 60000 bytes an answer, 150000 bytes cannot come in one, so the adapter has to ask again and
  // join the pieces. 0 means success here and in the calls below.
  EXPECT_EQ(peer.download_file(at + u"/big.bin", W(copy.string()), -1, 0), 0);
  EXPECT_EQ(read_file(copy), payload);
  EXPECT_EQ(peer.make_directory(at + u"/made"), 0);
  EXPECT_TRUE(stdfs::is_directory(disk / "made"));
  EXPECT_EQ(peer.rename_file(at + u"/old.txt", at + u"/new.txt"), 0);
  EXPECT_EQ(read_file(disk / "new.txt"), "rename me");
  EXPECT_EQ(peer.upload_file(W((root.path() / "up.src").string()), at + u"/made/up.bin", -1, 0), 0);
  EXPECT_EQ(read_file(disk / "made/up.bin"), read_file(root.path() / "up.src"));
  EXPECT_EQ(peer.delete_file(at + u"/made/up.bin"), 0);
  EXPECT_FALSE(stdfs::exists(disk / "made/up.bin"));

  // Every request went to the own uid, headed by the own session and signed.
  ASSERT_FALSE(requests.empty());
  const ByteString own = ByteString(kUid) + ">" + kUid + ":kzar|" + here.proto->own_session().AsText() + "|";
  for (const auto& r : requests) {
    EXPECT_TRUE(r.starts_with(own)) << r.substr(0, 120);
    // Signing adds one last field of time, nonce and signature, separated by commas, so a signed
    // request has exactly two commas after its last "|".
    const auto field = r.substr(r.rfind('|') + 1);
    EXPECT_EQ(std::count(field.begin(), field.end(), ','), 2) << "unsigned: " << r.substr(0, 120);
  }
  fs::g_fs = saved;
  fs::set_peer_request_channel(nullptr);
}

// A name with an apostrophe is listed as it is and fetched under the name
// shown, beside a file whose name is the same without it: the peer adapter
// of this computer on one side, the protocol serving the other's files on
// the other.
TEST_F(OwnComputers, ANameWithAnApostropheIsListedAndFetchedAsItIs) {
  // The contents differ, so if the apostrophe were lost anywhere on the way, "it's.txt" would come
  // back with the text of "its.txt".
  write_file(disk / "it's.txt", "with the apostrophe");
  write_file(disk / "its.txt", "without it");
  const auto queue = here.store.relay;
  here.store.relay = [this, queue](const ByteString& to, const ByteString& text) {
    queue(to, text);
    core::dispatcher().post([this] { relay.pump(); });
  };
  fs::set_peer_request_channel(std::make_shared<ProtocolRequestChannel>([this] { return here.proto.get(); }));
  fs::tfs mine(u"tester", u"host", W(kHere), 1);
  fs::LocationRow row;
  row.alias = u"laptop";
  row.location_id = W(kThere);
  row.location_type = u"Lin";
  row.uri = u"kzar://" + W(kThere);
  mine.location_source = [&] { return std::optional<std::vector<fs::LocationRow>>({row}); };
  mine.location_adapters_refresh();
  fs::tfs* const saved = fs::g_fs;
  fs::g_fs = &mine;
  const WideString at = u"kzar://" + W(kThere) + W(disk.string());
  const fs::AdapterPtr adapter = mine.adapter_for_path(at);
  auto* peer = dynamic_cast<fs::tfs_remote_adapter*>(adapter.get());
  // Filled here but checked only after the globals are restored, since a failing ASSERT would
  // return before that.
  std::map<ByteString, ByteString> fetched;
  if (peer) {
    peer->connect();
    fs::EntryList entries;
    EXPECT_TRUE(peer->list_entries(at, u"", entries, false, {}, u""));
    // The names are copied out first, so the loop does not walk the adapter's own result list
    // while downloads run on that same adapter.
    std::vector<WideString> names;
    for (const auto& r : peer->search_results) names.push_back(r.path);
    for (const WideString& name : names) {
      // Numbered copies, so a name from the listing plays no part in where its contents are
      // stored.
      const auto copy = root.path() / ("fetched-" + std::to_string(fetched.size()));
      EXPECT_EQ(peer->download_file(at + u"/" + name, W(copy.string()), -1, 0), 0) << wide_to_utf8(name);
      fetched[wide_to_utf8(name)] = read_file(copy);
    }
  }
  fs::g_fs = saved;
  fs::set_peer_request_channel(nullptr);
  ASSERT_NE(peer, nullptr) << "the location did not become a peer adapter";
  EXPECT_EQ(fetched, (std::map<ByteString, ByteString>{{"it's.txt", "with the apostrophe"}, {"its.txt", "without it"}}));
}

// Passes each request on to the real protocol and notes its command word.
class CountingChannel final : public fs::PeerRequestChannel {
 public:
  explicit CountingChannel(ProtocolRequestChannel::Source source) : m_inner(std::move(source)) {}
  ByteString session_text() override { return m_inner.session_text(); }
  ByteString own_alias() override { return m_inner.own_alias(); }
  void send(const ByteString& recipient, const ByteString& request) override {
    // "kzar|" session (eleven fields) "|" command "|" ...
    std::size_t at = 0;
    // One "|" follows "kzar", ten lie between the session's eleven fields and one follows them, so
    // the twelfth stands right before the command word. The test for npos stops the loop on a
    // short text, where at + 1 would wrap to 0 and start the search over.
    for (int bars = 0; bars < 12 && at != ByteString::npos; ++bars) at = request.find('|', at + 1);
    const std::size_t end = at == ByteString::npos ? at : request.find('|', at + 1);
    // A text with too few fields is noted as an empty command. When the command is the last field,
    // end is npos and the count is large enough for substr to take the rest.
    commands.push_back(at == ByteString::npos ? ByteString() : request.substr(at + 1, end - at - 1));
    m_inner.send(recipient, request);
  }
  std::vector<ByteString> commands;

 private:
  ProtocolRequestChannel m_inner;
};

// A listing speaks only for the folder it listed: after listing A, a name
// that A holds says nothing about folder B, so the peer is asked, and a
// download of a file B does not hold fetches nothing.
TEST_F(OwnComputers, TheLastListingAnswersOnlyForItsOwnFolder) {
  // "x.txt" and "sub" exist in A only and "y.txt" in B only, so an answer taken from A's listing
  // for another folder would be wrong.
  write_file(disk / "A" / "x.txt", "in A");
  stdfs::create_directories(disk / "A" / "sub");
  write_file(disk / "B" / "y.txt", "in B");
  const auto queue = here.store.relay;
  here.store.relay = [this, queue](const ByteString& to, const ByteString& text) {
    queue(to, text);
    core::dispatcher().post([this] { relay.pump(); });
  };
  auto channel = std::make_shared<CountingChannel>([this] { return here.proto.get(); });
  fs::set_peer_request_channel(channel);
  fs::tfs mine(u"tester", u"host", W(kHere), 1);
  fs::LocationRow row;
  row.alias = u"laptop";
  row.location_id = W(kThere);
  row.location_type = u"Lin";
  row.uri = u"kzar://" + W(kThere);
  mine.location_source = [&] { return std::optional<std::vector<fs::LocationRow>>({row}); };
  mine.location_adapters_refresh();
  fs::tfs* const saved = fs::g_fs;
  fs::g_fs = &mine;
  const WideString at = u"kzar://" + W(kThere) + W(disk.string());
  const fs::AdapterPtr adapter = mine.adapter_for_path(at);
  auto* peer = dynamic_cast<fs::tfs_remote_adapter*>(adapter.get());
  struct Case {
    const char16_t* path;
    bool folder;
    bool exists;
    const char* asked;  // the request sent, "" when the listing answered
  };
  // Only direct children of A are answered without a request. "/A/sub/x.txt" lies one level too
  // deep and "/x.txt" one too high, so the peer is asked about both: "fe" for a file, "de" for a
  // folder.
  const Case cases[] = {
      {u"/A/x.txt", false, true, ""},    {u"/A/sub", true, true, ""},   {u"/B/x.txt", false, false, "fe"},
      {u"/B/sub", true, false, "de"},    {u"/B/y.txt", false, true, "fe"}, {u"/x.txt", false, false, "fe"},
      {u"/A/sub/x.txt", false, false, "fe"},
  };
  const auto copy = root.path() / "fetched";
  int fetched_missing = -1;
  int fetched_listed = -1;
  if (peer) {
    peer->connect();
    fs::EntryList entries;
    EXPECT_TRUE(peer->list_entries(at + u"/A", u"", entries, false, {}, u""));
    for (const Case& c : cases) {
      // Emptied for each case, so the comparison below sees only what this one question sent.
      channel->commands.clear();
      const WideString path = at + c.path;
      EXPECT_EQ(c.folder ? peer->directory_exists(path) : peer->file_exists(path), c.exists)
          << wide_to_utf8(c.path);
      EXPECT_EQ(channel->commands, c.asked[0] ? std::vector<ByteString>{c.asked} : std::vector<ByteString>{})
          << wide_to_utf8(c.path);
    }
    // Has to come before the download of A's file: both write to the same copy, and its absence
    // shows that nothing was begun for the missing one.
    fetched_missing = peer->download_file(at + u"/B/x.txt", W(copy.string()), -1, 0);
    EXPECT_FALSE(stdfs::exists(copy)) << "a download began for a file the peer does not hold";
    fetched_listed = peer->download_file(at + u"/A/x.txt", W(copy.string()), -1, 0);
  }
  fs::g_fs = saved;
  fs::set_peer_request_channel(nullptr);
  ASSERT_NE(peer, nullptr) << "the location did not become a peer adapter";
  EXPECT_NE(fetched_missing, 0);
  EXPECT_EQ(fetched_listed, 0);
  EXPECT_EQ(read_file(copy), "in A");
}

// Without a protocol (no hub in this process) a request goes nowhere and
// fails at once rather than waiting for an answer that cannot come.
TEST_F(OwnComputers, APeerAdapterWithoutAProtocolFailsAtOnce) {
  fs::tfs mine(u"tester", u"host", W(kHere), 1);
  fs::LocationRow row;
  row.location_id = W(kThere);
  row.location_type = u"Lin";
  row.uri = u"kzar://" + W(kThere);
  // Built straight from the row, without location_source or g_fs, because no reply will have to
  // find it.
  fs::tfs_remote_adapter peer(&mine, row);
  const WideString at = u"kzar://" + W(kThere) + W(disk.string());
  // First a channel whose source yields no protocol, then no channel at all. Both must give -1 and
  // create no folder, and they differ only in the time spent.
  for (const bool installed : {true, false}) {
    fs::set_peer_request_channel(
        installed ? std::make_shared<ProtocolRequestChannel>([]() -> tprotocol* { return nullptr; }) : nullptr);
    const std::uint64_t start = core::ticks();
    EXPECT_EQ(peer.make_directory(at + u"/made"), -1) << installed;
    // A request that was given up must not stay in the list of those waiting for a reply.
    EXPECT_EQ(peer.pending_count(), 0u);
    // Installed but with no protocol the wait is the adapter's own; with no
    // channel at all nothing is waited for.
    EXPECT_EQ(core::ticks() - start > fs::tfs_remote_adapter::kReplyWaitMs, installed);
  }
  EXPECT_FALSE(stdfs::exists(disk / "made"));
  fs::set_peer_request_channel(nullptr);
}

TEST_F(OwnComputers, RootAddressListsTheDrives) {
  ASSERT_TRUE(request("dir", ByteString("\"kzar://") + kThere + "/\""));
  ASSERT_FALSE(adapter.listing.empty());
  // Hides the fixture's temporary folder of the same name for the rest of this test.
  bool root = false;
  // Which drives are listed depends on the machine, so the test asks only that each entry is a
  // folder and that "/" is among them.
  for (const auto& e : adapter.listing) {
    EXPECT_TRUE(e.is_folder) << wide_to_utf8(e.path);
    root = root || e.path == u"/";  // 3 characters or fewer: kept whole
  }
  EXPECT_TRUE(root);
}

TEST_F(OwnComputers, DownloadSteps) {
  write_file(disk / "f", random_bytes(100000, 2));
  struct Case {
    std::int64_t from;
    std::size_t bytes;
    std::int64_t position;
  };
  // From 0 a full step of 60000 bytes, then the 40000 left, then nothing at the end, where the
  // position stays at 100000 and the answer still comes.
  for (const auto& c : std::vector<Case>{{0, 60000, 60000}, {60000, 40000, 100000}, {100000, 0, 100000}}) {
    // An answer of 0 bytes must empty the field. Without the old text, one that left it alone
    // would look the same.
    adapter.data = "stale";
    ASSERT_TRUE(request("dl", address(disk / "f"), "|" + std::to_string(c.from) + "|0"));
    EXPECT_EQ(adapter.data.size(), c.bytes) << c.from;
    EXPECT_EQ(adapter.position, c.position);
    EXPECT_EQ(adapter.size, 100000);
  }
  // A missing file and a bad position answer nothing.
  EXPECT_FALSE(request("dl", address(disk / "none"), "|0|0"));
  EXPECT_FALSE(request("dl", address(disk / "f"), "|x|0"));
}

TEST_F(OwnComputers, UploadKeepsTheTailAndFlagsAnswer) {
  write_file(disk / "long", "0123456789");
  // Writes "ab" at offset 2 of 10: bytes 2 and 3 change, and the eight others, those behind the
  // piece included, stay as they were.
  ASSERT_TRUE(request("ul", address(disk / "long"), "|2|10|ab"));
  EXPECT_EQ(read_file(disk / "long"), "01ab456789");

  stdfs::create_directories(disk / "full" / "inner");
  struct Case {
    ByteString sub;
    stdfs::path path;
    bool answer;
  };
  // The order of the rows counts. "made" is created and then removed, and "long" is deleted once,
  // so that the second deletion finds nothing. "full" cannot be removed while it holds "inner".
  const std::vector<Case> cases{{"de", disk / "full", true},        {"fe", disk / "full", false},
                                {"fe", disk / "long", true},        {"dd", disk / "full", false},
                                {"dm", disk / "made", true},        {"dd", disk / "made", true},
                                {"fd", disk / "long", true},        {"fd", disk / "long", false}};
  for (const auto& c : cases) {
    // Set to the opposite of what is expected, so a value left from the row before cannot pass for
    // this answer.
    adapter.reply = !c.answer;
    ASSERT_TRUE(request(c.sub, address(c.path))) << c.sub << " " << c.path;
    EXPECT_EQ(adapter.reply, c.answer) << c.sub << " " << c.path;
  }
  EXPECT_TRUE(stdfs::exists(disk / "full" / "inner"));

  write_file(disk / "old.txt", "o");
  ASSERT_TRUE(rename("fr", disk / "old.txt", disk / "new.txt"));
  EXPECT_TRUE(adapter.reply);
  EXPECT_TRUE(stdfs::exists(disk / "new.txt"));
  ASSERT_TRUE(rename("dr", disk / "full", disk / "moved"));
  EXPECT_TRUE(adapter.reply);
  // A source that does not exist still gets an answer, with reply false. Silence is kept for
  // requests that are not served at all.
  ASSERT_TRUE(rename("fr", disk / "gone", disk / "x"));
  EXPECT_FALSE(adapter.reply);
}

TEST_F(OwnComputers, OnlyTheAddressedComputerServesAndOnlyTheFirstAdapterGetsIt) {
  write_file(disk / "f", "data");
  // Addressed to another location id: nobody answers.
  EXPECT_FALSE(request("fe", ByteString("\"kzar://CCCCCCCCCCCCCCC3") + (disk / "f").string() + "\""));
  // Two adapters waiting for the same key: the first in the array only.
  other.pending.push_back("fe|" + address(disk / "f"));
  // The request is served, yet this is false: the reply went to "other", which waits for the same
  // key and comes first, so adapter's own key was still there.
  EXPECT_FALSE(request("fe", address(disk / "f")));
  EXPECT_TRUE(other.pending.empty());
  EXPECT_TRUE(other.reply);
  EXPECT_FALSE(adapter.reply);
  // Never served while running as root.
  there.proto->running_as_root = [] { return true; };
  // By now "other" waits for nothing and could not have taken the reply, so false here means that
  // nothing was served.
  EXPECT_FALSE(request("fe", address(disk / "f")));
}

TEST_F(OwnComputers, ForgedAndReplayedCommandsTakeNoEffect) {
  write_file(disk / "victim", "keep me");
  // An attacker's computer signs with its own key but a router writes the
  // victim's uid as the sender.
  Computer attacker(kUid, "EEEEEEEEEEEEEEE5", new_identity_key());
  int inits = 0;
  there.proto->on_desktop_resume = [&] { ++inits; };
  const ByteString h = attacker.proto->own_session().AsText();
  const std::vector<ByteString> forged{
      "kzar|" + h + "|fd|" + address(disk / "victim"),
      "kzar|" + h + "|ul|" + address(disk / "victim") + "|0|1|X",
      "kzar|" + h + "|dd|" + address(disk),
      "kzar|" + h + "|dl|" + address(disk / "victim") + "|0|0",
      "desktop|" + h + "|init|viewer",
      "sync|table|record",
  };
  // Each text comes in three forms: signed with the wrong key, without a signature, and with a
  // last field that has the right shape but a made-up signature.
  for (const auto& text : forged) {
    there.proto->dispatch(kUid, attacker.proto->sign_command(text));
    there.proto->dispatch(kUid, text);  // unsigned
    there.proto->dispatch(kUid, text + "|1767225600,00112233445566778899aabbccddeeff,00");
  }
  EXPECT_EQ(read_file(disk / "victim"), "keep me");
  EXPECT_TRUE(there.store.sent.empty());
  EXPECT_TRUE(there.store.calls.empty());
  EXPECT_EQ(inits, 0);
  // One log line for each refused text, 6 * 3 = 18, and none of them repeats the path that was
  // sent.
  EXPECT_EQ(there.log.size(), forged.size() * 3);
  for (const auto& line : there.log) EXPECT_EQ(line.find("victim"), ByteString::npos) << line;

  // A replayed signed command is dropped; so is one outside the time window.
  const std::vector<ByteString> once{"sync:once"};
  // Signed once and dispatched twice, so the second copy has the same time and nonce as the first.
  const ByteString signed_sync = here.proto->sign_command("sync|once");
  there.proto->dispatch(kUid, signed_sync);
  there.proto->dispatch(kUid, signed_sync);
  EXPECT_EQ(there.store.calls, once);
  // Its nonce has not been seen before, so after the six minutes below only its age can be the
  // reason to refuse it.
  const ByteString late = here.proto->sign_command("sync|late");
  clock->advance(6 * 60 * 1000);
  there.proto->dispatch(kUid, late);
  EXPECT_EQ(there.store.calls, once);
  // After the window the old nonce is forgotten but the time is refused.
  there.proto->dispatch(kUid, signed_sync);
  EXPECT_EQ(there.store.calls, once);
}

TEST_F(OwnComputers, LocationRecordCarriesNoSecrets) {
  auto& s = there.store;
  s.locations.push_back({{"location_id", WideString(W(kThere))},
                         {"alias", WideString(u"Desk")},
                         {"password", WideString(u"hunter2")},
                         {"socks_username", WideString(u"sockuser")},
                         {"socks_password", WideString(u"sockpass")},
                         {"security", std::int64_t{2}},
                         {"total_size", std::int64_t{5000000000}},
                         {"show_hidden_files", true}});
  // "here" knows only its own row, so the other computer's record has to reach it over the wire
  // and is added as the second row.
  here.store.locations.push_back({{"location_id", WideString(W(kHere))}, {"password", WideString(u"mine")}});
  std::vector<ByteString> wire;
  relay.tap = [&](const ByteString&, const ByteString&, const ByteString& text) { wire.push_back(text); };
  int own_locations = 0;
  here.proto->on_own_location = [&](TYOXNetworkSession*, const ByteString&) { ++own_locations; };
  // A status from the other computer, whose row "here" does not know yet.
  there.store.send_to_contact(kUid, "status|" + there.proto->own_session().AsText() + "|Online|k|Me|t|" + kThere);
  relay.pump();
  ASSERT_GE(wire.size(), 2u);
  for (const auto& text : wire) {
    if (!text.starts_with("kzar|") && !text.starts_with("razk|")) continue;
    FieldReader r(text);
    // Field 0 is the command's first word, 1 to 11 are the session, 12 is "info" and 13 the
    // location id. The row's values follow, so the secrets have fixed places that can be checked
    // for being empty.
    std::vector<ByteString> f;
    for (int i = 0; i < 43; ++i) f.push_back(r.next_or_rest());
    EXPECT_EQ(f[12], "info");
    EXPECT_EQ(f[19], "") << "password";
    EXPECT_EQ(f[32], "") << "SOCKS user";
    EXPECT_EQ(f[33], "") << "SOCKS password";
  }
  // "here" stored the other computer's row; the secrets stay unset there.
  ASSERT_EQ(here.store.locations.size(), 2u);
  auto& row = here.store.locations[1];
  EXPECT_EQ(row["alias"], uid::Variant(WideString(u"Desk")));
  EXPECT_EQ(row["security"], uid::Variant(std::int64_t{2}));
  EXPECT_EQ(row["total_size"], uid::Variant(std::int64_t{5000000000}));
  // The row that was sent has no such key: the receiving side sets it.
  EXPECT_EQ(row["online"], uid::Variant(true));
  // The key itself must be missing. An empty value stored under it would already count as a
  // password received.
  EXPECT_FALSE(row.contains("password"));
  EXPECT_FALSE(row.contains("socks_password"));
  // "there" learnt "here"'s row from the answer and kept its own secret.
  EXPECT_EQ(s.locations[0]["password"], uid::Variant(WideString(u"hunter2")));
  EXPECT_EQ(here.store.locations[0]["password"], uid::Variant(WideString(u"mine")));
  EXPECT_GE(own_locations, 1);
}

// The ports a computer tells its others are those of the application that
// runs, not always the first application's.
TEST_F(OwnComputers, LocationRecordCarriesTheRunningApplicationsPorts) {
  // A global that outlives this test, so its value is saved here and put back before the checks.
  const std::uint8_t before = core::RunningAppId;
  core::RunningAppId = 2;
  auto& c = there.store.config;
  c["port_0"] = std::int64_t{1111};
  c["dhtport_0"] = std::int64_t{1112};
  c["port_2"] = std::int64_t{2222};
  c["dhtport_2"] = std::int64_t{2223};
  // The row holds a third port, 3333. Expecting 2222 shows that the record takes the port from the
  // configuration of application 2 and not from the stored row.
  there.store.locations.push_back({{"location_id", WideString(W(kThere))}, {"port", std::int64_t{3333}}});
  here.store.locations.push_back({{"location_id", WideString(W(kHere))}});
  std::vector<ByteString> records;
  relay.tap = [&](const ByteString&, const ByteString&, const ByteString& text) {
    if (text.starts_with("kzar|") || text.starts_with("razk|")) records.push_back(text);
  };
  there.store.send_to_contact(kUid, "status|" + there.proto->own_session().AsText() + "|Online|k|Me|t|" + kThere);
  relay.pump();
  core::RunningAppId = before;
  bool seen = false;
  for (const auto& text : records) {
    FieldReader r(text);
    std::vector<ByteString> f;
    for (int i = 0; i < 43; ++i) f.push_back(r.next_or_rest());
    // The records go both ways, and the one about "here" is passed over.
    if (f[12] != "info" || f[13] != kThere) continue;
    seen = true;
    EXPECT_EQ(f[21], "2222") << "port";
    EXPECT_EQ(f[22], "2223") << "DHT port";
  }
  // Without this, a run in which no matching record was sent would pass with nothing compared.
  EXPECT_TRUE(seen) << records.size();
}

TEST_F(OwnComputers, DesktopSharing) {
  // No picture source (grabs refused): "init" registers nothing.
  there.proto->dispatch(kUid, here.proto->sign_command("desktop|" + here.proto->own_session().AsText() + "|init|v"));
  EXPECT_TRUE(there.proto->desktop_subscribers.empty());
  EXPECT_TRUE(there.store.sent.empty());
  // Longer than the 65400 bytes a picture may have, so the cut is put to use.
  ByteString picture = random_bytes(70000, 3);
  there.proto->desktop_picture = [&] { return std::optional<ByteString>(picture); };
  std::vector<ByteString> pictures;
  int starts = 0, dones = 0;
  here.proto->on_desktop_data = [&](TYOXNetworkSession*, const ByteString& jpeg) { pictures.push_back(jpeg); };
  here.proto->on_desktop_start = [&](TYOXNetworkSession*) { ++starts; };
  there.proto->on_desktop_done = [&](TYOXNetworkSession*) { ++dones; };
  // What reaches the sharing computer from the viewer.
  auto send = [&](const ByteString& rest) {
    // Handed straight to the sharing computer's dispatcher; only what it sends back travels
    // through the relay.
    there.proto->dispatch(kUid,
                          here.proto->sign_command("desktop|" + here.proto->own_session().AsText() + "|" + rest));
    relay.pump();
  };
  send("init|viewer");
  // A second "init" under the same name counts as a registration of its own: it is answered again,
  // and one step then sends two pictures.
  send("init|viewer");
  EXPECT_EQ(starts, 2);
  EXPECT_TRUE(there.proto->desktop_running());
  there.proto->desktop_step();
  relay.pump();
  ASSERT_EQ(pictures.size(), 2u);
  // Cut to 65400 bytes at most, and to what the signed command leaves room for.
  ASSERT_GE(pictures[0].size(), 65200u);
  ASSERT_LE(pictures[0].size(), tprotocol::kDesktopCut);
  EXPECT_EQ(pictures[0], picture.substr(0, pictures[0].size()));
  for (const auto& [to, text] : there.store.sent)
    if (text.starts_with("desktop|")) {
      EXPECT_LE(text.size(), tprotocol::kMaxMessageText);
    }
  // The name is matched without regard to case, and one "done" ends one registration, so the next
  // step still sends a single picture.
  send("done|VIEWER");
  EXPECT_EQ(dones, 1);
  pictures.clear();
  there.proto->desktop_step();
  relay.pump();
  EXPECT_EQ(pictures.size(), 1u);
  send("done|viewer");
  send("done|viewer");  // not registered any more: no event
  EXPECT_EQ(dones, 2);
  pictures.clear();
  there.proto->desktop_step();
  relay.pump();
  EXPECT_TRUE(pictures.empty());

  // Another identity's "init" does nothing, even correctly signed by it.
  Computer stranger("9z8y7x6w", "DDDDDDDDDDDDDDD4", new_identity_key());
  // The picture source is still set and the list of sent texts is empty again, so the checks below
  // depend on the stranger's uid alone.
  there.store.sent.clear();
  there.proto->dispatch("9z8y7x6w", stranger.proto->sign_command("desktop|" +
                                                                   stranger.proto->own_session().AsText() +
                                                                   "|init|viewer"));
  EXPECT_TRUE(there.proto->desktop_subscribers.empty());
  EXPECT_TRUE(there.store.sent.empty());
}

}  // namespace
}  // namespace nelvo::overlay
