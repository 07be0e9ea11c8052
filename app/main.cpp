// nelvo-setup: the installer, updater, repair and uninstall tool of the Nelvo
// suite. The entry grows with the wizard; for now it starts what exists.
#include <cstdio>

#include "core/dispatcher.h"

int main() {
  nelvo::core::dispatcher().set_main_thread();
  std::puts("Nelvo Setup: the process core is being built; nothing to install yet.");
  return 0;
}
