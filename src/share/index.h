// tsync: the share index, one global instance made by the unit
// initialization and freed at its end.
//
// Stand-in until file sharing lands: a plain object whose tables start empty;
// the real index replaces it in place.
#pragma once

#include <cstddef>

namespace nelvo::share {

class tsync {
 public:
  tsync() = default;
  tsync(const tsync&) = delete;
  tsync& operator=(const tsync&) = delete;

  std::size_t file_count() const { return 0; }
};

extern tsync* g_sync;

// Unit wqz.index.
void index_unit_initialize();
void index_unit_finalize();

}  // namespace nelvo::share
