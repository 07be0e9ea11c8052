/*
 * Makes the process-wide memory manager once, however often it is asked, and deletes it at the
 * end.
 */
#include "vfs/memory.h"

namespace nelvo::vfs {

TVFSMemoryManager* g_vfs_memory_manager = nullptr;

void memory_unit_initialize() {
  if (!g_vfs_memory_manager) g_vfs_memory_manager = new TVFSMemoryManager();
}

void memory_unit_finalize() {
  delete g_vfs_memory_manager;
  g_vfs_memory_manager = nullptr;
}

}  // namespace nelvo::vfs
