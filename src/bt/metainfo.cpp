/*
 * Turns bencoded torrent metainfo, read from a file or passed in as bytes, into fields, file
 * entries, piece hashes and the info hash. LoadFile reads a bounded regular file and hands its
 * bytes to Load, which decodes them and walks the tree, noting missing segments in errors rather
 * than stopping at the first. A true result from Load therefore means only that the walk finished.
 * Call refusal afterwards: it turns the collected errors and recorded sizes into one message,
 * empty when nothing stands against the metainfo.
 */
#include "bt/metainfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bt/bencode.h"
#include "core/util.h"
#include "crypto/sha1.h"

namespace nelvo::bt {

namespace {
const char16_t kNotBencoded[] = u"Error parsing file; does not appear to be valid bencoded metainfo";
const char16_t kSomethingBad[] =
    u"Something bad happened while trying to load the file, probably corrupt metainfo";

WideString wide(std::string_view ascii) { return WideString(ascii.begin(), ascii.end()); }
}  // namespace

void TTorrentParser::Clear() {
  announce.clear();
  name.clear();
  total_size = 0;
  file_count = 0;
  multi_file = 0;
  file_entries.clear();
  errors.clear();
  pieces.clear();
  piece_length = 0;
  piece_length_value = 0;
  pieces_bytes = 0;
  has_info = false;
  // Starts true because the loop over "files" only ever lowers it.
  lengths_valid = true;
  info_bytes.clear();
}

// The first recorded error wins, then the checks run in an order that matters: the piece length is
// known to be at least 1 before it divides, and the lengths are known to be valid before their sum
// is used. With bare_info the missing "announce" is passed over, since an info dictionary on its
// own has none.
WideString TTorrentParser::refusal(bool bare_info) const {
  const WideString no_announce = u"Corrupt File: Missing \"announce\" segment";
  for (const auto& e : errors)
    if (!(bare_info && e == no_announce)) return e;
  if (!has_info || file_entries.empty()) return u"Corrupt File: Missing \"info\" segment";
  if (piece_length_value < 1 || piece_length_value > 0x7FFFFFFF)
    return wide("Corrupt File: \"info.piece length\" of " + std::to_string(piece_length_value) +
                " is outside 1 to 2147483647");
  if (pieces_bytes % 20 != 0)
    return wide("Corrupt File: \"info.pieces\" of " + std::to_string(pieces_bytes) +
                " bytes is not a whole number of 20-byte hashes");
  if (!lengths_valid) return u"Corrupt File: a file \"length\" is negative, or the lengths add up past 2^63";
  if (total_size == 0) return u"Corrupt File: the files hold no bytes";
  // Rounds up, as the last piece may be short: 40000 bytes in pieces of 16384 need 3 hashes.
  const auto needed = static_cast<std::uint64_t>((total_size + piece_length_value - 1) / piece_length_value);
  if (pieces.size() != needed || needed == 0)
    return wide("Corrupt File: \"info.pieces\" holds " + std::to_string(pieces.size()) + " hashes where the " +
                std::to_string(total_size) + " bytes of the files need " + std::to_string(needed));
  return {};
}

bool TTorrentParser::LoadFile(const ByteString& path) {
  Clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    errors.push_back(kNotBencoded);
    return false;
  }
  ByteString data;
  struct stat st {};
  // A file whose size is already above the limit is refused before any of it is read.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) <= kMaxMetainfoSize;
  if (ok) {
    char buf[65536];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) { ok = false; break; }
      if (n == 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      // Checked again while reading, because the file can grow after fstat; data passes the limit
      // by at most one buffer before the loop ends.
      if (data.size() > kMaxMetainfoSize) { ok = false; break; }
    }
  }
  ::close(fd);
  if (!ok) {
    errors.push_back(kNotBencoded);
    return false;
  }
  return Load(data);
}

bool TTorrentParser::Load(std::string_view data) {
  Clear();
  if (data.size() > kMaxMetainfoSize) {
    errors.push_back(kNotBencoded);
    return false;
  }
  BencodeStream stream(data);
  ObjectPtr root_value = DecodeBencodedValue(stream);
  if (!root_value) {
    errors.push_back(kNotBencoded);
    return false;
  }
  try {
    auto& root = as<TObjectHash>(root_value.get());
    TObjectHash* info = nullptr;
    if (root.Exists("announce")) {
      announce = as_text(root.Get("announce"));
    } else {
      errors.push_back(u"Corrupt File: Missing \"announce\" segment");
      info = &root;  // metadata from peers: the root is the info dictionary
    }
    if (root.Exists("announce-list")) {
      for (auto& tier : as<TObjectList>(root.Get("announce-list")).items) {
        auto& urls = as<TObjectList>(tier.get());
        // Only the first URL of a tier is kept, so an empty tier has nothing to give and ends the
        // whole load in the catch below.
        if (urls.items.empty()) throw EInvalidCast();
        announce_list.emplace_back(as_text(urls.items.front().get()));
      }
    }
    if (root.Exists("comment")) comment = as_text(root.Get("comment"));
    if (root.Exists("creation date")) {
      creation_unix = static_cast<std::uint32_t>(as_int(root.Get("creation date")));
      creation_date = core::tutil::unix_to_datetime_via_filetime(creation_unix);
    }
    if (root.Exists("encoding")) encoding = as_text(root.Get("encoding"));
    if (!info) {
      // Still true with no errors noted; has_info stays false, and refusal reports the missing
      // segment from that.
      if (!root.Exists("info")) return true;
      info = &as<TObjectHash>(root.Get("info"));
    }

    if (info->Exists("name")) {
      name = as_text(info->Get("name"));
      if (name.size() >= 8 && name.compare(name.size() - 8, 8, ".torrent") == 0) name.resize(name.size() - 8);
    } else {
      errors.push_back(u"Corrupt File: Missing \"info.name\" segment");
    }
    has_info = true;
    if (info->Exists("piece length")) {
      // The full 64-bit value is kept beside the narrowed one so that refusal can test the range:
      // 4294983680 would narrow to a plausible 16384.
      piece_length_value = as_int(info->Get("piece length"));
      piece_length = static_cast<std::int32_t>(piece_length_value);
    } else
      errors.push_back(u"Corrupt File: Missing \"info.piece length\" segment");
    is_private = info->Exists("private") && as_int(info->Get("private")) == 1 ? 1 : 0;
    if (info->Exists("pieces")) {
      const std::string_view all = as_text(info->Get("pieces"));
      // The loop below drops an incomplete last hash, so the byte count is what reveals it: 50
      // bytes give 2 hashes and a remainder of 10, which refusal rejects.
      pieces_bytes = all.size();
      pieces.reserve(all.size() / 20);
      for (std::size_t i = 0; i + 20 <= all.size(); i += 20) pieces.push_back(TTorrentPiece{ByteString(all.substr(i, 20))});
    } else {
      errors.push_back(u"Corrupt File: Missing \"info.pieces\" segment");
    }

    std::int64_t total = 0;
    if (info->Exists("length")) {
      auto entry = std::make_unique<TTorrentSubFile>();
      entry->name = name;
      entry->length = as_int(info->Get("length"));
      lengths_valid = entry->length >= 0;
      entry->components.push_back(name);
      total = entry->length;
      file_entries.push_back(std::move(entry));
      file_count = 1;
    } else if (info->Exists("files")) {
      multi_file = 1;
      int i = 0;
      for (auto& item : as<TObjectList>(info->Get("files")).items) {
        auto& f = as<TObjectHash>(item.get());
        auto entry = std::make_unique<TTorrentSubFile>();
        if (f.Exists("length")) {
          entry->length = as_int(f.Get("length"));
        } else {
          errors.push_back(wide("Corrupt File: files[" + std::to_string(i) + "] is missing a \"length\" segment"));
        }
        if (f.Exists("path")) {
          auto& parts = as<TObjectList>(f.Get("path")).items;
          // The last part is the file name and those before it form the folder: "a", "b", "c.txt"
          // give path "a\b\" and name "c.txt". The components keep the parts unjoined.
          for (std::size_t k = 0; k < parts.size(); ++k) {
            const std::string_view part = as_text(parts[k].get());
            entry->components.emplace_back(part);
            if (k + 1 == parts.size())
              entry->name = part;
            else
              entry->path.append(part).append("\\");
          }
        } else {
          errors.push_back(wide("Corrupt File: files[" + std::to_string(i) + "] is missing a \"path\" segment"));
        }
        // Offsets run through all files as one stretch of bytes: lengths 10, 20 and 5 start at 0,
        // 10 and 30.
        entry->offset = total;
        // A negative length is caught before the addition. After an overflow total holds a wrapped
        // value, which is why refusal looks at lengths_valid before total_size.
        if (entry->length < 0 || __builtin_add_overflow(total, entry->length, &total)) lengths_valid = false;
        file_entries.push_back(std::move(entry));
        ++i;
      }
      file_count = static_cast<std::int32_t>(file_entries.size());
    } else {
      errors.push_back(
          u"Corrupt File: Missing both \"info.length\" and \"info.files\" segments (should have one or the other)");
    }

    // The decoder's span lies inside the input by construction; the whole
    // input is hashed for a bare info dictionary.
    std::string_view covered = data;
    if (root.Exists("_info_start") && root.Exists("_info_length")) {
      auto start = static_cast<std::size_t>(as_int(root.Get("_info_start")));
      auto length = static_cast<std::size_t>(as_int(root.Get("_info_length")));
      // The start is capped because substr throws when it lies past the end; substr shortens an
      // overlong length by itself.
      covered = data.substr(std::min(start, data.size()), length);
    }
    // Hashes the bytes as they arrived, since encoding the decoded tree again could yield
    // different bytes and so another hash.
    info_hash = crypto::TSha1::hash(covered);
    total_size = total;
    // Copied once the decoded tree is gone, so the copy never adds to the
    // peak the tree sets.
    root_value.reset();
    // covered views the caller's data, not the tree, so it outlives the reset; root and info must
    // not be used from here on.
    info_bytes = ByteString(covered);
    return true;
  } catch (const std::exception&) {
    // Fields filled before the exception keep their values, so a false result must be honoured
    // even when some look complete.
    errors.push_back(kSomethingBad);
    return false;
  }
}

}  // namespace nelvo::bt
