// TVFSMemoryManager: the storage engine's one process-wide allocator.
//
// Stand-in until the storage engine lands: it carries what the unit
// initialization needs (one instance, made at start and freed at the end,
// no memory limit, its own lock); the engine replaces it in place.
#pragma once

#include <cstdint>
#include <mutex>

namespace nelvo::vfs {

class TVFSMemoryManager {
 public:
  TVFSMemoryManager() = default;
  TVFSMemoryManager(const TVFSMemoryManager&) = delete;
  TVFSMemoryManager& operator=(const TVFSMemoryManager&) = delete;

  // 0: no limit.
  std::uint64_t memory_limit() const { return m_memory_limit; }

 private:
  std::mutex m_lock;
  std::uint64_t m_memory_limit = 0;
};

// The global instance; made by memory_unit_initialize, freed by
// memory_unit_finalize.
extern TVFSMemoryManager* g_vfs_memory_manager;

void memory_unit_initialize();
void memory_unit_finalize();

}  // namespace nelvo::vfs
