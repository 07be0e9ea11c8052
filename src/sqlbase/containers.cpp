/*
 * Implements the bit array with its set count, the growable integer array and the block-header
 * list. SetBit keeps the bit array's count up to date, so rank and select can answer at once when
 * every bit is set and otherwise count whole bytes through kBitCount before looking at single
 * bits. Both growable containers take their capacity from grown_capacity, whose step doubles up to
 * a limit, and cut it once the spare room exceeds a second step. Block starts have to be appended
 * in ascending order, because FindBlockByPosition searches them by halving steps.
 */
#include "sqlbase/containers.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "sqlbase/excepts.h"
#include "sqlbase/memory.h"

namespace nelvo::sql {

// --- TVFSBitsArray -----------------------------------------------------------

namespace {
constexpr const char* kBadBit = "Invalid bit no = %d, number of bits = %d";

// Set bits per byte value, made once at compile time: an array is made per
// cursor run, and the build has no popcount instruction to lean on.
constexpr std::array<std::uint8_t, 256> kBitCount = [] {
  std::array<std::uint8_t, 256> t{};
  for (int v = 0; v < 256; ++v) t[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(std::popcount(static_cast<unsigned>(v)));
  return t;
}();

}  // namespace

TVFSBitsArray::TVFSBitsArray() = default;

TVFSBitsArray::~TVFSBitsArray() {
  try {
    MemoryManager().FreeAndNillMem(m_bits);
  } catch (...) {
  }
}

void TVFSBitsArray::SetSize(std::int32_t n) {
  if (n <= 0) {
    MemoryManager().FreeAndNillMem(m_bits);
    m_size = 0;
    m_set_count = 0;
    return;
  }
  // byte_count() goes by the old m_size, so it has to be read before m_size changes. A new size
  // with the same byte count, such as 9 to 16 bits, keeps the block.
  const std::int32_t old_bytes = byte_count();
  const std::int32_t new_bytes = (n + 7) / 8;
  if (!m_bits) {
    m_bits = static_cast<std::uint8_t*>(MemoryManager().AllocMem(new_bytes));
  } else if (new_bytes != old_bytes) {
    void* p = m_bits;
    MemoryManager().ReallocMem(p, true, new_bytes);
    m_bits = static_cast<std::uint8_t*>(p);
  }
  if (n < m_size) {
    // Shrinking recounts the kept bits: for n = 13 byte 0 goes through the table, bits 8 to 12 are
    // read singly, and the mask below becomes 0x1F.
    m_set_count = 0;
    for (std::int32_t i = 0; i < n / 8; ++i) m_set_count += kBitCount[m_bits[i]];
    for (std::int32_t i = n / 8 * 8; i < n; ++i) m_set_count += GetBufferBit(i, m_bits);
    // The cut-off bits of the last kept byte are cleared, or growing again
    // within that byte would bring them back uncounted.
    if (n % 8 != 0) m_bits[n / 8] &= static_cast<std::uint8_t>((1u << (n % 8)) - 1);
  }
  m_size = n;
}

bool TVFSBitsArray::GetBit(std::int32_t i) const {
  if (i < 0 || i >= m_size) RaiseFmt(10394, kBadBit, i, m_size);
  return GetBufferBit(i, m_bits);
}

void TVFSBitsArray::SetBit(std::int32_t i, bool value) {
  if (i < 0 || i >= m_size) RaiseFmt(10395, kBadBit, i, m_size);
  // A bit that already has the value leaves here, or the set count would move twice for one bit.
  if (GetBufferBit(i, m_bits) == value) return;
  m_set_count += value ? 1 : -1;
  SetBufferBit(value, i, m_bits);
}

void TVFSBitsArray::SetAll() {
  if (m_bits) std::memset(m_bits, 0xFF, static_cast<std::size_t>(byte_count()));
  m_set_count = m_size;
}

// Whole bytes are skipped by their bit counts until the k-th 1 bit must lie in the current one.
// With bits 1, 2 and 4 set and k = 2, byte 0 holds 3 > 2 and the walk returns 4.
std::int32_t TVFSBitsArray::GetSetBitPosition(std::int32_t k) const {
  if (k < 0 || k >= m_set_count) RaiseFmt(10428, kBadBit, k, m_set_count);
  if (m_set_count == m_size) return k;
  std::int32_t seen = 0;
  for (std::int32_t byte = 0; byte < byte_count(); ++byte) {
    const std::int32_t here = kBitCount[m_bits[byte]];
    if (seen + here > k) {
      for (std::int32_t bit = byte * 8; bit < byte * 8 + 8; ++bit) {
        if (GetBufferBit(bit, m_bits) && seen++ == k) return bit;
      }
    }
    seen += here;
  }
  return -1;  // a stored set count above the bits
}

// For a 0 bit the result is the rank of the last 1 bit before it, or -1 when there is none: with
// bits 1, 2 and 4 set, 4 gives 2, 3 gives 1 and 0 gives -1.
std::int32_t TVFSBitsArray::GetSetBitIndex(std::int32_t i) const {
  if (i < 0 || i >= m_size) RaiseFmt(10429, kBadBit, i, m_size);
  if (m_set_count == m_size) return i;
  std::int32_t rank = 0;
  for (std::int32_t byte = 0; byte < i / 8; ++byte) rank += kBitCount[m_bits[byte]];
  for (std::int32_t bit = i / 8 * 8; bit <= i; ++bit) rank += GetBufferBit(bit, m_bits);
  return rank - 1;
}

bool TVFSBitsArray::FindFirstBit(bool value, std::int32_t& index) const {
  for (std::int32_t i = 0; i < m_size; ++i) {
    if (GetBufferBit(i, m_bits) == value) {
      index = i;
      return true;
    }
  }
  return false;
}

bool TVFSBitsArray::FindSetBit(bool from_end, bool forward, std::int32_t start, std::int32_t& index) const {
  const std::int32_t step = forward ? 1 : -1;
  // start itself is not tested, so a caller can pass the last hit to go on. The 64-bit index keeps
  // start + step from overflowing.
  std::int64_t i = from_end ? (forward ? 0 : static_cast<std::int64_t>(m_size) - 1) : static_cast<std::int64_t>(start) + step;
  for (; i >= 0 && i < m_size; i += step) {
    if (GetBufferBit(static_cast<std::int32_t>(i), m_bits)) {
      index = static_cast<std::int32_t>(i);
      return true;
    }
  }
  return false;
}

void TVFSBitsArray::LoadFromStream(TStream& stream) {
  const auto size = LoadValue<std::int32_t>(stream, 10401);
  const auto set_count = LoadValue<std::int32_t>(stream, 10426);
  // A damaged size must not become a huge allocation or a read past the end.
  const std::int64_t bytes = size > 0 ? (static_cast<std::int64_t>(size) + 7) / 8 : 0;
  if (size < 0) CheckRemaining(stream, -1, 10402);
  CheckRemaining(stream, bytes, 10402);
  SetSize(0);
  SetSize(size);
  if (size > 0) LoadDataFromStream(m_bits, static_cast<std::int32_t>(bytes), stream, 10402);
  // Set last, because SetSize(0) clears the count and the bytes are loaded without counting them.
  m_set_count = set_count;
}

void TVFSBitsArray::SaveToStream(TStream& stream) const {
  SaveValue<std::int32_t>(stream, m_size, 10398);
  SaveValue<std::int32_t>(stream, m_set_count, 10427);
  if (m_size > 0) {
    if (!m_bits) Raise(10399, "Nil pointer occured");
    SaveDataToStream(m_bits, byte_count(), stream, 10400);
  }
}

// --- TVFSIntegerArray --------------------------------------------------------

namespace {
// The growth and shrink rule both arrays share.
template <typename N>
N grown_capacity(N n, N capacity, N& growth, N largest) {
  (void)capacity;
  // The step doubles before it is used. From an empty array with step 10 and limit 100, one-by-one
  // appends give the capacities 20, 60, 140 and 240.
  growth = std::min<N>(growth * 2, largest);
  return capacity + growth >= n ? capacity + growth : n;
}
}  // namespace

TVFSIntegerArray::TVFSIntegerArray(std::int32_t initial_count, std::int32_t step, std::int32_t largest_step)
    : m_growth_step(step), m_shrink_step(step), m_largest_step(largest_step) {
  SetSize(initial_count);
}

void TVFSIntegerArray::SetSize(std::int32_t n) {
  if (n <= 0) {
    m_count = 0;
    m_capacity = 0;
    Items.clear();
    Items.shrink_to_fit();
    return;
  }
  if (n > m_capacity) {
    m_capacity = grown_capacity<std::int32_t>(n, m_capacity, m_growth_step, m_largest_step);
    Items.resize(static_cast<std::size_t>(m_capacity));
  } else if (n < m_count && m_capacity - n > m_shrink_step) {
    // Shrinking cuts the capacity to exactly n and doubles the step, which makes the next cut wait
    // longer: capacity 60 with step 10 is kept at n = 50 and cut at 49.
    m_shrink_step = std::min(m_shrink_step * 2, m_largest_step);
    m_capacity = n;
    Items.resize(static_cast<std::size_t>(n));
    Items.shrink_to_fit();
  }
  // Growth within the capacity does not clear the items it brings back; they hold what was last
  // stored there.
  m_count = n;
}

void TVFSIntegerArray::Append(std::int32_t value) {
  SetSize(m_count + 1);
  Items[static_cast<std::size_t>(m_count - 1)] = value;
}

void TVFSIntegerArray::Delete(std::int32_t index) {
  if (index < 0 || index >= m_count) return;
  std::copy(Items.begin() + index + 1, Items.begin() + m_count, Items.begin() + index);
  SetSize(m_count - 1);
}

bool TVFSIntegerArray::Contains(std::int32_t value) const {
  return std::find(Items.begin(), Items.begin() + m_count, value) != Items.begin() + m_count;
}

// --- TVFSCompressedStreamBlockHeadersArray -----------------------------------

void TVFSCompressedStreamBlockHeadersArray::SetSize(std::int64_t n) {
  if (n <= 0) {
    m_count = 0;
    m_capacity = 0;
    Headers.clear();
    Positions.clear();
    return;
  }
  if (n > m_capacity) {
    m_capacity = grown_capacity<std::int64_t>(n, m_capacity, m_growth_step, m_largest_step);
  } else if (n < m_count && m_capacity - n > m_shrink_step) {
    m_shrink_step = std::min(m_shrink_step * 2, m_largest_step);
    m_capacity = n;
  }
  Headers.resize(static_cast<std::size_t>(m_capacity));
  Positions.resize(static_cast<std::size_t>(m_capacity));
  m_count = n;
}

void TVFSCompressedStreamBlockHeadersArray::AppendHeader(const TVFSCompressedStreamBlockHeader& header,
                                                         std::int64_t start) {
  SetSize(m_count + 1);
  Headers[static_cast<std::size_t>(m_count - 1)] = header;
  Positions[static_cast<std::size_t>(m_count - 1)] = start;
}

std::int64_t TVFSCompressedStreamBlockHeadersArray::FindBlockByPosition(std::int64_t position) const {
  // With ascending starts the result is the last block that does not start after the position, or
  // 0 if the position lies before the first start. An empty list gives 0 too, so a caller that
  // needs a real block checks Count(). Starts 0, 100, 200, 300, 400 and position 250: probe 2 goes
  // to 4 with step 1, then walks back to 2.
  if (m_count == 0) return 0;
  std::int64_t step = std::max<std::int64_t>(m_count / 2, 1);
  std::int64_t probe = std::min(m_count / 2, m_count - 1);
  // Halving steps: at most about 2 log2(count) rounds before the step is 1
  // and the probe has settled between two starts.
  for (int rounds = 0; rounds < 130; ++rounds) {
    const std::int64_t at = Positions[static_cast<std::size_t>(probe)];
    if (at == position) return probe;
    const std::int64_t next = at > position ? probe - step : probe + step;
    const std::int64_t clamped = std::clamp<std::int64_t>(next, 0, m_count - 1);
    if (step == 1) {
      // Settle: walk until the block holding the position is found.
      if (at > position) {
        while (probe > 0 && Positions[static_cast<std::size_t>(probe)] > position) --probe;
        return probe;
      }
      while (probe + 1 < m_count && Positions[static_cast<std::size_t>(probe + 1)] <= position) ++probe;
      return probe;
    }
    probe = clamped;
    step = std::max<std::int64_t>(step / 2, 1);
  }
  return probe;
}

}  // namespace nelvo::sql
