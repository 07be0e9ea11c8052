// The shared-content panel's window, its detail panes, the destination
// chooser of an incoming share and the files queued to send to contacts.
// The panel's own steps (the lists, the contact and group details, Accept
// and StartReceive) are the runtime's shared content, and the bytes of a
// share move through the runtime's share steps; this file only gives them
// the controls to work on.
#include <QFileDialog>
#include <filesystem>
#include <system_error>

#include "core/util.h"
#include "fs/fs.h"
#include "overlay/kzar.h"
#include "overlay/tprotocol.h"
#include "panels/contact_tile.h"
#include "runtime/share_steps.h"
#include "settings/dialogs.h"
#include "settings/frames.h"
#include "suite.h"
#include "ui/button.h"
#include "ui/label.h"
#include "ui/transformer.h"
#include "uid/uid.h"

namespace nelvo::suite {

namespace {

constexpr int kSharedWidth = 580;
constexpr int kSharedHeight = 520;
constexpr float kListsWidth = 240;
constexpr float kDetailsX = 260;
constexpr float kDetailsWidth = 260;
constexpr int kChooserWidth = 340;
constexpr int kChooserHeight = 420;
// The text panel of the contact details, closed and open.
constexpr float kTextClosed = 0;
constexpr float kTextOpen = 40;

}  // namespace

void SuiteWindows::BuildSharedContent() {
  auto& c = *progress::g_shared_content;
  auto* page = NewWindow(m_shared, u"Shared content", kSharedWidth, kSharedHeight);
  gui::Control* panes[3];
  for (auto*& pane : panes) {
    auto* l = new gui::Layout(page);
    l->set_parent(page);
    l->set_bounds(0, 0, kListsWidth, 32);
    pane = l;
  }
  c.LocationPane = {panes[0], nullptr, m_shared.get()};
  c.ContactPane = {panes[1], nullptr, m_shared.get()};
  c.GroupPane = {panes[2], nullptr, m_shared.get()};

  // The slide-in panel: the details of a clicked contact or group come in
  // beside the lists, one pane at a time.
  auto* area = new gui::Layout(page);
  area->set_parent(page);
  area->set_bounds(kDetailsX, 0, kDetailsWidth, kSharedHeight - 90);
  area->set_visible(false);
  SlideArea = area;
  BuildContactDetails(area);
  BuildGroupDetails(area);
  c.SlideIn.AddPanel = [this](gui::Control* pane) {
    ContactDetails->set_visible(pane == ContactDetails);
    GroupDetails->set_visible(pane == GroupDetails);
  };
  c.SlideIn.Sliding = [] { return false; };
  c.SlideIn.Open = [this] { SlideArea->set_visible(true); };

  // Files to send: once chosen, each contact link gets a box, and Send
  // offers the files to every ticked contact.
  ChooseFilesButton = settings::MakeButton(page, 16, kSharedHeight - 150, 150, u"Choose files to send", u"green");
  ChooseFilesButton->on_click = [this](gui::Control&) { AskForFilesToSend(); };
  SendFilesButton = settings::MakeButton(page, 176, kSharedHeight - 150, 70, u"Send", u"blue");
  SendFilesButton->set_enabled(false);
  SendFilesButton->on_click = [this](gui::Control&) { SendQueuedFiles(); };
  QueuedLabel = settings::MakeText(page, 16, kSharedHeight - 110, kListsWidth + 80, 20, u"", Ink());
  c.SendControl = SendFilesButton;

  auto* glass = new ui::TYOXDialogStyler(m_shared.get(), false);
  glass->SetCaption(u"<b>Shared</b> content");
  glass->SetTheme(m_theme);
  glass->HideLeftArrow();
  glass->HideRightArrow();
  settings::ApplyControlTheme(*page, m_theme);
}

void SuiteWindows::BuildContactDetails(gui::Control* area) {
  auto& d = progress::g_shared_content->Contact;
  auto* pane = new gui::Layout(area);
  pane->set_parent(area);
  pane->set_bounds(0, 0, kDetailsWidth, kSharedHeight - 90);
  pane->set_visible(false);
  ContactDetails = pane;
  d.Pane = pane;
  d.Tile = new ui::T2DNotification(pane, u"");
  ui::SetControlParent(d.Tile, pane);
  d.Tile->set_position(0, 0);
  d.AliasLabel = settings::MakeLabel(pane, 70, 4, u"");
  d.PinLabel = settings::MakeLabel(pane, 70, 24, u"");
  d.BlockSwitch = new ui::TYOXAdvancedButton(pane);
  ui::SetControlParent(d.BlockSwitch, pane);
  d.BlockSwitch->set_bounds(kDetailsWidth - 30, 4, 22, 22);
  auto* text_panel = new gui::Layout(pane);
  text_panel->set_parent(pane);
  text_panel->set_bounds(0, 70, kDetailsWidth, kTextClosed);
  text_panel->set_clip_children(true);
  d.TextPanel = text_panel;
  d.CollapsedHeight = kTextClosed;
  d.ExpandedHeight = kTextOpen;
  d.TextLabel = settings::MakeLabel(text_panel, 0, 0, u"");
  d.BelowText = settings::MakeLabel(pane, 0, 0, u"Notes");
  d.NotesLabel = settings::MakeLabel(pane, 0, 0, u"");
  SaveGroupsButton = settings::MakeButton(pane, 0, 0, 120, u"Save", u"green");
  SaveGroupsButton->set_enabled(false);
  SaveGroupsButton->on_click = [this](gui::Control&) { SaveContactGroups(); };
  d.SaveButton = SaveGroupsButton;
}

void SuiteWindows::BuildGroupDetails(gui::Control* area) {
  auto& g = progress::g_shared_content->Group;
  auto* pane = new gui::Layout(area);
  pane->set_parent(area);
  pane->set_bounds(0, 0, kDetailsWidth, kSharedHeight - 90);
  pane->set_visible(false);
  GroupDetails = pane;
  g.Pane = pane;
  g.CentredPart = settings::MakeLabel(pane, 0, 0, u"Group");
  g.NameField = settings::MakeField(pane, 0, 28, kDetailsWidth - 20, u"Name of the group");
  g.MemberPart = settings::MakeText(pane, 0, 70, kDetailsWidth - 20, 40,
                                    u"Tick it in a contact's details.", 0xFFA5A5A5);
}

void SuiteWindows::SaveContactGroups() {
  auto& c = *progress::g_shared_content;
  if (!SignedIn() || c.ShownContact.empty()) return;
  for (auto& weak : c.GroupChecks) {
    if (ui::TYOXCheckBox* box = weak.get()) uid::g_uid->set_contact_in_group(box->KeyText, c.ShownContact, box->Checked);
  }
  if (c.Contact.SaveButton) c.Contact.SaveButton->set_enabled(false);
}

// --- shares ---------------------------------------------------------------------------

void SuiteWindows::WireShares() {
  // Offers, reads and writes of shared files, both ways, over this
  // program's transfer window.
  m_share_steps = std::make_unique<runtime::ShareSteps>(*uid::g_uid, overlay::g_kzar->protocol(), *m_transfers);
}

void SuiteWindows::WireLocationChoice() {
  auto& c = *progress::g_shared_content;
  c.Chooser = &m_destination;
  m_destination.Show = [this] { OpenChooser(); };
  // A location picked in the chooser names the place to receive into;
  // picked in the panel's list, it offers its files for download.
  c.OnLocationSelected = [this](fs::tfs_nelvo_adapter* adapter, const WideString& path) {
    if (m_destination.Open) {
      if (ChooserFolder != nullptr) settings::SetFieldText(ChooserFolder, path);
      return;
    }
    OpenDownload(adapter);
  };
}

void SuiteWindows::UnwireShares() {
  m_share_steps.reset();
  if (progress::g_shared_content == nullptr) return;
  auto& c = *progress::g_shared_content;
  if (c.Chooser == &m_destination) c.Chooser = nullptr;
  if (c.SendControl == SendFilesButton) c.SendControl = nullptr;
  c.QueuedFiles.clear();
  c.OnLocationSelected = nullptr;
  c.SlideIn = {};
  c.Contact = {};
  c.Group = {};
}

void SuiteWindows::AskForFilesToSend() {
  QueueFilesToSend(AskForPaths(u"Files to send", false, true));
}

void SuiteWindows::QueueFilesToSend(const std::vector<WideString>& files) {
  if (progress::g_shared_content == nullptr || !m_shared) return;
  auto& c = *progress::g_shared_content;
  c.QueuedFiles.clear();
  std::error_code ec;
  for (const WideString& f : files) {
    if (std::filesystem::is_regular_file(std::filesystem::path(wide_to_utf8(f)), ec))
      c.QueuedFiles.emplace_back(f, core::tutil::extract_file_name(f));
  }
  // The contact links made before take their boxes now (new ones get them
  // as they are made).
  for (ui::T2DContactLink* l : c.ContactLinks) {
    // A box that goes takes its tick with it: Send is for files queued.
    if (!c.HasQueuedFiles()) l->SelectBox->SetChecked(false);
    l->SetCheckable(c.HasQueuedFiles());
  }
  c.ContactCheckChanged();
  const std::size_t n = c.QueuedFiles.size();
  QueuedLabel->set_text(n == 0 ? WideString()
                              : utf8_to_wide(std::to_string(n)) + (n == 1 ? u" file" : u" files") +
                                    u" to send: tick the contacts and Send");
}

void SuiteWindows::SendQueuedFiles() {
  if (progress::g_shared_content == nullptr || !SignedIn()) return;
  auto& c = *progress::g_shared_content;
  std::vector<WideString> files;
  for (const auto& q : c.QueuedFiles) files.push_back(q.first);
  if (files.empty()) return;
  for (ui::T2DContactLink* l : c.ContactLinks) {
    if (!l->visible() || !l->IsChecked()) continue;
    // As a drop of the files on the contact.
    fs::StartFileProcess(m_transfers.get(), fs::TYOXProcessType::ptShare, ui::DropItems(files, fs::g_fs, nullptr), 0,
                         0, l->Uid);
  }
  QueueFilesToSend({});
}

void SuiteWindows::BuildChooser() {
  auto* page = NewWindow(m_chooser, u"Receive into", kChooserWidth, kChooserHeight);
  const std::uint32_t ink = Ink();
  m_destination.Heading = settings::MakeText(page, 20, 0, 240, 20, u"A location or a folder", ink);
  auto* list = new gui::Layout(page);
  list->set_parent(page);
  list->set_bounds(20, 24, 240, 32);
  m_destination.ListPanel = list;
  m_destination.OwnerForm = m_chooser.get();
  ChooserFolder = settings::MakeField(page, 20, 0, 240, u"Folder to receive into");
  ChooserReceiveButton = settings::MakeButton(page, 20, 0, 115, u"Receive", u"green");
  ChooserReceiveButton->on_click = [this](gui::Control&) { ConfirmChooser(); };
  ChooserCancelButton = settings::MakeButton(page, 145, 0, 115, u"Cancel", u"blue");
  ChooserCancelButton->on_click = [this](gui::Control&) { CancelChooser(); };
  auto* glass = new ui::TYOXDialogStyler(m_chooser.get(), false);
  glass->SetCaption(u"<b>Receive</b> into");
  glass->SetTheme(m_theme);
  glass->HideLeftArrow();
  glass->HideRightArrow();
  settings::ApplyControlTheme(*page, m_theme);
  // Closing it is a cancel: the offer stays in the transfer window.
  m_chooser->on_close = [this](gui::Form&) {
    if (m_destination.Open && !m_destination.Confirmed) CancelChooser();
  };
}

void SuiteWindows::OpenChooser() {
  if (!m_chooser) BuildChooser();
  progress::g_shared_content->RefreshLinks();
  // The folder field and the buttons below the list, as long as it is.
  const float below = m_destination.ListPanel->y() + m_destination.ListPanel->height() + 8;
  ChooserFolder->set_y(below);
  ChooserReceiveButton->set_y(below + 44);
  ChooserCancelButton->set_y(below + 44);
  settings::SetFieldText(ChooserFolder, m_destination.Folder);
  // Where the main window is, as the panel placed it.
  if (m_destination.Width > 0) {
    m_chooser->set_position(m_destination.Left + (m_destination.Width - m_chooser->width()) / 2,
                            m_destination.Top + (m_destination.Height - m_chooser->height()) / 2);
  }
  ui::KeepInsideScreen(*m_chooser);
  m_chooser->ShowForm();
}

void SuiteWindows::ConfirmChooser() {
  const WideString folder = ChooserFolder->GetText();
  std::error_code ec;
  if (folder.empty() || !std::filesystem::is_directory(std::filesystem::path(wide_to_utf8(folder)), ec)) {
    settings::Dialogs().Error(m_chooser.get(), u"Choose a folder that exists.");
    return;
  }
  m_destination.Folder = folder;
  m_destination.Confirmed = true;
  if (m_destination.OnComplete) m_destination.OnComplete();
  m_chooser->HideForm();
}

void SuiteWindows::CancelChooser() {
  if (!m_destination.Open) return;
  m_destination.Confirmed = false;
  // The completion closes the chooser's turn first, so its window's close
  // below is no second cancel.
  if (m_destination.OnComplete) m_destination.OnComplete();
  if (m_chooser->visible()) m_chooser->HideForm();
}

}  // namespace nelvo::suite
