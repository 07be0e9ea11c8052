// The storage engine's allocator lives below both engines, in sql_base; this
// header keeps the storage engine's spelling of it.
#pragma once

#include "sqlbase/memory.h"

namespace nelvo::vfs {

using sql::g_vfs_memory_manager;
using sql::memory_unit_finalize;
using sql::memory_unit_initialize;
using sql::MemoryManager;
using sql::MoveOverlapped;
using sql::TVFSMemoryManager;

}  // namespace nelvo::vfs
