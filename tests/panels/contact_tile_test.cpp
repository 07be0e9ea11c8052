// The contact tile: sizes, badges, status and group pictures, the connecting
// overlay, avatars made by GnuPG, avatar requests and drops.
//
// tests/ui/fixtures/avatar.png.pgp is avatar.png (60 x 40: a yellow disc on
// blue and green halves) encrypted by GnuPG 2.2.40 with a throw-away
// GNUPGHOME:
//   gpg --batch --pinentry-mode loopback --passphrase Avatar-Key-7
//       --symmetric --output avatar.png.pgp avatar.png
#include "panels/contact_tile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <QBuffer>
#include <ctime>

#include "core/net.h"
#include "overlay/link.h"
#include "overlay/peer.h"
#include "platform/pgp.h"
#include "ui/skin_placeholders.h"
#include "ui/sprite_pack.h"
#include "tile_fixture.h"
#include "ui/sprites.h"

namespace nelvo::ui {
namespace {

using testing::SkinPlaceholders;

// The passphrase the fixture avatar.png.pgp was encrypted with. Tests store it as the contact's or
// the profile's avatar_key, so a new fixture made with another passphrase needs this changed too.
constexpr char16_t kKey[] = u"Avatar-Key-7";

// Placeholders for every picture of the 24 and 36 pixel tiles; the 48 pixel
// tile keeps the drawn skins (its ring has a transparent outside, which the
// avatar mask needs).
std::vector<SkinPlaceholders::Skin> tile_skins() {
  // Each returned Skin holds a bare c_str() pointer into these strings. They are static and filled
  // only on the first call, so the pointers stay valid after the function returns and no later
  // push_back moves a string.
  static std::vector<std::u16string> names;
  if (names.empty()) {
    for (const char16_t* z : {u"24", u"36"}) {
      for (const char16_t* st : {u"online", u"busy", u"away", u"offline"}) {
        names.push_back(u"app_notification_" + std::u16string(st) + u"_" + z);
        names.push_back(u"app_notification_" + std::u16string(st) + u"_avatar_" + z);
      }
      names.push_back(u"app_notification_shadow_" + std::u16string(z));
      names.push_back(u"app_notification_dim_" + std::u16string(z));
    }
    names.push_back(u"app_notification_outer_shadow_36");
  }
  std::vector<SkinPlaceholders::Skin> skins;
  for (const auto& n : names) {
    // The outer shadow is tested first because its name also ends in 36 and would otherwise get
    // side 36. Its 44 pixels match the outer size SizesBadgesAndOuterShadow expects for the 36
    // pixel tile.
    const int side = n.ends_with(u"outer_shadow_36") ? 44 : n.ends_with(u"24") ? 24 : 36;
    skins.push_back({n.c_str(), side, side});
  }
  return skins;
}

// Fixture for the tile tests: a signed-in store and form from the base class, placeholder skins
// and a started network whose outgoing messages can be read back. Contacts, keys and avatar files
// have to be set up before make(), because making a tile already draws it and may queue an avatar
// request.
class Tile : public testing::SignedInKitTest {
 protected:
  void SetUp() override {
    SignedInKitTest::SetUp();
    skins = std::make_unique<SkinPlaceholders>(tile_skins());
    // A network start's leaf, not run: the avatar requests go out through
    // its stored-file client.
    hub = std::make_unique<overlay::tkzar>();
    ASSERT_TRUE(hub->start_network(false));
    // The queue is reached through static functions and so is shared between tests. Emptying it
    // here lets a test compare requests().size() with exact counts.
    overlay::tpeer::clear_queued_messages();
  }
  void TearDown() override {
    // Taken down in the reverse order of SetUp: the network is stopped before its object goes, and
    // the skins are dropped before the base class cleans up.
    hub->stop_network();
    hub.reset();
    skins.reset();
    SignedInKitTest::TearDown();
  }
  // Builds a tile the way a host does: create, parent, then size. SetSize comes last because it
  // draws, so tests can check pictures right after this call without a Refresh. A test that makes
  // several tiles in a loop deletes each one itself.
  T2DNotification* make(const WideString& uid, TNotificationSize kind) {
    auto* tile = new T2DNotification(form.get(), uid);
    SetControlParent(tile, form.get());
    tile->SetSize(kind);
    return tile;
  }
  // Replaces any earlier file of that contact. The stream is a temporary, so the bytes are flushed
  // and the file closed by the end of the statement, before a tile reads it.
  void place_avatar(const WideString& who, const std::string& bytes) {
    std::ofstream(avatar_path(who), std::ios::binary) << bytes;
  }
  // A snapshot of everything queued so far, not only of avatar requests. Reading it does not empty
  // the queue, so the counts in a test keep adding up.
  std::vector<overlay::TQueuedMessage> requests() { return overlay::tpeer::queued_messages(); }

  std::unique_ptr<SkinPlaceholders> skins;
  // Carries the request queue and the stored-file client. Tests that depend on the connected state
  // point overlay::g_kzar to a local tkzar of their own, not to this one.
  std::unique_ptr<overlay::tkzar> hub;
};

// Runs each size kind through its badge place, badge folder and outer shadow, with three unread
// messages so that the badge shows.
TEST_F(Tile, SizesBadgesAndOuterShadow) {
  struct Case {
    TNotificationSize kind;
    float side;
    QRectF badge;
    const char16_t* first_folder;
    float outer;  // 0: no outer shadow
  };
  // Badge places are relative to the tile and reach past its edge: for the 24 pixel tile, x 16
  // plus width 15 ends at 31, 7 pixels beyond the right side, and y -6 starts above the top. The
  // shadow is centred, so 44 on 36 gives x = (36 - 44) / 2 = -4.
  const Case cases[] = {
      {0, 24, {16, -6, 15, 15}, u"notify_3_24_32", 0},
      {1, 36, {26, -4, 15, 15}, u"notify_3_24_70", 44},
      {2, 48, {32, -6, 21, 21}, u"notify_3_48_70", 58},
      {3, 64, {42, -4, 28, 28}, u"notify_3_64_70", 74},
      {4, 128, {120, 0, 35, 35}, u"notify_3_128_70", 140},
  };
  add_contact(u"pin1", 1);
  for (const Case& c : cases) {
    auto* tile = make(u"pin1", c.kind);
    EXPECT_EQ(tile->width(), c.side);
    EXPECT_EQ(tile->height(), c.side);
    EXPECT_FALSE(tile->BadgeImage->visible());
    tile->UnreadCount = 3;
    tile->Refresh();
    EXPECT_TRUE(tile->BadgeImage->visible());
    EXPECT_EQ(QRectF(tile->BadgeImage->x(), tile->BadgeImage->y(), tile->BadgeImage->width(),
                     tile->BadgeImage->height()),
              c.badge)
        << int(c.kind);
    EXPECT_EQ(tile->BadgeSprites->Folder(), c.first_folder);
    EXPECT_EQ(tile->OuterShadowImage->visible(), c.outer > 0) << int(c.kind);
    if (c.outer > 0) {
      EXPECT_EQ(tile->OuterShadowImage->width(), c.outer);
      // Centred on the tile.
      EXPECT_EQ(tile->OuterShadowImage->x(), (c.side - c.outer) / 2);
    }
    EXPECT_EQ(tile->GetSizeText(), utf8_to_wide(std::to_string(int(c.side))));
    delete tile;
  }
  // A deleted tile takes itself out of the global list; an entry left behind would point to freed
  // memory.
  EXPECT_TRUE(NotificationTiles.empty());

  // A size kind outside the table keeps the size and draws without pictures.
  auto* odd = make(u"pin1", 2);
  odd->SetSize(7);
  EXPECT_EQ(odd->width(), 48);
  EXPECT_EQ(odd->GetSizeText(), u"0");
  EXPECT_TRUE(odd->AvatarImage->bitmap().isNull());
  EXPECT_FALSE(odd->OuterShadowImage->visible());
}

TEST_F(Tile, BadgeCountsCapAtNineWithoutRestartingTheLoop) {
  std::vector<testing::ScopedPack::File> files;
  // The badge plays two folders in turn, the _32 one as the opening and the _70 one as the loop.
  // Both get four frames here, so the frame index can move away from 0.
  for (const char* folder : {"notify_9_24_32", "notify_9_24_70"}) {
    for (int i = 1; i <= 4; ++i) files.push_back({folder, "sprite" + std::to_string(i) + ".png", testing::png_of(Qt::red)});
  }
  testing::ScopedPack pack(files);
  add_contact(u"pin1", 1);
  auto* tile = make(u"pin1", 0);
  // Twelve unread messages are shown as 9, and the sprite folder is picked by the shown number, so
  // no folder for 12 is needed.
  tile->UnreadCount = 12;
  tile->Refresh();
  EXPECT_EQ(tile->ShownCount, 9);
  EXPECT_EQ(tile->BadgeSprites->Folder(), u"notify_9_24_32");
  clock.advance(20 * 6);  // the opening plays once, then the loop
  EXPECT_EQ(tile->BadgeSprites->Folder(), u"notify_9_24_70");
  clock.advance(40);
  // The frame must be past 0 for the check below to mean anything: a restarted loop would be back
  // at frame 0.
  const auto frame = tile->BadgeSprites->FrameIndex();
  EXPECT_GT(frame, 0);
  // Going from 12 to 9 and back changes UnreadCount twice, but ShownCount stays 9 throughout. The
  // badge therefore has to compare the shown number, not the raw one.
  tile->UnreadCount = 9;
  tile->Refresh();
  tile->UnreadCount = 12;
  tile->Refresh();
  EXPECT_EQ(tile->BadgeSprites->Folder(), u"notify_9_24_70");
  EXPECT_EQ(tile->BadgeSprites->FrameIndex(), frame) << "the same number does not restart the badge";
  // The players belong to the tile, not to the kit-wide stop.
  StopAllAnimations();
  EXPECT_TRUE(tile->BadgeSprites->IsPlaying());
}

TEST_F(Tile, StatusPictures) {
  struct Case {
    std::int64_t status;
    const char16_t* avatar;  // what the avatar image shows
    bool ring;
  };
  // Store statuses 1, 2 and 3 are online, away and busy. Status 9 is none of the known ones and
  // falls back to the offline picture.
  const Case cases[] = {
      {0, u"app_notification_offline_36", false}, {1, u"app_notification_online_36", false},
      {2, u"app_notification_away_36", false},    {3, u"app_notification_busy_36", false},
      {9, u"app_notification_offline_36", false},
  };
  for (const Case& c : cases) {
    add_contact(u"pin1", c.status);
    auto* tile = make(u"pin1", 1);
    EXPECT_TRUE(skins->shows(*tile->AvatarImage, c.avatar)) << c.status;
    EXPECT_EQ(tile->RingImage->visible(), c.ring);
    delete tile;
  }
}

// Status 4 is the exception to the plain status pictures: the tile takes the avatar look, with
// ring and inner shadow, although there is no avatar to show.
TEST_F(Tile, AnInvisibleContactGetsTheOfflineRingWithoutAnAvatar) {
  add_contact(u"pin1", 4);
  auto* tile = make(u"pin1", 1);
  EXPECT_EQ(tile->Presence, 4);
  EXPECT_FALSE(tile->AvatarPresent);
  EXPECT_TRUE(tile->RingImage->visible());
  EXPECT_TRUE(skins->shows(*tile->RingImage, u"app_notification_offline_avatar_36"));
  EXPECT_TRUE(skins->shows(*tile->InnerShadowImage, u"app_notification_shadow_36"));
  // The ring look insets the avatar image, by 2 pixels on the 36 pixel tile and by 3 on the 48
  // pixel one.
  EXPECT_EQ(tile->AvatarImage->margins().left, 2);
}

// The own status comes from the store's presence and not from a contact row, so no add_contact is
// needed. It uses the same numbers as a contact's status: 3 is busy.
TEST_F(Tile, OwnTileFollowsTheStoresStatus) {
  uid::g_uid->presence = 3;  // busy
  auto* own = make(u"me", 1);
  EXPECT_TRUE(skins->shows(*own->AvatarImage, u"app_notification_busy_36"));
  auto* self = make(u"self", 1);
  EXPECT_TRUE(skins->shows(*self->AvatarImage, u"app_notification_busy_36"));
  // A tile without a uid whose key is the own alias shows the own status too.
  auto* keyed = new T2DNotification(form.get(), u"");
  // Set before SetSize, which draws the tile and needs the key to recognise the own alias.
  keyed->KeyText = u"me";
  keyed->SetSize(1);
  EXPECT_TRUE(skins->shows(*keyed->AvatarImage, u"app_notification_busy_36"));
}

TEST_F(Tile, GroupPictures) {
  auto* groups = uid::g_uid->table_at(uid::g_uid->table_index("group"));
  {
    // The rows are appended under the store's lock, and the block ends so that the lock is
    // released before any tile is made.
    auto lock = uid::g_uid->lock();
    groups->append({{"group_id", WideString(u"@g1")}, {"name", WideString(u"Family")}});
    groups->append({{"group_id", WideString(u"@g2")}, {"name", WideString(u"Business")}});
    groups->append({{"group_id", WideString(u"@g3")}, {"name", WideString(u"Family")}});
    groups->append({{"group_id", WideString(u"@g3")}, {"name", WideString(u"Work")}});
    groups->append({{"group_id", WideString(u"@g4")}, {"name", WideString(u"Family")}, {"_del_", std::int64_t{1}}});
  }
  struct Case {
    const char16_t* uid;
    const char16_t* picture;
  };
  // Only Family and Business have pictures of their own among these names. @g3 is in Family first
  // and Work second; Work has none, so the result is the favorite picture, where taking the first
  // match would give the family one.
  const Case cases[] = {
      {u"@g1", u"app_notification_family_48"},   {u"@g2", u"app_notification_business_48"},
      {u"@g3", u"app_notification_favorite_48"},  // the later of two groups decides
      {u"@g4", u"app_notification_favorite_48"},  // a deleted group does not count
      {u"@none", u"app_notification_favorite_48"},
  };
  // The fixture's placeholders cover only the 24 and 36 pixel tiles, so the 48 pixel group
  // pictures need their own set.
  SkinPlaceholders group_skins({{u"app_notification_family_48", 48, 48},
                                {u"app_notification_business_48", 48, 48},
                                {u"app_notification_favorite_48", 48, 48}});
  for (const Case& c : cases) {
    auto* tile = make(c.uid, 2);
    EXPECT_TRUE(group_skins.shows(*tile->AvatarImage, c.picture)) << wide_to_utf8(c.uid);
    EXPECT_TRUE(tile->OuterShadowImage->visible()) << "a group tile of 48 pixels has its outer shadow";
    delete tile;
  }
  uid::g_uid->profile_open = false;
  auto* signed_out = make(u"@g1", 2);
  EXPECT_TRUE(signed_out->AvatarImage->bitmap().isNull()) << "no group picture without a profile";
}

TEST_F(Tile, GpgAvatarDecryptsMasksAndShows) {
  overlay::tkzar hub;
  hub.connected = true;
  overlay::g_kzar = &hub;
  add_contact(u"pin1", 1, kKey);
  place_avatar(u"pin1", testing::fixture_bytes("avatar.png.pgp"));
  auto* tile = make(u"pin1", 2);
  ASSERT_TRUE(tile->AvatarPresent);
  EXPECT_TRUE(tile->RingImage->visible());
  // 0x00210000 is the smallest DOS time, midnight on 1 January 1980: month 1 shifted by 5 plus day
  // 1 gives 0x21 in the upper half. A value from there on means that a real file time was taken,
  // not 0 or the -1 for a missing file.
  EXPECT_GE(tile->AvatarFileTime, 0x00210000);
  EXPECT_EQ(uid::g_uid->profile_value("avatar_available"), uid::Variant(WideString(u"True")));  // stored as text
  EXPECT_EQ(tile->AvatarImage->margins().left, 3);
  const QImage& avatar = tile->AvatarImage->bitmap();
  ASSERT_EQ(avatar.size(), QSize(48, 48));
  // The yellow disc of the picture sits in the middle...
  const QColor middle = QColor::fromRgba(avatar.pixel(24, 24));
  // The 60 x 40 picture is resized to 48 x 48, so the colours are checked as ranges and not as
  // exact values.
  EXPECT_GT(middle.red(), 200);
  EXPECT_GT(middle.green(), 150);
  EXPECT_LT(middle.blue(), 80);
  // ...and the ring's transparent outside cuts the corners away.
  ASSERT_EQ(qAlpha(tile->RingImage->bitmap().pixel(0, 0)), 0) << "the drawn ring has a transparent corner";
  EXPECT_EQ(qAlpha(avatar.pixel(0, 0)), 0);
  EXPECT_EQ(qAlpha(avatar.pixel(47, 47)), 0);
  EXPECT_EQ(tile->children().back(), tile->BadgeImage);
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(std::filesystem::exists(avatar_path(u"pin1")));

  // Nothing changed: the second refresh stops early and loads nothing.
  QImage marker(4, 4, QImage::Format_ARGB32_Premultiplied);
  // A 4 x 4 picture put straight into the image serves as a marker: any redraw would replace it,
  // so finding it after Refresh proves the early stop.
  marker.fill(Qt::magenta);
  tile->AvatarImage->set_bitmap(marker);
  tile->Refresh();
  EXPECT_EQ(tile->AvatarImage->bitmap().pixel(1, 1), QColor(Qt::magenta).rgba());
  // A changed status draws again.
  add_contact(u"pin1", 3, kKey);
  tile->Refresh();
  // The size tells the redrawn avatar from the 4 x 4 marker.
  EXPECT_EQ(tile->AvatarImage->bitmap().size(), QSize(48, 48));
  // The tile numbers its states differently from the store: the contact's status 3, busy, becomes
  // Presence 2. The two must not be compared directly.
  EXPECT_EQ(tile->Presence, 2);
  overlay::g_kzar = nullptr;
}

TEST_F(Tile, WithoutAnAvatarFileEveryRefreshRedraws) {
  add_contact(u"pin1", 1);
  auto* tile = make(u"pin1", 1);
  // The image is emptied before each pass. If Refresh stopped early, as it does for an unchanged
  // avatar, the image would stay blank.
  for (int i = 0; i < 2; ++i) {
    tile->AvatarImage->set_bitmap(QImage());
    tile->Refresh();
    EXPECT_TRUE(skins->shows(*tile->AvatarImage, u"app_notification_online_36")) << i;
  }
}

TEST_F(Tile, ADamagedAvatarIsDeletedAndItsKeyCleared) {
  std::string damaged = testing::fixture_bytes("avatar.png.pgp");
  // Flips one bit in the last 20 bytes, which in GnuPG's integrity-protected message hold the
  // encrypted check sum. The picture data itself is untouched, so only the integrity check can
  // notice the damage.
  damaged[damaged.size() - 20] ^= 0x10;
  struct Case {
    const char* what;
    std::string bytes;
    const char16_t* key;
  };
  // Three ways to fail with one outcome. The second file is intact but gets the wrong key; the
  // third is the bare PNG, which is no OpenPGP message and so cannot be decrypted even with the
  // right key.
  const Case cases[] = {
      {"damaged", damaged, kKey},
      {"wrong key", testing::fixture_bytes("avatar.png.pgp"), u"Avatar-Key-8"},
      {"not a picture", testing::fixture_bytes("avatar.png"), kKey},
  };
  for (const Case& c : cases) {
    // The key has to be stored anew in each round, because the failure in the round before has
    // cleared it.
    add_contact(u"pin1", 1, c.key);
    place_avatar(u"pin1", c.bytes);
    auto* tile = make(u"pin1", 1);
    EXPECT_FALSE(tile->AvatarPresent) << c.what;
    EXPECT_FALSE(std::filesystem::exists(avatar_path(u"pin1"))) << c.what;
    EXPECT_EQ(uid::g_uid->contact_value(u"pin1", "avatar_key"), uid::Variant(WideString())) << c.what;
    EXPECT_TRUE(skins->shows(*tile->AvatarImage, u"app_notification_online_36")) << c.what;
    // Now the file is gone and the key is empty. A missing file alone would be asked for; without
    // a key there would be nothing to open it with.
    tile->Refresh();
    EXPECT_TRUE(requests().empty()) << c.what << ": a cleared key asks for nothing";
    delete tile;
  }
}

// For the own tile the key lives in the profile, not in a contact row, so the failure has to clear
// it there.
TEST_F(Tile, TheOwnAvatarKeyIsClearedAfterAFailure) {
  uid::g_uid->set_profile_value("avatar_available", true);
  uid::g_uid->set_profile_value("avatar_key", WideString(u"Avatar-Key-8"));
  place_avatar(u"me", testing::fixture_bytes("avatar.png.pgp"));
  auto* own = make(u"me", 1);
  EXPECT_FALSE(own->AvatarPresent);
  EXPECT_EQ(uid::g_uid->profile_value("avatar_key"), uid::Variant(WideString()));
  EXPECT_FALSE(std::filesystem::exists(avatar_path(u"me")));

  uid::g_uid->set_profile_value("avatar_key", WideString(kKey));
  place_avatar(u"me", testing::fixture_bytes("avatar.png.pgp"));
  // SetSize draws again, so the same tile picks up the new key and file after its earlier failure.
  own->SetSize(2);
  EXPECT_TRUE(own->AvatarPresent);
}

// The request goes out through the leaf's stored-file client, which then
// takes the routers' answer: the avatar arrives in pieces (the client asks
// for the rest itself) and the tile shows it.
TEST_F(Tile, AMissingAvatarIsAskedForOncePerRunAndItsAnswerIsTaken) {
  add_contact(u"pin1", 1, kKey);
  auto* tile = make(u"pin1", 1);
  // make() has already sent the one request. Setting AvatarFileTime to 0 forgets the remembered
  // time, so each Refresh looks for the file again, and only RequestedAvatars keeps it from asking
  // five more times.
  for (int i = 0; i < 5; ++i) {
    tile->AvatarFileTime = 0;
    tile->Refresh();
  }
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, overlay::msg_fetch_file);
  EXPECT_EQ(sent[0].link, nullptr) << "to every logged-in router link";
  const ByteString name = wide_to_ansi(fs::tcache().avatar_file_name(u"pin1")) + ".pgp";
  // The own uid comes first, then the file name under which the avatar is stored.
  EXPECT_EQ(sent[0].payload, "me;" + name);
  EXPECT_EQ(RequestedAvatars, std::vector<WideString>{u"pin1"});

  const std::string avatar = testing::fixture_bytes("avatar.png.pgp");
  ASSERT_GT(avatar.size(), 10u);
  const std::string total = std::to_string(avatar.size());
  // A reply reads name;offset;total;bytes. The first piece brings bytes 0 to 9 and is short of the
  // total, so the client asks for the next one; the second starts at offset 10 and completes the
  // file.
  hub->leaf()->files().route_file_reply(name + ";0;" + total + ";" + avatar.substr(0, 10));
  hub->leaf()->files().route_file_reply(name + ";10;" + total + ";" + avatar.substr(10));
  // The first request plus one for the next piece. The last piece reaches the total, so no third
  // message follows it.
  ASSERT_EQ(requests().size(), 2u);
  EXPECT_EQ(requests()[1].id, overlay::msg_fetch_file_next);
  tile->AvatarFileTime = 0;
  tile->Refresh();
  EXPECT_TRUE(tile->AvatarPresent);

  // "self" and contacts without a key ask for nothing.
  add_contact(u"pin2", 1);
  // Only what drawing the tile sends is of interest, so the tile is deleted at once.
  delete make(u"pin2", 1);
  delete make(u"self", 1);
  EXPECT_EQ(requests().size(), 2u);
}

// A contact's new key makes its file stale: the file goes, the tile asks
// for the new one, and the new file is decoded even when it carries the
// time of the file decoded before (the DOS time counts two seconds).
TEST_F(Tile, AnAvatarFileThatCameBackIsDecodedAnew) {
  overlay::tkzar shown;
  shown.connected = true;
  overlay::g_kzar = &shown;
  add_contact(u"pin1", 1, kKey);
  place_avatar(u"pin1", testing::fixture_bytes("avatar.png.pgp"));
  auto* tile = make(u"pin1", 2);
  ASSERT_TRUE(tile->AvatarPresent);
  const QColor before = QColor::fromRgba(tile->AvatarImage->bitmap().pixel(24, 24));
  ASSERT_GT(before.red(), 200) << "the fixture's yellow disc";
  struct stat old {};
  ASSERT_EQ(::stat(avatar_path(u"pin1").c_str(), &old), 0);

  std::filesystem::remove(avatar_path(u"pin1"));
  // This refresh has to come between removing the old file and placing the new one: it lets the
  // tile see that the file is gone. Afterwards the file time alone could not tell the two files
  // apart.
  tile->Refresh();
  ASSERT_EQ(requests().size(), 1u) << "the missing file is asked for";

  // One plain colour, unlike the fixture's yellow middle, so a single pixel shows which of the two
  // files was decoded.
  QImage magenta(16, 16, QImage::Format_RGB32);
  magenta.fill(Qt::magenta);
  QByteArray png;
  QBuffer out(&png);
  out.open(QIODevice::WriteOnly);
  ASSERT_TRUE(magenta.save(&out, "PNG"));
  const auto message = platform::encrypt_with_passphrase(std::string_view(png.constData(), png.size()),
                                                         wide_to_utf8(WideString(kKey)), {"avatar.png", 0, 1024});
  ASSERT_TRUE(message);
  place_avatar(u"pin1", *message);
  // Gives the new file the exact times of the old one, so the tile cannot recognise it by a later
  // time.
  const timespec times[2] = {old.st_atim, old.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, avatar_path(u"pin1").c_str(), times, 0), 0);
  tile->Refresh();
  EXPECT_TRUE(tile->AvatarPresent);
  EXPECT_EQ(QColor::fromRgba(tile->AvatarImage->bitmap().pixel(24, 24)), QColor(Qt::magenta));
  overlay::g_kzar = nullptr;
}

TEST_F(Tile, TheRequestListKeeps128UidsAndForgetsTheOldest) {
  // One tile is moved from contact to contact with SetUID, as the request list belongs to all
  // tiles and not to a single one.
  auto* tile = make(u"", 0);
  auto ask = [&](const WideString& pin) {
    add_contact(pin, 0, kKey);
    tile->SetUID(pin);
    tile->Refresh();
  };
  for (int i = 0; i < 128; ++i) ask(u"c" + utf8_to_wide(std::to_string(i)));
  ASSERT_EQ(RequestedAvatars.size(), 128u);
  // Still listed, so nothing is sent. Asking again does not move c0 to the back either: it remains
  // the oldest and is the one dropped when c128 arrives.
  ask(u"c0");
  EXPECT_EQ(requests().size(), 128u) << "still remembered";
  ask(u"c128");
  ASSERT_EQ(RequestedAvatars.size(), 128u);
  EXPECT_EQ(RequestedAvatars.front(), u"c1");
  EXPECT_EQ(RequestedAvatars.back(), u"c128");
  ask(u"c0");
  // 128 first requests, one for c128 and a second one for c0. Adding c0 again pushes out c1, which
  // leaves c2 in front.
  EXPECT_EQ(requests().size(), 130u) << "forgotten, so asked again";
  EXPECT_EQ(RequestedAvatars.front(), u"c2");
}

TEST_F(Tile, SetAvatarPictureTakesTheCentredSquare) {
  // 300 x 200: columns 0..49 red, 50..249 green, 250..299 blue.
  QImage picture(300, 200, QImage::Format_ARGB32_Premultiplied);
  picture.fill(Qt::green);
  for (int y = 0; y < 200; ++y) {
    for (int x = 0; x < 50; ++x) picture.setPixel(x, y, qRgb(255, 0, 0));
    for (int x = 250; x < 300; ++x) picture.setPixel(x, y, qRgb(0, 0, 255));
  }
  // A tile without a uid keeps a picture it is handed; a person's tile
  // takes its avatar from the avatar file.
  auto* own = make(u"", 4);
  own->SetAvatarPicture(picture);
  ASSERT_TRUE(own->AvatarPicture);
  const QImage& kept = *own->AvatarPicture;
  EXPECT_EQ(kept.size(), QSize(128, 128));
  // The square covers source columns 50 to 249, scaled from 200 to 128 pixels. Kept column 1 comes
  // from about source column 51, just inside the green, so a square cut a few pixels off centre
  // would bring red or blue into these points.
  for (QPoint p : {QPoint(1, 64), QPoint(126, 64), QPoint(64, 1), QPoint(64, 126)}) {
    const QColor c = QColor::fromRgba(kept.pixel(p));
    EXPECT_GT(c.green(), 200) << p.x() << "," << p.y();
    EXPECT_LT(c.red() + c.blue(), 40) << p.x() << "," << p.y();
  }
  EXPECT_TRUE(own->AvatarPresent);
  EXPECT_TRUE(own->RingImage->visible()) << "the avatar look";
}

TEST_F(Tile, ConnectingOverlay) {
  overlay::tkzar hub;
  overlay::g_kzar = &hub;
  uid::g_uid->presence = 1;
  QImage face(36, 36, QImage::Format_ARGB32_Premultiplied);
  face.fill(Qt::white);
  auto* own = new T2DNotification(form.get(), u"");
  own->KeyText = u"me";
  own->SetSize(1);
  own->SetAvatar(face);  // the avatar look
  own->Refresh();
  // Disconnected: the overlay alternates from one refresh to the next.
  std::vector<bool> shown;
  // Each Refresh flips the overlay, so the expected list depends on how many refreshes came before
  // the loop. One more above would turn it into true, false, true, false.
  for (int i = 0; i < 4; ++i) {
    own->Refresh();
    shown.push_back(own->DimImage->visible());
  }
  EXPECT_EQ(shown, (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(own->ConnectingSprites->Folder(), u"connecting36");
  hub.connected = true;
  own->Refresh();
  EXPECT_FALSE(own->DimImage->visible());
  // Checked over two refreshes, because a single hidden overlay could just be the off half of the
  // alternation.
  own->Refresh();
  EXPECT_FALSE(own->DimImage->visible());

  // Offline machines never show it; a disabled overlay stops its player.
  hub.connected = false;
  own->SetConnecting(true);
  EXPECT_TRUE(own->DimImage->visible());
  core::tnet net;
  // Stands in for the machine's network state and answers that there is none. The query is static
  // and outlives net, so it is reset below together with g_net.
  core::tnet::set_connectivity_query([] { return std::expected<bool, platform::Error>(false); });
  core::g_net = &net;
  own->Refresh();
  EXPECT_FALSE(own->DimImage->visible());
  core::g_net = nullptr;
  core::tnet::set_connectivity_query({});
  own->ConnectingEnabled = false;
  own->SetConnecting(true);
  EXPECT_FALSE(own->DimImage->visible());
  EXPECT_FALSE(own->ConnectingSprites->IsPlaying());
  // The global points to the local hub, so it is cleared before hub goes out of scope.
  overlay::g_kzar = nullptr;
}

TEST_F(Tile, DropsShareWithTheTagStringsOwner) {
  // Two files in different folders and one folder, marked by its trailing slash, so each item has
  // to find its own parent folder.
  testing::FakeFileView view({u"/srv/a/one.txt", u"/srv/a/sub/", u"/srv/b/two.bin"}, fs::g_fs);
  auto* tile = make(u"pin1", 2);
  tile->set_hit_test(true);  // a host that takes drops
  tile->KeyText = u"pin1";
  tile->set_tag_string(u"share:pin1");  // the host names the destination

  // No drag source: nothing to share from.
  EXPECT_TRUE(gui::testing::drop(*form, *tile, {QStringLiteral("/home/tester/x.txt")}));
  EXPECT_TRUE(fs::started_file_processes().empty());

  tile->DragSource = &view;
  EXPECT_TRUE(gui::testing::drop(*form, *tile, {QStringLiteral("/home/tester/x.txt"), QStringLiteral("/tmp/y")}));
  // A drop without paths takes the entries of DragSource instead. Each accepted drop starts one
  // process for all its items.
  EXPECT_TRUE(gui::testing::drop(*form, *tile, {}));  // entries of the file view
  const auto started = fs::started_file_processes();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].kind, fs::TYOXProcessType::ptShare);
  EXPECT_EQ(started[0].destination, u"share:pin1");
  ASSERT_EQ(started[0].items.size(), 2u);
  EXPECT_EQ(started[0].items[0].path, u"/home/tester/x.txt");
  EXPECT_EQ(started[0].items[0].folder, u"/home/tester/");
  EXPECT_EQ(started[0].items[1].folder, u"/tmp/");
  EXPECT_EQ(started[0].items[0].adapter, fs::g_fs);
  ASSERT_EQ(started[1].items.size(), 3u);
  EXPECT_EQ(started[1].items[1].path, u"/srv/a/sub/");
  // The parent of a folder entry is found by skipping its trailing slash first: /srv/a/sub/ gives
  // /srv/a/, not the folder itself.
  EXPECT_EQ(started[1].items[1].folder, u"/srv/a/");
  EXPECT_EQ(started[1].items[2].folder, u"/srv/b/");

  // Refused without a key or without a profile.
  uid::g_uid->profile_open = false;
  EXPECT_FALSE(gui::testing::drop(*form, *tile, {QStringLiteral("/tmp/z")}));
  uid::g_uid->profile_open = true;
  tile->KeyText.clear();
  EXPECT_FALSE(gui::testing::drop(*form, *tile, {QStringLiteral("/tmp/z")}));
  // Still the two processes from before, so the refused drops have started nothing.
  EXPECT_EQ(fs::started_file_processes().size(), 2u);
}

TEST_F(Tile, AvatarPointerEvents) {
  add_contact(u"pin1", 1);
  auto* tile = make(u"pin1", 2);
  tile->set_position(50, 50);
  tile->AvatarImage->set_hit_test(true);  // a host that reacts to the avatar
  std::vector<std::string> seen;
  tile->OnAvatarEnter = [&](gui::Object* s) { seen.push_back(s == tile ? "enter" : "enter?"); };
  tile->OnAvatarLeave = [&](gui::Object* s) { seen.push_back(s == tile ? "leave" : "leave?"); };
  tile->OnAvatarMouseDown = [&](gui::Object*, Qt::MouseButton b, Qt::KeyboardModifiers, float, float) {
    seen.push_back(b == Qt::LeftButton ? "down-left" : "down-other");
  };
  tile->OnAvatarMouseUp = [&](gui::Object*, Qt::MouseButton b, Qt::KeyboardModifiers, float, float) {
    seen.push_back(b == Qt::LeftButton ? "up-left" : "up-other");
  };
  gui::testing::hover(*form, *tile->AvatarImage);
  // Entering the avatar turns the tile's automatic dragging off, and leaving it turns it on again,
  // so enter and leave have to come in pairs.
  EXPECT_FALSE(tile->DragAutomatic);
  const QPoint at = gui::testing::center_of(*tile->AvatarImage);
  gui::testing::press_at(*form, at, Qt::RightButton);
  gui::testing::release_at(*form, at, Qt::RightButton);
  gui::testing::press_at(*form, at);
  gui::testing::release_at(*form, at);
  gui::testing::move_to(*form, QPoint(300, 250));
  EXPECT_TRUE(tile->DragAutomatic);
  // A right press reports nothing, but its release does, hence up-other without a down before it.
  // A handler must not count on a down event before each up.
  EXPECT_EQ(seen, (std::vector<std::string>{"enter", "up-other", "down-left", "up-left", "leave"}));
}

TEST(TileFileTime, DosDateAndTimeOfTheFile) {
  nelvo::testing::TempDir dir;
  const auto file = dir.path() / "a.pgp";
  std::ofstream(file) << "x";
  auto set_local = [&](int y, int mo, int d, int h, int mi, int s) {
    std::tm t{};
    t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi, t.tm_sec = s;
    // Lets mktime decide about summer time for the given date. The cases are local wall-clock
    // times, and a fixed flag could shift them by an hour.
    t.tm_isdst = -1;
    const timespec times[2] = {{std::mktime(&t), 0}, {std::mktime(&t), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  struct Case {
    int y, mo, d, h, mi, s;
    std::int32_t dos;
  };
  // The upper half is (year - 1980) << 9 | month << 5 | day, the lower hour << 11 | minute << 5 |
  // second / 2. For the first case 44, 2 and 29 give 0x585D, and 13, 45 and 18 give 0x6DB2. Year
  // 2043 is the last whose value stays positive in 32 signed bits.
  const Case cases[] = {
      {2024, 2, 29, 13, 45, 37, 0x585D6DB2},  // odd seconds fall to the even one below
      {1980, 1, 1, 0, 0, 0, 0x00210000},
      {1975, 6, 1, 12, 0, 0, 0x00210000},  // before DOS time: its first day
      {2043, 12, 31, 23, 59, 58, 0x7F9FBF7D},
  };
  for (const Case& c : cases) {
    set_local(c.y, c.mo, c.d, c.h, c.mi, c.s);
    EXPECT_EQ(FileTimeOf(utf8_to_wide(file.string())), c.dos) << c.y;
  }
  // A missing file and an empty path both give -1, which no file time in the table can be mistaken
  // for.
  EXPECT_EQ(FileTimeOf(utf8_to_wide((dir.path() / "missing").string())), -1);
  EXPECT_EQ(FileTimeOf(u""), -1);
}

}  // namespace
}  // namespace nelvo::ui
