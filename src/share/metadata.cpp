/*
 * Turns one file into three numbers, a format name and descriptive texts, choosing the reader by
 * extension. Both entry points try audio_values first, and its handled flag tells them whether the
 * extension was settled there or their own branches must look further. The indexing path then
 * fills gaps from the file name and cuts the texts to length, in that order, because a name can
 * exceed the limits too. The catalogue path stops at the numbers and the format. Extensions are
 * compared as they come, so callers must pass them in lower case with the leading dot.
 */
#include "share/metadata.h"

#include <cmath>

#include "core/failure.h"
#include "core/util.h"

namespace nelvo::share {

using core::tutil;
using namespace media_text;

namespace {

// Drops the fraction, so 215.9 gives 215. NaN, infinity, zero and negative durations give 0.
std::uint32_t whole_seconds(double d) {
  if (!std::isfinite(d) || d <= 0) return 0;
  // Converting a double outside the 32-bit range is undefined behaviour, so large values are
  // pinned to the maximum before the cast.
  return d >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(d);
}

// WAV durations round to the nearest second, ties to even.
std::uint32_t rounded_seconds(double d) {
  if (!std::isfinite(d) || d <= 0) return 0;
  // In the default rounding mode 2.5 becomes 2 and 3.5 becomes 4, where whole_seconds would give 2
  // and 3.
  return d >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(std::nearbyint(d));
}

void set_values(MediaMetadata& m, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  m.values[0] = a;
  m.values[1] = b;
  m.values[2] = c;
}

bool is_image(const ByteString& e) {
  return e == ".bmp" || e == ".jpg" || e == ".gif" || e == ".png" || e == ".pcx" || e == ".tiff" || e == ".jpeg";
}

bool is_mpeg_video(const ByteString& e) { return e == ".mpe" || e == ".mpg" || e == ".wmv" || e == ".mpeg"; }

// Without with_comment the comment text is not carried over, and the link is taken only when it
// differs from the comment. A tag holding the same text in both fields then leaves comments and
// url as they were.
void id3v2_texts(const TID3v2& t, MediaMetadata& m, bool with_comment) {
  m.title = t.title;
  m.artist = t.artist;
  m.album = t.album;
  m.category = t.genre;
  m.year = t.year;
  if (with_comment) {
    m.comments = t.comment;
    m.url = t.link;
  } else if (t.link != t.comment) {
    m.url = t.link;
  }
}

void id3v1_texts(const TID3v1& t, MediaMetadata& m) {
  m.title = t.title;
  m.artist = t.artist;
  m.album = t.album;
  m.category = t.GenreName();
  m.year = t.year;
}

// The six texts that the APE tag, Vorbis comments and the WMA header all
// carry, each under its own names.
void six_texts(MediaMetadata& m, const ByteString& title, const ByteString& artist, const ByteString& album,
               const ByteString& category, const ByteString& comments, const ByteString& year) {
  m.title = title;
  m.artist = artist;
  m.album = album;
  m.category = category;
  m.comments = comments;
  m.year = year;
}

void ape_texts(const TAPEtag& t, MediaMetadata& m) {
  six_texts(m, t.title, t.artist, t.album, t.genre, t.comment, t.year);
}

// Each field is guarded by its own flag, so a tag that is absent leaves the text already in m,
// while one that is present replaces it even when it is empty.
void iptc_texts(const std::string& path, MediaMetadata& m) {
  const IptcTexts t = read_iptc_tags(path);
  if (t.has_title) m.title = t.title;
  if (t.has_category) m.category = t.category;
  if (t.has_year) m.year = t.year;
  if (t.has_artist) m.artist = t.artist;
  if (t.has_album) m.album = t.album;
  if (t.has_comments) m.comments = t.comments;
  if (t.has_url) m.url = t.url;
}

// The values of the audio readers when the file loads and is valid; false
// when it does not. Texts come along when `texts` is set.
bool audio_values(MetadataReaders& r, const std::string& path, const ByteString& e, MediaMetadata& m, bool texts,
                  bool& handled) {
  // Set before any reader runs, so a rejected audio file returns false with handled still true.
  // The caller can then tell "this reader refused the file" from "not an extension of this
  // function", which clears the flag at the end.
  handled = true;
  if (e == ".mp3") {
    if (!r.mpeg.LoadFromFile(path) || !r.mpeg.IsValid()) return false;
    set_values(m, r.mpeg.BitRate(), r.mpeg.SampleRate(), whole_seconds(r.mpeg.Duration()));
    if (texts) {
      // One tag supplies all the texts and the others are not used to fill its gaps: an ID3v2 tag
      // with an empty artist hides an ID3v1 tag that has one. The FLAC, MPC and APE branches below
      // choose in the same way.
      if (r.mpeg.id3v2.exists) id3v2_texts(r.mpeg.id3v2, m, false);
      else if (r.mpeg.id3v1.exists) id3v1_texts(r.mpeg.id3v1, m);
    }
    return true;
  }
  if (e == ".flac") {
    if (!r.flac.LoadFromFile(path) || !r.flac.IsValid()) return false;
    set_values(m, r.flac.BitRate(), r.flac.sample_rate, whole_seconds(r.flac.Duration()));
    if (texts) {
      // Vorbis comments win over ID3v2, and ID3v2 over ID3v1. Here the description becomes the
      // comment and the contact becomes the URL.
      if (r.flac.vorbis.exists) {
        const TFlacVorbisTag& v = r.flac.vorbis;
        six_texts(m, v.title, v.artist, v.album, v.genre, v.description, v.date);
        m.url = v.contact;
      } else if (r.flac.id3v2.exists) {
        id3v2_texts(r.flac.id3v2, m, true);
      } else if (r.flac.id3v1.exists) {
        id3v1_texts(r.flac.id3v1, m);
      }
    }
    return true;
  }
  if (e == ".vqf") {
    if (!r.twinvq.LoadFromFile(path) || !r.twinvq.exists) return false;
    set_values(m, r.twinvq.bit_rate, r.twinvq.sample_rate, whole_seconds(r.twinvq.duration));
    if (texts) {
      m.title = r.twinvq.title;
      m.artist = r.twinvq.author;
      m.album = r.twinvq.album;
      m.comments = r.twinvq.comment;
    }
    return true;
  }
  if (e == ".mpc") {
    if (!r.mpc.LoadFromFile(path) || !r.mpc.valid) return false;
    // This duration is passed on as the reader gives it, without whole_seconds.
    set_values(m, r.mpc.bit_rate, r.mpc.sample_rate, r.mpc.duration);
    if (texts) {
      if (r.mpc.ape.exists) ape_texts(r.mpc.ape, m);
      else if (r.mpc.id3v1.exists) id3v1_texts(r.mpc.id3v1, m);
    }
    return true;
  }
  if (e == ".ape") {
    if (!r.monkey.LoadFromFile(path) || !r.monkey.IsValid()) return false;
    set_values(m, r.monkey.BitRate(), r.monkey.SampleRate(), whole_seconds(r.monkey.Duration()));
    if (texts) {
      if (r.monkey.ape.exists) ape_texts(r.monkey.ape, m);
      else if (r.monkey.id3v2.exists) id3v2_texts(r.monkey.id3v2, m, true);
      else if (r.monkey.id3v1.exists) id3v1_texts(r.monkey.id3v1, m);
    }
    return true;
  }
  if (e == ".ogg") {
    if (!r.ogg.LoadFromFile(path) || !r.ogg.IsValid()) return false;
    set_values(m, r.ogg.nominal_bit_rate, r.ogg.sample_rate, whole_seconds(r.ogg.Duration()));
    if (texts) six_texts(m, r.ogg.title, r.ogg.artist, r.ogg.album, r.ogg.genre, r.ogg.comment, r.ogg.date);
    return true;
  }
  if (e == ".wma") {
    if (!r.wma.LoadFromFile(path) || !r.wma.valid) return false;
    set_values(m, r.wma.bit_rate, r.wma.sample_rate, whole_seconds(r.wma.duration));
    if (texts) six_texts(m, r.wma.title, r.wma.artist, r.wma.album, r.wma.genre, r.wma.comment, r.wma.year);
    return true;
  }
  if (e == ".wav") {
    if (!r.wav.LoadFromFile(path) || !r.wav.valid) return false;
    // The first value is the sample width rather than a bit rate, and no texts are set, so the
    // title of a WAV file comes from the fallbacks.
    set_values(m, r.wav.bits_per_sample, r.wav.sample_rate, rounded_seconds(r.wav.Duration()));
    return true;
  }
  handled = false;
  return false;
}

void avi_values(const std::string& path, MediaMetadata& m) {
  record_audioinfo info;
  read_avi_info(path, info);
  set_values(m, info.value1, info.value2, info.value3);
  m.format = info.value1 == 0 ? ByteString("AVI") : "AVI " + upper(info.codec);
  // The three values stand or fall together: 640 x 480 with a duration of 0 becomes 0, 0, 0.
  // Callers can therefore test values[0] alone. The format was built beforehand and keeps its
  // codec name.
  if (m.values[0] == 0 || m.values[1] == 0 || m.values[2] == 0) set_values(m, 0, 0, 0);
}

void quicktime_values(const std::string& path, MediaMetadata& m) {
  record_audioinfo info;
  read_quicktime_info(path, info);
  set_values(m, info.value1, info.value2, info.value3);
  // Only the first value decides here: a zero there clears the other two, but a zero in the second
  // or third is kept, unlike in avi_values.
  if (info.value1 == 0) set_values(m, 0, 0, 0);
  m.format = "QTime";
}

void flv_values(const std::string& path, MediaMetadata& m) {
  record_audioinfo info;
  read_flv_info(path, info);
  set_values(m, info.value1, info.value2, info.value3);
  m.format = "FLV " + info.codec;
}

ByteString cut(const ByteString& text, std::size_t limit) { return text.size() > limit ? text.substr(0, limit) : text; }

// Strips only the plain space U+0020. The bounds checks let a text of nothing but blanks end with
// b equal to e, which gives an empty result.
WideString trim_blanks(const WideString& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && text[b] == u' ') ++b;
  while (e > b && text[e - 1] == u' ') --e;
  return text.substr(b, e - b);
}

}  // namespace

bool extract_media_metadata(MetadataReaders& r, const std::string& path, const ByteString& e, overlay::MediaType media_type,
                            MediaMetadata& m) {
  // The record is cleared first so that nothing from the previous file survives. After a false
  // return it may be partly filled and should not be used.
  m = MediaMetadata();
  static core::FailureSite site("share metadata: shared file");
  try {
    site.pass();
    bool handled = false;
    const bool ok = audio_values(r, path, e, m, true, handled);
    if (handled) {
      // A rejected audio file ends here. An extension that no branch below names is not rejected:
      // it keeps zero values and gets its title from the file name.
      if (!ok) return false;
    } else if (e == ".flv") {
      flv_values(path, m);
    } else if (e == ".aac") {
      if (!r.aac.LoadFromFile(path) || !r.aac.IsValid()) return false;
      set_values(m, r.aac.bit_rate, r.aac.sample_rate, whole_seconds(r.aac.Duration()));
      if (r.aac.id3v2.exists) {
        id3v2_texts(r.aac.id3v2, m, true);
      } else if (r.aac.id3v1.exists) {
        id3v1_texts(r.aac.id3v1, m);
      }
    } else if (is_image(e)) {
      // The whole path is searched in lower case, so "AlbumArtSmall.jpg" is refused, and so is any
      // image below a folder whose name contains "albumart".
      if (lower(path).find("albumart") != std::string::npos) return false;
      TDCImageInfo info;
      read_image_info(info, path);
      // All three dimensions must be known before the IPTC texts are read.
      if (info.width == 0 || info.height == 0 || info.depth == 0) return false;
      set_values(m, info.width, info.height, info.depth);
      iptc_texts(path, m);
    } else if (e == ".psd" || e == ".psp") {
      record_audioinfo info;
      if (e == ".psd") read_psd_info(path, info);
      else read_psp_info(path, info);
      if (info.value1 == 0 || info.value2 == 0 || info.value3 == 0) return false;
      set_values(m, info.value1, info.value2, info.value3);
      iptc_texts(path, m);
    } else if (e == ".mp4") {
      r.mp4.ParseFile(path);
      if (r.mp4.width < 1 || r.mp4.height < 1 || r.mp4.duration < 1) return false;
      set_values(m, r.mp4.width, r.mp4.height, r.mp4.duration);
      m.format = "MP4";
    } else if (e == ".mov") {
      quicktime_values(path, m);
    } else if (e == ".avi") {
      avi_values(path, m);
      if (m.values[0] == 0) return false;
      // An implausible size does not reject the file. A video of 5000 x 300 loses its three values
      // but is still described by its name and format.
      if (media_type == overlay::MediaType::video && (m.values[0] > 4000 || m.values[1] > 4000)) set_values(m, 0, 0, 0);
    } else if (is_mpeg_video(e) || e == ".mpa") {
      return false;
    }
  } catch (...) {
    // An exception from a reader counts as a rejection of this one file and does not reach the
    // caller.
    site.drop();
    return false;
  }
  apply_name_fallbacks(path, e, media_type, m);
  apply_text_limits(m);
  return true;
}

void read_catalogue_metadata(const std::string& path, const ByteString& e, MediaMetadata& m) {
  // Only the format and the values are reset; the caller's texts in m stay untouched throughout.
  m.format.clear();
  set_values(m, 0, 0, 0);
  static core::FailureSite site("share metadata: finished download");
  try {
    site.pass();
    MetadataReaders r;
    bool handled = false;
    // The audio readers write into a scratch record, and its values are copied only on success, so
    // a rejected file keeps the zeros set above.
    MediaMetadata values;
    if (audio_values(r, path, e, values, false, handled)) set_values(m, values.values[0], values.values[1], values.values[2]);
    if (handled) return;
    if (e == ".aac" || e == ".mp4") {
      if (r.aac.LoadFromFile(path) && r.aac.IsValid())
        set_values(m, r.aac.bit_rate, r.aac.sample_rate, whole_seconds(r.aac.Duration()));
    } else if (e == ".psd" || e == ".psp") {
      record_audioinfo info;
      if (e == ".psd") read_psd_info(path, info);
      else read_psp_info(path, info);
      set_values(m, info.value1, info.value2, info.value3);
    } else if (e == ".mov") {
      quicktime_values(path, m);
    } else if (e == ".avi") {
      avi_values(path, m);
    } else if (is_mpeg_video(e)) {
      // The extension alone gives the format, with no reader run and the values left at zero. The
      // indexing path rejects these same extensions.
      m.format = "MPEG";
    } else if (e == ".flv") {
      flv_values(path, m);
    }
  } catch (...) {
    site.drop();
    // Values set before the exception are withdrawn, but a format already stored remains.
    set_values(m, 0, 0, 0);
  }
}

// "Band - Album - Song.mp3" has two dashes and splits into "Band ", " Album " and " Song"; the
// caller trims the blanks. With more dashes the rest stays in the last part: "Band - Album - Song
// - Live" ends in " Song - Live".
FileNameTags split_file_name_tags(const WideString& path) {
  WideString name = tutil::extract_file_name(path);
  const std::size_t dot = name.rfind(u'.');
  if (dot != WideString::npos) name.erase(dot);
  std::size_t dashes = 0;
  for (char16_t c : name) dashes += c == u'-';
  // The size checks keep substr(1) from throwing on an empty name.
  const std::size_t after_first = name.size() > 1 ? name.find(u'-', 1) : WideString::npos;
  const WideString probe = name.size() > 1 ? name.substr(1, after_first == WideString::npos ? WideString::npos
                                                                                             : after_first - 1)
                                           : WideString();
  // The probe is the text between the first character and the next dash. When it is a single
  // blank, as in "A - Song", the dashes are not treated as separators and the whole name becomes
  // the last part.
  const std::size_t count = probe == u" " ? 0 : dashes;
  FileNameTags out;
  const std::size_t d1 = name.find(u'-');
  if (count == 1) {
    out.first = name.substr(0, d1);
    out.last = name.substr(d1 + 1);
  } else if (count > 1) {
    const std::size_t d2 = name.find(u'-', d1 + 1);
    out.first = name.substr(0, d1);
    out.middle = name.substr(d1 + 1, d2 - d1 - 1);
    out.last = name.substr(d2 + 1);
  } else {
    out.last = name;
  }
  // A name that ends in its separating dash, such as "Band -", would leave no title, so the whole
  // name is used.
  if (out.last.empty()) out.last = name;
  out.first = tutil::brackets_to_spaces(out.first);
  out.middle = tutil::brackets_to_spaces(out.middle);
  out.last = tutil::brackets_to_spaces(out.last);
  return out;
}

void apply_name_fallbacks(const std::string& path, const ByteString& extension, overlay::MediaType media_type,
                          MediaMetadata& m) {
  const bool missing = m.title.empty() || lower(m.title) == "unknown";
  // For audio_2, audio_4 and video the title is always replaced by the one from the file name,
  // even when a tag supplied one. Plain audio comes here only when its title is empty or "unknown"
  // in any letter case. Artist and album are filled only when empty.
  if ((missing && media_type == overlay::MediaType::audio) || media_type == overlay::MediaType::audio_2 ||
      media_type == overlay::MediaType::audio_4 || media_type == overlay::MediaType::video) {
    const FileNameTags parts = split_file_name_tags(utf8_to_wide(path));
    if (m.artist.empty()) m.artist = wide_to_utf8(trim_blanks(parts.first));
    if (m.album.empty()) m.album = wide_to_utf8(trim_blanks(parts.middle));
    m.title = wide_to_utf8(trim_blanks(parts.last));
  } else if (missing) {
    WideString name = trim_blanks(tutil::extract_file_name(utf8_to_wide(path)));
    const std::size_t drop = utf8_to_wide(extension).size();
    // The extension is removed by length, not by searching for a dot: "photo.jpeg" has 10
    // characters, ".jpeg" takes 5, and "photo" remains. A name no longer than the extension gives
    // an empty title.
    name.erase(name.size() > drop ? name.size() - drop : 0);
    m.title = wide_to_utf8(name);
  }
}

// The limits count bytes, not characters, and shorter texts pass unchanged. This must run after
// the last step that writes a text.
void apply_text_limits(MediaMetadata& m) {
  m.title = cut(m.title, kMediaTextLimit);
  m.artist = cut(m.artist, kMediaTextLimit);
  m.album = cut(m.album, kMediaTextLimit);
  m.category = cut(m.category, kMediaTextLimit);
  m.year = cut(m.year, kMediaTextLimit);
  m.comments = cut(m.comments, kMediaCommentLimit);
  m.url = cut(m.url, kMediaUrlLimit);
}

}  // namespace nelvo::share
