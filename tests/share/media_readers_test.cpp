// The media readers on small files built from the formats' byte layouts:
// the edge cases of each reader, formats without a Debian encoder (Monkey's
// Audio, Musepack, TwinVQ, PSP, VBRI), and hostile layouts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "share/audio_readers.h"
#include "share/image_readers.h"
#include "share/tag_readers.h"
#include "share_fixture.h"
#include "support/sandbox.h"

namespace nelvo::share {
namespace {

// The casts keep only the low byte of each shifted value, so bits above the stated width are
// dropped without an error: be24(34) gives 00 00 22, and be16 of a number over 65535 loses its top
// part.
std::string be16(std::uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string be24(std::uint32_t v) { return {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string be32(std::uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }
// Low byte first: le32(40000) is 40 9C 00 00.
std::string le16(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
std::string zeros(std::size_t n) { return std::string(n, '\0'); }
// Taking the larger of the two lengths means the string is only ever lengthened; one already
// longer than n comes back whole.
std::string pad(std::string s, std::size_t n) {
  s.resize(std::max(n, s.size()), '\0');
  return s;
}

// An ID3v2 tag of the given version with frames (identifier, data), padded
// to `padding` bytes of zeros after the frames.
std::string id3v2(int version, const std::vector<std::pair<std::string, std::string>>& frames, std::size_t padding = 0,
                  std::uint8_t flags = 0, std::uint32_t stated = 0) {
  // Version 2.2 frames have a three-letter identifier and a 24-bit size; the later ones have four
  // letters, a 32-bit size and two flag bytes. Version 2.4 packs sizes seven bits to a byte, which
  // equals the plain number written here only below 128 bytes, so version 4 frames passed in must
  // stay under that.
  std::string body;
  for (const auto& [id, data] : frames)
    body += version == 2 ? id + be24(static_cast<std::uint32_t>(data.size())) + data
                         : id + be32(static_cast<std::uint32_t>(data.size())) + zeros(2) + data;
  body += zeros(padding);
  // Zero means "state the real size", so a stated size of zero can't be asked for. The padding is
  // inside the tag and counts in the size; zeros that a caller appends afterwards do not.
  const std::uint32_t size = stated ? stated : static_cast<std::uint32_t>(body.size());
  std::string head = "ID3" + std::string{static_cast<char>(version), 0, static_cast<char>(flags)};
  // The tag size is stored seven bits to a byte, high part first, leaving each top bit clear: 5000
  // is 39 * 128 + 8 and becomes 00 00 27 08.
  for (int shift : {21, 14, 7, 0}) head.push_back(static_cast<char>((size >> shift) & 0x7F));
  return head + body;
}

// MPEG 1 layer III, 128 kbit/s, 44100 Hz stereo frames of 417 bytes.
const std::string kFrameHeader("\xFF\xFB\x90\x00", 4);
std::string mpeg_frames(std::size_t bytes) {
  std::string s(bytes, '\0');
  // A frame is 144 * 128000 / 44100 = 417.96 bytes, cut to 417. The bound keeps replace from
  // writing past the end and growing the string, so the result has exactly the length asked for,
  // and its last frame may be cut short.
  for (std::size_t at = 0; at + 4 <= bytes; at += 417) s.replace(at, 4, kFrameHeader);
  return s;
}
// A first frame carrying a VBR header at the stereo side-information offset.
std::string vbr_stream(const std::string& id, std::uint32_t frames, std::uint32_t bytes) {
  // Eight frames are 3336 bytes. The VBR header begins at 36, after 4 bytes of frame header and 32
  // of side information. Both replacements put in as many bytes as they take out (16 or 18), which
  // keeps the second frame at 417. Flags 3 in the Xing form announce the frame and byte counts, in
  // that order; VBRI has the byte count first. An id other than "Xing" gives the VBRI form.
  std::string s = mpeg_frames(417 * 8);
  if (id == "Xing") s.replace(36, 16, "Xing" + be32(3) + be32(frames) + be32(bytes));
  else s.replace(36, 18, "VBRI" + be16(1) + be16(0) + be16(50) + be32(bytes) + be32(frames));
  return s;
}

MediaFile bytes_file(std::string bytes) {
  MediaFile f;
  f.open_bytes(std::move(bytes));
  return f;
}

TEST(Id3v2, FramesEncodingsAndNormalisation) {
  struct Case {
    const char* what;
    std::string tag;
    const char* title;
    const char* year;
    const char* genre;
  };
  const std::string song16le("\x01\xFF\xFES\0o\0n\0g\0\0\0", 13);
  const std::string song16nomark("\x01S\0o\0n\0g\0\0\0", 11);
  // 8-bit texts grow as UTF-8 (0xE9 is two bytes): the 100-byte limit holds
  // for the text as kept.
  std::string e_acute_50;
  for (int i = 0; i < 50; ++i) e_acute_50 += "\xC3\xA9";
  // A title of 8-bit curly quotes (three bytes each as UTF-8) is cut to 750
  // bytes, never inside a character.
  std::string quotes_250, a_quotes_249 = "a";
  for (int i = 0; i < 250; ++i) quotes_250 += "\xE2\x80\x9C";
  // The case that uses this string counts 1 + 249 * 3 = 748 bytes. One more quote would end at
  // 751, past the limit, so the cut falls back to 748. The table stores c_str() pointers into
  // these strings, so they must outlive it and stay unchanged once it is built.
  for (int i = 0; i < 249; ++i) a_quotes_249 += "\xE2\x80\x9C";
  // Fields a case does not fill are expected empty, so a frame that lands in the wrong field fails
  // too. The "extended header" case sets only the flag and adds no such header: the title must
  // still be read. The byte strings carry explicit lengths because a literal would otherwise end
  // at its first zero.
  const Case cases[] = {
      {"UTF-16 with mark", id3v2(3, {{"TIT2", song16le}}), "Song", "", ""},
      {"UTF-16 without mark", id3v2(3, {{"TIT2", song16nomark}}), "", "", ""},
      {"UTF-16BE, no mark", id3v2(4, {{"TIT2", std::string("\x02\0S\0o\0n\0g", 9)}}), "Song", "", ""},
      {"UTF-8", id3v2(4, {{"TIT2", "\x03Gr\xC3\xBC\xC3\x9F" "e"}}), "Grüße", "", ""},
      {"version 2.2", id3v2(2, {{"TT2", std::string("\0Old", 4)}, {"TYE", std::string("\0" "1999", 5)}}), "Old", "1999", ""},
      {"TIT1 when no TIT2", id3v2(3, {{"TIT1", std::string("\0Group", 6)}}), "Group", "", ""},
      {"genre (13): the number names it", id3v2(3, {{"TCON", std::string("\0(13)", 5)}}), "", "", "Pop"},
      {"genre 13 without brackets", id3v2(4, {{"TCON", std::string("\0" "13", 3)}}), "", "", "Pop"},
      {"genre (999) names nothing", id3v2(3, {{"TCON", std::string("\0(999)", 6)}}), "", "", ""},
      {"ISO-8859-1 title", id3v2(3, {{"TIT2", std::string("\0Gr\xFC\xDF" "e", 6)}}), "Grüße", "", ""},
      {"genre (13)Pop", id3v2(3, {{"TCON", std::string("\0(13)Pop", 8)}}), "", "", "Pop"},
      {"genre Pop", id3v2(3, {{"TCON", std::string("\0Pop", 4)}}), "", "", "Pop"},
      {"genre of 101 bytes", id3v2(3, {{"TCON", std::string(1, '\0') + std::string(101, 'g')}}), "", "", ""},
      {"8-bit genre of 100 bytes as UTF-8", id3v2(3, {{"TCON", std::string(1, '\0') + std::string(50, '\xE9')}}), "",
       "", e_acute_50.c_str()},
      {"8-bit genre of 102 bytes as UTF-8", id3v2(3, {{"TCON", std::string(1, '\0') + std::string(51, '\xE9')}}), "",
       "", ""},
      {"8-bit title of 499 quotes, cut to 750 bytes", id3v2(3, {{"TIT1", std::string(1, '\0') + std::string(499, '\x93')}}),
       quotes_250.c_str(), "", ""},
      {"8-bit title cut before a character", id3v2(3, {{"TIT2", std::string("\0a", 2) + std::string(498, '\x93')}}),
       a_quotes_249.c_str(), "", ""},
      {"TDRC year", id3v2(4, {{"TDRC", std::string("\0" "2011-05-02", 11)}}), "", "2011", ""},
      {"TYER wins over TDRC", id3v2(3, {{"TDRC", std::string("\0" "2011", 5)}, {"TYER", std::string("\0" "1990", 5)}}), "", "1990", ""},
      {"extended header", id3v2(3, {{"TIT2", std::string("\0X", 2)}}, 0, 0x40), "X", "", ""},
      {"compressed frame skipped", [] {
         std::string t = id3v2(3, {{"TIT2", std::string("\0Z", 2)}});
         // Ten bytes of tag header, then byte 9 of the frame: the second flag byte, after four of
         // identifier and four of size. Its top bit marks a compressed frame in version 2.3.
         t[10 + 9] = static_cast<char>(0x80);
         return t;
       }(), "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MediaFile f = bytes_file(c.tag + zeros(200));
    TID3v2 t;
    // True says that a tag was found, also in the cases where each text is dropped. The zeros
    // appended to the file lie outside the tag's stated size.
    ASSERT_TRUE(t.ReadFromStream(f));
    EXPECT_TRUE(t.exists);
    EXPECT_EQ(t.title, c.title);
    EXPECT_EQ(t.year, c.year);
    EXPECT_EQ(t.genre, c.genre);
  }

  // A real extended header puts its size where a frame identifier should
  // begin: the walk stops and nothing is read.
  std::string ext = id3v2(3, {{"TIT2", std::string("\0X", 2)}}, 0, 0x40);
  // The six bytes go in right behind the ten-byte tag header, so the first identifier the walk
  // meets is 00 00 00 06 instead of TIT2. The call still succeeds, and only the title stays empty.
  ext.insert(10, be32(6) + zeros(2));
  MediaFile fe = bytes_file(ext + zeros(100));
  TID3v2 te;
  ASSERT_TRUE(te.ReadFromStream(fe));
  EXPECT_EQ(te.title, "");

  // A stated size past the end of the file: a tag of size 0.
  MediaFile big = bytes_file(id3v2(3, {{"TIT2", std::string("\0X", 2)}}, 0, 0, 5000) + zeros(100));
  TID3v2 tb;
  // The tag takes 22 bytes and the file 122, against a stated 5000. The tag still counts as
  // existing; its size of 0 and empty title show that nothing was taken from it.
  ASSERT_TRUE(tb.ReadFromStream(big));
  EXPECT_TRUE(tb.exists);
  EXPECT_EQ(tb.size, 0u);
  EXPECT_EQ(tb.title, "");

  // Three bytes can't hold the ten-byte tag header. This is the case in this test where the call
  // itself returns false.
  MediaFile tiny = bytes_file("ID3");
  EXPECT_FALSE(TID3v2().ReadFromStream(tiny));

  // Comment and link: language and description skipped; the link only
  // differs from the comment when it is another text.
  const std::string comm = std::string("\0eng", 4) + "desc" + std::string(1, '\0') + "  Nice  ";
  // WXXX has no language field: an encoding byte, the description up to its zero, then the
  // address. COMM has three letters of language before the description. The spaces around "Nice"
  // must be trimmed.
  const std::string wxxx = std::string(1, '\0') + "d" + std::string(1, '\0') + "http://x.example";
  MediaFile fc = bytes_file(id3v2(3, {{"COMM", comm}, {"WXXX", wxxx}}) + zeros(10));
  TID3v2 tc;
  ASSERT_TRUE(tc.ReadFromStream(fc));
  EXPECT_EQ(tc.comment, "Nice");
  EXPECT_EQ(tc.link, "http://x.example");

  // A comment of 53 bytes 0xFF is 106 bytes as UTF-8: past the limit, dropped.
  const std::string ff = std::string("\0eng", 4) + std::string(1, '\0') + std::string(53, '\xFF');
  MediaFile fff = bytes_file(id3v2(3, {{"COMM", ff}}) + zeros(10));
  TID3v2 tff;
  ASSERT_TRUE(tff.ReadFromStream(fff));
  EXPECT_EQ(tff.comment, "");
}

TEST(Id3v1AndApe, FieldsAndLimits) {
  // The fields add up to 3 + 30 + 30 + 30 + 4 + 30 bytes, and the genre byte pushed next makes
  // 128, the fixed size of an ID3v1 tag at the end of a file. The artist fills its field with no
  // terminating zero, so a reader has to stop at the field's width.
  std::string tag = "TAG" + pad("Hello", 30) + std::string(30, 'A') + pad("Album", 30) + "1999" + zeros(30);
  tag.push_back(static_cast<char>(148));
  MediaFile f = bytes_file(zeros(500) + tag);
  TID3v1 v1;
  ASSERT_TRUE(v1.ReadFromStream(f));
  EXPECT_TRUE(v1.exists);
  EXPECT_EQ(v1.title, "Hello");
  EXPECT_EQ(v1.artist, std::string(30, 'A'));
  EXPECT_EQ(v1.year, "1999");
  // Genre 148 is one past the last named number, 147, and gives an empty name.
  EXPECT_EQ(v1.GenreName(), "");
  EXPECT_EQ(TID3v1::genre_name(0), "Blues");
  EXPECT_EQ(TID3v1::genre_name(147), "Synthpop");

  // APE version 2: a 300-byte value gives its first 250 bytes and the next
  // item still reads; keys match without regard to case.
  auto item = [](const std::string& key, const std::string& value) {
    // The size counts the value alone, without the key or its zero. A reader that steps by the 250
    // bytes it keeps, and not by the stated 300, would land inside the first value and miss the
    // artist.
    return le32(static_cast<std::uint32_t>(value.size())) + le32(0) + key + std::string(1, '\0') + value;
  };
  const std::string items = item("TITLE", std::string(300, 't')) + item("artist", "Someone");
  // The footer is 32 bytes, and its size field covers the items and the footer itself: 314 + 22 +
  // 32 = 368 here.
  const std::string footer = "APETAGEX" + le32(2000) + le32(static_cast<std::uint32_t>(items.size() + 32)) + le32(2) +
                             le32(0) + zeros(8);
  // An ID3v1 tag follows the footer, so the footer ends 128 bytes before the end of the file. The
  // version 1 file below has its footer at the very end; both places must be found.
  MediaFile fa = bytes_file(zeros(100) + items + footer + tag);
  TAPEtag ape;
  ASSERT_TRUE(ape.ReadFromStream(fa));
  EXPECT_TRUE(ape.exists);
  EXPECT_EQ(ape.title, std::string(250, 't'));
  EXPECT_EQ(ape.artist, "Someone");

  // APE version 1: code page 437 texts.
  const std::string items1 = item("Album", "\x81" "ber");
  // Version 1000 instead of 2000 selects the other text encoding: the byte 0x81 is ü in code page
  // 437, while by itself it is not valid UTF-8.
  const std::string footer1 = "APETAGEX" + le32(1000) + le32(static_cast<std::uint32_t>(items1.size() + 32)) + le32(1) +
                              le32(0) + zeros(8);
  MediaFile f1 = bytes_file(zeros(10) + items1 + footer1);
  TAPEtag ape1;
  ASSERT_TRUE(ape1.ReadFromStream(f1));
  EXPECT_EQ(ape1.album, "über");

  // A tag size beyond the file and an item count far beyond the items.
  const std::string hostile = "APETAGEX" + le32(2000) + le32(0x7FFFFFFF) + le32(0xFFFFFFFF) + zeros(12);
  // The file is exactly one 32-byte footer with no items before it. The footer is recognised, so
  // the call returns true, and the title stays empty.
  MediaFile fh = bytes_file(hostile);
  TAPEtag ah;
  EXPECT_TRUE(ah.ReadFromStream(fh));
  EXPECT_EQ(ah.title, "");
}

std::string flac_file(const std::string& comments, bool comment_last) {
  // Bytes 10 to 13 pack several fields. 0A C4 4 is the 20-bit rate 44100; the next three bits,
  // 001, are the channels less one; the next five, 01111, are the bits per sample less one, so 16.
  // The sample count that ends the group is 441000, which is 10 seconds.
  std::string info = zeros(34);
  info[10] = 0x0A;
  info[11] = static_cast<char>(0xC4);
  info[12] = 0x42;
  info[13] = static_cast<char>(0xF0);
  info.replace(14, 4, be32(441000));
  std::string s = "fLaC" + std::string(1, '\0') + be24(34) + info;
  // The top bit of a block's first byte marks the last metadata block, the rest is its type: 0x84
  // is a final comment block, 0x04 one that has a successor. In the second case a padding block,
  // 0x81, ends the metadata. The 1000 zeros after it stand for the audio.
  s += std::string(1, static_cast<char>(comment_last ? 0x84 : 0x04)) + be24(static_cast<std::uint32_t>(comments.size())) + comments;
  if (!comment_last) s += std::string(1, static_cast<char>(0x81)) + be24(10) + zeros(10);
  return s + zeros(1000);
}

// The genre names are the ID3v1 list with the Winamp extensions exactly as
// it was published, misspellings included: other programs of the network
// name genres with these texts, so a corrected spelling would stop matching.
TEST(Id3v1AndApe, GenreNamesAreTheListAsPublished) {
  // The numbers cover both ends of the list, the step from 79 to 80 where the extensions begin,
  // and the first and last numbers without a name.
  const std::pair<int, const char*> cases[] = {
      {0, "Blues"},       {40, "AlternRock"},       {67, "Psychadelic"},
      {79, "Hard Rock"},  {80, "Folk"},             {85, "Bebob"},
      {92, "Progessive Rock"}, {144, "Trash Metal"}, {147, "Synthpop"},
      {148, ""},          {255, ""}};
  for (const auto& [number, name] : cases) {
    EXPECT_EQ(TID3v1::genre_name(static_cast<std::uint8_t>(number)), name) << number;
  }
}

TEST(FlacFile, StreamInfoAndComments) {
  auto c = [](const std::string& t) { return le32(static_cast<std::uint32_t>(t.size())) + t; };
  // Lengths in the comment block are little-endian, unlike the big-endian size in the FLAC block
  // header around it. The second title, in lower case, must not replace "Song".
  const std::string comments = c("vendor") + le32(3) + c("TITLE=Song") + c("title=x") + c("ARTIST=Band");
  for (bool last : {true, false}) {
    SCOPED_TRACE(last);
    MediaFile f = bytes_file(flac_file(comments, last));
    TFLACfile flac;
    ASSERT_TRUE(flac.Load(f));
    EXPECT_TRUE(flac.IsValid());
    EXPECT_EQ(flac.sample_rate, 44100u);
    EXPECT_EQ(flac.channels, 2);
    EXPECT_EQ(flac.bits_per_sample, 16);
    EXPECT_DOUBLE_EQ(flac.Duration(), 10.0);
    EXPECT_EQ(flac.vorbis.title, "Song");
    EXPECT_EQ(flac.vorbis.artist, "Band");
    EXPECT_EQ(flac.audio_size, 1000u) << "the metadata blocks are no audio";
  }
  // After an ID3v2 tag the stream is not recognised.
  MediaFile tagged = bytes_file(id3v2(3, {{"TIT2", std::string("\0X", 2)}}) + flac_file(comments, true));
  TFLACfile flac;
  // Load returning true does not mean a stream was found; callers have to ask IsValid as well.
  ASSERT_TRUE(flac.Load(tagged));
  EXPECT_FALSE(flac.IsValid());
  EXPECT_EQ(flac.BitRate(), 0u);
}

TEST(MpegAudio, SearchWindowsVbrHeadersAndValidity) {
  // Constant rate, 1,000,000 bytes from byte 0: 62.5 seconds.
  {
    // 1,000,000 * 8 / 128,000 = 62.5. The length comes from the file size and the rate, as no VBR
    // header is present.
    MediaFile f = bytes_file(mpeg_frames(1'000'000));
    TMPEGaudio mp3;
    ASSERT_TRUE(mp3.Load(f));
    EXPECT_TRUE(mp3.IsValid());
    EXPECT_EQ(mp3.BitRate(), 128);
    EXPECT_DOUBLE_EQ(mp3.Duration(), 62.5);
  }
  // After a 100-kilobyte ID3v2 tag.
  {
    MediaFile f = bytes_file(id3v2(3, {{"TIT2", std::string("\0T", 2)}}, 100 * 1024) + mpeg_frames(20000));
    TMPEGaudio mp3;
    ASSERT_TRUE(mp3.Load(f));
    EXPECT_TRUE(mp3.IsValid());
    EXPECT_EQ(mp3.id3v2.title, "T");
    // The position is counted from the end of the ID3v2 tag, not from the start of the file.
    EXPECT_EQ(mp3.frame.position, 0u);
  }
  // No frame in the first window: the middle of the file, its position
  // in that window taken off.
  {
    MediaFile f = bytes_file(zeros(10050) + mpeg_frames(9950));
    TMPEGaudio mp3;
    ASSERT_TRUE(mp3.Load(f));
    EXPECT_TRUE(mp3.IsValid());
    EXPECT_EQ(mp3.frame.position, 50u);
    // The file is 20000 bytes, so its middle is at 10000 and the first frame, at 10050, is 50
    // bytes into that window. Only those 50 bytes are taken off the size, not the 10050 zeros:
    // 19950 * 8 / 128000 = 1.246875 seconds.
    EXPECT_DOUBLE_EQ(mp3.Duration(), (20000.0 - 50) / 128 / 1000 * 8);
  }
  struct Case {
    const char* what;
    std::string bytes;
    bool valid;
    std::uint16_t rate;
    double duration;
  };
  std::string free_format = mpeg_frames(10000);
  // The third header byte holds the bit rate index in its upper half. Zero there means free
  // format, a frame that does not state its rate.
  for (std::size_t at = 0; at + 4 <= free_format.size(); at += 417) free_format[at + 2] = 0x00;
  // A frame holds 1152 samples, hence 144 * 8 in the durations: 1000 frames last 26.12 seconds.
  // 417000 bytes in that time round to 128 kbit/s and 13061 bytes to 4. The 4 kbit/s and 0.05
  // second files keep their computed values and are only marked invalid. With a frame count of
  // zero, the duration comes from the file size: 3336 * 8 / 128000 = 0.2085 seconds.
  const Case cases[] = {
      {"Xing, 1000 frames", vbr_stream("Xing", 1000, 417000), true, 128, 144.0 * 1000 * 8 / 44100},
      {"VBRI, 1000 frames", vbr_stream("VBRI", 1000, 417000), true, 128, 144.0 * 1000 * 8 / 44100},
      {"4 kbit/s", vbr_stream("Xing", 1000, 13061), false, 4, 144.0 * 1000 * 8 / 44100},
      {"0.05 seconds", vbr_stream("Xing", 2, 834), false, 128, 144.0 * 2 * 8 / 44100},
      {"Xing with no frames", vbr_stream("Xing", 0, 0), true, 128, (417.0 * 8) / 128 / 1000 * 8},
      {"free format", free_format, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MediaFile f = bytes_file(c.bytes);
    TMPEGaudio mp3;
    ASSERT_TRUE(mp3.Load(f));
    EXPECT_EQ(mp3.IsValid(), c.valid);
    EXPECT_EQ(mp3.BitRate(), c.rate);
    EXPECT_NEAR(mp3.Duration(), c.duration, 1e-9);
  }
}

// A bit writer for ADTS headers.
struct Bits {
  std::string out;
  int used = 0;
  // Writes the low n bits of value, highest first. A zero byte is added whenever the last one is
  // full, so later bits only need to be set. Putting 0xFFF in 12 bits gives FF F0, and the next
  // call goes on in the lower half of the second byte.
  void put(std::uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (used % 8 == 0) out.push_back('\0');
      if ((value >> i) & 1) out.back() = static_cast<char>(out.back() | (0x80 >> (used % 8)));
      ++used;
    }
  }
};
std::string adts_frame(std::uint32_t length, std::uint32_t fullness) {
  // The fields add up to 56 bits, the seven bytes of a header without CRC. The length includes
  // these seven bytes: it must be at least 7, or the unsigned length - 7 wraps round, and at most
  // 8191 to fit its 13 bits.
  Bits b;
  b.put(0xFFF, 12);
  b.put(0, 1);      // MPEG-4
  b.put(0, 2);      // layer
  b.put(1, 1);      // no CRC
  b.put(1, 2);      // LC
  b.put(4, 4);      // 44100 Hz
  b.put(0, 1);
  b.put(2, 3);      // two channels
  b.put(0, 4);
  b.put(length, 13);
  b.put(fullness, 11);
  b.put(0, 2);
  return b.out + zeros(length - 7);
}

TEST(OtherAudio, FixturesFromTheLayouts) {
  // ADTS at constant rate: the first frame alone gives the bit rate.
  {
    MediaFile f = bytes_file(adts_frame(200, 0x100) + adts_frame(400, 0x100));
    TAACfile aac;
    ASSERT_TRUE(aac.Load(f));
    EXPECT_TRUE(aac.IsValid());
    // A frame is 1024 samples, so 200 * 8 * 44100 / 1024 = 68906. Averaging both frames would give
    // 103359. A fullness of 0x7FF would mark a variable rate; 0x100 does not.
    EXPECT_EQ(aac.bit_rate, 68906u);
    EXPECT_EQ(aac.channels, 2);
    EXPECT_EQ(aac.sample_rate, 44100u);
  }
  // Musepack 7, and 8 (loads, not valid), and no "MP+".
  {
    MediaFile f = bytes_file(pad("MP+\x07" + le32(1000) + le32(0), 100000));
    TMPCfile mpc;
    ASSERT_TRUE(mpc.Load(f));
    EXPECT_TRUE(mpc.valid);
    EXPECT_EQ(mpc.sample_rate, 44100u);
    // 1000 frames of 1152 samples at 44100 Hz last 26.12 seconds, cut to 26; 100000 bytes in that
    // time are just over 30 kbit/s, cut to 30.
    EXPECT_EQ(mpc.duration, 26u);
    EXPECT_EQ(mpc.bit_rate, 30u);
    MediaFile f8 = bytes_file(pad("MP+\x08" + le32(1000) + le32(0), 1000));
    EXPECT_TRUE(mpc.Load(f8));
    // The same object was valid a moment ago, so Load has to clear what an earlier file left
    // behind.
    EXPECT_FALSE(mpc.valid);
    MediaFile none = bytes_file(pad("MPCK", 1000));
    EXPECT_FALSE(mpc.Load(none));
  }
  // Monkey's Audio from version 3950: 294912 samples a frame.
  {
    const std::string head = "MAC " + le16(3990) + le16(2000) + le16(0) + le16(2) + le32(44100) + le32(0) + le32(0) +
                             le32(2) + le32(100000) + le32(0) + le32(0);
    MediaFile f = bytes_file(pad(head, 50000));
    TMonkey ape;
    ASSERT_TRUE(ape.Load(f));
    EXPECT_TRUE(ape.IsValid());
    // Two frames, of which the last has 100000 samples: 294912 + 100000 = 394912. The bit rate
    // expected below is cut to a whole number, 44.
    EXPECT_DOUBLE_EQ(ape.Duration(), 394912.0 / 44100);
    EXPECT_EQ(ape.BitRate(), static_cast<std::uint32_t>(50000.0 / 394912 * 44.1 * 8));
    // A zero sample rate is no stream.
    std::string zero = head;
    zero.replace(12, 4, le32(0));
    MediaFile fz = bytes_file(pad(zero, 50000));
    ASSERT_TRUE(ape.Load(fz));
    EXPECT_FALSE(ape.IsValid());
    EXPECT_EQ(ape.Duration(), 0);
  }
  // TwinVQ with its text chunks.
  {
    // The channel field is stored less one, so 1 means stereo. 48 is the bit rate in kbit/s and 44
    // stands for 44100 Hz.
    const std::string head = "TWIN97012000" + be32(100) + "COMM" + be32(16) + be32(1) + be32(48) + be32(44) + be32(0);
    const std::string chunks = "NAME" + be32(4) + "Song" + "AUTH" + be32(9) + "  Artist " + "DATA" + be32(0);
    MediaFile f = bytes_file(pad(head + chunks, 6120));
    TTwinVQ vqf;
    ASSERT_TRUE(vqf.Load(f));
    EXPECT_TRUE(vqf.exists);
    EXPECT_EQ(vqf.channels, 2);
    EXPECT_EQ(vqf.sample_rate, 44100);
    EXPECT_EQ(vqf.title, "Song");
    EXPECT_EQ(vqf.author, "Artist");
    // Of the 6120 bytes 6000 count as audio. One kbit/s is 125 bytes a second, so the duration is
    // 6000 / 125 / 48 = 1 second.
    EXPECT_DOUBLE_EQ(vqf.duration, 6000.0 / 125 / 48);
    std::string no_rate = head;
    // Offset 28 holds the bit rate, the divisor of the duration. With zero there Load itself
    // fails, unlike the Monkey's Audio case above.
    no_rate.replace(28, 4, be32(0));
    MediaFile fz = bytes_file(pad(no_rate, 600));
    EXPECT_FALSE(vqf.Load(fz));
  }
}

TEST(OtherAudio, WmaOf300MiBHasItsDuration) {
  testing::TempDir dir;
  const auto path = dir.path() / "big.wma";
  auto guid = [](std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
  };
  const std::string header = guid({0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C});
  const std::string file_props = guid({0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11, 0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65});
  const std::string stream_props = guid({0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11, 0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65});
  // The zeros put the bit rate at offset 100 of this object: 16 bytes of identifier, 8 of size and
  // 76 more. With its own 4 bytes that makes the stated 104. The stream object adds up to 90 in
  // the same way, and the header before both is 30, so the total stated below must change with any
  // of them.
  std::string fp = file_props + le32(104) + le32(0) + zeros(76) + le32(128000);
  std::string sp = stream_props + le32(90) + le32(0) + zeros(56) + le16(2) + le32(44100) + le32(16000);
  const std::string bytes = header + le32(30 + 104 + 90) + le32(0) + le32(2) + zeros(2) + fp + sp;
  test::write_file(path, bytes);
  std::filesystem::resize_file(path, 300ull * 1024 * 1024);  // sparse
  TWMAfile wma;
  ASSERT_TRUE(wma.LoadFromFile(path.string()));
  EXPECT_TRUE(wma.valid);
  EXPECT_EQ(wma.bit_rate, 128u);
  EXPECT_EQ(wma.sample_rate, 44100u);
  // The file is 314,572,800 bytes, or 2,516,582,400 bits. That is more than a signed 32-bit number
  // holds, so a narrower calculation would go wrong; the right result is 19660.8 seconds.
  EXPECT_DOUBLE_EQ(wma.duration, 300.0 * 1024 * 1024 * 8 / 128000);
}

TEST(Images, EdgeCasesOfTheHeaders) {
  struct Case {
    const char* what;
    std::string bytes;
    ImageKind kind;
    std::uint32_t width, height, depth;
  };
  // The two bytes after the size are the bits per channel and the colour type. Type 5 is not
  // defined by PNG and must yield no image; type 6 is RGBA, so its depth is 4 * 8 = 32.
  const std::string png5 = "\x89PNG\r\n\x1a\n" + be32(13) + "IHDR" + be32(100) + be32(50) + "\x08\x05" + zeros(20);
  const std::string png6 = "\x89PNG\r\n\x1a\n" + be32(13) + "IHDR" + be32(100) + be32(50) + "\x08\x06" + zeros(20);
  const std::string tiff_no_bits = "II*" + std::string(1, '\0') + le32(8) + le16(2) + le16(256) + le16(3) + le32(1) +
                                   le16(100) + le16(0) + le16(257) + le16(3) + le32(1) + le16(50) + le16(0) + zeros(20);
  // Big-endian, and the height is a 32-bit value where the width is a 16-bit one, so the reader
  // must heed the entry's type. Three values of 16 bits don't fit an entry, so tag 258 holds an
  // offset: the entries end at 8 + 2 + 3 * 12 = 46, and offset 50 is the last of the three 8s. The
  // depth expected is 8, not 24.
  const std::string tiff_rgb = "MM" + std::string("\0*", 2) + be32(8) + be16(3) + be16(256) + be16(3) + be32(1) +
                               be16(100) + be16(0) + be16(257) + be16(4) + be32(1) + be32(50) + be16(258) + be16(3) +
                               be32(3) + be32(50) + be16(8) + be16(8) + be16(8) + zeros(10);
  // The EXIF segment's length counts its own two bytes: 2 + 4 + 2 + 12 = 20. Stepping by it leads
  // to the FF C2 frame header, where the height comes before the width, and three components of 8
  // bits give a depth of 24.
  const std::string exif_first = std::string("\xFF\xD8\xFF\xE1", 4) + be16(20) + "Exif" + zeros(2) + zeros(12) +
                                 std::string("\xFF\xC2", 2) + be16(17) + "\x08" + be16(480) + be16(640) + "\x03" +
                                 zeros(40);
  const Case cases[] = {
      {"PNG colour type 5", png5, ImageKind::none, 0, 0, 0},
      {"PNG RGBA", png6, ImageKind::png, 100, 50, 32},
      {"TIFF without bits per sample", tiff_no_bits, ImageKind::none, 0, 0, 0},
      {"TIFF with bits per sample stored apart", tiff_rgb, ImageKind::tiff, 100, 50, 8},
      {"progressive JPEG after EXIF", exif_first, ImageKind::jpeg, 640, 480, 24},
      {"short file", "GIF89a", ImageKind::none, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MediaFile f = bytes_file(c.bytes);
    TDCImageInfo info;
    read_image_info(info, f);
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.depth, c.depth);
  }
  // PSP: the fixed offsets.
  std::string psp = zeros(71);
  // 71 bytes is the shortest file that holds every field read: the last, at 69, takes two bytes.
  psp.replace(50, 8, le32(640) + le32(480));
  psp.replace(69, 2, le16(24));
  MediaFile fp = bytes_file(psp);
  record_audioinfo info;
  read_psp_info(fp, info);
  EXPECT_EQ(info.value1, 640u);
  EXPECT_EQ(info.value2, 480u);
  EXPECT_EQ(info.value3, 24u);
}

// Each tag begins with the size of the one before it, written here as zero, so the tests don't
// depend on that field. The four zeros after the time stamp are its high byte and the stream
// number; stamps must therefore fit 24 bits.
std::string flv_tag(std::uint8_t type, std::uint32_t stamp, const std::string& data) {
  return be32(0) + std::string(1, static_cast<char>(type)) + be24(static_cast<std::uint32_t>(data.size())) + be24(stamp) +
         std::string(4, '\0') + data;
}
// The number is an IEEE double stored high byte first. Shifting its bits out of an integer gives
// that order whatever the byte order of the machine.
std::string flv_meta(double duration) {
  std::uint64_t raw;
  std::memcpy(&raw, &duration, 8);
  std::string d;
  for (int i = 7; i >= 0; --i) d.push_back(static_cast<char>(raw >> (i * 8)));
  return std::string(1, '\x02') + be16(10) + "onMetaData" + "\x08" + be32(1) + be16(8) + "duration" +
         std::string(1, '\0') + d;
}

TEST(Video, FlvDurationRuleAndCodecs) {
  const std::string head = std::string("FLV\x01\x05", 5) + be32(9);
  // H.263 key frame: start code 1, 13 bits, size code 5 (320 x 240).
  Bits h263;
  // 0x12 is a key frame with codec 2. The codec's own picture header follows at bit level, so the
  // size code straddles a byte boundary and a reader has to extract it by bits.
  h263.put(0x12, 8);
  h263.put(1, 17);
  h263.put(0, 13);
  h263.put(5, 3);
  const std::string video = pad(h263.out, 20);
  {
    std::string s = head + flv_tag(18, 0, flv_meta(4000)) + flv_tag(9, 0, video);
    for (std::uint32_t t = 40; t <= 5000; t += 40) s += flv_tag(9, t, std::string(1, '\x22') + zeros(10));
    MediaFile f = bytes_file(s + be32(0));
    record_audioinfo info;
    read_flv_info(f, info);
    EXPECT_EQ(info.codec, "H.263");
    EXPECT_EQ(info.value1, 320u);
    EXPECT_EQ(info.value2, 240u);
    EXPECT_EQ(info.value3, 5u);  // 4000 s in a small file is no duration: the last time stamp
  }
  {
    std::string s = head + flv_tag(18, 0, flv_meta(3.9)) + flv_tag(9, 0, std::string("\x17\x00", 2) + zeros(10));
    for (std::uint32_t t = 40; t <= 400; t += 40) s += flv_tag(9, t, std::string("\x27\x01", 2) + zeros(10));
    // This file ends right after the last tag, without the closing size field that the first one
    // has; both must be read.
    MediaFile f = bytes_file(s);
    record_audioinfo info;
    read_flv_info(f, info);
    EXPECT_EQ(info.codec, "");
    // 3.9 seconds from the metadata are believed and cut to 3. The last time stamp, 400 ms, would
    // have given 0.
    EXPECT_EQ(info.value3, 3u);
  }
}

// The size includes the eight bytes of size and type, so an empty atom states 8.
std::string atom(const std::string& type, const std::string& body) {
  return be32(static_cast<std::uint32_t>(8 + body.size())) + type + body;
}
std::string mvhd(std::uint32_t scale, std::uint32_t duration) {
  return atom("mvhd", zeros(12) + be32(scale) + be32(duration) + zeros(80));
}
// Width and height are 16.16 fixed-point numbers, hence the shift: 320 is stored as 0x01400000.
std::string tkhd(std::uint32_t w, std::uint32_t h) { return atom("tkhd", zeros(76) + be32(w << 16) + be32(h << 16)); }

TEST(Video, Mp4AtomWalk) {
  const std::string ftyp = atom("ftyp", "isom" + be32(0));
  const std::string moov =
      atom("moov", mvhd(1000, 7500) + atom("trak", tkhd(320, 240)) + atom("trak", tkhd(0, 0)));
  const std::string mdat = atom("mdat", zeros(100));
  struct Case {
    const char* what;
    std::string bytes;
    std::uint32_t w, h, d;
  };
  // 7500 units at 1000 a second are cut to 7 seconds. The second track has size 0 x 0, as a sound
  // track does, and must not overwrite 320 x 240. "no mdat" holds a complete moov and still
  // expects zeros: values are given only when media data is there as well.
  const Case cases[] = {
      {"moov first", ftyp + moov + mdat, 320, 240, 7},
      {"moov after mdat", ftyp + mdat + moov, 320, 240, 7},
      {"no mdat", ftyp + moov, 0, 0, 0},
      {"time scale 0", ftyp + atom("moov", mvhd(0, 10)) + mdat, 0, 0, 0},
      {"atom past the end", ftyp + be32(100000) + "moov" + zeros(20), 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MediaFile f = bytes_file(c.bytes);
    TMP4Parser p;
    p.Parse(f);
    EXPECT_EQ(p.width, c.w);
    EXPECT_EQ(p.height, c.h);
    EXPECT_EQ(p.duration, c.d);
  }
  // Containers nested deeper than the walk goes end it without a fault.
  std::string deep = atom("mdat", "");
  // Each pass wraps what was built so far, so the result is 200 moov atoms inside one another with
  // an empty mdat in the middle. What matters is that Parse returns; a walk without a depth limit
  // would use stack for each level.
  for (int i = 0; i < 200; ++i) deep = atom("moov", deep);
  MediaFile fd = bytes_file(deep);
  TMP4Parser p;
  p.Parse(fd);
  EXPECT_EQ(p.width, 0u);
}

TEST(Video, AviAndQuickTimeFixedOffsets) {
  std::string avi = zeros(116);
  avi.replace(32, 4, le32(40000));  // 25 frames a second
  avi.replace(48, 4, le32(250));
  // Width and height stand next to each other at 64 and 68. With 250 frames at 1,000,000 / 40,000
  // = 25 a second, the duration is 10 seconds.
  avi.replace(64, 8, le32(5000) + le32(3000));
  avi.replace(112, 4, "xvid");
  MediaFile f = bytes_file(avi);
  record_audioinfo info;
  read_avi_info(f, info);
  EXPECT_EQ(info.value1, 5000u);
  EXPECT_EQ(info.value2, 3000u);
  EXPECT_EQ(info.value3, 10u);
  EXPECT_EQ(info.codec, "xvid");
  avi.replace(32, 4, le32(2000000));  // under one frame a second: no rate
  MediaFile fz = bytes_file(avi);
  read_avi_info(fz, info);
  // info still held 5000 from the call before, so the reader must clear or overwrite it even when
  // it finds no rate.
  EXPECT_EQ(info.value1, 0u);

  // Version 1 movie and track headers carry 64-bit times.
  const std::string mvhd1 = atom("mvhd", std::string("\x01\0\0\0", 4) + zeros(16) + be32(600) + be32(0) + be32(6000) + zeros(80));
  // Three times in this header grow from 4 to 8 bytes, so the width moves from offset 76 to 4 + 84
  // = 88.
  const std::string tkhd1 = atom("tkhd", std::string("\x01\0\0\0", 4) + zeros(84) + be32(640u << 16) + be32(360u << 16));
  // 80 zero bytes separate the movie header from the track, and the track header must still be
  // found. The duration is 6000 / 600 = 10 seconds.
  MediaFile q = bytes_file(atom("moov", mvhd1 + zeros(80) + atom("trak", tkhd1)));
  read_quicktime_info(q, info);
  EXPECT_EQ(info.value3, 10u);
  EXPECT_EQ(info.value1, 640u);
  EXPECT_EQ(info.value2, 360u);

  // The movie header after the media data is found by the top-level walk;
  // a size that runs past the end or below a header stops it with no values.
  const std::string moov = atom("moov", mvhd1 + zeros(80) + atom("trak", tkhd1));
  const std::string mdat = atom("mdat", zeros(5000));
  // In the second case size 1 means that a 64-bit size follows the type; it counts its 16-byte
  // header, so 16 + 5000 leads to moov. In the third the size runs far past the end, and in the
  // fourth 4 is less than the eight bytes of the header itself.
  struct Case {
    std::string bytes;
    std::uint32_t seconds;
  } cases[] = {{atom("ftyp", "qt  ") + mdat + moov, 10},
               {atom("ftyp", "qt  ") + be32(1) + "mdat" + be32(0) + be32(16 + 5000) + zeros(5000) + moov, 10},
               {atom("ftyp", "qt  ") + be32(0x7FFFFFF0) + "mdat" + zeros(5000) + moov, 0},
               {atom("ftyp", "qt  ") + be32(4) + "mdat" + zeros(5000) + moov, 0}};
  // info is shared by all the cases, and the two with values come first. The zeros expected
  // afterwards also show that a walk which stops leaves nothing of the previous file.
  for (const Case& c : cases) {
    MediaFile m = bytes_file(c.bytes);
    read_quicktime_info(m, info);
    EXPECT_EQ(info.value3, c.seconds);
    EXPECT_EQ(info.value1, c.seconds ? 640u : 0u);
  }
}

TEST(Iptc, DatasetsAndUrl) {
  auto ds = [](int n, const std::string& v) {
    // A dataset is the marker 1C, record 2, its number, a 16-bit big-endian length and the value.
    return std::string("\x1C\x02", 2) + static_cast<char>(n) + be16(static_cast<std::uint32_t>(v.size())) + v;
  };
  // Datasets 5 and 105 both offer a title, and the headline in 105 is the one expected.
  const std::string block = ds(5, "Name") + ds(105, "Headline") + ds(110, "Credit") + ds(55, "2001");
  // The name is a length byte and nine characters, already an even count, so no filler follows.
  // The three zeros and the 0x10 form the 32-bit data size, 16, the length of the address.
  const std::string url = std::string("8BIM\x04\x0B\x09Image URL\0\0\0", 19) + "\x10" + "http://a.example";
  // The leading "junk" shows that the blocks are searched for, not expected at the start of the
  // file. The last "8BIM" begins a block with no useful content.
  const std::string bytes = "junk" + url + std::string("8BIM\x04\x04\0\0", 8) + be32(static_cast<std::uint32_t>(block.size())) +
                            block + "8BIM" + zeros(20);
  MediaFile f = bytes_file(bytes);
  const IptcTexts t = read_iptc_tags(f);
  EXPECT_EQ(t.title, "Headline");
  EXPECT_EQ(t.artist, "Credit");
  EXPECT_EQ(t.year, "2001");
  EXPECT_EQ(t.url, "http://a.example");
  // No album dataset is in the block, and the flag has to say so.
  EXPECT_FALSE(t.has_album);
}

}  // namespace
}  // namespace nelvo::share
