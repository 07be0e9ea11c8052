// The profile backup of one database file: a round trip, every way a backup
// can be bad (nothing written, the backup kept), a failure and a SIGKILL at
// each step of writing one (the database and the old backup kept).
#include "uid/backup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/armor.h"
#include "platform/pgp.h"
#include "support/sandbox.h"
#include "support/writer_points.h"

namespace nelvo::uid {
namespace {

using platform::ArmorHeaders;

using testing::read_file_bytes;
using testing::write_file_bytes;

// Bytes that pass for a database file in these tests.
std::string fake_database(std::size_t n, int seed) {
  // The length is given because the literal holds zero bytes; without it the string would end
  // after the first three letters.
  std::string s("VFS\0\0\0\0\0", 8);
  // Multiplying by 131 alone would repeat every 256 bytes, so the shifted term changes the pattern
  // every 512. The seed moves all the values: seed 1 starts with 7, 138, 13. The result is n + 8
  // bytes long.
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return s;
}

bool looks_like_database(std::string_view bytes) { return bytes.starts_with(std::string_view("VFS\0\0\0\0\0", 8)); }

// Each test starts with a database file and no backup. m_db mirrors the database file's content,
// so a test that changes one must change the other, or the comparisons after a restore mean
// nothing.
class Backup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir() / "sync");
    std::filesystem::create_directories(dir() / "transactions");
    m_db = fake_database(200000, 1);
    write_file_bytes(database(), m_db);
  }
  std::filesystem::path dir() const { return m_dir.path(); }
  std::filesystem::path database() const { return dir() / "transactions" / "N0TE.vfs"; }
  std::filesystem::path backup() const { return dir() / "sync" / "N0TE.pgp"; }
  BackupRequest request(std::string_view passphrase = "pass-phrase") const {
    BackupRequest r;
    r.database = database();
    r.backup = backup();
    r.literal_name = "N0TE.pgp";
    r.passphrase = passphrase;
    // The trailing spaces belong to the labels and must come out unchanged before the colon in the
    // written file.
    r.headers = {{"Software  ", "Nelvo"}, {"Comment", "-"}, {"CPU Count ", "2"}};
    r.time = 1700000000;
    r.s2k_iterations = 1024;
    return r;
  }
  // Asks for the same literal name that request() stores, and hands over the check that the
  // decrypted content must pass before it is accepted.
  RestoreRequest restore(const std::filesystem::path& to, std::string_view passphrase = "pass-phrase") const {
    return RestoreRequest{backup(), to, "N0TE.pgp", passphrase, looks_like_database};
  }

  testing::TempDir m_dir;
  std::string m_db;
};

TEST_F(Backup, WritesAndRestoresTheExactBytes) {
  auto written = write_backup(request());
  ASSERT_TRUE(written.has_value()) << written.error().message;
  const std::string text = read_file_bytes(backup());
  // The value returned is the size of the armored text on disk, not that of the database.
  EXPECT_EQ(*written, text.size());
  EXPECT_TRUE(text.starts_with("-----BEGIN PGP MESSAGE-----\r\nSoftware  : Nelvo\r\nComment: -\r\nCPU Count : 2\r\n"));
  // Owner read and write only, for the backup and below also for the restored database.
  EXPECT_EQ(std::filesystem::status(backup()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(std::filesystem::exists(dir() / "sync" / "N0TE.pgp.tmp"));

  const auto restored = dir() / "restored.vfs";
  auto r = restore_backup(restore(restored));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(read_file_bytes(restored), m_db);
  EXPECT_EQ(std::filesystem::status(restored).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A second backup replaces the first.
  m_db = fake_database(1000, 2);
  write_file_bytes(database(), m_db);
  ASSERT_TRUE(write_backup(request()).has_value());
  // The target still holds the 200008 bytes of the first restore. The 1008 bytes of the second
  // must replace them entirely, with no old tail left behind.
  ASSERT_TRUE(restore_backup(restore(restored)).has_value());
  EXPECT_EQ(read_file_bytes(restored), m_db);
}

TEST_F(Backup, NeverWritesWithAnEmptyPassphrase) {
  auto r = write_backup(request(""));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(std::filesystem::exists(backup()));
}

TEST_F(Backup, BadBackupsWriteNothingAndKeepTheBackup) {
  ASSERT_TRUE(write_backup(request()).has_value());
  const std::string good = read_file_bytes(backup());
  // A message for another file name, and one whose content is no database.
  auto other_name = [&] {
    // Written by write_backup itself with the right passphrase, so the message decrypts properly
    // and only the comparison of literal names is left to refuse it.
    BackupRequest r = request();
    r.literal_name = "OTHER.pgp";
    r.backup = dir() / "other.pgp";
    EXPECT_TRUE(write_backup(r).has_value());
    return read_file_bytes(r.backup);
  }();
  auto not_database = [&] {
    write_file_bytes(dir() / "plain.txt", "just some text");
    // Here the name and passphrase are right, so only the check on the content can refuse it.
    BackupRequest r = request();
    r.database = dir() / "plain.txt";
    r.backup = dir() / "text.pgp";
    EXPECT_TRUE(write_backup(r).has_value());
    return read_file_bytes(r.backup);
  }();
  // The first blank line ends the armor headers. One character 100 places into the encoded data is
  // then swapped between A and B, or set to A, so it always changes and remains a valid base64
  // character.
  const std::size_t body = good.find("\r\n\r\n") + 4;
  std::string flipped = good;
  flipped[body + 100] = flipped[body + 100] == 'A' ? 'B' : 'A';
  std::string bad_crc = good;
  // The checksum stands on its own line after an equals sign. The search runs from the end, and
  // the 3 skips the line break and that sign.
  const std::size_t crc_at = good.rfind("\r\n=") + 3;
  bad_crc[crc_at] = bad_crc[crc_at] == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    std::string text;
    std::string passphrase;
  };
  // The wrong passphrase differs only in the case of its last letter. The binary message is the
  // good backup with its armor taken off, so the restore must insist on armored text.
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2), "pass-phrase"},
      {"flipped byte", flipped, "pass-phrase"},
      {"wrong passphrase", good, "pass-phrasE"},
      {"bad CRC-24", bad_crc, "pass-phrase"},
      {"other literal name", other_name, "pass-phrase"},
      {"not a database", not_database, "pass-phrase"},
      {"empty file", "", "pass-phrase"},
      {"binary message", platform::armor_decode(good)->data, "pass-phrase"},
  };
  // No case may create this file, so one target serves them all, and a file left by one case would
  // also show up in those after it.
  const auto target = dir() / "transactions" / "restored.vfs";
  for (const Case& c : cases) {
    write_file_bytes(backup(), c.text);
    auto r = restore_backup(restore(target, c.passphrase));
    EXPECT_FALSE(r.has_value()) << c.what;
    EXPECT_FALSE(std::filesystem::exists(target)) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir() / "transactions" / "restored.vfs.tmp")) << c.what;
    EXPECT_EQ(read_file_bytes(backup()), c.text) << c.what;
    if (!r.has_value()) {
      // An error text may end up in front of people or in a log, so it must not repeat the
      // passphrase.
      EXPECT_EQ(r.error().message.find(c.passphrase), std::string::npos) << c.what;
    }
  }
}

// The renamed step is left out: by then the new backup has taken the old one's place, and the test
// below could not expect the old bytes.
constexpr BackupStep kSteps[] = {BackupStep::read_database, BackupStep::enciphered, BackupStep::temp_written,
                                 BackupStep::read_back, BackupStep::verified};

TEST_F(Backup, AFailureAtEachStepKeepsTheDatabaseAndTheOldBackup) {
  ASSERT_TRUE(write_backup(request()).has_value());
  const std::string old_backup = read_file_bytes(backup());
  m_db = fake_database(5000, 3);
  // The database now differs from what the old backup holds, so an attempt that replaced the
  // backup would be noticed.
  write_file_bytes(database(), m_db);
  for (BackupStep failing : kSteps) {
    BackupRequest r = request();
    // An error returned from the hook has to end the write at that step, and the temporary file
    // has to be gone by the time write_backup returns.
    r.step_hook = [failing](BackupStep s) -> std::expected<void, platform::Error> {
      if (s == failing) return std::unexpected(platform::Error{28, "no space left (injected)"});
      return {};
    };
    auto result = write_backup(r);
    ASSERT_FALSE(result.has_value()) << static_cast<int>(failing);
    EXPECT_EQ(read_file_bytes(database()), m_db);
    EXPECT_EQ(read_file_bytes(backup()), old_backup);
    EXPECT_FALSE(std::filesystem::exists(dir() / "sync" / "N0TE.pgp.tmp"));
  }
  // A backup that does not read back (the disk gave other bytes) is refused too.
  BackupRequest r = request();
  r.step_hook = [this](BackupStep s) -> std::expected<void, platform::Error> {
    // Spoils the temporary file after it is written and before it is read back. The hook itself
    // reports success, so only the comparison inside write_backup can refuse the result.
    if (s == BackupStep::temp_written) write_file_bytes(dir() / "sync" / "N0TE.pgp.tmp", "garbage");
    return {};
  };
  ASSERT_FALSE(write_backup(r).has_value());
  EXPECT_EQ(read_file_bytes(backup()), old_backup);
}

TEST_F(Backup, AKillAtEachStepLeavesTheOldOrTheNewBackup) {
  ASSERT_TRUE(write_backup(request()).has_value());
  const std::string old_backup = read_file_bytes(backup());
  const std::string old_db = m_db;
  m_db = fake_database(7000, 4);
  write_file_bytes(database(), m_db);
  // The renamed step must stay last. It puts the new backup in place, and the rounds before it
  // compare the file with the old one.
  for (BackupStep killed : {BackupStep::read_database, BackupStep::enciphered, BackupStep::temp_written,
                            BackupStep::read_back, BackupStep::verified, BackupStep::renamed}) {
    // The kill needs a process of its own. SIGKILL cannot be caught, so no destructor or cleanup
    // runs in the child and the files stay just as they were at that step.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      BackupRequest r = request();
      r.step_hook = [killed](BackupStep s) -> std::expected<void, platform::Error> {
        if (s == killed) raise(SIGKILL);
        return {};
      };
      (void)write_backup(r);
      // Reached only if the hook never met the wanted step; the parent then finds a normal exit
      // and fails. _exit keeps the child from running on into the rest of the test program.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(read_file_bytes(database()), m_db);
    const auto restored = dir() / "restored.vfs";
    // Removed so that the bytes read below come from this round's restore and not from an earlier
    // one.
    std::filesystem::remove(restored);
    ASSERT_TRUE(restore_backup(restore(restored)).has_value()) << static_cast<int>(killed);
    const std::string got = read_file_bytes(restored);
    // The rename is the dividing line: a kill before it leaves the old backup byte for byte, and a
    // kill after it leaves one that gives the new database.
    if (killed == BackupStep::renamed) {
      EXPECT_EQ(got, m_db);
    } else {
      EXPECT_EQ(got, old_db) << static_cast<int>(killed);
      EXPECT_EQ(read_file_bytes(backup()), old_backup);
    }
  }
  // The stale temporary file does not stop the next backup.
  ASSERT_TRUE(write_backup(request()).has_value());
}

TEST(MachineSummary, HeadersOfATwoProcessorComputer) {
  MachineFacts f;
  f.software = "Nelvo Software Update";
  f.version = "1.6.10";
  f.platform = "Linux";
  parse_kernel_release("6.1.0-18-amd64", f.major, f.minor, f.build);
  f.name = os_release_pretty_name("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
  // Divided by 1024 this is 16,384,000, the figure expected in the RAM header with its thousands
  // separators.
  f.ram_bytes = 16ull * 1000 * 1024 * 1024;
  f.cpu_count = 2;
  f.cpu_mhz = 2893.4321;
  // Labels are filled up to ten characters, except Comment, which occurs twice as a separator; the
  // headers are thus an ordered list in which a label may repeat. Facts that are not set still get
  // their row, as a zero, an empty text or 0x0.
  const ArmorHeaders expected = {
      {"Software  ", "Nelvo Software Update"}, {"Version   ", "1.6.10"}, {"Comment", "-"},
      {"Platform  ", "Linux"}, {"Build     ", "0"}, {"Major     ", "6"}, {"Minor     ", "1"},
      {"Name      ", "Debian GNU/Linux 12 (bookworm)"}, {"Major SPV.", "0"}, {"Minor SPV.", "0"},
      {"Comment", "-"}, {"RAM       ", "16,384,000 KB"}, {"CPU Count ", "2"}, {"Frequency ", "2893.43 MHz"},
      {"Video Card", ""}, {"Resolution", "0x0"}};
  EXPECT_EQ(machine_summary_headers(f), expected);
  // Written, the labels stand padded before ": " and the separators are
  // comments.
  auto text = platform::armor_encode("x", "PGP MESSAGE", machine_summary_headers(f));
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\r\nCPU Count : 2\r\n"), std::string::npos);
  EXPECT_NE(text->find("\r\nMajor SPV.: 0\r\nMinor SPV.: 0\r\nComment: -\r\nRAM       : 16,384,000 KB\r\n"),
            std::string::npos);
}

TEST(MachineSummary, KernelReleasesAndOsReleaseTexts) {
  struct Case {
    const char* release;
    const char* major;
    const char* minor;
    const char* build;
  };
  // Each part ends at the first character that is no digit, and a fourth number is ignored. A
  // missing third part leaves the build empty, while a release that does not begin with a number
  // leaves all three empty, even though x.1 has a digit later.
  for (const Case& c : {Case{"6.1.0-18-amd64", "6", "1", "0"}, Case{"5.15.153.1-microsoft-standard-WSL2", "5", "15", "153"},
                        Case{"6.8", "6", "8", ""}, Case{"", "", "", ""}, Case{"x.1", "", "", ""}}) {
    std::string major, minor, build;
    parse_kernel_release(c.release, major, minor, build);
    EXPECT_EQ(major, c.major) << c.release;
    EXPECT_EQ(minor, c.minor) << c.release;
    EXPECT_EQ(build, c.build) << c.release;
  }
  // Inside quotes a backslash keeps the next quote as part of the name; the outer quotes are
  // dropped. A text without the key gives an empty name.
  EXPECT_EQ(os_release_pretty_name("PRETTY_NAME='Arch \\'Linux\\''\n"), "Arch 'Linux'");
  EXPECT_EQ(os_release_pretty_name("PRETTY_NAME=Plain\n"), "Plain");
  EXPECT_EQ(os_release_pretty_name("NAME=x\n"), "");
  MachineFacts none;
  // Index 11 is the RAM row. With the amount unknown only the unit remains, not a zero.
  EXPECT_EQ(machine_summary_headers(none)[11].second, " KB");
}

// What a backup cut by a power cut left is removed by the next backup, even
// one that fails at once, and by the next restore; a link at that name is
// left alone and nothing is written through it.
TEST_F(Backup, TheNextRunRemovesALeftoverTemporaryFileButNeverALink) {
  ASSERT_TRUE(write_backup(request()).has_value());
  const std::string old_backup = read_file_bytes(backup());
  const auto temp = dir() / "sync" / "N0TE.pgp.tmp";
  const auto target = dir() / "transactions" / "restored.vfs";

  write_file_bytes(temp, "half a backup");
  BackupRequest missing = request();
  // With no database to read, the write fails, yet the leftover must be gone. The clearing may
  // therefore not depend on a successful backup.
  missing.database = dir() / "transactions" / "gone.vfs";
  EXPECT_FALSE(write_backup(missing).has_value());
  EXPECT_FALSE(std::filesystem::exists(temp));

  write_file_bytes(temp, "half a backup");
  // A restore has two leftovers to clear: the one beside the backup and the one beside its own
  // target.
  write_file_bytes(target.string() + ".tmp", "half a database");
  ASSERT_TRUE(restore_backup(restore(target)).has_value());
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_FALSE(std::filesystem::exists(target.string() + ".tmp"));
  EXPECT_EQ(read_file_bytes(target), m_db);

  write_file_bytes(dir() / "victim", "precious");
  // This part comes last because the link stays in place and makes the backup fail. Opening the
  // temporary name and following the link would overwrite the victim file.
  std::filesystem::create_symlink(dir() / "victim", temp);
  EXPECT_FALSE(write_backup(request()).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(temp));
  EXPECT_EQ(read_file_bytes(dir() / "victim"), "precious");
  EXPECT_EQ(read_file_bytes(backup()), old_backup);
}

// A power cut at each sync of a backup, and a disk error at each of its
// calls: the backup file is the old one (the write failed) or one that
// gives the database back, and the database is never touched.
TEST_F(Backup, BackupHoldsTheOldOrTheNewFileAtEveryFailurePoint) {
  ASSERT_TRUE(write_backup(request()).has_value());
  const std::string old_backup = read_file_bytes(backup());
  const std::string old_db = m_db;
  m_db = fake_database(5000, 4);
  write_file_bytes(database(), m_db);
  const auto target = dir() / "transactions" / "restored.vfs";

  platform::WriterUnderTest w;
  // Puts the old backup back so that each attempt starts alike. The database is not rewritten,
  // since no attempt may change it, and state checks that each time.
  w.reset = [&] { write_file_bytes(backup(), old_backup); };
  w.write = [&] { return write_backup(request()).has_value(); };
  // Sorts what an attempt left behind: 0 for the old backup, 1 for one that gives the new
  // database, -1 for anything else. A backup that does not restore is -1, and so is one that gives
  // the old database but is not byte for byte the old file.
  w.state = [&] {
    EXPECT_EQ(read_file_bytes(database()), m_db);
    // The next sign-in restores from whatever backup the cut left, and
    // clears what the cut write left behind.
    std::filesystem::remove(target);
    const bool restored = restore_backup(restore(target)).has_value();
    EXPECT_FALSE(std::filesystem::exists(dir() / "sync" / "N0TE.pgp.tmp"));
    if (!restored) return -1;
    const std::string back = read_file_bytes(target);
    if (back == old_db) return read_file_bytes(backup()) == old_backup ? 0 : -1;
    return back == m_db ? 1 : -1;
  };
  const int points = platform::try_every_failure_point(w);
  // A lower bound on the number of points, so the test cannot pass by having tried hardly any.
  EXPECT_GE(points, 6);
  std::printf("profile backup: %d failure points tried\n", points);
}

}  // namespace
}  // namespace nelvo::uid
