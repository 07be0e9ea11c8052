// libFuzzer entry: the share exchange's checks of a peer's numbers and data
// (overlay/share_transfer.h). The first 32 bytes give the held position
// (the receiver's open reads follow it, a chunk each, up to the window),
// the file's size and the three numbers of a write (or the two of a read),
// the rest is the write's data. A taken write must be exactly an open
// range, inside the file, and decode to exactly its length; a dropped
// repeat lies wholly in what is held; a read's answer must lie inside the
// file and be at most a chunk.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/base64.h"
#include "overlay/share_transfer.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
T take(std::string_view& in) {
  T v{};
  const std::size_t n = in.size() < sizeof v ? in.size() : sizeof v;
  std::memcpy(&v, in.data(), n);
  in.remove_prefix(n);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t count) {
  namespace st = nelvo::overlay::share_transfer;
  std::string_view in(reinterpret_cast<const char*>(bytes), count);
  // Sizes up to 2^40 and a held position inside them, as a transfer has.
  const std::int64_t size = static_cast<std::int64_t>(take<std::uint64_t>(in) % (std::uint64_t{1} << 40));
  const std::int64_t held = size == 0 ? 0 : static_cast<std::int64_t>(take<std::uint64_t>(in) % static_cast<std::uint64_t>(size + 1));
  const auto offset = take<std::uint32_t>(in), length = take<std::uint32_t>(in), file_size = take<std::uint32_t>(in);
  st::Asks asks;
  asks.asked_to = held;
  for (std::size_t i = 0; i < st::kReadsInFlight && asks.asked_to < size; ++i) {
    const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(st::kChunk, size - asks.asked_to));
    asks.open[asks.asked_to] = n;
    asks.asked_to += n;
  }
  const st::WriteCheck w = st::check_write(asks, size, offset, length, file_size, in);
  if (w.verdict == st::WriteCheck::Verdict::take) {
    const auto open = asks.open.find(w.offset);
    check(open != asks.open.end() && open->second == length && w.bytes.size() == length && w.offset + length <= size);
    check(nelvo::core::base64(w.bytes) == in);
  }
  if (w.verdict == st::WriteCheck::Verdict::repeat) check(w.offset >= 0 && w.offset + length <= held);
  const st::ReadCheck r = st::check_read(held, size, offset, length);
  if (r.ok) check(r.offset >= 0 && r.offset + r.length <= size && r.length <= st::kChunk);
  (void)st::is_plain_name(std::string(in));
  return 0;
}
