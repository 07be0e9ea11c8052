// The bytes of a file shared with a contact, as both peers speak them: the
// texts that follow "share|" and a session head (tprotocol's "share"
// command), and the receiver's and the sender's checks of what the other
// side says. One session carries one file.
//
//   request|<size>|<name>   the sender offers the file: its size in bytes
//                           (decimal) and its plain name (the rest of the
//                           text, one path component)
//   read|<offset>|<length>  the receiver asks for the next bytes; the first
//                           ask, once the person accepted, is
//                           "read|0|32000", later ones ask kChunk
//   write|<offset>|<length>|<size>|<data>
//                           the sender's answer to one read: `length` bytes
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
// The receiver trusts nothing: a write is taken only at exactly the next
// byte it lacks, with the length its data decodes to, the offered size,
// and nothing past the offer; an exact repeat of bytes it has (a copy that
// came through a second router) is dropped. Numbers and data are checked
// before anything is written.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/types.h"

namespace nelvo::overlay::share_transfer {

// The first read's length (the shared-content panel's StartReceive) and the
// most bytes one write carries.
inline constexpr std::uint32_t kFirstRead = 32000;
inline constexpr std::uint32_t kChunk = 48000;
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

// The receiver's verdict on one write, holding `written` bytes of a file
// of `size` bytes.
struct WriteCheck {
  enum class Verdict { take, repeat, refuse };
  Verdict verdict = Verdict::refuse;
  std::int64_t offset = 0;
  ByteString bytes;         // take: the decoded bytes, to write at offset
  const char* why = "";     // refuse: what was wrong, as the tile says it
};
WriteCheck check_write(std::int64_t written, std::int64_t size, std::uint32_t offset, std::uint32_t length,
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
