// nelvo-setup: the installer, updater, repair and uninstall tool of the Nelvo
// suite. Until the setup wizard lands, the entry starts the process core,
// reports where it keeps its folders, and stops it again.
#include <cstdio>
#include <exception>

#include "core/dispatcher.h"
#include "core/process.h"
#include "core/types.h"
#include "fs/fs.h"
#include "runtime/units.h"

int main() {
  using namespace nelvo;
  core::dispatcher().set_main_thread();
  try {
    runtime::UnitScope units;
    core::g_process->startup();
    std::printf("Nelvo Setup: process core started\n  data folder: %s\n  program folder: %s\n",
                wide_to_utf8(fs::g_fs->data_folder()).c_str(),
                wide_to_utf8(fs::g_fs->program_folder()).c_str());
    core::g_process->shutdown();
    std::puts("Nelvo Setup: process core stopped; the setup wizard is not built yet.");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nelvo-setup: %s\n", e.what());
    return 1;
  }
  return 0;
}
