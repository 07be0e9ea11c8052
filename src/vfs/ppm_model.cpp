// PPMd variant G: prediction by partial matching with information
// inheritance, secondary escape estimation and binary contexts, driving a
// carry-less range coder.
//
// Model invariants every update keeps (the decoder relies on them to stay
// in step with the encoder, and the guards below turn a broken one into a
// failed call instead of a stray access):
//   1. A context with n > 1 symbols keeps n states in (n + 1) / 2 units,
//      sorted loosely by frequency; SummFreq exceeds the sum of their
//      frequencies (the rest is the escape estimate). A context with one
//      symbol keeps its state inside the context unit (bytes 2..7).
//   2. Every symbol of a context is also in its suffix; the order 0 context
//      always holds all 256 symbols.
//   3. A frequency stays at or below MAX_FREQ (124) between symbols, so a
//      total never exceeds the coder's 2^15 resolution.
//   4. A state's successor is null, a context, or (raw) a position in the
//      text area at or below the text pointer: where the symbol that the
//      model appended after the state's last occurrence went. Contexts lie
//      above the text area, so a successor above the text pointer is a
//      context.
//   5. OrderFall is 0 only in a context of the maximum order.
#include "vfs/ppm_model.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <utility>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define NELVO_PPM_WIDE 1
#endif

#include "vfs/ppm_suballoc.h"

namespace nelvo::vfs::ppm {
namespace {

constexpr unsigned kIntBits = 7;
constexpr unsigned kPeriodBits = 7;
constexpr unsigned kTotBits = kIntBits + kPeriodBits;
constexpr unsigned kInterval = 1u << kIntBits;
constexpr unsigned kBinScale = 1u << kTotBits;
constexpr unsigned kMaxFreq = 124;
// Runs of states from this length on are scanned 64 at a time (where the
// processor can); shorter ones cost less in the scalar loops.
constexpr unsigned kWideFrom = 16;

constexpr std::uint32_t kTop = 1u << 24;
constexpr std::uint32_t kBot = 1u << 15;

constexpr std::uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};
constexpr std::uint16_t kInitBinEsc[16] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x5FFB, 0x5545, 0x63D1, 0x5D9D,
                                           0x64A1, 0x5ABC, 0x6632, 0x6051, 0x68F6, 0x549B, 0x6BCA, 0x3AB0};

constexpr unsigned kBinRows = 128;
constexpr unsigned kBinColumns = 16;
constexpr unsigned kSeeRows = 43;
constexpr unsigned kSeeColumns = 8;

struct ContextTables {
  // Row of the secondary escape table for the number of unmasked symbols
  // less one: one row each up to 12 symbols, then rows covering 1, 1, 2,
  // 2, 3, 3 ... counts.
  std::uint8_t NS2Indx[256];
  // Binary-context column part for the suffix's symbol count less one.
  std::uint8_t NS2BSIndx[256];
};

constexpr ContextTables kTables = [] {
  ContextTables t{};
  unsigned i = 0;
  for (; i < 12; ++i) t.NS2Indx[i] = static_cast<std::uint8_t>(i);
  for (unsigned m = 12, k = 1; i < 256; ++i) {
    t.NS2Indx[i] = static_cast<std::uint8_t>(m);
    if (--k == 0) k = (++m - 12) / 2 + 1;
  }
  t.NS2BSIndx[0] = 0;
  t.NS2BSIndx[1] = 2;
  for (i = 2; i < 11; ++i) t.NS2BSIndx[i] = 8;
  for (; i < 256; ++i) t.NS2BSIndx[i] = 10;
  return t;
}();
static_assert(kTables.NS2Indx[255] == kSeeRows - 1);

// Byte layouts inside the model memory. may_alias: the same units are free
// blocks, contexts and states at different times.
struct __attribute__((may_alias)) State {
  std::uint8_t Symbol;
  std::uint8_t Freq;
  std::uint16_t SuccessorLow;
  std::uint16_t SuccessorHigh;
};
static_assert(sizeof(State) == 6);

struct __attribute__((may_alias)) Context {
  std::uint16_t NumStats;
  std::uint16_t SummFreq;  // with NumStats == 1: bytes 2..7 are the one state
  std::uint32_t Stats;
  std::uint32_t Suffix;
};
static_assert(sizeof(Context) == kUnitSize);

inline std::uint32_t SuccessorOf(const State* s) {
  return s->SuccessorLow | (static_cast<std::uint32_t>(s->SuccessorHigh) << 16);
}
inline void SetSuccessor(State* s, std::uint32_t v) {
  s->SuccessorLow = static_cast<std::uint16_t>(v);
  s->SuccessorHigh = static_cast<std::uint16_t>(v >> 16);
}

// Secondary escape estimation: an adaptive escape frequency per class of
// contexts with masked symbols.
struct See {
  std::uint16_t Summ;
  std::uint8_t Shift;
  std::uint8_t Count;
  void Init(unsigned value) {
    Shift = kPeriodBits - 4;
    Summ = static_cast<std::uint16_t>(value << Shift);
    Count = 4;
  }
  unsigned Mean() {
    const unsigned r = Summ >> Shift;
    Summ = static_cast<std::uint16_t>(Summ - r);
    return r + (r == 0);
  }
  void Update() {
    if (Shift < kPeriodBits && --Count == 0) {
      Summ = static_cast<std::uint16_t>(Summ + Summ);
      Count = static_cast<std::uint8_t>(3 << Shift++);
    }
  }
};

inline unsigned BinMean(unsigned bs) { return (bs + (1u << (kPeriodBits - 2))) >> kPeriodBits; }

#if NELVO_PPM_WIDE
// Scans of a context's states 64 at a time, for processors with 512-bit
// byte permutes (AVX-512 VBMI). The states are 6 bytes apart, so a run of
// 64 is 384 bytes: each 128-byte window of it holds the symbols and
// frequencies of about 21 states, which one two-table permute gathers into
// their lanes. Reads never go past the states scanned (masked loads), and
// every sum is the exact integer sum the scalar loops make, so the coded
// bytes do not depend on which path ran.
#define NELVO_PPM_WIDE_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi")))

struct WideTables {
  // For lane i of window w: where state i's symbol (and, one byte on, its
  // frequency) sits in the window's 128 bytes; lanes of other windows are
  // 0 and are blended away.
  alignas(64) std::uint8_t symbol[3][64];
  alignas(64) std::uint8_t freq[3][64];
};
constexpr WideTables kWideTables = [] {
  WideTables t{};
  for (int w = 0; w < 3; ++w)
    for (int i = 0; i < 64; ++i) {
      const int at = 6 * i - 128 * w;
      const bool here = at >= 0 && at + 1 < 128;
      t.symbol[w][i] = static_cast<std::uint8_t>(here ? at : 0);
      t.freq[w][i] = static_cast<std::uint8_t>(here ? at + 1 : 0);
    }
  return t;
}();
// Lanes 22.. come from the second window, 43.. from the third.
constexpr __mmask64 kFromWindow1 = ~((std::uint64_t{1} << 22) - 1);
constexpr __mmask64 kFromWindow2 = ~((std::uint64_t{1} << 43) - 1);

NELVO_PPM_WIDE_TARGET inline __m512i GatherLanes(const __m512i (&z)[6], const std::uint8_t (&index)[3][64]) {
  const __m512i w0 = _mm512_permutex2var_epi8(z[0], _mm512_load_si512(index[0]), z[1]);
  const __m512i w1 = _mm512_permutex2var_epi8(z[2], _mm512_load_si512(index[1]), z[3]);
  const __m512i w2 = _mm512_permutex2var_epi8(z[4], _mm512_load_si512(index[2]), z[5]);
  return _mm512_mask_blend_epi8(kFromWindow2, _mm512_mask_blend_epi8(kFromWindow1, w0, w1), w2);
}

// The symbols (and frequencies, when asked) of the m <= 64 states from p;
// lanes past m read 0.
NELVO_PPM_WIDE_TARGET inline void LoadStates(const State* p, unsigned m, __m512i& symbols, __m512i* freqs) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(p);
  __m512i z[6];
  if (m == 64) {
    for (unsigned j = 0; j < 6; ++j) z[j] = _mm512_loadu_si512(b + 64 * j);
  } else {
    const unsigned bytes = 6 * m;
    for (unsigned j = 0; j < 6; ++j) {
      const unsigned from = 64 * j;
      const unsigned nb = bytes > from ? std::min(bytes - from, 64u) : 0;
      const __mmask64 k = nb == 64 ? ~__mmask64{0} : (__mmask64{1} << nb) - 1;
      z[j] = _mm512_maskz_loadu_epi8(k, b + from);
    }
  }
  symbols = GatherLanes(z, kWideTables.symbol);
  if (freqs) *freqs = GatherLanes(z, kWideTables.freq);
}

NELVO_PPM_WIDE_TARGET inline __mmask64 FirstLanes(unsigned m) {
  return m >= 64 ? ~__mmask64{0} : (__mmask64{1} << m) - 1;
}

// The eight 64-bit sums added up (through memory: GCC 12's reduce
// intrinsic trips its own uninitialised-value warning).
NELVO_PPM_WIDE_TARGET inline unsigned SumLanes(__m512i sums) {
  alignas(64) std::uint64_t lanes[8];
  _mm512_store_si512(lanes, sums);
  std::uint64_t total = 0;
  for (const std::uint64_t v : lanes) total += v;
  return static_cast<unsigned>(total);
}

// IndexOf over 64 states a round.
NELVO_PPM_WIDE_TARGET unsigned IndexOfWide(const State* p, unsigned n, std::uint8_t symbol) {
  const __m512i want = _mm512_set1_epi8(static_cast<char>(symbol));
  for (unsigned i = 0; i < n; i += 64) {
    const unsigned m = std::min(n - i, 64u);
    __m512i symbols;
    LoadStates(p + i, m, symbols, nullptr);
    const __mmask64 eq = _mm512_mask_cmpeq_epi8_mask(FirstLanes(m), symbols, want);
    if (eq) return i + static_cast<unsigned>(__builtin_ctzll(eq));
  }
  return n;
}

struct OpenScan {
  unsigned at;     // where the symbol is, or n
  unsigned below;  // the open frequencies of the states before it
  unsigned total;  // the open frequencies of all n states
};

// The symbol's place and the sums of open frequencies (keep: FF open, 00
// masked, per symbol) in one pass. The 256-byte mask table sits in four
// registers; a lane's mask is two two-table permutes chosen by the top bit
// of its symbol.
NELVO_PPM_WIDE_TARGET OpenScan ScanOpenWide(const State* p, unsigned n, std::uint8_t symbol,
                                            const std::uint8_t* keep) {
  const __m512i k0 = _mm512_loadu_si512(keep), k1 = _mm512_loadu_si512(keep + 64);
  const __m512i k2 = _mm512_loadu_si512(keep + 128), k3 = _mm512_loadu_si512(keep + 192);
  const __m512i want = _mm512_set1_epi8(static_cast<char>(symbol));
  const __m512i zero = _mm512_setzero_si512();
  __m512i sums = zero;
  OpenScan r{n, 0, 0};
  for (unsigned i = 0; i < n; i += 64) {
    const unsigned m = std::min(n - i, 64u);
    __m512i symbols, freqs;
    LoadStates(p + i, m, symbols, &freqs);
    const __m512i low = _mm512_permutex2var_epi8(k0, symbols, k1);
    const __m512i high = _mm512_permutex2var_epi8(k2, symbols, k3);
    const __m512i masks = _mm512_mask_blend_epi8(_mm512_movepi8_mask(symbols), low, high);
    const __m512i open = _mm512_and_si512(freqs, masks);  // lanes past m: frequency 0
    const __mmask64 eq = _mm512_mask_cmpeq_epi8_mask(FirstLanes(m), symbols, want);
    if (eq && r.at == n) {
      const unsigned j = static_cast<unsigned>(__builtin_ctzll(eq));
      r.at = i + j;
      r.below = SumLanes(_mm512_add_epi64(sums, _mm512_sad_epu8(_mm512_maskz_mov_epi8(FirstLanes(j), open), zero)));
    }
    sums = _mm512_add_epi64(sums, _mm512_sad_epu8(open, zero));
  }
  r.total = SumLanes(sums);
  return r;
}

bool WideScansAvailable() {
  static const bool can = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi");
  return can;
}
#else
bool WideScansAvailable() { return false; }
#endif

std::atomic<bool> g_wide_scans_allowed{true};

// Carry-less range coder (low, range; a byte leaves when the top byte of
// low is settled, or the range is cut to the next 2^15 boundary).
class RangeEncoder {
 public:
  RangeEncoder(std::uint8_t* out, std::uint32_t capacity) : out_(out), capacity_(capacity) {}

  void Encode(unsigned lo, unsigned hi, unsigned scale) {
    if (lo >= hi || hi > scale || scale > range_) return Fail();
    range_ /= scale;
    low_ += lo * range_;
    range_ *= hi - lo;
  }
  void EncodeShift(unsigned lo, unsigned hi, unsigned shift) {
    if (lo >= hi || hi > (1u << shift)) return Fail();
    range_ >>= shift;
    low_ += lo * range_;
    range_ *= hi - lo;
  }
  void Normalize() {
    while (!failed_ && ((low_ ^ (low_ + range_)) < kTop || (range_ < kBot && ((range_ = -low_ & (kBot - 1)), true)))) {
      Put(static_cast<std::uint8_t>(low_ >> 24));
      range_ <<= 8;
      low_ <<= 8;
    }
  }
  void Flush() {
    for (int i = 0; i < 4; ++i) {
      Put(static_cast<std::uint8_t>(low_ >> 24));
      low_ <<= 8;
    }
  }
  bool failed() const { return failed_; }
  std::uint32_t size() const { return pos_; }

 private:
  void Fail() { failed_ = true; }
  void Put(std::uint8_t b) {
    if (pos_ < capacity_)
      out_[pos_++] = b;
    else
      failed_ = true;
  }

  std::uint8_t* out_;
  std::uint32_t capacity_;
  std::uint32_t pos_ = 0;
  std::uint32_t low_ = 0;
  std::uint32_t range_ = 0xFFFFFFFFu;
  bool failed_ = false;
};

class RangeDecoder {
 public:
  RangeDecoder(const std::uint8_t* in, std::uint32_t size) : in_(in), size_(size) {
    for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | Get();
  }

  std::uint32_t GetCount(unsigned scale) {
    if (scale == 0 || scale > range_) {
      failed_ = true;
      return 0;
    }
    range_ /= scale;
    return (code_ - low_) / range_;
  }
  std::uint32_t GetShiftCount(unsigned shift) {
    range_ >>= shift;
    if (range_ == 0) {
      failed_ = true;
      return 0;
    }
    return (code_ - low_) / range_;
  }
  void Remove(unsigned lo, unsigned hi) {
    if (lo >= hi || failed_) {
      failed_ = true;
      return;
    }
    low_ += range_ * lo;
    range_ *= hi - lo;
  }
  void Normalize() {
    while (!failed_ && ((low_ ^ (low_ + range_)) < kTop || (range_ < kBot && ((range_ = -low_ & (kBot - 1)), true)))) {
      code_ = (code_ << 8) | Get();
      range_ <<= 8;
      low_ <<= 8;
    }
  }
  bool failed() const { return failed_; }

 private:
  // Past the end of the data the coder reads an end-of-file value of all
  // ones, which fills the whole code word.
  std::uint32_t Get() { return pos_ < size_ ? in_[pos_++] : 0xFFFFFFFFu; }

  const std::uint8_t* in_;
  std::uint32_t size_;
  std::uint32_t pos_ = 0;
  std::uint32_t low_ = 0;
  std::uint32_t code_ = 0;
  std::uint32_t range_ = 0xFFFFFFFFu;
  bool failed_ = false;
};

class Model {
 public:
  explicit Model(unsigned max_order)
      : max_order_(max_order),
        wide_(WideScansAvailable() && g_wide_scans_allowed.load(std::memory_order_relaxed)) {}

  bool Start(std::uint32_t memory_mib) {
    if (!alloc_.Start(memory_mib)) return false;
    base_ = alloc_.Base();
    dummy_see_.Summ = 0;
    dummy_see_.Shift = kPeriodBits;
    dummy_see_.Count = 64;
    RestartModel();
    return true;
  }

  bool failed() const { return failed_; }
  std::uint32_t restarts() const { return restarts_; }

  // Codes c (or, for c < 0, the end of data). False once the end has been
  // coded by escaping past order 0.
  bool Encode(RangeEncoder& rc, int c) {
    if (min_->NumStats != 1)
      EncodeSymbol1(rc, c);
    else
      EncodeBinSymbol(rc, c);
    while (!found_) {
      rc.Normalize();
      if (!EscapeToSuffix()) return false;
      EncodeSymbol2(rc, c);
      if (rc.failed() || failed_) return false;
    }
    return true;
  }

  // The next symbol, or -1 at the end of data (or on a failure).
  int Decode(RangeDecoder& rc) {
    if (min_->NumStats != 1)
      DecodeSymbol1(rc);
    else
      DecodeBinSymbol(rc);
    while (!found_) {
      rc.Normalize();
      if (!EscapeToSuffix()) return -1;
      DecodeSymbol2(rc);
      if (rc.failed() || failed_) return -1;
    }
    return found_->Symbol;
  }

  // After a symbol: the model learns it and moves to the next context.
  void Advance() {
    const std::uint32_t successor = SuccessorOf(found_);
    if (order_fall_ == 0 && IsContext(successor)) {
      min_ = max_ = Ctx(successor);
    } else {
      UpdateModel();
    }
  }

 private:
  // Raw successors point into the text area, at most at the text pointer;
  // contexts lie above it.
  bool IsContext(std::uint32_t successor) const { return successor > alloc_.text(); }

  Context* Ctx(std::uint32_t ref) const { return reinterpret_cast<Context*>(base_ + ref); }
  State* StatesAt(std::uint32_t ref) const { return reinterpret_cast<State*>(base_ + ref); }
  std::uint32_t Ref(const void* p) const {
    return static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(p) - base_);
  }
  static State* OneState(Context* c) { return reinterpret_cast<State*>(reinterpret_cast<std::uint8_t*>(c) + 2); }
  State* StatsOf(const Context* c) const { return StatesAt(c->Stats); }

  // Where symbol is among the n states from p, or n. Four states a round:
  // the searches run over contexts of up to 256 states for nearly every
  // symbol of data the model cannot predict.
  static unsigned IndexOf(const State* p, unsigned n, std::uint8_t symbol) {
    const State* q = p;
    for (const State* const end4 = p + (n & ~3u); q != end4; q += 4) {
      if (q[0].Symbol == symbol) return static_cast<unsigned>(q - p);
      if (q[1].Symbol == symbol) return static_cast<unsigned>(q - p) + 1;
      if (q[2].Symbol == symbol) return static_cast<unsigned>(q - p) + 2;
      if (q[3].Symbol == symbol) return static_cast<unsigned>(q - p) + 3;
    }
    for (const State* const end = p + n; q != end; ++q)
      if (q->Symbol == symbol) return static_cast<unsigned>(q - p);
    return n;
  }

  // IndexOf, 64 states a round on a long run where the processor can.
  unsigned Find(const State* p, unsigned n, std::uint8_t symbol) const {
#if NELVO_PPM_WIDE
    if (wide_ && n >= kWideFrom) return IndexOfWide(p, n, symbol);
#endif
    return IndexOf(p, n, symbol);
  }

  State* FindState(Context* c, unsigned symbol) const {
    if (symbol > 0xFF) return nullptr;
    State* p = StatsOf(c);
    const unsigned i = Find(p, c->NumStats, static_cast<std::uint8_t>(symbol));
    return i < c->NumStats ? p + i : nullptr;
  }

  void Corrupt() { failed_ = true; }

  // Moves to the next shorter context that has a symbol not yet masked.
  bool EscapeToSuffix() {
    do {
      ++order_fall_;
      if (!min_->Suffix) return false;
      min_ = Ctx(min_->Suffix);
    } while (min_->NumStats <= num_masked_);
    return true;
  }

  void MaskAll(Context* c) {
    const State* p = StatsOf(c);
    unsigned i = c->NumStats;
    // The symbols are read before the masks are written: a mask store may
    // alias a state as far as the compiler knows.
    for (; i >= 4; i -= 4, p += 4) {
      const unsigned s0 = p[0].Symbol, s1 = p[1].Symbol, s2 = p[2].Symbol, s3 = p[3].Symbol;
      keep_[s0] = 0;
      keep_[s1] = 0;
      keep_[s2] = 0;
      keep_[s3] = 0;
    }
    for (; i; --i, ++p) keep_[p->Symbol] = 0;
    num_masked_ = c->NumStats;
    found_ = nullptr;
  }

  void RestartModel() {
    alloc_.Init();
    std::memset(keep_, 0xFF, sizeof(keep_));
    const std::uint32_t ctx = alloc_.AllocContext();
    const std::uint32_t stats = alloc_.AllocUnits(256 / 2);
    min_ = max_ = Ctx(ctx);
    min_->Suffix = 0;
    min_->NumStats = 256;
    min_->SummFreq = 256 + 1;
    min_->Stats = stats;
    State* s = StatesAt(stats);
    for (unsigned i = 0; i < 256; ++i) {
      s[i].Symbol = static_cast<std::uint8_t>(i);
      s[i].Freq = 1;
      SetSuccessor(&s[i], 0);
    }
    found_ = s;
    order_fall_ = max_order_;
    prev_success_ = 0;
    for (unsigned i = 0; i < kBinRows; ++i)
      for (unsigned k = 0; k < kBinColumns; ++k)
        bin_summ_[i][k] = static_cast<std::uint16_t>(kBinScale - kInitBinEsc[k] / (i + 2));
    for (unsigned i = 0; i < kSeeRows; ++i)
      for (unsigned k = 0; k < kSeeColumns; ++k) see_[i][k].Init(4 * i + 10);
  }

  void Restart() {
    RestartModel();
    ++restarts_;
  }

  void Rescale() {
    Context* mc = min_;
    State* stats = StatsOf(mc);
    const unsigned old_ns = mc->NumStats;
    State* p = found_;
    for (; p != stats; --p) std::swap(p[0], p[-1]);
    p->Freq = static_cast<std::uint8_t>(p->Freq + 4);
    mc->SummFreq = static_cast<std::uint16_t>(mc->SummFreq + 4);
    unsigned esc = mc->SummFreq - p->Freq;
    const unsigned adder = order_fall_ != 0;
    p->Freq = static_cast<std::uint8_t>((p->Freq + adder) >> 1);
    unsigned sum = p->Freq;
    unsigned i = old_ns - 1;
    do {
      esc -= (++p)->Freq;
      p->Freq = static_cast<std::uint8_t>((p->Freq + adder) >> 1);
      sum += p->Freq;
      if (p[0].Freq > p[-1].Freq) {
        const State tmp = *p;
        State* p1 = p;
        do {
          p1[0] = p1[-1];
        } while (--p1 != stats && tmp.Freq > p1[-1].Freq);
        *p1 = tmp;
      }
    } while (--i);
    if (p->Freq == 0) {
      do {
        ++i;
      } while ((--p)->Freq == 0);
      esc += i;
      mc->NumStats = static_cast<std::uint16_t>(old_ns - i);
      if (mc->NumStats == 1) {
        State tmp = *stats;
        do {
          tmp.Freq = static_cast<std::uint8_t>(tmp.Freq - (tmp.Freq >> 1));
          esc >>= 1;
        } while (esc > 1);
        alloc_.FreeUnits(Ref(stats), (old_ns + 1) >> 1);
        found_ = OneState(mc);
        *found_ = tmp;
        return;
      }
    }
    esc -= esc >> 1;
    mc->SummFreq = static_cast<std::uint16_t>(sum + esc);
    const unsigned n0 = (old_ns + 1) >> 1, n1 = (mc->NumStats + 1u) >> 1;
    if (n0 != n1) mc->Stats = alloc_.ShrinkUnits(mc->Stats, n0, n1);
    found_ = StatsOf(mc);
  }

  // The symbol was the first (most probable) of a non-binary context.
  void UpdateFirst(State* p, unsigned scale) {
    prev_success_ = 2 * p->Freq > scale;
    found_ = p;
    p->Freq = static_cast<std::uint8_t>(p->Freq + 4);
    min_->SummFreq = static_cast<std::uint16_t>(min_->SummFreq + 4);
    if (p->Freq > kMaxFreq) Rescale();
  }

  void Update1(State* p) {
    found_ = p;
    p->Freq = static_cast<std::uint8_t>(p->Freq + 4);
    min_->SummFreq = static_cast<std::uint16_t>(min_->SummFreq + 4);
    if (p[0].Freq > p[-1].Freq) {
      std::swap(p[0], p[-1]);
      found_ = --p;
      if (p->Freq > kMaxFreq) Rescale();
    }
  }

  void Update2(State* p) {
    found_ = p;
    p->Freq = static_cast<std::uint8_t>(p->Freq + 4);
    min_->SummFreq = static_cast<std::uint16_t>(min_->SummFreq + 4);
    if (p->Freq > kMaxFreq) Rescale();
    // The next symbol starts with nothing masked.
    std::memset(keep_, 0xFF, sizeof(keep_));
  }

  std::uint16_t& BinProb(State* rs) {
    const Context* suffix = min_->Suffix ? Ctx(min_->Suffix) : min_;
    const unsigned ns = std::clamp<unsigned>(suffix->NumStats, 1, 256);
    const unsigned column =
        prev_success_ + kTables.NS2BSIndx[ns - 1] + (found_->Symbol >= 0x40 ? 4u : 0u);
    const unsigned row = std::clamp<unsigned>(rs->Freq, 1, kBinRows) - 1;
    return bin_summ_[row][column];
  }

  void EncodeBinSymbol(RangeEncoder& rc, int c) {
    State* rs = OneState(min_);
    std::uint16_t& bs = BinProb(rs);
    if (rs->Symbol == c) {
      rc.EncodeShift(0, bs, kTotBits);
      found_ = rs;
      rs->Freq = static_cast<std::uint8_t>(rs->Freq + (rs->Freq < 128));
      bs = static_cast<std::uint16_t>(bs + kInterval - BinMean(bs));
      prev_success_ = 1;
    } else {
      rc.EncodeShift(bs, kBinScale, kTotBits);
      BinEscaped(rs, bs);
    }
  }

  void DecodeBinSymbol(RangeDecoder& rc) {
    State* rs = OneState(min_);
    std::uint16_t& bs = BinProb(rs);
    if (rc.GetShiftCount(kTotBits) < bs) {
      rc.Remove(0, bs);
      found_ = rs;
      rs->Freq = static_cast<std::uint8_t>(rs->Freq + (rs->Freq < 128));
      bs = static_cast<std::uint16_t>(bs + kInterval - BinMean(bs));
      prev_success_ = 1;
    } else {
      rc.Remove(bs, kBinScale);
      BinEscaped(rs, bs);
    }
  }

  void BinEscaped(State* rs, std::uint16_t& bs) {
    bs = static_cast<std::uint16_t>(bs - BinMean(bs));
    init_esc_ = kExpEscape[bs >> 10];
    num_masked_ = 1;
    keep_[rs->Symbol] = 0;
    prev_success_ = 0;
    found_ = nullptr;
  }

  void EncodeSymbol1(RangeEncoder& rc, int c) {
    Context* mc = min_;
    State* p = StatsOf(mc);
    const unsigned scale = mc->SummFreq;
    if (p->Symbol == c) {
      rc.Encode(0, p->Freq, scale);
      UpdateFirst(p, scale);
      return;
    }
    prev_success_ = 0;
    const unsigned n = mc->NumStats;
    // The end of data (c < 0) is no symbol: it always escapes.
    const unsigned at = c < 0 ? n : 1 + Find(p + 1, n - 1, static_cast<std::uint8_t>(c));
    const unsigned lo = FreqSum(p, at);
    if (at < n) {
      rc.Encode(lo, lo + p[at].Freq, scale);
      Update1(p + at);
      return;
    }
    rc.Encode(lo, scale, scale);
    MaskAll(mc);
  }

  // The sum of the frequencies of n states from p.
  static unsigned FreqSum(const State* p, unsigned n) {
    unsigned a = 0, b = 0;
    for (; n >= 4; n -= 4, p += 4) {
      a += p[0].Freq + p[2].Freq;
      b += p[1].Freq + p[3].Freq;
    }
    for (; n; --n, ++p) a += p->Freq;
    return a + b;
  }

  void DecodeSymbol1(RangeDecoder& rc) {
    Context* mc = min_;
    State* p = StatsOf(mc);
    const unsigned scale = mc->SummFreq;
    const std::uint32_t count = rc.GetCount(scale);
    unsigned hi = p->Freq;
    if (count < hi) {
      rc.Remove(0, hi);
      UpdateFirst(p, scale);
      return;
    }
    prev_success_ = 0;
    for (unsigned i = mc->NumStats - 1u; i; --i) {
      ++p;
      hi += p->Freq;
      if (hi > count) {
        rc.Remove(hi - p->Freq, hi);
        Update1(p);
        return;
      }
    }
    rc.Remove(hi, scale);
    MaskAll(mc);
  }

  See* MakeEscFreq2(unsigned diff, unsigned& esc) {
    Context* mc = min_;
    if (mc->NumStats != 256 && mc->Suffix) {
      const Context* suffix = Ctx(mc->Suffix);
      See* s = &see_[kTables.NS2Indx[diff - 1]][0];
      s += static_cast<int>(diff) < static_cast<int>(suffix->NumStats) - static_cast<int>(mc->NumStats);
      s += 2 * (mc->SummFreq < 11u * mc->NumStats);
      s += 4 * (num_masked_ > diff);
      esc = s->Mean();
      return s;
    }
    esc = 1;
    return &dummy_see_;
  }

  // The sum of the open frequencies of n states from p (a mask is FF or
  // 00, so masked states add zero without a branch: which states are masked
  // follows no pattern). Four states a round in two sums: this runs over
  // every state of every context an escape reaches, and is most of the
  // coder's time on data it cannot predict.
  unsigned OpenFreq(const State* p, unsigned n) const {
    unsigned a = 0, b = 0;
    for (; n >= 4; n -= 4, p += 4) {
      a += p[0].Freq & keep_[p[0].Symbol];
      b += p[1].Freq & keep_[p[1].Symbol];
      a += p[2].Freq & keep_[p[2].Symbol];
      b += p[3].Freq & keep_[p[3].Symbol];
    }
    for (; n; --n, ++p) a += p->Freq & keep_[p->Symbol];
    return a + b;
  }

  // OpenFreq, masking each state after it is counted (the symbols of a
  // context differ, so the order of reads and masks within a round does
  // not matter).
  unsigned OpenFreqMasking(const State* p, unsigned n) {
    unsigned a = 0, b = 0;
    for (; n >= 4; n -= 4, p += 4) {
      const unsigned s0 = p[0].Symbol, s1 = p[1].Symbol, s2 = p[2].Symbol, s3 = p[3].Symbol;
      a += p[0].Freq & keep_[s0];
      b += p[1].Freq & keep_[s1];
      a += p[2].Freq & keep_[s2];
      b += p[3].Freq & keep_[s3];
      keep_[s0] = 0;
      keep_[s1] = 0;
      keep_[s2] = 0;
      keep_[s3] = 0;
    }
    for (; n; --n, ++p) {
      a += p->Freq & keep_[p->Symbol];
      keep_[p->Symbol] = 0;
    }
    return a + b;
  }

  void EncodeSymbol2(RangeEncoder& rc, int c) {
    Context* mc = min_;
    if (mc->NumStats <= num_masked_) return Corrupt();
    const unsigned diff = mc->NumStats - num_masked_;
    State* const stats = StatsOf(mc);
    const unsigned n = mc->NumStats;
    // The symbol, when present, is never masked: a masked symbol was in a
    // longer context and would have been coded there. After an escape every
    // state is masked; a found symbol opens them all again (Update2), so
    // only an escape needs the masks written.
    // The end of data (c < 0) is no symbol: it always escapes.
    unsigned at = n, lo = 0, hi = 0;
    bool summed = false;
#if NELVO_PPM_WIDE
    if (c >= 0 && wide_ && n >= kWideFrom) {
      const OpenScan scan = ScanOpenWide(stats, n, static_cast<std::uint8_t>(c), keep_);
      at = scan.at;
      lo = scan.below;
      hi = scan.total;
      summed = true;
    }
#endif
    if (c >= 0 && !summed) at = IndexOf(stats, n, static_cast<std::uint8_t>(c));
    State* const hit = at < n && keep_[stats[at].Symbol] ? stats + at : nullptr;
    if (hit) {
      if (!summed) {
        lo = OpenFreq(stats, at);
        hi = lo + OpenFreq(hit, n - at);
      }
    } else {
      hi = OpenFreqMasking(stats, n);
    }
    if (hi == 0) return Corrupt();
    unsigned esc;
    See* see = MakeEscFreq2(diff, esc);
    const unsigned scale = hi + esc;
    if (hit) {
      rc.Encode(lo, lo + hit->Freq, scale);
      see->Update();
      Update2(hit);
    } else {
      rc.Encode(hi, scale, scale);
      see->Summ = static_cast<std::uint16_t>(see->Summ + scale);
      num_masked_ = mc->NumStats;
      found_ = nullptr;
    }
  }

  void DecodeSymbol2(RangeDecoder& rc) {
    Context* mc = min_;
    State* ps[256];
    State* p = StatsOf(mc);
    if (mc->NumStats <= num_masked_) return Corrupt();
    const unsigned diff = mc->NumStats - num_masked_;
    unsigned hi = 0, n = 0;
    // Masks every state on the way, as the encoder does.
    for (unsigned i = std::min<unsigned>(mc->NumStats, 256); i; --i, ++p) {
      const unsigned keep = keep_[p->Symbol];
      keep_[p->Symbol] = 0;
      hi += p->Freq & keep;
      ps[n] = p;
      n += keep & 1;
    }
    if (hi == 0) return Corrupt();
    unsigned esc;
    See* see = MakeEscFreq2(diff, esc);
    const unsigned scale = hi + esc;
    const std::uint32_t count = rc.GetCount(scale);
    if (count < hi) {
      unsigned acc = 0, k = 0;
      while ((acc += ps[k]->Freq) <= count) ++k;
      rc.Remove(acc - ps[k]->Freq, acc);
      see->Update();
      Update2(ps[k]);
    } else {
      rc.Remove(hi, scale);
      see->Summ = static_cast<std::uint16_t>(see->Summ + scale);
      num_masked_ = mc->NumStats;
      found_ = nullptr;
    }
  }

  // Builds the chain of contexts one order longer than those the symbol
  // was found in, up to the context its raw successor stands for. Null when
  // the memory is used up (or the model is broken: failed_ tells).
  // suffix_state, when known, is the symbol's state in min_'s suffix.
  Context* CreateSuccessors(bool skip, State* suffix_state) {
    Context* pc = min_;
    const std::uint32_t up_branch = SuccessorOf(found_);
    const unsigned symbol = found_->Symbol;
    State* ps[kMaxModelOrder + 2];
    unsigned n = 0;
    if (!skip) ps[n++] = found_;
    while (pc->Suffix) {
      pc = Ctx(pc->Suffix);
      State* p = suffix_state;
      suffix_state = nullptr;
      if (!p) p = pc->NumStats != 1 ? FindState(pc, symbol) : OneState(pc);
      if (!p) return Corrupt(), nullptr;
      const std::uint32_t s = SuccessorOf(p);
      if (s != up_branch) {
        if (!IsContext(s)) return Corrupt(), nullptr;
        pc = Ctx(s);
        break;
      }
      if (n == std::size(ps)) return Corrupt(), nullptr;
      ps[n++] = p;
    }
    if (n == 0) return pc;
    // The new contexts' successor is the next position of the text: it
    // must stay a raw one.
    if (up_branch == 0 || up_branch >= alloc_.text()) return Corrupt(), nullptr;
    State up;
    up.Symbol = base_[up_branch];
    SetSuccessor(&up, up_branch + 1);
    if (pc->NumStats != 1) {
      const State* s = FindState(pc, up.Symbol);
      if (!s) return Corrupt(), nullptr;
      const unsigned cf = s->Freq - 1u;
      const unsigned s0 = pc->SummFreq - pc->NumStats - cf;
      if (s0 == 0 || s0 > 0xFFFF) return Corrupt(), nullptr;
      up.Freq = static_cast<std::uint8_t>(1 + ((2 * cf <= s0) ? (5 * cf > s0) : ((2 * cf + 3 * s0 - 1) / (2 * s0))));
    } else {
      up.Freq = OneState(pc)->Freq;
    }
    do {
      const std::uint32_t r = alloc_.AllocContext();
      if (!r) return nullptr;
      Context* c1 = Ctx(r);
      c1->NumStats = 1;
      *OneState(c1) = up;
      c1->Suffix = Ref(pc);
      SetSuccessor(ps[--n], r);
      pc = c1;
    } while (n);
    return pc;
  }

  void UpdateModel() {
    const State fs = *found_;
    State* suffix_state = nullptr;
    if (fs.Freq < kMaxFreq / 4 && min_->Suffix) {
      Context* pc = Ctx(min_->Suffix);
      if (pc->NumStats != 1) {
        State*& p = suffix_state;
        p = StatsOf(pc);
        if (p->Symbol != fs.Symbol) {
          p = FindState(pc, fs.Symbol);
          if (!p) return Corrupt();
          if (p[0].Freq >= p[-1].Freq) {
            std::swap(p[0], p[-1]);
            --p;
          }
        }
        if (p->Freq < kMaxFreq - 9) {
          p->Freq = static_cast<std::uint8_t>(p->Freq + 2);
          pc->SummFreq = static_cast<std::uint16_t>(pc->SummFreq + 2);
        }
      } else {
        State* p = suffix_state = OneState(pc);
        p->Freq = static_cast<std::uint8_t>(p->Freq + (p->Freq < 32));
      }
    }

    if (order_fall_ == 0) {
      Context* c = CreateSuccessors(true, suffix_state);
      if (!c) return failed_ ? void() : Restart();
      SetSuccessor(found_, Ref(c));
      min_ = max_ = c;
      return;
    }

    // The symbol goes to the text; a context that has no successor yet
    // gets the position after it.
    if (!alloc_.PutText(fs.Symbol)) return Restart();
    std::uint32_t successor = alloc_.text();
    std::uint32_t fsuccessor = SuccessorOf(&fs);
    if (fsuccessor) {
      if (!IsContext(fsuccessor)) {
        Context* c = CreateSuccessors(false, suffix_state);
        if (!c) return failed_ ? void() : Restart();
        fsuccessor = Ref(c);
      }
      if (--order_fall_ == 0) {
        // The new states point at the context itself, so nothing refers to
        // the symbol just written unless no state is added.
        successor = fsuccessor;
        if (max_ != min_) alloc_.UngetText();
      }
    } else {
      SetSuccessor(found_, successor);
      fsuccessor = Ref(min_);
    }

    const unsigned ns = min_->NumStats;
    const unsigned s0 = min_->SummFreq - ns - (fs.Freq - 1u);
    for (Context* pc = max_; pc != min_; pc = Ctx(pc->Suffix)) {
      unsigned ns1 = pc->NumStats;
      if (ns1 >= 256 || !pc->Suffix) return Corrupt();
      if (ns1 != 1) {
        if ((ns1 & 1) == 0) {
          const std::uint32_t r = alloc_.ExpandUnits(pc->Stats, ns1 >> 1);
          if (!r) return Restart();
          pc->Stats = r;
        }
        pc->SummFreq = static_cast<std::uint16_t>(pc->SummFreq + (2 * ns1 < ns) +
                                                  2 * ((4 * ns1 <= ns) & (pc->SummFreq <= 8 * ns1)));
      } else {
        const std::uint32_t r = alloc_.AllocUnits(1);
        if (!r) return Restart();
        State* p = StatesAt(r);
        *p = *OneState(pc);
        pc->Stats = r;
        if (p->Freq < kMaxFreq / 4 - 1)
          p->Freq = static_cast<std::uint8_t>(p->Freq + p->Freq);
        else
          p->Freq = kMaxFreq - 4;
        pc->SummFreq = static_cast<std::uint16_t>(p->Freq + init_esc_ + (ns > 3));
      }
      unsigned cf = 2 * fs.Freq * (pc->SummFreq + 6u);
      const unsigned sf = s0 + pc->SummFreq;
      if (cf < 6 * sf) {
        cf = 1 + (cf > sf) + (cf >= 4 * sf);
        pc->SummFreq = static_cast<std::uint16_t>(pc->SummFreq + 3);
      } else {
        cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
        pc->SummFreq = static_cast<std::uint16_t>(pc->SummFreq + cf);
      }
      State* p = StatsOf(pc) + ns1;
      SetSuccessor(p, successor);
      p->Symbol = fs.Symbol;
      p->Freq = static_cast<std::uint8_t>(cf);
      pc->NumStats = static_cast<std::uint16_t>(ns1 + 1);
    }
    min_ = max_ = Ctx(fsuccessor);
  }

  SubAllocator alloc_;
  std::uint8_t* base_ = nullptr;
  const unsigned max_order_;
  const bool wide_;  // the 64-state scans run instead of the scalar loops

  Context* min_ = nullptr;
  Context* max_ = nullptr;
  State* found_ = nullptr;
  unsigned order_fall_ = 0;
  unsigned num_masked_ = 0;
  unsigned init_esc_ = 0;
  unsigned prev_success_ = 0;
  // Per symbol: FF for a symbol still open, 00 for one masked by a longer
  // context it escaped from.
  std::uint8_t keep_[256] = {};
  std::uint16_t bin_summ_[kBinRows][kBinColumns] = {};
  See see_[kSeeRows][kSeeColumns] = {};
  See dummy_see_ = {};
  std::uint32_t restarts_ = 0;
  bool failed_ = false;
};

bool ValidParameters(int order, int memory_mib) {
  return order >= 1 && order <= kMaxModelOrder && memory_mib >= 1 && memory_mib <= kMaxModelMemoryMiB;
}

}  // namespace

bool AllowWideScans(bool allow) {
  g_wide_scans_allowed.store(allow, std::memory_order_relaxed);
  return WideScansAvailable();
}

std::int64_t EncodeData(const std::uint8_t* in, std::uint32_t in_size, std::uint8_t* out,
                        std::uint32_t out_capacity, int order, int memory_mib, CoderCounters* counters) {
  if (!ValidParameters(order, memory_mib) || in_size > 0x7FFFFFFFu) return -1;
  Model model(static_cast<unsigned>(order));
  if (!model.Start(static_cast<std::uint32_t>(memory_mib))) return -1;
  RangeEncoder rc(out, out_capacity);
  for (std::uint32_t i = 0;; ++i) {
    const int c = i < in_size ? in[i] : -1;
    if (!model.Encode(rc, c)) {
      // Only the end of data escapes past order 0.
      if (c >= 0 || model.failed() || rc.failed()) return -1;
      break;
    }
    model.Advance();
    rc.Normalize();
    if (rc.failed() || model.failed()) return -1;
  }
  rc.Flush();
  if (rc.failed()) return -1;
  if (counters) counters->restarts = model.restarts();
  return rc.size();
}

std::int64_t DecodeData(const std::uint8_t* in, std::uint32_t in_size, std::uint8_t* out,
                        std::uint32_t out_capacity, int order, int memory_mib, CoderCounters* counters) {
  if (!ValidParameters(order, memory_mib)) return -1;
  Model model(static_cast<unsigned>(order));
  if (!model.Start(static_cast<std::uint32_t>(memory_mib))) return -1;
  RangeDecoder rc(in, in_size);
  std::uint32_t written = 0;
  for (;;) {
    const int c = model.Decode(rc);
    if (rc.failed() || model.failed()) return -1;
    if (c < 0) break;
    if (written >= out_capacity) return -1;
    out[written++] = static_cast<std::uint8_t>(c);
    model.Advance();
    if (model.failed()) return -1;
    rc.Normalize();
  }
  if (counters) counters->restarts = model.restarts();
  return written;
}

}  // namespace nelvo::vfs::ppm
