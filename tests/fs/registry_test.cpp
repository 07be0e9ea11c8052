// The registry of location adapters.
#include "fs/registry.h"

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "fs/fs.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "uid/uid.h"

namespace nelvo::fs {
namespace {

// Feeds hand-written location rows through a tfs and checks which adapters its registry then
// holds, in which order, and which of them a path leads to. A test fills m_rows and calls
// location_adapters_refresh, which takes the rows from location_source; a change to m_rows has no
// effect on the registry until that call. The last test needs no tfs: it reads rows straight from
// a profile store that stands in for the global one. Adapters are shared pointers, so a test can
// keep one and watch what a later refresh does to it.
constexpr char16_t kThisComputer[] = u"00AA00AA00AA00AA";

LocationRow row(const WideString& alias, const WideString& id, const WideString& type, const WideString& uri,
                std::uint16_t port = 0) {
  return {alias, id, type, uri, port, u"user", u"secret"};
}

class Registry : public ::testing::Test {
 protected:
  Registry() : m_fs(u"tester", u"host", kThisComputer, 1) {
    m_fs.location_source = [this] { return m_rows; };
  }
  // Reads one snapshot, so the list comes from a single state of the registry. The order is that
  // of the array, which the tests compare with the order of the rows.
  std::vector<WideString> ids() const {
    std::vector<WideString> out;
    const auto array = m_fs.registry().snapshot();
    for (const auto& a : *array) out.push_back(a->location_id);
    return out;
  }

  core::ScopedManualClock m_clock;
  tfs m_fs;
  std::optional<std::vector<LocationRow>> m_rows;
};

TEST_F(Registry, RowsBecomeAdaptersInRowOrder) {
  m_rows = std::vector<LocationRow>{
      row(u"this one", kThisComputer, u"Lin", u"kzar://00AA00AA00AA00AA"),
      row(u"server", u"F1", u"FTP", u"ftp.example.org", 21),
      row(u"laptop", u"P1", u"Win", u"kzar://P1"),
  };
  m_fs.location_adapters_refresh();
  ASSERT_EQ(ids(), (std::vector<WideString>{u"F1", u"P1"}));
  const AdapterPtr ftp = m_fs.registry().at(0);
  EXPECT_EQ(ftp->location_type, 5);
  // Counts rows, not adapters: the row of this computer is row 0 and gets no adapter, so the first
  // adapter belongs to row 1.
  EXPECT_EQ(ftp->row_index, 1);
  EXPECT_EQ(ftp->port, 21);
  EXPECT_EQ(ftp->flags, 31);
  EXPECT_EQ(ftp->scheme, u"ftp://");
  EXPECT_EQ(ftp->username, u"user");
  EXPECT_EQ(ftp->owner, &m_fs);
  EXPECT_FALSE(ftp->connected);
  EXPECT_EQ(m_fs.registry().at(1)->scheme, u"kzar://");

  // Unchanged rows: the same objects, connections kept.
  ftp->connected = true;
  // The pointer comparison below would fail if a refresh rebuilt adapters whose rows are still
  // there, and the connected flag set by hand would be lost with the old object.
  m_fs.location_adapters_refresh();
  EXPECT_EQ(m_fs.registry().at(0), ftp);
  EXPECT_TRUE(ftp->connected);

  // A deleted row's adapter leaves; the order stays.
  m_rows->insert(m_rows->begin() + 2, row(u"nas", u"D1", u"WebDAV", u"dav.example"));
  m_fs.location_adapters_refresh();
  // The new row went in before the row of P1, yet D1 comes last: an adapter already registered
  // keeps its place and a new one is appended.
  EXPECT_EQ(ids(), (std::vector<WideString>{u"F1", u"P1", u"D1"}));
  m_rows->erase(m_rows->begin() + 1);
  m_fs.location_adapters_refresh();
  EXPECT_EQ(ids(), (std::vector<WideString>{u"P1", u"D1"}));
  EXPECT_EQ(m_fs.registry().at(0)->row_index, 2);  // its row moved, the array did not
  // The removed adapter lives on through the pointer held here, and -1 marks that it has no row
  // any more.
  EXPECT_EQ(ftp->row_index, -1);
}

TEST_F(Registry, SkipsAndSharesAsTheRowsSay) {
  m_rows = std::vector<LocationRow>{
      row(u"", u"E1", u"FTP", u"e"),           // no alias
      row(u"no type", u"E2", u"", u"e"),       //
      row(u"lower", u"L1", u"ftp", u"kzar://L1"),  // a miswritten type: a peer
      row(u"first", u"S1", u"FTP", u"ftp.one"),
      row(u"again", u"S1", u"SFTP", u"sftp.two"),
  };
  m_fs.location_adapters_refresh();
  ASSERT_EQ(ids(), (std::vector<WideString>{u"L1", u"S1"}));
  // Type names are matched by case: "ftp" is not "FTP" and falls back to type 0, the peer.
  EXPECT_EQ(m_fs.registry().at(0)->location_type, 0);
  EXPECT_EQ(m_fs.registry().at(0)->flags, 24);
  // Two rows with the id S1 give one adapter. Rows 0 and 1 are skipped, L1 is row 2, and S1 stands
  // in rows 3 and 4.
  const AdapterPtr shared = m_fs.registry().at(1);
  EXPECT_EQ(shared->row_index, 4);         // the later row
  EXPECT_EQ(shared->location_type, 14);   // the type follows the row
  EXPECT_EQ(shared->uri, u"ftp.one");      // the rest stays as created
}

TEST_F(Registry, ClosingDisconnectsEveryAdapterAndKeepsThemRegistered) {
  m_rows = std::vector<LocationRow>{row(u"a", u"A", u"Win", u"kzar://A"), row(u"b", u"B", u"Win", u"kzar://B")};
  m_fs.location_adapters_refresh();
  const AdapterPtr a = m_fs.registry().at(0), b = m_fs.registry().at(1);
  // The flags are set by hand, so the test needs no server to have something to disconnect.
  a->connected = b->connected = true;
  m_fs.close_location_adapters();
  EXPECT_FALSE(a->connected);
  EXPECT_FALSE(b->connected);
  EXPECT_EQ(ids(), (std::vector<WideString>{u"A", u"B"}));
  EXPECT_EQ(m_fs.registry().at(0), a);
}

TEST_F(Registry, AdapterForPath) {
  m_rows = std::vector<LocationRow>{
      row(u"a", u"A", u"FTP", u"ftp://host"),
      row(u"b", u"B", u"FTP", u"ftp://host/deeper"),
  };
  m_fs.location_adapters_refresh();
  // Both uris are prefixes of this path. The first adapter in the array wins, not the longest
  // match.
  EXPECT_EQ(m_fs.adapter_for_path(u"ftp://host/deeper/x")->location_id, u"A");
  // The comparison minds case, so an upper-case scheme finds nothing.
  EXPECT_EQ(m_fs.adapter_for_path(u"FTP://host/x"), nullptr);
  EXPECT_EQ(m_fs.adapter_for_path(u"/home"), nullptr);
}

// A uri is a location's prefix of a path only up to a delimiter: a host or a
// folder whose name merely begins like another's is not that one.
TEST_F(Registry, AdapterForPathTakesAPrefixOnlyAtADelimiter) {
  m_rows = std::vector<LocationRow>{
      row(u"a", u"A", u"SFTP", u"sftp://127.0.0.1"),
      row(u"b", u"B", u"SFTP", u"sftp://127.0.0.10"),
      row(u"c", u"C", u"FTP", u"ftp://h/"),
      row(u"d", u"D", u"FTP", u"ftp://g/dir"),
  };
  m_fs.location_adapters_refresh();
  const std::vector<std::pair<WideString, WideString>> cases = {
      {u"sftp://127.0.0.1", u"A"},       {u"sftp://127.0.0.1/", u"A"},    {u"sftp://127.0.0.1/x", u"A"},
      {u"sftp://127.0.0.10/", u"B"},     {u"sftp://127.0.0.10/0/x", u"B"}, {u"sftp://127.0.0.10", u"B"},
      {u"sftp://127.0.0.100/x", u""},    {u"ftp://h/x", u"C"},            {u"ftp://h/", u"C"},
      {u"ftp://g/dir/x", u"D"},          {u"ftp://g/dir", u"D"},          {u"ftp://g/directory/x", u""},
  };
  for (const auto& [path, id] : cases) {
    const AdapterPtr a = m_fs.adapter_for_path(path);
    // An empty id in the table means that no adapter may be found.
    EXPECT_EQ(a ? a->location_id : WideString(), id) << wide_to_utf8(path);
  }
}

TEST_F(Registry, SignOutEmptiesButHeldAdaptersStayUsable) {
  m_rows = std::vector<LocationRow>{row(u"a", u"A", u"FTP", u"ftp://host")};
  m_fs.location_adapters_refresh();
  const AdapterPtr held = m_fs.adapter_for_path(u"ftp://host/file");
  ASSERT_NE(held, nullptr);
  // No value at all, unlike an empty list of rows, is how the source says that nobody is signed
  // in.
  m_rows.reset();
  m_fs.location_adapters_refresh();
  EXPECT_EQ(m_fs.registry().count(), 0u);
  // The test's pointer is the last one: the registry has let go of the adapter, and no old array
  // still holds it.
  EXPECT_EQ(held.use_count(), 1);
  WideString out;
  held->expand_path(u"ftp://host//x", out);  // still a whole object
  EXPECT_EQ(out, u"ftp://host/x");
}

TEST_F(Registry, LookupsWhileRefreshingSeeWholeArrays) {
  m_rows = std::vector<LocationRow>{row(u"a", u"A", u"FTP", u"ftp://a"), row(u"b", u"B", u"FTP", u"ftp://b")};
  m_fs.location_adapters_refresh();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      const auto array = m_fs.registry().snapshot();
      for (const auto& a : *array) ASSERT_NE(a, nullptr);
      (void)m_fs.adapter_for_path(u"ftp://b/x");
    }
  });
  // Even turns empty the registry and odd turns fill it again, so the reader meets both states and
  // the change between them. m_rows is written on this thread alone.
  for (int i = 0; i < 200; ++i) {
    if (i % 2 == 0) {
      m_rows.reset();
    } else {
      m_rows = std::vector<LocationRow>{row(u"a", u"A", u"FTP", u"ftp://a"), row(u"b", u"B", u"FTP", u"ftp://b")};
    }
    m_fs.location_adapters_refresh();
  }
  // The reader loops until it sees this, so it must be set before the join or the join would not
  // return.
  stop = true;
  reader.join();
}

TEST(RegistryRows, ReadFromTheProfileStore) {
  core::ScopedManualClock clock;
  testing::TempDir root;
  testing::ScopedEnv env;
  env.set("NELVO_ROOT", root.str());
  env.set("HOME", (root.path() / "home").string());
  env.clear("XDG_DATA_HOME");
  env.clear("XDG_CONFIG_HOME");
  uid::tuid store;
  auto* saved = uid::g_uid;
  uid::g_uid = &store;
  EXPECT_EQ(profile_location_rows(), std::nullopt);
  store.open_profile();
  {
    // The guard lives in its own block, so the lock is released before the rows are read below.
    auto guard = store.lock();
    auto* t = store.table_at(store.table_index("location"));
    ASSERT_NE(t, nullptr);
    t->append({{"alias", WideString(u"srv")},
               {"location_id", WideString(u"F9")},
               {"location_type", WideString(u"FTP")},
               {"uri", WideString(u"ftp.example")},
               {"port", std::int64_t{2121}}});
    // This row leaves out alias, uri and port, to show what a missing column reads as.
    t->append({{"location_id", WideString(u"P9")}, {"location_type", WideString(u"Lin")}});
  }
  store.state = uid::TUIDState::connecting;
  const auto rows = profile_location_rows();
  // Restored before the first assertion on the rows: a failing ASSERT returns at once and would
  // leave the global pointing at a store that is gone.
  uid::g_uid = saved;
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].port, 2121);
  EXPECT_EQ((*rows)[0].uri, u"ftp.example");
  EXPECT_EQ((*rows)[1].alias, u"Unknown");  // the schema default
  store.state = uid::TUIDState::ready;
  store.close_profile_database();
}

}  // namespace
}  // namespace nelvo::fs
