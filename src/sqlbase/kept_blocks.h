// Small blocks kept for reuse on their thread: the objects a hot path makes
// and drops by the thousand (expression nodes, B-tree page objects) take
// their memory here instead of the heap.
//
// Blocks come in size classes of 16 bytes up to 1 KB, at most 512 KB kept
// on one thread; a larger block, or one past the budget, goes to and from
// the heap. A block may be given back on another thread than the one that
// took it. A kept block is poisoned for the address sanitizer until it is
// taken again, and the thread's list is a root for the leak checker.
//
// Threads: each thread has its own list, no lock. The list stays usable to
// the thread's very end: when the thread ends it is emptied and closed, and
// blocks given back after that go straight to the heap.
#pragma once

#include <cstddef>

namespace nelvo::sql {

// A block of at least `size` bytes.
void* TakeKeptBlock(std::size_t size);
// Gives back a block TakeKeptBlock handed out for the same `size`.
void KeepBlock(void* block, std::size_t size) noexcept;

}  // namespace nelvo::sql
