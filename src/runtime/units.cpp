/*
 * Sets up and tears down the process-wide objects by walking one table of function pairs, forwards
 * at start and backwards at the end. A flag per row, shared by both walks, records what has run,
 * so a repeated call skips finished rows and teardown touches only rows that were set up. After
 * setup, hooks still empty are reported on stderr, and start-up goes on.
 */
#include "runtime/units.h"

#include <cstdio>
#include <string>

#include "runtime/process.h"
#include "runtime/seams.h"
#include "progress/transfer.h"
#include "fs/fs.h"
#include "media/convert_options.h"
#include "media/player.h"
#include "media/sounds.h"
#include "setup/program.h"
#include "share/index.h"
#include "sql/engine.h"
#include "platform/gui/application.h"
#include "ui/infobox.h"
#include "ui/kit.h"
#include "uid/uid.h"
#include "vfs/formats.h"
#include "vfs/memory.h"

namespace nelvo::runtime {

namespace {

void add_bmpcap() { media::add_media_record({"bmpcap", 1, 8, false}); }
void add_stream() { media::add_media_record({"stream", 0, 0, true}); }
void add_gdi2() { media::add_media_record({"gdi2", 1, 24, false}); }
void add_air() { media::add_media_record({"air", 1, 4, false}); }

// An existing process object is kept. The finalizer nulls the pointer after deleting, so a later
// initialization makes a new one.
void process_initialize() {
  if (!runtime::g_process) runtime::g_process = new runtime::tprocess();
}
void process_finalize() {
  delete runtime::g_process;
  runtime::g_process = nullptr;
}

// The kit's unit-wide objects (the message-box manager; the tool-tip and
// focus managers start empty) come before any form can be made, and the
// kit's seams to the subsystems above it are installed with them.
void kit_initialize() {
  ui::KitSounds = {uid::config_switch, media::PlayUISound, media::StopUISound};
  ui::InitializeNelvo2D();
  // The converter's information boxes (its thread hands them to the main thread).
  media::SetConverterMessageBox([](const std::string& text) {
    // Without a manager the message is dropped. kit_finalize removes this hook before it takes the
    // kit down, so no new box is requested from a kit that is going away.
    if (ui::InfoBoxManager != nullptr)
      ui::InfoBoxManager->Information(platform::gui::Application::instance().main_form(), utf8_to_wide(text));
  });
}
void kit_finalize() {
  media::SetConverterMessageBox(nullptr);
  ui::FinalizeNelvo2D();
  media::SharedAudioStream.clear();
  ui::KitSounds = {};
}

// Flags match table rows by index, not by step number: step 8 is row 5. The vector is sized once,
// on first use, which works because the table is constant.
std::vector<bool>& ran() {
  static std::vector<bool> flags(unit_steps().size(), false);
  return flags;
}

UnitObserver g_observer;

}  // namespace

const std::vector<UnitStep>& unit_steps() {
  // Row position alone decides the order; the loops never read the step number, so a new row must
  // be placed by hand where it belongs.
  static const std::vector<UnitStep> steps = {
      {3, "bitmap-capture input", add_bmpcap, nullptr},
      {4, "StreamProtocol", add_stream, nullptr},
      {5, "screen-capture input", add_gdi2, nullptr},
      {6, "AirAudio", add_air, nullptr},
      {7, "avlib", nullptr, media::avlib_unit_finalize},
      {8, "wqz.index", share::index_unit_initialize, share::index_unit_finalize},
      {9, "AVPlayer", media::avplayer_unit_initialize, media::avplayer_unit_finalize},
      {11, "FMX.Progress", progress::progress_unit_initialize, progress::progress_unit_finalize},
      {15, "wqz.util.vfs", vfs::string_formats_unit_initialize, vfs::string_formats_unit_finalize},
      {16, "wqz.vfs.crypto", vfs::cipher_unit_initialize, vfs::cipher_unit_finalize},
      {17, "wqz.vfs.memory", vfs::memory_unit_initialize, vfs::memory_unit_finalize},
      {21, "wqz.sql.engine", sql::engine_unit_initialize, sql::engine_unit_finalize},
      {22, "wqz.fs", fs::fs_unit_initialize, fs::fs_unit_finalize},
      {23, "AVConverter", nullptr, media::avconverter_unit_finalize},
      {24, "wqz.process", process_initialize, process_finalize},
      {26, "Nelvo2D", kit_initialize, kit_finalize},
      {28, "Setup.Window", setup::frame_list_unit_initialize, setup::frame_list_unit_finalize},
  };
  return steps;
}

void set_unit_observer(UnitObserver observer) { g_observer = std::move(observer); }

void initialize_units() {
  const auto& steps = unit_steps();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (ran()[i]) continue;
    // A row with no initializer is still marked as run, otherwise its finalizer, such as avlib's,
    // would be skipped.
    if (steps[i].initialize) steps[i].initialize();
    // Set only after the initializer returns. If step 8 throws, rows 0 to 4 stay marked and a
    // later finalize_units undoes just those.
    ran()[i] = true;
    if (g_observer) g_observer("initialize", steps[i].unit);
  }
  // A hook a unit step left empty would make its caller do nothing, unnoticed.
  for (const std::string& name : empty_seams(core::SeamFill::unit_step))
    std::fprintf(stderr, "nelvo: seam not filled by the unit steps: %s\n", name.c_str());
}

void finalize_units() {
  const auto& steps = unit_steps();
  // The test decrements after comparing, so the unsigned index never wraps inside the body: with
  // 17 rows it sees 16 down to 0.
  for (std::size_t i = steps.size(); i-- > 0;) {
    if (!ran()[i]) continue;
    // Cleared before the finalizer runs, so a nested or repeated call cannot free the same unit
    // twice.
    ran()[i] = false;
    if (steps[i].finalize) steps[i].finalize();
    if (g_observer) g_observer("finalize", steps[i].unit);
  }
}

}  // namespace nelvo::runtime
