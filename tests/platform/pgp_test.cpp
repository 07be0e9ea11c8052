// The OpenPGP reader on messages that librnp's own writer makes: every
// cipher and compression the suite's peers may use, armoured or binary, and
// the ways a message can be wrong.
#include "platform/pgp.h"

#include <gtest/gtest.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <cstdint>
#include <string>

namespace nelvo::platform {
namespace {

// The cases below fill these fields by position, so their order matters: {"AES256", "ZLIB", 6}
// sets cipher, compression and level and leaves the rest at the defaults.
struct EncryptOptions {
  const char* cipher = "AES256";
  const char* compression = "Uncompressed";
  int level = 0;
  bool armor = false;
  const char* aead = "None";
};

// A message encrypted to `passphrase` by librnp's writer (not our code).
std::string encrypt(const std::string& plain, const std::string& passphrase, const EncryptOptions& o = {}) {
  rnp_ffi_t ffi = nullptr;
  // EXPECT is used throughout because ASSERT returns without a value and so cannot be used in a
  // function that returns a string.
  EXPECT_EQ(rnp_ffi_create(&ffi, "GPG", "GPG"), RNP_SUCCESS);
  rnp_input_t in = nullptr;
  // The last argument, false, tells librnp not to copy the bytes, so `plain` must stay alive until
  // the operation has run. It does, as the caller holds it.
  rnp_input_from_memory(&in, reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(), false);
  rnp_output_t out = nullptr;
  rnp_output_to_memory(&out, 0);
  rnp_op_encrypt_t op = nullptr;
  rnp_op_encrypt_create(&op, ffi, in, out);
  // The fewest S2K iterations: the tests check formats, not key stretching.
  EXPECT_EQ(rnp_op_encrypt_add_password(op, passphrase.c_str(), "SHA256", 1024, o.cipher), RNP_SUCCESS);
  EXPECT_EQ(rnp_op_encrypt_set_cipher(op, o.cipher), RNP_SUCCESS);
  EXPECT_EQ(rnp_op_encrypt_set_compression(op, o.compression, o.level), RNP_SUCCESS);
  EXPECT_EQ(rnp_op_encrypt_set_aead(op, o.aead), RNP_SUCCESS);
  rnp_op_encrypt_set_armor(op, o.armor);
  EXPECT_EQ(rnp_op_encrypt_execute(op), RNP_SUCCESS);
  std::uint8_t* buf = nullptr;
  std::size_t len = 0;
  // Without a copy the buffer still belongs to `out`. The string below must therefore be built
  // before the output is destroyed.
  rnp_output_memory_get_buf(out, &buf, &len, false);
  std::string message(reinterpret_cast<const char*>(buf), len);
  // The operation refers to the input, the output and the ffi object, so it goes first and the ffi
  // object last.
  rnp_op_encrypt_destroy(op);
  rnp_output_destroy(out);
  rnp_input_destroy(in);
  rnp_ffi_destroy(ffi);
  return message;
}

// The PNG signature and then 3000 bytes, 3008 in all. Since 7 and 256 share no factor, i * 7 runs
// through all 256 byte values before it repeats, so zeros, line ends and bytes above 0x7F all
// occur, and any handling of the data as text would show.
std::string picture_bytes() {
  std::string s = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 3000; ++i) s += static_cast<char>((i * 7) & 0xFF);
  return s;
}

struct FormatCase {
  const char* what;
  EncryptOptions options;
};

class PgpFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(PgpFormats, DecryptsWithTheRightPassphrase) {
  const std::string plain = picture_bytes();
  const std::string message = encrypt(plain, "K3y-of-avatar", GetParam().options);
  auto result = decrypt_with_passphrase(message, "K3y-of-avatar");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->data, plain);
  EXPECT_TRUE(result->encrypted);
}

// The last argument turns each case's `what` into the test name. GoogleTest needs those names to
// be unique and made of letters, digits and underscores, hence "aead_eax" without a hyphen.
INSTANTIATE_TEST_SUITE_P(
    Writers, PgpFormats,
    ::testing::Values(FormatCase{"aes256", {}}, FormatCase{"aes128", {"AES128"}},
                      FormatCase{"cast5", {"CAST5"}}, FormatCase{"twofish", {"TWOFISH"}},
                      FormatCase{"camellia256", {"CAMELLIA256"}},
                      FormatCase{"zlib", {"AES256", "ZLIB", 6}}, FormatCase{"zip", {"AES256", "ZIP", 9}},
                      FormatCase{"bzip2", {"AES128", "BZip2", 9}},
                      FormatCase{"armoured", {"AES256", "Uncompressed", 0, true}},
                      FormatCase{"aead_eax", {"AES128", "Uncompressed", 0, false, "EAX"}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(Pgp, FailuresAreErrorsWithoutOutput) {
  const std::string plain = picture_bytes();
  const std::string message = encrypt(plain, "right");
  std::string flipped = message;
  flipped[flipped.size() - 30] ^= 0x40;  // inside the encrypted data: the MDC check fails
  struct Case {
    const char* what;
    std::string message;
    std::string passphrase;
    const char* text;
  };
  // The last column is a piece of the expected error text, which keeps the causes apart: a wrong
  // passphrase must not read like damaged data. The zero byte case gives the length 6 explicitly,
  // because a string built from the bare literal would end at "rig".
  const Case cases[] = {
      {"wrong passphrase", message, "wrong", "wrong passphrase"},
      {"empty passphrase", message, "", "OpenPGP"},
      {"truncated", message.substr(0, message.size() / 2), "right", "cannot decrypt"},
      {"flipped bit", flipped, "right", "cannot decrypt"},
      {"not OpenPGP", plain, "right", "cannot decrypt"},
      {"empty", "", "right", "empty"},
      {"zero byte in passphrase", message, std::string("rig\0ht", 6), "zero byte"},
  };
  for (const Case& c : cases) {
    auto result = decrypt_with_passphrase(c.message, c.passphrase);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_NE(result.error().message.find(c.text), std::string::npos) << c.what << ": " << result.error().message;
  }
}

TEST(Pgp, ErrorTextsNeverCarryThePassphrase) {
  const std::string message = encrypt("x", "right");
  // One secret of ordinary length and one of 300 characters, both wrong for this message, so the
  // error path runs with each.
  for (const std::string& secret : {std::string("Secret-Avatar-Key-1"), std::string(300, 'k')}) {
    auto result = decrypt_with_passphrase(message, secret);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message.find(secret), std::string::npos);
  }
}

TEST(Pgp, ACompressedBombStopsAtTheOutputCap) {
  const std::string plain(1 << 20, '\0');
  const std::string message = encrypt(plain, "k", {"AES128", "ZLIB", 9});
  // One MiB of zeros must shrink below 16 KiB here, so that the small cap in the next call is
  // exceeded by the unpacked data and not by the message itself.
  ASSERT_LT(message.size(), 16u * 1024u);
  auto capped = decrypt_with_passphrase(message, "k", 64 * 1024);
  ASSERT_FALSE(capped.has_value());
  EXPECT_NE(capped.error().message.find("larger than"), std::string::npos) << capped.error().message;
  // The same message with a cap of 2 MiB unpacks completely, which shows that the earlier refusal
  // came from the cap alone.
  auto whole = decrypt_with_passphrase(message, "k", 2 << 20);
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  EXPECT_EQ(whole->data.size(), plain.size());
}

TEST(Pgp, AnOversizedMessageIsRefusedUnread) {
  // One byte over the limit. The filler is not OpenPGP data either, so an error that speaks of
  // size and not of decryption shows that the length is checked first.
  const std::string huge(kPgpMaxMessageBytes + 1, 'x');
  auto result = decrypt_with_passphrase(huge, "k");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find("larger than"), std::string::npos);
}

}  // namespace
}  // namespace nelvo::platform

namespace nelvo::platform {
namespace {

// Our writer's messages: librnp's reader (ours) gives back the bytes, the
// literal name and time; an empty passphrase is never used.
TEST(PgpWriter, EncryptsWithNameTimeAndIntegrity) {
  // The long run of one letter gives the compressor something to shrink; the size comparison below
  // relies on it.
  const std::string plain = picture_bytes() + std::string(10000, 'a');
  PgpEncryptOptions options{"A1B2C3.pgp", 1700000000u, 1024};
  auto message = encrypt_with_passphrase(plain, "profile-pass", options);
  ASSERT_TRUE(message.has_value()) << message.error().message;
  // Compressed: the run of 'a' shrinks.
  EXPECT_LT(message->size(), plain.size());
  auto back = decrypt_with_passphrase(*message, "profile-pass");
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->data, plain);
  EXPECT_EQ(back->file_name, "A1B2C3.pgp");
  EXPECT_EQ(back->time, 1700000000u);
  // The passphrases differ in the case of one letter only, and that has to be enough to fail.
  EXPECT_FALSE(decrypt_with_passphrase(*message, "profile-pasS").has_value());

  auto empty = encrypt_with_passphrase(plain, "", options);
  ASSERT_FALSE(empty.has_value());
  EXPECT_NE(empty.error().message.find("empty"), std::string::npos);
  // The writer refuses a zero byte in the passphrase just as the reader does. The length 3 keeps
  // the part after the zero in the string.
  EXPECT_FALSE(encrypt_with_passphrase(plain, std::string("a\0b", 3), options).has_value());
}

TEST(PgpWriter, AMessageWithoutIntegrityCheckIsRefused) {
  // A bare literal data packet (new format, tag 11): readable, but nothing
  // shows it was not altered.
  const std::string body = std::string("b\x05x.pgp\0\0\0\0", 11) + "plain";
  // 0xCB is 0xC0, the new packet format, plus tag 11.
  std::string literal = "\xCB";
  // One length byte is enough for bodies up to 191 bytes. This one has 16: the format letter, the
  // name length, five bytes of name, four of time and five of text.
  literal += static_cast<char>(body.size());
  literal += body;
  // Nothing in this packet is encrypted, so the passphrase plays no part and the refusal can come
  // only from the missing integrity check.
  auto r = decrypt_with_passphrase(literal, "k");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("integrity"), std::string::npos) << r.error().message;
}

}  // namespace
}  // namespace nelvo::platform
