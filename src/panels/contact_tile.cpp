/*
 * Draws one square tile for a person or group from six stacked images and keeps it in step with
 * the profile store and the avatar file on disk. Setters such as SetSize and SetAvatar mostly
 * change fields and clear AvatarFileTime, and Refresh then does the work. It reads the presence,
 * places the badge, decodes, drops or requests the avatar file, folds the outcome into one look
 * number and passes that to DrawPlainLook or DrawAvatarLook. AvatarFileTime is the state that ties
 * these together, since a match with the file on disk lets Refresh stop early. Pointer and drop
 * events on the tile are handed to host callbacks or to a share operation.
 */
#include "panels/contact_tile.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "core/net.h"
#include "core/util.h"
#include "fs/cache.h"
#include "fs/file_view.h"
#include "fs/fs.h"
#include "overlay/kzar.h"
#include "panels/avatar.h"
#include "platform/gui/resources.h"
#include "platform/pgp.h"
#include "ui/sprites.h"
#include "uid/uid.h"

namespace nelvo::ui {

namespace {

namespace stdfs = std::filesystem;

// Text counts as true only in the exact spellings tested here, so "TRUE" or "yes" reads as false,
// as does a variant holding another type.
bool as_bool(const uid::Variant& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
  if (const auto* t = std::get_if<WideString>(&v)) return *t == u"true" || *t == u"True" || *t == u"1";
  return false;
}

// Text is not parsed: a number stored as "3" reads as 0.
std::int64_t as_int(const uid::Variant& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  return 0;
}

WideString as_text(const uid::Variant& v) {
  if (const auto* t = std::get_if<WideString>(&v)) return *t;
  return {};
}

// The cast keeps only the low eight bits of the stored status, so 256 would be looked up as 0.
std::uint8_t presence_of(std::int64_t status) {
  return core::tutil::status_to_presence(static_cast<std::uint8_t>(status));
}

// Code that reads through uid::g_uid relies on this test for the null check as well as for the
// open profile.
bool is_signed_in() { return uid::g_uid != nullptr && uid::g_uid->profile_open; }

stdfs::path to_path(const WideString& text) { return stdfs::path(wide_to_utf8(text)); }

// Badge size and place by size kind.
struct BadgePlace {
  // The order is side first, then x and y, while ShowBadge passes x and y first to set_bounds. The
  // badge may hang over the tile: on a 36-pixel tile it starts at x 26 and is 15 wide, so it ends
  // at 41, 5 pixels past the right edge, and begins 4 pixels above the top.
  float side, x, y;
};
constexpr std::array<BadgePlace, 5> kBadgePlaces = {{{15, 16, -6}, {15, 26, -4}, {21, 32, -6}, {28, 42, -4}, {35, 120, 0}}};
// This table and the two below are indexed by size kind, as kBadgePlaces is. SizeKind is not
// range-checked when it is set, so every reader must compare it with the table's size first. A new
// size needs an entry in all four tables and in GetSizeText.
constexpr std::array<float, 5> kTileSides = {24, 36, 48, 64, 128};
constexpr std::array<float, 5> kOuterShadowSides = {0, 44, 58, 74, 140};
constexpr std::array<float, 5> kAvatarMargins = {2, 2, 3, 5, 8};

gui::Image* make_image(T2DNotification& tile, gui::Align align, bool visible) {
  auto* image = new gui::Image(&tile);
  image->set_parent(&tile);
  image->set_align(align);
  image->set_hit_test(false);
  image->set_visible(visible);
  return image;
}

}  // namespace

// Packs the local modification time as DOS date and time. For 5 March 2024, 14:30:10 the date is
// 44<<9 | 3<<5 | 5 = 22629 and the time is 14<<11 | 30<<5 | 5 = 29637. Seconds are halved, so two
// writes within the same two-second step give the same value.
std::int32_t FileTimeOf(const WideString& path) {
  struct stat st {};
  if (path.empty() || ::stat(wide_to_utf8(path).c_str(), &st) != 0) return -1;
  std::tm local{};
  const std::time_t when = st.st_mtime;
  if (localtime_r(&when, &local) == nullptr) return -1;
  // DOS dates run from 1980 to 2107; a time outside that range takes the
  // nearest end, so the result is never 0 (which would read as "no avatar
  // decoded yet").
  int year = local.tm_year + 1900;
  // The lower end becomes 1 January 1980, midnight: date 33, time 0, result 33<<16. The day must
  // be set to 1 because a cleared tm has day 0, which is no valid DOS day.
  if (year < 1980) {
    local = std::tm{};
    local.tm_mday = 1;
    year = 1980;
  } else if (year > 2107) {
    local = std::tm{};
    local.tm_mon = 11;
    local.tm_mday = 31;
    local.tm_hour = 23;
    local.tm_min = 59;
    local.tm_sec = 58;
    year = 2107;
  }
  const std::uint32_t date = static_cast<std::uint32_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  // A leap second can make tm_sec 60, so it is capped at 59 before halving.
  const std::uint32_t time =
      static_cast<std::uint32_t>((local.tm_hour << 11) | (local.tm_min << 5) | (std::min(local.tm_sec, 59) / 2));
  return static_cast<std::int32_t>((date << 16) | time);
}

namespace {

// One dropped path: its folder is the base folder kept above it at the target.
fs::TAdapterFileInfo DropItem(const WideString& path, fs::tfs_nelvo_adapter* adapter) {
  fs::TAdapterFileInfo item;
  item.path = path;
  item.folder = core::tutil::extract_file_path(path);
  item.adapter = adapter;
  return item;
}

}  // namespace

std::vector<fs::TAdapterFileInfo> DropItems(const std::vector<WideString>& files, fs::tfs_nelvo_adapter* file_adapter,
                                            const fs::TFileView* source) {
  std::vector<fs::TAdapterFileInfo> items;
  // Dropped files win over the selection: as soon as one file came, the source view is not looked
  // at.
  if (!files.empty()) {
    for (const WideString& f : files) items.push_back(DropItem(f, file_adapter));
    return items;
  }
  if (source == nullptr) return items;
  for (const WideString& p : source->SelectedPaths()) {
    items.push_back(DropItem(p, source->Adapter()));
  }
  return items;
}

T2DNotification::T2DNotification(gui::Object* AOwner, const WideString& AUid) : TNelvo2DControl(AOwner) {
  if (is_signed_in() && !AUid.empty() && AUid[0] != u'@') {
    AvatarPresent = as_bool(uid::g_uid->profile_value("avatar_available"));
  }
  Uid = AUid;
  set_size(24, 24);
  // Four images fill the tile. The outer shadow is centred instead because it is larger than the
  // tile, and the badge is unaligned because ShowBadge sets its bounds itself.
  AvatarImage = make_image(*this, gui::Align::client, true);
  RingImage = make_image(*this, gui::Align::client, false);
  InnerShadowImage = make_image(*this, gui::Align::client, false);
  OuterShadowImage = make_image(*this, gui::Align::center, true);
  BadgeImage = make_image(*this, gui::Align::none, false);
  DimImage = make_image(*this, gui::Align::client, false);
  // The handlers receive the image as Sender, not the tile. OnAvatarEnter and OnAvatarLeave are
  // later called with the tile, while the mouse button callbacks pass the image on.
  AvatarImage->on_mouse_enter = [this](gui::Control& s) { HandleAvatarEnter(&s); };
  AvatarImage->on_mouse_leave = [this](gui::Control& s) { HandleAvatarLeave(&s); };
  AvatarImage->on_mouse_down = [this](gui::Control& s, Qt::MouseButton b, Qt::KeyboardModifiers k, float x, float y) {
    HandleAvatarMouseDown(&s, b, k, x, y);
  };
  AvatarImage->on_mouse_up = [this](gui::Control& s, Qt::MouseButton b, Qt::KeyboardModifiers k, float x, float y) {
    HandleAvatarMouseUp(&s, b, k, x, y);
  };
  on_drag_over = [this](gui::Control& s, const std::vector<WideString>& files, bool& accept) {
    HandleDragOver(s, files, accept);
  };
  on_drag_drop = [this](gui::Control& s, const std::vector<WideString>& files) { HandleDragDrop(s, files); };
  // Walks over the addresses of the two members so that one body creates and sets up both players.
  // The destructor deletes them.
  for (TYOX3DIcons** player : {&BadgeSprites, &ConnectingSprites}) {
    *player = new TYOX3DIcons(20);
    (*player)->Loop = true;
    (*player)->AutoStart = true;
    (*player)->Unlist();
  }
  set_cursor(Qt::PointingHandCursor);
  set_hit_test(false);
  NotificationTiles.push_back(this);
}

// The tile leaves the shared list first, so nothing walking NotificationTiles afterwards finds a
// half-destroyed object. The players go in the body, which runs before the base class is torn
// down.
T2DNotification::~T2DNotification() {
  std::erase(NotificationTiles, static_cast<gui::Object*>(this));
  delete BadgeSprites;
  BadgeSprites = nullptr;
  delete ConnectingSprites;
  ConnectingSprites = nullptr;
}

// Changes only whom the tile stands for. Nothing is redrawn until Refresh runs.
void T2DNotification::SetUID(const WideString& AUid) {
  Uid = AUid;
  if (is_signed_in() && !AUid.empty() && AUid[0] != u'@') {
    AvatarPresent = as_bool(uid::g_uid->profile_value("avatar_available"));
  }
}

// Sized tells a first call from a repeated one: SizeKind starts at 0, so without the flag a first
// SetSize(0) would return before anything was drawn. Clearing AvatarFileTime gets the following
// Refresh past its early exits. A kind above 4 leaves the measurements as they are.
void T2DNotification::SetSize(TNotificationSize kind) {
  if (kind == SizeKind && Sized) return;
  SizeKind = kind;
  Sized = true;
  if (kind < kTileSides.size()) set_size(kTileSides[kind], kTileSides[kind]);
  AvatarFileTime = 0;
  Refresh();
}

// The text is the suffix of the skin picture names, so it must match the names in the resources.
// The "0" of an unknown kind leads LoadSkin to an empty image.
WideString T2DNotification::GetSizeText() const {
  switch (SizeKind) {
    case 0: return u"24";
    case 1: return u"36";
    case 2: return u"48";
    case 3: return u"64";
    case 4: return u"128";
    default: return u"0";
  }
}

// The picture is kept as a deep copy and from then on takes precedence over the decoded file in
// DrawAvatarLook. On a tile already sized, the SetSize call returns at once, and the picture
// appears with the next Refresh; SetAvatarPicture clears Sized beforehand to have it drawn
// immediately.
void T2DNotification::SetAvatar(const QImage& bitmap) {
  AvatarPresent = true;
  if (!AvatarPicture) AvatarPicture = std::make_unique<QImage>();
  *AvatarPicture = bitmap.copy();
  AvatarFileTime = 0;
  SetSize(SizeKind);
}

void T2DNotification::SetAvatarPicture(const QImage& bitmap) {
  Sized = false;
  // Takes the centred square: a 300 by 200 picture gives side 200, cut from x 50, y 0. It is then
  // scaled to the tile's present size.
  const int side = std::min(bitmap.width(), bitmap.height());
  const QImage square = bitmap.copy((bitmap.width() - side) / 2, (bitmap.height() - side) / 2, side, side);
  QImage fitted = square;
  ResizeBitmap(fitted, static_cast<int>(gui::round_even(width())), static_cast<int>(gui::round_even(height())));
  SetAvatar(fitted);
}

// With ConnectingEnabled off, any call hides the overlay, whatever the argument. Turning it on
// shows a still picture on the 24-pixel tile and an animation played into the same DimImage on
// larger ones.
void T2DNotification::SetConnecting(bool on) {
  if (!ConnectingEnabled) {
    DimImage->set_visible(false);
    ConnectingSprites->Stop();
    return;
  }
  DimImage->set_visible(on);
  if (!on) return;
  if (SizeKind == 0) {
    LoadSkin(*DimImage, u"app_notification_dim_24");
  } else if (SizeKind < kTileSides.size()) {
    ConnectingSprites->Play(DimImage, u"connecting" + GetSizeText());
  }
  // Reached only when the overlay goes on; without it an unchanged avatar file would let the next
  // Refresh stop before DrawAvatarLook, where the overlay is reconsidered.
  AvatarFileTime = 0;
}

void T2DNotification::LoadSkin(gui::Image& image, const WideString& name) {
  try {
    LoadResourceImage(image, name);
    // The tile's own pictures fill it whatever size a host gives it (the
    // contact link shows the 24-pixel pictures 16 pixels square).
    if (image.align() == gui::Align::client) image.set_wrap_mode(gui::WrapMode::fit);
  } catch (const gui::ResourceNotFound&) {
    // Only a size kind outside 0..4 names a picture the skins lack.
    image.set_bitmap(QImage());
  }
}

// The ui:: prefix is needed: inside the class the plain name finds this member, which takes no
// argument.
WideString T2DNotification::AvatarFilePath() const { return ui::AvatarFilePath(Uid); }

// A missing file gives -1 and fails the first test. An AvatarFileTime of 0 matches no file,
// because FileTimeOf does not return 0, so setting it to 0 forces a full redraw.
bool T2DNotification::FileTimeMatches() const {
  const std::int32_t t = FileTimeOf(AvatarFilePath());
  return t >= 0 && t == AvatarFileTime;
}

// Works in stages whose order matters: presence first, then the badge, then the avatar file, then
// the drawing. Both early returns depend on FileTimeMatches, so a tile without an avatar file is
// redrawn on each call.
void T2DNotification::Refresh() {
  bool changed = false;
  int look = 0;
  uid::tuid* store = uid::g_uid;
  const bool signed_in = is_signed_in();
  const bool own = store != nullptr && Uid == store->alias;

  if (!Uid.empty() && signed_in) {
    const std::uint8_t stored = presence_of(as_int(store->contact_value(Uid, "status")));
    // A badge still visible with a count of 0 must not stop here, since it is hidden further down.
    if (UnreadCount == 0 && !BadgeImage->visible() && stored == Presence && FileTimeMatches()) return;
    // Stays empty for a group or an unknown contact; Presence then keeps its previous value
    // instead of being reset.
    std::optional<std::uint8_t> p;
    if (own || Uid == u"self") {
      p = presence_of(store->presence);
    } else if (Uid[0] != u'@' && store->contact_exists(Uid)) {
      p = presence_of(as_int(store->contact_value(Uid, "status")));
    }
    if (p) {
      if (*p != Presence) changed = true;
      Presence = *p;
    }
    look = Presence;
  }
  // A tile without a uid can still stand for the user through KeyText, and then shows the user's
  // own status.
  if (Uid.empty() && signed_in && KeyText == store->alias) look = presence_of(store->presence);

  if (UnreadCount > 0) {
    ShowBadge();
  } else if (!Uid.empty()) {
    BadgeImage->set_visible(false);
    // The second early exit serves the case where only the badge had to go: a count falling from 3
    // to 0 passes the first test because the badge is visible, hides it, and ends here. While the
    // count is above 0 neither exit applies.
    if (FileTimeMatches() && !changed) return;
  }

  if (signed_in && !Uid.empty() && Uid[0] != u'@') {
    try {
      const WideString path = AvatarFilePath();
      std::error_code ec;
      const bool exists = !path.empty() && stdfs::exists(to_path(path), ec);
      const WideString contact_key = as_text(store->contact_value(Uid, "avatar_key"));
      const WideString key = own ? as_text(store->profile_value("avatar_key")) : contact_key;
      // A file that went (a new key made it stale) is decoded when it comes
      // back, even with the time of the one decoded before.
      if (!exists) AvatarFileTime = 0;
      if (exists && ((own && as_bool(store->profile_value("avatar_available"))) || !contact_key.empty())) {
        if (!DecodeAvatar(path, key)) ForgetAvatar(path, own);
      } else if (Uid == u"self" || key.empty()) {
        // Without a key a file could not be read, so none is requested; "self" is not requested
        // either.
        AvatarPresent = false;
      } else if (std::find(RequestedAvatars.begin(), RequestedAvatars.end(), Uid) == RequestedAvatars.end()) {
        AskForAvatar();
      }
    } catch (...) {
      // Whatever was thrown while handling the avatar, the tile still gets drawn below.
      AvatarPresent = false;
    }
  }

  // Moves looks 0 to 3 up to 5 to 8: online is 1 and becomes 6 with an avatar. Look 4 stays, as it
  // has no plain picture.
  if (look < 4 && AvatarPresent) look += 5;

  if (!Uid.empty() && SizeKind != 0 && SizeKind < kOuterShadowSides.size()) {
    // The shadow sticks out evenly around the tile: 58 on a 48-pixel tile leaves 5 pixels on each
    // side. It is resized before realign so that the centring uses the new size.
    const float side = kOuterShadowSides[SizeKind];
    OuterShadowImage->set_size(side, side);
    LoadSkin(*OuterShadowImage, u"app_notification_outer_shadow_" + GetSizeText());
    OuterShadowImage->set_visible(true);
    realign();
  } else {
    OuterShadowImage->set_visible(false);
  }

  if (look < 4) {
    DrawPlainLook(look, signed_in);
  } else {
    DrawAvatarLook(look, signed_in, own);
  }
}

bool T2DNotification::DecodeAvatar(const WideString& path, const WideString& key) {
  // The time is taken before the content is read. If the file is replaced meanwhile, the newer
  // time differs from the one kept here and the next Refresh decodes again; taken afterwards, it
  // would mark the old picture as current.
  AvatarFileTime = FileTimeOf(path);
  std::string message;
  {
    std::error_code ec;
    const auto size = stdfs::file_size(to_path(path), ec);
    // The size is checked before the file is read into memory. An error here, as for a file that
    // vanished, counts as a failed decode, upon which Refresh calls ForgetAvatar.
    if (ec || size > platform::kPgpMaxMessageBytes) return false;
    std::ifstream in(to_path(path), std::ios::binary);
    if (!in) return false;
    message.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string passphrase = wide_to_utf8(key);
  auto plain = platform::decrypt_with_passphrase(message, passphrase);
  std::fill(passphrase.begin(), passphrase.end(), '\0');
  if (!plain) return false;
  QImage picture;
  const bool loaded = picture.loadFromData(reinterpret_cast<const uchar*>(plain->data.data()),
                                           static_cast<int>(plain->data.size()));
  std::fill(plain->data.begin(), plain->data.end(), '\0');
  if (!loaded || picture.isNull()) return false;
  AvatarImage->set_bitmap(picture.convertToFormat(QImage::Format_ARGB32_Premultiplied));
  AvatarPresent = true;
  uid::g_uid->set_profile_value("avatar_available", true);
  return true;
}

// The key is cleared before the file is removed, and a failed removal is ignored. For a contact
// the empty key alone is enough to keep Refresh from decoding the leftover file or requesting
// another.
void T2DNotification::ForgetAvatar(const WideString& path, bool own) {
  AvatarPresent = false;
  if (own) {
    uid::g_uid->set_profile_value("avatar_key", WideString());
  } else {
    uid::g_uid->set_contact_value(Uid, "avatar_key", WideString());
  }
  std::error_code ec;
  // remove() takes a link itself, never what it points at.
  stdfs::remove(to_path(path), ec);
}

void T2DNotification::AskForAvatar() {
  // The leaf's stored-file client sends it (189) and takes the reply.
  overlay::tkzar::fetch_stored_file(wide_to_ansi(ui::AvatarFileName(Uid)));
  // Adds without looking for a duplicate, because Refresh has already searched the list; another
  // caller would have to do the same.
  RequestedAvatars.push_back(Uid);
  // Adding a 129th uid drops the first one, which may then be requested again.
  if (RequestedAvatars.size() > kMaxRequestedAvatars) RequestedAvatars.erase(RequestedAvatars.begin());
}

void T2DNotification::ShowBadge() {
  BadgeImage->set_visible(true);
  // Counts above 9 are shown as 9. Going from 12 to 15 leaves n at 9, so the sprite is not
  // restarted; without the comparison each Refresh would start it from the beginning.
  const int n = std::min<int>(UnreadCount, 9);
  if (n != ShownCount) {
    ShownCount = static_cast<std::int16_t>(n);
    const WideString number = utf8_to_wide(std::to_string(n));
    const WideString size = GetSizeText();
    if (size == u"24") {
      BadgeSprites->PlayThen(BadgeImage, u"notify_" + number + u"_24_32", u"notify_" + number + u"_24_70");
    } else if (size == u"36") {
      // The 36-pixel tile borrows the 24-pixel badge art, as both sizes have a badge 15 pixels
      // wide in kBadgePlaces.
      BadgeSprites->Play(BadgeImage, u"notify_" + number + u"_24_70");
    } else {
      BadgeSprites->Play(BadgeImage, u"notify_" + number + u"_" + size + u"_70");
    }
  }
  if (SizeKind < kBadgePlaces.size()) {
    const BadgePlace& b = kBadgePlaces[SizeKind];
    BadgeImage->set_bounds(b.x, b.y, b.side, b.side);
  }
}

void T2DNotification::DrawPlainLook(int look, bool signed_in) {
  // Undoes what DrawAvatarLook may have left behind: its margins would shrink the status picture,
  // and its ring and shadow would stay on top of it.
  AvatarImage->set_margins({});
  RingImage->set_visible(false);
  InnerShadowImage->set_visible(false);
  DimImage->set_visible(false);
  const WideString size = GetSizeText();
  switch (look) {
    case 1: LoadSkin(*AvatarImage, u"app_notification_online_" + size); return;
    case 2: LoadSkin(*AvatarImage, u"app_notification_busy_" + size); return;
    case 3: LoadSkin(*AvatarImage, u"app_notification_away_" + size); return;
    default: break;
  }
  if (!Uid.empty() && Uid[0] == u'@') {
    // The group list needs an open profile; when signed out, the tile keeps the picture it had.
    if (!signed_in) return;
    WideString picture = u"app_notification_favorite_";
    const int groups = uid::g_uid->group_count();
    for (int i = 0; i < groups; ++i) {
      // A group that is not found, or whose name is neither of the two compared below, gets the
      // favourite picture. The names are compared exactly, including case.
      if (as_text(uid::g_uid->group_value_at(i, "group_id")) != Uid) continue;
      const WideString name = as_text(uid::g_uid->group_value_at(i, "name"));
      picture = name == u"Family"     ? u"app_notification_family_"
                : name == u"Business" ? u"app_notification_business_"
                                      : u"app_notification_favorite_";
    }
    LoadSkin(*AvatarImage, picture + size);
    return;
  }
  LoadSkin(*AvatarImage, u"app_notification_offline_" + size);
}

void T2DNotification::DrawAvatarLook(int look, bool signed_in, bool own) {
  RingImage->set_visible(true);
  InnerShadowImage->set_visible(true);
  const WideString size = GetSizeText();
  const int side = SizeKind < kTileSides.size() ? static_cast<int>(kTileSides[SizeKind]) : 0;
  // Starts from the unmasked picture each time. Resizing and masking the result of an earlier draw
  // would lose more of it with every redraw.
  if (AvatarPicture) AvatarImage->set_bitmap(AvatarPicture->copy());
  {
    QImage bitmap = AvatarImage->bitmap();
    ResizeBitmap(bitmap, side, side);
    AvatarImage->set_bitmap(bitmap);
    AvatarImage->set_wrap_mode(gui::WrapMode::fit);
  }
  // Indexed by look - 4. Entry 0 is the invisible look and entry 1 offline, which share one ring;
  // busy with an avatar is look 7 and takes entry 3. The clamp keeps other values inside the
  // table.
  static const char16_t* const kRings[] = {u"app_notification_offline_avatar_", u"app_notification_offline_avatar_",
                                           u"app_notification_online_avatar_", u"app_notification_busy_avatar_",
                                           u"app_notification_away_avatar_"};
  LoadSkin(*RingImage, WideString(kRings[std::clamp(look - 4, 0, 4)]) + size);

  const bool dim = DimImage->visible();
  // A missing overlay object counts as not connected, while a missing core::g_net below counts as
  // online.
  const bool away = overlay::g_kzar == nullptr || !overlay::g_kzar->connected;
  const bool online = core::g_net == nullptr || core::g_net->is_online();
  // Without a network the overlay is hidden, because nothing is being connected.
  if (!online) {
    SetConnecting(false);
  } else if (!signed_in) {
    // no change
  } else if (!own && uid::g_uid->contact_exists(Uid) && dim) {
    SetConnecting(false);
  } else if (away != dim) {
    SetConnecting(away);
  } else if (dim) {
    SetConnecting(false);
  }

  LoadSkin(*InnerShadowImage, u"app_notification_shadow_" + size);
  LoadSkin(*DimImage, u"app_notification_dim_" + size);
  // The margin keeps the avatar inside the ring: on a 48-pixel tile 3 pixels on each side leave
  // 42.
  const float m = SizeKind < kAvatarMargins.size() ? kAvatarMargins[SizeKind] : 0;
  AvatarImage->set_margins({m, m, m, m});
  realign();
  // Needs the resized avatar and the new ring already in their images, as it reads both bitmaps
  // back.
  MaskAvatar();
  RingImage->bring_to_front();
  // The badge is raised after the ring so that it ends up above it.
  BadgeImage->bring_to_front();
}

// Cuts the avatar to the ring's outline. In each column it clears pixels from the top down and
// from the bottom up until it meets the first ring pixel that is not transparent. The ring's
// transparent middle is never reached that way, so the avatar stays visible there.
void T2DNotification::MaskAvatar() {
  QImage avatar = AvatarImage->bitmap();
  // In the premultiplied format a fully transparent pixel is 0 in all four channels, which makes
  // the comparison with 0 below valid. In plain ARGB it could still carry colour bits.
  const QImage ring = RingImage->bitmap().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (avatar.isNull() || ring.isNull()) return;
  avatar = avatar.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // The ring may carry more pixels than the avatar (a screen at pixel ratio
  // 2): each avatar pixel reads the ring pixel at the same place.
  const int aw = avatar.width(), ah = avatar.height();
  const int rw = ring.width(), rh = ring.height();
  auto ring_at = [&](int x, int y) {
    // Scales with integers: with a 48-pixel avatar and a 96-pixel ring, x 10 reads ring column 20.
    // As x is below aw, the result stays below rw.
    return reinterpret_cast<const QRgb*>(ring.constScanLine(y * rh / ah))[x * rw / aw];
  };
  for (int x = 0; x < aw; ++x) {
    int y = 0;
    for (; y < ah && ring_at(x, y) == 0; ++y) reinterpret_cast<QRgb*>(avatar.scanLine(y))[x] = 0;
    // If the whole column was transparent, y has reached ah and this loop does not run. Otherwise
    // it stops above y, the ring pixel found from the top.
    for (int up = ah - 1; up > y && ring_at(x, up) == 0; --up) reinterpret_cast<QRgb*>(avatar.scanLine(up))[x] = 0;
  }
  AvatarImage->set_bitmap(avatar);
}

void T2DNotification::HandleAvatarEnter(gui::Object* Sender) {
  TNelvo2DControl::HandleMouseEnter(Sender);
  DragAutomatic = false;
  if (OnAvatarEnter) OnAvatarEnter(this);
}

// Mirrors HandleAvatarEnter in reverse: the host callback comes first, while DragAutomatic is
// still false, and the base class last.
void T2DNotification::HandleAvatarLeave(gui::Object* Sender) {
  if (OnAvatarLeave) OnAvatarLeave(this);
  DragAutomatic = true;
  TNelvo2DControl::HandleMouseLeave(Sender);
}

void T2DNotification::HandleAvatarMouseDown(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift,
                                            float X, float Y) {
  TNelvo2DControl::HandleMouseDown(Sender, Button, Shift, X, Y);
  // Only the left button reaches the host here, but HandleAvatarMouseUp passes on every button, so
  // a host may see a release without a press.
  if (Button == Qt::LeftButton && OnAvatarMouseDown) OnAvatarMouseDown(Sender, Button, Shift, X, Y);
}

void T2DNotification::HandleAvatarMouseUp(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift,
                                          float X, float Y) {
  TNelvo2DControl::HandleMouseUp(Sender, Button, Shift, X, Y);
  if (OnAvatarMouseUp) OnAvatarMouseUp(Sender, Button, Shift, X, Y);
}

void T2DNotification::HandleDragOver(gui::Control&, const std::vector<WideString>&, bool& accept) {
  // Depends on KeyText, not Uid: a tile showing a person but without a key text refuses drops.
  accept = !KeyText.empty() && is_signed_in();
}

void T2DNotification::HandleDragDrop(gui::Control& Sender, const std::vector<WideString>& files) {
  // Every item takes the drag source's adapter: without a source there is
  // nothing to share from.
  if (DragSource == nullptr) return;
  // DragSource is not owned by the tile and must still be alive at the drop. It supplies the
  // adapter for dropped files and, when the list is empty, its own selection.
  const auto items = DropItems(files, DragSource->Adapter(), DragSource);
  if (items.empty()) return;
  fs::StartFileProcess(fs::TransferWindow, fs::TYOXProcessType::ptShare, items, 0, 0, Sender.tag_string());
}

}  // namespace nelvo::ui
