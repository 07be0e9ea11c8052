// The shared-content panel's window, its detail panes and the destination
// chooser of an incoming share. The panel's own steps (the lists, the
// contact and group details, Accept and StartReceive) are the runtime's
// shared content; this file only gives them the controls to work on.
#include <filesystem>
#include <system_error>

#include "fs/fs.h"
#include "overlay/kzar.h"
#include "overlay/tprotocol.h"
#include "panels/contact_tile.h"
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
// A file name as it may stand in a folder.
constexpr std::size_t kMaxShareName = 255;

// An incoming share's session as the worker needs it: the overlay session
// the offer came in.
class PeerShare final : public fs::ShareSession {
 public:
  explicit PeerShare(const overlay::TYOXNetworkSession& s) : m_id(s.id), m_text(s.AsText()) {}
  ByteString Id() const override { return m_id; }
  ByteString AsText() const override { return m_text; }

 private:
  ByteString m_id, m_text;
};

// The name a contact offers is written into a folder the user chose: only
// a plain name is taken, never one that could reach outside the folder.
bool PlainFileName(const ByteString& name) {
  if (name.empty() || name.size() > kMaxShareName || name == "." || name == "..") return false;
  for (const char c : name) {
    if (c == '/' || c == '\\' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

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

// --- incoming shares ------------------------------------------------------------------

void SuiteWindows::WireShares() {
  overlay::tprotocol& protocol = overlay::g_kzar->protocol();
  protocol.on_share_request = [this](overlay::TYOXNetworkSession* s, const ByteString& text, std::int64_t number) {
    if (s != nullptr) ReceiveShare(*s, text, number);
  };
  protocol.on_share_cancel = [this](overlay::TYOXNetworkSession* s, const ByteString&) {
    if (s == nullptr) return;
    for (fs::TFileProcess* p : m_transfers->Processes) {
      if (p->Operation() == fs::TYOXProcessType::ptReceive && p->Session && p->Session->Id() == s->id) p->Cancel();
    }
  };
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
  if (overlay::g_kzar != nullptr && m_contact_steps) {
    overlay::tprotocol& protocol = overlay::g_kzar->protocol();
    protocol.on_share_request = nullptr;
    protocol.on_share_cancel = nullptr;
  }
  if (progress::g_shared_content == nullptr) return;
  auto& c = *progress::g_shared_content;
  if (c.Chooser == &m_destination) c.Chooser = nullptr;
  c.OnLocationSelected = nullptr;
  c.SlideIn = {};
  c.Contact = {};
  c.Group = {};
}

void SuiteWindows::ReceiveShare(overlay::TYOXNetworkSession& session, const ByteString& name, std::int64_t size) {
  if (!SignedIn() || size < 0 || !PlainFileName(name)) return;
  // Only a contact the user accepted may offer a file.
  if (!uid::g_uid->contact_exists(utf8_to_wide(session.uid_b)) ||
      uid::variant_to_int(uid::g_uid->contact_value(utf8_to_wide(session.uid_b), "auth")) != 2)
    return;
  for (fs::TFileProcess* p : m_transfers->Processes) {
    if (p->Session && p->Session->Id() == session.id) return;  // offered already
  }
  fs::TAdapterFileInfo item;
  item.path = utf8_to_wide(name);
  item.size = size;
  item.counted = true;
  item.adapter = fs::g_fs;
  fs::TFileProcess* p = progress::StartFileProcess(*m_transfers, fs::TYOXProcessType::ptReceive, {item}, size, u"", 0);
  p->Session = std::make_shared<PeerShare>(session);
  p->Shared().contact = utf8_to_wide(session.uid_b);
  // The tile offers Accept and Cancel, both naming the session.
  progress::TVisualProcess* tile = m_transfers->TileByTag(p->ThreadID());
  if (tile == nullptr) return;
  tile->Outer->set_height(tile->Inner->height() + 48);
  float left = tile->Outer->width();
  for (auto [b, colour] : {std::pair{tile->CancelChoiceButton, u"gray"}, std::pair{tile->AcceptButton, u"green"}}) {
    b->set_tag(p->ThreadID());
    b->KeyText = utf8_to_wide(session.id);
    b->SetColor(colour);
    b->set_visible(true);
    left -= b->width() + 8;
    b->set_position(left, tile->Outer->height() - b->height() - 8);
  }
  progress::LayoutProcessTiles(*m_transfers);
  progress::LayoutTransferWindow(*m_transfers);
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
