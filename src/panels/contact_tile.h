// T2DNotification: the square picture of a person or a group (contact tile).
//
// It shows a status picture (online, busy, away, offline; family, business or
// favourite for a group), or the person's avatar inside a status ring, with an
// optional unread badge at the upper right, an outer shadow on tiles of 36
// pixels and more, and a connecting overlay while the node is not logged in
// to the overlay network. Everything happens on the main thread inside
// Refresh, which hosts call whenever a status or an avatar may have changed.
//
// Who the tile is for (`Uid`): a contact's pin, the user's own alias, the
// literal "self", or "@" + a group id.
//
// Avatars: the file sync folder + tcache.avatar_file_name(Uid) + ".pgp" is an
// OpenPGP message encrypted to the owner's avatar key (the profile's
// "avatar_key" for the user's own tile, the contact's "avatar_key" else).
// A file that does not decrypt or decode is deleted and its key cleared, so
// it is neither tried again nor asked for; a missing file with a known key is
// asked from the peers once per program run (overlay message 189, at most
// 128 uids remembered in RequestedAvatars, the oldest forgotten first).
// The key is a secret: it goes only to the OpenPGP reader.
//
// Look codes: 0 offline or group, 1 online, 2 busy, 3 away (plain
// pictures); 4 invisible (offline ring, always drawn as an avatar); 5..8
// offline, online, busy, away with an avatar.
//
// Cheap refreshes: once an avatar file is decoded, its DOS file time is kept
// (AvatarFileTime); while the presence, the badge and that file time stay the
// same, Refresh stops after a status lookup and one directory search. A new
// size, SetAvatar, SetAvatarPicture, turning the connecting overlay on or a
// refresh that finds no avatar file clears AvatarFileTime, so the next
// refresh redraws fully (a file made for a new key may carry the time of
// the one decoded before).
//
// Invariants:
//  - a live tile is in NotificationTiles exactly once;
//  - the two sprite players are the tile's own (not in KitComponents, so the
//    kit-wide stop leaves them running) and die with it;
//  - a uid is in RequestedAvatars at most once, and the list never holds
//    more than 128 uids.
#pragma once

#include <QImage>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ui/control.h"

#include "fs/file_process.h"

namespace nelvo::fs {
class TFileView;
}

namespace nelvo::ui {

class TYOX3DIcons;

// 0 = 24, 1 = 36, 2 = 48, 3 = 64, 4 = 128 pixels square.
using TNotificationSize = std::uint8_t;

// The DOS date and time (date in the high word, local time) of the file at
// `path`; -1 when there is none.
std::int32_t FileTimeOf(const WideString& path);

// How many uids RequestedAvatars remembers.
inline constexpr std::size_t kMaxRequestedAvatars = 128;

class T2DNotification : public TNelvo2DControl {
 public:
  using AvatarMouseEvent =
      std::function<void(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, float X, float Y)>;

  T2DNotification(gui::Object* AOwner, const WideString& AUid);
  ~T2DNotification() override;

  void SetUID(const WideString& AUid);
  void SetSize(TNotificationSize kind);
  WideString GetSizeText() const;
  void SetAvatar(const QImage& bitmap);
  void SetAvatarPicture(const QImage& bitmap);
  void Refresh();
  void SetConnecting(bool on);

  virtual void HandleAvatarEnter(gui::Object* Sender);
  virtual void HandleAvatarLeave(gui::Object* Sender);
  virtual void HandleAvatarMouseDown(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift,
                                     float X, float Y);
  virtual void HandleAvatarMouseUp(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, float X,
                                   float Y);
  void HandleDragOver(gui::Control& Sender, const std::vector<WideString>& files, bool& accept);
  void HandleDragDrop(gui::Control& Sender, const std::vector<WideString>& files);

  std::uint8_t UnreadCount = 0;
  std::int16_t ShownCount = 0;
  TNotificationSize SizeKind = 0;
  bool Sized = false;
  bool ConnectingEnabled = true;
  bool AvatarPresent = false;
  std::unique_ptr<QImage> AvatarPicture;
  gui::Image* AvatarImage = nullptr;
  gui::Image* RingImage = nullptr;
  gui::Image* InnerShadowImage = nullptr;
  gui::Image* OuterShadowImage = nullptr;
  gui::Image* DimImage = nullptr;
  gui::Image* BadgeImage = nullptr;
  TYOX3DIcons* BadgeSprites = nullptr;
  TYOX3DIcons* ConnectingSprites = nullptr;
  std::function<void(gui::Object* Sender)> OnAvatarEnter;
  std::function<void(gui::Object* Sender)> OnAvatarLeave;
  AvatarMouseEvent OnAvatarMouseDown;
  AvatarMouseEvent OnAvatarMouseUp;
  WideString Uid;
  fs::TFileView* DragSource = nullptr;
  std::int32_t AvatarFileTime = 0;
  std::uint8_t Presence = 0;
  // Drag mode: automatic while the pointer is off the avatar.
  bool DragAutomatic = true;

 private:
  // The avatar file of the tile; empty while there is no sync folder.
  WideString AvatarFilePath() const;
  bool FileTimeMatches() const;
  // Decrypts and shows the avatar file; false when that failed.
  bool DecodeAvatar(const WideString& path, const WideString& key);
  void ForgetAvatar(const WideString& path, bool own);
  void AskForAvatar();
  void ShowBadge();
  void DrawPlainLook(int look, bool signed_in);
  void DrawAvatarLook(int look, bool signed_in, bool own);
  void MaskAvatar();
  // Loads a skin picture; a name the skins lack leaves the image empty.
  void LoadSkin(gui::Image& image, const WideString& name);
};

// The items of a drop for a file operation: one per dropped file (taking
// `file_adapter`), or, when no files came, one per selected entry of
// `source` (taking the view's adapter), in the order given; each folder is
// the item's directory with its trailing separator. Empty when there is
// nothing to take.
std::vector<fs::TAdapterFileInfo> DropItems(const std::vector<WideString>& files, fs::tfs_nelvo_adapter* file_adapter,
                                            const fs::TFileView* source);

}  // namespace nelvo::ui
