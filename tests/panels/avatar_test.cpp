// The user's own avatar: pictures made by ImageMagick become the avatar
// file, which GnuPG opens with the key the profile keeps; the file goes to
// the routers through the leaf's stored-file client and the key to the
// contacts with the status.
#include "panels/avatar.h"

#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "overlay/peer.h"
#include "overlay/router_wire.h"
#include "panels/contact_tile.h"
#include "support/child_process.h"
#include "tile_fixture.h"

namespace nelvo::ui {
namespace {

namespace stdfs = std::filesystem;
using nelvo::testing::run_checked;
using nelvo::testing::run_program;

// The PNG chunk check sum (CRC-32, ISO 3309).
std::uint32_t png_crc(const std::string& bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (const unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

class OwnAvatar : public testing::SignedInKitTest {
 protected:
  void SetUp() override {
    SignedInKitTest::SetUp();
    uid::g_uid->state = uid::TUIDState::signed_in;
    uid::g_uid->presence = 1;  // Online
    // A network start's leaf, not run: the upload goes out through its
    // stored-file client.
    hub = std::make_unique<overlay::tkzar>();
    ASSERT_TRUE(hub->start_network(false));
    hub->connected = true;
    overlay::g_kzar = hub.get();
    overlay::tpeer::clear_queued_messages();
  }
  void TearDown() override {
    overlay::g_kzar = nullptr;
    hub->connected = false;
    hub->stop_network();
    hub.reset();
    SignedInKitTest::TearDown();
  }
  // A picture ImageMagick draws: convert -size <size> <how...> <name>.
  stdfs::path draw(const std::string& name, const std::string& size, const std::vector<std::string>& how) {
    const stdfs::path file = m_root.path() / name;
    std::vector<std::string> argv{"convert", "-size", size};
    argv.insert(argv.end(), how.begin(), how.end());
    argv.insert(argv.end(), {"-depth", "8", file.string()});
    run_checked(argv);
    return file;
  }
  // The avatar file opened by GnuPG with `key`; empty when it refuses.
  std::string gpg_open(const std::string& key) {
    const stdfs::path home = m_root.path() / "gnupg";
    stdfs::create_directories(home);
    stdfs::permissions(home, stdfs::perms::owner_all);
    const stdfs::path out = m_root.path() / "opened.png";
    stdfs::remove(out);
    const auto r = run_program({"gpg", "--homedir", home.string(), "--batch", "--yes", "--quiet", "--pinentry-mode",
                                "loopback", "--passphrase", key, "--decrypt", "-o", out.string(),
                                avatar_path(u"me").string()});
    if (r.exit_code != 0) return {};
    return nelvo::testing::read_file_bytes(out);
  }
  std::string own_key() {
    const uid::Variant v = uid::g_uid->profile_value("avatar_key");
    const auto* t = std::get_if<WideString>(&v);
    return t != nullptr ? wide_to_utf8(*t) : std::string();
  }

  std::unique_ptr<overlay::tkzar> hub;
};

TEST_F(OwnAvatar, APictureIsTakenAsItsCentredSquareAtMostTheAvatarSide) {
  // 400 x 300: red left of the middle square, the square blue with a yellow
  // middle, green right of it.
  const stdfs::path wide = draw("wide.png", "400x300",
                                {"xc:#2040c0", "-fill", "#d02020", "-draw", "rectangle 0,0 49,299", "-fill",
                                 "#20a020", "-draw", "rectangle 350,0 399,299", "-fill", "#f0d020", "-draw",
                                 "rectangle 190,140 210,160"});
  const auto square = LoadAvatarPicture(utf8_to_wide(wide.string()));
  ASSERT_TRUE(square) << square.error().message;
  EXPECT_EQ(square->size(), QSize(kAvatarSide, kAvatarSide));
  EXPECT_EQ(QColor(square->pixel(128, 128)), QColor(0xf0, 0xd0, 0x20));
  for (const QPoint edge : {QPoint(1, 128), QPoint(254, 128)})
    EXPECT_EQ(QColor(square->pixel(edge)), QColor(0x20, 0x40, 0xc0)) << "cut off: the sides outside the square";

  const stdfs::path small = draw("small.png", "40x40", {"xc:#336699"});
  const auto kept = LoadAvatarPicture(utf8_to_wide(small.string()));
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->size(), QSize(40, 40)) << "a small picture is not blown up";
}

TEST_F(OwnAvatar, AFileThatIsNoUsablePictureIsRefusedWithItsReason) {
  const stdfs::path empty = m_root.path() / "empty.png";
  std::ofstream(empty).flush();
  const stdfs::path text = m_root.path() / "notes.png";
  std::ofstream(text) << "not a picture at all";
  // A real PNG whose header claims 30000 x 30000 pixels (its check sum
  // made anew, so only the size is wrong).
  const stdfs::path huge = draw("huge.png", "8x8", {"xc:red"});
  {
    std::string png = nelvo::testing::read_file_bytes(huge);
    ASSERT_EQ(png.substr(12, 4), "IHDR");
    for (const std::size_t at : {16u, 20u}) {
      png[at] = png[at + 1] = 0;
      png[at + 2] = 0x75;
      png[at + 3] = 0x30;
    }
    const std::uint32_t crc = png_crc(png.substr(12, 17));
    for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
    std::ofstream(huge, std::ios::binary | std::ios::trunc) << png;
  }
  struct Case {
    stdfs::path file;
    const char* reason;
  };
  const Case cases[] = {
      {m_root.path() / "missing.png", "does not exist"},
      {empty, "empty"},
      {text, "not a picture"},
      {huge, "too large"},
  };
  for (const Case& c : cases) {
    const auto r = LoadAvatarPicture(utf8_to_wide(c.file.string()));
    ASSERT_FALSE(r) << c.file;
    EXPECT_NE(r.error().message.find(c.reason), std::string::npos) << c.file << ": " << r.error().message;
  }
}

// The file GnuPG opens with the profile's key is the picture; the routers
// get it in one piece and the contacts the key with the status. A second
// picture takes a new key, which the first key does not open.
TEST_F(OwnAvatar, TheAvatarFileOpensWithTheProfilesKeyAndGoesToRoutersAndContacts) {
  const stdfs::path picture = draw("disc.png", "64x64", {"xc:#204080", "-fill", "#f0c020", "-draw", "circle 32,32 32,12"});
  const auto image = LoadAvatarPicture(utf8_to_wide(picture.string()));
  ASSERT_TRUE(image) << image.error().message;
  const auto set = SetOwnAvatar(*uid::g_uid, *image);
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_TRUE(set->uploaded);

  const std::string key = own_key();
  ASSERT_EQ(key.size(), kAvatarKeyLength);
  EXPECT_TRUE(std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isalnum(c) != 0; })) << key;
  EXPECT_EQ(uid::g_uid->profile_value("avatar_available"), uid::Variant(WideString(u"True")));
  const std::string png = gpg_open(key);
  ASSERT_FALSE(png.empty()) << "GnuPG does not open the avatar file with the profile's key";
  QImage opened;
  ASSERT_TRUE(opened.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<int>(png.size())));
  const QImage drawn(QString::fromStdString(picture.string()));
  EXPECT_EQ(opened.convertToFormat(QImage::Format_RGB32), drawn.convertToFormat(QImage::Format_RGB32));

  const ByteString name = wide_to_ansi(fs::tcache().avatar_file_name(u"me")) + ".pgp";
  const auto sent = overlay::tpeer::queued_messages();
  const auto upload = std::find_if(sent.begin(), sent.end(), [](const auto& m) { return m.id == overlay::msg_file_write; });
  ASSERT_NE(upload, sent.end()) << "no upload";
  EXPECT_EQ(upload->payload, "me;0;" + std::to_string(stdfs::file_size(avatar_path(u"me"))) + ";" + name + ";" +
                                 nelvo::testing::read_file_bytes(avatar_path(u"me")))
      << "the whole file in one piece";
  const auto statuses = uid::g_uid->sent_messages();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().first, overlay::msg_text_to_contacts);
  EXPECT_NE(statuses.back().second.find("|Online|" + key + "|"), ByteString::npos) << statuses.back().second;

  // The own tile shows it.
  auto* tile = new T2DNotification(form.get(), u"me");
  SetControlParent(tile, form.get());
  tile->SetSize(2);
  EXPECT_TRUE(tile->AvatarPresent);

  const stdfs::path other = draw("other.png", "64x64", {"xc:#30a050"});
  ASSERT_TRUE(SetOwnAvatar(*uid::g_uid, *LoadAvatarPicture(utf8_to_wide(other.string()))));
  EXPECT_NE(own_key(), key);
  EXPECT_TRUE(gpg_open(key).empty()) << "the old key opens the new file";
  EXPECT_FALSE(gpg_open(own_key()).empty());
}

TEST_F(OwnAvatar, APhotographIsMadeSmallEnoughForOnePiece) {
  const stdfs::path noise = draw("noise.png", "256x256", {"xc:", "+noise", "Random"});
  ASSERT_GT(stdfs::file_size(noise), overlay::kMaxPiece) << "the test's picture must not fit one piece as PNG";
  const auto image = LoadAvatarPicture(utf8_to_wide(noise.string()));
  ASSERT_TRUE(image) << image.error().message;
  const auto encoded = EncodeAvatar(*image);
  ASSERT_TRUE(encoded) << encoded.error().message;
  EXPECT_LE(static_cast<std::size_t>(encoded->size()), kMaxAvatarFileBytes);
  EXPECT_FALSE(QImage::fromData(*encoded).isNull());
  ASSERT_TRUE(SetOwnAvatar(*uid::g_uid, *image));
  EXPECT_LE(stdfs::file_size(avatar_path(u"me")), overlay::kMaxPiece);
  EXPECT_FALSE(gpg_open(own_key()).empty());
}

TEST_F(OwnAvatar, NobodySignedInSetsNothing) {
  uid::g_uid->state = uid::TUIDState::connecting;
  QImage picture(32, 32, QImage::Format_RGB32);
  picture.fill(Qt::red);
  const auto r = SetOwnAvatar(*uid::g_uid, picture);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "nobody is signed in");
  EXPECT_FALSE(stdfs::exists(avatar_path(u"me")));
  EXPECT_EQ(own_key(), "");
  EXPECT_TRUE(overlay::tpeer::queued_messages().empty());
}

}  // namespace
}  // namespace nelvo::ui
