/*
 * Reads title, artist, album and similar texts from four kinds of tag in a media file: ID3v1,
 * ID3v2, APE and the FLAC comment block. Each ReadFromStream first resets its object, then finds
 * the tag by file offsets, sets exists once the tag is recognised and fills the fields. For the
 * first three a true result does not prove that a tag was found, so a caller must also look at
 * exists; the FLAC reader returns true only after reading a comment block. The readers share no
 * state, but ID3v2 takes the names of numbered genres from ID3v1. Sizes come from the file itself,
 * so reads are capped.
 */
#include "share/tag_readers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace nelvo::share {

using namespace media_text;

namespace {

// Counts the bytes read from a frame, including the encoding byte; the rest of a longer frame is
// stepped over.
constexpr std::size_t kFrameDataLimit = 500;
constexpr std::size_t kApeValueLimit = 250;
constexpr std::size_t kApeKeyLimit = 255;
constexpr std::uint32_t kFlacCommentLimit = 2048;
// Only this many blocks are looked at, so a comment block further back is not found.
constexpr int kFlacBlockHeaders = 11;
constexpr std::size_t kNormalisedLimit = 100;
// Title, artist and album as kept: what a frame's 500 bytes of UTF-16 give as
// UTF-8 (three bytes a unit).
constexpr std::size_t kFieldTextLimit = kFrameDataLimit / 2 * 3;

// The ID3v1 genres with the Winamp extensions as they were published,
// misspellings ("Psychadelic", "Bebob", "Progessive Rock", "Trash Metal")
// included: other programs of the network name genres with these texts.
constexpr std::array<const char*, 148> kGenres = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz", "Metal",
    "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno", "Industrial",
    "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno", "Ambient", "Trip-Hop", "Vocal",
    "Jazz+Funk", "Fusion", "Trance", "Classical", "Instrumental", "Acid", "House", "Game", "Sound Clip",
    "Gospel", "Noise", "AlternRock", "Bass", "Soul", "Punk", "Space", "Meditative", "Instrumental Pop",
    "Instrumental Rock", "Ethnic", "Gothic", "Darkwave", "Techno-Industrial", "Electronic", "Pop-Folk",
    "Eurodance", "Dream", "Southern Rock", "Comedy", "Cult", "Gangsta", "Top 40", "Christian Rap", "Pop/Funk",
    "Jungle", "Native American", "Cabaret", "New Wave", "Psychadelic", "Rave", "Showtunes", "Trailer", "Lo-Fi",
    "Tribal", "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical", "Rock & Roll", "Hard Rock", "Folk",
    "Folk-Rock", "National Folk", "Swing", "Fast Fusion", "Bebob", "Latin", "Revival", "Celtic", "Bluegrass",
    "Avantgarde", "Gothic Rock", "Progessive Rock", "Psychedelic Rock", "Symphonic Rock", "Slow Rock",
    "Big Band", "Chorus", "Easy Listening", "Acoustic", "Humour", "Speech", "Chanson", "Opera",
    "Chamber Music", "Sonata", "Symphony", "Booty Bass", "Primus", "Porn Groove", "Satire", "Slow Jam", "Club",
    "Tango", "Samba", "Folklore", "Ballad", "Power Ballad", "Rhythmic Soul", "Freestyle", "Duet", "Punk Rock",
    "Drum Solo", "A capella", "Euro-House", "Dance Hall", "Goa", "Drum & Bass", "Club-House", "Hardcore",
    "Terror", "Indie", "BritPop", "Negerpunk", "Polsk Punk", "Beat", "Christian Gangsta Rap", "Heavy Metal",
    "Black Metal", "Crossover", "Contemporary Christian", "Christian Rock", "Merengue", "Salsa",
    "Trash Metal", "Anime", "JPop", "Synthpop"};

// The frame slots: 2.3/2.4 identifier, 2.2 identifier.
constexpr std::array<std::pair<const char*, const char*>, 16> kSlots = {{
    {"TIT2", "TT2"}, {"TPE1", "TP1"}, {"TALB", "TAL"}, {"TRCK", "TRK"}, {"TYER", "TYE"}, {"TCON", "TCO"},
    {"COMM", "COM"}, {"TCOM", "TCM"}, {"TENC", "TEN"}, {"TCOP", "TCR"}, {"TLAN", "TLA"}, {"WXXX", "WXX"},
    {"TDRC", "TOR"}, {"TOPE", "TOA"}, {"TIT1", "TT1"}, {"TOAL", "TOT"}}};

// A decoded frame text and whether it came from 8-bit bytes (which the
// normalisation still converts).
struct FrameText {
  ByteString text;
  // Set only for encoding 0; text from the other encodings is UTF-8 already and must not be
  // converted a second time.
  bool eight_bit = false;
};

// These two encodings end a text with a pair of zero bytes instead of a single one.
bool is_utf16(std::uint8_t encoding) { return encoding == 1 || encoding == 2; }

// `data`: the encoding byte, then the text.
FrameText frame_text(std::string_view data) {
  if (data.empty()) return {};
  const auto encoding = static_cast<std::uint8_t>(data[0]);
  const Bytes b(data);
  switch (encoding) {
    case 0:
      return {until_zero(data.substr(1)), true};
    case 1: {
      if (data.size() < 3) return {};
      // Either half of a byte order mark is enough to be accepted, but only FE FF selects
      // big-endian; every other accepted pair is read as little-endian.
      const bool mark = b.u8(1) == 0xFF || b.u8(1) == 0xFE || b.u8(2) == 0xFE || b.u8(2) == 0xFF;
      if (!mark) return {};
      const bool big = b.u8(1) == 0xFE && b.u8(2) == 0xFF;
      return {utf16_to_utf8(data.substr(3), big), false};
    }
    case 2:
      // Encoding 2 carries no mark and is big-endian by definition, so the text starts right after
      // the encoding byte.
      return {utf16_to_utf8(data.substr(1), true), false};
    case 3:
      // Kept as UTF-8; a malformed sequence ends the text.
      return {utf8_prefix(until_zero(data.substr(1))), false};
    default:
      return {};
  }
}

// The limit holds for the text as kept: 8-bit text grows when it becomes
// UTF-8 (0xFF is two bytes), so it is checked again after the conversion.
ByteString normalise(const FrameText& t) {
  ByteString s = trim(t.text);
  // A text over the limit is dropped, not shortened.
  if (s.empty() || s.size() > kNormalisedLimit) return {};
  if (t.eight_bit) s = ansi_to_utf8(s);
  return s.size() > kNormalisedLimit ? ByteString{} : s;
}

// The text after a description and its terminator; `skip` bytes (the
// language) come first.
FrameText described_text(std::string_view data, std::size_t skip) {
  // For the bytes 0, "eng", "x", 0, "Hi" with a skip of 3, the search starts at 4, finds the
  // terminator at 5 and decodes from 6, giving "Hi".
  if (data.empty()) return {};
  const auto encoding = static_cast<std::uint8_t>(data[0]);
  std::size_t at = 1 + skip;
  if (at > data.size()) return {};
  // The search moves in steps of two from the start of the description, so a zero pair is matched
  // only on a character boundary and not across two characters.
  if (is_utf16(encoding)) {
    while (at + 1 < data.size() && !(data[at] == 0 && data[at + 1] == 0)) at += 2;
    at += 2;
  } else {
    while (at < data.size() && data[at] != 0) ++at;
    at += 1;
  }
  // Without a terminator the position ends up beyond the data, so an unterminated description
  // gives an empty text.
  if (at > data.size()) return {};
  // The encoding byte is put back in front because frame_text expects it. With encoding 1 the text
  // also needs a byte order mark of its own, or it decodes as empty.
  ByteString rest(1, static_cast<char>(encoding));
  rest.append(data.substr(at));
  return frame_text(rest);
}

}  // namespace

// ---------------------------------------------------------------- ID3v1

bool TID3v1::ReadFromStream(MediaFile& file) {
  reset();
  if (!file.is_open()) return false;
  // A file too short to hold the tag was still read properly: the result is true and exists stays
  // false.
  if (file.size() < 128) return true;
  const ByteString tail = file.read(file.size() - 128, 128);
  if (tail.size() != 128) return false;
  if (tail.compare(0, 3, "TAG") != 0) return true;
  exists = true;
  const std::string_view v(tail);
  // The fields have fixed places: title at 3, artist at 33, album at 63, year at 93. The 30 bytes
  // from 97 are not read, and the genre is the last byte, 127.
  title = until_zero(v.substr(3, 30));
  artist = until_zero(v.substr(33, 30));
  album = until_zero(v.substr(63, 30));
  year = until_zero(v.substr(93, 4));
  genre = static_cast<std::uint8_t>(tail[127]);
  return true;
}

// A number beyond the table, such as 255, gives an empty name.
ByteString TID3v1::genre_name(std::uint8_t g) { return g < kGenres.size() ? kGenres[g] : ""; }
ByteString TID3v1::GenreName() const { return genre_name(genre); }

// ---------------------------------------------------------------- ID3v2

bool TID3v2::ReadFromStream(MediaFile& file) {
  reset();
  const ByteString head = file.read(0, 10);
  if (head.size() < 10) return false;
  if (head.compare(0, 3, "ID3") != 0) return true;
  exists = true;
  const Bytes h(head);
  version = h.u8(3);
  // The size bytes are combined as they stand (no synchsafe masking).
  std::uint64_t total = (static_cast<std::uint64_t>(h.u8(6)) << 21) + (h.u8(7) << 14) + (h.u8(8) << 7) + h.u8(9);
  // The stored size leaves out the 10-byte header and, when the flag is set, a 10-byte footer.
  // Size bytes 0, 0, 2, 1 without the flag give 256 + 1 + 10 = 267.
  total += (h.u8(5) & 0x10) ? 20 : 10;
  // A tag that claims to be longer than the file is still reported as existing, but none of its
  // frames are read.
  if (total > file.size()) total = 0;
  size = static_cast<std::uint32_t>(total);
  if (version < 2 || version > 4 || size == 0) return true;

  std::array<FrameText, 16> slots{};
  std::array<ByteString, 16> raw{};
  // Version 2 frames have a 3-byte name and a 3-byte size; the later ones have 4 and 4 and two
  // flag bytes.
  const std::size_t header_size = version == 2 ? 6 : 10;
  std::uint64_t pos = 10;
  while (pos < size && pos + 2 <= file.size()) {
    const ByteString fh = file.read(pos, header_size);
    if (fh.size() < header_size) break;
    const Bytes f(fh);
    // Frame names start with a capital letter, so the zero padding after the last frame ends the
    // walk here.
    if (fh[0] < 'A' || fh[0] > 'Z') break;
    const std::string_view id = std::string_view(fh).substr(0, version == 2 ? 3 : 4);
    const std::uint64_t frame_size = version == 2 ? f.be24(3) : f.be32(4);
    const std::uint64_t data_at = pos + header_size;
    // Set before the checks below, so a skipped frame is stepped over as well. A frame of size
    // zero still moves pos by its header, so the loop always gets on.
    pos = data_at + frame_size;
    // The top bit of the second flag byte marks a compressed frame in version 2.3; its bytes
    // cannot be read as text.
    if (version != 2 && (f.u8(9) & 0x80)) continue;
    int slot = -1;
    for (std::size_t i = 0; i < kSlots.size(); ++i)
      if (id == (version == 2 ? kSlots[i].second : kSlots[i].first)) slot = static_cast<int>(i);
    if (slot < 0) continue;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(frame_size, kFrameDataLimit));
    ByteString data = file.read(data_at, take);
    // The comment and link frames hold a description before their text, so they are decoded again
    // later from these raw bytes. A repeated frame replaces the earlier one.
    raw[slot] = data;
    slots[slot] = frame_text(data);
  }

  // Gives the second slot when the first has no text: title falls back from TIT2 to TIT1, artist
  // from TPE1 to TOPE, album from TALB to TOAL.
  auto pick = [&](int first, int second) { return !slots[first].text.empty() ? slots[first] : slots[second]; };
  // ISO-8859-1 text (encoding 0) becomes UTF-8 like every other encoding.
  // It grows up to three bytes a character (0x93 is a curly quote), so it is
  // cut to the fields' limit, on a character boundary.
  auto text_of = [](const FrameText& t) {
    if (!t.eight_bit) return t.text;
    const ByteString s = ansi_to_utf8(t.text);
    return s.size() <= kFieldTextLimit ? s : utf8_prefix(std::string_view(s).substr(0, kFieldTextLimit));
  };
  title = text_of(pick(0, 14));
  artist = text_of(pick(1, 13));
  album = text_of(pick(2, 15));
  year = normalise(slots[4]);
  if (year.empty()) {
    FrameText t = slots[12];
    // The first four characters of a recording time ("2011-05-02").
    t.text = t.text.substr(0, 4);
    year = normalise(t);
  }
  genre = normalise(slots[5]);
  // "(17)Rock", "(17)" and "17": a number alone names the ID3v1 genre.
  const std::size_t close = genre.rfind(')');
  // "(17)Rock" gives number "17" and leaves genre "Rock". "(17)" leaves genre empty, and for a
  // plain "17" number and genre are equal, so both of these are looked up and also become "Rock".
  const ByteString number =
      genre.size() > 2 && genre.front() == '(' && close != ByteString::npos ? genre.substr(1, close - 1) : genre;
  if (close != ByteString::npos) genre.erase(0, close + 1);
  if (genre.empty() || genre == number) {
    // At most three digits are accepted, so stoi can neither throw nor overflow. Capping at 255
    // before the cast keeps 300 from wrapping round to 44; 255 has no name and gives an empty
    // genre.
    const bool digits = !number.empty() && number.size() <= 3 &&
                        std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) genre = TID3v1::genre_name(static_cast<std::uint8_t>(std::min(std::stoi(number), 255)));
  }
  // A comment frame has three language bytes after its encoding byte; a link frame has none.
  comment = normalise(described_text(raw[6], 3));
  link = normalise(described_text(raw[11], 0));
  return true;
}

// ---------------------------------------------------------------- APE

bool TAPEtag::ReadFromStream(MediaFile& file) {
  reset();
  if (!file.is_open()) return false;
  std::uint64_t id3v1 = 0;
  // An ID3v1 tag takes the last 128 bytes of a file, so the APE footer is looked for in front of
  // it.
  if (file.size() >= 128 && file.read(file.size() - 128, 3) == "TAG") id3v1 = 128;
  if (file.size() < id3v1 + 32) return false;
  const ByteString footer = file.read(file.size() - id3v1 - 32, 32);
  if (footer.size() < 32) return false;
  if (footer.compare(0, 8, "APETAGEX") != 0) return true;
  exists = true;
  const Bytes f(footer);
  version = f.le32(8);
  size = f.le32(12);
  item_count = f.le32(16);
  // A size larger than the bytes available would make the subtraction below wrap, so the items are
  // left unread.
  if (static_cast<std::uint64_t>(size) > file.size() - id3v1) return true;
  // The size counts the items and the footer. With 10000 bytes, an ID3v1 tag and a size of 200,
  // the items start at 9672 and run for 168 bytes up to the footer at 9840.
  std::uint64_t pos = file.size() - id3v1 - size;
  for (std::uint32_t i = 0; i < item_count && pos < file.size(); ++i) {
    const ByteString head = file.read(pos, 8);
    if (head.size() < 8) break;
    const std::uint64_t value_size = Bytes(head).le32(0);
    // One byte more than the longest key, to take in its terminator; without a zero in this range
    // the item list cannot be followed and reading ends.
    const ByteString key_area = file.read(pos + 8, kApeKeyLimit + 1);
    const std::size_t zero = key_area.find('\0');
    if (zero == ByteString::npos) break;
    const ByteString key = lower(key_area.substr(0, zero));
    const std::uint64_t value_at = pos + 8 + zero + 1;
    const ByteString value =
        trim(file.read(value_at, static_cast<std::size_t>(std::min<std::uint64_t>(value_size, kApeValueLimit))));
    // Steps by the declared size, not by the at most 250 bytes read, so that a long value does not
    // put the next item out of step.
    pos = value_at + value_size;
    ByteString* target = key == "title"     ? &title
                         : key == "artist"  ? &artist
                         : key == "album"   ? &album
                         : key == "year"    ? &year
                         : key == "genre"   ? &genre
                         : key == "comment" ? &comment
                                            : nullptr;
    if (!target) continue;
    // The version decides the character set: above 1000 the value is kept as it stands, otherwise
    // it is converted from the OEM code page, and dropped if over 100 bytes.
    if (version > 1000) {
      *target = value;
    } else {
      *target = value.empty() || value.size() > kNormalisedLimit ? ByteString() : oem_to_utf8(value);
    }
  }
  return true;
}

// ---------------------------------------------------------------- FLAC

bool TFlacVorbisTag::ReadFromStream(MediaFile& file) {
  reset();
  if (file.read(0, 4) != "fLaC") return false;
  std::uint64_t pos = 4;
  for (int i = 0; i < kFlacBlockHeaders && pos < file.size(); ++i) {
    const ByteString head = file.read(pos, 4);
    if (head.size() < 4) return false;
    const Bytes h(head);
    // The top bit marks the last block and is masked off; it is not used to stop, the block limit
    // and the file size do that.
    const std::uint8_t type = h.u8(0) & 0x7F;
    const std::uint32_t length = h.be24(1);
    if (type != 4) {
      pos += 4 + static_cast<std::uint64_t>(length);
      continue;
    }
    if (length > kFlacCommentLimit) return false;
    const ByteString block = file.read(pos + 4, length);
    const Bytes b(block);
    // The block starts with a vendor text and its length. A vendor length of 32 puts the field
    // count at 36 and the first field at 40.
    std::uint64_t at = 4 + static_cast<std::uint64_t>(b.le32(0));
    const std::uint32_t count = b.le32(at);
    at += 4;
    // The count comes from the file, so the loop also ends as soon as no further length fits in
    // the block.
    for (std::uint32_t c = 0; c < count && b.has(at, 4); ++c) {
      const std::uint64_t len = b.le32(at);
      const std::string_view text = b.sub(at + 4, len);
      at += 4 + len;
      static constexpr std::pair<const char*, ByteString TFlacVorbisTag::*> kNames[] = {
          {"TITLE=", &TFlacVorbisTag::title},       {"ARTIST=", &TFlacVorbisTag::artist},
          {"ALBUM=", &TFlacVorbisTag::album},       {"GENRE=", &TFlacVorbisTag::genre},
          {"DATE=", &TFlacVorbisTag::date},         {"DESCRIPTION=", &TFlacVorbisTag::description},
          {"CONTACT=", &TFlacVorbisTag::contact}};
      // Field names are case-insensitive ASCII ("artist=" is "ARTIST=").
      auto same_name = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                 // The casts matter: toupper is undefined for negative values, which a plain char
                 // can hold for bytes from 0x80.
                 return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
               });
      };
      for (const auto& [name, field] : kNames) {
        const std::string_view n(name);
        // The first of repeated fields is kept.
        if (same_name(text.substr(0, n.size()), n) && (this->*field).empty()) {
          // An empty value leaves the field empty, so a later field of the same name can still
          // fill it.
          this->*field = ByteString(text.substr(n.size()));
        }
      }
    }
    // Set once the comment block has been read, even when none of its fields has a known name.
    exists = true;
    return true;
  }
  return false;
}

}  // namespace nelvo::share
