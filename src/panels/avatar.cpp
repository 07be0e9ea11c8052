#include "panels/avatar.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <algorithm>
#include <ctime>
#include <filesystem>

#include "crypto/random.h"
#include "fs/cache.h"
#include "fs/fs.h"
#include "overlay/kzar.h"
#include "overlay/peer.h"
#include "overlay/router_wire.h"
#include "platform/atomic_file.h"
#include "platform/locked_file.h"
#include "platform/pgp.h"
#include "uid/secrets.h"
#include "uid/uid.h"

namespace nelvo::ui {

namespace {

namespace stdfs = std::filesystem;
using platform::Error;
using platform::ErrorKind;

// A failed step of the file layer, said as this unit says it.
Error failed(const std::string& what, const Error& e) { return Error(e.code, e.kind, what + ": " + e.message); }

// The whole file through the file layer, refused past `most` bytes.
std::expected<std::string, platform::Error> read_bounded(const stdfs::path& path, std::size_t most) {
  auto file = platform::LockedFile::open_plain(path);
  if (!file) return std::unexpected(failed("the picture cannot be opened", file.error()));
  const auto size = (*file)->size();
  if (!size) return std::unexpected(failed("the picture cannot be read", size.error()));
  if (*size <= 0) return std::unexpected(Error(ErrorKind::content, "the picture file is empty"));
  if (static_cast<std::uint64_t>(*size) > most)
    return std::unexpected(
        Error(ErrorKind::too_large, "the picture file is larger than " + std::to_string(most >> 20) + " MB"));
  std::string bytes(static_cast<std::size_t>(*size), '\0');
  const auto got = (*file)->read_at(bytes.data(), bytes.size(), 0);
  if (!got) return std::unexpected(failed("the picture cannot be read", got.error()));
  bytes.resize(*got);
  return bytes;
}

// kAvatarKeyLength letters and digits; empty when the random source fails.
WideString fresh_key() {
  static constexpr char16_t kAlphabet[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr int kLast = static_cast<int>(std::size(kAlphabet)) - 2;
  WideString key;
  for (std::size_t i = 0; i < kAvatarKeyLength; ++i) {
    const auto pick = crypto::random_between(0, kLast);
    if (!pick) {
      uid::secrets::wipe(key);
      return {};
    }
    key += kAlphabet[*pick];
  }
  return key;
}

QByteArray encoded_as(const QImage& picture, const char* format, int quality) {
  QByteArray bytes;
  QBuffer out(&bytes);
  out.open(QIODevice::WriteOnly);
  if (!picture.save(&out, format, quality)) return {};
  return bytes;
}

}  // namespace

WideString AvatarFileName(const WideString& uid) {
  return (nelvo::fs::g_cache != nullptr ? nelvo::fs::g_cache->avatar_file_name(uid)
                                        : nelvo::fs::tcache().avatar_file_name(uid)) +
         u".pgp";
}

WideString AvatarFilePath(const WideString& uid) {
  const WideString folder = nelvo::fs::g_fs != nullptr ? nelvo::fs::g_fs->sync_folder() : WideString();
  return folder.empty() ? WideString() : folder + AvatarFileName(uid);
}

std::expected<QByteArray, platform::Error> EncodeAvatar(const QImage& picture) {
  if (picture.isNull()) return std::unexpected(Error(ErrorKind::invalid_request, "not an avatar picture"));
  QByteArray png = encoded_as(picture, "PNG", -1);
  if (png.isEmpty()) return std::unexpected(Error(ErrorKind::content, "the picture cannot be encoded"));
  if (static_cast<std::size_t>(png.size()) <= kMaxAvatarFileBytes) return png;
  // A photograph or noise: JPEG, the finer the better, then a smaller side.
  QImage opaque = picture.convertToFormat(QImage::Format_RGB32);
  for (int side = std::min(opaque.width(), kAvatarSide); side >= 32; side /= 2) {
    const QImage scaled =
        side == opaque.width() ? opaque : opaque.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    for (int quality = 90; quality >= 30; quality -= 15) {
      QByteArray jpeg = encoded_as(scaled, "JPEG", quality);
      if (!jpeg.isEmpty() && static_cast<std::size_t>(jpeg.size()) <= kMaxAvatarFileBytes) return jpeg;
    }
  }
  return std::unexpected(Error(ErrorKind::too_large, "the picture cannot be made small enough for an avatar"));
}

std::expected<QImage, platform::Error> LoadAvatarPicture(const WideString& path) {
  std::error_code ec;
  // The chosen name may be a link (a picture folder of links): the file it
  // names is read, never anything past it.
  const stdfs::path file = stdfs::canonical(stdfs::path(wide_to_utf8(path)), ec);
  if (ec || !stdfs::is_regular_file(file, ec))
    return std::unexpected(Error(ErrorKind::content, "the picture file does not exist"));
  auto bytes = read_bounded(file, kMaxAvatarSourceBytes);
  if (!bytes) return std::unexpected(bytes.error());
  QByteArray data(bytes->data(), static_cast<qsizetype>(bytes->size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // The header's size is checked before any pixel is decoded: a small file
  // may claim a huge picture.
  const QSize claimed = reader.size();
  if (claimed.isValid() && static_cast<long long>(claimed.width()) * claimed.height() > kMaxAvatarSourcePixels)
    return std::unexpected(Error(ErrorKind::too_large, "the picture is too large"));
  if (!reader.canRead())
    return std::unexpected(Error(ErrorKind::content, "the file is not a picture this program reads"));
  reader.setAutoTransform(true);
  QImage picture;
  if (!reader.read(&picture) || picture.isNull())
    return std::unexpected(
        Error(ErrorKind::content, "the picture cannot be decoded: " + reader.errorString().toStdString()));
  const int side = std::min(picture.width(), picture.height());
  QImage square = picture.copy((picture.width() - side) / 2, (picture.height() - side) / 2, side, side);
  if (side > kAvatarSide)
    square = square.scaled(kAvatarSide, kAvatarSide, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  return square.convertToFormat(square.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
}

std::expected<AvatarSet, platform::Error> SetOwnAvatar(uid::tuid& store, const QImage& picture) {
  if (!store.profile_open.load() || store.state.load() != uid::TUIDState::signed_in)
    return std::unexpected(Error(ErrorKind::invalid_request, "nobody is signed in"));
  if (picture.isNull() || picture.width() > kAvatarSide || picture.height() > kAvatarSide)
    return std::unexpected(Error(ErrorKind::invalid_request, "not an avatar picture"));
  const WideString path = AvatarFilePath(store.alias);
  if (path.empty()) return std::unexpected(Error(ErrorKind::invalid_request, "there is no sync folder"));

  // One piece of the routers' store: a contact that asks while a longer
  // upload is under way would get the part stored so far as the whole file.
  const auto encoded = EncodeAvatar(picture);
  if (!encoded) return std::unexpected(encoded.error());
  WideString key = fresh_key();
  if (key.empty()) return std::unexpected(Error(ErrorKind::system, "the random source failed"));
  std::string passphrase = wide_to_utf8(key);
  platform::PgpEncryptOptions options;
  options.file_name = "avatar.png";
  options.time = static_cast<std::uint32_t>(std::time(nullptr));
  const std::string_view plain(encoded->constData(), static_cast<std::size_t>(encoded->size()));
  auto message = platform::encrypt_with_passphrase(plain, passphrase, options);
  std::fill(passphrase.begin(), passphrase.end(), '\0');
  if (!message) {
    uid::secrets::wipe(key);
    return std::unexpected(failed("the avatar cannot be encrypted", message.error()));
  }
  if (message->size() > overlay::kMaxPiece) {
    uid::secrets::wipe(key);
    return std::unexpected(Error(ErrorKind::too_large, "the avatar does not fit one piece of the routers' store"));
  }
  const stdfs::path file = stdfs::path(wide_to_utf8(path));
  if (auto written = platform::replace_file(file, *message, 0600); !written) {
    uid::secrets::wipe(key);
    return std::unexpected(failed("the avatar file cannot be written", written.error()));
  }
  // The new file opens only with the new key: the profile takes it now.
  const bool kept = store.set_profile_value("avatar_key", key) && store.set_profile_value("avatar_available", true);
  uid::secrets::wipe(key);
  if (!kept) return std::unexpected(Error(ErrorKind::system, "the profile cannot keep the avatar's key"));

  AvatarSet done;
  if (overlay::g_kzar != nullptr && overlay::g_kzar->connected.load())
    if (const auto files = overlay::tpeer::stored_files()) done.uploaded = files->store(wide_to_ansi(AvatarFileName(store.alias)));
  // The status text carries the key: the contacts learn it and ask the
  // routers for the new file.
  store.resend_status();
  return done;
}

}  // namespace nelvo::ui
