// The program's start-up: from the entry to the first painted wizard frame,
// without parameters (so without the fixed pauses), in a fresh sandbox each
// time. Target: under 0.8 s. The update server named in the sandbox refuses
// at once, so the updater thread costs what it costs when it cannot connect.
//
// The program's resource pack comes from the program's build beside this
// one (build the nelvo-setup target too).
#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/dispatcher.h"
#include "core/resources.h"
#include "platform/gui/application.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "runtime/units.h"
#include "runtime/entry.h"
#include "setup/package.h"
#include "setup/program.h"
#include "setup/wizard/window.h"
#include "ui/kit.h"

namespace {

using namespace nelvo;
namespace stdfs = std::filesystem;

QApplication& app() {
  static int argc = 1;
  static char name[] = "nelvo-bench";
  static char* argv[] = {name, nullptr};
  static QApplication* a = [] {
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    auto* made = new QApplication(argc, argv);
    core::dispatcher().set_main_thread();
    return made;
  }();
  return *a;
}

std::string program_pack() {
  std::error_code ec;
  const stdfs::path self = stdfs::read_symlink("/proc/self/exe", ec);
  std::ifstream in(self.parent_path() / "../app/nelvo_setup_RESOURCES_BIN.bin", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Notes the first paint of the window it watches.
class PaintWatch final : public QObject {
 public:
  bool painted = false;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) painted = true;
    return false;
  }
};

// The program's application, except that the message loop ends at the
// first paint of the wizard.
class FirstPaint final : public runtime::EntryApplication {
 public:
  void initialize(const WideString& title) override {
    ui::InitializeNelvo2D();
    platform::gui::Application::instance().set_title(title);
  }
  void register_forms() override { platform::gui::Application::instance().create_form(setup::SetupForm); }
  void create_forms_hidden() override {}
  int run() override {
    auto& a = platform::gui::Application::instance();
    a.create_forms();
    PaintWatch watch;
    if (platform::gui::Form* main = a.main_form()) {
      main->widget()->installEventFilter(&watch);
      main->show();
      for (int i = 0; i < 100000 && !watch.painted; ++i) QCoreApplication::processEvents();
      main->widget()->removeEventFilter(&watch);
    }
    painted = watch.painted;
    return 0;
  }
  void terminate() override { platform::gui::Application::instance().terminate(); }
  void show_error(const WideString&) override {}
  void free_forms() override {
    delete setup::SetupForm;
    setup::SetupForm = nullptr;
    platform::gui::Application::instance().reset();
  }
  bool painted = false;
};

void BM_StartToFirstPaintedFrame(benchmark::State& state) {
  app();
  static const std::string pack = program_pack();
  if (pack.empty()) {
    state.SkipWithError("the program's resource pack is missing: build the nelvo-setup target");
    return;
  }
  core::register_embedded_resource("RESOURCES_BIN",
                                   {reinterpret_cast<const std::uint8_t*>(pack.data()), pack.size()});
  for (auto _ : state) {
    state.PauseTiming();
    std::string root_template = (stdfs::temp_directory_path() / "nelvo-bench-XXXXXX").string();
    const stdfs::path root = ::mkdtemp(root_template.data());
    ::setenv("NELVO_ROOT", root.c_str(), 1);
    ::setenv("NELVO_AS_ADMIN", "1", 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
    {
      auto opened = platform::RegistryStore::open(platform::Hive::local_machine);
      if (opened) {
        (void)platform::RegistryStore(opened->file(), false)
            .set_value(setup::kSettingsKey, u"UpdateServer", platform::RegValue::of_string(u"https://127.0.0.1:1"));
      }
    }
    FirstPaint first;
    state.ResumeTiming();

    auto units = std::make_unique<runtime::UnitScope>();
    runtime::Startup({}, first);
    first.run();

    state.PauseTiming();
    if (!first.painted) state.SkipWithError("the wizard was never painted");
    runtime::EndRun();
    first.free_forms();
    units.reset();
    stdfs::remove_all(root);
    state.ResumeTiming();
  }
  core::unregister_embedded_resource("RESOURCES_BIN");
  ::unsetenv("NELVO_ROOT");
  ::unsetenv("NELVO_AS_ADMIN");
}
BENCHMARK(BM_StartToFirstPaintedFrame)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
