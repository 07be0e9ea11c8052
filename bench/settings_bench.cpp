// The settings window's speed target: opened on the storage page with 200
// location rows, it reaches its first painted frame in under 50 ms.
#include <QApplication>
#include <QImage>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <memory>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/os.h"
#include "fs/fs.h"
#include "settings/window.h"
#include "ui/kit.h"
#include "uid/uid.h"

namespace {

using namespace nelvo;

// Creates the process's single QApplication on first use and never deletes it. Qt keeps references
// to argc and argv, so they are static, and the platform plugin has to be chosen before the
// constructor runs. A platform set from outside is respected.
QApplication& settings_app() {
  static int argc = 1;
  static char name[] = "nelvo-bench";
  static char* argv[] = {name, nullptr};
  static QApplication* a = [] {
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *a;
}

void BM_SettingsStoragePage200Rows(benchmark::State& state) {
  settings_app();
  core::dispatcher().set_main_thread();
  QTemporaryDir root;
  // Set before the services below are created, so that they start with the temporary folder as
  // their root.
  setenv("NELVO_ROOT", qPrintable(root.path()), 1);
  core::ManualClock clock;
  core::set_clock(&clock);
  ui::InitializeNelvo2D();
  core::g_os = new core::tos();
  fs::g_fs = new fs::tfs(u"bench", u"bench", u"0000000000000000", 0);
  uid::g_uid = new uid::tuid();
  uid::g_uid->state = uid::TUIDState::connecting;
  uid::g_uid->open_profile();
  const char16_t* types[] = {u"Win", u"Lin", u"Mac", u"Android", u"FTP"};
  for (int i = 0; i < 200; ++i) {
    uid::g_uid->set_location_value_at(i, "location_id", utf8_to_wide("L" + std::to_string(i)));
    uid::g_uid->set_location_value_at(i, "location_type", WideString(types[i % 5]));
    uid::g_uid->set_location_value_at(i, "alias", utf8_to_wide("Computer " + std::to_string(i)));
  }
  // Selects what is timed: 0 times everything, 1 only ShowFrame, 2 everything except ShowFrame,
  // that is construction, rendering and destruction.
  const int part = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (part == 1) state.PauseTiming();
    auto form = std::make_unique<settings::TYOXSettingsForm>();
    if (part == 2) state.PauseTiming();
    if (part == 1) state.ResumeTiming();
    form->ShowFrame(u"StorageFrame", 0);
    if (part == 2) state.ResumeTiming();
    if (part == 1) state.PauseTiming();
    benchmark::DoNotOptimize(form->render(1));
    form.reset();
    if (part == 1) state.ResumeTiming();
  }
  // The library may call this function several times per argument, so the globals are taken down
  // in reverse order and set to null for the next setup.
  delete uid::g_uid;
  uid::g_uid = nullptr;
  delete fs::g_fs;
  fs::g_fs = nullptr;
  delete core::g_os;
  core::g_os = nullptr;
  ui::FinalizeNelvo2D();
  core::dispatcher().reset();
  // The clock lives on this function's stack and must be detached before it returns.
  core::set_clock(nullptr);
  unsetenv("NELVO_ROOT");
}
BENCHMARK(BM_SettingsStoragePage200Rows)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
