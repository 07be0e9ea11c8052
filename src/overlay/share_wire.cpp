/*
 * Builds and reads the byte forms of shares, searches and search results. A shared file becomes a
 * record, the record an inner frame, and a run of frames a compressed bundle, which read_bundle
 * unpacks again. A search leaves as keywords or as typed texts; the two query parsers turn either
 * form into QueryTerms, and build_query_terms writes those back in the typed form. A reply is read
 * in two steps: read_search_reply splits the envelope, then read_search_result decodes the share
 * inside it. Tags, field order and length limits have to agree between builders and readers, so a
 * change on one side needs the same change on the other.
 */
#include "overlay/share_wire.h"

#include <zlib.h>

#include <algorithm>

#include "core/base64.h"
#include "core/bytes.h"
#include "core/util.h"
#include "overlay/keywords.h"

namespace nelvo::overlay {

namespace {

using core::tutil;

// [type][text][0] when the text has at least `min` characters.
void put_typed(ByteString& out, ShareText type, const ByteString& text, std::size_t min = 2) {
  // A text below the minimum leaves no trace, not even its tag; readers must treat the field as
  // optional.
  if (text.size() < min) return;
  out.push_back(share_text_byte(type));
  out += text;
  out.push_back('\0');
}

// Both separators count, whatever the platform; a path without one is returned whole, and one
// ending in a separator gives an empty name.
ByteString file_name_of(const ByteString& path) {
  const auto slash = path.find_last_of("/\\");
  return slash == ByteString::npos ? path : path.substr(slash + 1);
}

// Reads a NUL-terminated text from `at`; nothing when no NUL follows.
std::optional<ByteString> read_text(std::string_view s, std::size_t& at) {
  if (at > s.size()) return std::nullopt;
  const auto nul = s.find('\0', at);
  if (nul == std::string_view::npos) return std::nullopt;
  ByteString t(s.substr(at, nul - at));
  // The position moves past the NUL only on success; on failure the caller's `at` is left where it
  // was.
  at = nul + 1;
  return t;
}

// Layout: IPv4 (4), port (2), firewall byte (1), then a NUL-terminated text. On success `at`
// stands just behind the NUL, where the caller goes on reading.
std::optional<AddressRecord> read_address_record(std::string_view s, std::size_t& at) {
  if (s.size() < at + 7) return std::nullopt;
  AddressRecord r;
  r.ipv4 = core::le32_at(s, at);
  r.port = core::le16_at(s, at + 4);
  r.firewall = static_cast<std::uint8_t>(s[at + 6]);
  at += 7;
  auto text = read_text(s, at);
  if (!text) return std::nullopt;
  r.text = std::move(*text);
  return r;
}

void cut(ByteString& text, std::size_t n) {
  if (text.size() > n) text.resize(n);
}

// Strips spaces only, no tabs or other white space; a text of nothing but spaces becomes empty.
ByteString trim(const ByteString& text) {
  const auto b = text.find_first_not_of(' ');
  if (b == ByteString::npos) return {};
  return text.substr(b, text.find_last_not_of(' ') - b + 1);
}

}  // namespace

// --- shares ---

ByteString build_share_record(TNapCmdList& work, const record_shared_file& r) {
  // From the media type byte on, this is the layout read_search_result takes apart: type, size,
  // hash, extension, title, artist, third text and media values have fixed places, while the
  // tagged texts after them may come in any order. The keyword fields and the raw media values in
  // front are not part of what that reader expects.
  ByteString out = share_keyword_fields(work, r);
  for (auto v : r.media_values) core::put_le32(out, v);
  out.push_back(static_cast<char>(media_byte(r.media_type)));
  // The size field has four bytes, so a file of 2 GiB or more puts 2147483646 there and its real
  // size in a decimal text further down. A file of 3000000000 bytes thus carries "3000000000" as
  // big_size, which the reader takes instead of the field.
  const bool big = r.size >= (1ull << 31);
  core::put_le32(out, big ? 2147483646u : static_cast<std::uint32_t>(r.size));
  out += r.hash.substr(0, 20);
  // The hash has no length of its own, so it must fill exactly 20 bytes: a longer one is cut
  // above, a shorter one padded with zeros here. Otherwise all that follows would shift.
  out.append(20 - std::min<std::size_t>(20, r.hash.size()), '\0');
  out += r.extension;
  out.push_back('\0');
  // The title is written without put_typed, since the reader insists on its tag right behind the
  // extension.
  out.push_back(share_text_byte(ShareText::title));
  out += r.title;
  out.push_back('\0');
  put_typed(out, ShareText::artist, r.artist);
  const bool audio_or_image = r.media_type == MediaType::audio || r.media_type == MediaType::image;
  put_typed(out, ShareText::third, audio_or_image && r.album.size() >= 2 ? r.album : r.category);
  // The tag goes out for every media type, but values follow only for audio (6 bytes) and for
  // video and images (8 bytes). The reader picks the same widths by media type, as no length is
  // sent.
  out.push_back(share_text_byte(ShareText::media_values));
  if (r.media_type == MediaType::audio) {
    core::put_le16(out, static_cast<std::uint16_t>(r.media_values[0]));
    core::put_le32(out, r.media_values[2]);
  } else if (r.media_type == MediaType::video || r.media_type == MediaType::image) {
    core::put_le16(out, static_cast<std::uint16_t>(r.media_values[0]));
    core::put_le16(out, static_cast<std::uint16_t>(r.media_values[1]));
    core::put_le32(out, r.media_values[2]);
  }
  if (audio_or_image)
    put_typed(out, ShareText::category, r.category);
  else
    put_typed(out, ShareText::album, r.album);
  // The further texts in record order: media label, format, comments,
  // language, URL, year.
  put_typed(out, ShareText::language, r.language);
  put_typed(out, ShareText::year, r.year);
  put_typed(out, ShareText::comments, r.comments);
  put_typed(out, ShareText::url, r.url);
  if (r.media_type == MediaType::audio) put_typed(out, ShareText::extra_text, r.extra_text);
  out.push_back(share_text_byte(ShareText::file_name));
  // Only the last path component goes out; the folders stay on this machine.
  out += file_name_of(r.path);
  out.push_back('\0');
  if (big) put_typed(out, ShareText::big_size, std::to_string(r.size), 1);
  // Base64 keeps the raw hash free of NUL bytes, which would end the text early.
  if (r.piece_table_hash.size() == 20) put_typed(out, ShareText::piece_table_hash, core::base64(r.piece_table_hash), 1);
  return out;
}

ByteString build_share_frame(const ByteString& record) {
  // Empty means "does not fit", and the caller has to check for it. The frame is [length 2][id
  // 1][record], and the length counts the record alone, without the three header bytes.
  if (record.size() >= kMaxShareRecord) return {};
  ByteString out;
  core::put_le16(out, static_cast<std::uint16_t>(record.size()));
  out.push_back(static_cast<char>(kInnerShare));
  return out + record;
}

ByteString deflate_text(const ByteString& bytes) {
  // `size` goes in as the room available and comes out as the bytes used, hence the resize after
  // the call. Even empty input gives a non-empty zlib stream, so an empty result means failure.
  uLongf size = compressBound(bytes.size());
  ByteString out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                bytes.size(), Z_DEFAULT_COMPRESSION) != Z_OK)
    return {};
  out.resize(size);
  return out;
}

// Unpacks at most `limit` bytes and gives nothing for a damaged, cut or oversized stream. The
// limit is tested after each 4096-byte step, so a small input that would swell enormously is
// dropped at most one buffer past it. Bytes behind the stream's end are ignored.
std::optional<ByteString> inflate_text(std::string_view in, std::size_t limit) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  ByteString out;
  char buffer[4096];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buffer, sizeof buffer - z.avail_out);
    if (out.size() > limit) {
      rc = Z_DATA_ERROR;
      break;
    }
    // With the input used up and room left in the buffer, inflate has nothing more to give. A full
    // buffer is different: output may still be pending inside zlib, so the loop goes round again.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      rc = Z_BUF_ERROR;  // the stream is cut short
      break;
    }
  }
  // The loop is left by break and not by return, so that zlib's state is released on failure as
  // well.
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

ByteString build_bundle(const ByteString& frames) {
  const ByteString packed = deflate_text(frames);
  // The packed size must fit the 16-bit length field. Frames that compress to more give an empty
  // result, and the caller has to split them over several bundles.
  if (packed.empty() || packed.size() > 65533) return {};
  ByteString out;
  core::put_le16(out, static_cast<std::uint16_t>(packed.size()));
  out.push_back(static_cast<char>(kBundleId));
  return out + packed;
}

// All or nothing: one cut frame discards the whole list, and so does empty input. A frame is
// [length 2][id 1][payload], so a length of 5 moves `at` on by 8; a length of 0 is a valid empty
// frame.
std::optional<std::vector<InnerFrame>> split_inner_frames(std::string_view bytes) {
  std::vector<InnerFrame> frames;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 3) return std::nullopt;
    const std::size_t length = core::le16_at(bytes, at);
    // Subtracting on the left cannot wrap, because the test above guarantees three bytes.
    if (bytes.size() - at - 3 < length) return std::nullopt;
    frames.push_back({static_cast<std::uint8_t>(bytes[at + 2]), ByteString(bytes.substr(at + 3, length))});
    at += 3 + length;
  }
  if (frames.empty()) return std::nullopt;
  return frames;
}

std::optional<std::vector<InnerFrame>> read_bundle(std::string_view compressed) {
  auto plain = inflate_text(compressed);
  if (!plain || plain->empty()) return std::nullopt;
  return split_inner_frames(*plain);
}

// --- search query ---

ByteString build_search_query(const SearchEntry& e) {
  // A search for any type goes out as 0; the types without a search of their
  // own go out as 8.
  MediaType type = e.media_type;
  if (type == MediaType::search_any)
    type = MediaType::other;
  else if (type != MediaType::audio && type != MediaType::archive && type != MediaType::video &&
           type != MediaType::document && type != MediaType::image && type != MediaType::search_other)
    type = MediaType::search_other;
  ByteString out;
  out.push_back(static_cast<char>(media_byte(type)));
  // The second byte tells the receiver which form follows: typed texts (1) or hashed keywords
  // (0x0F).
  out.push_back(e.text_form ? '\1' : '\x0F');
  core::put_le16(out, e.id);
  if (!e.text_form) {
    const ByteString text = tutil::normalize_search_text_utf8(e.query);
    // A query this short leaves only the four header bytes: type, form and the 16-bit id.
    if (text.size() < 2) return out;
    TNapCmdList words;
    extract_query_keywords(text + " ", words, kMaxShareKeywords);
    for (int i = 0; i < words.count(); ++i) {
      const ByteString& w = words.Item(i)->text;
      out.push_back(static_cast<char>(term_byte(QueryTerm::general)));
      // The length byte counts the word without its two hash bytes; parse_query_terms adds those
      // two itself.
      out.push_back(static_cast<char>(w.size()));
      core::put_le16(out, tutil::keyword_hash_exact(w));
      out += w;
    }
    return out;
  }
  // Fields and criteria by the entry's media type.
  std::array<bool, 6> uses{};
  bool duration = false, quality = false;
  // The choice goes by the entry's own type, not by the `type` sent above, so that a search for
  // any type or for "other" falls to the default and sends the first field alone.
  switch (e.media_type) {
    case MediaType::audio:
      uses = {true, true, true, true, true, false};
      duration = quality = true;
      break;
    case MediaType::video:
      uses = {true, true, false, true, true, true};
      duration = quality = true;
      break;
    case MediaType::image:
      uses = {true, true, true, true, true, false};
      quality = true;
      break;
    case MediaType::archive:
    case MediaType::document:
      uses = {true, true, false, true, true, true};
      break;
    default:
      uses = {true, false, false, false, false, false};
      break;
  }
  for (std::size_t f = 0; f < 6; ++f) {
    if (!uses[f] || e.fields[f].size() < 2) continue;
    // The array position plus one is the term byte, so fields[0] goes out as 1 and fields[5] as 6.
    // Reordering the array would change the bytes on the wire.
    out.push_back(static_cast<char>(f + 1));
    out += tutil::normalize_search_text_utf8(e.fields[f]);
    out.push_back('\0');
  }
  // Gathered apart so that the criteria tag is written only when there is something behind it.
  // They go last because their values may contain zero bytes: parse_query_text takes everything
  // after the tag as criteria and looks for no NUL.
  ByteString criteria;
  if (e.size.comparison != Comparison::none) {
    criteria.push_back(static_cast<char>(criterion_tag_byte(Criterion::size, e.size.comparison)));
    core::put_le32(criteria, static_cast<std::uint32_t>(tutil::search_size_bytes(e.size.index)));
  }
  if (duration && e.duration.comparison != Comparison::none) {
    criteria.push_back(static_cast<char>(criterion_tag_byte(Criterion::value3, e.duration.comparison)));
    core::put_le32(criteria, tutil::search_duration_seconds(e.duration.index));
  }
  if (quality && e.quality.comparison != Comparison::none) {
    criteria.push_back(static_cast<char>(criterion_tag_byte(Criterion::value1, e.quality.comparison)));
    core::put_le16(criteria, e.media_type == MediaType::audio ? tutil::search_bitrate_kbps(e.quality.index)
                                      : tutil::search_resolution(e.quality.index));
    // Quality has to stay the last criterion. parse_criteria reads two value bytes for it, and
    // these two zeros are then left over; being fewer than three, they end its loop. With another
    // criterion behind them they would be tried as tags.
    criteria.append(2, '\0');
  }
  if (!criteria.empty()) {
    out.push_back(static_cast<char>(term_byte(QueryTerm::criteria)));
    out += criteria;
  }
  return out;
}

// --- criteria and terms ---

SearchCriteria parse_criteria(std::string_view t) {
  SearchCriteria c;
  std::size_t at = 0;
  // Three bytes are the least a criterion takes, a tag and a 16-bit value. `at` never passes the
  // end, so the subtraction cannot wrap.
  while (t.size() - at >= 3) {
    const auto tag = criterion_tag(static_cast<std::uint8_t>(t[at++]));
    // Only the tag byte itself is skipped, as the length of its value is unknown; the bytes behind
    // it are then tried as tags.
    if (!tag) continue;  // an unknown tag is skipped
    const std::size_t left = t.size() - at;
    // A known tag without room for its value ends the text.
    switch (tag->what) {
      case Criterion::size:
        if (left < 4) return c;
        // What was read before a cut value stays in force, so the result may hold part of the
        // criteria.
        c.set_size(tag->how, core::le32_at(t, at));
        at += 4;
        break;
      case Criterion::value1:
        if (left < 2) return c;
        c.value1_op = tag->how;
        c.value1 = core::le16_at(t, at);
        at += 2;
        break;
      case Criterion::value3:
        if (left < 4) return c;
        c.set_value3(tag->how, core::le32_at(t, at));
        at += 4;
        break;
    }
  }
  return c;
}

// Reads the keyword form, [type][length][key 2][word] again and again. Nothing reports an error:
// at the first malformed or unknown entry the parse stops, and the terms found so far remain. Keys
// are taken as sent and not recomputed from the words.
void parse_query_terms(std::string_view b, QueryTerms& terms) {
  std::size_t at = 0;
  while (b.size() - at >= 2) {
    const auto type = static_cast<QueryTerm>(b[at]);
    const std::size_t length = static_cast<unsigned char>(b[at + 1]);
    at += 2;
    // Criteria have no key, so their length covers all that follows the length byte. They also end
    // the query: anything behind them is ignored.
    if (type == QueryTerm::criteria) {
      if (length < 3 || b.size() - at < length) return;
      terms.criteria = ByteString(b.substr(at, length));
      return;
    }
    const bool keyword = is_field_term(type) || type == QueryTerm::general;
    if (!keyword && type != QueryTerm::word_5 && type != QueryTerm::word_6) return;
    // `length + 2` makes room for the key in front of the word. A word of 10 letters needs 12
    // bytes here.
    if (length < 2 || length > 120 || b.size() - at < length + 2) return;
    const std::uint16_t key = core::le16_at(b, at);
    ByteString word(b.substr(at + 2, length));
    at += length + 2;
    if (type == QueryTerm::word_5) {
      terms.word5 = std::move(word);
      terms.key5 = key;
    } else if (type == QueryTerm::word_6) {
      terms.word6 = std::move(word);
      terms.key6 = key;
    } else {
      const bool general = type == QueryTerm::general;
      // General words share list 0, while a field term uses its own byte as the index. Words
      // beyond kMaxTerms are still stepped over, so that the terms behind them are read.
      TNapCmdList& list = terms.lists[general ? 0 : term_byte(type)];
      if (static_cast<std::size_t>(list.count()) < kMaxTerms) list.AddCmd(key, word);
      if (general) terms.general = true;
    }
  }
}

// Reads the other form, [type][text][NUL], and has to derive words and keys itself. As in
// parse_query_terms, whatever was read before a bad entry is kept.
void parse_query_text(std::string_view b, QueryTerms& terms) {
  std::size_t at = 0;
  while (at < b.size()) {
    const auto type = static_cast<QueryTerm>(b[at++]);
    if (type == QueryTerm::criteria) {
      terms.criteria = ByteString(b.substr(at));
      return;
    }
    const auto nul = b.find('\0', at);
    if (nul == std::string_view::npos) return;
    const ByteString text = ByteString(b.substr(at, nul - at)) + " ";
    at = nul + 1;
    if (is_field_term(type)) {
      TNapCmdList words;
      // A category contributes two words at most, other fields up to kMaxTerms.
      extract_query_keywords(text, words, type == QueryTerm::category ? 2 : static_cast<int>(kMaxTerms));
      // A field named again adds to its list, never past what the typed form keeps.
      TNapCmdList& list = terms.lists[term_byte(type)];
      for (int i = 0; i < words.count() && static_cast<std::size_t>(list.count()) < kMaxTerms; ++i)
        list.Add(words.Cmd(i));
    } else if (type == QueryTerm::word_5 || type == QueryTerm::word_6) {
      ByteString word = tutil::first_keyword(text);
      std::uint16_t key = 0;
      // Keyed as the shares publish their words, so that a year or a
      // language finds the files that carry it.
      if (word.size() >= 2) key = tutil::keyword_hash_exact(word);
      (type == QueryTerm::word_5 ? terms.word5 : terms.word6) = std::move(word);
      (type == QueryTerm::word_5 ? terms.key5 : terms.key6) = key;
    } else if (type == QueryTerm::general) {
      // General text ends the query, so fields or criteria placed behind it are not read.
      extract_query_keywords(text, terms.lists[0], static_cast<int>(kMaxTerms));
      terms.general = terms.lists[0].count() > 0;
      return;
    } else {
      return;
    }
  }
}

ByteString build_query_terms(const QueryTerms& terms) {
  ByteString out;
  auto put = [&](QueryTerm type, std::uint16_t key, const ByteString& word) {
    // The same bounds as in parse_query_terms. A word outside them has to be left out here,
    // because that parser would stop at it and lose every term that follows.
    if (word.size() < 2 || word.size() > 120) return;
    out.push_back(static_cast<char>(term_byte(type)));
    out.push_back(static_cast<char>(word.size()));
    core::put_le16(out, key);
    out += word;
  };
  for (int i = 0; i < terms.lists[0].count(); ++i)
    put(QueryTerm::general, terms.lists[0].Id(i), terms.lists[0].Str(i));
  for (const QueryTerm f : {QueryTerm::title, QueryTerm::artist, QueryTerm::album, QueryTerm::category}) {
    const TNapCmdList& list = terms.lists[term_byte(f)];
    for (int i = 0; i < list.count(); ++i) put(f, list.Id(i), list.Str(i));
  }
  put(QueryTerm::word_5, terms.key5, terms.word5);
  put(QueryTerm::word_6, terms.key6, terms.word6);
  // The length must fit one byte, so criteria of 256 bytes or more are dropped whole. They are
  // written last because the parser stops after them.
  if (terms.criteria.size() > 1 && terms.criteria.size() < 256) {
    out.push_back(static_cast<char>(term_byte(QueryTerm::criteria)));
    out.push_back(static_cast<char>(terms.criteria.size()));
    out += terms.criteria;
  }
  return out;
}

// --- message 18 ---

ByteString build_search_result(std::uint16_t search_id, std::uint32_t router_ipv4, std::uint16_t router_port,
                               const ByteString& owner_result_record, const ByteString& share) {
  // Form 0: [0][search id 2][router IPv4 4][router port 2], then the owner's record and the share.
  // The id lets the asker match the result to its search.
  ByteString out(1, '\0');
  core::put_le16(out, search_id);
  core::put_le32(out, router_ipv4);
  core::put_le16(out, router_port);
  return out + owner_result_record + share;
}

ByteString build_source_reply(std::uint32_t router_ipv4, std::uint16_t router_port,
                              const ByteString& owner_address_record, const ByteString& hash) {
  // Form 1 carries no search id, so the router's address starts at byte 1 instead of byte 3; the
  // file is named by its hash.
  ByteString out(1, '\1');
  core::put_le32(out, router_ipv4);
  core::put_le16(out, router_port);
  return out + owner_address_record + hash;
}

std::optional<SearchReply> read_search_reply(std::string_view p) {
  if (p.size() <= 32) return std::nullopt;
  SearchReply r;
  r.form = static_cast<std::uint8_t>(p[0]);
  if (r.form > 1) return std::nullopt;
  std::size_t at = 1;
  if (r.form == 0) {
    r.search_id = core::le16_at(p, 1);
    at = 3;
  }
  r.router_ipv4 = core::le32_at(p, at);
  r.router_port = core::le16_at(p, at + 4);
  at += 6;
  auto owner = read_address_record(p, at);
  if (!owner) return std::nullopt;
  r.owner = std::move(*owner);
  if (r.form == 1) {
    if (p.size() - at < 20) return std::nullopt;
    r.hash = ByteString(p.substr(at, 20));
    // Up to four further bytes are kept; a reply that ends at the hash leaves this shorter or
    // empty.
    r.extra = ByteString(p.substr(at + 20, 4));
    return r;
  }
  // The result record's tail, then at least media type, size and hash.
  if (p.size() - at < 5 + 25) return std::nullopt;
  // These five bytes sit between the owner's text and the share; the share itself stays undecoded
  // until read_search_result.
  r.owner_tail = ByteString(p.substr(at, 5));
  r.share = ByteString(p.substr(at + 5));
  return r;
}

// Decodes the share of a form 0 reply and filters it. The strict part comes first, media type,
// size, hash, extension and title, where any mismatch refuses the result; later texts are
// optional, and a cut one only ends the reading. An empty `file_category` skips the comparison of
// extension and media type.
std::optional<SearchResult> read_search_result(const SearchReply& reply,
                                              const std::function<std::uint8_t(const ByteString&)>& file_category) {
  if (reply.form != 0 || reply.share.size() < 25) return std::nullopt;
  const std::string_view s = reply.share;
  SearchResult r;
  r.search_id = reply.search_id;
  r.owner_ipv4 = reply.owner.ipv4;
  r.owner_port = reply.owner.port;
  r.router_ipv4 = reply.router_ipv4;
  r.router_port = reply.router_port;
  r.nick = reply.owner.text;
  r.media_type = media_type_of(static_cast<std::uint8_t>(s[0]));
  if (r.media_type > kLastFileMediaType) return std::nullopt;
  r.size = core::le32_at(s, 1);
  r.hash = ByteString(s.substr(5, 20));
  r.key = tutil::hash_sum16(r.hash);
  std::size_t at = 25;
  auto extension = read_text(s, at);
  if (!extension || extension->empty() || (*extension)[0] != '.') return std::nullopt;
  r.extension = std::move(*extension);
  if (s.size() - at < 2 || s[at] != share_text_byte(ShareText::title)) return std::nullopt;
  ++at;
  auto title = read_text(s, at);
  if (!title || title->empty() || title->size() > 64) return std::nullopt;
  r.title = std::move(*title);
  // When the tag at `at` is another one, nothing moves, so the next field is tested at the same
  // place. This is why these calls must follow the builder's order.
  auto optional_text = [&](ShareText type, ByteString& into) {
    if (at < s.size() && s[at] == share_text_byte(type)) {
      ++at;
      if (auto t = read_text(s, at)) into = std::move(*t);
    }
  };
  optional_text(ShareText::artist, r.artist);
  // Held back until the end, since its meaning depends on the media type.
  ByteString third;
  optional_text(ShareText::third, third);
  if (at < s.size() && s[at] == share_text_byte(ShareText::media_values)) {
    ++at;
    if (r.media_type == MediaType::audio && s.size() - at >= 6) {
      r.media_values[0] = core::le16_at(s, at);
      r.media_values[2] = core::le32_at(s, at + 2);
      at += 6;
    } else if ((r.media_type == MediaType::video || r.media_type == MediaType::image) && s.size() - at >= 8) {
      r.media_values[0] = core::le16_at(s, at);
      r.media_values[1] = core::le16_at(s, at + 2);
      r.media_values[2] = core::le32_at(s, at + 4);
      for (int i = 0; i < 2; ++i)
        if (r.media_values[i] > 4000) r.media_values[i] = 0;
      at += 8;
    }
  }
  ByteString big_size;
  while (s.size() >= at + 2) {
    const auto type = static_cast<std::uint8_t>(s[at++]);
    auto text = read_text(s, at);
    if (!text) break;
    // These tags double as indexes into `texts`; a tag sent twice keeps the later text.
    if (type >= numbered_text(ShareText::category) && type <= numbered_text(ShareText::year)) {
      r.texts[type] = std::move(*text);
      continue;
    }
    switch (static_cast<ShareText>(type)) {
      case ShareText::extra_text: r.texts[0] = std::move(*text); break;
      case ShareText::file_name: r.file_name = std::move(*text); break;
      case ShareText::big_size: big_size = std::move(*text); break;
      case ShareText::piece_table_hash: r.base64_hash = std::move(*text); break;
      default: break;
    }
  }
  // Nineteen digits always fit 64 bits, so stoull cannot throw here. A text with anything but
  // digits is ignored, and the 32-bit size stands.
  if (!big_size.empty() && big_size.size() <= 19 &&
      std::all_of(big_size.begin(), big_size.end(), [](char c) { return c >= '0' && c <= '9'; }))
    r.size = std::stoull(big_size);
  // Audio and images carry the album third and the category as typed text
  // 1; other types the category third and the album as typed text 2.
  if (r.media_type == MediaType::audio || r.media_type == MediaType::image) {
    r.album = std::move(third);
    r.category = r.texts[numbered_text(ShareText::category)];
  } else {
    r.category = std::move(third);
    r.album = r.texts[numbered_text(ShareText::album)];
  }
  ByteString& comments = r.texts[numbered_text(ShareText::comments)];
  ByteString& url = r.texts[numbered_text(ShareText::url)];
  ByteString& year = r.texts[numbered_text(ShareText::year)];
  for (ByteString* t : {&r.title, &r.artist, &r.album, &r.category, &url, &year}) cut(*t, 63);
  cut(comments, 254);
  cut(url, 99);
  const ByteString& ext = r.extension;
  if (ext == ".wma" || ext == ".asf" || ext == ".wm") return std::nullopt;
  if (file_category && ext != ".arescol" && file_category(ext) != media_byte(r.media_type)) return std::nullopt;
  // The size tests come after big_size has been applied, so they see the real size.
  if (ext == ".wmv" && r.size < 1048576) return std::nullopt;
  if (r.size == 0) return std::nullopt;
  if (r.file_name.find("smplayer") != ByteString::npos) return std::nullopt;
  if (ext == ".exe") {
    r.title = trim(r.title);
    r.artist = trim(r.artist);
    r.album = trim(r.album);
  }
  // Without a sent name one is made from the texts: artist "A", album "B" and title "C" of an .mp3
  // give "A - B - C.mp3". An album without an artist is left out. This runs before the
  // capitalizing below, so the name keeps the sender's letters.
  if (r.file_name.empty()) {
    if (!r.artist.empty() && !r.album.empty())
      r.file_name = r.artist + " - " + r.album + " - " + r.title + ext;
    else if (!r.artist.empty())
      r.file_name = r.artist + " - " + r.title + ext;
    else
      r.file_name = r.title + ext;
  }
  r.title = tutil::capitalize(r.title);
  r.artist = tutil::capitalize(r.artist);
  r.album = tutil::capitalize(r.album);
  return r;
}

}  // namespace nelvo::overlay
