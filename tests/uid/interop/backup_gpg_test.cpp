// Profile backups against GnuPG and rnp, in a throw-away GNUPGHOME: both
// decipher what we write to the database's exact bytes, gpg's packet list
// shows the form we promise, and a backup made by gpg restores.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/pgp.h"
#include "support/child_process.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "uid/backup.h"

namespace nelvo::uid {
namespace {

using testing::run_checked;
using testing::run_program;

using testing::read_file_bytes;
using testing::write_file_bytes;

// Checks the backup format in both directions: gpg and rnp decipher what write_backup produces,
// and restore_backup reads or refuses what gpg produces. SetUp makes the database and passphrase
// files the commands work on, and each test writes its backups to the same path, one replacing the
// last. restore_backup is also given this function as its test of the deciphered content, which
// must begin with "VFS" and five zero bytes; the explicit length 8 keeps those zeros in the
// comparison.
bool looks_like_database(std::string_view bytes) { return bytes.starts_with(std::string_view("VFS\0\0\0\0\0", 8)); }

class BackupTools : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(home());
    // gpg warns about a home directory that others can access, so only the owner keeps any rights.
    std::filesystem::permissions(home(), std::filesystem::perms::owner_all);
    // Child processes inherit this, which keeps gpg away from the user's own keyring and agent.
    // rnp gets the same directory through --homedir.
    m_env.set("GNUPGHOME", home().string());
    m_db = std::string("VFS\0\0\0\0\0", 8);
    // Fills 300,000 bytes with a repeatable mix that includes zero and high values: i = 0 gives
    // 0x00, and i = 1 gives 7919 >> 3 = 989, whose low byte is 0xDD. Any text conversion on the
    // way would show in the comparison.
    for (unsigned i = 0; i < 300000; ++i) m_db += static_cast<char>((i * 7919u) >> 3 & 0xFF);
    write_file_bytes(database(), m_db);
    write_file_bytes(pass_file(), m_pass);
  }
  // gpg may have started an agent in the throw-away home. It is stopped here, before m_dir is
  // destroyed with the fixture; the exit code is ignored because the tests are already over.
  void TearDown() override { run_program({"gpgconf", "--kill", "all"}); }

  std::filesystem::path home() const { return m_dir.path() / "gnupg"; }
  std::filesystem::path database() const { return m_dir.path() / "A1B2C3D4E5F6A7B8.vfs"; }
  std::filesystem::path backup() const { return m_dir.path() / "A1B2C3D4E5F6A7B8.pgp"; }
  std::filesystem::path pass_file() const { return m_dir.path() / "pass.txt"; }

  void write_ours() {
    BackupRequest r;
    r.database = database();
    r.backup = backup();
    r.literal_name = "A1B2C3D4E5F6A7B8.pgp";
    // The name inside the message ends in .pgp, like the backup file, although the content is the
    // database.
    r.passphrase = m_pass;
    // The machine summary's shape: padded labels, "Comment: -" separators,
    // an empty value.
    r.headers = {{"Software  ", "Nelvo Setup"}, {"Version   ", "1.0"},  {"Comment", "-"},
                 {"Platform  ", "Linux"},       {"Name      ", "Debian GNU/Linux 12 (bookworm)"},
                 {"Major SPV.", "0"},           {"Comment", "-"},       {"RAM       ", "16,384,000 KB"},
                 {"Video Card", ""},            {"Resolution", "0x0"}};
    // A fixed time, so that the packet list can be searched for exactly "created 1700000000".
    r.time = 1700000000;
    auto written = write_backup(r);
    ASSERT_TRUE(written.has_value()) << written.error().message;
  }

  testing::TempDir m_dir;
  testing::ScopedEnv m_env;
  std::string m_db;
  std::string m_pass = "my own profile passphrase";
};

TEST_F(BackupTools, GpgAndRnpDecipherOurBackup) {
  write_ours();
  const auto out = m_dir.path() / "gpg.out";
  // Batch mode with loopback pinentry takes the passphrase from the file and never opens a prompt,
  // which would hang an unattended run.
  auto gpg = run_program({"gpg", "--batch", "--yes", "--pinentry-mode", "loopback", "--passphrase-file",
                          pass_file().string(), "--output", out.string(), "--decrypt", backup().string()});
  ASSERT_EQ(gpg.exit_code, 0) << gpg.output;
  EXPECT_EQ(read_file_bytes(out), m_db);

  const auto rnp_out = m_dir.path() / "rnp.out";
  auto rnp = run_program({"rnp", "--homedir", home().string(), "--notty", "--password", m_pass, "--decrypt",
                          backup().string(), "--output", rnp_out.string()});
  ASSERT_EQ(rnp.exit_code, 0) << rnp.output;
  EXPECT_EQ(read_file_bytes(rnp_out), m_db);

  // The packets: a symmetric session key (AES-256, iterated and salted
  // SHA-256), integrity-protected data, ZLIB, the literal name.
  auto list = run_program({"gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase-file",
                           pass_file().string(), "--list-packets", backup().string()});
  ASSERT_EQ(list.exit_code, 0) << list.output;
  // The numbers in these lines are OpenPGP identifiers: cipher 9 is AES-256, s2k 3 is iterated and
  // salted, hash 8 is SHA-256 and compression 2 is ZLIB.
  EXPECT_NE(list.output.find(":symkey enc packet: version 4, cipher 9"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("s2k 3, hash 8"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find(":encrypted data packet:"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("mdc_method: 2"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find(":compressed packet: algo=2"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("name=\"A1B2C3D4E5F6A7B8.pgp\""), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("created 1700000000"), std::string::npos) << list.output;

  // A wrong passphrase: gpg refuses.
  write_file_bytes(pass_file(), "not it");
  // gpg.out already exists from the first run. With --yes an existing file is no reason to fail,
  // which leaves the passphrase as the cause.
  EXPECT_NE(run_program({"gpg", "--batch", "--yes", "--pinentry-mode", "loopback", "--passphrase-file",
                         pass_file().string(), "--output", out.string(), "--decrypt", backup().string()})
                .exit_code,
            0);
}

TEST_F(BackupTools, AGpgBackupRestores) {
  // Without --set-filename gpg would store the input's own name, ending in .vfs, and the restore
  // expects the .pgp name.
  run_checked({"gpg", "--batch", "--yes", "--pinentry-mode", "loopback", "--passphrase-file", pass_file().string(),
               "--symmetric", "--armor", "--cipher-algo", "AES256", "--set-filename", "A1B2C3D4E5F6A7B8.pgp",
               "--output", backup().string(), database().string()});
  const auto restored = m_dir.path() / "restored.vfs";
  auto r = restore_backup({backup(), restored, "A1B2C3D4E5F6A7B8.pgp", m_pass, looks_like_database});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(read_file_bytes(restored), m_db);

  // Another literal name, and a message without integrity protection, are
  // refused and write nothing.
  std::filesystem::remove(restored);
  run_checked({"gpg", "--batch", "--yes", "--pinentry-mode", "loopback", "--passphrase-file", pass_file().string(),
               "--symmetric", "--armor", "--set-filename", "OTHER.pgp", "--output", backup().string(),
               database().string()});
  EXPECT_FALSE(restore_backup({backup(), restored, "A1B2C3D4E5F6A7B8.pgp", m_pass, looks_like_database}));
  // The good restore's file was removed above, so a file here could only come from the refused
  // one.
  EXPECT_FALSE(std::filesystem::exists(restored));
  // --rfc2440 selects the old message format, without a modification detection code. The literal
  // name is the expected one again, so the name check cannot be what refuses this backup.
  run_checked({"gpg", "--batch", "--yes", "--pinentry-mode", "loopback", "--passphrase-file", pass_file().string(),
               "--symmetric", "--armor", "--rfc2440", "--cipher-algo", "CAST5", "--set-filename",
               "A1B2C3D4E5F6A7B8.pgp", "--output", backup().string(), database().string()});
  auto no_mdc = restore_backup({backup(), restored, "A1B2C3D4E5F6A7B8.pgp", m_pass, looks_like_database});
  ASSERT_FALSE(no_mdc.has_value());
  // The error text is checked too, since a bare failure would not show which rule refused the
  // backup.
  EXPECT_NE(no_mdc.error().message.find("integrity"), std::string::npos) << no_mdc.error().message;
  EXPECT_FALSE(std::filesystem::exists(restored));
}

}  // namespace
}  // namespace nelvo::uid
