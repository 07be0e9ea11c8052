// The setup wizard: every one of its ten frames in the glass window, in one
// colour scheme (white: target 5, black: target 2), 1x and 2x, and the frames
// that differ by mode in update, repair and uninstall runs. The wizard
// runs in a throw-away machine root with an update catalogue read from
// text, so the update list has rows; the Install and running-applications
// frames are shown without their entry actions (those start real work).
#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/os.h"
#include "core/resources.h"
#include "fs/fs.h"
#include "platform/gui/application.h"
#include "platform/registry.h"
#include "setup/program.h"
#include "core/suite.h"
#include "setup/updater.h"
#include "setup/wizard/chrome.h"
#include "setup/wizard/frames.h"
#include "setup/wizard/thank_you.h"
#include "setup/wizard/update_list.h"
#include "setup/wizard/window.h"
#include "ui/kit.h"
#include "uid/uid.h"

#include "review.h"

namespace {

using namespace nelvo;
using namespace nelvo::setup;

// The names match the keys that Machine registers at 1.0.0, and every version here is higher, for
// example 1.1.0 for sennio. The markup in names and descriptions is escaped once, so the XML
// parser hands on `<b>` as text instead of reading it as an element.
const char* const kCatalogue = R"(<?xml version="1.0" encoding="UTF-8"?>
<software>
  <application id="0" name="update" fullname="&lt;b&gt;Nelvo Software&lt;/b&gt; Update" version="1.7.0"
    filename="update.zip" size="2400000" winsize="5000000"><description>&lt;b&gt;Faster&lt;/b&gt; downloads and a clearer progress line.</description></application>
  <application id="100" name="libraries" fullname="&lt;b&gt;Run-Time&lt;/b&gt; Libraries" version="3.3.0"
    filename="libraries.zip" size="18000000" winsize="42000000"><description>Updated media libraries.</description></application>
  <application id="2" name="plimet" fullname="&lt;b&gt;Nelvo&lt;/b&gt; Plimet" version="1.1.0"
    filename="plimet.zip" size="9800000" winsize="21000000"><description>&lt;b&gt;Plimet 1.1&lt;/b&gt;&lt;br&gt;Shared folders sync twice as fast.&lt;ul&gt;&lt;li&gt;New transfer view&lt;/li&gt;&lt;li&gt;Fewer reconnects&lt;/li&gt;&lt;/ul&gt;</description></application>
  <application id="5" name="sennio" fullname="&lt;b&gt;Nelvo&lt;/b&gt; Sennio" version="1.1.0"
    filename="sennio.zip" size="7200000" winsize="15000000"><description>Calls start sooner.</description></application>
</software>
)";

// The services the wizard reads, in a throw-away machine root.
class Machine {
 public:
  // m_root already exists when this body runs, so its path can go into the environment before the
  // services that follow are created.
  Machine() {
    setenv("NELVO_ROOT", qPrintable(m_root.path()), 1);
    setenv("NELVO_AS_ADMIN", "1", 1);
    core::g_os = new core::tos();
    nelvo::fs::g_fs = new nelvo::fs::tfs(u"reviewer", u"review", u"0000000000000000", 0);
    uid::g_uid = new uid::tuid();
    // The loop below holds the constructor until the uid service reports ready, so no frame is
    // built before then.
    uid::g_uid->Start();
    while (!uid::g_uid->ready) core::sleep_ms(1);
    // If the store doesn't open, the versions are left out without an error and the run goes on.
    auto store = platform::RegistryStore::open(platform::Hive::local_machine);
    if (store) {
      for (const char* key : {"update", "libraries", "plimet", "sennio"}) {
        (void)store->set_value(u"Software\\Nelvo\\" + utf8_to_wide(key), u"version",
                               platform::RegValue::of_string(u"1.0.0"));
      }
    }
  }
  // Takes the services down in reverse order of creation. The uid service is stopped and waited
  // for before its object is deleted, and each global is nulled after its delete.
  ~Machine() {
    uid::g_uid->Terminate();
    uid::g_uid->WaitFor();
    delete uid::g_uid;
    uid::g_uid = nullptr;
    delete nelvo::fs::g_fs;
    nelvo::fs::g_fs = nullptr;
    delete core::g_os;
    core::g_os = nullptr;
    unsetenv("NELVO_AS_ADMIN");
    unsetenv("NELVO_ROOT");
  }

 private:
  // Deletes the directory when it is destroyed, which happens after the destructor body has
  // released the services.
  QTemporaryDir m_root;
};

// Shows `name` as the current frame, as the wizard would after moving there.
void show_frame(TSetupForm& f, const std::string& name, bool enter) {
  FrameIndex = FrameList->IndexOf(name);
  // The form's components include more than frames; the cast skips the others. Hiding all frames
  // first leaves just the requested one visible.
  for (gui::Object* c : f.components()) {
    if (auto* frame = dynamic_cast<TSetupFrame*>(c)) frame->set_visible(false);
  }
  TSetupFrame* frame = f.FindFrame(name);
  frame->set_visible(true);
  // Opacity and position are set outright, so the picture doesn't depend on a transition having
  // run.
  frame->set_opacity(1);
  frame->set_x(28);
  f.CurrentFrame = frame;
  f.Styler()->SetCaption(frame->tag_string());
  if (enter) {
    f.EnterFrame(frame);
  } else {
    // Without EnterFrame, arrows shown for the previous frame could remain, so they are hidden
    // here.
    f.Styler()->HideLeftArrow();
    f.Styler()->HideRightArrow();
  }
}

// One complete run for a mode: it builds its own machine, frame list, updater and form, saves a
// picture per name and tears everything down. The result is false if any save failed.
bool render_one(const QDir& out, ui::TNelvo2DTheme theme, TUpdateMode mode,
                const std::vector<std::string>& names) {
  // Declared first so that it is destroyed last, after the form, the updater and the frame list
  // are gone.
  Machine machine;
  bool ok = true;
  frame_list_unit_initialize();
  FillFrameList();
  StartUpdaterThread = false;
  core::TargetAppId = theme == ui::TNelvo2DTheme::Black ? 2 : 5;
  Updater = new TNelvoUpdate();
  // Set before the form is created, so the form is built with the mode already in place.
  Updater->Mode = mode;
  {
    TSetupForm* f = CreateSetupForm();
    f->ShowForm();
    // Work queued by showing the form runs before the catalogue is delivered.
    core::dispatcher().run_pending();
    (void)Updater->ListReceived(kCatalogue);
    const std::string word = wide_to_utf8(ui::ThemeWord(theme));
    for (const std::string& name : names) {
      const bool enter = name != "InstallFrame" && name != "NelvoRunningFrame";
      show_frame(*f, name, enter);
      if (name == "InstallFrame") {
        f->InstallFrame->InstallerStepStatus->set_text(u"Step 2 of 5: Downloading Nelvo Plimet (45%)");
        f->InstallFrame->InstallProgress->SetMax(100);
        f->InstallFrame->InstallProgress->SetValue(38);
        if (f->Animator != nullptr) f->Animator->Play(f->InstallFrame->UpdateImage3D, u"install256");
      } else if (name == "NelvoRunningFrame") {
        if (f->Animator != nullptr) f->Animator->Play(f->NelvoRunningFrame->RunningImage3D, u"nelvo256");
      } else if (name == "LicenseFrame") {
        f->LicenseFrame->LicenseStepCheckBox->SetChecked(true);
      }
      // Time moves only by hand here: each frame advances the clock by 1000 and then runs what is
      // pending, so animations progress before the picture is taken. The clock is shared by all
      // runs, so the nine setup frames move it by 9000 before the update run begins.
      auto* clock = dynamic_cast<core::ManualClock*>(&core::clock());
      if (clock != nullptr) clock->advance(1000);
      core::dispatcher().run_pending();
      // The mode number keeps pictures of the same frame apart, as WelcomeFrame is drawn in the
      // setup, repair and uninstall runs.
      const QString stem = QStringLiteral("wizard_%1_%2_%3")
                               .arg(QString::fromStdString(name))
                               .arg(int(mode))
                               .arg(QString::fromStdString(word));
      // The save stands left of `&&`, so later frames are still written after one fails.
      ok = review::save_png(*f, out, stem) && ok;
    }
    // The form goes before the updater it was built on.
    delete f;
  }
  delete Updater;
  Updater = nullptr;
  frame_list_unit_finalize();
  StartUpdaterThread = true;
  return ok;
}

}  // namespace

bool render_wizard(const QDir& out, nelvo::ui::TNelvo2DTheme theme) {
  core::ManualClock clock;
  core::set_clock(&clock);
  // Without the pack the frames still render, only without their pictures.
  review::ReviewPack pack;
  bool ok = true;
  try {
    ok = render_one(out, theme, umSetup,
                    {"WelcomeFrame", "LicenseFrame", "UACFrame", "InstallFrame", "ThankYouFrame",
                     "NetworkErrorFrame", "NoInternetFrame", "UpToDateFrame", "NelvoRunningFrame"}) &&
         ok;
    ok = render_one(out, theme, umUpdate, {"UpdateFrame"}) && ok;
    ok = render_one(out, theme, umRepair, {"WelcomeFrame", "UpdateFrame"}) && ok;
    ok = render_one(out, theme, umUninstall, {"WelcomeFrame", "ThankYouFrame"}) && ok;
  } catch (const std::exception& e) {
    // An exception skips the runs that remain, while pictures already saved stay.
    std::fprintf(stderr, "nelvo-review: wizard: %s\n", e.what());
    ok = false;
  }
  // The dispatcher is reset while the clock still exists; the global pointer is then cleared
  // because `clock` is a local that ends with this function.
  core::dispatcher().reset();
  core::set_clock(nullptr);
  return ok;
}
