/*
 * Writes the "|"-separated texts of a file transfer and judges what the other peer sends. A
 * receiver hands a write to check_write, a sender hands a read to check_read; both turn the 32-bit
 * offset back into a 64-bit one with widen before comparing it with the file. The checks change
 * none of the caller's state: they return a verdict, and acting on it is left to the caller.
 */
#include "overlay/share_transfer.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "core/base64.h"

namespace nelvo::overlay::share_transfer {

// The name goes last because is_plain_name lets "|" through, so it can only be read as the rest of
// the text.
ByteString request_text(std::int64_t size, const ByteString& name) {
  return "request|" + std::to_string(size) + "|" + name;
}

ByteString read_text(std::int64_t offset, std::uint32_t length) {
  return "read|" + std::to_string(offset) + "|" + std::to_string(length);
}

// The length field counts the raw bytes, not the Base64 characters: 48000 bytes go out as 64000
// characters.
ByteString write_text(std::int64_t offset, std::string_view bytes, std::int64_t size) {
  ByteString out = "write|" + std::to_string(offset) + "|" + std::to_string(bytes.size()) + "|" + std::to_string(size) + "|";
  core::base64_append(out, bytes);
  return out;
}

ByteString done_text(std::int64_t size) { return "done|" + std::to_string(size); }

bool is_plain_name(const ByteString& name) {
  if (name.empty() || name.size() > kMaxName || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || u < 0x20 || u == 0x7F;
  });
}

std::int64_t widen(std::uint32_t low, std::int64_t near, std::int64_t limit) {
  constexpr std::int64_t kSpan = std::int64_t{1} << 32;
  if (near < 0 || limit < 0) return -1;
  // Example: near 4294967300 and low 4294967290 give base 8589934586; one span less, 4294967290,
  // is only 10 away from near and wins.
  const std::int64_t base = (near & ~(kSpan - 1)) | low;
  std::int64_t best = -1;
  for (const std::int64_t c : {base - kSpan, base, base + kSpan}) {
    if (c < 0 || c > limit) continue;
    const auto distance = [near](std::int64_t v) { return v > near ? v - near : near - v; };
    if (best < 0 || distance(c) < distance(best)) best = c;
  }
  return best;
}

WriteCheck check_write(const Asks& asks, std::int64_t size, std::uint32_t offset, std::uint32_t length,
                       std::uint32_t file_size, std::string_view data) {
  WriteCheck out;
  auto refuse = [&out](const char* why) {
    out.verdict = WriteCheck::Verdict::refuse;
    out.why = why;
    return out;
  };
  if (file_size != static_cast<std::uint32_t>(size)) return refuse("The contact sent another size than it offered");
  if (length == 0 || length > kChunk) return refuse("The contact sent a part of a size no read asks for");
  // Base64 is four characters for every three bytes: a text of another
  // length is no answer to this read, and nothing is decoded.
  if (data.size() != (static_cast<std::size_t>(length) + 2) / 3 * 4)
    return refuse("The contact sent bytes that do not match their length");
  // Lengths 1 to 3 all make four characters, so the decoded size has to be compared as well.
  auto bytes = core::base64_decode(data);
  if (!bytes || bytes->size() != length) return refuse("The contact sent bytes that do not match their length");
  // Widened near the first byte still lacking, and past the file's end
  // too: what lies there is refused as such.
  const std::int64_t near = asks.open.empty() ? asks.asked_to : asks.open.begin()->first;
  const std::int64_t at = widen(offset, near, std::max(size, asks.asked_to) + kChunk);
  if (at < 0 || at + length > size) return refuse("The contact sent bytes outside the offered file");
  out.offset = at;
  const auto asked = asks.open.find(at);
  // `asks` is read-only here, so a taken range stays open until the caller removes it.
  if (asked != asks.open.end() && asked->second == length) {
    out.verdict = WriteCheck::Verdict::take;
    out.bytes = std::move(*bytes);
    return out;
  }
  // The first open range that ends past this write's start.
  auto next = asks.open.upper_bound(at);
  // upper_bound passes over a range that starts at or before `at`, so the one before it is looked
  // at too.
  if (next != asks.open.begin() && std::prev(next)->first + std::prev(next)->second > at) next = std::prev(next);
  const bool touches_open = next != asks.open.end() && next->first < at + length;
  if (touches_open) return refuse("The contact sent bytes that overlap what was asked");
  // No open range is touched and the end is not above asked_to, so these bytes are already held.
  if (at + length <= asks.asked_to) {
    out.verdict = WriteCheck::Verdict::repeat;
    return out;
  }
  return refuse("The contact sent bytes that were not asked for");
}

ReadCheck check_read(std::int64_t sent, std::int64_t size, std::uint32_t offset, std::uint32_t length) {
  ReadCheck out;
  const std::int64_t at = widen(offset, sent, size);
  if (at < 0) {
    out.why = "The contact asked for bytes outside the file";
    return out;
  }
  // At the file's end a length of 0 is fine: the answer there has length 0 anyway, the cue for
  // "done".
  if (at < size && length == 0) {
    out.why = "The contact asked for no bytes";
    return out;
  }
  out.ok = true;
  out.offset = at;
  out.length = static_cast<std::uint32_t>(std::min<std::int64_t>({length, kChunk, size - at}));
  return out;
}

}  // namespace nelvo::overlay::share_transfer
