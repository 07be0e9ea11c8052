/*
 * Builds the suite's main, login and transfer windows up front, makes the others when they are
 * first opened, and keeps what they show in step with the profile store and the network. User
 * actions go out through the step objects, which exist only if the store does, or as file
 * operations into the transfer window. Results come back through Refresh, which a timer and the
 * store's and network's callbacks run: it compares the store's state with the last one seen,
 * switches the login window's page on a change and rewrites the labels and buttons. Several
 * windows are also published as raw pointers in globals of other modules, so the destructor
 * withdraws those and the callbacks before it frees the windows. The two bind functions serve the
 * sandbox and run around the runtime's startup, one before it and one after.
 */
#include "suite.h"

#include <QFileDialog>
#include <QHeaderView>
#include <QTreeView>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "bt/engine.h"
#include "core/suite.h"
#include "core/util.h"
#include "fs/file_view.h"
#include "fs/fs.h"
#include "platform/gui/application.h"
#include "platform/gui/screens.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "panels/contact_tile.h"
#include "overlay/kzar.h"
#include "overlay/tprotocol.h"
#include "progress/shared_content.h"
#include "runtime/host_events.h"
#include "runtime/sign_in.h"
#include "setup/program.h"
#include "share/threads.h"
#include "settings/dialogs.h"
#include "settings/frames.h"
#include "ui/focus.h"
#include "ui/kit.h"
#include "uid/uid.h"

namespace nelvo::suite {

namespace {

// The main window's client: a column of buttons under six lines of text.
constexpr int kMainWidth = 380;
// The page inside is 650 - 90 = 560 high and the tenth button row starts at 156 + 9 * 42 = 534.
// One more row would start at 576, below the page, so a new button needs a taller window or a
// shared row.
constexpr int kMainHeight = 650;
constexpr float kColumn = 20;
constexpr float kButtonWidth = 240;

// The gap between the main window and a window beside it.
constexpr int kGap = 8;

// Puts `w` beside `main`, top edges level: on the preferred side when it
// fits on the screen there, else on the other side, else as near as the
// screen allows.
void PlaceBeside(gui::Form& w, const gui::Form& main, bool right) {
  // The screen is the one that holds the main window's top left corner, so with several monitors
  // the fit is judged against that one alone.
  const QRect area = gui::Screens::current().screen_at(QPoint(main.left(), main.top())).available;
  const int on_right = main.left() + main.width() + kGap;
  const int on_left = main.left() - kGap - w.width();
  const bool right_fits = on_right + w.width() <= area.x() + area.width();
  const bool left_fits = on_left >= area.x();
  // When neither side fits, the preferred one is kept and KeepInsideScreen pulls the window back.
  // Example: on a screen from 0 to 1280 with main at 500 and 380 wide, a 420 wide window would end
  // at 888 + 420 = 1308 on the right, which is too far; on the left it starts at 500 - 8 - 420 =
  // 72, which fits, so it goes left.
  const bool use_right = right ? (right_fits || !left_fits) : (right_fits && !left_fits);
  w.set_position(use_right ? on_right : on_left, main.top());
  ui::KeepInsideScreen(w);
}

void Refuse(gui::Form* form, const WideString& message) { settings::Dialogs().Error(form, message); }

}  // namespace

platform::Ipv4 SandboxAddress() {
  auto store = platform::RegistryStore::open(platform::Hive::local_machine);
  if (!store) return kLoopback;
  const auto value = store->value(u"Software\\Nelvo\\Overlay", u"LoopbackAddress");
  // The result has two layers: the read itself can fail, or succeed with no value there. Both must
  // be ruled out before the kind is looked at.
  if (!value || !*value || (*value)->kind != platform::ValueKind::string) return kLoopback;
  const auto ip = platform::Ipv4::parse(wide_to_utf8((*value)->text));
  return ip && ip->octets[0] == 127 ? *ip : kLoopback;
}

// This only stores settings for the share threads and the torrent engine, which is why main calls
// it before the runtime's startup.
void BindNetworkToLoopback(platform::Ipv4 address) {
  // The share options start from their defaults and replace whatever was set before; the torrent
  // network below is instead read, changed and written back, so its other settings survive.
  share::ShareThreadOptions options;
  options.bind_address = address;
  share::set_share_thread_options(options);
  bt::EngineNetwork network = bt::engine_network();
  // The address is captured by value because the engine may call this long after the function has
  // returned.
  network.dht_address = [address] { return address; };
  network.dht_bootstrap = [] { return ByteString(); };
  bt::set_engine_network(network);
}

// Writes into the hub object itself, so it can work only once the hub exists; main calls it after
// startup, and without a hub it does nothing.
void BindHubToLoopback(platform::Ipv4 address) {
  if (overlay::g_kzar == nullptr) return;
  overlay::tkzar& hub = *overlay::g_kzar;
  hub.m_bind_address = address;
  // The same address is held in three forms, to bind, as raw memory and as text. They have to
  // change together.
  hub.m_local_ip = address.to_memory();
  hub.m_local_ip_text = address.text();
}

// The order of the steps matters: the main window comes first because the globals point at it, the
// login and transfer windows come before WireStore, which uses both, and the timer starts last.
SuiteWindows::SuiteWindows(ui::TNelvo2DTheme theme) : m_theme(theme) {
  ui::InitializeNelvo2D();
  // The suite's combined version (the settings' product page) comes from
  // the application table's versions, in table order.
  std::vector<WideString> versions;
  for (const auto& app : core::SuiteApplications) versions.push_back(utf8_to_wide(ByteString(app.version)));
  ui::SetSuiteVersions(std::move(versions));
  // An updater that is already registered is left in place and m_updater stays null; the
  // destructor then leaves the global alone as well.
  if (setup::Updater == nullptr) {
    m_updater = std::make_unique<setup::TNelvoUpdate>();
    setup::Updater = m_updater.get();
  }
  BuildMain();
  // The application's main window: the runtime's windows never take its
  // input away when they show.
  ui::MainWindows[0] = m_main.get();
  // The runtime's windows centre on this one, whichever application this is.
  settings::SharedMainForm = settings::PlimetMainForm = m_main.get();
  progress::SharedMainForm = progress::PlimetMainForm = m_main.get();

  m_login = std::make_unique<settings::TUIDForm>();
  m_login->SetTheme(theme);
  m_login->OnRegister = [this](const WideString& u, const WideString& p) { Register(u, p); };
  m_login->OnSignIn = [this](const WideString& u, const WideString& p) { SignIn(u, p); };
  m_login->OnUnlock = [this](const WideString& u, const WideString& p) { Unlock(u, p); };

  // The transfer window exists for the program's life: every file
  // operation that the text protocol or a host starts lands in it.
  m_transfers = std::make_unique<progress::TTransferWindow>();
  fs::TransferWindow = m_transfers.get();
  // It opens beside the main window (Show places it), not over it, and
  // never past the screen's edge wherever the main window went.
  m_transfers->Positioned = true;
  m_transfers->on_show = [](gui::Form& f) { ui::KeepInsideScreen(f); };
  // Its header holds the caption and, at the right, the window's close
  // button, as every window of the program has one.
  {
    auto* close = new ui::TYOXAdvancedButton(m_transfers.get());
    ui::SetControlParent(close, m_transfers->RightHeaderButton);
    close->set_bounds(0, 0, 20, 20);
    close->set_cursor(Qt::PointingHandCursor);
    close->SetImage(u"app_hd_window_controls_blank");
    close->SetHoverImage(u"app_hd_window_controls_red");
    close->SetHint(1, u"Close");
    // Hides the window rather than destroying it: fs::TransferWindow still points at it, so
    // operations keep landing in it while it is out of sight.
    close->OnClick = [this](gui::Object*) { m_transfers->HideForm(); };
    TransfersCloseButton = close;
  }

  // Needs m_login, whose status label and pages the store's callbacks change, and m_transfers,
  // over which the share steps are built.
  WireStore();
  WireDownloads();
  m_timer = std::make_unique<gui::Timer>();
  // The tick picks up state changes that arrive without a callback, so a label is normally about a
  // quarter of a second behind at most.
  m_timer->set_interval(250);
  m_timer->on_timer = [this](gui::Timer&) { Refresh(); };
  m_timer->set_enabled(true);
}

// Tears down in three stages: first whatever could still call into this object, then the pointers
// other modules hold to its windows, then the windows themselves, the main window after the
// others.
SuiteWindows::~SuiteWindows() {
  // The timer goes first, since its Refresh touches labels and windows that are freed below.
  m_timer.reset();
  // These callbacks belong to objects that can outlive this one, so they are taken back while the
  // windows they lead to still exist.
  if (bt::engine() != nullptr) bt::engine()->on_row_changed = nullptr;
  if (overlay::g_kzar != nullptr) runtime::unwire_host_events(overlay::g_kzar->protocol(), uid::g_uid);
  if (uid::g_uid != nullptr) {
    uid::g_uid->on_status_text = nullptr;
    uid::g_uid->on_sign_in_failed = nullptr;
  }
  // The global is cleared only if it still names this window, so one that somebody else registered
  // stays. The globals further down are treated the same way.
  if (fs::TransferWindow == m_transfers.get()) fs::TransferWindow = nullptr;
  // Ends the share steps, which were built over m_transfers, well before that window is freed, and
  // drops the shared content's pointers to the detail panes.
  UnwireShares();
  UnwireDownloads();
  // Ends the folder scanner and its notifications before the tiles they write to go away.
  StopFiles();
  if (progress::g_shared_content != nullptr) {
    auto& c = *progress::g_shared_content;
    // The panes are layouts inside m_shared, so the shared content has to let go of them before
    // that window is reset.
    c.LocationPane = {};
    c.ContactPane = {};
    c.GroupPane = {};
    // The links and check boxes sit on the panel's panes, which go with the
    // panel: the shared content forgets them now, or it would free them a
    // second time when the program ends.
    for (auto& box : c.GroupChecks) delete box.get();
    c.GroupChecks.clear();
    // The links are deleted while the panels they sit on still exist, that is, before m_shared and
    // m_chooser are reset below.
    for (auto* l : c.ChooserLinks) delete l;
    c.ChooserLinks.clear();
    for (auto* l : c.LocationLinks) delete l;
    for (auto* l : c.ContactLinks) delete l;
    for (auto* l : c.GroupLinks) delete l;
    c.LocationLinks.clear();
    c.ContactLinks.clear();
    c.GroupLinks.clear();
  }
  m_shared.reset();
  m_chooser.reset();
  m_torrents.reset();
  m_download.reset();
  // Only the list of pointers is emptied here; the tiles' frames sit in the files window, which is
  // reset next.
  FileTiles.clear();
  m_files.reset();
  // The contacts window goes before the steps that its buttons call.
  m_contacts.reset();
  m_contact_steps.reset();
  m_settings.reset();
  m_transfers.reset();
  m_login.reset();
  // Two loops are needed because the settings and the progress globals have different pointer
  // types.
  for (gui::Form** f : {&settings::SharedMainForm, &settings::PlimetMainForm}) {
    if (*f == m_main.get()) *f = nullptr;
  }
  for (ui::TNelvo2DForm** f : {&progress::SharedMainForm, &progress::PlimetMainForm}) {
    if (*f == m_main.get()) *f = nullptr;
  }
  m_main.reset();
  if (setup::Updater == m_updater.get()) setup::Updater = nullptr;
  m_updater.reset();
}

void SuiteWindows::BuildMain() {
  m_main = std::make_unique<ui::TNelvo2DForm>();
  const auto* app = core::find_suite_application(core::RunningAppId);
  const WideString title = app != nullptr ? utf8_to_wide(ByteString(app->title)) : WideString(u"<b>Nelvo</b>");
  // The title carries markup, which the styler's caption below takes as it is, while the window's
  // own caption gets it stripped: "<b>Nelvo</b>" becomes "Nelvo".
  m_main->set_caption(core::tutil::strip_tags(title));
  m_main->set_size(kMainWidth, kMainHeight);
  auto* page = new gui::Frame(m_main.get());
  page->set_parent(m_main.get());
  page->set_bounds(0, 0, kMainWidth - 60, kMainHeight - 90);
  // The lines a person reads first: dark on the white theme's light face,
  // light on the black theme's dark one.
  const std::uint32_t ink = Ink();
  UserLabel = settings::MakeText(page, kColumn, 0, 280, 20, u"", ink);
  PresenceLabel = settings::MakeText(page, kColumn, 24, 280, 20, u"", ink);
  NetworkLabel = settings::MakeText(page, kColumn, 48, 280, 20, u"", ink);
  StatusLabel = settings::MakeText(page, kColumn, 72, 280, 20, u"", ink);
  ContactsLabel = settings::MakeText(page, kColumn, 96, 280, 20, u"", ink);
  MessagesLabel = settings::MakeText(page, kColumn, 120, 280, 20, u"", ink);
  float y = 156;
  // Adds one button row and moves y down 42 for the next, so the order of the calls below is the
  // order on screen. The action is a pointer to a method and is copied into the click handler,
  // since this function's locals are gone by the time of a click.
  auto button = [&](const WideString& caption, const WideString& colour, auto action) {
    auto* b = settings::MakeButton(page, kColumn, y, kButtonWidth, caption, colour);
    b->on_click = [this, action](gui::Control&) { (this->*action)(); };
    y += 42;
    return b;
  };
  LoginButton = button(u"Profile", u"blue", &SuiteWindows::OpenLogin);
  SignOutButton = button(u"Sign out", u"blue", &SuiteWindows::SignOut);
  SettingsButton = button(u"Settings", u"green", &SuiteWindows::OpenSettings);
  CopyButton = button(u"Copy a file to a location", u"green", &SuiteWindows::AskForCopy);
  EncryptButton = button(u"Encrypt a file", u"green", &SuiteWindows::AskForEncrypt);
  DecryptButton = button(u"Decrypt a file", u"green", &SuiteWindows::AskForDecrypt);
  TransfersButton = button(u"File operations", u"green", &SuiteWindows::OpenTransfers);
  SharedButton = button(u"Shared content", u"green", &SuiteWindows::OpenSharedContent);
  ContactsButton = button(u"Contacts and messages", u"blue", &SuiteWindows::OpenContacts);
  TorrentsButton = button(u"BitTorrent", u"green", &SuiteWindows::OpenTorrents);
  // The last row holds two: the window keeps its height.
  TorrentsButton->set_width(kButtonWidth / 2 - 5);
  // The BitTorrent row has already moved y on, so y - 42 goes back to it. The halves are 240 / 2 -
  // 5 = 115 wide and this one starts at 20 + 120 + 5 = 145, which leaves a gap of 10 after the
  // first ends at 135.
  FilesButton = settings::MakeButton(page, kColumn + kButtonWidth / 2 + 5, y - 42, kButtonWidth / 2 - 5, u"Files",
                                     u"green");
  FilesButton->on_click = [this](gui::Control&) { OpenFiles(); };
  auto* glass = new ui::TYOXDialogStyler(m_main.get(), true);
  glass->SetCaption(title);
  glass->SetTheme(m_theme);
  glass->HideLeftArrow();
  glass->HideRightArrow();
  settings::ApplyControlTheme(*page, m_theme);
  // Closing the main window ends the application.
  m_main->on_close = [](gui::Form&) { gui::Application::instance().terminate(); };
  Refresh();
}

// Without a store nothing is wired and the step objects stay null; the handlers that need them
// test for that and return. The contact steps and the shares need the hub as well as the store.
void SuiteWindows::WireStore() {
  if (uid::g_uid == nullptr) return;
  // The login window's buttons take the same steps as every program's.
  m_sign_in = std::make_unique<runtime::SignInSteps>(*uid::g_uid);
  // Messages and contacts' presence from the network land in the store;
  // the main window shows them at once.
  if (overlay::g_kzar != nullptr) {
    // The callback captures this object, so the destructor has to pair this with
    // unwire_host_events.
    runtime::wire_host_events(overlay::g_kzar->protocol(), *uid::g_uid, [this] { Refresh(); });
    m_contact_steps = std::make_unique<runtime::ContactSteps>(*uid::g_uid, overlay::g_kzar->protocol());
    WireShares();
  }
  uid::g_uid->on_status_text = [this](const WideString& text) {
    m_login->StatusLabel->set_text(text);
    Refresh();
  };
  // The flag is dropped here, or the next ordinary sign-in would end on the page meant for a new
  // registration.
  uid::g_uid->on_sign_in_failed = [this](uid::tuid&) {
    m_registering = false;
    m_login->SwitchFrame(u"LoginFrame");
    Refuse(m_login.get(), u"The profile could not be opened.");
  };
}

void SuiteWindows::Show() {
  // The main window and the transfer window beside it open together in
  // the middle of the screen; the runtime's windows centre on the main
  // window and stay on screen.
  const QRect area = gui::Screens::current().primary().available;
  // The pair is centred as one block. With a transfer window 400 wide the pair takes 380 + 8 + 400
  // = 788, so on a 1920 wide area the main window starts at (1920 - 788) / 2 = 566. On an area
  // narrower than the pair the difference is negative, and the max keeps the start at the left
  // edge.
  const int pair = m_main->width() + kGap + m_transfers->width();
  m_main->set_position(area.x() + std::max(0, (area.width() - pair) / 2),
                       area.y() + (area.height() - m_main->height()) / 2);
  ui::KeepInsideScreen(*m_main);
  // Has to follow the main window's final position, as it is computed from it. It only places the
  // transfer window and does not show it.
  PlaceBeside(*m_transfers, *m_main, true);
  m_main->ShowForm();
  if (!SignedIn()) OpenLogin();
}

void SuiteWindows::OpenLogin() {
  using enum uid::TUIDState;
  // No store counts as ready, so the test below reads g_uid only when there is one.
  const uid::TUIDState state = uid::g_uid != nullptr ? uid::g_uid->state.load() : ready;
  // The state's own page would be the login page, whose preparation puts
  // the machine back to ready: in the middle of a sign-out that would skip
  // its end (the overlay's stop), and on the registration page
  // (reconnecting) it would drop the registration. Those pages stay as
  // they are.
  if (state == signing_out || (state == reconnecting && !uid::g_uid->profile_open)) {
    // A registration under way keeps the page it is on; only a sign-out is given its own page.
    if (state == signing_out) m_login->SwitchFrame(u"LogoutFrame");
    m_login->ShowForm();
    return;
  }
  m_login->ShowStateFrame();
}

void SuiteWindows::SignOut() {
  if (!SignedIn()) return;
  // The settings belong to the profile that goes; hiding the window hands
  // the input back to the window it took it from (the login window, which
  // shows next, takes it only from the window that has it).
  if (m_settings && m_settings->visible()) m_settings->HideForm();
  // So do the contacts and the conversation.
  if (m_contacts && m_contacts->visible()) m_contacts->HideForm();
  // Otherwise the contact chosen under this profile would carry over to the next one that signs
  // in.
  Chosen.clear();
  // Comes before OpenLogin, which picks its page from the state that this call changes.
  if (m_sign_in) (void)m_sign_in->sign_out();
  OpenLogin();
  Refresh();
}

void SuiteWindows::OpenSettings() {
  if (!SignedIn()) {
    Refuse(m_main.get(), u"Sign in to change the settings.");
    return;
  }
  // Made once and kept until the destructor; ShowFrame runs at each opening, so the window starts
  // on its welcome page again.
  if (!m_settings) m_settings = std::make_unique<settings::TYOXSettingsForm>();
  m_settings->ShowFrame(u"WelcomeFrame", static_cast<std::uint8_t>(m_theme));
}

void SuiteWindows::OpenTransfers() {
  progress::LayoutTransferWindow(*m_transfers);
  m_transfers->ShowForm();
}

void SuiteWindows::OpenSharedContent() {
  if (progress::g_shared_content == nullptr) return;
  if (!m_shared) BuildSharedContent();
  auto& c = *progress::g_shared_content;
  // Sets the lists' heights, which the stacking below reads, so it cannot move after it.
  c.RefreshLinks();
  // The lists stacked in their order, each as high as the refresh made it.
  c.ContactPane.Panel->set_y(c.LocationPane.Panel->y() + c.LocationPane.Panel->height());
  // Builds on the y just given to the contact list. With the location list at 0 and 56 high and
  // the contact list 80 high, contacts start at 56 and groups at 136.
  c.GroupPane.Panel->set_y(c.ContactPane.Panel->y() + c.ContactPane.Panel->height());
  // Beside the main window, as an application's side pane.
  PlaceBeside(*m_shared, *m_main, false);
  m_shared->ShowForm();
}

// Cancelling either dialog gives an empty list and nothing starts. Taking the front is valid
// because each list was just found not to be empty.
void SuiteWindows::AskForCopy() {
  const std::vector<WideString> file = AskForPaths(u"Copy a file", false);
  if (file.empty()) return;
  const std::vector<WideString> folder = AskForPaths(u"To the storage location", true);
  if (folder.empty()) return;
  CopyToLocation(file.front(), folder.front());
}

void SuiteWindows::AskForEncrypt() {
  const std::vector<WideString> file = AskForPaths(u"Encrypt a file", false);
  if (!file.empty()) EncryptFile(file.front());
}

void SuiteWindows::AskForDecrypt() {
  const std::vector<WideString> file = AskForPaths(u"Decrypt a file", false);
  if (!file.empty()) DecryptFile(file.front());
}

void SuiteWindows::CopyToLocation(const WideString& file, const WideString& folder) {
  StartOperation(fs::TYOXProcessType::ptCopy, file, folder);
}

void SuiteWindows::EncryptFile(const WideString& file) {
  if (!SignedIn()) {
    Refuse(m_main.get(), u"Sign in to encrypt or decrypt: the profile keeps the keys.");
    return;
  }
  // The result goes into the folder the file is in: for /home/a/x.txt the target folder is
  // /home/a.
  const std::filesystem::path source = wide_to_utf8(file);
  StartOperation(fs::TYOXProcessType::ptEncrypt, file, utf8_to_wide(source.parent_path().string()));
}

void SuiteWindows::DecryptFile(const WideString& file) {
  if (!SignedIn()) {
    Refuse(m_main.get(), u"Sign in to encrypt or decrypt: the profile keeps the keys.");
    return;
  }
  const std::filesystem::path source = wide_to_utf8(file);
  StartOperation(fs::TYOXProcessType::ptDecrypt, file, utf8_to_wide(source.parent_path().string()));
}

// The common end of copy, encrypt and decrypt: it checks both paths, describes the file as a
// single item and hands it to the transfer window. The work itself is reported there, so returning
// from here does not mean the operation is done.
void SuiteWindows::StartOperation(fs::TYOXProcessType type, const WideString& file, const WideString& folder) {
  namespace stdfs = std::filesystem;
  const stdfs::path source = wide_to_utf8(file);
  std::error_code ec;
  // With the error code a missing file is reported through ec instead of an exception, and the
  // test below stops at that before it looks at the folder.
  const auto size = stdfs::file_size(source, ec);
  if (ec || !stdfs::is_directory(stdfs::path(wide_to_utf8(folder)), ec)) {
    Refuse(m_main.get(), u"Choose a file and a folder that exist.");
    return;
  }
  fs::TAdapterFileInfo item;
  item.path = file;
  // This is the folder the file comes from, with a closing slash ("/home/a/" for /home/a/x.txt);
  // the destination is the separate folder argument.
  item.folder = utf8_to_wide(source.parent_path().string()) + u"/";
  item.size = static_cast<std::int64_t>(size);
  item.counted = true;
  item.adapter = fs::g_fs;
  progress::StartFileProcess(*m_transfers, type, {item}, item.size, folder, 0);
}

// Success means only that the request was accepted. Refresh changes the page once the state turns
// to signed_in, and on_sign_in_failed brings the login page back. A refusal here leaves the input
// controls in place.
void SuiteWindows::Register(const WideString& user, const WideString& password) {
  if (!m_sign_in) return;
  if (const auto r = m_sign_in->register_user(user, password); !r) {
    Refuse(m_login.get(), utf8_to_wide(r.error().message));
    return;
  }
  // The registration waits on line; the status line says how far it got.
  m_registering = true;
  m_login->HideInputControls();
}

// Works like Register but leaves m_registering alone, so Refresh ends on the ordinary signed-in
// page.
void SuiteWindows::SignIn(const WideString& user, const WideString& password) {
  if (!m_sign_in) return;
  if (const auto r = m_sign_in->sign_in(user, password); !r) {
    Refuse(m_login.get(), utf8_to_wide(r.error().message));
    return;
  }
  m_login->HideInputControls();
}

void SuiteWindows::Unlock(const WideString& user, const WideString& password) {
  if (uid::g_uid == nullptr) return;
  if (!uid::g_uid->credentials_match(user, password)) {
    Refuse(m_login.get(), u"Wrong username or password.");
    return;
  }
  uid::g_uid->unlocked = false;
  m_login->ShowStateFrame();
}

WideString SuiteWindows::PresenceText() const {
  WideString name;
  // Signed out is shown as status 0, which also avoids reading a store that may not exist.
  core::tutil::status_name(SignedIn() ? uid::g_uid->presence.load() : 0, name);
  return name;
}

WideString SuiteWindows::NetworkText() const {
  if (overlay::g_kzar == nullptr) return u"Off line";
  // Tested before connecting, so a hub with both flags set counts as on line.
  if (overlay::g_kzar->connected.load()) return u"On line";
  if (overlay::g_kzar->connecting.load()) return u"Connecting";
  return u"Off line";
}

// Uses the store without a null test, so it may be called only while signed in, as Refresh does.
WideString SuiteWindows::ContactsText() const {
  // The live contacts with their presence, as many as the line holds. A
  // request not answered yet, either way, is no contact on line: it shows
  // as the contacts window shows it.
  constexpr int kShown = 3;
  uid::tuid& store = *uid::g_uid;
  const int count = store.contact_count();
  if (count == 0) return u"No contacts";
  WideString line = u"Contacts:";
  for (int n = 0; n < std::min(count, kShown); ++n) {
    const uid::Variant pin = store.contact_value_at(n, "pin");
    WideString state;
    // An "auth" of 0 is a request still open, and "ocp" tells whose: non-zero means the other
    // person asks, zero means they have yet to answer.
    if (uid::variant_to_int(store.contact_value_at(n, "auth")) == 0) {
      state = uid::variant_to_int(store.contact_value_at(n, "ocp")) != 0 ? u"asks to be your contact"
                                                                          : u"has not answered yet";
    } else {
      core::tutil::status_name(static_cast<std::uint8_t>(uid::variant_to_int(store.contact_value_at(n, "status"))),
                               state);
    }
    const auto* text = std::get_if<WideString>(&pin);
    const WideString name = text != nullptr ? store.contact_name(*text) : WideString();
    // The line is markup, so the name is escaped while the tags around the state are real. With
    // five contacts, three are listed and ", ..." is added below.
    line += (n == 0 ? u" " : u", ") + PlainText(name) + u" <b>" + state + u"</b>";
  }
  if (count > kShown) line += u", ...";
  return line;
}

// The contacts window and the unread count both take their contacts from here, so a message is
// counted only for a contact the window can list. The result is empty when signed out.
std::vector<WideString> ListedContacts() {
  std::vector<WideString> pins;
  if (!SignedIn()) return pins;
  uid::tuid& store = *uid::g_uid;
  for (int i = 0, n = store.contact_count(); i < n; ++i) {
    const uid::Variant pin = store.contact_value_at(i, "pin");
    const auto* text = std::get_if<WideString>(&pin);
    // Skips rows without a PIN and those whose "auth" is 3 or more; open requests (0) and accepted
    // contacts (2) stay in.
    if (text == nullptr || text->empty() || uid::variant_to_int(store.contact_value_at(i, "auth")) >= 3) continue;
    pins.push_back(*text);
  }
  return pins;
}

// Needs a store, like ContactsText, and is called only while signed in.
int SuiteWindows::UnreadMessages() const {
  // What a conversation can show: to the user, not deleted, from a contact
  // the contacts window lists. A stranger's message, or one an older
  // profile kept from a contact since deleted or blocked, no window shows
  // or clears, so it is not counted.
  uid::tuid& store = *uid::g_uid;
  const std::vector<WideString> listed = ListedContacts();
  // The list and the table index are fetched before the lock is taken, so the lock covers just the
  // scan of the rows.
  const int index = store.table_index("message");
  auto guard = store.lock();
  uid::StoreTable* t = store.table_at(index);
  if (t == nullptr) return 0;
  int unread = 0;
  for (int r = 0; r < t->record_count(); ++r) {
    if (t->field(r, "to_msg") != uid::Variant(store.alias) || uid::variant_to_int(t->field(r, "isread")) != 0 ||
        uid::variant_to_int(t->field(r, "_del_")) != 0)
      continue;
    const uid::Variant from = t->field(r, "from_msg");
    const auto* pin = std::get_if<WideString>(&from);
    if (pin != nullptr && std::find(listed.begin(), listed.end(), *pin) != listed.end()) ++unread;
  }
  return unread;
}

// Runs on each tick and after most actions, so it must stay cheap and bear repeating.
void SuiteWindows::Refresh() {
  using enum uid::TUIDState;
  const uid::TUIDState state = uid::g_uid != nullptr ? uid::g_uid->state.load() : ready;
  // Pages are switched only when the state changes; doing it on each tick would pull the user back
  // from a page they had moved to. On the first call m_seen_state is empty and counts as a change,
  // but a first state of ready switches nothing, because the state before it was not signing_out.
  if (state != m_seen_state) {
    const std::optional<uid::TUIDState> before = m_seen_state;
    m_seen_state = state;
    if (state == signed_in) {
      // The flag is used up here, so the welcome page appears once after a registration and later
      // sign-ins get the ordinary page.
      m_login->SwitchFrame(m_registering ? u"WelcomeFrame" : u"inFrame");
      m_registering = false;
    } else if (state == signing_out) {
      m_login->SwitchFrame(u"LogoutFrame");
    } else if (state == ready && before == signing_out) {
      m_login->SwitchFrame(u"LoginFrame");
    }
  }
  const bool in = SignedIn();
  if (in) {
    UserLabel->set_text(u"<b>" + uid::g_uid->user_name + u"</b>  PIN " + uid::g_uid->alias);
    const uid::Variant text = uid::g_uid->profile_value("text");
    const auto* status = std::get_if<WideString>(&text);
    StatusLabel->set_text(status != nullptr && !status->empty() ? *status : WideString(u"No status text"));
    ContactsLabel->set_text(ContactsText());
    MessagesLabel->set_text(u"Unread messages: <b>" + utf8_to_wide(std::to_string(UnreadMessages())) + u"</b>");
  } else {
    ContactsLabel->set_text(u"");
    MessagesLabel->set_text(u"");
    UserLabel->set_text(u"<b>Not signed in</b>");
    WideString text;
    if (uid::g_uid != nullptr && state != ready) {
      // The text is copied under the store's lock, which is released before the label is set. In
      // the ready state it stays empty, so the message of an earlier attempt does not linger.
      auto guard = uid::g_uid->lock();
      text = uid::g_uid->status_text;
    }
    StatusLabel->set_text(text);
  }
  PresenceLabel->set_text(u"Presence: <b>" + PresenceText() + u"</b>");
  NetworkLabel->set_text(u"Network: <b>" + NetworkText() + u"</b>");
  SignOutButton->set_enabled(in);
  SettingsButton->set_enabled(in);
  EncryptButton->set_enabled(in);
  DecryptButton->set_enabled(in);
  ContactsButton->set_enabled(in && m_contact_steps != nullptr);
  // Only a visible window is refreshed: RefreshContacts marks the chosen conversation as read,
  // which must not happen while nobody can see it.
  if (m_contacts && m_contacts->visible()) RefreshContacts();
  WatchTorrents();
}

// --- contacts and messages ---------------------------------------------------------

namespace {

constexpr int kContactsWidth = 380;
constexpr int kContactsHeight = 560;
constexpr float kContactsColumn = 300;

// A value that holds no text gives an empty string instead of the exception std::get would throw,
// so a bad row simply fails the comparisons in RefreshContacts.
WideString TextOf(const uid::Variant& v) {
  const auto* t = std::get_if<WideString>(&v);
  return t != nullptr ? *t : WideString();
}

}  // namespace

// For captions, where PlainText is for markup: "R&D" becomes "R&&D", while "<" and ">" pass
// unchanged.
WideString CaptionText(const WideString& text) {
  WideString out;
  for (const char16_t c : text) {
    out += c;
    if (c == u'&') out += u'&';
  }
  return out;
}

// Gives the home folder as mapped under the program's root, creating it for its owner only when it
// is not there. If there is no home folder, or it can neither be found nor made, the machine root
// is the answer.
WideString PersonHome() {
  const auto home = platform::home_folder();
  if (home) {
    const std::filesystem::path rooted = platform::rooted(*home);
    std::error_code ec;
    if (std::filesystem::is_directory(rooted, ec) || platform::ensure_folder(rooted, 0700))
      return utf8_to_wide(rooted.string());
  }
  return utf8_to_wide(platform::machine_root().string());
}

// Runs a modal dialog and returns the chosen paths; an empty list means it was cancelled, and
// callers rely on that.
std::vector<WideString> AskForPaths(const WideString& caption, bool folders, bool many, const WideString& filter) {
  QFileDialog dialog(nullptr, QString::fromStdU16String(caption), QString::fromStdU16String(PersonHome()),
                     QString::fromStdU16String(filter));
  // The folders flag wins over many: with both set, one folder is asked for.
  dialog.setFileMode(folders ? QFileDialog::Directory : many ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  if (folders) dialog.setOption(QFileDialog::ShowDirsOnly, true);
  // Qt's own dialog (no desktop portal here): its size column otherwise
  // cuts "35.2 MiB" short.
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setViewMode(QFileDialog::Detail);
  dialog.resize(760, 480);
  // These views can be found only because the dialog is Qt's own widget, so the option above has
  // to be set first.
  for (QTreeView* view : dialog.findChildren<QTreeView*>()) {
    view->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // The call before it sets the mode of all columns, so the first column's stretch has to come
    // after it.
    view->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  }
  // Uses the size set above: over a main window at 600 and 380 wide, the 760 wide dialog starts at
  // 600 + (380 - 760) / 2 = 410.
  if (const gui::Form* main = ui::MainWindows[0].get(); main != nullptr && main->visible()) {
    dialog.move(main->left() + (main->width() - dialog.width()) / 2, main->top() + (main->height() - dialog.height()) / 2);
  }
  std::vector<WideString> out;
  if (dialog.exec() != QDialog::Accepted) return out;
  for (const QString& f : dialog.selectedFiles()) out.push_back(f.toStdU16String());
  return out;
}

// Keeps names and messages from being read as tags when they are put into markup: "<b>hi" becomes
// "&lt;b&gt;hi" and shows as typed.
WideString PlainText(const WideString& text) {
  // The kit's markup shows a lone "&" as itself ("&amp;" would show two).
  WideString out;
  for (const char16_t c : text) {
    if (c == u'<') out += u"&lt;";
    else if (c == u'>') out += u"&gt;";
    else out += c;
  }
  return out;
}

// Includes the null test, so a true result also tells the caller that g_uid can be dereferenced.
bool SignedIn() { return uid::g_uid != nullptr && uid::g_uid->state == uid::TUIDState::signed_in; }

// Puts a new form into the given pointer, freeing any form it held, and returns the page its
// controls go on. The page is smaller than the window by 60 and 90: 380 by 560 gives a page of 320
// by 470.
gui::Frame* SuiteWindows::NewWindow(std::unique_ptr<ui::TNelvo2DForm>& form, const WideString& caption, int width,
                                    int height) {
  form = std::make_unique<ui::TNelvo2DForm>();
  form->set_caption(caption);
  form->set_size(width, height);
  auto* page = new gui::Frame(form.get());
  page->set_parent(form.get());
  page->set_bounds(0, 0, width - 60, height - 90);
  return page;
}

std::uint32_t SuiteWindows::Ink() const { return m_theme == ui::TNelvo2DTheme::White ? 0xFF3C3C3C : 0xFFE6E6E6; }

void SuiteWindows::BuildContacts() {
  auto* page = NewWindow(m_contacts, u"Contacts", kContactsWidth, kContactsHeight);
  const std::uint32_t ink = Ink();
  PinField = settings::MakeField(page, kColumn, 0, 180, u"PIN of the person");
  AskButton = settings::MakeButton(page, kColumn + 190, 0, 100, u"Ask", u"blue");
  AskButton->on_click = [this](gui::Control&) { AskForContact(); };
  ChosenLabel = settings::MakeText(page, kColumn, 200, kContactsColumn, 20, u"", ink);
  ChosenTile = new ui::T2DNotification(page, u"");
  ui::SetControlParent(ChosenTile, page);
  ChosenTile->SetSize(1);
  ChosenTile->set_position(kColumn + 254, 186);
  ChosenTile->set_visible(false);
  AcceptButton = settings::MakeButton(page, kColumn, 224, 140, u"Accept", u"green");
  AcceptButton->on_click = [this](gui::Control&) { AcceptChosen(); };
  DeclineButton = settings::MakeButton(page, kColumn + 150, 224, 140, u"Decline", u"blue");
  DeclineButton->on_click = [this](gui::Control&) { DeclineChosen(); };
  Conversation = settings::MakeText(page, kColumn, 266, kContactsColumn, 120, u"", ink);
  MessageField = settings::MakeField(page, kColumn, 394, 180, u"A message");
  SendButton = settings::MakeButton(page, kColumn + 190, 394, 100, u"Send", u"green");
  SendButton->on_click = [this](gui::Control&) { SendToChosen(); };
  auto* glass = new ui::TYOXDialogStyler(m_contacts.get(), false);
  glass->SetCaption(u"<b>Contacts</b> and messages");
  glass->SetTheme(m_theme);
  glass->HideLeftArrow();
  glass->HideRightArrow();
  settings::ApplyControlTheme(*page, m_theme);
  // Forgetting the choice matters for the next opening: RefreshContacts would otherwise mark that
  // conversation as read before the user had picked it.
  m_contacts->on_close = [this](gui::Form&) { Chosen.clear(); };
}

void SuiteWindows::OpenContacts() {
  if (!SignedIn() || !m_contact_steps) {
    Refuse(m_main.get(), u"Sign in to see your contacts.");
    return;
  }
  if (!m_contacts) BuildContacts();
  RefreshContacts();
  PlaceBeside(*m_contacts, *m_main, false);
  m_contacts->ShowForm();
}

// Links are kept and reused by PIN: all are hidden, then those still listed get their text, place
// and visibility back. A contact that is gone just leaves a hidden link. Called repeatedly while
// the window is visible, so texts are set only when they differ.
void SuiteWindows::RefreshContacts() {
  if (!m_contacts) return;
  const bool in = SignedIn() && m_contact_steps;
  for (auto* l : ContactLinks) l->set_visible(false);
  auto* page = PinField->parent_control();
  float y = 44;
  if (in) {
    uid::tuid& store = *uid::g_uid;
    for (const WideString& pin : ListedContacts()) {
      // Rows start at 44 and go down by 24, so seven fit (44 to 188); the eighth would start at
      // 212, past the line for the chosen contact at 200. Further contacts get no row.
      if (y >= 190) break;
      ui::T2DContactLink* link = nullptr;
      for (auto* l : ContactLinks)
        if (l->Uid == pin) link = l;
      if (link == nullptr) {
        link = new ui::T2DContactLink(nullptr, pin);
        ui::SetControlParent(link, page);
        // The handler keeps the link's address, which holds because links are hidden here and not
        // deleted.
        link->on_click = [this, link](gui::Control&) { ChooseContact(link->Uid); };
        ContactLinks.push_back(link);
      }
      // A caption, not markup: only "&" needs doubling.
      WideString line = CaptionText(store.contact_name(pin));
      if (m_contact_steps->asks_us(pin)) {
        line += u" asks to be your contact";
      } else if (m_contact_steps->waits_for(pin)) {
        line += u" has not answered yet";
      } else {
        WideString presence;
        core::tutil::status_name(static_cast<std::uint8_t>(uid::variant_to_int(store.contact_value(pin, "status"))),
                                 presence);
        line += u" \u00b7 " + presence;
      }
      if (link->GetText() != line) link->SetText(line);
      link->Refresh();
      link->set_position(kColumn, y);
      link->set_visible(true);
      y += 24;
    }
  }
  // A contact that has left the store, or a sign-out, also ends the choice. The in test has to
  // come first, as g_uid may be null without it.
  const bool chosen = in && !Chosen.empty() && uid::g_uid->contact_exists(Chosen);
  if (!chosen) Chosen.clear();
  const bool asks = chosen && m_contact_steps->asks_us(Chosen);
  AcceptButton->set_enabled(asks);
  DeclineButton->set_enabled(asks);
  // Only an "auth" of 2 lets messages be sent; with an open request from the other side, Accept
  // and Decline are enabled instead.
  const bool accepted = chosen && uid::variant_to_int(uid::g_uid->contact_value(Chosen, "auth")) == 2;
  SendButton->set_enabled(accepted);
  const WideString name = chosen ? PlainText(uid::g_uid->contact_name(Chosen)) : WideString();
  ChosenLabel->set_text(chosen ? u"With <b>" + name + u"</b>" : WideString(u"Choose a contact"));
  ChosenTile->set_visible(chosen);
  if (chosen) {
    if (ChosenTile->Uid != Chosen) {
      ChosenTile->SetUID(Chosen);
      // The time kept for the previous contact's picture must not be taken for this one's when the
      // tile refreshes below.
      ChosenTile->AvatarFileTime = 0;
    }
    ChosenTile->Refresh();
  }
  if (!chosen) {
    Conversation->set_text(u"");
    return;
  }
  // Whatever the conversation shows, the user has seen: it is read.
  m_contact_steps->read(Chosen);
  uid::tuid& store = *uid::g_uid;
  std::vector<WideString> lines;
  {
    const int index = store.table_index("message");
    // The rows are copied into lines under the lock, and the block ends it before the label is
    // touched.
    auto guard = store.lock();
    if (uid::StoreTable* t = store.table_at(index)) {
      for (int r = 0; r < t->record_count(); ++r) {
        if (uid::variant_to_int(t->field(r, "_del_")) != 0) continue;
        const WideString from = TextOf(t->field(r, "from_msg")), to = TextOf(t->field(r, "to_msg"));
        const bool mine = from == store.alias && to == Chosen;
        // Keeps only messages between the user and the chosen contact, in either direction.
        if (!mine && !(from == Chosen && to == store.alias)) continue;
        // The name was already escaped when it was fetched, so only the message text is escaped
        // here; doing the name again is not needed.
        WideString line = (mine ? WideString(u"<b>Me</b>: ") : u"<b>" + name + u"</b>: ") +
                          PlainText(TextOf(t->field(r, "msg")));
        if (mine) line += uid::variant_to_int(t->field(r, "isread")) != 0 ? u" <i>(read)</i>" : u" <i>(sent)</i>";
        lines.push_back(line);
      }
    }
  }
  // The latest lines the view holds.
  constexpr std::size_t kLines = 6;
  WideString text;
  // With nine lines it starts at 9 - 6 = 3 and shows the last six; with four it starts at 0. The
  // comparison is needed because 4 - 6 in an unsigned type would wrap to a huge index.
  for (std::size_t n = lines.size() > kLines ? lines.size() - kLines : 0; n < lines.size(); ++n)
    text += (text.empty() ? u"" : u"<br>") + lines[n];
  if (Conversation->text() != text) Conversation->set_text(text);
}

void SuiteWindows::ChooseContact(const WideString& pin) {
  Chosen = pin;
  // Has to run before Refresh: it marks the conversation as read, and Refresh counts the unread
  // messages before it gets to the contacts window itself. The other way round, the count would
  // stay too high until the next tick.
  RefreshContacts();
  Refresh();
}

// A refused PIN stays in the field so that it can be corrected; only a request that went through
// empties it.
void SuiteWindows::AskForContact() {
  if (!m_contact_steps) return;
  if (const auto r = m_contact_steps->ask(PinField->GetText()); !r) {
    Refuse(m_contacts.get(), utf8_to_wide(r.error().message));
    return;
  }
  settings::SetFieldText(PinField, u"");
  Refresh();
}

void SuiteWindows::AcceptChosen() {
  if (!m_contact_steps) return;
  if (const auto r = m_contact_steps->accept(Chosen); !r) Refuse(m_contacts.get(), utf8_to_wide(r.error().message));
  // Runs after a refusal too, so that the buttons follow what the store says about the contact
  // now.
  Refresh();
}

void SuiteWindows::DeclineChosen() {
  if (!m_contact_steps) return;
  if (const auto r = m_contact_steps->decline(Chosen); !r) Refuse(m_contacts.get(), utf8_to_wide(r.error().message));
  Refresh();
}

// The message is cleared only once the step has taken it; on a refusal the typed text is kept for
// another try.
void SuiteWindows::SendToChosen() {
  if (!m_contact_steps) return;
  if (const auto r = m_contact_steps->send(Chosen, MessageField->GetText()); !r) {
    Refuse(m_contacts.get(), utf8_to_wide(r.error().message));
    return;
  }
  settings::SetFieldText(MessageField, u"");
  Refresh();
}

}  // namespace nelvo::suite
