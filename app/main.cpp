// nelvo-setup: the installer, updater, repair and uninstall tool of the Nelvo
// suite. The units' process-wide objects live around the entry; the entry
// runs the whole life of the run (setup/entry.h).
#include <QApplication>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "core/dispatcher.h"
#include "runtime/units.h"
#include "runtime/entry.h"

int main(int argc, char** argv) {
  using namespace nelvo;
  // Qt takes its own options (-platform, -display...) out of argv; what is
  // left are the program's switches.
  QApplication qt(argc, argv);
  core::dispatcher().set_main_thread();
  std::vector<std::string> params(argv + 1, argv + argc);
  int code = 0;
  try {
    runtime::UnitScope units;
    code = runtime::RunProgram(params, runtime::gui_entry_application());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nelvo-setup: %s\n", e.what());
    return 1;
  }
  return code;
}
