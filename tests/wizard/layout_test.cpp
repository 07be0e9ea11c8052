// What a person reads of the wizard is its glass body: the window's margin
// around it is transparent (black without a compositor), and the header
// strip lies over the body's top. Every frame, in every mode and both colour
// schemes, must keep all it shows on the body below the header, with room to
// spare, at 1x and at 2x. Two checks per frame: the bounds of every visible
// control that is not a text, and the pixels the frame paints (a text's box
// may be larger than its words: a centred caption box that reaches above the
// frame is fine while its words lie on the body).
#include <QImage>

#include <algorithm>
#include <optional>

#include "ui/glass.h"
#include "wizard_fixture.h"

namespace nelvo::setup {
namespace {

// Room kept free between anything shown and the body's edges or the header.
constexpr float kMargin = 8;

const char* const kCatalogue = R"(<?xml version="1.0" encoding="UTF-8"?>
<software>
  <application id="0" name="update" fullname="&lt;b&gt;Nelvo Software&lt;/b&gt; Update" version="9.0.0"
    filename="update.zip" size="2400000" winsize="5000000"><description>Updater</description></application>
  <application id="100" name="libraries" fullname="&lt;b&gt;Run-Time&lt;/b&gt; Libraries" version="9.0.0"
    filename="libraries.zip" size="18000000" winsize="42000000"><description>Libraries</description></application>
  <application id="2" name="plimet" fullname="&lt;b&gt;Nelvo&lt;/b&gt; Plimet" version="9.0.0"
    filename="plimet.zip" size="9800000" winsize="21000000"><description>&lt;b&gt;Plimet&lt;/b&gt;</description></application>
  <application id="5" name="sennio" fullname="&lt;b&gt;Nelvo&lt;/b&gt; Sennio" version="9.0.0"
    filename="sennio.zip" size="7200000" winsize="15000000"><description>Sennio</description></application>
</software>
)";

const char* const kFrames[] = {"WelcomeFrame",  "UpdateFrame",       "LicenseFrame",    "UACFrame",
                               "InstallFrame",  "ThankYouFrame",     "NetworkErrorFrame", "NoInternetFrame",
                               "UpToDateFrame", "NelvoRunningFrame"};

std::string ModeName(TUpdateMode m) {
  switch (m) {
    case umSetup: return "install";
    case umUninstall: return "uninstall";
    case umUpdate: return "update";
    case umRepair: return "repair";
  }
  return "?";
}

std::string Describe(const QRectF& r) {
  return "(" + std::to_string(r.left()) + ", " + std::to_string(r.top()) + ") - (" + std::to_string(r.right()) +
         ", " + std::to_string(r.bottom()) + ")";
}

ui::TYOXDialogStyler* GlassOf(TSetupForm& f) {
  for (gui::Object* c : f.components()) {
    if (auto* s = dynamic_cast<ui::TYOXDialogStyler*>(c)) return s;
  }
  return nullptr;
}

// The logical rectangle of the pixels that differ between two renders at
// `dpr`; nullopt when none do.
std::optional<QRectF> Changed(const QImage& a, const QImage& b, qreal dpr) {
  int left = a.width(), top = a.height(), right = -1, bottom = -1;
  for (int y = 0; y < a.height(); ++y) {
    const auto* pa = reinterpret_cast<const QRgb*>(a.constScanLine(y));
    const auto* pb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
    for (int x = 0; x < a.width(); ++x) {
      if (pa[x] == pb[x]) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (right < 0) return std::nullopt;
  return QRectF(left / dpr, top / dpr, (right - left + 1) / dpr, (bottom - top + 1) / dpr);
}

class WizardLayout : public WizardTest {
 protected:
  // Shows `name` as the current frame, as the wizard does after moving
  // there. The Install and running-applications frames are shown without
  // their entry actions (those start the work) but with their longest
  // texts.
  TSetupFrame& show(TSetupForm& f, const std::string& name) {
    // The catalogue's events may have trimmed the list; every frame is
    // looked at all the same.
    if (FrameList->IndexOf(name) < 0) FrameList->Add(name);
    FrameIndex = FrameList->IndexOf(name);
    for (gui::Object* c : f.components()) {
      if (auto* frame = dynamic_cast<TSetupFrame*>(c)) frame->set_visible(false);
    }
    TSetupFrame* frame = f.FindFrame(name);
    frame->set_visible(true);
    frame->set_opacity(1);
    frame->set_x(28);
    f.CurrentFrame = frame;
    if (name == "InstallFrame") {
      f.InstallFrame->InstallerStepStatus->set_text(u"Step 4 of 7: Installing Nelvo Software Update (100%)");
      f.InstallFrame->InstallProgress->SetValue(100);
    } else if (name != "NelvoRunningFrame") {
      f.EnterFrame(frame);
    }
    return *frame;
  }

  // Checks every frame of `mode` with target `target` (2: black glass, 5:
  // white glass).
  void check_mode(TUpdateMode mode, int target) {
    core::TargetAppId = static_cast<std::uint8_t>(target);
    // Installed, so that an update or a repair lists rows.
    for (const char* key : {"update", "libraries", "plimet", "sennio"}) set_installed(key);
    make_updater(mode);
    TSetupForm& f = show_form();
    ASSERT_TRUE(Updater->ListReceived(kCatalogue));
    ui::TYOXDialogStyler* glass = GlassOf(f);
    ASSERT_NE(glass, nullptr);
    const QRectF body = glass->Body->form_rect();
    const float header = glass->HeaderCentre->form_rect().bottom();
    const QRectF room(body.left() + kMargin, header + kMargin, body.width() - 2 * kMargin,
                      body.bottom() - kMargin - (header + kMargin));
    // Only the body and what lies on it: the header goes so that words
    // under it count, the gloss and the arrows because they are not ours.
    for (gui::Control* c : {static_cast<gui::Control*>(glass->HeaderLeft), static_cast<gui::Control*>(glass->HeaderCentre),
                            static_cast<gui::Control*>(glass->HeaderRight), static_cast<gui::Control*>(glass->GlossBig),
                            static_cast<gui::Control*>(glass->GlossBig2), static_cast<gui::Control*>(glass->LeftArrowBase),
                            static_cast<gui::Control*>(glass->RightArrowBase)}) {
      c->set_visible(false);
    }
    for (const char* name : kFrames) {
      SCOPED_TRACE(std::string(name) + " in " + ModeName(mode) + " mode, target " + std::to_string(target));
      TSetupFrame& frame = show(f, name);
      ASSERT_TRUE(frame.visible()) << "the entry moved on to " << f.CurrentEntry();
      int shown = 0;
      for (gui::Object* o : frame.children()) {
        auto* c = dynamic_cast<gui::Control*>(o);
        if (c == nullptr || !c->visible()) continue;
        ++shown;
        if (dynamic_cast<gui::Text*>(c) != nullptr) continue;
        const QRectF r = c->form_rect();
        EXPECT_TRUE(room.contains(r)) << wide_to_utf8(c->name()) << " " << typeid(*c).name() << " at "
                                      << Describe(r) << " outside " << Describe(room);
      }
      EXPECT_GT(shown, 0);
      for (qreal dpr : {1.0, 2.0}) {
        const QImage with = f.render(dpr);
        frame.set_visible(false);
        const QImage without = f.render(dpr);
        frame.set_visible(true);
        const auto ink = Changed(with, without, dpr);
        ASSERT_TRUE(ink.has_value()) << "the frame paints nothing";
        // Pixels are whole: a text may touch the pixel the room ends in.
        const QRectF slack = room.adjusted(-1, -1, 1, 1);
        EXPECT_TRUE(slack.contains(*ink)) << "painted " << Describe(*ink) << " outside " << Describe(room)
                                          << " at " << dpr << "x";
      }
    }
    delete SetupForm;
    SetupForm = nullptr;
    delete Updater;
    Updater = nullptr;
  }
};

TEST_F(WizardLayout, EveryFrameOfInstallationLiesOnTheGlassBody) {
  for (int target : {2, 5}) check_mode(umSetup, target);
}

TEST_F(WizardLayout, EveryFrameOfUpdateLiesOnTheGlassBody) {
  for (int target : {2, 5}) check_mode(umUpdate, target);
}

TEST_F(WizardLayout, EveryFrameOfRepairLiesOnTheGlassBody) {
  for (int target : {2, 5}) check_mode(umRepair, target);
}

TEST_F(WizardLayout, EveryFrameOfUninstallationLiesOnTheGlassBody) {
  for (int target : {2, 5}) check_mode(umUninstall, target);
}

}  // namespace
}  // namespace nelvo::setup
