// The demo suite application's windows driven offscreen through a user's
// path with the real profile store: register, a setting changed in the
// settings window, sign out, a wrong and a right sign-in that finds the
// setting kept, and a copy with its progress tile in the real transfer
// window. The store's machine is stepped on this thread and the clock is
// driven, so nothing waits for real.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QWindow>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <fstream>

#include "core/base64.h"
#include "core/dispatcher.h"
#include "core/os.h"
#include "fs/file_view.h"
#include "fs/fs.h"
#include "overlay/kzar.h"
#include "platform/registry.h"
#include "overlay/router_wire.h"
#include "platform/gui/screens.h"
#include "platform/gui/thumbnails.h"
#include "progress/shared_content.h"
#include "runtime/shell_images.h"
#include "settings/dialogs.h"
#include "settings/frames.h"
#include "bt/metainfo.h"
#include "suite.h"
#include "support/bt_swarm.h"
#include "support/certs.h"
#include "support/child_process.h"
#include "support/remote_servers.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "support/uid_state_printer.h"
#include "ui/focus.h"
#include "ui/glass.h"
#include "ui/infobox.h"
#include "ui/kit_fixture.h"
#include "uid/uid.h"
#include "uid/uid_internal.h"

namespace nelvo::suite {
namespace {

namespace stdfs = std::filesystem;
namespace gt = platform::gui::testing;

class RecordedDialogs final : public settings::SettingsDialogs {
 public:
  std::vector<std::string> shown;
  int Ask(platform::gui::Form*, ui::TInfoBoxKind, const WideString& message, const WideString&) override {
    shown.push_back("ask:" + wide_to_utf8(message));
    return 0;
  }
  void Error(platform::gui::Form*, const WideString& message) override {
    shown.push_back("error:" + wide_to_utf8(message));
  }
};

// A hub of the test's own, the one the program's windows reach while the
// test runs and no longer after it.
struct OwnHub {
  overlay::tkzar hub;
  OwnHub() { overlay::g_kzar = &hub; }
  ~OwnHub() { overlay::g_kzar = nullptr; }
};

class SuiteTest : public ui::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    core::dispatcher().set_main_thread();
    m_env.set("NELVO_ROOT", m_root.str());
    m_env.set("HOME", (m_root.path() / "home").string());
    m_env.clear("XDG_DATA_HOME");
    m_env.clear("XDG_CONFIG_HOME");
    uid::tuid::credential_iterations = 1000;
    core::g_os = new core::tos();
    fs::g_fs = new fs::tfs(u"tester", u"pc", u"0", 2);
    uid::g_uid = new uid::tuid();
    uid::g_uid->backup_s2k_iterations = 1024;
    // The overlay counts as on line, so a registration, which waits for
    // it, goes on at once; no router takes part here (SuiteOnLine's tests
    // meet a real one).
    uid::g_uid->neighbours.on_line = [] { return true; };
    progress::progress_unit_initialize();
    settings::SetDialogs(&dialogs);
  }
  void TearDown() override {
    windows.reset();
    core::dispatcher().run_pending();
    settings::SetDialogs(nullptr);
    progress::progress_unit_finalize();
    delete uid::g_uid;
    uid::g_uid = nullptr;
    delete fs::g_fs;
    fs::g_fs = nullptr;
    delete core::g_os;
    core::g_os = nullptr;
    KitTest::TearDown();
  }

  // Steps the store's machine (its thread's passes) until it rests in a
  // state the user waits in, with the clock moving as its waits ask (a
  // registration's watch among them).
  void settle() {
    for (int i = 0; i < 50; ++i) {
      using enum uid::TUIDState;
      const auto s = uid::g_uid->state.load();
      if (s == ready || s == signed_in || (s == reconnecting && !windows->Registering())) break;
      uid::StoreInternals::machine_step(*uid::g_uid);
      clock.advance(500);
    }
    clock.advance(500);
    windows->Refresh();
  }
  WideString page() {
    auto* p = windows->LoginForm().VisiblePage();
    return p ? p->name() : WideString();
  }
  void type(ui::TYOXTransformer* edit, const WideString& text) { edit->SetText(text); }
  void sign_in(const WideString& user, const WideString& password) {
    auto& login = windows->LoginForm();
    type(login.LoginUserEdit, user);
    type(login.LoginPasswordEdit, password);
    gt::click(login, *login.LoginButton);
    settle();
  }

  // Registers through the login window's own page, as a person does, and
  // lets the store settle; the caller checks where it ended.
  void register_as(const WideString& user) {
    auto& login = windows->LoginForm();
    gt::click(login, *login.RegisterLink);
    type(login.RegisterEdits[0], user);
    type(login.RegisterEdits[1], u"a secret");
    type(login.RegisterEdits[2], u"a secret");
    gt::click(login, *login.RegisterButton);
    settle();
  }

  nelvo::testing::TempDir m_root;
  nelvo::testing::ScopedEnv m_env;
  RecordedDialogs dialogs;
  std::unique_ptr<SuiteWindows> windows;
};

TEST_F(SuiteTest, RegisterChangeASettingSignOutAndSignInAgain) {
  windows = std::make_unique<SuiteWindows>();
  windows->Show();
  auto& login = windows->LoginForm();
  ASSERT_TRUE(login.visible());
  EXPECT_EQ(page(), u"LoginFrame");
  EXPECT_FALSE(windows->SettingsButton->enabled());
  EXPECT_EQ(windows->PresenceText(), u"Offline");

  // Registration: the page sets 11; a mismatch is the page's own refusal.
  gt::click(login, *login.RegisterLink);
  EXPECT_EQ(page(), u"RegisterFrame");
  EXPECT_EQ(uid::g_uid->state, uid::TUIDState::reconnecting);
  type(login.RegisterEdits[0], u"ann");
  type(login.RegisterEdits[1], u"first secret");
  type(login.RegisterEdits[2], u"other secret");
  gt::click(login, *login.RegisterButton);
  EXPECT_FALSE(uid::g_uid->has_credentials());
  type(login.RegisterEdits[0], u"");
  type(login.RegisterEdits[1], u"first secret");
  type(login.RegisterEdits[2], u"first secret");
  gt::click(login, *login.RegisterButton);
  EXPECT_EQ(dialogs.shown.back(), "error:Enter a username and a password.");
  type(login.RegisterEdits[0], u"ann");
  type(login.RegisterEdits[1], u"first secret");
  type(login.RegisterEdits[2], u"first secret");
  gt::click(login, *login.RegisterButton);
  settle();
  ASSERT_EQ(uid::g_uid->state, uid::TUIDState::signed_in);
  EXPECT_EQ(page(), u"WelcomeFrame");
  const WideString pin = uid::g_uid->alias;
  EXPECT_EQ(pin.size(), 8u);
  // A router takes the later sign-ins' logins under this pin only in its form.
  EXPECT_TRUE(overlay::is_valid_pin(wide_to_utf8(pin))) << wide_to_utf8(pin);
  EXPECT_TRUE(stdfs::exists(uid::g_uid->profile_file()));
  EXPECT_TRUE(windows->SettingsButton->enabled());

  // The status text changed in the settings window's profile page reaches
  // the main window.
  gt::click(windows->MainForm(), *windows->SettingsButton);
  settings::TYOXSettingsForm* s = windows->SettingsWindow();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->CurrentFrame()->name(), u"WelcomeFrame");
  s->PushFrame(u"ProfileEditFrame");
  type(s->ProfileEditFrame->AboutEdit, u"Back at four");
  s->ProfileEditFrame->SaveButton->set_enabled(true);
  gt::click(*s, *s->ProfileEditFrame->SaveButton);
  windows->Refresh();
  EXPECT_EQ(windows->StatusLabel->text(), u"Back at four");

  // Sign-out: the logout page until the machine is back at 0, then the
  // login page; the backup stays in the sync folder.
  gt::click(windows->MainForm(), *windows->SignOutButton);
  EXPECT_EQ(uid::g_uid->state, uid::TUIDState::signing_out);
  windows->Refresh();
  EXPECT_EQ(page(), u"LogoutFrame");
  // Opening the login window meanwhile keeps the sign-out going: its login
  // page would put the machine back to 0 and skip the overlay's stop.
  gt::click(windows->MainForm(), *windows->LoginButton);
  EXPECT_EQ(uid::g_uid->state, uid::TUIDState::signing_out);
  EXPECT_EQ(page(), u"LogoutFrame");
  clock.advance(7000);
  for (int i = 0; i < 50 && uid::g_uid->state != uid::TUIDState::ready; ++i)
    uid::StoreInternals::machine_step(*uid::g_uid);
  // At 0 with the network's stop still to come, a sign-in is refused: that
  // stop would take the new sign-in's connection down with it.
  ASSERT_TRUE(uid::g_uid->sign_out_timer.enabled());
  windows->Refresh();
  ASSERT_EQ(page(), u"LoginFrame");
  sign_in(u"ann", u"first secret");
  EXPECT_EQ(dialogs.shown.back(), "error:The last sign-out is still finishing. Try again in a moment.");
  EXPECT_FALSE(uid::g_uid->profile_open);
  settle();
  EXPECT_EQ(uid::g_uid->state, uid::TUIDState::ready);
  EXPECT_FALSE(uid::g_uid->sign_out_timer.enabled());
  EXPECT_EQ(page(), u"LoginFrame");
  EXPECT_EQ(uid::g_uid->alias, u"anonymous");
  EXPECT_FALSE(windows->SettingsButton->enabled());

  // A wrong password changes nothing; the right one finds the profile on
  // this computer (1 -> 7 -> 9) with the setting kept.
  const std::size_t shown = dialogs.shown.size();
  sign_in(u"ann", u"First secret");
  EXPECT_EQ(uid::g_uid->state, uid::TUIDState::ready);
  ASSERT_EQ(dialogs.shown.size(), shown + 1);
  EXPECT_EQ(dialogs.shown.back(), "error:Wrong username or password.");
  sign_in(u"ann", u"first secret");
  ASSERT_EQ(uid::g_uid->state, uid::TUIDState::signed_in);
  EXPECT_EQ(page(), u"inFrame");
  EXPECT_EQ(login.LoggedInInfo->text(), u"<b>ann</b>");
  // The product page names the suite's version: the sums of the demo
  // catalogue's versions (scripts/demorepo.sh), 1.6.10 + 3.2.5 + 0.9.120 +
  // 1.0.31 + 0.0.2 + 0.0.1 + 1.0.8 + 0.0.1 + 0.0.1 + 0.0.1.
  windows->OpenSettings();
  ASSERT_NE(windows->SettingsWindow(), nullptr);
  windows->SettingsWindow()->PushFrame(u"NelvoFrame");
  EXPECT_EQ(windows->SettingsWindow()->NelvoFrame->NelvoVersionLabel->text(), u"YOX v0.1.18.203");
  windows->SettingsWindow()->HideForm();
  EXPECT_EQ(uid::g_uid->alias, pin);
  EXPECT_EQ(uid::g_uid->profile_value("text"), uid::Variant(WideString(u"Back at four")));
  EXPECT_EQ(windows->StatusLabel->text(), u"Back at four");
  for (const auto& m : dialogs.shown) EXPECT_EQ(m.find("secret"), std::string::npos) << m;
}

// A registration waits for the overlay; given up before it came (the
// login page shown again), it leaves no credentials behind, and the user
// registers again.
TEST_F(SuiteTest, ARegistrationGivenUpBeforeItWentOnLineLeavesNoCredentials) {
  bool on_line = false;
  uid::g_uid->neighbours.on_line = [&on_line] { return on_line; };
  windows = std::make_unique<SuiteWindows>();
  windows->Show();
  auto& login = windows->LoginForm();
  gt::click(login, *login.RegisterLink);
  type(login.RegisterEdits[0], u"ann");
  type(login.RegisterEdits[1], u"a secret");
  type(login.RegisterEdits[2], u"a secret");
  gt::click(login, *login.RegisterButton);
  clock.advance(2000);
  EXPECT_EQ(uid::g_uid->state, uid::TUIDState::reconnecting);
  EXPECT_TRUE(windows->Registering());
  EXPECT_TRUE(uid::g_uid->has_credentials());
  EXPECT_FALSE(stdfs::exists(uid::g_uid->profile_file()));

  login.SwitchFrame(u"LoginFrame");
  clock.advance(500);
  EXPECT_FALSE(windows->Registering());
  EXPECT_FALSE(uid::g_uid->has_credentials());
  sign_in(u"ann", u"a secret");
  EXPECT_EQ(dialogs.shown.back(), "error:This computer has no profile yet. Create one first.");

  gt::click(login, *login.RegisterLink);
  type(login.RegisterEdits[0], u"ann");
  type(login.RegisterEdits[1], u"a secret");
  type(login.RegisterEdits[2], u"a secret");
  gt::click(login, *login.RegisterButton);
  on_line = true;
  settle();
  ASSERT_EQ(uid::g_uid->state, uid::TUIDState::signed_in);
  EXPECT_EQ(page(), u"WelcomeFrame");
  EXPECT_TRUE(uid::g_uid->has_credentials());
}

// The chosen presence says nothing of the link: beside it the main window
// shows what the hub knows, connecting until a router reported the own
// address, on line then, off line after the network went down.
TEST_F(SuiteTest, TheMainWindowShowsTheLinkBesideTheChosenPresence) {
  OwnHub own_hub;
  overlay::tkzar& hub = own_hub.hub;
  windows = std::make_unique<SuiteWindows>();
  windows->Show();
  register_as(u"ann");
  ASSERT_EQ(uid::g_uid->state, uid::TUIDState::signed_in);
  uid::g_uid->set_status(1);
  const struct {
    std::function<void()> step;
    const char16_t* shown;
  } cases[] = {
      {[] {}, u"Off line"},
      {[&] { hub.reset_network(); }, u"Connecting"},
      {[&] { hub.on_network_up(); }, u"On line"},
      {[&] { hub.on_network_down(); }, u"Off line"},
  };
  for (const auto& c : cases) {
    c.step();
    uid::g_uid->set_status(1);  // the user's choice stands throughout
    windows->Refresh();
    EXPECT_EQ(windows->PresenceLabel->text(), u"Presence: <b>Online</b>");
    EXPECT_EQ(windows->NetworkLabel->text(), u"Network: <b>" + WideString(c.shown) + u"</b>");
  }
}

// Equal but for the icon file's rounding of half-transparent pixels.
::testing::AssertionResult same_picture(const QImage& got, const QImage& want) {
  if (want.isNull()) return ::testing::AssertionFailure() << "the image list has no icon";
  if (got.size() != want.size()) return ::testing::AssertionFailure() << "no icon, or another size";
  const QImage a = got.convertToFormat(QImage::Format_ARGB32), b = want.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      if (std::abs(qRed(p) - qRed(q)) > 3 || std::abs(qGreen(p) - qGreen(q)) > 3 || std::abs(qBlue(p) - qBlue(q)) > 3 ||
          qAlpha(p) != qAlpha(q))
        return ::testing::AssertionFailure() << "differs at " << x << "," << y;
    }
  return ::testing::AssertionSuccess();
}

// The files window over a folder of pictures made by ImageMagick, a text
// file and a folder: the folder scanner, the program's image side and the
// tiles, as the program runs them. Every item shows the system image list's
// icon of its type; a picture's tile then shows its thumbnail (rendered
// offscreen), and a cut picture keeps its icon.
TEST_F(SuiteTest, TheFilesWindowShowsIconsAndThumbnailsOfPictures) {
  const stdfs::path folder = m_root.path() / "home" / "pictures";
  stdfs::create_directories(folder);
  nelvo::testing::run_checked({"convert", "-size", "400x200", "xc:rgb(20,160,40)", (folder / "a_wide.png").string()});
  nelvo::testing::run_checked({"convert", "-size", "300x300", "plasma:", (folder / "whole.png").string()});
  {
    std::ifstream in(folder / "whole.png", std::ios::binary);
    const std::string png{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::ofstream(folder / "b_cut.png", std::ios::binary) << png.substr(0, png.size() / 2);
  }
  stdfs::remove(folder / "whole.png");
  std::ofstream(folder / "c_notes.txt") << "not a picture";
  stdfs::create_directories(folder / "d_folder");
  // As the program's start-up installs it.
  fs::g_shell_images = &runtime::shell_images();
  windows = std::make_unique<SuiteWindows>();
  windows->Show();
  windows->LoginForm().HideForm();
  gt::click(windows->MainForm(), *windows->FilesButton);
  ASSERT_NE(windows->FilesForm(), nullptr);
  auto& form = *windows->FilesForm();
  windows->FilesFolder->SetText(utf8_to_wide(folder.string()));
  gt::click(form, *windows->FilesShowButton);
  auto& main = core::MainDispatcher::instance();
  while (!windows->FilesScanned()) main.wait_for_work(20);
  main.run_pending();
  fs::g_shell_images = nullptr;

  ASSERT_EQ(windows->FileTiles.size(), 4u);
  const auto& wide = windows->FileTiles[0];
  EXPECT_TRUE(stdfs::path(wide_to_utf8(wide.Path)).filename() == "a_wide.png");
  EXPECT_TRUE(wide.Thumbnail);
  // The cut picture, the text file and the folder: each its type's icon.
  for (std::size_t i = 1; i < 4; ++i) {
    const auto& tile = windows->FileTiles[i];
    SCOPED_TRACE(wide_to_utf8(tile.Path));
    EXPECT_FALSE(tile.Thumbnail);
    EXPECT_TRUE(same_picture(tile.Picture->bitmap(), platform::gui::system_icon(wide_to_utf8(tile.Path))));
  }
  EXPECT_NE(platform::gui::system_icon((folder / "d_folder").string()),
            platform::gui::system_icon((folder / "c_notes.txt").string()));
  // The thumbnail keeps its bottom edge: the picture fills the tile's lower
  // half, the window colour its upper one.
  const QImage shot = gt::render_to_image(form);
  const QRectF r = wide.Picture->form_rect();
  const QColor low = shot.pixelColor(QPointF(r.center().x(), r.top() + r.height() * 0.8).toPoint());
  const QColor high = shot.pixelColor(QPointF(r.center().x(), r.top() + r.height() * 0.2).toPoint());
  EXPECT_NEAR(low.red(), 20, 8);
  EXPECT_NEAR(low.green(), 160, 8);
  EXPECT_NEAR(low.blue(), 40, 8);
  EXPECT_GT(high.red(), 240);
  EXPECT_GT(high.blue(), 240);
}

// The program's windows as a person opens and closes them: BitTorrent,
// Shared content over it, BitTorrent again from the main window, then the
// windows closed with their caption's close button in several orders. A
// window shown again comes to the top with the input and its controls work;
// the one it came over is faded until it is on top again (shown again, or
// pressed), and never for good; the main window takes clicks throughout and
// has the input once the others are closed.
TEST_F(SuiteTest, AWindowShownAgainComesOnTopWithTheInputAndNoneIsLeftDead) {
  // The program's entry makes the box window first, then the windows.
  ui::InfoBoxForm = new ui::TInfoBoxForm();
  struct FreeBox {
    ~FreeBox() { delete ui::InfoBoxForm; }
  } free_box;
  windows = std::make_unique<SuiteWindows>();
  windows->Show();
  windows->LoginForm().HideForm();
  auto& main = windows->MainForm();
  auto has_input = [](gui::Form& f) {
    QCoreApplication::processEvents();
    return QGuiApplication::focusWindow() == f.widget()->windowHandle();
  };
  auto glass_of = [](gui::Form& f) {
    for (gui::Object* o : f.components())
      if (auto* g = dynamic_cast<ui::TYOXDialogStyler*>(o)) return g;
    return static_cast<ui::TYOXDialogStyler*>(nullptr);
  };
  // What each window does with a click: BitTorrent's "Open link" says why
  // an empty link opens nothing; a caption's close button closes.
  auto torrents_take_clicks = [&] {
    const std::size_t before = dialogs.shown.size();
    type(windows->MagnetField, u"");
    gt::click(*windows->TorrentsForm(), *windows->MagnetButton);
    return dialogs.shown.size() == before + 1;
  };
  auto close_by_caption = [&](gui::Form& f) {
    ui::TYOXDialogStyler* glass = glass_of(f);
    ASSERT_NE(glass, nullptr);
    gt::click(f, *glass->CloseButton->Image);
    EXPECT_FALSE(f.visible()) << "its close button took the click";
  };
  auto torrents = [&]() -> ui::TNelvo2DForm& { return *windows->TorrentsForm(); };
  auto shared = [&]() -> ui::TNelvo2DForm& { return *windows->SharedContentForm(); };
  auto faded = [&](ui::TNelvo2DForm& f) { return !glass_of(f)->CloseButton->enabled(); };
  auto on_top = [&](ui::TNelvo2DForm& f) {
    return f.visible() && has_input(f) && !faded(f) && ui::FocusManager->FormIndexOf(&f) == ui::FocusManager->ActiveIndex;
  };
  // BitTorrent, Shared content over it, BitTorrent again.
  auto open_three = [&] {
    gt::click(main, *windows->TorrentsButton);
    ASSERT_NE(windows->TorrentsForm(), nullptr);
    EXPECT_TRUE(on_top(torrents()));
    gt::click(main, *windows->SharedButton);
    ASSERT_NE(windows->SharedContentForm(), nullptr);
    EXPECT_TRUE(on_top(shared()));
    EXPECT_TRUE(faded(torrents()));
    gt::click(main, *windows->TorrentsButton);
    EXPECT_TRUE(on_top(torrents()));
    EXPECT_TRUE(torrents_take_clicks());
    EXPECT_TRUE(shared().visible());
    EXPECT_TRUE(faded(shared()));
  };

  {
    SCOPED_TRACE("BitTorrent closed first, then Shared content");
    open_three();
    close_by_caption(torrents());
    EXPECT_TRUE(on_top(shared()));
    close_by_caption(shared());
    EXPECT_TRUE(has_input(main));
  }
  {
    SCOPED_TRACE("Shared content raised again and closed first, then BitTorrent");
    open_three();
    gt::click(main, *windows->SharedButton);
    EXPECT_TRUE(on_top(shared()));
    EXPECT_TRUE(faded(torrents()));
    close_by_caption(shared());
    EXPECT_TRUE(on_top(torrents()));
    EXPECT_TRUE(torrents_take_clicks());
    close_by_caption(torrents());
    EXPECT_TRUE(has_input(main));
  }
  {
    SCOPED_TRACE("Shared content closed first by its faded close button, under BitTorrent");
    open_three();
    // A press on a faded window brings it to the top: the click closes it.
    close_by_caption(shared());
    EXPECT_TRUE(on_top(torrents()));
    EXPECT_TRUE(torrents_take_clicks());
    close_by_caption(torrents());
    EXPECT_TRUE(has_input(main));
  }
  {
    SCOPED_TRACE("BitTorrent closed, opened over Shared content again, both closed");
    open_three();
    close_by_caption(torrents());
    gt::click(main, *windows->TorrentsButton);
    EXPECT_TRUE(on_top(torrents()));
    EXPECT_TRUE(faded(shared()));
    close_by_caption(torrents());
    EXPECT_TRUE(on_top(shared()));
    close_by_caption(shared());
  }
  // At the end the main window has the input, and its buttons still open
  // the windows, which work.
  EXPECT_TRUE(has_input(main));
  gt::click(main, *windows->TorrentsButton);
  EXPECT_TRUE(on_top(torrents()));
  EXPECT_TRUE(torrents_take_clicks());
  close_by_caption(torrents());
  EXPECT_TRUE(has_input(main));
}

TEST_F(SuiteTest, ACopyRunsInTheProgramsTransferWindow) {
  windows = std::make_unique<SuiteWindows>();
  EXPECT_EQ(fs::TransferWindow, &windows->TransferWindow());
  const stdfs::path src = m_root.path() / "a.bin", dst = m_root.path() / "location";
  stdfs::create_directories(dst);
  std::ofstream(src, std::ios::binary) << std::string(300000, 'x');
  windows->CopyToLocation(utf8_to_wide(src.string()), utf8_to_wide(dst.string()));
  auto& w = windows->TransferWindow();
  ASSERT_EQ(w.Tiles.size(), 1u);
  EXPECT_TRUE(w.visible());
  for (int turns = 0; turns < 200000 && !w.Processes.empty(); ++turns) core::dispatcher().wait_for_work(20);
  EXPECT_TRUE(w.Processes.empty());
  std::ifstream in(dst / "a.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(300000, 'x'));
  // A missing source is refused before any operation starts.
  windows->CopyToLocation(utf8_to_wide((m_root.path() / "none").string()), utf8_to_wide(dst.string()));
  EXPECT_EQ(dialogs.shown.back(), "error:Choose a file and a folder that exist.");
  EXPECT_TRUE(w.Processes.empty());
}

// A file enciphered in place from the program takes its stored name and
// unreadable bytes, its key goes to the profile's crypto registry, and
// deciphering it gives back the file under its own name.
TEST_F(SuiteTest, AFileIsEncryptedAndDecryptedFromTheProgram) {
  windows = std::make_unique<SuiteWindows>();
  const stdfs::path box = m_root.path() / "box";
  stdfs::create_directories(box);
  const std::string content = "a letter to keep to myself\n" + std::string(70000, 'q');
  std::ofstream(box / "letter.txt", std::ios::binary) << content;
  // Without a profile there is nowhere to keep the key.
  windows->EncryptFile(utf8_to_wide((box / "letter.txt").string()));
  EXPECT_EQ(dialogs.shown.back(), "error:Sign in to encrypt or decrypt: the profile keeps the keys.");
  EXPECT_TRUE(windows->TransferWindow().Processes.empty());

  windows->Show();
  register_as(u"ann");
  ASSERT_EQ(uid::g_uid->state, uid::TUIDState::signed_in);
  auto& w = windows->TransferWindow();
  auto finish = [&] {
    for (int turns = 0; turns < 200000 && !w.Processes.empty(); ++turns) core::dispatcher().wait_for_work(20);
    return w.Processes.empty();
  };
  auto only_file = [&] {
    std::vector<stdfs::path> files;
    for (const auto& e : stdfs::directory_iterator(box)) files.push_back(e.path());
    return files.size() == 1 ? files[0] : stdfs::path();
  };
  auto bytes_of = [](const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(uid::g_uid->total_encrypted_size(), 0);
  windows->EncryptFile(utf8_to_wide((box / "letter.txt").string()));
  ASSERT_TRUE(finish());
  const stdfs::path stored = only_file();
  ASSERT_FALSE(stored.empty());
  EXPECT_NE(stored.filename(), "letter.txt");
  EXPECT_EQ(stdfs::file_size(stored), content.size());
  EXPECT_EQ(bytes_of(stored).find("a letter"), std::string::npos);
  EXPECT_GT(uid::g_uid->total_encrypted_size(), 0);

  windows->DecryptFile(utf8_to_wide(stored.string()));
  ASSERT_TRUE(finish());
  EXPECT_EQ(only_file().filename(), "letter.txt");
  EXPECT_TRUE(bytes_of(box / "letter.txt") == content);
}

// A 1280x900 screen with a panel along its top: every window the program
// opens lies whole inside what the panel leaves, its caption included, and
// the transfer window opens beside the main window, not over it; windows
// centred on a main window the person dragged into a corner stay on screen
// too.
TEST_F(SuiteTest, EveryWindowOpensInsideTheScreen) {
  const QRect area(0, 28, 1280, 872);
  platform::gui::FakeScreens screens({{u"one", QRect(0, 0, 1280, 900), area, 1, 96}});
  platform::gui::Screens::set_current(&screens);
  struct Restore {
    ~Restore() { platform::gui::Screens::set_current(nullptr); }
  } restore;
  auto rect = [](const platform::gui::Form& f) { return QRect(f.left(), f.top(), f.width(), f.height()); };
  auto inside = [&](const platform::gui::Form& f) {
    return area.contains(rect(f)) ? ::testing::AssertionSuccess()
                                  : ::testing::AssertionFailure() << f.left() << "," << f.top() << " " << f.width()
                                                                << "x" << f.height();
  };

  windows = std::make_unique<SuiteWindows>();
  windows->Show();
  auto& main = windows->MainForm();
  auto& transfers = windows->TransferWindow();
  EXPECT_TRUE(inside(main));
  EXPECT_TRUE(inside(windows->LoginForm()));
  EXPECT_TRUE(inside(transfers));
  EXPECT_FALSE(rect(main).intersects(rect(transfers)));

  auto& login = windows->LoginForm();
  register_as(u"ann");
  ASSERT_EQ(uid::g_uid->state, uid::TUIDState::signed_in);

  // The main window dragged into each corner, half off the screen.
  const stdfs::path src = m_root.path() / "a.bin", dst = m_root.path() / "location";
  stdfs::create_directories(dst);
  std::ofstream(src, std::ios::binary) << std::string(1000, 'x');
  for (const QPoint corner : {QPoint(1100, 800), QPoint(-150, -100), QPoint(1150, 10), QPoint(10, 850)}) {
    SCOPED_TRACE(::testing::Message() << "main at " << corner.x() << "," << corner.y());
    main.set_position(corner.x(), corner.y());
    windows->OpenLogin();
    EXPECT_TRUE(inside(login));
    login.HideForm();
    windows->OpenSettings();
    settings::TYOXSettingsForm* s = windows->SettingsWindow();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(inside(*s));
    s->PushFrame(u"StorageFrame");  // the largest page
    EXPECT_TRUE(inside(*s));
    s->HideForm();
    windows->OpenSharedContent();
    ASSERT_NE(windows->SharedContentForm(), nullptr);
    EXPECT_TRUE(inside(*windows->SharedContentForm()));
    windows->SharedContentForm()->HideForm();
    transfers.HideForm();
    transfers.set_position(corner.x(), corner.y());
    windows->CopyToLocation(utf8_to_wide(src.string()), utf8_to_wide(dst.string()));
    EXPECT_TRUE(inside(transfers));
    for (int turns = 0; turns < 200000 && !transfers.Processes.empty(); ++turns) core::dispatcher().wait_for_work(20);
    stdfs::remove(dst / "a.bin");
  }
}

}  // namespace
}  // namespace nelvo::suite

namespace nelvo::suite {
namespace {

// The shared-content panel in the program: a contact's link slides in the
// contact's details (its text panel open over a text), a group's link the
// group's; a contact's offer of a file waits in the transfer window until
// Accept opens the destination chooser with the locations one may pick,
// and Receive into a folder asks the contact for the first bytes. Offers
// that name a path, or come from someone not accepted, are dropped.
TEST_F(SuiteTest, TheSharedContentPanelShowsDetailsAndReceivesAnOfferIntoAChosenFolder) {
  OwnHub own_hub;
  overlay::tkzar& hub = own_hub.hub;
  windows = std::make_unique<SuiteWindows>();
  windows->Show();
  auto& login = windows->LoginForm();
  register_as(u"ann");
  ASSERT_EQ(uid::g_uid->state, uid::TUIDState::signed_in);
  login.HideForm();
  uid::tuid& store = *uid::g_uid;
  const WideString own = core::tos().machine_id(0);
  const struct {
    const char16_t *id, *type, *uri;
    bool online;
  } rows[] = {{own.c_str(), u"Lin", u"kzar://own/", true},
              {u"PEER0001", u"Win", u"kzar://peer-off/", false},
              {u"PEER0002", u"Lin", u"kzar://peer-on/", true},
              {u"FTP00001", u"FTP", u"ftp://files.example/", false}};
  for (int n = 0; n < 4; ++n) {
    store.set_location_value_at(n, "location_id", WideString(rows[n].id));
    store.set_location_value_at(n, "location_type", WideString(rows[n].type));
    store.set_location_value_at(n, "uri", WideString(rows[n].uri));
    store.set_location_value_at(n, "alias", WideString(rows[n].uri));
    store.set_location_value_at(n, "online", rows[n].online);
  }
  store.add_contact(u"BOB00002", u"Bob", true, 2, u"Out until five");
  store.add_contact(u"CAT00003", u"Cat", true, 0, {});
  {
    auto lock = store.lock();
    store.table_at(store.table_index("group"))
        ->append({{"group_id", WideString(u"@fam")}, {"name", WideString(u"Family")}});
  }

  windows->OpenSharedContent();
  auto& panel = *windows->SharedContentForm();
  auto& c = *progress::g_shared_content;
  ASSERT_EQ(c.ContactLinks.size(), 2u);
  ui::T2DContactLink* family = nullptr;
  for (auto* l : c.GroupLinks)
    if (l->Uid == u"@fam") family = l;
  ASSERT_NE(family, nullptr);
  EXPECT_FALSE(windows->SlideArea->visible());
  ui::T2DContactLink* bob = c.ContactLinks[0]->Uid == u"BOB00002" ? c.ContactLinks[0] : c.ContactLinks[1];
  gt::click(panel, *bob);
  EXPECT_TRUE(windows->SlideArea->visible());
  EXPECT_TRUE(windows->ContactDetails->visible());
  EXPECT_FALSE(windows->GroupDetails->visible());
  EXPECT_EQ(c.Contact.AliasLabel->GetPlainText(), u"Bob");
  EXPECT_EQ(c.Contact.PinLabel->GetPlainText(), u"PIN: BOB00002");
  EXPECT_EQ(c.Contact.TextPanel->height(), c.Contact.ExpandedHeight);
  EXPECT_GE(c.Contact.BelowText->y(), c.Contact.TextPanel->y() + c.Contact.TextPanel->height() + 8);
  ui::TYOXCheckBox* family_box = nullptr;
  for (auto& box : c.GroupChecks)
    if (box->KeyText == u"@fam") family_box = box.get();
  ASSERT_NE(family_box, nullptr);
  EXPECT_FALSE(family_box->Checked);
  // Ticking the family box and saving puts Bob in the group.
  family_box->SetChecked(true);
  c.GroupCheckChanged();
  ASSERT_TRUE(windows->SaveGroupsButton->enabled());
  gt::click(panel, *windows->SaveGroupsButton);
  EXPECT_TRUE(store.is_contact_in_group(u"@fam", u"BOB00002"));
  gt::click(panel, *family);
  EXPECT_TRUE(windows->GroupDetails->visible());
  EXPECT_FALSE(windows->ContactDetails->visible());
  EXPECT_EQ(c.Group.NameField->GetText(), u"Family");
  EXPECT_EQ(c.Group.NameField->KeyText, u"@fam");
  EXPECT_TRUE(c.Group.MemberPart->visible());
  // Back to Bob: nothing of the group's pane stays over his details, the
  // name field's real line edit neither.
  QLineEdit* group_name = c.Group.NameField->Edit->line_edit();
  (void)gt::render_to_image(panel);
  ASSERT_TRUE(group_name->isVisible());
  gt::click(panel, *bob);
  EXPECT_TRUE(windows->ContactDetails->visible());
  EXPECT_FALSE(group_name->isVisible());
  (void)gt::render_to_image(panel);
  EXPECT_FALSE(group_name->isVisible());
  gt::click(panel, *family);
  (void)gt::render_to_image(panel);
  EXPECT_TRUE(group_name->isVisible());

  // Offers reach the program through the text protocol.
  const ByteString me = wide_to_utf8(store.alias);
  auto head = [&](const char* id, const char* from) {
    return ByteString(id) + "|0|0|0|0|" + from + "|0|0|0|0|" + me;
  };
  auto& transfers = windows->TransferWindow();
  auto& protocol = hub.protocol();
  protocol.dispatch("CAT00003", "share|" + head("0000000000000000000000000000000C", "CAT00003") +
                                    "|request|5000|song.ogg");
  EXPECT_TRUE(transfers.Processes.empty());
  // A name that is a path: refused before anything is made (no operation,
  // no tile), answered "cancel", and nothing is written.
  store.clear_sent_to_contacts();
  protocol.dispatch("BOB00002", "share|" + head("0000000000000000000000000000000B", "BOB00002") +
                                    "|request|5000|../../.profile");
  EXPECT_TRUE(transfers.Processes.empty());
  EXPECT_TRUE(transfers.Tiles.empty());
  const auto answered = store.sent_to_contacts();
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].first, "BOB00002");
  EXPECT_EQ(answered[0].second, "share|0000000000000000000000000000000B|0|0|0|0|" + me + "|0|0|0|0|BOB00002|cancel|true");
  EXPECT_FALSE(stdfs::exists(m_root.path() / "home" / ".profile"));
  const ByteString offer = head("0000000000000000000000000000000A", "BOB00002");
  protocol.dispatch("BOB00002", "share|" + offer + "|request|5000|movie.mkv");
  ASSERT_EQ(transfers.Processes.size(), 1u);
  fs::TFileProcess* p = transfers.Processes[0];
  EXPECT_EQ(p->Operation(), fs::TYOXProcessType::ptReceive);
  progress::TVisualProcess* tile = transfers.Tiles[0];
  ASSERT_TRUE(tile->AcceptButton->visible());
  EXPECT_TRUE(tile->CancelChoiceButton->visible());

  gt::click(transfers, *tile->AcceptButton);
  ASSERT_NE(windows->ChooserForm(), nullptr);
  EXPECT_TRUE(windows->ChooserForm()->visible());
  EXPECT_FALSE(transfers.visible());
  std::vector<WideString> shown;
  for (auto* l : c.ChooserLinks)
    if (l->visible()) shown.push_back(l->KeyText);
  EXPECT_EQ(shown, (std::vector<WideString>{u"kzar://peer-on/", u"ftp://files.example/"}));
  EXPECT_EQ(c.Chooser->ListPanel->height(), 8 + 2 * 20 + 24);
  // A folder that is not there is refused and the chooser stays.
  type(windows->ChooserFolder, utf8_to_wide((m_root.path() / "none").string()));
  gt::click(*windows->ChooserForm(), *windows->ChooserReceiveButton);
  EXPECT_EQ(dialogs.shown.back(), "error:Choose a folder that exists.");
  EXPECT_TRUE(windows->ChooserForm()->visible());
  const stdfs::path in = m_root.path() / "In";
  stdfs::create_directories(in);
  type(windows->ChooserFolder, utf8_to_wide(in.string()));
  store.clear_sent_to_contacts();
  gt::click(*windows->ChooserForm(), *windows->ChooserReceiveButton);
  EXPECT_FALSE(windows->ChooserForm()->visible());
  EXPECT_TRUE(transfers.visible());
  EXPECT_EQ(p->Shared().destination_root, utf8_to_wide(in.string()) + u"/");
  EXPECT_FALSE(tile->AcceptButton->visible());
  const auto sent = store.sent_to_contacts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "BOB00002");
  EXPECT_EQ(sent[0].second, "share|" + p->Session->AsText() + "|read|0|32000");

  // Bob takes the offer back: the receive ends.
  protocol.dispatch("BOB00002", "share|" + offer + "|cancel|true");
  for (int turns = 0; turns < 200000 && !transfers.Processes.empty(); ++turns) core::dispatcher().wait_for_work(20);
  EXPECT_TRUE(transfers.Processes.empty());
}

// The share steps wait for a contact only so long and for so many offers,
// on the driven clock: a contact that stops sending, or stops asking, ends
// the item with an error after a minute; offers past 32 waiting are
// answered "cancel" and shown nowhere.
TEST_F(SuiteTest, ASilentContactEndsAShareAfterAMinuteAndOffersWaitOnlyThirtyTwo) {
  OwnHub own_hub;
  overlay::tkzar& hub = own_hub.hub;
  windows = std::make_unique<SuiteWindows>();
  windows->Show();
  auto& login = windows->LoginForm();
  register_as(u"ann");
  ASSERT_EQ(uid::g_uid->state, uid::TUIDState::signed_in);
  login.HideForm();
  uid::tuid& store = *uid::g_uid;
  store.add_contact(u"BOB00002", u"BOB00002", true, 2, {});
  const ByteString me = wide_to_utf8(store.alias);
  auto& transfers = windows->TransferWindow();
  auto& protocol = hub.protocol();
  auto from_bob = [&](const ByteString& id, const ByteString& verb) {
    protocol.dispatch("BOB00002", "share|" + id + "|0|0|0|0|BOB00002|0|0|0|0|" + me + "|" + verb);
  };
  auto until = [&](const std::function<bool()>& done) {
    for (int turns = 0; turns < 200000 && !done(); ++turns) core::dispatcher().wait_for_work(20);
    return done();
  };
  auto error_of = [&](std::size_t i) {
    return transfers.Tiles[i]->State == progress::TVisualProcess::TileState::error_waits
               ? transfers.Tiles[i]->TimeValue->GetPlainText()
               : WideString();
  };

  // 33 offers: 32 wait for Ann, the last is refused.
  store.clear_sent_to_contacts();
  for (int i = 0; i < 33; ++i) from_bob("0000000000000000000000000000" + std::to_string(1000 + i), "request|10|f.bin");
  EXPECT_EQ(transfers.Processes.size(), 32u);
  const auto refused = store.sent_to_contacts();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].second, "share|00000000000000000000000000001032|0|0|0|0|" + me + "|0|0|0|0|BOB00002|cancel|true");
  while (!transfers.Processes.empty()) {
    transfers.Processes.back()->Cancel();
    const std::size_t left = transfers.Processes.size() - 1;
    ASSERT_TRUE(until([&] { return transfers.Processes.size() == left; }));
  }

  // Bob stops sending after Ann accepted.
  const stdfs::path in = m_root.path() / "In";
  stdfs::create_directories(in);
  from_bob("0000000000000000000000000000A001", "request|100000|quiet.bin");
  ASSERT_EQ(transfers.Processes.size(), 1u);
  progress::TDestinationChooser& chooser = windows->Destination();
  progress::g_shared_content->AcceptClick(transfers, *transfers.Tiles[0]->AcceptButton);
  chooser.Folder = utf8_to_wide(in.string());
  chooser.Confirmed = true;
  chooser.OnComplete();
  clock.advance(59'000);
  EXPECT_EQ(error_of(0), u"");
  clock.advance(2'000);
  ASSERT_TRUE(until([&] { return !error_of(0).empty(); }));
  // "The contact stopped sending the file", fitted to the tile.
  EXPECT_TRUE(error_of(0).starts_with(u"The contact") && error_of(0).ends_with(u"the file")) << wide_to_utf8(error_of(0));
  EXPECT_TRUE(stdfs::is_empty(in));
  gt::click(transfers, *transfers.Tiles[0]->SkipButton);
  ASSERT_TRUE(until([&] { return transfers.Processes.empty(); }));

  // Ann shares a file; Bob asks once, then no more.
  const stdfs::path gift = m_root.path() / "gift.bin";
  nelvo::testing::write_file_bytes(gift, std::string(70'000, 'g'));
  store.clear_sent_to_contacts();
  windows->OpenSharedContent();
  windows->QueueFilesToSend({utf8_to_wide(gift.string())});
  auto& c = *progress::g_shared_content;
  ASSERT_FALSE(c.ContactLinks.empty());
  gt::click(*windows->SharedContentForm(), *c.ContactLinks[0]->SelectBox);
  gt::click(*windows->SharedContentForm(), *windows->SendFilesButton);
  // Sent: nothing is queued, no box shows, and Send waits for new files.
  EXPECT_FALSE(c.ContactLinks[0]->SelectBox->visible());
  EXPECT_FALSE(windows->SendFilesButton->enabled());
  ByteString offer;
  ASSERT_TRUE(until([&] {
    clock.advance(100);
    for (const auto& [to, text] : store.sent_to_contacts())
      if (to == "BOB00002" && text.ends_with("|request|70000|gift.bin")) offer = text;
    return !offer.empty();
  }));
  const ByteString id = offer.substr(6, 32);
  from_bob(id, "read|0|32000");
  const auto answered = store.sent_to_contacts().back().second;
  EXPECT_TRUE(answered.starts_with("share|" + id + "|0|0|0|0|" + me + "|0|0|0|0|BOB00002|write|0|32000|70000|"));
  EXPECT_EQ(core::base64_decode(answered.substr(answered.rfind('|') + 1)), std::string(32'000, 'g'));
  clock.advance(61'000);
  ASSERT_TRUE(until([&] { return !transfers.Tiles.empty() && !error_of(0).empty(); }));
  EXPECT_TRUE(error_of(0).starts_with(u"The contact") && error_of(0).ends_with(u"the file")) << wide_to_utf8(error_of(0));
  // The transfer window that came up over the panel goes: the panel's
  // controls come back as the program last left them, so Send still waits.
  gt::click(transfers, *transfers.Tiles[0]->SkipButton);
  ASSERT_TRUE(until([&] { return transfers.Processes.empty() && !transfers.visible(); }));
  EXPECT_TRUE(windows->SendFilesButton->visible());
  EXPECT_FALSE(windows->SendFilesButton->enabled());
}

}  // namespace
}  // namespace nelvo::suite

namespace nelvo::suite {
namespace {

// BitTorrent from the program, against Debian's programs on loopback:
// transmission-daemon seeds on 127.0.0.2 a file whose torrent
// transmission-create made, opentracker on 127.0.0.1 tells where. A magnet
// link with only the hash and the tracker, typed into the torrents window,
// fetches the torrent's details from the seed and downloads its bytes,
// and the status line follows; a torrent file opened from the program
// shows its name and size; a link or a file that is no torrent says why.
TEST_F(SuiteTest, AMagnetLinkAndATorrentFileOpenFromTheProgramWithTheirStatusLines) {
  namespace t = nelvo::testing;
  const stdfs::path dir = m_root.path() / "swarm";
  stdfs::create_directories(dir / "seed");
  stdfs::create_directories(dir / "other");
  std::string content(300 * 1024 + 123, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919 + i / 251) & 0xFF);
  std::ofstream(dir / "seed" / "song.bin", std::ios::binary) << content;
  std::ofstream(dir / "other" / "film.bin", std::ios::binary) << std::string(200000, 'f');
  const std::uint16_t tracker_port = t::free_port();
  const std::string announce = "http://127.0.0.1:" + std::to_string(tracker_port) + "/announce";
  t::run_checked({"transmission-create", "-o", (dir / "song.torrent").string(), "-t", announce, "-s", "64",
                  (dir / "seed" / "song.bin").string()});
  t::run_checked({"transmission-create", "-o", (dir / "film.torrent").string(), "-t", announce,
                  (dir / "other" / "film.bin").string()});
  bt::TTorrentParser song;
  ASSERT_TRUE(song.LoadFile((dir / "song.torrent").string()));
  auto tracker = t::start_opentracker(dir, tracker_port, song.info_hash);
  t::TransmissionSeed seed(dir, dir / "seed");
  seed.start(dir / "song.torrent");
  t::LoopbackEngine loopback;

  windows = std::make_unique<SuiteWindows>();
  windows->Show();
  windows->LoginForm().HideForm();
  gt::click(windows->MainForm(), *windows->TorrentsButton);
  ASSERT_NE(windows->TorrentsForm(), nullptr);
  auto& w = *windows->TorrentsForm();
  EXPECT_TRUE(w.visible());
  EXPECT_EQ(windows->TorrentList->text(), u"No torrents");

  type(windows->MagnetField, u"magnet:?xt=urn:btih:nothex");
  gt::click(w, *windows->MagnetButton);
  ASSERT_FALSE(dialogs.shown.empty());
  EXPECT_EQ(dialogs.shown.back().rfind("error:", 0), 0u) << dialogs.shown.back();
  const std::string hex = t::hex_lower(song.info_hash);
  type(windows->MagnetField, utf8_to_wide("magnet:?xt=urn:btih:" + hex + "&tr=http%3A%2F%2F127.0.0.1%3A" +
                                          std::to_string(tracker_port) + "%2Fannounce"));
  gt::click(w, *windows->MagnetButton);
  const auto asked = std::chrono::steady_clock::now();
  auto row_of = [&](const ByteString& hash) -> const SuiteWindows::TorrentRow* {
    for (const auto& r : windows->TorrentRows())
      if (r.info_hash == hash) return &r;
    return nullptr;
  };
  ASSERT_TRUE(t::pump_until(
      [&] {
        windows->Refresh();  // the main window's tick
        const auto* r = row_of(song.info_hash);
        return r != nullptr && r->state == static_cast<int>(bt::TransferState::complete);
      },
      120))
      << wide_to_utf8(windows->TorrentsText());
  std::cout << "[          ] the magnet download took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
            << " ms\n";
  const auto* r = row_of(song.info_hash);
  EXPECT_EQ(r->total, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(r->downloaded, r->total);
  EXPECT_EQ(t::sha256(r->location), t::sha256(dir / "seed" / "song.bin"));
  EXPECT_NE(windows->TorrentList->text().find(u"<b>song.bin</b>: Complete, " +
                                                utf8_to_wide(std::to_string(content.size())) + u" of " +
                                                utf8_to_wide(std::to_string(content.size())) + u" bytes"),
            WideString::npos)
      << wide_to_utf8(windows->TorrentList->text());

  // A torrent file: its transfer shows at once with its name and size,
  // waiting for peers.
  bt::TTorrentParser film;
  ASSERT_TRUE(film.LoadFile((dir / "film.torrent").string()));
  windows->OpenTorrentFile(utf8_to_wide((dir / "film.torrent").string()));
  ASSERT_TRUE(t::pump_until(
      [&] {
        windows->Refresh();
        return row_of(film.info_hash) != nullptr;
      },
      30));
  EXPECT_EQ(row_of(film.info_hash)->name, u"film.bin");
  EXPECT_EQ(row_of(film.info_hash)->total, 200000);
  EXPECT_NE(row_of(film.info_hash)->state, static_cast<int>(bt::TransferState::complete));

  // Neither a missing file nor one that is no torrent starts anything.
  const std::size_t before = dialogs.shown.size();
  windows->OpenTorrentFile(utf8_to_wide((dir / "none.torrent").string()));
  EXPECT_EQ(dialogs.shown.back(), "error:Choose a torrent file that exists.");
  std::ofstream(dir / "bad.torrent") << "not bencoded";
  windows->OpenTorrentFile(utf8_to_wide((dir / "bad.torrent").string()));
  ASSERT_TRUE(t::pump_until([&] { return dialogs.shown.size() == before + 2; }, 30));
  EXPECT_EQ(dialogs.shown.back().rfind("error:", 0), 0u);
  EXPECT_EQ(windows->TorrentRows().size(), 2u);
  // As the process object does at its end.
  bt::ttorrent::wait_for_creators();
  windows.reset();
}

}  // namespace
}  // namespace nelvo::suite

namespace nelvo::suite {
namespace {

// The download operation from the program, against pyftpdlib on loopback
// with explicit TLS under the test's own CA: a file enciphered from the
// program is put on the FTP location; a click on the location's link in
// the shared-content panel opens the download window, and the download
// brings the file back deciphered into the program's cache, through the
// profile's registries. A file that is not there says so.
TEST_F(SuiteTest, AStoredFileDownloadsFromAnFtpLocationDeciphered) {
  namespace t = nelvo::testing;
  const std::string password = "s3cret-Pa55";
  stdfs::create_directories(m_root.path() / "ca");
  t::TestCa ca(m_root.path() / "ca");
  const auto cert = ca.issue("ftp", {"127.0.0.1"});
  {
    auto machine = platform::RegistryStore::open(platform::Hive::local_machine);
    ASSERT_TRUE(machine);
    ASSERT_TRUE(machine->set_value(u"Software\\Nelvo\\Setup", u"ExtraCAFile",
                                   platform::RegValue::of_string(utf8_to_wide(ca.root_cert().string()))));
  }
  const stdfs::path served = m_root.path() / "served", box = m_root.path() / "box";
  stdfs::create_directories(served);
  stdfs::create_directories(box);
  t::FtpServer server(served, password, cert.cert, cert.key);

  windows = std::make_unique<SuiteWindows>();
  windows->Show();
  auto& login = windows->LoginForm();
  register_as(u"ann");
  ASSERT_EQ(uid::g_uid->state, uid::TUIDState::signed_in);
  login.HideForm();

  const std::string content = "the minutes of the meeting\n" + std::string(90000, 'm');
  std::ofstream(box / "minutes.txt", std::ios::binary) << content;
  auto& transfers = windows->TransferWindow();
  auto finish = [&] {
    for (int turns = 0; turns < 200000 && !transfers.Processes.empty(); ++turns) core::dispatcher().wait_for_work(20);
    return transfers.Processes.empty();
  };
  windows->EncryptFile(utf8_to_wide((box / "minutes.txt").string()));
  ASSERT_TRUE(finish());
  stdfs::path stored;
  for (const auto& e : stdfs::directory_iterator(box)) stored = e.path();
  ASSERT_NE(stored.filename(), "minutes.txt");
  stdfs::rename(stored, served / stored.filename());

  uid::tuid& store = *uid::g_uid;
  const int row = store.location_count();
  store.set_location_value_at(row, "location_id", WideString(u"FTP00001"));
  store.set_location_value_at(row, "location_type", WideString(u"FTP"));
  store.set_location_value_at(row, "uri", WideString(u"ftp://127.0.0.1"));
  store.set_location_value_at(row, "alias", WideString(u"Office files"));
  store.set_location_value_at(row, "port", std::int64_t{server.port()});
  store.set_location_value_at(row, "username", WideString(u"alice"));
  store.set_location_value_at(row, "password", utf8_to_wide(password));
  fs::g_fs->location_adapters_refresh();

  windows->OpenSharedContent();
  auto& c = *progress::g_shared_content;
  ui::T2DLink* office = nullptr;
  for (auto* l : c.LocationLinks)
    if (l->KeyText == u"ftp://127.0.0.1" && l->visible()) office = l;
  ASSERT_NE(office, nullptr);
  ASSERT_NE(office->SourceAdapter, nullptr);
  c.LocationLinkClick(*office);  // the link's click
  ASSERT_NE(windows->DownloadForm(), nullptr);
  EXPECT_TRUE(windows->DownloadForm()->visible());
  EXPECT_EQ(windows->DownloadSource->text(), u"From <b>ftp://127.0.0.1</b>");

  type(windows->DownloadPath, u"/none.kz");
  gt::click(*windows->DownloadForm(), *windows->DownloadButton);
  ASSERT_FALSE(dialogs.shown.empty());
  EXPECT_EQ(dialogs.shown.back().rfind("error:The file is not on the location.", 0), 0u) << dialogs.shown.back();
  EXPECT_TRUE(transfers.Processes.empty());

  type(windows->DownloadPath, utf8_to_wide("/" + stored.filename().string()));
  gt::click(*windows->DownloadForm(), *windows->DownloadButton);
  ASSERT_EQ(transfers.Processes.size(), 1u) << dialogs.shown.back();
  ASSERT_TRUE(finish());
  ASSERT_FALSE(windows->LastDownload().empty());
  const stdfs::path ready = wide_to_utf8(windows->LastDownload());
  // In the program's cache, under the cache's name with the file's own type.
  EXPECT_EQ(ready.extension(), ".txt");
  std::ifstream in(ready, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == content);
  EXPECT_NE(windows->DownloadResult->text().find(utf8_to_wide(ready.filename().string())), WideString::npos);
  for (const auto& m : dialogs.shown) EXPECT_EQ(m.find(password), std::string::npos) << m;
}

}  // namespace
}  // namespace nelvo::suite

namespace nelvo::suite {
namespace {

// A contact's nickname comes with its status and is shown wherever the
// program names the contact: the main window, the contacts window's list
// and conversation, the shared-content panel's list and details. A name
// shows as it is written, markup and "&" too; a contact with no nickname
// of its own (none, or the default "Anonymous") shows by its PIN, and a
// name the store cannot hold changes nothing.
TEST_F(SuiteTest, AContactsNicknameShowsWhereverTheProgramNamesTheContact) {
  OwnHub own_hub;
  overlay::tkzar& hub = own_hub.hub;
  windows = std::make_unique<SuiteWindows>();
  windows->Show();
  auto& login = windows->LoginForm();
  register_as(u"boris");
  ASSERT_EQ(uid::g_uid->state, uid::TUIDState::signed_in);
  login.HideForm();
  uid::tuid& store = *uid::g_uid;
  const WideString anna = u"2b3c4d5e";
  // As an accepted request leaves the row: named by the PIN.
  store.add_contact(anna, anna, true, 2, {});
  auto& protocol = hub.protocol();
  const ByteString head = "0000000000000000000000000000000A|0|0|0|0|2b3c4d5e|0|0|0|0|" + wide_to_utf8(store.alias);
  protocol.dispatch("2b3c4d5e", "instant_pm|" + head + "|M1|hello");
  auto status = [&](const WideString& nick) {
    protocol.dispatch("2b3c4d5e", "status|" + head + "|Online||" + wide_to_utf8(nick) + "|reading|LOC0000000000001");
  };
  auto& shared = *progress::g_shared_content;
  auto qt = [](const WideString& text) { return QString::fromStdU16String(text); };
  // A link's caption as it is painted.
  auto caption = [](const platform::gui::Label& label) {
    return platform::gui::Label::strip_accelerators(QString::fromStdU16String(label.text()));
  };

  const WideString too_long(33, u'x');
  const struct {
    WideString nick, shown;
  } cases[] = {
      {u"Анна Каренина", u"Анна Каренина"},
      {u"Tom & <b>Jerry</b>", u"Tom & <b>Jerry</b>"},
      {too_long, u"Tom & <b>Jerry</b>"},      // does not fit the store: the last name stays
      {u"Ann\u0007", u"Tom & <b>Jerry</b>"},  // a control character: the same
      {u"Anonymous", anna},                   // the default: no name of her own
      {u"Анна", u"Анна"},
      {u"", anna},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(wide_to_utf8(c.nick));
    status(c.nick);
    windows->Refresh();
    EXPECT_EQ(windows->ContactsLabel->GetPlainText(), u"Contacts: " + c.shown + u" Online");

    windows->OpenContacts();
    auto& contacts = *windows->ContactsForm();
    ASSERT_EQ(windows->ContactLinks.size(), 1u);
    EXPECT_EQ(caption(*windows->ContactLinks[0]->CaptionLabel), qt(c.shown + u" \u00b7 Online"));
    gt::click(contacts, *windows->ContactLinks[0]);
    EXPECT_EQ(windows->Chosen, anna);
    EXPECT_EQ(windows->ChosenLabel->GetPlainText(), u"With " + c.shown);
    EXPECT_EQ(windows->Conversation->GetPlainText(), c.shown + u": hello");
    contacts.HideForm();

    // The panel's list fits the name to its column.
    windows->OpenSharedContent();
    auto& panel = *windows->SharedContentForm();
    ASSERT_EQ(shared.ContactLinks.size(), 1u);
    WideString fitted;
    shared.FitText(c.shown, 88, fitted);
    EXPECT_EQ(shared.ContactLinks[0]->GetText(), fitted);
    gt::click(panel, *shared.ContactLinks[0]);
    EXPECT_EQ(shared.Contact.AliasLabel->GetPlainText(), c.shown);
    EXPECT_EQ(shared.Contact.PinLabel->GetPlainText(), u"PIN: " + anna);
    panel.HideForm();
  }
  // A stranger's nickname names nobody.
  protocol.dispatch("6f7g8h9i", "status|0000000000000000000000000000000C|0|0|0|0|6f7g8h9i|0|0|0|0|" +
                                    wide_to_utf8(store.alias) + "|Online||Eve|x|LOC0000000000002");
  EXPECT_FALSE(store.contact_exists(u"6f7g8h9i"));
  EXPECT_TRUE(dialogs.shown.empty());
}

// "instant_sync" resends a message its sender holds unread. From a
// stranger it is neither answered, kept nor counted,
// and what a stranger left in an older profile is not counted either: the
// main window counts only messages the conversation can show. A contact's
// resent message is kept and counted as before.
TEST_F(SuiteTest, AStrangersMessagesAreNeitherKeptNorCounted) {
  OwnHub own_hub;
  overlay::tkzar& hub = own_hub.hub;
  windows = std::make_unique<SuiteWindows>();
  windows->Show();
  auto& login = windows->LoginForm();
  register_as(u"boris");
  ASSERT_EQ(uid::g_uid->state, uid::TUIDState::signed_in);
  login.HideForm();
  uid::tuid& store = *uid::g_uid;
  const ByteString me = wide_to_utf8(store.alias);
  store.add_contact(u"2b3c4d5e", u"2b3c4d5e", true, 2, {});
  // An older profile's row from a stranger.
  store.add_message(0, u"6f7g8h9i", "OLD", 0, 0, u"kept before", store.alias);
  auto& protocol = hub.protocol();
  auto sync = [&](const ByteString& from, const ByteString& id) {
    protocol.dispatch(from, "instant_sync|0000000000000000000000000000000" + from.substr(0, 1) + "|0|0|0|0|" + from +
                                "|0|0|0|0|" + me + "|" + id + "|1767225600|hi from " + from);
  };
  auto rows = [&] {
    const int index = store.table_index("message");
    auto guard = store.lock();
    return store.table_at(index)->record_count();
  };
  auto receipts = [&] {
    std::vector<ByteString> out;
    for (const auto& [to, text] : store.sent_to_contacts())
      if (text.starts_with("instant_read|")) out.push_back(to + ":" + text.substr(text.rfind('|') + 1));
    return out;
  };
  store.clear_sent_to_contacts();

  sync("6f7g8h9i", "S1");
  sync("6f7g8h9i", "S2");
  windows->Refresh();
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(windows->UnreadMessages(), 0);
  EXPECT_EQ(windows->MessagesLabel->GetPlainText(), u"Unread messages: 0");
  EXPECT_EQ(receipts(), std::vector<ByteString>{});

  sync("2b3c4d5e", "C1");
  windows->Refresh();
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(windows->UnreadMessages(), 1);
  EXPECT_EQ(receipts().back(), "2b3c4d5e:C1");
  // Read in the conversation, it is counted no more.
  windows->OpenContacts();
  ASSERT_EQ(windows->ContactLinks.size(), 1u);
  gt::click(*windows->ContactsForm(), *windows->ContactLinks[0]);
  EXPECT_EQ(windows->UnreadMessages(), 0);
}

// Someone who asked to be the user's contact is no contact on line until
// the user accepts: the main window and the contacts window show the
// request, not a presence, and neither the asker's status, its nickname
// nor its message is kept. Accepted from the contacts window, its next
// status shows.
TEST_F(SuiteTest, AnAskerShowsAsAskingUntilAccepted) {
  OwnHub own_hub;
  overlay::tkzar& hub = own_hub.hub;
  windows = std::make_unique<SuiteWindows>();
  windows->Show();
  auto& login = windows->LoginForm();
  register_as(u"boris");
  ASSERT_EQ(uid::g_uid->state, uid::TUIDState::signed_in);
  login.HideForm();
  uid::tuid& store = *uid::g_uid;
  const WideString asker = u"8r0y5n2m";
  auto& protocol = hub.protocol();
  const ByteString head = "0000000000000000000000000000000A|0|0|0|0|8r0y5n2m|0|0|0|0|" + wide_to_utf8(store.alias);
  auto caption = [](const platform::gui::Label& label) {
    return platform::gui::Label::strip_accelerators(QString::fromStdU16String(label.text()));
  };
  protocol.dispatch("8r0y5n2m", "request|" + head);
  protocol.dispatch("8r0y5n2m", "status|" + head + "|Online||Stranger|Buy now|LOC0000000000001");
  protocol.dispatch("8r0y5n2m", "instant_pm|" + head + "|M1|hello");
  ASSERT_TRUE(store.contact_exists(asker));
  windows->Refresh();
  EXPECT_EQ(windows->ContactsLabel->GetPlainText(), u"Contacts: 8r0y5n2m asks to be your contact");
  EXPECT_EQ(windows->UnreadMessages(), 0);
  windows->OpenContacts();
  auto& contacts = *windows->ContactsForm();
  ASSERT_EQ(windows->ContactLinks.size(), 1u);
  EXPECT_EQ(caption(*windows->ContactLinks[0]->CaptionLabel), QString("8r0y5n2m asks to be your contact"));

  gt::click(contacts, *windows->ContactLinks[0]);
  ASSERT_TRUE(windows->AcceptButton->enabled());
  gt::click(contacts, *windows->AcceptButton);
  EXPECT_EQ(uid::variant_to_int(store.contact_value(asker, "auth")), 2);
  protocol.dispatch("8r0y5n2m", "status|" + head + "|Away||Sam|back soon|LOC0000000000001");
  windows->Refresh();
  EXPECT_EQ(windows->ContactsLabel->GetPlainText(), u"Contacts: Sam Away");
  EXPECT_EQ(caption(*windows->ContactLinks[0]->CaptionLabel), QString::fromStdU16String(u"Sam \u00b7 Away"));
  // The contact steps hold sessions of the hub's protocol: the windows go first.
  windows.reset();
}

// A contact's status message, as its status brings it, shows in the
// contact's details in the shared-content panel as it is written (markup
// too), the text panel open over it; taken away, the panel closes.
TEST_F(SuiteTest, AContactsStatusMessageShowsInItsDetails) {
  OwnHub own_hub;
  overlay::tkzar& hub = own_hub.hub;
  windows = std::make_unique<SuiteWindows>();
  windows->Show();
  auto& login = windows->LoginForm();
  register_as(u"boris");
  ASSERT_EQ(uid::g_uid->state, uid::TUIDState::signed_in);
  login.HideForm();
  uid::tuid& store = *uid::g_uid;
  store.add_contact(u"2b3c4d5e", u"2b3c4d5e", true, 2, {});
  auto& protocol = hub.protocol();
  const ByteString head = "0000000000000000000000000000000A|0|0|0|0|2b3c4d5e|0|0|0|0|" + wide_to_utf8(store.alias);
  auto status = [&](const ByteString& text) {
    protocol.dispatch("2b3c4d5e", "status|" + head + "|Online||Anna|" + text + "|LOC0000000000001");
  };
  auto& c = *progress::g_shared_content;
  status("Out <b>until</b> five & back");
  windows->OpenSharedContent();
  auto& panel = *windows->SharedContentForm();
  ASSERT_EQ(c.ContactLinks.size(), 1u);
  gt::click(panel, *c.ContactLinks[0]);
  EXPECT_TRUE(windows->ContactDetails->visible());
  EXPECT_EQ(c.Contact.TextLabel->GetPlainText(), u"Out <b>until</b> five & back");
  EXPECT_EQ(c.Contact.TextPanel->height(), c.Contact.ExpandedHeight);
  (void)gt::render_to_image(panel);

  status("");
  gt::click(panel, *c.ContactLinks[0]);
  EXPECT_EQ(c.Contact.TextLabel->GetPlainText(), u"");
  EXPECT_EQ(c.Contact.TextPanel->height(), c.Contact.CollapsedHeight);
  panel.HideForm();
}

}  // namespace
}  // namespace nelvo::suite
