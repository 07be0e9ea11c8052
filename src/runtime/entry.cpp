#include "runtime/entry.h"

#include <QGuiApplication>
#include <QScreen>
#include <charconv>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <variant>

#include "core/clock.h"
#include "core/os.h"
#include "runtime/process.h"
#include "core/resources.h"
#include "core/util.h"
#include "fs/fs.h"
#include "platform/gui/application.h"
#include "platform/gui/form.h"
#include "setup/program.h"
#include "core/suite.h"
#include "setup/updater.h"
#include "setup/wizard/dialogs.h"
#include "setup/wizard/window.h"
#include "ui/infobox.h"
#include "ui/kit.h"
#include "uid/uid.h"

namespace nelvo::runtime {

using namespace setup;

namespace gui = platform::gui;

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The host of the run's updater when the caller gave none; it outlives the
// updater (freed only when the next run makes a new one).
std::unique_ptr<UpdaterHost> g_machine_host;

// What a parameter does: the first of the nine tests that matches it.
enum class Switch { none, popup, proceed, startup, repair, welcome, uninstall, catalogue, app, silent };

Switch classify(std::string_view p, TUpdateMode mode) {
  if (contains(p, "+popup")) return Switch::popup;
  if (contains(p, "+proceed")) return Switch::proceed;
  if (contains(p, "+startup")) return Switch::startup;
  if (contains(p, "+repair")) return Switch::repair;
  if (contains(p, "-welcome")) return Switch::welcome;
  if (contains(p, "+uninstall")) return Switch::uninstall;
  // While uninstalling, a catalogue parameter falls through to the rest.
  if ((mode == umSetup || mode == umUpdate || mode == umRepair) &&
      (contains(p, "+setup") || contains(p, "+update"))) {
    return Switch::catalogue;
  }
  if (contains(p, "+app")) return Switch::app;
  if (p == "+silent") return Switch::silent;
  return Switch::none;
}

WideString rejection_text(Switch which) {
  const char16_t* name = which == Switch::repair ? u"+repair" : which == Switch::uninstall ? u"+uninstall" : u"+app";
  return WideString(u"The switch \"") + name +
         u"\" must name an application of the Nelvo suite by its number; nothing was changed.";
}

// The local-catalogue switch (test 7).
void read_catalogue_switch(std::string_view parameter, TUpdateMode& mode, CommandLineReading& out) {
  if (SilentRun || contains(parameter, "+update:")) RemoveFrame("WelcomeFrame");
  RemoveFrame("LicenseFrame");
  if (!ModeChosen) {
    mode = contains(parameter, "+update") ? umUpdate : umSetup;
    ModeChosen = true;
  }
  if (mode == umSetup) RemoveFrame("UpdateFrame");
  const auto colon = parameter.find(':');
  const std::string path = colon == std::string_view::npos ? std::string() : std::string(parameter.substr(colon + 1));
  core::local_catalogue_path = utf8_to_wide(path);
  std::error_code ec;
  if (path.empty() || !std::filesystem::exists(std::filesystem::path(path), ec)) out.terminate = true;
}

bool setting_is_true(const uid::Variant& v) { return uid::variant_to_bool(v); }

// The program's application: Qt's, with the wizard as the main form.
class GuiEntryApplication final : public EntryApplication {
 public:
  void initialize(const WideString& title) override {
    // The kit's shared objects exist before the first form: a form made
    // first would make its own tool-tip and focus manager, which the kit's
    // initialization then forgets.
    ui::InitializeNelvo2D();
    gui::Application::instance().set_title(title);
  }
  void register_forms() override {
    gui::Application::instance().create_form(SetupForm);
    gui::Application::instance().create_form(ui::InfoBoxForm);
  }
  void create_forms_hidden() override {
    auto& app = gui::Application::instance();
    app.create_forms();
    if (gui::Form* main = app.main_form()) main->hide();
  }
  int run() override { return gui::Application::instance().run(); }
  void terminate() override { gui::Application::instance().terminate(); }
  void show_error(const WideString& text) override {
    std::fprintf(stderr, "nelvo-setup: %s\n", wide_to_utf8(text).c_str());
    // No window exists yet: the box gets its own window and is centred on
    // the screen through an anchor that is never shown.
    if (ui::InfoBoxForm == nullptr) ui::InfoBoxForm = new ui::TInfoBoxForm();
    gui::Form anchor;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      anchor.set_bounds(area.center().x(), area.center().y(), 0, 0);
    }
    Dialogs().Error(&anchor, text);
  }
  void free_forms() override {
    delete SetupForm;
    SetupForm = nullptr;
    delete ui::InfoBoxForm;
    ui::InfoBoxForm = nullptr;
    gui::Application::instance().reset();
  }
};

}  // namespace

EntryApplication& gui_entry_application() {
  static GuiEntryApplication app;
  return app;
}

std::optional<std::uint8_t> ParseApplicationNumber(std::string_view parameter) {
  const auto colon = parameter.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view digits = parameter.substr(colon + 1);
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value > 255) return std::nullopt;
  const auto id = static_cast<std::uint8_t>(value);
  if (core::find_suite_application(id) == nullptr) return std::nullopt;
  return id;
}

CommandLineReading ReadCommandLine(const std::vector<std::string>& params, TUpdateMode& mode) {
  CommandLineReading out;
  for (const std::string& param : params) {
    const std::string_view p = param;
    const Switch which = classify(p, mode);
    std::uint8_t target = 0;
    if (which == Switch::repair || which == Switch::uninstall || which == Switch::app) {
      // Checked before the switch does anything, so a bad number changes
      // nothing and the run ends before any updater work.
      const auto id = ParseApplicationNumber(p);
      if (!id) {
        out.rejected = rejection_text(which);
        return out;
      }
      target = *id;
    }
    switch (which) {
      case Switch::popup:
        PopupRun = true;
        break;
      case Switch::proceed:
        RemoveFrame("UpdateFrame");
        ProceedRun = true;
        break;
      case Switch::startup:
        RemoveFrame("LicenseFrame");
        StartupRun = true;
        break;
      case Switch::repair:
        RemoveFrame("LicenseFrame");
        if (!ModeChosen) {
          mode = umRepair;
          ModeChosen = true;
        }
        core::TargetAppId = target;
        break;
      case Switch::welcome:
        SkipWelcome = true;
        break;
      case Switch::uninstall:
        if (!ModeChosen) {
          mode = umUninstall;
          ModeChosen = true;
        }
        for (const char* frame : {"UpdateFrame", "LicenseFrame", "NetworkErrorFrame", "UpToDateFrame"}) {
          RemoveFrame(frame);
        }
        core::TargetAppId = target;
        break;
      case Switch::catalogue:
        read_catalogue_switch(p, mode, out);
        break;
      case Switch::app:
        core::TargetAppId = target;
        break;
      case Switch::silent:
        SilentRun = true;
        break;
      case Switch::none:
        break;
    }
  }
  return out;
}

StartupResult Startup(const std::vector<std::string>& params, EntryApplication& app, UpdaterHost* host) {
  StartupResult result;
  if (!params.empty()) core::sleep_ms(kParameterPauseMs);
  core::RunningAppId = core::kUpdaterAppId;
  core::TargetAppId = 2;
  RemoveProgramFolder = false;
  runtime::g_process->startup();
  ui::OpenResourcePack();
  core::local_catalogue_path.clear();

  if (host == nullptr) {
    // The updater thread asks for the run flag through its host; only the
    // main thread writes it, and only while the updater idles.
    g_machine_host = make_machine_host([] { return ProceedRun; });
    host = g_machine_host.get();
  }
  delete Updater;
  Updater = new TNelvoUpdate(host);
  Updater->Mode = umSetup;
  if (!Updater->SettingsError().empty()) {
    // A damaged system store holds the trust anchors: stop, naming it,
    // rather than run on the built-in ones.
    result.rejected = true;
    app.initialize(core::tutil::strip_tags(utf8_to_wide(ByteString(core::SuiteApplications[core::RunningAppId].title))));
    app.show_error(utf8_to_wide(Updater->SettingsError()));
    return result;
  }

  ModeChosen = false;
  SkipWelcome = false;
  ProceedRun = false;
  FillFrameList();
  SilentRun = false;
  PopupRun = false;
  StartupRun = false;
  if (core::g_os->is_admin() || !core::g_os->uac_enabled()) RemoveFrame("UACFrame");

  if (params.empty()) {
    RemoveFrame("UpdateFrame");
  } else {
    const CommandLineReading reading = ReadCommandLine(params, Updater->Mode);
    if (!reading.rejected.empty()) {
      result.rejected = true;
      app.initialize(core::tutil::strip_tags(utf8_to_wide(ByteString(core::SuiteApplications[core::RunningAppId].title))));
      app.show_error(reading.rejected);
      return result;
    }
    if (reading.terminate) app.terminate();
  }
  if (SkipWelcome) RemoveFrame("WelcomeFrame");
  if (StartupRun && Updater->Mode == umUpdate) core::sleep_ms(kStartupUpdatePauseMs);

  app.initialize(core::tutil::strip_tags(utf8_to_wide(ByteString(core::SuiteApplications[core::RunningAppId].title))));
  app.register_forms();

  bool show_ui = true;
  if (Updater->Mode == umUpdate && !PopupRun && SilentRun) {
    show_ui = uid::g_uid && setting_is_true(uid::g_uid->config_value("app_update"));
  }
  if (SilentRun && show_ui) app.create_forms_hidden();

  result.other_updater = core::g_os->check_app_running(core::kUpdaterAppId, false, false, false);
  result.run_loop = !result.other_updater && show_ui;
  return result;
}

void EndRun(bool other_updater_running) {
  const bool finished = Updater != nullptr && Updater->Finished != 0;
  delete Updater;
  Updater = nullptr;
  if (nelvo::fs::g_fs) ProgramFolderPath = nelvo::fs::g_fs->program_folder();
  delete ui::ResourcePack;
  ui::ResourcePack = nullptr;
  if (finished) {
    if (nelvo::fs::g_fs) {
      const WideString transactions = nelvo::fs::g_fs->transactions_folder();
      for (const char16_t* name : {u"resources.bin", u"update.xml"}) {
        std::error_code ec;
        std::filesystem::remove(std::filesystem::path(wide_to_utf8(transactions + name)), ec);
      }
    }
  } else if (core::g_os && !other_updater_running) {
    core::g_os->clear_app_heartbeat(core::kUpdaterAppId);
  }
  // The Uninstall action already reported a folder that stayed.
  if (RemoveProgramFolder) {
    (void)core::tutil::delete_folder(ProgramFolderPath);
    // The last application is gone: the updater's own working files (its
    // copy, the resource pack, the catalogue, packages) go with it. The
    // profile and the rest of the data folder are the user's and stay.
    if (nelvo::fs::g_fs) (void)core::tutil::delete_folder(nelvo::fs::g_fs->transactions_folder());
  }
  if (runtime::g_process) runtime::g_process->shutdown();
}

int RunProgram(const std::vector<std::string>& params, EntryApplication& app, UpdaterHost* host) {
  StartupResult started;
  int loop_code = 0;
  try {
    started = Startup(params, app, host);
    if (started.run_loop) loop_code = app.run();
  } catch (...) {
    // The end sequence still stops the updater and the singletons, so a
    // failed start leaves no thread behind; the caller reports the failure.
    EndRun(started.other_updater);
    app.free_forms();
    throw;
  }
  EndRun(started.other_updater);
  app.free_forms();
  if (started.rejected) return 2;
  return loop_code;
}

}  // namespace nelvo::runtime
