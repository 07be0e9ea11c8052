// The user's own avatar: a picture becomes the encrypted avatar file that
// the contact tiles read, the profile's key to it, the routers' copy and the
// status that tells the contacts the new key.
//
//   LoadAvatarPicture  reads a picture file (at most kMaxAvatarSourceBytes,
//                      a format Qt reads, at most kMaxAvatarSourcePixels
//                      decoded) and gives its centred square, scaled down to
//                      at most kAvatarSide pixels a side
//   EncodeAvatar       the picture's file content: PNG when that is at most
//                      kMaxAvatarFileBytes, else JPEG (finest quality that
//                      fits, then a smaller side), so that the encrypted
//                      file is one piece of the routers' store
//   SetOwnAvatar       makes a fresh key (kAvatarKeyLength letters and
//                      digits from the crypto random source), encrypts the
//                      picture as PNG with it, replaces sync folder +
//                      avatar_file_name(uid) + ".pgp" whole, stores the
//                      profile's "avatar_key" and "avatar_available", hands
//                      the file to the leaf's stored-file client (196; the
//                      routers ask for each next piece with 193) when the
//                      network is up, and sends the user's status again (its
//                      text carries the key)
//
// What must stay true:
//   - The key is a secret: it leaves only in the encrypted status text and
//     to the OpenPGP writer; every copy made here is wiped, and no error
//     text names it.
//   - A refused picture or a failed step says why; until the avatar file
//     is replaced nothing changed, and once it is, the profile gets its key
//     (an old key could not read the new file).
//   - Only a signed-in user sets an avatar. Main thread only.
#pragma once

#include <QByteArray>
#include <QImage>
#include <cstddef>
#include <expected>

#include "core/types.h"
#include "platform/error.h"

namespace nelvo::uid {
class tuid;
}

namespace nelvo::ui {

inline constexpr int kAvatarSide = 256;
inline constexpr std::size_t kAvatarKeyLength = 20;
inline constexpr std::size_t kMaxAvatarSourceBytes = 32u << 20;
inline constexpr long long kMaxAvatarSourcePixels = 64ll << 20;
// The picture's bytes before encryption: the OpenPGP framing around them
// stays well inside the 64000 bytes of one piece.
inline constexpr std::size_t kMaxAvatarFileBytes = 62000;

// A user's avatar file: its name in the routers' store ("<cache name>.pgp")
// and its path in the sync folder (empty without one: the name alone would
// be a path relative to wherever the program runs).
WideString AvatarFileName(const WideString& uid);
WideString AvatarFilePath(const WideString& uid);

[[nodiscard]] std::expected<QImage, platform::Error> LoadAvatarPicture(const WideString& path);
[[nodiscard]] std::expected<QByteArray, platform::Error> EncodeAvatar(const QImage& picture);
// What SetOwnAvatar did beyond the file and the profile.
struct AvatarSet {
  // The file went to the routers (the network was up).
  bool uploaded = false;
};
[[nodiscard]] std::expected<AvatarSet, platform::Error> SetOwnAvatar(uid::tuid& store, const QImage& picture);

}  // namespace nelvo::ui
