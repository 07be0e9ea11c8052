// The store's sign-out backup against gpg and rnp in a throw-away GNUPGHOME:
// the default passphrase computed on its own by python3 from the backup's
// name, and one of the user's own; a backup made by gpg restores and opens
// through the sign-in machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "core/os.h"
#include "crypto/crypto.h"
#include "platform/registry.h"
#include "support/child_process.h"
#include "support/sandbox.h"
#include "uid/uid_fixture.h"

namespace nelvo::uid {
namespace {

using nelvo::testing::run_checked;
using nelvo::testing::run_program;

// The hardware address the store sees. The backup's name, and so which
// hash its default passphrase is made with, follows from the machine: this
// one's name hashes under SHA-1, which python3 computes on its own.
constexpr const char* kHardwareAddress = "00:11:22:33:44:07";

class StoreBackupTools : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    std::filesystem::create_directories(net.path() / "eth0" / "device");
    std::ofstream(net.path() / "eth0" / "address") << kHardwareAddress << "\n";
    machine.set_sys_class_net(net.path());
    outer_os = std::exchange(core::g_os, &machine);
    std::filesystem::create_directories(home());
    std::filesystem::permissions(home(), std::filesystem::perms::owner_all);
    env.set("GNUPGHOME", home().string());
    store = std::make_unique<tuid>();
    store->backup_s2k_iterations = 1024;
    store->alias = u"1a2b3c4d";
  }
  void TearDown() override {
    store.reset();
    run_program({"gpgconf", "--kill", "all"});
    core::g_os = outer_os;
    StoreTest::TearDown();
  }
  std::filesystem::path home() const { return root.path() / "gnupg"; }
  std::string name() const { return wide_to_utf8(store->storage_security[17].name); }

  // Signs a fresh profile in and out: its database bytes just before the
  // backup (after the compaction) come back from the returned file.
  std::string sign_in_and_out() {
    store->open_profile();
    store->state = TUIDState::signed_in;
    store->set_profile_value("text", WideString(u"kept across the backup"));
    EXPECT_TRUE(store->sign_out());
    EXPECT_FALSE(std::filesystem::exists(store->profile_file()));
    return store->sync_file();
  }
  std::string gpg_decrypt(const std::string& file, const std::string& passphrase) {
    const auto pass = root.path() / "pass.txt";
    std::ofstream(pass, std::ios::binary | std::ios::trunc) << passphrase;
    const auto out = root.path() / "gpg.out";
    auto r = run_program({"gpg", "--batch", "--yes", "--pinentry-mode", "loopback", "--passphrase-file", pass.string(),
                          "--output", out.string(), "--decrypt", file});
    if (r.exit_code != 0) return "gpg failed: " + r.output;
    return file_bytes(out.string());
  }
  // Back through the machine: the sign-in restores and opens.
  void sign_in_from_backup() {
    store->state = TUIDState::searching_local;
    for (int i = 0; i < 5 && store->state != TUIDState::signed_in && store->state != TUIDState::ready; ++i)
      StoreInternals::machine_step(*store);
    ASSERT_EQ(store->state, TUIDState::signed_in);
    EXPECT_EQ(store->profile_value("text"), Variant(WideString(u"kept across the backup")));
  }

  nelvo::testing::TempDir net;
  core::tos machine;
  core::tos* outer_os = nullptr;
  std::unique_ptr<tuid> store;
};

TEST_F(StoreBackupTools, TheDefaultPassphraseIsTheHashTextOfTheName) {
  const std::string backup = sign_in_and_out();
  // The hash row that hash_text picks for the name, and python3's digest of
  // the name's UTF-16LE bytes under it.
  crypto::tcrypto hasher;
  const WideString wide = store->storage_security[17].name;
  const std::string algorithm = wide_to_utf8(hasher.hash_table()[hasher.hash_row_for(wide)].name);
  std::string py_name;
  for (char c : algorithm) py_name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_EQ(py_name, "sha1") << "the name " << name() << " of the machine " << kHardwareAddress;
  std::string passphrase = run_checked(
      {"python3", "-c", "import hashlib,sys; print(hashlib.new(sys.argv[1], sys.argv[2].encode('utf-16-le')).hexdigest().upper(), end='')",
       py_name, name()});
  EXPECT_EQ(utf8_to_wide(passphrase), store->profile_passphrase());
  const std::string plain = gpg_decrypt(backup, passphrase);
  ASSERT_TRUE(plain.starts_with("VFS")) << plain.substr(0, 200);

  const auto rnp_out = root.path() / "rnp.out";
  auto rnp = run_program({"rnp", "--homedir", home().string(), "--notty", "--password", passphrase, "--decrypt",
                          backup, "--output", rnp_out.string()});
  ASSERT_EQ(rnp.exit_code, 0) << rnp.output;
  EXPECT_EQ(file_bytes(rnp_out.string()), plain);

  auto list = run_program({"gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", passphrase,
                           "--list-packets", backup});
  EXPECT_NE(list.output.find("name=\"" + name() + ".pgp\""), std::string::npos) << list.output;
  EXPECT_NE(list.output.find(":symkey enc packet: version 4, cipher 9"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("mdc_method: 2"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find(":compressed packet: algo=2"), std::string::npos) << list.output;

  sign_in_from_backup();
}

TEST_F(StoreBackupTools, AnOwnPassphraseAndABackupMadeByGpg) {
  auto reg = platform::RegistryStore::open(platform::Hive::current_user);
  ASSERT_TRUE(reg.has_value()) << reg.error().message;
  ASSERT_TRUE(reg->set_value(u"SOFTWARE\\Nelvo\\Profile", u"Passphrase",
                             platform::RegValue::of_string(u"my own passphrase"))
                  .has_value());
  const std::string backup = sign_in_and_out();
  const std::string plain = gpg_decrypt(backup, "my own passphrase");
  ASSERT_TRUE(plain.starts_with("VFS")) << plain.substr(0, 200);

  // gpg's own armoured backup of the same database.
  const auto db = root.path() / "db.vfs";
  std::ofstream(db, std::ios::binary) << plain;
  const auto pass = root.path() / "pass.txt";
  std::ofstream(pass, std::ios::binary | std::ios::trunc) << "my own passphrase";
  std::filesystem::remove(backup);
  run_checked({"gpg", "--batch", "--yes", "--pinentry-mode", "loopback", "--passphrase-file", pass.string(),
               "--symmetric", "--armor", "--cipher-algo", "AES256", "--set-filename", name() + ".pgp", "--output",
               backup, db.string()});
  sign_in_from_backup();
}

}  // namespace
}  // namespace nelvo::uid
