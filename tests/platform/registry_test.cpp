/*
 * Checks the registry store, a tree of keys with typed values kept in one file, through its public
 * calls and through the encoded bytes. Most tests write with one call and read back with another,
 * often under a different spelling, since names ignore case. Others damage the file or its records
 * and expect an error with the file left as it was. The last group runs writers in forked
 * processes, kills them midway, leaves temporary files behind and makes writes fail, to show that
 * a reader finds the old or the new store and nothing in between.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/sandbox.h"
#include "support/writer_points.h"

namespace stdfs = std::filesystem;

namespace nelvo::platform {
namespace {

using nelvo::testing::ScopedEnv;
using nelvo::testing::TempDir;

// Read in binary so that the bytes compare exactly. A file that cannot be opened gives an empty
// string, not an error.
ByteString read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return ByteString(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content. The stream is a temporary, so the bytes are in the file when the
// function returns.
void write_file(const stdfs::path& p, const ByteString& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// m_dir must stay declared before m_store: members are initialised in order, and store_file()
// already reads m_dir when m_store is built. The "store" folder is not created here, so the first
// write has to make it.
class RegistryTest : public ::testing::Test {
 protected:
  stdfs::path store_file() const { return m_dir.path() / "store" / "user.nreg"; }
  TempDir m_dir = TempDir::in_memory();
  RegistryStore m_store{store_file()};
};

TEST_F(RegistryTest, TypedValuesRoundTripAndNamesIgnoreCase) {
  const std::pair<const char16_t*, RegValue> values[] = {
      {u"version", RegValue::of_string(u"0.43.600")},
      {u"id", RegValue::of_integer(-7)},
      {u"blob", RegValue::of_binary(ByteString("\0\x01\xff", 3))},
      {u"", RegValue::of_string(u"default value")},
      {u"Ünïcode", RegValue::of_string(u"\u00e9\u4e2d\U0001F600")},
  };
  for (const auto& [name, value] : values) {
    // The path is written with leading and trailing backslashes and read back below without them
    // and in another case, so both forms must lead to the same key.
    ASSERT_TRUE(m_store.set_value(u"\\SOFTWARE\\Nelvo\\Chat\\", name, value).has_value());
  }
  for (const auto& [name, value] : values) {
    auto read = m_store.value(u"software\\NELVO\\chat", WideString(name));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    // There are two layers: the outer one says whether the store could be read, the inner one
    // whether the value exists. That is why the value is reached with two stars.
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, value);
  }
  // Differs from the written name in ï and Ï as well, so folding the case of ASCII letters alone
  // would not find it.
  auto upper = m_store.value(u"Software\\Nelvo\\Chat", u"ÜNÏCODE");
  ASSERT_TRUE(upper && upper->has_value());

  // A rewrite under another spelling keeps the names as first written.
  ASSERT_TRUE(m_store.set_value(u"software\\nelvo\\chat", u"VERSION", RegValue::of_integer(1)));
  EXPECT_EQ(m_store.subkey_names(u"").value(), std::vector<WideString>{u"SOFTWARE"});
  EXPECT_EQ(m_store.subkey_names(u"SOFTWARE").value(), std::vector<WideString>{u"Nelvo"});
  // The write to "VERSION" replaced the existing entry: it keeps its first spelling and its place
  // at the front, and just the data changes.
  auto names = m_store.value_names(u"Software\\Nelvo\\Chat").value();
  EXPECT_EQ(names.front(), u"version");
  EXPECT_EQ(m_store.value(u"Software\\Nelvo\\Chat", u"version").value()->integer, 1);

  // A missing key is not an error. The read succeeds and holds no value.
  EXPECT_FALSE(m_store.value(u"Software\\Nelvo\\Mail", u"version").value().has_value());
  EXPECT_FALSE(m_store.key_exists(u"Software\\Nelvo\\Mail").value());
  // Nobody created this key by itself; it came into being as a parent of the written path.
  EXPECT_TRUE(m_store.key_exists(u"software").value());
}

TEST_F(RegistryTest, DeletingValuesAndKeys) {
  ASSERT_TRUE(m_store.set_value(u"A\\B\\C", u"x", RegValue::of_integer(1)));
  ASSERT_TRUE(m_store.set_value(u"A\\D", u"y", RegValue::of_integer(2)));
  ASSERT_TRUE(m_store.create_key(u"A\\E"));
  EXPECT_TRUE(m_store.key_exists(u"a\\e").value());

  // The result says whether something was removed: true here, false for the same name on the next
  // line. The key stays although its last value is gone.
  EXPECT_TRUE(m_store.delete_value(u"a\\d", u"Y").value());
  EXPECT_FALSE(m_store.delete_value(u"a\\d", u"y").value());
  EXPECT_TRUE(m_store.key_exists(u"A\\D").value());

  // Deleting a key takes everything below it along, so A\B\C is gone as well. A second try reports
  // false, not an error.
  EXPECT_TRUE(m_store.delete_key(u"a\\b").value());
  EXPECT_FALSE(m_store.key_exists(u"A\\B\\C").value());
  EXPECT_FALSE(m_store.delete_key(u"A\\B").value());
  EXPECT_FALSE(m_store.delete_key(u"Z\\Q").value());
  // A path of nothing but separators means the root, which cannot be deleted.
  EXPECT_EQ(m_store.delete_key(u"\\").error().code, EINVAL);

  EXPECT_EQ(m_store.set_value(WideString(256, u'k'), u"v", RegValue::of_integer(0)).error().code,
            EINVAL);
  // One byte more than 1 MiB.
  EXPECT_EQ(m_store.set_value(u"K", u"v", RegValue::of_binary(ByteString((1 << 20) + 1, 'x')))
                .error()
                .code,
            EINVAL);
}

TEST_F(RegistryTest, DamagedStoreIsReportedAndNeverOverwritten) {
  ASSERT_TRUE(m_store.set_value(u"Software\\Nelvo", u"id", RegValue::of_integer(5)));
  const ByteString good = read_file(store_file());

  // Works on a fresh copy of the good bytes each time, so each case has exactly one kind of
  // damage.
  auto patched = [&](std::size_t at, char byte) {
    ByteString b = good;
    b[at] = byte;
    return b;
  };
  struct Case {
    const char* what;
    ByteString bytes;
  };
  // The header takes 16 bytes, so ten are too few. The last case flips one bit near the end and
  // leaves the length as it was, so the checksum has to catch it.
  const Case cases[] = {
      {"empty", ""},
      {"short header", good.substr(0, 10)},
      {"bad magic", patched(0, 'X')},
      {"future version", patched(4, 9)},
      {"truncated payload", good.substr(0, good.size() - 1)},
      {"trailing byte", good + "x"},
      {"flipped payload byte", patched(good.size() - 3, good[good.size() - 3] ^ 0x40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(store_file(), c.bytes);
    auto loaded = m_store.load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().message.find("is damaged"), std::string::npos);
    // A write starts from the stored tree, so it must fail when that tree cannot be read. Starting
    // from an empty tree instead would wipe out whatever could still be rescued from the file.
    EXPECT_FALSE(m_store.set_value(u"Software\\Nelvo", u"id", RegValue::of_integer(6)).has_value());
    EXPECT_FALSE(m_store.delete_key(u"Software").has_value());
    EXPECT_EQ(read_file(store_file()), c.bytes);
  }
}

TEST_F(RegistryTest, OverLongNamesAreRefusedOnEveryPathAndTheStoreStaysReadable) {
  ASSERT_TRUE(m_store.set_value(u"Software\\Nelvo", u"id", RegValue::of_integer(5)));
  const ByteString before = read_file(store_file());
  const WideString long_key(256, u'k');
  // 65536 would wrap to 0 in a 16-bit length.
  const WideString wrapping_value(65536, u'v');
  EXPECT_FALSE(m_store.set_value(u"Software\\" + long_key, u"x", RegValue::of_integer(1)).has_value());
  EXPECT_FALSE(m_store.set_value(u"Software", wrapping_value, RegValue::of_integer(1)).has_value());
  // The same names through an edit of the tree.
  for (int i = 0; i < 2; ++i) {
    // Here the names go straight into the tree and bypass set_value's arguments, yet update must
    // still fail with EINVAL and leave the file untouched.
    auto r = m_store.update([&](RegKey& root) {
      if (i == 0) root.make_path(u"Software\\" + long_key);
      else root.make_path(u"Software").set_value(wrapping_value, RegValue::of_integer(1));
      return true;
    });
    ASSERT_FALSE(r.has_value()) << i;
    EXPECT_EQ(r.error().code, EINVAL);
  }
  EXPECT_EQ(read_file(store_file()), before);
  auto id = m_store.value(u"Software\\Nelvo", u"id");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(id->has_value());
  EXPECT_EQ((*id)->integer, 5);
}

// A payload whose checksum is right but whose records lie: every count and
// length is checked against what is left.
TEST(RegistryFormat, LyingRecordsAreRefusedAtEveryCut) {
  RegKey root;
  root.make_path(u"Software\\Nelvo").set_value(u"name", RegValue::of_string(u"Nelvo Chat"));
  root.make_path(u"Software\\Nelvo").set_value(u"bin", RegValue::of_binary("abc"));
  const ByteString good = encode_store(root);
  ASSERT_TRUE(decode_store(good).has_value());

  // Puts a valid header in front of any payload, so that the decoder gets past length and checksum
  // and has to judge the records themselves. The first eight bytes come from a real encoded store;
  // the length and the checksum follow, four bytes each.
  auto reseal = [](ByteString payload) {
    RegKey empty;
    ByteString header = encode_store(empty).substr(0, 16);
    ByteString out = header.substr(0, 8);
    std::uint32_t n = static_cast<std::uint32_t>(payload.size());
    // Lowest byte first: a payload of 300 bytes, 0x0000012C, is written as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    // Recompute the checksum through a round trip of a throwaway header.
    std::uint32_t reg = 0xFFFFFFFFu;
    // The usual CRC-32, one bit at a time: start with all ones, use the reflected polynomial and
    // invert at the end. The loop variable is unsigned char because a negative char would be
    // sign-extended and disturb the upper bits.
    for (unsigned char b : payload) {
      reg ^= b;
      for (int k = 0; k < 8; ++k) reg = (reg & 1) ? 0xEDB88320u ^ (reg >> 1) : reg >> 1;
    }
    reg = ~reg;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((reg >> (8 * i)) & 0xFF));
    return out + payload;
  };
  const ByteString payload = good.substr(16);
  // The control: the untouched payload decodes after resealing, so the refusals below are due to
  // the cuts and not to a badly built header.
  EXPECT_TRUE(decode_store(reseal(payload)).has_value());
  // Cuts at every length from 0 to one byte short, so the end falls inside each field at some
  // point.
  for (std::size_t cut = 0; cut < payload.size(); ++cut) {
    EXPECT_FALSE(decode_store(reseal(payload.substr(0, cut))).has_value()) << cut;
  }
  // A value count of 2^32-1 at the root.
  ByteString huge = payload;
  // The payload keeps its size and just the count changes, so the decoder must notice that so many
  // values cannot fit in the bytes that are left.
  huge.replace(2, 4, "\xff\xff\xff\xff");
  auto refused = decode_store(reseal(huge));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("past the end"), std::string::npos);
}

TEST(RegistryHive, SystemStoreNeedsTheAdministratorAndSafeFile) {
  TempDir dir;
  ScopedEnv env;
  env.set("NELVO_ROOT", dir.str());
  env.set("HOME", "/home/ann");
  env.clear("XDG_CONFIG_HOME");
  env.clear("NELVO_AS_ADMIN");
  set_effective_uid_for_tests(1000);

  // Opening needs no special rights. The refusal comes with the write further down, which must not
  // leave a file behind either.
  auto machine = RegistryStore::open(Hive::local_machine).value();
  EXPECT_EQ(machine.file(), dir.path() / "var/lib/Nelvo/registry/machine.nreg");
  auto denied = machine.set_value(u"Software\\Nelvo", u"server", RegValue::of_string(u"x"));
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().code, EACCES);
  EXPECT_FALSE(stdfs::exists(machine.file()));

  env.set("NELVO_AS_ADMIN", "1");
  // The same store object that was refused before may write now, so the privilege is looked up at
  // each write and not remembered from the opening.
  ASSERT_TRUE(machine.set_value(u"Software\\Nelvo", u"server", RegValue::of_string(u"x")));
  struct stat st{};
  ASSERT_EQ(stat((dir.path() / "var/lib/Nelvo").c_str(), &st), 0);
  // The system folder is open for reading by everyone, unlike the user's store file, which must
  // end up with 0600 further down.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A system store that others could have written is not believed.
  chmod(machine.file().c_str(), 0666);
  // Reading fails as well, with EPERM, although the content is intact: the file's mode alone is
  // enough to reject it.
  auto untrusted = machine.value(u"Software\\Nelvo", u"server");
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().code, EPERM);

  auto user = RegistryStore::open(Hive::current_user).value();
  EXPECT_EQ(user.file(), dir.path() / "home/ann/.config/Nelvo/user.nreg");
  env.clear("NELVO_AS_ADMIN");
  ASSERT_TRUE(user.set_value(u"Software\\Nelvo", u"a", RegValue::of_integer(1)));
  ASSERT_EQ(stat(user.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  set_effective_uid_for_tests(std::nullopt);
}

// Two processes write 1,000 values each into one store at the same time.
TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  constexpr int kPerWriter = 1000;
  pid_t children[2];
  for (int w = 0; w < 2; ++w) {
    children[w] = fork();
    ASSERT_GE(children[w], 0);
    if (children[w] == 0) {
      // The child opens the store for itself and shares no object with the other writer, so the
      // two meet only through the file.
      RegistryStore store(store_file());
      for (int i = 0; i < kPerWriter; ++i) {
        WideString name = utf8_to_wide("w" + std::to_string(w) + "_" + std::to_string(i));
        // _exit ends the child without running destructors or the test framework's closing work. A
        // normal return would carry on with the parent's tests in a second process and clean up
        // the shared folder.
        if (!store.set_value(u"Shared", name, RegValue::of_integer(i))) _exit(1);
      }
      _exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto names = m_store.value_names(u"Shared");
  ASSERT_TRUE(names.has_value()) << names.error().message;
  // Each write replaces the complete store, so two writers that had read the same old state would
  // drop one another's names. Finding all 2000 shows that reading and writing happen under one
  // lock.
  EXPECT_EQ(names->size(), 2u * kPerWriter);
  EXPECT_EQ(m_store.value(u"Shared", u"W1_999").value()->integer, 999);
}

// A writer killed at each stage of replacing the file leaves the old or the
// new store, and the next writer carries on.
TEST_F(RegistryTest, WriterKilledMidWriteLeavesOldOrNewStore) {
  using Stage = RegistryStore::WriteStage;
  struct Case {
    Stage stage;
    int expected;
  };
  // The rename is the turning point: killed before it, readers still see 1; killed after it, they
  // see 2.
  const Case cases[] = {{Stage::temp_half_written, 1}, {Stage::temp_written, 1}, {Stage::renamed, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.stage));
    // Puts the value back to 1, since the case with the rename leaves 2 behind.
    ASSERT_TRUE(m_store.set_value(u"K", u"v", RegValue::of_integer(1)));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Set after the fork, so the hook exists in the child's memory only and the parent's writes
      // run undisturbed.
      RegistryStore::set_write_hook_for_tests([&](Stage at) {
        // SIGKILL cannot be caught, so no cleanup of any kind runs, much as in a real sudden
        // death.
        if (at == c.stage) raise(SIGKILL);
      });
      (void)m_store.set_value(u"K", u"v", RegValue::of_integer(2));
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Also proves that the stage was reached: without the kill the child would end through
    // _exit(0) and this check would fail.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    auto read = m_store.value(u"K", u"v");
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->value().integer, c.expected);
    // The dead writer's lock and its temporary file must not stand in the way of the next write.
    ASSERT_TRUE(m_store.set_value(u"K", u"after", RegValue::of_integer(3)));
    EXPECT_EQ(m_store.value(u"K", u"after").value()->integer, 3);
  }
}

// The temporary file of a write that a power cut stopped is removed when
// the store is next opened, but only a regular file at that name, and
// never while a writer holds the lock.
TEST_F(RegistryTest, OpeningRemovesOnlyAWriteLeftover) {
  ASSERT_TRUE(m_store.set_value(u"K", u"v", RegValue::of_integer(1)));
  const stdfs::path temp = store_file().string() + ".tmp";
  const stdfs::path lock = store_file().string() + ".lock";

  write_file(temp, "half a store");
  {
    // Opened without O_CREAT, so this relies on the write above having left the lock file in
    // place. flock belongs to the open file description, so it holds off the store's own
    // descriptor even within one process.
    const int held = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    // The cleanup happens in the constructor, so building a store object is all that is needed to
    // trigger it.
    const RegistryStore busy(store_file());
    EXPECT_TRUE(stdfs::exists(temp)) << "a running writer's file was removed";
    ::close(held);
  }
  const RegistryStore reopened(store_file());
  EXPECT_FALSE(stdfs::exists(temp));
  EXPECT_EQ(reopened.value(u"K", u"v").value()->integer, 1);

  write_file(m_dir.path() / "victim", "precious");
  // A link under the temporary name is not a leftover of a write: the link has to stay and its
  // target must keep its content.
  stdfs::create_symlink(m_dir.path() / "victim", temp);
  const RegistryStore with_link(store_file());
  EXPECT_TRUE(stdfs::is_symlink(temp));
  EXPECT_EQ(read_file(m_dir.path() / "victim"), "precious");
}

// A power cut at each sync of a write, and a disk error at each of its
// calls: the store holds the old or the new value, a failed write says so,
// and the store stays usable.
TEST_F(RegistryTest, WriteHoldsTheOldOrTheNewStoreAtEveryFailurePoint) {
  // The helper is given three steps: `reset` stores the old value 1, `write` tries to store 2 and
  // says whether that worked, and `state` reports what a fresh reader finds.
  WriterUnderTest w;
  w.reset = [&] { ASSERT_TRUE(m_store.set_value(u"K", u"v", RegValue::of_integer(1)).has_value()); };
  w.write = [&] { return m_store.set_value(u"K", u"v", RegValue::of_integer(2)).has_value(); };
  w.state = [&] {
    // The next run opens the store: what a cut write left is gone.
    const RegistryStore reopened(store_file());
    EXPECT_FALSE(stdfs::exists(store_file().string() + ".tmp"));
    auto read = reopened.value(u"K", u"v");
    if (!read.has_value() || !read->has_value()) return -1;
    // Maps the stored number to the helper's answer: 1 becomes 0 for the old store and 2 becomes 1
    // for the new one. A store that cannot be read, or lacks the value, gives -1 above.
    return static_cast<int>(read->value().integer) - 1;
  };
  const int points = try_every_failure_point(w);
  // A lower bound, so that the test cannot pass by trying few points or none.
  EXPECT_GE(points, 6);
  std::printf("registry store: %d failure points tried\n", points);
}

}  // namespace
}  // namespace nelvo::platform
