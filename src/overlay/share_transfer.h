// The bytes of a file shared with a contact, as both peers speak them: the
// texts that follow "share|" and a session head (tprotocol's "share"
// command), and the receiver's and the sender's checks of what the other
// side says. One session carries one file.
//
//   request|<size>|<name>   the sender offers the file: its size in bytes
//                           (decimal) and its plain name (the rest of the
//                           text, one path component)
//   read|<offset>|<length>  the receiver asks for bytes; the first ask,
//                           once the person accepted, is "read|0|32000",
//                           later ones ask kChunk (less at the file's end).
//                           Several may be on their way at once.
//   write|<offset>|<length>|<size>|<data>
//                           the sender's answer to one read, in the order
//                           the reads came: `length` bytes
//                           of the file from `offset`, the file's size, and
//                           the bytes as Base64 (RFC 4648, standard
//                           alphabet with '=' padding), so that every byte
//                           value (NUL, "|", bytes above 127) travels as
//                           plain text. At most kChunk bytes: with the
//                           head and the numbers the text stays under the
//                           65000 bytes the text protocol takes.
//   done|<size>             the sender has no more bytes (the answer to a
//                           read at the file's end; it ends a 0-byte file)
//   pause|true, pause|false, cancel|true
//                           as the progress tiles send them
//
// The protocol hands the handlers the low 32 bits of each number; the
// checks widen them again next to the position each side holds, so a file
// of 4 GiB or more keeps its offsets.
//
// The receiver trusts nothing: a write is taken only for exactly a range
// it asked for and does not hold yet, with the length its data decodes to,
// the offered size, and nothing past the offer; a write that lies wholly
// in what it holds (a copy that came through a second router) is dropped.
// Numbers and data are checked before anything is written.
//
// The receiver keeps up to kReadsInFlight reads on their way, each asked
// once, and asks a range again only after a silence; it asks for the
// file's last range only when no other range is open, so a sender that
// answers one read at a time (and, paused, keeps only the last) never ends
// the file ("done") before the receiver holds the rest.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>

#include "core/types.h"

namespace nelvo::overlay::share_transfer {

// The first read's length (the shared-content panel's StartReceive) and the
// most bytes one write carries.
inline constexpr std::uint32_t kFirstRead = 32000;
inline constexpr std::uint32_t kChunk = 48000;
// The most reads a receiver keeps on their way: 16 writes of 64000
// characters stay far below what a router queues for one leaf.
inline constexpr std::size_t kReadsInFlight = 16;
// The longest name an offer may carry (a file name in a folder).
inline constexpr std::size_t kMaxName = 255;

// The texts after "share|<head>|".
ByteString request_text(std::int64_t size, const ByteString& name);
ByteString read_text(std::int64_t offset, std::uint32_t length);
ByteString write_text(std::int64_t offset, std::string_view bytes, std::int64_t size);
ByteString done_text(std::int64_t size);

// A name that stands for one file in one folder: not empty, at most
// kMaxName bytes, no "/", "\", NUL or other control character, not "." or
// "..".
bool is_plain_name(const ByteString& name);

// The 64-bit position whose low 32 bits are `low`, between 0 and `limit`,
// nearest to `near` (the position the caller holds); -1 when none is.
std::int64_t widen(std::uint32_t low, std::int64_t near, std::int64_t limit);

// What a receiver asked for: the ranges on their way (offset -> length),
// and the end of everything it ever asked; every byte below `asked_to` in
// no open range is held.
struct Asks {
  std::map<std::int64_t, std::uint32_t> open;
  std::int64_t asked_to = 0;
};

// The receiver's verdict on one write of a file of `size` bytes.
struct WriteCheck {
  enum class Verdict { take, repeat, refuse };
  Verdict verdict = Verdict::refuse;
  std::int64_t offset = 0;
  ByteString bytes;         // take: the decoded bytes, to write at offset
  const char* why = "";     // refuse: what was wrong, as the tile says it
};
WriteCheck check_write(const Asks& asks, std::int64_t size, std::uint32_t offset, std::uint32_t length,
                       std::uint32_t file_size, std::string_view data);

// The sender's verdict on one read, having sent `sent` bytes of a file of
// `size` bytes: the bytes to send (length 0 at the file's end: "done").
struct ReadCheck {
  bool ok = false;
  std::int64_t offset = 0;
  std::uint32_t length = 0;
  const char* why = "";
};
ReadCheck check_read(std::int64_t sent, std::int64_t size, std::uint32_t offset, std::uint32_t length);

}  // namespace nelvo::overlay::share_transfer
