// SuiteWindows: what a suite application puts around the runtime's own
// windows. A small main window shows the profile's presence and status
// text, the contacts' presence and the unread messages (the text protocol's
// host events keep them in the store, runtime/host_events.h),
// and opens the runtime's windows: the login window (TUIDForm), the
// settings window with all its pages (TYOXSettingsForm, the storage-location
// page among them), the transfer window with the progress tiles of file
// operations, and the shared-content panel, and the contacts window: a
// contact asked for by PIN, an incoming request accepted or declined, the
// conversation with the chosen contact (reading it marks its messages
// read; a sent message shows "read" once the contact's receipt came) and a
// message sent (runtime/contact_steps.h, the contact links and tiles of the
// kit); the shared-content panel's details, its destination chooser and
// the download window (shared_panel.cpp, downloads.cpp), files sent to
// contacts (shared_panel.cpp), and the
// BitTorrent window (torrents.cpp), and the files window with its tiles
// and their thumbnails (files.cpp). It also gives the login window
// the handlers of its input controls:
//
//   register  runtime::SignInSteps::register_user: the profile store
//             keeps the new credentials, the registration waits in 11 (the
//             registration page set it) until the overlay is on line under
//             the new pin, then the machine goes to 7 (authorized) and
//             opens the new profile
//   sign in   runtime::SignInSteps::sign_in: the credentials are checked,
//             then the machine goes to 1 and finds the profile on this
//             computer
//   unlock    matching credentials clear the lock
//   sign out  runtime::SignInSteps::sign_out (the main window's button)
//
// A refused input leaves the page as it was, with a message box saying why.
// The windows exist for the object's lifetime; the services (the process
// object's singletons, the kit) must exist before it and outlive it.
// Main thread only.
#pragma once

#include <memory>
#include <optional>

#include <vector>

#include "core/types.h"
#include "platform/gui/timer.h"
#include "platform/socket.h"
#include "uid/sign_in_state.h"
#include "panels/links.h"
#include "progress/shared_content.h"
#include "progress/transfer.h"
#include "fs/scanner.h"
#include "runtime/contact_steps.h"
#include "runtime/share_steps.h"
#include "runtime/sign_in.h"
#include "setup/updater.h"
#include "settings/uid_form.h"
#include "settings/window.h"
#include "ui/button.h"
#include "ui/glass.h"
#include "ui/html_text.h"
#include "ui/window.h"

namespace nelvo::suite {

namespace gui = platform::gui;

// Markup characters of an outside text (a name, a message, a path) shown as
// they are in a label that reads markup.
WideString PlainText(const WideString& text);
// An outside text as a label's caption shows it: "&" (an accelerator mark
// there) doubled.
WideString CaptionText(const WideString& text);
// The contacts the contacts window lists (live ones not blocked), in the
// store's order; none while nobody is signed in.
std::vector<WideString> ListedContacts();
// A profile is open (the store signed in).
bool SignedIn();
// The person's home under the machine root (inside a sandbox the sandbox's
// copy of it, made when missing): where the Files window and the file
// dialogs start. The machine root itself when it cannot be had.
WideString PersonHome();
// A file dialog over the program's windows that starts in PersonHome, wide
// enough for its columns: the chosen paths, none when cancelled.
// `folders` asks for one folder, else `many` for one or more files.
std::vector<WideString> AskForPaths(const WideString& caption, bool folders, bool many = false,
                                    const WideString& filter = {});

// Inside a sandbox the program stays on loopback: every listener (the
// upload server, the DHT sockets, the BitTorrent DHT) and every outgoing
// connection uses the sandbox's own loopback address, and the BitTorrent
// DHT asks no bootstrap node. BindNetworkToLoopback runs before the
// process object starts (the share threads and the engine read it when
// they start), BindHubToLoopback after it (the hub exists then, and binds
// at its next network start). Outside a sandbox neither is called: a
// user's program listens on every address.
//
// SandboxAddress is "LoopbackAddress" under "Software\Nelvo\Overlay" of
// the sandbox's system store, which the run command gives every sandbox
// its own: the router keeps one leaf per IPv4 address and drops the
// others, so two sandboxes on one computer must not share one. Without
// the value, or with one outside 127.0.0.0/8, it is 127.0.0.1.
inline constexpr platform::Ipv4 kLoopback = platform::Ipv4::from(127, 0, 0, 1);
platform::Ipv4 SandboxAddress();
void BindNetworkToLoopback(platform::Ipv4 address);
void BindHubToLoopback(platform::Ipv4 address);

class SuiteWindows {
 public:
  explicit SuiteWindows(ui::TNelvo2DTheme theme = ui::TNelvo2DTheme::White);
  ~SuiteWindows();
  SuiteWindows(const SuiteWindows&) = delete;
  SuiteWindows& operator=(const SuiteWindows&) = delete;

  // Shows the main window, and the login window while nobody is signed in.
  void Show();

  // The main window's actions. OpenLogin shows the login window at the
  // page of the store's state (login, signed in, locked, signing out).
  void OpenLogin();
  void SignOut();
  void OpenSettings();
  void OpenTransfers();
  void OpenSharedContent();
  void OpenContacts();
  // Copies a local file into a folder (a storage location of this
  // computer) as a file operation with its progress tile.
  void CopyToLocation(const WideString& file, const WideString& folder);
  // Enciphers a local file in place (it takes its stored name, and the
  // profile keeps its key), or deciphers one back under its own name, as a
  // file operation with its progress tile. Signed in only.
  void EncryptFile(const WideString& file);
  void DecryptFile(const WideString& file);

  // The login window's input handlers.
  void Register(const WideString& user, const WideString& password);
  void SignIn(const WideString& user, const WideString& password);
  void Unlock(const WideString& user, const WideString& password);
  // A registration waits for the overlay.
  bool Registering() const { return m_sign_in && m_sign_in->registering(); }

  // The contacts window's actions: the PIN in PinField asked for, the
  // chosen contact's request accepted or declined, MessageField's text sent
  // to the chosen contact. Choosing a contact shows the conversation and
  // marks its messages to the user read. A refusal shows a message box.
  void AskForContact();
  void AcceptChosen();
  void DeclineChosen();
  void SendToChosen();
  void ChooseContact(const WideString& pin);

  // Files to send to contacts from the shared-content panel: the chosen
  // files are queued (regular files only), every contact link gets a box,
  // and Send offers them to each ticked contact, as a drop of the files on
  // the contact would (the runtime's share steps move the bytes). An
  // incoming offer waits in the transfer window with Accept and Cancel.
  void AskForFilesToSend();
  void QueueFilesToSend(const std::vector<WideString>& files);
  void SendQueuedFiles();
  // The destination chooser: the locations one may receive into and a
  // folder field; Receive confirms a folder that exists.
  void OpenChooser();
  void ConfirmChooser();
  void CancelChooser();

  // BitTorrent from the program: a ".torrent" file or a magnet link handed
  // to the engine, and the torrents window with one status line a
  // transfer (its name, state and bytes), as the engine's status rows last
  // said. A link the engine refuses shows why in a message box.
  void OpenTorrents();
  void OpenTorrentFile(const WideString& path);
  void OpenMagnetLink(const WideString& link);
  struct TorrentRow {
    ByteString info_hash;
    WideString name;
    ByteString location;
    int state = 0;
    std::int64_t total = 0, downloaded = 0;
  };
  const std::vector<TorrentRow>& TorrentRows() const { return m_torrent_rows; }
  // "name: state, downloaded of total bytes", one line a transfer.
  WideString TorrentsText() const;
  // Follows the engine's rows once an engine runs (the tick calls it).
  void WatchTorrents();

  // A file of a storage location of another computer or server downloaded
  // as a file operation with its progress tile; a stored (enciphered) file
  // of this profile arrives deciphered into the program's cache. The download
  // window opens from a location link of the shared-content panel; `path`
  // is the file's path on the location (its uri may be left out). Signed
  // in only.
  void OpenDownload(fs::tfs_nelvo_adapter* adapter);
  void DownloadFromLocation(fs::tfs_nelvo_adapter* adapter, const WideString& path);
  // Where the last finished download lies.
  const WideString& LastDownload() const { return m_last_download; }

  // The files window: a folder of this computer as tiles, the icon of each
  // item, and the thumbnail of each picture once the scanner has read it
  // (files.cpp). ShowFolder refuses a path that is no folder.
  void OpenFiles();
  void ShowFolder(const WideString& folder);
  // Whether the folder's scanner is done (no scanner counts as done).
  bool FilesScanned() const;
  struct FileTile {
    std::int32_t Index = -1;  // the item's image index, its thumbnail tag
    WideString Path;
    gui::Frame* Tile = nullptr;
    gui::Image* Picture = nullptr;
    ui::TYOXHTMLText* Name = nullptr;
    bool Thumbnail = false;  // the picture shows the thumbnail
  };
  std::vector<FileTile> FileTiles;

  // Reads the store into the main window and the login window's page
  // (the timer's tick; tests call it after moving the store).
  void Refresh();

  // The presence line the main window shows ("Online", "Offline", ...).
  WideString PresenceText() const;
  // What the runtime knows of the link: "On line" once a router reported
  // the own address, "Connecting" until then, "Off line" otherwise.
  WideString NetworkText() const;
  // The signed-in user's contacts with their presence, and the number of
  // messages to the user not read yet (the main window's lines).
  WideString ContactsText() const;
  int UnreadMessages() const;

  ui::TNelvo2DForm& MainForm() { return *m_main; }
  settings::TUIDForm& LoginForm() { return *m_login; }
  settings::TYOXSettingsForm* SettingsWindow() { return m_settings.get(); }
  progress::TTransferWindow& TransferWindow() { return *m_transfers; }
  ui::TNelvo2DForm* SharedContentForm() { return m_shared.get(); }
  ui::TNelvo2DForm* ContactsForm() { return m_contacts.get(); }
  ui::TNelvo2DForm* ChooserForm() { return m_chooser.get(); }
  ui::TNelvo2DForm* TorrentsForm() { return m_torrents.get(); }
  ui::TNelvo2DForm* DownloadForm() { return m_download.get(); }
  ui::TNelvo2DForm* FilesForm() { return m_files.get(); }
  progress::TDestinationChooser& Destination() { return m_destination; }

  ui::TYOXHTMLText* UserLabel = nullptr;
  ui::TYOXHTMLText* PresenceLabel = nullptr;
  ui::TYOXHTMLText* NetworkLabel = nullptr;
  ui::TYOXHTMLText* StatusLabel = nullptr;
  ui::TYOXHTMLText* ContactsLabel = nullptr;
  ui::TYOXHTMLText* MessagesLabel = nullptr;
  ui::TYOXButton* LoginButton = nullptr;
  ui::TYOXButton* SignOutButton = nullptr;
  ui::TYOXButton* SettingsButton = nullptr;
  ui::TYOXButton* TransfersButton = nullptr;
  // The transfer window's close button (in its header).
  ui::TYOXAdvancedButton* TransfersCloseButton = nullptr;
  ui::TYOXButton* CopyButton = nullptr;
  ui::TYOXButton* SharedButton = nullptr;
  ui::TYOXButton* ContactsButton = nullptr;
  ui::TYOXButton* EncryptButton = nullptr;
  ui::TYOXButton* DecryptButton = nullptr;
  ui::TYOXButton* FilesButton = nullptr;

  // The contacts window's controls (made when it first opens).
  ui::TYOXTransformer* PinField = nullptr;
  ui::TYOXButton* AskButton = nullptr;
  std::vector<ui::T2DContactLink*> ContactLinks;
  ui::TYOXHTMLText* ChosenLabel = nullptr;
  // The chosen contact's tile, large enough to show its avatar.
  ui::T2DNotification* ChosenTile = nullptr;
  ui::TYOXButton* AcceptButton = nullptr;
  ui::TYOXButton* DeclineButton = nullptr;
  ui::TYOXHTMLText* Conversation = nullptr;
  ui::TYOXTransformer* MessageField = nullptr;
  ui::TYOXButton* SendButton = nullptr;
  WideString Chosen;

  // The shared-content panel's detail area (the slide-in panel: the
  // contact or the group pane slides in beside the lists) and its panes.
  gui::Control* SlideArea = nullptr;
  gui::Control* ContactDetails = nullptr;
  gui::Control* GroupDetails = nullptr;
  ui::TYOXButton* SaveGroupsButton = nullptr;
  // The files to send: choose, then Send (the panel's send control).
  ui::TYOXButton* ChooseFilesButton = nullptr;
  ui::TYOXButton* SendFilesButton = nullptr;
  ui::TYOXHTMLText* QueuedLabel = nullptr;
  // The torrents window's controls.
  ui::TYOXButton* TorrentsButton = nullptr;
  ui::TYOXTransformer* MagnetField = nullptr;
  ui::TYOXButton* MagnetButton = nullptr;
  ui::TYOXButton* TorrentFileButton = nullptr;
  ui::TYOXHTMLText* TorrentList = nullptr;
  // The download window's controls.
  ui::TYOXHTMLText* DownloadSource = nullptr;
  ui::TYOXTransformer* DownloadPath = nullptr;
  ui::TYOXButton* DownloadButton = nullptr;
  ui::TYOXHTMLText* DownloadResult = nullptr;
  // The files window's controls.
  ui::TYOXTransformer* FilesFolder = nullptr;
  ui::TYOXButton* FilesShowButton = nullptr;
  gui::Frame* FilesArea = nullptr;
  // The destination chooser's controls.
  ui::TYOXTransformer* ChooserFolder = nullptr;
  ui::TYOXButton* ChooserReceiveButton = nullptr;
  ui::TYOXButton* ChooserCancelButton = nullptr;

 private:
  void BuildSharedContent();
  void BuildContactDetails(gui::Control* area);
  void BuildGroupDetails(gui::Control* area);
  void BuildChooser();
  void SaveContactGroups();
  void WireShares();
  // The chooser and the location-selected event of the shared content.
  void WireLocationChoice();
  void UnwireShares();
  void BuildTorrents();
  void AskForTorrentFile();
  void RefreshTorrents();
  void BuildDownload();
  void BuildFiles();
  void StopFiles();
  void WireDownloads();
  void UnwireDownloads();
  void BuildMain();
  void WireStore();
  void AskForCopy();
  void AskForEncrypt();
  void AskForDecrypt();
  // One local file as a file operation of `type` into `folder`.
  void StartOperation(fs::TYOXProcessType type, const WideString& file, const WideString& folder);
  void BuildContacts();
  void RefreshContacts();

  // A window of the program: its form with caption and size, and the page
  // its controls sit on.
  gui::Frame* NewWindow(std::unique_ptr<ui::TNelvo2DForm>& form, const WideString& caption, int width, int height);
  // The text colour of the chosen theme.
  std::uint32_t Ink() const;
  ui::TNelvo2DTheme m_theme;
  std::unique_ptr<ui::TNelvo2DForm> m_main;
  std::unique_ptr<settings::TUIDForm> m_login;
  std::unique_ptr<settings::TYOXSettingsForm> m_settings;
  std::unique_ptr<progress::TTransferWindow> m_transfers;
  std::unique_ptr<ui::TNelvo2DForm> m_shared;
  std::unique_ptr<ui::TNelvo2DForm> m_contacts;
  std::unique_ptr<ui::TNelvo2DForm> m_chooser;
  progress::TDestinationChooser m_destination;
  std::unique_ptr<ui::TNelvo2DForm> m_torrents;
  std::vector<TorrentRow> m_torrent_rows;
  std::unique_ptr<ui::TNelvo2DForm> m_download;
  fs::tfs_nelvo_adapter* m_download_adapter = nullptr;
  std::unique_ptr<ui::TNelvo2DForm> m_files;
  std::unique_ptr<fs::tfs_dir> m_files_scanner;
  WideString m_last_download;
  // Held while the windows live: work posted from other threads checks it.
  std::shared_ptr<int> m_alive = std::make_shared<int>(0);
  std::unique_ptr<runtime::ContactSteps> m_contact_steps;
  std::unique_ptr<runtime::ShareSteps> m_share_steps;
  std::unique_ptr<runtime::SignInSteps> m_sign_in;
  // The updater the settings' uninstall page lists the installed
  // applications from (never started here: it only reads what the
  // installer registered), when the process has none of its own.
  std::unique_ptr<setup::TNelvoUpdate> m_updater;
  std::unique_ptr<gui::Timer> m_timer;
  // The page the store's state last asked for, so a tick switches only on
  // a change.
  std::optional<uid::TUIDState> m_seen_state;
  bool m_registering = false;
};

}  // namespace nelvo::suite
