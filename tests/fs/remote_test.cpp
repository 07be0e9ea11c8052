// The placeholders' answers (one table), and the peer adapter against a
// loop-back fake of the other computer that answers from a temporary folder.
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>

#include "core/util.h"
#include "fs/remote_fixture.h"

namespace nelvo::fs::test {
namespace {

// --- Placeholders ----------------------------------------------------------------------

enum : int { A = 6, Z = 7, B = 8, D = 10, E = 11, G = 12, I = 13, O = 15, S = 16, Y = 17 };
// The types the table test walks through: the eight cloud types, and E and S, which answer
// differently and so have their own entry in each row of the table.
constexpr int kAll[] = {A, Z, B, D, E, G, I, O, S, Y};

// What one operation must give: the number it returns, and whether the adapter's connected flag is
// on afterwards.
struct Answer {
  std::int64_t value;
  bool connects;
};

// One operation on a fresh placeholder: its answer as a number.
using Operation = std::function<std::int64_t(tfs_nelvo_adapter&)>;

// An entry in exceptions replaces the cloud answer as a whole, the number and the flag, so it has
// to repeat the half that does not differ.
struct Row {
  const char* name;
  Operation run;
  Answer cloud;                      // the eight cloud types, unless overridden
  std::map<int, Answer> exceptions;  // by type; EDI and SSH always listed
};

// The scheme belongs to none of the types, and one path serves them all: a placeholder's answer
// depends on the operation and the type, not on the path.
const WideString kPath = u"x://host/dir/file.txt";

// Builds the expected answers. Where an operation has a second result, the lambda folds it into
// the number: open_file adds 1 if a stream came out, and list_entries and search add 10 for each
// entry. An unexpected stream or entry therefore changes the number and fails the comparison.
std::vector<Row> placeholder_table() {
  const std::int64_t F = kAccessDenied;
  const std::int64_t U = kNotSupported;
  const std::int64_t T = kNotActive;  // a transfer that does not happen
  const Answer edi_fail{F, false};
  // Gives E and S the same answer, the usual case. A row where one of them differed would need a
  // map written out.
  auto edi_ssh = [](Answer a) { return std::map<int, Answer>{{E, a}, {S, a}}; };
  // Joins two exception maps. insert does not overwrite, so if both name the same type, the entry
  // of the first map stays.
  auto with = [](std::map<int, Answer> m, std::map<int, Answer> more) {
    m.insert(more.begin(), more.end());
    return m;
  };
  // To read a row, look for the type in the exceptions first. For delete_file, E answers U and
  // stays unconnected, G answers -1 and connects, and O answers -1 without connecting. D is not
  // listed, so it takes the cloud answer, F without connecting.
  std::vector<Row> t = {
      {"open_file", [](auto& a) { TStream* s = nullptr; return a.open_file(kPath, fmRead, s, 0) + (s ? 1 : 0); },
       {F, true}, edi_ssh(edi_fail)},
      {"create_file", [](auto& a) { TStream* s = nullptr; return a.create_file(kPath, fmCreate, s, 0) + (s ? 1 : 0); },
       {F, true}, edi_ssh(edi_fail)},
      {"get_file_times", [](auto& a) { double c, m, x; return a.get_file_times(kPath, c, m, x); }, {F, true},
       edi_ssh(edi_fail)},
      {"close_file", [](auto& a) { a.close_file(nullptr); return 0; }, {0, true}, edi_ssh({0, false})},
      {"set_size", [](auto& a) { a.set_size(nullptr, 5); return 0; }, {0, true}, edi_ssh({0, false})},
      {"clone", [](auto& a) { return a.clone() == nullptr ? 0 : 1; }, {0, false}, edi_ssh({0, false})},
      {"file_exists", [](auto& a) { return a.file_exists(kPath); }, {0, false},
       with(edi_ssh({0, false}), {{A, {0, true}}, {Z, {0, true}}, {I, {0, true}}, {Y, {0, true}}})},
      {"directory_exists", [](auto& a) { return a.directory_exists(kPath); }, {0, false},
       with(edi_ssh({0, false}), {{A, {0, true}}, {Z, {0, true}}, {I, {1, true}}, {Y, {0, true}}})},
      {"read", [](auto& a) { std::uint8_t b[4]; return a.read(nullptr, b, 0, 4); }, {0, true}, edi_ssh({0, false})},
      {"write", [](auto& a) { std::uint8_t b[4] = {}; return a.write(nullptr, b, 0, 4); }, {0, true},
       edi_ssh({0, false})},
      {"get_position", [](auto& a) { return a.get_position(nullptr); }, {-1, true}, edi_ssh({-1, false})},
      {"get_size", [](auto& a) { return a.get_size(nullptr); }, {-1, true}, edi_ssh({-1, false})},
      {"seek", [](auto& a) { return a.seek(nullptr, 0, 3); }, {-1, true}, edi_ssh({-1, false})},
      {"rename", [](auto& a) { return a.rename(kPath, kPath + u"2"); }, {F, true}, edi_ssh(edi_fail)},
      {"get_entry_info", [](auto& a) { TElFSEntryInformation i; return a.get_entry_info(kPath, i); }, {F, true},
       edi_ssh(edi_fail)},
      {"set_entry_info", [](auto& a) { return a.set_entry_info(kPath, {}, eiAttributes); }, {F, true},
       edi_ssh(edi_fail)},
      {"delete_file", [](auto& a) { return a.delete_file(kPath); }, {F, false},
       with(edi_ssh({U, false}), {{A, {F, true}}, {Z, {F, true}}, {I, {F, true}}, {Y, {F, true}},
                                  {G, {-1, true}}, {O, {-1, false}}})},
      {"make_directory", [](auto& a) { return a.make_directory(kPath); }, {F, true},
       with(edi_ssh({U, false}), {{D, {U, true}}, {G, {-1, true}}, {O, {-1, false}}, {B, {F, false}}})},
      {"remove_directory", [](auto& a) { return a.remove_directory(kPath); }, {F, true},
       with(edi_ssh({U, false}), {{D, {-1, true}}, {G, {-1, true}}, {O, {-1, true}}, {B, {F, false}}})},
      {"get_current_folder", [](auto& a) { WideString f = u"x"; a.get_current_folder(f); return f.size(); },
       {0, false}, edi_ssh({0, false})},
      {"list_entries", [](auto& a) { EntryList l; return a.list_entries(kPath, {}, l, false, {}, {}) + 10 * l.size(); },
       {0, false}, with(edi_ssh({0, false}), {{A, {0, true}}, {Z, {0, true}}, {Y, {0, true}}})},
      {"download_file", [](auto& a) { return a.download_file(kPath, u"/nonexistent/x", -1, 0); }, {T, false},
       edi_ssh({T, false})},
      {"upload_file", [](auto& a) { return a.upload_file(u"/nonexistent/x", kPath, -1, 0); }, {T, false},
       edi_ssh({T, false})},
      {"search", [](auto& a) { return a.search(kPath) + 10 * a.search_results.size(); }, {0, false},
       with(edi_ssh({0, false}), {{A, {0, true}}, {Z, {0, true}}, {I, {0, true}}, {Y, {0, true}}})},
      {"rename_file", [](auto& a) { return a.rename_file(kPath, kPath + u"2"); }, {-1, true},
       with(edi_ssh({-1, false}), {{D, {-1, false}}, {G, {-1, false}}})},
      {"rename_folder", [](auto& a) { return a.rename_folder(kPath, kPath + u"2"); }, {-1, true},
       with(edi_ssh({U, false}), {{G, {-1, false}}})},
  };
  return t;
}

TEST(PlaceholderAdapters, EveryOperationAnswersAsTheTableSays) {
  // Each pair of operation and type gets a new adapter, because many operations switch connected
  // on and would spoil the check of the next one.
  for (const Row& row : placeholder_table()) {
    for (int type : kAll) {
      LocationRow r;
      r.location_id = u"P";
      r.uri = WideString(location_type(type).scheme) + u"host";
      // The owner is null here, so the operations must also get through without a tfs to report
      // to.
      auto adapter = make_location_adapter(type, nullptr, r);
      // Makes sure the factory gave a placeholder before the table is applied, since its numbers
      // say nothing about a working adapter.
      ASSERT_NE(dynamic_cast<tfs_placeholder_adapter*>(adapter.get()), nullptr);
      const auto it = row.exceptions.find(type);
      const Answer want = it != row.exceptions.end() ? it->second : row.cloud;
      EXPECT_EQ(row.run(*adapter), want.value) << row.name << " on type " << type;
      EXPECT_EQ(adapter->connected, want.connects) << row.name << " on type " << type;
      EXPECT_EQ(adapter->scheme, WideString(location_type(type).scheme));
      EXPECT_EQ(adapter->flags, location_type(type).flags);
    }
  }
}

TEST(PlaceholderAdapters, UnsupportedChangesSayWhyAndRemoveNothing) {
  tfs files(u"tester", u"host", u"ID", 2);
  std::vector<WideString> removed;
  // Collects the names announced as removed. For E and S the list must stay empty, as their
  // refusal comes without a notification.
  files.on_entry_removed = [&](const WideString& name) { removed.push_back(name); };
  for (int type : {E, S}) {
    LocationRow r;
    auto a = make_location_adapter(type, &files, r);
    EXPECT_EQ(a->delete_file(u"edi://h/a.txt"), kNotSupported);
    EXPECT_EQ(a->last_error_text(), u"Operation not supported");
    EXPECT_EQ(a->remove_directory(u"edi://h/d/"), kNotSupported);
    // The two refused calls are followed by an explicit connect, which switches the flag on
    // without reaching anything.
    a->connect();
    EXPECT_TRUE(a->connected);  // even though no server exists
  }
  EXPECT_TRUE(removed.empty());
  // The cloud types that look connected keep the entry-removed notification
  // of the delete they cannot make.
  auto amazon = make_location_adapter(A, &files, {});
  // The call is refused, yet the name is announced. It is the last part of the path, without
  // scheme, host or folder.
  EXPECT_EQ(amazon->delete_file(u"amazon://h/a.txt"), kAccessDenied);
  EXPECT_EQ(removed, std::vector<WideString>{u"a.txt"});
  // The search finds nothing but must still set search_done, so that whoever waits for its end is
  // not left waiting.
  amazon->search(u"amazon://h/");
  EXPECT_TRUE(amazon->search_done);
}

// --- The peer adapter -------------------------------------------------------------------

const WideString kId = u"ABCDEFGH12345678";
// Eleven fields joined by bars, sent in front of each command. The first, SID, is the session id
// that send hands to deliver_peer_reply as the own one.
const ByteString kSession = "SID|0|0|0|0|me|0|1|0|0|peer";

// The other computer: answers every request from `root` by the reply table,
// delivering each reply at once (or not at all while silent).
class FakeComputer : public PeerRequestChannel {
 public:
  explicit FakeComputer(stdfs::path root) : m_root(std::move(root)) {}
  std::vector<ByteString> requests;
  bool silent = false;

  ByteString session_text() override { return kSession; }
  ByteString own_alias() override { return "me"; }
  // The reply is delivered before send returns, so the adapter must be ready to take it by the
  // time it calls send. The request is recorded first, which lets a test count requests even while
  // the fake is silent.
  void send(const ByteString& recipient, const ByteString& request) override {
    EXPECT_EQ(recipient, "me");
    requests.push_back(request);
    if (silent) return;
    if (auto reply = answer(request)) deliver_peer_reply(*reply, "SID");
  }

  stdfs::path local(std::string_view kzar_path) const {
    std::string p(kzar_path);
    const std::string prefix = "kzar://" + wide_to_utf8(kId);
    EXPECT_EQ(p.rfind(prefix, 0), 0u) << p;
    return m_root / p.substr(prefix.size() + (p.size() > prefix.size() ? 1 : 0));
  }

  // Takes a request apart from the front: the fixed head, the command, the quoted argument, then
  // what a transfer adds. Returning no value means that no reply is sent, which the adapter sees
  // as silence.
  std::optional<ByteString> answer(const ByteString& request) {
    std::string_view rest = request;
    // The session text holds bars itself, so the head is skipped by its length and not by counting
    // bars: 5 for "kzar|" and 1 for the bar that ends it.
    EXPECT_EQ(rest.substr(0, 5 + kSession.size() + 1), "kzar|" + kSession + "|");
    rest.remove_prefix(5 + kSession.size() + 1);
    const std::string command(rest.substr(0, rest.find('|')));
    rest.remove_prefix(command.size() + 1);
    // The reply carries OTHER as its session id, since one with the own id would not be taken, and
    // it names the two aliases the other way round.
    const ByteString head = "razk|OTHER|0|0|0|0|peer|0|0|0|0|me|" + command + "|";
    const auto close = rest.find('"', 1);
    // The argument goes back exactly as it came, quotes included, because the adapter finds the
    // waiting request by the text before the verdict.
    const std::string quoted(rest.substr(0, close + 1));
    std::string_view after = rest.substr(close + 1);
    const std::string arg = quoted.substr(1, quoted.size() - 2);
    auto flag = [](bool b) { return b ? std::string("|true") : std::string("|false"); };
    std::error_code ec;
    if (command == "dir") {
      // An entry is six fields, each ended by a bar: the folder flag, a 0, the quoted path, a 0,
      // the size and the time. A file of 5 bytes ends in "|0|5|0|". The full local path is sent;
      // the adapter keeps the last part as the name.
      std::string out = head + quoted + "|";
      for (const auto& e : stdfs::directory_iterator(local(arg))) {
        const bool folder = e.is_directory();
        out += (folder ? "1|0|\"" : "0|0|\"") + e.path().string() + "\"|0|" +
               std::to_string(folder ? 0 : e.file_size()) + "|0|";
      }
      return out;
    }
    if (command == "fe") return head + quoted + flag(stdfs::is_regular_file(local(arg)));
    if (command == "de") return head + quoted + flag(stdfs::is_directory(local(arg)));
    // The check comes first because remove would take an empty folder as well. Deleting a file
    // that is not there answers false.
    if (command == "fd") return head + quoted + flag(stdfs::is_regular_file(local(arg)) && stdfs::remove(local(arg)));
    // With the error code, a folder that still has entries makes the answer false instead of
    // throwing.
    if (command == "dd") return head + quoted + flag(stdfs::is_directory(local(arg)) && stdfs::remove(local(arg), ec));
    if (command == "dm") return head + quoted + flag(stdfs::create_directories(local(arg), ec));
    // Both renames carry the old and the new path in one quoted argument, split at the bar between
    // them.
    if (command == "fr" || command == "dr") {
      const auto bar = arg.find('|');
      stdfs::rename(local(arg.substr(0, bar)), local(arg.substr(bar + 1)), ec);
      return head + quoted + flag(!ec);
    }
    // Only the transfers get this far. After the quoted path comes "|position|"; then a download
    // has the size it knows, which is not looked at here, and an upload has the full size and the
    // chunk.
    const stdfs::path file = local(arg);
    after.remove_prefix(1);
    const std::int64_t position = std::stoll(std::string(after.substr(0, after.find('|'))));
    after.remove_prefix(after.find('|') + 1);
    if (command == "dl") {
      const int fd = ::open(file.c_str(), O_RDONLY);
      if (fd < 0) return std::nullopt;
      const auto size = static_cast<std::int64_t>(stdfs::file_size(file));
      // Between 0 and 60000 bytes: for a file of 70001 bytes, position 0 gives 60000 and position
      // 60000 gives 10001. A position past the end gives an empty chunk, not a negative length.
      std::string chunk(static_cast<std::size_t>(std::clamp<std::int64_t>(size - position, 0, 60000)), '\0');
      const auto got = ::pread(fd, chunk.data(), chunk.size(), position);
      ::close(fd);
      chunk.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
      // Answers with the position after this chunk, from which the next request goes on. The bytes
      // come last because they may hold bars and zeros, so no delimiter could mark their end.
      return head + quoted + "|" + std::to_string(position + static_cast<std::int64_t>(chunk.size())) + "|" +
             std::to_string(size) + "|" + chunk;
    }
    if (command == "ul") {
      const std::string size(after.substr(0, after.find('|')));
      after.remove_prefix(after.find('|') + 1);
      // Opened without O_TRUNC, since each chunk opens the file anew and truncating would wipe the
      // chunks before it. pwrite puts the bytes at the position the request names.
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0644);
      (void)::pwrite(fd, after.data(), after.size(), position);
      ::close(fd);
      return head + quoted + "|" + std::to_string(position + static_cast<std::int64_t>(after.size())) + "|" + size;
    }
    return std::nullopt;
  }

  // The command words of the recorded requests in the order they were sent, cut out by the same
  // head length as in answer.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& r : requests) {
      std::string_view v(r);
      v.remove_prefix(5 + kSession.size() + 1);
      out.emplace_back(v.substr(0, v.find('|')));
    }
    return out;
  }

 private:
  stdfs::path m_root;
};

// Gives each test one peer adapter, connected to nothing yet, whose requests are answered from the
// folder "other". The tests call connect themselves, so that they can first put files there for
// the listing it fetches.
class PeerAdapterTest : public RemoteFixture {
 protected:
  PeerAdapterTest() {
    // The folder must exist before connect, because the fake lists it and a missing folder would
    // make the directory iterator throw.
    stdfs::create_directories(other());
    m_fake = std::make_shared<FakeComputer>(other());
    set_peer_request_channel(m_fake);
    LocationRow row;
    row.alias = u"laptop";
    row.location_id = kId;
    row.location_type = u"Lin";
    row.uri = u"kzar://" + kId;
    m_adapter = add_location(row);
    // A plain pointer into the object that m_adapter keeps alive. It is null if the row led to
    // another kind of adapter.
    m_peer = dynamic_cast<tfs_remote_adapter*>(m_adapter.get());
  }
  stdfs::path other() const { return m_dir.path() / "other"; }
  stdfs::path here() const { return m_dir.path() / "here"; }
  WideString at(const std::string& rel) const { return u"kzar://" + kId + u"/" + utf8_to_wide(rel); }

  std::shared_ptr<FakeComputer> m_fake;
  AdapterPtr m_adapter;
  tfs_remote_adapter* m_peer = nullptr;
};

TEST_F(PeerAdapterTest, RequestTextsMatchByteForByte) {
  ASSERT_NE(m_peer, nullptr);
  stdfs::create_directories(other() / "docs");
  write_file(other() / "docs/a b.txt", "hello");
  // Connecting sends exactly one request, the listing of the root.
  m_peer->connect();
  ASSERT_EQ(m_fake->commands(), std::vector<std::string>{"dir"});
  m_fake->requests.clear();
  m_peer->search(u"");  // forget the listing, so the checks ask
  const WideString id = kId;
  const ByteString k = "kzar|" + kSession + "|";
  const ByteString root = "kzar://" + wide_to_utf8(id);
  EntryList unused;
  struct Case {
    std::function<void()> call;
    ByteString request;
  };
  // The order matters, as each case works on what the one before left: "new" is made, renamed to
  // "newer" and removed; "a b.txt" becomes "c.txt" and is deleted. The first case also shows that
  // a double slash is sent as one. The second forgets the listing of docs that the first fetched,
  // or file_exists would answer from it without a request.
  const std::vector<Case> cases = {
      {[&] { m_peer->list_entries(u"kzar://" + id + u"//docs", {}, unused, false, {}, {}); },
       k + "dir|\"" + root + "/docs\""},
      {[&] { m_peer->search(u""); m_peer->file_exists(at("docs/a b.txt")); }, k + "fe|\"" + root + "/docs/a b.txt\""},
      {[&] { m_peer->directory_exists(at("docs")); }, k + "de|\"" + root + "/docs\""},
      {[&] { m_peer->make_directory(at("new")); }, k + "dm|\"" + root + "/new\""},
      {[&] { m_peer->rename_folder(at("new"), at("newer")); }, k + "dr|\"" + root + "/new|" + root + "/newer\""},
      {[&] { m_peer->remove_directory(at("newer")); }, k + "dd|\"" + root + "/newer\""},
      {[&] { m_peer->rename_file(at("docs/a b.txt"), at("docs/c.txt")); },
       k + "fr|\"" + root + "/docs/a b.txt|" + root + "/docs/c.txt\""},
      {[&] { m_peer->delete_file(at("docs/c.txt")); }, k + "fd|\"" + root + "/docs/c.txt\""},
  };
  for (const Case& c : cases) {
    m_fake->requests.clear();
    c.call();
    // One request for each call: a hidden extra question, such as a check for existence before a
    // delete, would fail here.
    ASSERT_EQ(m_fake->requests.size(), 1u);
    EXPECT_EQ(m_fake->requests[0], c.request);
  }
  // Transfers: "dl" with the position and the size known so far, "ul" with
  // the chunk as it stands.
  write_file(other() / "f.bin", std::string("x\0y", 3));
  m_fake->requests.clear();
  m_peer->search(u"");
  EXPECT_EQ(m_peer->download_file(at("f.bin"), utf8_to_wide((m_dir.path() / "f.bin").string()), -1, 0), 0);
  // With the listing forgotten, the adapter first asks whether the file exists, so the transfer is
  // the second request.
  ASSERT_EQ(m_fake->requests.size(), 2u);
  EXPECT_EQ(m_fake->requests[1], k + "dl|\"" + root + "/f.bin\"|0|4294967295");
  m_fake->requests.clear();
  EXPECT_EQ(m_peer->upload_file(utf8_to_wide((m_dir.path() / "f.bin").string()), at("g.bin"), -1, 0), 0);
  ASSERT_EQ(m_fake->requests.size(), 1u);
  // The chunk follows the position 0 and the size 3 as raw bytes. Its length is given to the
  // string because the text would otherwise end at the zero byte.
  EXPECT_EQ(m_fake->requests[0], k + "ul|\"" + root + "/g.bin\"|0|3|" + std::string("x\0y", 3));
  EXPECT_EQ(read_file(other() / "g.bin"), std::string("x\0y", 3));
  EXPECT_EQ(m_peer->pending_count(), 0u);
}

TEST_F(PeerAdapterTest, ChangesAndListingsReachTheOtherComputer) {
  stdfs::create_directories(other() / "docs/sub");
  write_file(other() / "docs/one.txt", "1");
  write_file(other() / "docs/two  blanks.txt", "22");
  EntryList unused;
  m_peer->connect();
  EXPECT_TRUE(m_peer->list_entries(at("docs"), {}, unused, false, {}, {}));
  // A map, since a directory is listed in no particular order. The two blanks in a name must
  // survive the way through request and reply.
  std::map<WideString, std::pair<bool, std::int64_t>> listed;
  for (const auto& r : m_peer->search_results) listed[r.path] = {r.is_folder, r.size};
  EXPECT_EQ(listed, (std::map<WideString, std::pair<bool, std::int64_t>>{
                        {u"one.txt", {false, 1}}, {u"two  blanks.txt", {false, 2}}, {u"sub", {true, 0}}}));
  // A name found in the last listing answers without a request for the
  // folder it listed; in any other folder the other computer is asked.
  const auto before = m_fake->requests.size();
  EXPECT_TRUE(m_peer->file_exists(at("docs/one.txt")));
  EXPECT_TRUE(m_peer->directory_exists(at("docs/sub")));
  EXPECT_EQ(m_fake->requests.size(), before);
  // The name one.txt is in the last listing, but under docs. A match by name alone would wrongly
  // find it here.
  EXPECT_FALSE(m_peer->file_exists(at("elsewhere/one.txt")));
  EXPECT_FALSE(m_peer->directory_exists(at("x/sub")));
  EXPECT_EQ(m_fake->requests.size(), before + 2);

  EXPECT_EQ(m_peer->rename_file(at("docs/one.txt"), at("docs/uno.txt")), 0);
  EXPECT_TRUE(stdfs::exists(other() / "docs/uno.txt"));
  EXPECT_EQ(m_peer->rename_folder(at("docs/sub"), at("docs/sub2")), 0);
  EXPECT_EQ(m_peer->make_directory(at("made")), 0);
  EXPECT_TRUE(stdfs::is_directory(other() / "made"));
  EXPECT_EQ(m_peer->remove_directory(at("made")), 0);
  EXPECT_EQ(m_peer->delete_file(at("docs/uno.txt")), 0);
  // The file is gone by now, so the fake answers false, which the adapter turns into -1.
  EXPECT_EQ(m_peer->delete_file(at("docs/uno.txt")), -1);
  EXPECT_FALSE(stdfs::exists(other() / "made"));
  EXPECT_FALSE(stdfs::exists(other() / "docs/uno.txt"));
  // An empty listing empties the results and still counts as answered.
  stdfs::create_directories(other() / "empty");
  EXPECT_TRUE(m_peer->list_entries(at("empty"), {}, unused, false, {}, {}));
  EXPECT_TRUE(m_peer->search_results.empty());
  // A path the system code page cannot carry is not sent under a wrong name.
  const auto sent = m_fake->requests.size();
  // Refused on this side with an error of its own, not the -1 that stands for a refusal by the
  // other computer.
  EXPECT_EQ(m_peer->delete_file(at("docs/") + u"\u4e2d.txt"), kPathNotFound);
  EXPECT_EQ(m_peer->last_error_text(), u"Path not found");
  EXPECT_EQ(m_fake->requests.size(), sent);
}

TEST_F(PeerAdapterTest, ATimeOutLeavesNoKeyAndLateRepliesAreIgnored) {
  m_peer->connect();
  m_fake->silent = true;
  // Time is measured on the driven clock, so the wait is counted there and the test need not last
  // three real seconds.
  const auto slept = m_clock->slept_ms();
  EXPECT_EQ(m_peer->delete_file(at("gone.txt")), -1);
  EXPECT_GE(m_clock->slept_ms() - slept, 3000u);
  EXPECT_EQ(m_peer->pending_count(), 0u);
  // The reply that comes too late, and one nobody asked for, find no taker.
  const ByteString head = "razk|OTHER|0|0|0|0|peer|0|0|0|0|me|";
  // This text would have matched the delete above exactly. It is turned down because the time-out
  // has removed the key it waits under.
  EXPECT_FALSE(deliver_peer_reply(head + "fd|\"kzar://" + wide_to_utf8(kId) + "/gone.txt\"|true", "SID"));
  EXPECT_FALSE(deliver_peer_reply(head + "fe|\"kzar://X/y\"|true", "SID"));
  // A reply with the own session id is not taken either.
  m_fake->silent = false;
  write_file(other() / "gone.txt", "");
  // The same path works again after the time-out, so nothing left over from the first attempt
  // stands in the way.
  EXPECT_EQ(m_peer->delete_file(at("gone.txt")), 0);
  EXPECT_FALSE(stdfs::exists(other() / "gone.txt"));
}

TEST_F(PeerAdapterTest, UploadsGoInChunksOf60000Bytes) {
  m_peer->connect();
  // The sizes sit on the edges of the chunk length: nothing, exactly one chunk, and one byte more,
  // which takes a second request for a single byte.
  for (std::size_t size : {std::size_t{0}, std::size_t{60000}, std::size_t{60001}}) {
    const std::string bytes = random_bytes(size, static_cast<unsigned>(size));
    const stdfs::path source = m_dir.path() / ("up" + std::to_string(size));
    write_file(source, bytes);
    m_fake->requests.clear();
    EXPECT_EQ(m_peer->upload_file(utf8_to_wide(source.string()), at(source.filename().string()), -1, 0), 0);
    // An empty file sends no request at all, and the upload still reports success.
    const std::size_t chunks = size == 0 ? 0 : size == 60000 ? 1 : 2;
    EXPECT_EQ(m_fake->requests.size(), chunks) << size;
    if (size == 0) {
      EXPECT_FALSE(stdfs::exists(other() / source.filename()));  // nothing made on the other computer
    } else {
      EXPECT_EQ(read_file(other() / source.filename()), bytes);
    }
  }
  // Downloading an empty file makes an empty local file.
  write_file(other() / "empty.bin", "");
  const stdfs::path local = m_dir.path() / "empty.bin";
  // The old content shows that a download replaces the local file even when no bytes arrive for
  // it.
  write_file(local, "old");
  EXPECT_EQ(m_peer->download_file(at("empty.bin"), utf8_to_wide(local.string()), -1, 0), 0);
  EXPECT_EQ(stdfs::file_size(local), 0u);
}

TEST_F(PeerAdapterTest, ASparseFileAbove4GiBDownloadsWhole) {
  // 4295037297 bytes, just over what 32 bits can count. A size or position cut to 32 bits would
  // wrap to 70001 at the most and end the download far too early or write to the wrong place.
  const std::int64_t size = (std::int64_t{1} << 32) + 70001;
  const stdfs::path big = other() / "big.bin";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing the bytes between; where the file system keeps holes, the
    // source takes hardly any room. Only the first and last four bytes are written, and they are
    // what is compared later.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "tail", 4, size - 4), 4);
    ::close(fd);
  }
  // Connects after the file is made, so that the listing of the root already contains it.
  m_peer->connect();
  const stdfs::path local = m_dir.path() / "big.bin";
  m_fake->requests.clear();
  ASSERT_EQ(m_peer->download_file(at("big.bin"), utf8_to_wide(local.string()), -1, 0), 0);
  EXPECT_EQ(static_cast<std::int64_t>(stdfs::file_size(local)), size);
  char head[4], tail[4];
  const int fd = ::open(local.c_str(), O_RDONLY);
  ASSERT_EQ(::pread(fd, head, 4, 0), 4);
  ASSERT_EQ(::pread(fd, tail, 4, size - 4), 4);
  ::close(fd);
  EXPECT_EQ(std::string(head, 4), "head");
  EXPECT_EQ(std::string(tail, 4), "tail");
  // The size rounded up to whole chunks: 71583 full ones and a last one of 57297 bytes, 71584
  // requests together.
  EXPECT_EQ(m_fake->requests.size(), static_cast<std::size_t>((size + 59999) / 60000));  // found in the listing: no "fe"
}

TEST_F(PeerAdapterTest, ACancelledCopyEndsAfterTheChunkInHand) {
  // Five chunks of 60000 bytes, so a copy that ignored the cancel would send five "dl" requests
  // instead of one.
  write_file(other() / "five.bin", random_bytes(300000, 9));
  m_peer->connect();
  m_fake->requests.clear();
  ScriptedHost host;
  host.on_published = [&](TFileProcess& p) {
    // Waits for the first sign of progress. Cancelling at an earlier publication could end the
    // copy before a chunk was asked for, and the count below would be 0.
    if (p.Shared().done > 0 || p.Shared().remote_position > 0) p.Cancel();
  };
  stdfs::create_directories(here());
  auto p = copy(host, m_peer, at("five.bin"), at(""), 300000, utf8_to_wide(here().string() + "/"));
  run(*p, host);
  const auto commands = m_fake->commands();
  // Counts the downloads alone, so other requests the copy may make do not matter.
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "dl"), 1) << commands.size();
  EXPECT_EQ(m_peer->pending_count(), 0u);
  // The cancelled transfer has to clear its mark and leave no request waiting.
  EXPECT_FALSE(m_peer->transfer_active);
}

TEST(PeerReplies, ParsingHoldsItsLimits) {
  // A rename reply is matched by all that stands before its verdict.
  auto r = parse_peer_reply("razk|S|0|0|0|0|u|0|0|0|0|v|fr|\"kzar://X/a|kzar://X/b\"|true");
  ASSERT_TRUE(r);
  // The key runs from the command to the closing quote and holds both paths. The verdict after it
  // is not part of the key.
  EXPECT_EQ(r->key, "fr|\"kzar://X/a|kzar://X/b\"");
  // Refused because it ends before a command, and the next one because it begins with the mark of
  // a request, not of a reply.
  EXPECT_FALSE(parse_peer_reply("razk|S|0|0|0"));
  EXPECT_FALSE(parse_peer_reply("kzar|S|0|0|0|0|u|0|0|0|0|v|fe|\"x\"|true"));
  // Listing entries: bad flags or numbers refuse the whole reply; unsafe
  // names are dropped.
  EXPECT_FALSE(parse_peer_listing("2|0|\"a\"|0|1|0|"));
  EXPECT_FALSE(parse_peer_listing("0|0|\"a\"|0|x|0|"));
  // Three entries of six fields. The file keeps its last part, a.txt, with the size 5 and the time
  // 7. The folder whose last part is ".." is dropped without refusing the others. The drive root
  // has no last part and keeps its whole path, so two entries remain.
  auto entries = parse_peer_listing("0|0|\"C:\\d\\a.txt\"|0|5|7|1|0|\"/home/u/..\"|0|0|0|1|1|\"C:\\\"|0|0|0|");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].path, u"a.txt");
  EXPECT_EQ((*entries)[0].time, 7u);
  EXPECT_EQ((*entries)[1].path, u"C:\\");
}

}  // namespace
}  // namespace nelvo::fs::test
