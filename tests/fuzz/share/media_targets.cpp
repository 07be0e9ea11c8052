/*
 * Opens the input as an in-memory media file, runs one reader over it and checks what the reader
 * reports. Every body builds its own MediaFile and reader, so no state passes from one input to
 * the next. Some bodies check text lengths, durations or dimensions; others only call the reader
 * and its getters, and there a crash or a sanitizer report is the only failure.
 */
#include "media_targets.h"

#include <cstdlib>

#include "share/audio_readers.h"
#include "share/image_readers.h"
#include "share/tag_readers.h"

namespace nelvo::share::fuzz {

namespace {

// Copies the input into a ByteString, so the file does not depend on the fuzzer's buffer.
MediaFile open(std::string_view data) {
  MediaFile f;
  f.open_bytes(ByteString(data));
  return f;
}

// A value a reader gives must be one it could have read: durations finite,
// texts no longer than their limits.
void check(bool ok) {
  if (!ok) std::abort();
}

void check_text(const ByteString& text, std::size_t limit) { check(text.size() <= limit); }

}  // namespace

void media_id3v1(std::string_view data) {
  MediaFile f = open(data);
  TID3v1 t;
  t.ReadFromStream(f);
  check_text(t.title, 30);
  (void)t.GenreName();
}

void media_id3v2(std::string_view data) {
  MediaFile f = open(data);
  TID3v2 t;
  t.ReadFromStream(f);
  // The tag size comes from the input, so it must not claim more bytes than the input has.
  check(t.size <= data.size());
  // Titles are at most 500 bytes of UTF-16 as UTF-8 (three bytes a unit).
  check_text(t.title, 750);
  check_text(t.genre, 100);
  check_text(t.comment, 100);
}

void media_ape(std::string_view data) {
  MediaFile f = open(data);
  TAPEtag t;
  t.ReadFromStream(f);
  // 250 characters at up to three UTF-8 bytes each: 750 bytes.
  check_text(t.title, 250 * 3);
}

void media_flac(std::string_view data) {
  MediaFile f = open(data);
  TFLACfile r;
  r.Load(f);
  (void)r.BitRate();
  check(r.Duration() >= 0);
  check_text(r.vorbis.title, 2048);
}

// Checks no value: the getters are called so that their arithmetic runs on whatever Load left,
// including after a failed load.
void media_mpeg(std::string_view data) {
  MediaFile f = open(data);
  TMPEGaudio r;
  r.Load(f);
  (void)r.BitRate();
  (void)r.SampleRate();
  (void)r.Duration();
  (void)r.IsValid();
}

void media_aac(std::string_view data) {
  MediaFile f = open(data);
  TAACfile r;
  r.Load(f);
  (void)r.Duration();
  (void)r.IsValid();
}

void media_monkey(std::string_view data) {
  MediaFile f = open(data);
  TMonkey r;
  r.Load(f);
  (void)r.BitRate();
  check(r.Duration() >= 0);
}

void media_mpc(std::string_view data) {
  MediaFile f = open(data);
  TMPCfile r;
  r.Load(f);
}

void media_twinvq(std::string_view data) {
  MediaFile f = open(data);
  TTwinVQ r;
  r.Load(f);
  check_text(r.title, 100 * 3);
}

void media_ogg(std::string_view data) {
  MediaFile f = open(data);
  TOggVorbis r;
  r.Load(f);
  (void)r.ComputedBitRate();
  (void)r.IsValid();
  check_text(r.title, 250);
}

void media_wma(std::string_view data) {
  MediaFile f = open(data);
  TWMAfile r;
  r.Load(f);
  check_text(r.title, 250 * 3);
}

void media_wav(std::string_view data) {
  MediaFile f = open(data);
  TWAVFile r;
  r.Load(f);
  (void)r.Duration();
}

void media_image(std::string_view data) {
  MediaFile f = open(data);
  TDCImageInfo info;
  read_image_info(info, f);
  // An unrecognised image must not leave half-read dimensions behind.
  if (info.kind == nelvo::share::ImageKind::none) check(info.width == 0 && info.height == 0 && info.depth == 0);
  record_audioinfo out;
  // The PSD and PSP readers run whatever kind was found above, on the same file object and into
  // the same record.
  read_psd_info(f, out);
  read_psp_info(f, out);
}

void media_avi(std::string_view data) {
  MediaFile f = open(data);
  record_audioinfo out;
  read_avi_info(f, out);
  check(out.codec.size() <= 4);
}

// The result is not looked at; only the reading itself is exercised.
void media_flv(std::string_view data) {
  MediaFile f = open(data);
  record_audioinfo out;
  read_flv_info(f, out);
}

void media_quicktime(std::string_view data) {
  MediaFile f = open(data);
  record_audioinfo out;
  read_quicktime_info(f, out);
}

void media_mp4(std::string_view data) {
  MediaFile f = open(data);
  TMP4Parser p;
  p.Parse(f);
  // Without media data the parser must report no dimensions and no duration, rather than values
  // from a partly read file.
  if (!p.media_data_found) check(p.width == 0 && p.height == 0 && p.duration == 0);
}

void media_iptc(std::string_view data) {
  MediaFile f = open(data);
  const IptcTexts t = read_iptc_tags(f);
  check_text(t.title, 65535);
  check_text(t.url, 255);
}

}  // namespace nelvo::share::fuzz
