/*
 * Runs the download side's parsers over outside bytes and aborts when a result breaks its bounds.
 * Each body that needs a session makes its own, so sessions do not carry over between inputs. The
 * trailer and alternate-source bodies also share one tdownload object, made on first use, because
 * restoring and adding sources are its methods. Where a format can be written as well as read, the
 * parsed session is written out again and the size of the result checked.
 */
#include "download_targets.h"

#include <cstdlib>

#include "core/bytes.h"
#include "share/download_internal.h"
#include "share/file_io.h"

namespace nelvo::share::fuzz {

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A download thread that is never started: its hub operations only.
tdownload& client() {
  // Allocated once and not deleted, so no destructor runs at exit. The folders are paths meant not
  // to exist and the resume scan is off.
  static tdownload* t = [] {
    DownloadEnvironment e;
    e.sync_folder = "/nonexistent-sync";
    e.transactions_folder = "/nonexistent-transactions";
    e.external_address_text = [] { return ByteString("9.9.9.9"); };
    e.resume_scan = false;
    return new tdownload(std::move(e));
  }();
  return *t;
}

}  // namespace

void download_reply(std::string_view data) {
  if (data.size() < 2) return;
  // Low byte first: 34 12 gives key 0x1234. The casts stop a char above 7F from being
  // sign-extended into the high byte.
  const auto key = static_cast<std::uint16_t>(static_cast<unsigned char>(data[0]) | (static_cast<unsigned char>(data[1]) << 8));
  const std::string_view rest = data.substr(2);
  const HeadRead h = read_head(rest, key);
  if (h.status == HeadStatus::plain_complete || h.status == HeadStatus::scrambled_complete) {
    // The lower bound also keeps head_end - 2 below from wrapping.
    check(h.head_end >= 4 && h.head_end <= h.text.size());
    check(h.text.compare(0, 5, "HTTP/") == 0);
    HeaderList list = parse_headers(std::string_view(h.text).substr(0, h.head_end - 2));
    for (const auto& [name, value] : list) check(!name.empty() && !value.empty());
    const ByteString range = take_header(list, "content-range");
    (void)content_range_matches(range, 0, 99, 100);
    // Passes the first line only; without a CRLF, find gives npos and substr takes the whole text.
    const ReplyClass c = http_reply_class(std::string_view(h.text).substr(0, h.text.find("\r\n")));
    check(c == ReplyClass::ok || c == ReplyClass::busy || c == ReplyClass::refused);
    for (const char* name : {"x-acdet", "x-b6mi"})
      if (auto b = base64_decode(take_header(list, name))) check(b->size() <= h.text.size());
  }
  (void)content_range_matches(rest, 0, 0, 0);
  if (auto v = read_decimal(rest)) check(*v >= 0);
}

void download_trailer(std::string_view data) {
  tdownload_session s;
  // The parser hands the packed sources to this callback, which lets the shared client unpack them
  // into the same session.
  const std::int32_t code = parse_trailer(data, s, [&](std::string_view packed, bool newer) {
    check(packed.size() <= data.size());
    client().restore_sources(s, packed, newer);
  });
  check(code == kTrailerRead || (code >= kTrailerShort && code <= kTrailerOther));
  check(s.sources.size() <= 70 * 26);
  check(s.sub_path.empty() || s.sub_path[0] == '\\');
  if (code == 0) {
    // What was read is written back within the block's limits.
    const ByteString again = build_trailer(s, false, 0);
    check(again.size() == kTrailerSize && core::le16_at(again, 51) <= kMaxTrailerTail);
  }
}

void download_piece_table(std::string_view data) {
  if (data.size() < 4) return;
  tdownload_session s;
  s.size = core::le32_at(data, 0);
  // Files up to 1024 bytes get piece size 0, larger ones 256 KiB, so both cases can be reached
  // from the four size bytes.
  s.piece_size = s.size <= 1024 ? 0 : 262144;
  const std::string_view table = data.substr(4);
  // Takes the expected hash from bytes 26 to 45 of the table itself, so session and table agree on
  // it; random bytes would hardly ever match.
  if (table.size() >= 46) s.hash = ByteString(table.substr(26, 20));
  const TableCheck c = check_received_table(table, s);
  if (c == TableCheck::complete) check(table.size() == kPieceTableHead + s.piece_count() * 20);
  if (load_pieces(table, s)) {
    check(s.pieces.size() == s.piece_count());
    check(s.verified_bytes <= s.size && s.bytes_done <= s.size);
    check(progress_form(s).size() == kPieceTableHead + s.pieces.size() * kProgressEntry);
  } else {
    // A refused table must not leave pieces behind in the session.
    check(s.pieces.empty());
  }
}

void download_alt(std::string_view data) {
  tdownload_session s;
  s.size = 5000;
  client().add_sources_from_alt(s, data);
  client().add_source_from_text(s, data.substr(0, 64));
  check(s.sources.size() <= 70);
  for (const auto& r : s.sources) {
    check(r->port != 0 && r->address != 0 && r->push_hosts.size() <= 5);
    r->session = &s;
  }
  if (!s.sources.empty()) {
    // Marks the first source delivered and asks on behalf of the last; with a single source both
    // are the same one.
    s.sources[0]->delivered = true;
    check(client().alt_sources_field(s, *s.sources.back()).size() <= 60);
  }
}

void download_udp_answer(std::string_view data) {
  const UdpDataAnswer a = read_udp_data_answer(data);
  // The payload is a view into the input and must run to its very end; a copy or a view that stops
  // short fails.
  if (!a.data.empty()) check(a.data.data() >= data.data() && a.data.data() + a.data.size() == data.data() + data.size());
  check(a.nick.size() + a.alt_sources.size() + a.client.size() + a.address_block.size() <= data.size());
  check(!a.digest || a.digest->size() == 20);
}

}  // namespace nelvo::share::fuzz
