// nelvo-suite: a suite application as the demo repository installs it, one
// program under every application row's executable name ("plimet.exe" is
// Nelvo Plimet, any other name Plimet as well). It starts the runtime's
// services as the application it is named after and opens the suite's own
// windows (suite.h): the login window, the settings window, the progress
// tiles of file operations and the shared-content panel.
//
// Inside a sandbox (NELVO_ROOT) every connection stays on loopback, where
// the run command's router listens, every listener binds to the sandbox's
// own loopback address (suite.h), and loopback addresses count as peers.
#include <QApplication>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "core/dispatcher.h"
#include "core/suite.h"
#include "core/util.h"
#include "overlay/nodes.h"
#include "platform/gui/application.h"
#include "platform/paths.h"
#include "platform/socket.h"
#include "runtime/process.h"
#include "runtime/units.h"
#include "suite.h"
#include "ui/infobox.h"
#include "ui/kit.h"

namespace {

// The application row whose executable the program was started as; Plimet
// when none is.
std::uint8_t ApplicationOf(const char* argv0) {
  const std::string name = std::filesystem::path(argv0).filename().string();
  for (const auto& app : nelvo::core::SuiteApplications) {
    if (app.id >= 1 && app.id <= 8 && app.exe == name) return app.id;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nelvo;
  QApplication qt(argc, argv);
  core::dispatcher().set_main_thread();
  if (platform::in_sandbox()) {
    platform::set_destination_guard(true);
    overlay::set_loopback_peers(true);
  }
  const std::uint8_t id = ApplicationOf(argv[0]);
  int code = 0;
  try {
    runtime::UnitScope units;
    core::RunningAppId = id;
    core::TargetAppId = id;
    const platform::Ipv4 address = suite::SandboxAddress();
    if (platform::in_sandbox()) suite::BindNetworkToLoopback(address);
    runtime::g_process->startup();
    if (platform::in_sandbox()) suite::BindHubToLoopback(address);
    ui::OpenResourcePack();
    ui::InitializeNelvo2D();
    auto& app = platform::gui::Application::instance();
    app.set_title(core::tutil::strip_tags(utf8_to_wide(ByteString(core::SuiteApplications[id].title))));
    ui::InfoBoxForm = new ui::TInfoBoxForm();
    {
      suite::SuiteWindows windows;
      windows.Show();
      code = app.run();
    }
    delete ui::InfoBoxForm;
    ui::InfoBoxForm = nullptr;
    runtime::g_process->shutdown();
    app.reset();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nelvo-suite: %s\n", e.what());
    return 1;
  }
  return code;
}
