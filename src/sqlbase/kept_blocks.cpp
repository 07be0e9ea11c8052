/*
 * Recycles small blocks through per-thread free lists, one per 16-byte size class, linked through
 * the blocks' own first bytes. Taking pops the list of the class or falls back to the heap; giving
 * back pushes until the byte budget is reached. The first block kept on a thread registers the
 * keeper that empties the lists at thread end.
 */
#include "sqlbase/kept_blocks.h"

#include <new>

#include "sqlbase/poison.h"

namespace nelvo::sql {

namespace {

// Trivially destructible, so it stays usable to the thread's very end; its
// keeper empties and closes it when the thread ends.
constexpr std::size_t kSmallGrain = 16;
// The largest class kept is 63, 1008 bytes; 1009 rounds up to class 64 and goes to the heap.
constexpr std::size_t kSmallSizes = 64;
constexpr std::size_t kSmallKeptBytes = 512 * 1024;
struct FreeSmallBlock {
  FreeSmallBlock* next;
};
struct SmallBlocks {
  FreeSmallBlock* head[kSmallSizes];
  std::size_t bytes;
  bool kept;    // the keeper is registered
  bool closed;  // the thread is ending
};
thread_local SmallBlocks t_small_blocks{};

struct SmallBlocksKeeper {
  ~SmallBlocksKeeper() {
    SmallBlocks& b = t_small_blocks;
    // Set first, so a block given back by a later thread-exit destructor is freed instead of
    // joining a list nobody empties again.
    b.closed = true;
    for (std::size_t c = 0; c < kSmallSizes; ++c) {
      while (FreeSmallBlock* f = b.head[c]) {
        NELVO_UNPOISON(f, c * kSmallGrain);
        b.head[c] = f->next;
        ::operator delete(f);
      }
    }
    b.bytes = 0;
    NELVO_LEAK_UNROOT(&b, sizeof b);
  }
};

void keep_small_blocks() {
  thread_local SmallBlocksKeeper keeper;
  (void)keeper;
}

}  // namespace

void* TakeKeptBlock(std::size_t size) {
  const std::size_t c = (size + kSmallGrain - 1) / kSmallGrain;
  if (c >= kSmallSizes) return ::operator new(size);
  SmallBlocks& b = t_small_blocks;
  if (FreeSmallBlock* f = b.head[c]) {
    NELVO_UNPOISON(f, c * kSmallGrain);
    b.head[c] = f->next;
    b.bytes -= c * kSmallGrain;
    return f;
  }
  // Allocates the whole class: a request for 20 gets 32 bytes, so the block can later serve one
  // for 30.
  return ::operator new(c * kSmallGrain);
}

void KeepBlock(void* block, std::size_t size) noexcept {
  if (!block) return;
  const std::size_t c = (size + kSmallGrain - 1) / kSmallGrain;
  SmallBlocks& b = t_small_blocks;
  if (c >= kSmallSizes || b.closed || b.bytes + c * kSmallGrain > kSmallKeptBytes) {
    ::operator delete(block);
    return;
  }
  if (!b.kept) {
    b.kept = true;
    try {
      keep_small_blocks();
    } catch (...) {
      // Lets the next block retry the registration; without a keeper nothing would empty the list.
      b.kept = false;
      ::operator delete(block);
      return;
    }
    NELVO_LEAK_ROOT(&b, sizeof b);
  }
  auto* f = static_cast<FreeSmallBlock*>(block);
  f->next = b.head[c];
  b.head[c] = f;
  b.bytes += c * kSmallGrain;
  // Comes last because the link just written lies inside the poisoned range.
  NELVO_POISON(f, c * kSmallGrain);
}

}  // namespace nelvo::sql
