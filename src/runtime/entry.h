// entry: the program's life on the main thread, from the command line to the
// halt. The same executable installs (started by hand or relaunched
// elevated), updates (autostart or a suite application), repairs and
// uninstalls (the system's list of installed programs); its switches decide
// which.
//
// Switches, each parameter tested in this order; the first test that
// matches decides what the parameter does ("contains" is case-sensitive;
// the number is the text after the first ":"):
//
//   | # | test                                  | effect                                          |
//   |---|---------------------------------------|-------------------------------------------------|
//   | 1 | contains "+popup"                     | PopupRun                                        |
//   | 2 | contains "+proceed"                   | drop UpdateFrame; ProceedRun                    |
//   | 3 | contains "+startup"                   | drop LicenseFrame; StartupRun                   |
//   | 4 | contains "+repair"                    | drop LicenseFrame; first mode: repair; target   |
//   | 5 | contains "-welcome"                   | SkipWelcome                                     |
//   | 6 | contains "+uninstall"                 | first mode: uninstall; drop Update, License,    |
//   |   |                                       | NetworkError, UpToDate frames; target           |
//   | 7 | mode setup/update/repair and contains | the local catalogue (below)                     |
//   |   | "+setup" or "+update"                 |                                                 |
//   | 8 | contains "+app"                       | target                                          |
//   | 9 | equals "+silent"                      | SilentRun                                       |
//
// The local catalogue, "+setup:<path>" or "+update:<path>": drops
// WelcomeFrame when SilentRun is already set or the parameter holds
// "+update:"; drops LicenseFrame; as first mode, update for "+update" else
// setup; in setup mode drops UpdateFrame; the path is the text after the
// first ":"; when nothing of that name exists the application is told to
// terminate (the remaining parameters are still read).
//
// "First mode" means only the first mode switch fixes the updater's mode
// (ModeChosen); the other effects of a later one still happen.
//
// What must stay true:
//   - A target number that is not a decimal id of the application table
//     (missing, not a number, above 255, or no row's id) ends the run before
//     any updater work: no window, no thread started, a message to the user.
//   - The 3000 ms pause (any parameter) and the 12000 ms pause ("+startup"
//     in update mode) run on the core clock, before any window exists.
//   - At the end the updater is terminated and waited for before anything
//     it may touch goes: the transaction files, the program folder, the
//     singletons.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"
#include "setup/catalogue.h"

namespace nelvo::setup {
class UpdaterHost;
}  // namespace nelvo::setup

namespace nelvo::runtime {

using setup::TUpdateMode;
using setup::UpdaterHost;

// The pauses of the entry, in core clock milliseconds.
inline constexpr std::uint32_t kParameterPauseMs = 3000;
inline constexpr std::uint32_t kStartupUpdatePauseMs = 12000;

// The platform application as the entry drives it. The program's one is the
// GUI application with the setup wizard and the message boxes
// (gui_entry_application); tests put a recorder in its place.
class EntryApplication {
 public:
  virtual ~EntryApplication() = default;
  // Makes the application ready and sets its title.
  virtual void initialize(const WideString& title) = 0;
  // Registers the wizard and the message box forms for deferred creation;
  // the wizard becomes the main form.
  virtual void register_forms() = 0;
  // Creates the registered forms now and hides the main form (a silent run).
  virtual void create_forms_hidden() = 0;
  // Runs the message loop until terminate(); at once when it was called.
  virtual int run() = 0;
  virtual void terminate() = 0;
  // Tells the user why the run ends, in a message box.
  virtual void show_error(const WideString& text) = 0;
  // Frees the forms once the run has ended (the process's halt).
  virtual void free_forms() = 0;
};

// The program's GUI application (needs a QApplication).
EntryApplication& gui_entry_application();

// What reading the command line decided besides the process-wide values.
struct CommandLineReading {
  // A "+setup:"/"+update:" parameter named nothing that exists: the
  // application is told to terminate, so the message loop ends at once.
  bool terminate = false;
  // Non-empty: a switch named no application of the table; the run ends
  // with this message and the remaining parameters are not read.
  WideString rejected;
};

// The id after the first ":" of a target switch, when it is a decimal
// number naming a row of the application table.
std::optional<std::uint8_t> ParseApplicationNumber(std::string_view parameter);

// Reads the parameters (without the program's name) into the run flags,
// core::TargetAppId, core::local_catalogue_path and `mode`, and prunes FrameList
// (which must be filled).
CommandLineReading ReadCommandLine(const std::vector<std::string>& params, TUpdateMode& mode);

struct StartupResult {
  bool run_loop = false;  // false: the end sequence follows at once
  bool rejected = false;  // the command line named an unknown application
  bool other_updater = false;  // another updater's heartbeat was fresh
};

// The start-up sequence up to the message loop: pauses, ids, the service
// singletons, the resource pack, the suspended updater (on `host`, or the
// machine's own when null; not owned, it must outlive the run), the frame
// list and its pruning, the application and its forms, and the decision
// whether the message loop runs.
StartupResult Startup(const std::vector<std::string>& params, EntryApplication& app,
                      UpdaterHost* host = nullptr);

// The end sequence: frees the updater, removes the transaction files of a
// finished installation (or clears the updater's heartbeat), removes the
// program folder after the last uninstallation, stops the singletons. When
// the run ended because another updater runs, that updater's heartbeat is
// left alone: clearing it would let the next run start a second updater.
void EndRun(bool other_updater_running = false);

// The whole run: Startup, the message loop when wanted, EndRun. The process
// exit code: 0, or 2 when the command line named an unknown application.
int RunProgram(const std::vector<std::string>& params, EntryApplication& app,
               UpdaterHost* host = nullptr);

}  // namespace nelvo::runtime
