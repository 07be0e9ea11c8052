/*
 * Checks the conversions between bytes and format text, the registry that maps ids to formats, and
 * the ciphers and hashes that work on buffers, files, streams and text. The conversion helpers
 * look their format up by id, so the registry has to be filled first: the fixture does this for
 * its tests, while the stream and text test calls the unit's initialize and finalize itself. The
 * last test replays stored inputs through the base64 fuzz target.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "fuzz/vfs/crypto_fuzz.h"
#include "support/sandbox.h"
#include "vfs/block_ciphers.h"
#include "vfs/crypto_test_util.h"
#include "vfs/formats.h"
#include "support/source_paths.h"

namespace nelvo::vfs {
namespace {

// Refills the registry for each test, so a format that one test puts in place of another does not
// reach the next.
class VfsStringFormat : public ::testing::Test {
 protected:
  void SetUp() override { string_formats_unit_initialize(); }
  void TearDown() override { string_formats_unit_finalize(); }
};

std::string to_text(std::string_view bytes, int id = DefaultFormatId) {
  return BytesToFormatText(bytes.data(), static_cast<std::int64_t>(bytes.size()), id);
}
std::string to_bytes(std::string_view text, int id = DefaultFormatId) {
  return FormatTextToBytes(text.data(), static_cast<std::int64_t>(text.size()), id);
}

// Returns the exception's message, or "no error" when nothing is thrown, so a missing exception
// shows up as a failed comparison.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST_F(VfsStringFormat, Base64Cases) {
  EXPECT_EQ(to_text(""), "");
  // One byte is 8 bits, which fill two 6-bit characters: 0x4D gives 010011 and 010000, that is 19
  // 'T' and 16 'Q', and two '=' complete the group of four.
  EXPECT_EQ(to_text("M"), "TQ==");
  EXPECT_EQ(to_text("Ma"), "TWE=");
  EXPECT_EQ(to_text("Man"), "TWFu");
  // These bits split into 62, 63, 62, 63, the last two places of the alphabet.
  EXPECT_EQ(to_text(std::string("\xfb\xff\xbf", 3)), "+/+/");
  // Decoding accepts full, partial and absent padding alike.
  for (const char* text : {"TQ==", "TQ=", "TQ"}) EXPECT_EQ(to_bytes(text), "M") << text;
  EXPECT_EQ(to_bytes("TWE"), "Ma");
  EXPECT_EQ(to_bytes("TWFu"), "Man");
  EXPECT_EQ(error_of([] { to_bytes("TW\nFu"); }), "Input is not an valid MIME Base 64 Format.");
  // Called directly, the decoder refuses text outside its alphabet as well.
  EXPECT_THROW(kStringFormat_MIME64.TextToBytes("TW Fu", 5), EStringFormat);
  // A negative length reads up to the first zero byte.
  EXPECT_EQ(FormatTextToBytes("TWFu", -1, DefaultFormatId), "Man");
  // Id 0 gives an empty result without an error, whereas an unregistered id such as 2 throws.
  EXPECT_EQ(FormatTextToBytes("TWFu", 4, 0), "");
}

TEST_F(VfsStringFormat, Registry) {
  EXPECT_EQ(FindStringFormat(-1), &kStringFormat_MIME64);
  EXPECT_EQ(FindStringFormat(2), nullptr);
  EXPECT_EQ(error_of([] { to_bytes("abc", 2); }), "String Format \"2\" not exists.");
  EXPECT_EQ(kStringFormat.DisplayName(), "copy Input to Output");
  EXPECT_EQ(to_text("raw \x01", 1), "raw \x01");

  // Inherits its format id from the MIME64 class, so registering it takes over that entry. The
  // base DisplayName drops the "TStringFormat_" prefix from the class name.
  struct Other : TStringFormat_MIME64 {
    const char* ClassName() const override { return "TStringFormat_Other64"; }
    std::string DisplayName() const override { return TStringFormat::DisplayName(); }
  };
  // Static because the registry keeps the pointer, and TearDown runs after the locals of the test
  // body are gone.
  static const Other other;
  EXPECT_EQ(other.DisplayName(), "Other64");
  const auto before = RegisteredStringFormats();
  // The null entry is skipped, and the replacement keeps its predecessor's place in the order.
  RegisterStringFormats({&other, nullptr});
  const auto after = RegisteredStringFormats();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i], before[i] == &kStringFormat_MIME64 ? &other : before[i]) << i;
  }
  EXPECT_EQ(FindStringFormat(-1), &other);
}

// The formats without an alphabet refuse every non-empty conversion.
TEST_F(VfsStringFormat, FormatsWithoutAlphabet) {
  struct {
    int id;
    const char* message;
  } rows[] = {{16, "Not Implemented 2"}, {1016, "Not implemented 3"}, {21845, "Not implemented 5"},
              {22616, "Not implemented 6"}};
  for (const auto& r : rows) {
    EXPECT_EQ(error_of([&] { to_bytes("00", r.id); }), r.message);
    EXPECT_EQ(error_of([&] { to_text("00", r.id); }), r.message);
    EXPECT_EQ(to_text("", r.id), "");
    // Zero length returns before the refusal, so even a null pointer is accepted.
    EXPECT_EQ(FindStringFormat(r.id)->TextToBytes(nullptr, 0), "");
  }
  EXPECT_EQ(kStringFormat_HEXL.DisplayName(), "Hexadecimal lowercase");
  EXPECT_EQ(kStringFormat_XX.FormatId(), 22616);
}

TEST(VfsProtection, InnerChainRefusesCycles) {
  Ref<TCipher> a = TCipher_Square::Class.Create("a", nullptr);
  Ref<TCipher> b = TCipher_Square::Class.Create("b", a.get());
  Ref<TCipher> c = TCipher_Square::Class.Create("c", b.get());
  // One reference is held by the local Ref and one by b, whose inner object is a.
  EXPECT_EQ(a->RefCount(), 2);
  // The chain runs c to b to a, so giving a the inner object c would close a loop.
  EXPECT_EQ(error_of([&] { a->SetInner(c.get()); }), "Circular Protection detected, Protection Object is invalid.");
  EXPECT_THROW(a->SetInner(a.get()), EProtection);
  EXPECT_EQ(a->GetInner(), nullptr);
  // Setting the same inner object again must leave its count balanced at 2.
  b->SetInner(a.get());
  EXPECT_EQ(a->RefCount(), 2);
  c->SetInner(nullptr);
  EXPECT_EQ(b->RefCount(), 1);
  EXPECT_EQ(AcquireProtection(nullptr), 0);
  // Both calls return the count after the change: 2 goes to 3, then back to 2. A null object
  // counts as 0.
  EXPECT_EQ(AcquireProtection(a.get()), 3);
  EXPECT_EQ(ReleaseProtection(a.get()), 2);
  EXPECT_FALSE((IsLiveInstance<THash>(static_cast<TProtection*>(a.get()))));
  EXPECT_TRUE((IsLiveInstance<TCipher>(static_cast<TProtection*>(a.get()))));
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const std::filesystem::path& p, std::string_view data) {
  // The temporary stream is destroyed at the end of the statement, so the data is flushed and
  // closed before the function returns.
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

TEST(VfsProtection, ProcessFile) {
  testing::TempDir dir;
  std::mt19937 rng(5137);
  const std::string data = test::random_bytes(rng, 10000);
  const auto src = dir.path() / "a.db", upper = dir.path() / "A.db", link = dir.path() / "link.db";
  write_file(src, data);
  write_file(upper, "old, longer than nothing");
  Ref<TCipher> c = TCipher_Twofish::Class.Create("file key", nullptr);

  // "A.db" is another file: it receives the coded bytes and is cut to them.
  c->ProcessFile(src.string(), upper.string(), actEncrypt);
  EXPECT_EQ(read_file(src), data);
  std::string coded = data;
  // This matches the file's bytes only if each call starts from the same cipher state, untouched
  // by the ProcessFile call before it.
  c->ProcessBuffer(coded.data(), 10000, actEncrypt);
  EXPECT_EQ(read_file(upper), coded);

  // One file by two names: coded in place.
  std::filesystem::create_hard_link(src, link);
  c->ProcessFile(src.string(), link.string(), actEncrypt);
  EXPECT_EQ(read_file(src), coded);
  // A blank destination name means the source is coded in place, which here restores the original
  // data.
  c->ProcessFile(src.string(), "  ", actDecrypt);
  EXPECT_EQ(read_file(src), data);

  // A digest only reads the source.
  Ref<THash> h = THash_RipeMD128::Create();
  ::chmod(src.c_str(), 0400);
  h->ProcessFile(src.string(), "", actDigest);
  EXPECT_EQ(read_file(src), data);
  Ref<THash> whole = THash_RipeMD128::Create();
  whole->ProcessBuffer(const_cast<char*>(data.data()), 10000, actDigest);
  // The digest has 16 bytes, and reading from a file must give the same one as a single buffer.
  EXPECT_EQ(test::hex(h->Digest(), 16), test::hex(whole->Digest(), 16));
  EXPECT_THROW(h->ProcessFile((dir.path() / "missing").string(), "", actDigest), std::runtime_error);
}

TEST(VfsProtection, ProcessStreamAndText) {
  string_formats_unit_initialize();
  Ref<TCipher> c = TCipher_Blowfish::Class.Create("text key", nullptr);
  // A size beyond the data stops at its end.
  TMemoryProtectionStream s(std::string(5000, 'z'));
  // Without a destination the result goes back into the source stream, which keeps its 5000 bytes
  // although 1048576 were asked for.
  c->ProcessStream(&s, nullptr, actEncrypt, 1 << 20);
  EXPECT_EQ(s.Size(), 5000);
  s.Seek(0);
  c->ProcessStream(&s, &s, actDecrypt, -1);
  EXPECT_EQ(s.bytes(), std::string(5000, 'z'));

  const std::string text = c->ProcessText("hello, protected world", actEncrypt, DefaultFormatId);
  EXPECT_EQ(text.size() % 4, 0u);
  EXPECT_EQ(c->ProcessText(text, actDecrypt, DefaultFormatId), "hello, protected world");
  EXPECT_EQ(c->ProcessText("", actEncrypt, DefaultFormatId), "");
  // The space and '!' lie outside the alphabet, so the text is refused by the format's decoder.
  EXPECT_THROW(c->ProcessText("no base64!", actDecrypt, DefaultFormatId), EStringFormat);
  string_formats_unit_finalize();
}

// The seed corpus of the base64 fuzz target.
TEST(VfsFuzzReplay, Base64Decode) {
  const std::filesystem::path corpus = nelvo::testing::source_dir() / "tests/fuzz/vfs/corpus/base64_decode";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    fuzz::base64_decode(read_file(entry.path()));
    ++files;
  }
  // Keeps the test from passing on an empty corpus folder, where the loop would run no input at
  // all.
  EXPECT_GE(files, 5);
}

}  // namespace
}  // namespace nelvo::vfs
