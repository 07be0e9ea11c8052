#include "share/index.h"

namespace nelvo::share {

tsync* g_sync = nullptr;

void index_unit_initialize() {
  if (!g_sync) g_sync = new tsync();
}

void index_unit_finalize() {
  delete g_sync;
  g_sync = nullptr;
}

}  // namespace nelvo::share
