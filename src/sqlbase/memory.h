// TVFSMemoryManager: the engines' one process-wide allocator.
//
// Every block is framed so that a wrong pointer or a write past the end is
// caught when the block is freed:
//   data-9  int32  requested size (low 32 bits)
//   data-5  byte   allocation method (0: the heap, 3: a pooled page buffer)
//   data-4  uint32 head guard 0xACCACCAC
//   data    size bytes of the caller's data
//   +size   uint32 tail guard 0xACCEACCE
// Methods 1 and 2 (virtual and global memory) are never selected and have no
// allocation path here; a block carrying one is not released when freed.
// Blocks of a page's size (4 to 64 KiB) come from pooled chunks mapped
// present at once (method 3), the rest from the heap.
//
// Threads and locks: any thread allocates. The allocated-bytes counter and
// the limit are atomics updated without a lock (every value is allocated and
// freed here, parses make and free them by the hundred): threads allocating
// at once may pass the limit by their requests. m_available_lock guards the
// cached available-memory figure and when it was read; it is a leaf, as is
// each list of pooled page buffers' lock.
//
// Invariants:
//  1. Every block handed out carries both guards and its size; a block
//     without them is refused (nothing released), one with a broken tail
//     guard is released and then reported.
//  2. The allocated-bytes counter rises by a block's size when it is handed
//     out and falls by the same when it is freed.
//  3. Size 0 is refused; no block of size 0 exists.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace nelvo::sql {

class TVFSMemoryManager {
 public:
  static constexpr std::uint32_t kHeadGuard = 0xACCACCAC;
  static constexpr std::uint32_t kTailGuard = 0xACCEACCE;
  static constexpr std::int64_t kOverhead = 13;

  TVFSMemoryManager() = default;
  TVFSMemoryManager(const TVFSMemoryManager&) = delete;
  TVFSMemoryManager& operator=(const TVFSMemoryManager&) = delete;

  void* GetMem(std::int64_t size);    // 30286 for 0, 30004 over the limit, 30015 on failure
  void* AllocMem(std::int64_t size);  // GetMem, zero-filled
  // Replaces *block by a block of new_size keeping the contents; 30014 wraps
  // every failure (30002 for a foreign pointer, 30286 for size 0).
  void ReallocMem(void*& block, bool zero_added, std::int64_t new_size);
  void ReallocMemZeroed(void*& block, std::int64_t new_size) { ReallocMem(block, true, new_size); }
  // 30001 for a foreign pointer (nothing released), 30137 after releasing a
  // block whose tail guard was overwritten. Nil does nothing.
  void FreeAndNillMem(void*& block);
  template <typename T>
  void FreeAndNillMem(T*& block) {
    void* p = block;
    try {
      FreeAndNillMem(p);
    } catch (...) {
      block = static_cast<T*>(p);
      throw;
    }
    block = nullptr;
  }
  std::int64_t GetMemSize(const void* block) const;  // 0 for nil, 30005 for a foreign pointer
  // MemAvailable (or the cgroup's limit when lower), capped by the limit.
  // The system's figure is read at most once per kAvailableMemoryRefreshMs
  // of the process clock.
  std::int64_t GetAvailableMemory();
  static constexpr std::uint64_t kAvailableMemoryRefreshMs = 1000;

  std::int64_t memory_limit() const { return m_memory_limit.load(); }
  void set_memory_limit(std::int64_t limit) { m_memory_limit.store(limit); }
  std::int64_t allocated_bytes() const { return m_allocated.load(); }

 private:
  std::atomic<std::int64_t> m_memory_limit{0};
  std::atomic<std::int64_t> m_allocated{0};
  std::int64_t read_available_memory();

  std::atomic<std::int64_t> m_available{0};
  std::mutex m_available_lock;  // guards the cached figure and when it was read
  std::uint64_t m_available_at = 0;
  bool m_available_read = false;
};

// Copies count bytes from source to dest; the ranges may overlap.
void MoveOverlapped(const void* source, void* dest, std::int32_t count);

// The global instance, made by memory_unit_initialize ("wqz.vfs.memory") and
// freed by memory_unit_finalize.
extern TVFSMemoryManager* g_vfs_memory_manager;
void memory_unit_initialize();
void memory_unit_finalize();

// The manager every engine routine allocates through: the global instance,
// made on first use when the unit has not run (tests of single units).
TVFSMemoryManager& MemoryManager();

}  // namespace nelvo::sql
