#include "sqlbase/memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "core/bytes.h"
#include "core/clock.h"
#include "sqlbase/excepts.h"
#include "sqlbase/poison.h"

namespace nelvo::sql {

TVFSMemoryManager* g_vfs_memory_manager = nullptr;

void memory_unit_initialize() {
  if (!g_vfs_memory_manager) g_vfs_memory_manager = new TVFSMemoryManager();
}

void memory_unit_finalize() {
  delete g_vfs_memory_manager;
  g_vfs_memory_manager = nullptr;
}

TVFSMemoryManager& MemoryManager() {
  if (g_vfs_memory_manager) return *g_vfs_memory_manager;
  static TVFSMemoryManager fallback;
  return fallback;
}

namespace {
constexpr std::int64_t kPad = 7;
unsigned char* header_of(const void* block) {
  return static_cast<unsigned char*>(const_cast<void*>(block)) - 9;
}
bool head_ok(const void* block) {
  return core::load_le<std::uint32_t>(header_of(block) + 5) == TVFSMemoryManager::kHeadGuard;
}
std::int64_t stored_size(const void* block) {
  return static_cast<std::int32_t>(core::load_le<std::uint32_t>(header_of(block)));
}

// Blocks of small values (every typed value's buffer comes from here; a
// statement makes and frees them by the hundred) are kept when freed, on
// per-thread lists by their exact size, and handed to the next request of
// that size: malloc's own memory, framed again when handed out, counted as
// any block. At most kKeptBytes in all on one thread; the keeper frees them
// when the thread ends, and blocks freed after that go straight back to the
// heap. A kept block is poisoned for the address sanitizer until reused.
constexpr std::int64_t kSmallest = 1, kLargestKept = 64;
constexpr std::size_t kKeptBytes = 256 * 1024;
struct KeptBlock {
  KeptBlock* next;  // over the padding and the header, rewritten on reuse
};
struct KeptBlocks {
  KeptBlock* head[kLargestKept + 1];
  std::size_t bytes;
  bool kept;    // the keeper is registered
  bool closed;  // the thread is ending
};
thread_local KeptBlocks t_kept{};

std::size_t block_bytes(std::int64_t size) {
  return static_cast<std::size_t>(size + TVFSMemoryManager::kOverhead + kPad);
}

// A kept block's link stays readable (it lies over the padding and the
// header, never over data), so the leak checker follows the list from its
// head; the rest of the block is poisoned.
constexpr std::size_t kLinkBytes = sizeof(KeptBlock);

struct KeptBlocksKeeper {
  ~KeptBlocksKeeper() {
    KeptBlocks& k = t_kept;
    k.closed = true;
    for (std::int64_t s = kSmallest; s <= kLargestKept; ++s) {
      while (KeptBlock* b = k.head[s]) {
        NELVO_UNPOISON(b, block_bytes(s));
        k.head[s] = b->next;
        std::free(b);
      }
    }
    k.bytes = 0;
    NELVO_LEAK_UNROOT(&k, sizeof k);
  }
};

// A kept block of `size` bytes, its frame written, or nil.
unsigned char* take_kept(std::int64_t size) {
  if (size < kSmallest || size > kLargestKept) return nullptr;
  KeptBlocks& k = t_kept;
  KeptBlock* b = k.head[size];
  if (!b) return nullptr;
  NELVO_UNPOISON(b, block_bytes(size));
  k.head[size] = b->next;
  k.bytes -= block_bytes(size);
  return reinterpret_cast<unsigned char*>(b);
}

// Blocks of a database page's size (4 to 64 KiB: the page buffers, read and
// made by the thousand) come from chunks of 256 KiB whose memory the kernel
// makes present in the one call that maps them. On a virtual machine each
// first touch of a 4 KiB page of fresh memory is a fault that costs tens of
// microseconds, and a fresh process filling its page cache paid it for every
// buffer. A freed block goes back on its size's list for the next request;
// the chunks stay until the process ends (as freed heap blocks mostly do).
// Lists are shared by all threads, each under its own lock (a leaf). A block
// on a list is poisoned for the address sanitizer but for its link.
constexpr std::uint8_t kPooledMethod = 3;
constexpr std::size_t kChunkBytes = std::size_t{256} << 10;
struct PageBlocks {
  std::mutex lock;
  KeptBlock* head = nullptr;
};
PageBlocks g_page_blocks[5];  // 4, 8, 16, 32 and 64 KiB

// The list of a page-sized block: 4 KiB << class; -1 for any other size.
int page_class(std::int64_t size) {
  for (int c = 0; c < 5; ++c)
    if (size == std::int64_t{4096} << c) return c;
  return -1;
}

// A block's share of a chunk: its frame, rounded to a cache line.
std::size_t pooled_bytes(std::int64_t size) { return (block_bytes(size) + 63) & ~std::size_t{63}; }

// A chunk of kChunkBytes, its memory made present by the one call, or nil.
unsigned char* map_chunk() {
  void* p = ::mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
}

// A pooled block of `size` bytes (a page class), or nil when no chunk could
// be had (the heap serves then).
unsigned char* take_pooled(int cls, std::int64_t size) {
  PageBlocks& pool = g_page_blocks[cls];
  const std::size_t stride = pooled_bytes(size);
  std::lock_guard<std::mutex> guard(pool.lock);
  if (!pool.head) {
    unsigned char* chunk = map_chunk();
    if (!chunk) return nullptr;
    for (std::size_t at = (kChunkBytes / stride) * stride; at >= stride; at -= stride) {
      auto* b = reinterpret_cast<KeptBlock*>(chunk + at - stride);
      b->next = pool.head;
      pool.head = b;
      NELVO_POISON(chunk + at - stride + kLinkBytes, stride - kLinkBytes);
    }
  }
  KeptBlock* b = pool.head;
  // The rounding at the block's end stays poisoned: a write past the tail
  // guard is reported where it happens.
  NELVO_UNPOISON(b, block_bytes(size));
  pool.head = b->next;
  return reinterpret_cast<unsigned char*>(b);
}

void give_pooled(unsigned char* base, std::int64_t size) {
  PageBlocks& pool = g_page_blocks[page_class(size)];
  const std::size_t stride = pooled_bytes(size);
  std::lock_guard<std::mutex> guard(pool.lock);
  auto* b = reinterpret_cast<KeptBlock*>(base);
  b->next = pool.head;
  pool.head = b;
  NELVO_POISON(base + kLinkBytes, stride - kLinkBytes);
}

// Keeps the block at `base` (a healthy heap block of `size` bytes); false
// when it is not kept and must go back to the heap.
bool keep(unsigned char* base, std::int64_t size) {
  if (size < kSmallest || size > kLargestKept) return false;
  KeptBlocks& k = t_kept;
  if (k.closed || k.bytes + block_bytes(size) > kKeptBytes) return false;
  if (!k.kept) {
    k.kept = true;
    try {
      thread_local KeptBlocksKeeper keeper;
      (void)keeper;
    } catch (...) {
      k.kept = false;
      return false;
    }
    NELVO_LEAK_ROOT(&k, sizeof k);
  }
  auto* b = reinterpret_cast<KeptBlock*>(base);
  b->next = k.head[size];
  k.head[size] = b;
  k.bytes += block_bytes(size);
  NELVO_POISON(base + kLinkBytes, block_bytes(size) - kLinkBytes);
  return true;
}
}  // namespace

void* TVFSMemoryManager::GetMem(std::int64_t size) {
  if (size == 0) Raise(30286, "Cannot allocate 0 bytes");
  const std::int64_t limit = m_memory_limit.load();
  if (limit != 0 && m_allocated.load() + size > limit)
    RaiseFmt(30004, "Memory limit exceeded (Limit = %d bytes)", limit);
  try {
    if (size < 0 || size > INT32_MAX - kOverhead) throw std::bad_alloc();
    // Seven bytes of padding ahead of the header keep the data part aligned
    // as malloc aligns (wide texts, doubles and int64 are read in place).
    std::uint8_t method = 0;  // the heap
    auto* base = take_kept(size);
    if (const int cls = base ? -1 : page_class(size); cls >= 0) {
      base = take_pooled(cls, size);
      if (base) method = kPooledMethod;
    }
    if (!base) base = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(size + kOverhead + kPad)));
    if (!base) throw std::bad_alloc();
    unsigned char* raw = base + kPad;
    core::store_le<std::uint32_t>(raw, static_cast<std::uint32_t>(size));
    raw[4] = method;
    core::store_le<std::uint32_t>(raw + 5, kHeadGuard);
    core::store_le<std::uint32_t>(raw + 9 + size, kTailGuard);
    m_allocated.fetch_add(size);
    return raw + 9;
  } catch (const std::exception& e) {
    RaiseFmt(30015, "GetMem error: %s", e.what());
  }
}

void* TVFSMemoryManager::AllocMem(std::int64_t size) {
  void* p = GetMem(size);
  std::memset(p, 0, static_cast<std::size_t>(size));
  return p;
}

void TVFSMemoryManager::FreeAndNillMem(void*& block) {
  if (!block) return;
  if (!head_ok(block)) Raise(30001, "Invalid pointer");
  unsigned char* header = header_of(block);
  const std::int64_t size = stored_size(block);
  const bool tail_ok = size >= 0 &&
      core::load_le<std::uint32_t>(static_cast<unsigned char*>(block) + size) == kTailGuard;
  m_allocated.fetch_sub(size);
  if (header[4] == kPooledMethod && page_class(size) >= 0)
    give_pooled(header - kPad, size);
  else if (header[4] == 0 && !(tail_ok && keep(header - kPad, size)))
    std::free(header - kPad);
  block = nullptr;
  if (!tail_ok) Raise(30137, "Memory overrun detected");
}

void TVFSMemoryManager::ReallocMem(void*& block, bool zero_added, std::int64_t new_size) {
  try {
    if (!block || !head_ok(block)) Raise(30002, "Invalid pointer");
    const std::int64_t old_size = stored_size(block);
    void* fresh = GetMem(new_size);
    std::memcpy(fresh, block, static_cast<std::size_t>(std::min(old_size, new_size)));
    if (zero_added && old_size < new_size)
      std::memset(static_cast<unsigned char*>(fresh) + old_size, 0, static_cast<std::size_t>(new_size - old_size));
    try {
      FreeAndNillMem(block);
    } catch (...) {
      block = fresh;  // the old block is gone either way; keep the caller's data
      throw;
    }
    block = fresh;
  } catch (const std::exception& e) {
    RaiseFmt(30014, "ReallocMem error: %s", e.what());
  }
}

std::int64_t TVFSMemoryManager::GetMemSize(const void* block) const {
  if (!block) return 0;
  if (!head_ok(block)) Raise(30005, "Invalid pointer");
  return stored_size(block);
}

namespace {
std::int64_t cgroup_limit() {
  std::ifstream in("/sys/fs/cgroup/memory.max");
  std::string s;
  if (!(in >> s) || s == "max") return 0;
  try {
    return std::stoll(s);
  } catch (...) {
    return 0;
  }
}
}  // namespace

std::int64_t TVFSMemoryManager::GetAvailableMemory() {
  // Every page manager asks on open; reading /proc each time cost more than
  // the open itself. The figure is kept for a short while on the process
  // clock, so a driven clock in tests still sees it refreshed.
  const std::uint64_t now = core::ticks();
  std::int64_t avail = 0;
  {
    std::lock_guard<std::mutex> guard(m_available_lock);
    if (m_available_read && now - m_available_at < kAvailableMemoryRefreshMs) {
      avail = m_available.load();
    } else {
      avail = read_available_memory();
      m_available.store(avail);
      m_available_at = now;
      m_available_read = true;
    }
  }
  const std::int64_t limit = m_memory_limit.load();
  if (limit != 0 && avail >= limit) return limit;
  return avail;
}

std::int64_t TVFSMemoryManager::read_available_memory() {
  std::int64_t avail = 0;
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::int64_t kb = 0;
  std::string unit;
  while (in >> key >> kb) {
    std::getline(in, unit);
    if (key == "MemAvailable:") {
      avail = kb * 1024;
      break;
    }
  }
  const std::int64_t cg = cgroup_limit();
  if (cg > 0 && cg < avail) avail = cg;
  return avail;
}

void MoveOverlapped(const void* source, void* dest, std::int32_t count) {
  if (count <= 0) return;
  auto* s = static_cast<const unsigned char*>(source);
  auto* d = static_cast<unsigned char*>(dest);
  const std::ptrdiff_t diff = d - s;
  if (diff > 0 && diff < 4) {
    for (std::int32_t i = count - 1; i >= 0; --i) d[i] = s[i];
  } else if (diff < 0 && diff > -4) {
    for (std::int32_t i = 0; i < count; ++i) d[i] = s[i];
  } else {
    std::memmove(d, s, static_cast<std::size_t>(count));
  }
}

}  // namespace nelvo::sql
