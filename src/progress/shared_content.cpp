/*
 * Fills the side panes with links to locations, contacts and groups, shows a clicked contact or
 * group in a slide-in pane, and carries out the choices made on transfer tiles. RefreshLinks runs
 * four list builders over the data behind uid::g_uid; they look up links made earlier by key, so a
 * later refresh mainly hides, moves and shows controls. On the tiles, WireTile binds the buttons
 * to handlers that find the process by tag or session id and pass the choice on. Accept takes a
 * longer path: it hides the window, opens the folder chooser and goes on in StartReceive once the
 * chooser completes. ApplyCallMedia stands apart and switches the call devices from a session's
 * flags.
 */
#include "progress/shared_content.h"

#include <cmath>

#include "core/os.h"
#include "core/suite.h"
#include "fs/fs.h"
#include "panels/contact_tile.h"
#include "ui/label.h"
#include "ui/transformer.h"
#include "uid/uid.h"

namespace nelvo::progress {

TYOXSharedContent* g_shared_content = nullptr;

namespace {

using TileState = TVisualProcess::TileState;

// Widest caption, in the units of TextWidth, before FitText cuts it; shared by location, contact
// and group links.
constexpr float kCaptionWidth = 88;

// A value of another type reads as empty text, so callers test for empty() instead of handling a
// missing or mistyped value.
WideString text_of(const uid::Variant& v) {
  if (const WideString* s = std::get_if<WideString>(&v)) return *s;
  return {};
}

// Takes both integers and booleans, because a flag such as "online" is written as a bool by
// SetLocationOnline and read here as a number. Text gives 0, even when it holds digits.
std::int64_t int_of(const uid::Variant& v) {
  if (const std::int64_t* n = std::get_if<std::int64_t>(&v)) return *n;
  if (const bool* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  return 0;
}

// The null test must come first. The list builders use uid::g_uid without a test of their own once
// this has returned true.
bool signed_in() { return uid::g_uid != nullptr && uid::g_uid->profile_signed_in(); }

// The applications 1 to 3 show their panes on dark glass, which takes the
// light check boxes and the black block switch; the contact links' own
// selection boxes choose by the same ids, so one pane never mixes the two.
bool DarkGlassSkin() { return core::TargetAppId >= 1 && core::TargetAppId <= 3; }

// An outside text (a contact's name or status message) as the kit's markup shows it as
// written: its angle brackets are no tags. A lone "&" shows as itself.
WideString markup_of(const WideString& text) {
  WideString out;
  // Going by single UTF-16 units is enough: neither half of a surrogate pair can equal an angle
  // bracket, so characters outside the basic plane pass through whole.
  for (const char16_t c : text) {
    if (c == u'<') out += u"&lt;";
    else if (c == u'>') out += u"&gt;";
    else out += c;
  }
  return out;
}

WideString own_machine_id() {
  // Before the global object exists, a temporary one answers instead, so the own machine can still
  // be left out of the lists.
  if (core::g_os != nullptr) return core::g_os->machine_id(0);
  core::tos os;
  return os.machine_id(0);
}

// The panel's height and its end marker after a list whose next row would be at `y`.
void close_list(const TLinkPane& pane, float y) {
  // Both parts are optional. An empty list ends at y = 8 and gives a panel height of 32; a list
  // whose next row would be at 68 gives 92.
  if (pane.Panel) pane.Panel->set_height(std::round(y) + 24);
  if (pane.EndMarker) pane.EndMarker->set_y(y);
}

}  // namespace

// Returns the normal and the hover image name. Type 2 gives "protocol_linux_off" and
// "protocol_linux_on"; a type outside the table falls back to the "windows" pair.
std::pair<WideString, WideString> LocationImages(int type) {
  static constexpr const char16_t* kNames[] = {u"windows", u"apple", u"linux", u"ios",     u"android", u"ftps",
                                               u"amazon",  u"azure", u"box",   u"dav",     u"dropbox", u"edi",
                                               u"google",  u"icloud", u"sftp", u"skydrive", u"ssh",    u"yandex"};
  // This checks the number of names, not their order. The position in the table is the type's
  // number, so a type added or moved in fs needs the same change here.
  static_assert(std::size(kNames) == fs::kLocationTypeCount);
  const WideString name = type >= 0 && type < fs::kLocationTypeCount ? kNames[type] : u"windows";
  return {u"protocol_" + name + u"_off", u"protocol_" + name + u"_on"};
}

TYOXSharedContent::TYOXSharedContent(gui::Object*) {}

TYOXSharedContent::~TYOXSharedContent() {
  // The check boxes are held through weak handles, so get() may return null for a box that is
  // already gone, and deleting null does nothing. The link lists hold plain pointers, which this
  // object deletes itself.
  for (auto& box : GroupChecks) delete box.get();
  for (auto* l : ChooserLinks) delete l;
  for (auto* l : LocationLinks) delete l;
  for (auto* l : ContactLinks) delete l;
  for (auto* l : GroupLinks) delete l;
}

void TYOXSharedContent::FitText(const WideString& text, float width, WideString& out) const {
  // As FitTextToWidth, stopping also at 16 pixels, and "&" left single.
  out = text;
  // The comparison is strict: a text exactly as wide as the limit is cut too.
  if (TextWidth(text) < width) return;
  out = CutMiddle(text, [width](const WideString& s) {
    const float w = TextWidth(s);
    // The second test lets the cutting end under a very small limit: with a width of 10, a
    // candidate of 14 pixels is accepted.
    return w < width || w <= 16;
  });
}

// ---- Lists ------------------------------------------------------------------------------

void TYOXSharedContent::RefreshLinks() {
  // Asked once, so the four lists agree. With false, each builder hides its links and leaves
  // uid::g_uid alone, which may then be null.
  const bool in = signed_in();
  RefreshChooser(in);
  RefreshLocations(in);
  RefreshContacts(in);
  RefreshGroups(in);
}

// Calls row(index, type) for each location that belongs in a list, so the chooser and the location
// pane apply the same filter. Needs a non-null uid::g_uid. The index is a position in the current
// data, so use it within the call and don't store it.
template <class Row>
void TYOXSharedContent::ForEachShownLocation(Row&& row) const {
  const WideString own = own_machine_id();
  const int count = uid::g_uid->location_count();
  for (int i = 0; i < count; ++i) {
    const WideString id = text_of(uid::g_uid->location_value_at(i, "location_id"));
    const int type = fs::location_type_from_name(text_of(uid::g_uid->location_value_at(i, "location_type")));
    const bool online = int_of(uid::g_uid->location_value_at(i, "online")) != 0;
    // Leaves out this machine and the own devices that are offline. A location that is not an own
    // device, such as a cloud store, is listed whatever its "online" value is.
    if (id == own || (fs::is_own_device(type) && !online)) continue;
    row(i, type);
  }
}

// Returns the link in `links` whose KeyText is the location's uri, or makes one and adds it.
// Caption, images and adapter are set when the link is made; a found link is returned as it
// stands, and the caller sets its position and visibility.
ui::T2DLink* TYOXSharedContent::LocationLink(std::vector<ui::T2DLink*>& links, int i, int type,
                                               gui::Control* parent, ui::TNelvo2DForm* owner) {
  const WideString uri = text_of(uid::g_uid->location_value_at(i, "uri"));
  for (auto* l : links) {
    if (l->KeyText == uri) return l;
  }
  const WideString id = text_of(uid::g_uid->location_value_at(i, "location_id"));
  auto* link = new ui::T2DLink(nullptr, owner);
  ui::SetControlParent(link, parent);
  link->KeyText = uri;
  // The link carries two keys: the uri in KeyText, by which it is found again and reported on a
  // click, and the location id in the tag string.
  link->set_tag_string(id);
  link->set_size(22, 22);
  const auto [normal, hover] = LocationImages(type);
  link->SetImage(normal);
  link->SetHoverImage(hover);
  WideString caption;
  FitText(text_of(uid::g_uid->location_value_at(i, "alias")), kCaptionWidth, caption);
  link->SetText(caption);
  if (fs::g_fs) {
    for (const auto& a : *fs::g_fs->registry().snapshot()) {
      // Adapters are matched by location id, not by uri. The loop runs to the end, so the last
      // match is the one kept.
      if (a->location_id == id) link->SourceAdapter = a.get();
    }
  }
  link->OnClick = [this, link](gui::Object*) { LocationLinkClick(*link); };
  links.push_back(link);
  return link;
}

void TYOXSharedContent::RefreshChooser(bool in) {
  // Hiding comes before the early return, so links of locations that have gone don't stay on
  // screen. They remain in the list for reuse when the location comes back.
  for (auto* l : ChooserLinks) l->set_visible(false);
  if (Chooser == nullptr || Chooser->ListPanel == nullptr) return;
  gui::Control* panel = Chooser->ListPanel;
  if (Chooser->Heading) panel->set_y(Chooser->Heading->y() + Chooser->Heading->height() + 4);
  // Rows start at 8 and are 20 apart: three locations stand at 8, 28 and 48, y ends at 68 and the
  // panel becomes 92 high.
  float y = 8;
  if (in) {
    ForEachShownLocation([&](int i, int type) {
      ui::T2DLink* link = LocationLink(ChooserLinks, i, type, panel, Chooser->OwnerForm);
      link->set_position(8, y);
      link->set_visible(true);
      y += 20;
    });
  }
  panel->set_height(std::round(y) + 24);
}

// Uses its own link list rather than the chooser's, since a link belongs to one parent panel and
// one owner form. close_list also runs when signed out, which shrinks the pane to its empty
// height.
void TYOXSharedContent::RefreshLocations(bool in) {
  for (auto* l : LocationLinks) l->set_visible(false);
  float y = 8;
  if (in && LocationPane.Panel) {
    ForEachShownLocation([&](int i, int type) {
      ui::T2DLink* link = LocationLink(LocationLinks, i, type, LocationPane.Panel, LocationPane.OwnerForm);
      link->set_position(16, y);
      link->set_visible(true);
      y += 20;
    });
  }
  close_list(LocationPane, y);
}

void TYOXSharedContent::RefreshContacts(bool in) {
  for (auto* l : ContactLinks) l->set_visible(false);
  float y = 8;
  if (in && ContactPane.Panel) {
    const int count = uid::g_uid->contact_count();
    for (int i = 0; i < count; ++i) {
      const WideString pin = text_of(uid::g_uid->contact_value_at(i, "pin"));
      // Contacts with an "auth" of 3 or more get no row; 4 is the value for which ShowContact
      // offers "Unblock". An empty pin can't serve as a key, so it is skipped as well.
      if (pin.empty() || int_of(uid::g_uid->contact_value_at(i, "auth")) >= 3) continue;
      ui::T2DContactLink* link = nullptr;
      for (auto* l : ContactLinks) {
        if (l->Uid == pin) link = l;
      }
      const bool made = link == nullptr;
      if (made) {
        link = new ui::T2DContactLink(nullptr, pin);
        ui::SetControlParent(link, ContactPane.Panel);
        link->Refresh();
        link->on_click = [this, link](gui::Control&) { ShowContact(*link); };
        link->OnCheck = [this](gui::Object*) { ContactCheckChanged(); };
        // Links made while files are queued start out checkable; a check then reaches
        // ContactCheckChanged, which updates the send control.
        link->SetCheckable(HasQueuedFiles());
        ContactLinks.push_back(link);
      }
      // The contact's name, which its status may have changed since.
      WideString caption;
      FitText(uid::g_uid->contact_name(pin), kCaptionWidth, caption);
      // An existing link gets its text set again only if the fitted caption differs. A new link
      // gets it in any case, whatever GetText returns at that point.
      if (made || link->GetText() != caption) link->SetText(caption);
      link->set_position(16, y);
      link->set_visible(true);
      y += 20;
      if (made) y += link->height() + 6;
    }
  }
  close_list(ContactPane, y);
}

// Finds or makes one link per group, with group_id as the key, in the way RefreshContacts does by
// pin. The group's name is read and fitted when its link is made.
void TYOXSharedContent::RefreshGroups(bool in) {
  for (auto* l : GroupLinks) l->set_visible(false);
  float y = 8;
  if (in && GroupPane.Panel) {
    const int count = uid::g_uid->group_count();
    for (int i = 0; i < count; ++i) {
      const WideString id = text_of(uid::g_uid->group_value_at(i, "group_id"));
      if (id.empty()) continue;
      ui::T2DContactLink* link = nullptr;
      for (auto* l : GroupLinks) {
        if (l->Uid == id) link = l;
      }
      const bool made = link == nullptr;
      if (made) {
        link = new ui::T2DContactLink(nullptr, id);
        ui::SetControlParent(link, GroupPane.Panel);
        WideString caption;
        FitText(text_of(uid::g_uid->group_value_at(i, "name")), kCaptionWidth, caption);
        link->SetText(caption);
        link->on_click = [this, link](gui::Control&) { ShowGroup(*link); };
        GroupLinks.push_back(link);
      }
      link->set_position(16, y);
      link->set_visible(true);
      y += 20;
      if (made) y += link->height() + 6;
    }
  }
  close_list(GroupPane, y);
}

// Marks a location as online and rebuilds the lists. This machine's own id is ignored, and each
// entry with the given id is marked, as the loop doesn't stop at the first.
void TYOXSharedContent::SetLocationOnline(int, const WideString& location_id) {
  if (uid::g_uid == nullptr) return;
  const WideString own = own_machine_id();
  const int count = uid::g_uid->location_count();
  for (int i = 0; i < count; ++i) {
    const WideString id = text_of(uid::g_uid->location_value_at(i, "location_id"));
    if (id != own && id == location_id) uid::g_uid->set_location_value_at(i, "online", true);
  }
  // Comes before RefreshLinks because a device that has just come online may get its link there,
  // and LocationLink looks up the adapter at the moment it makes the link.
  if (fs::g_fs) fs::g_fs->location_adapters_refresh();
  RefreshLinks();
}

void TYOXSharedContent::LocationLinkClick(ui::T2DLink& link) {
  // Serves the links of both the chooser and the location pane. The receiver gets the adapter that
  // was matched when the link was made, together with the uri.
  if (OnLocationSelected) OnLocationSelected(link.SourceAdapter, link.KeyText);
}

// Fills the contact pane from uid, slides it in and rebuilds the group boxes. Each part of the
// pane is optional and tested on its own, so a layout may leave some out.
void TYOXSharedContent::ShowContact(ui::T2DContactLink& link) {
  if (uid::g_uid == nullptr) return;
  const WideString pin = link.Uid;
  const bool exists = uid::g_uid->contact_exists(pin);
  if (exists && Contact.AliasLabel) Contact.AliasLabel->SetText(markup_of(uid::g_uid->contact_name(pin)));
  if (Contact.PinLabel) Contact.PinLabel->SetText(u"PIN: " + pin);
  if (Contact.Tile) {
    Contact.Tile->SetUID(pin);
    Contact.Tile->Refresh();
  }
  if (exists) {
    const WideString text = text_of(uid::g_uid->contact_value(pin, "text"));
    // The contact's own words: its angle brackets are no tags.
    if (Contact.TextLabel) Contact.TextLabel->SetText(markup_of(text));
    // The text panel opens for a text and closes over none.
    if (gui::Control* panel = Contact.TextPanel) {
      // The state is read from the height itself, not from a flag. The height changes only when
      // the state doesn't fit the text, so an open panel with a new text keeps its height. This
      // must precede RebuildGroupChecks, whose layout step places everything below by this height.
      const bool collapsed = panel->height() <= Contact.CollapsedHeight;
      if (collapsed && !text.empty()) panel->set_height(Contact.ExpandedHeight);
      if (!collapsed && text.empty()) panel->set_height(Contact.CollapsedHeight);
    }
  }
  if (Contact.NotesLabel) Contact.NotesLabel->SetText(text_of(uid::g_uid->contact_value(pin, "notes")));
  if (Contact.BlockSwitch) {
    Contact.BlockSwitch->KeyText = pin;
    // A value of 4 means the contact is blocked, so the switch offers the way back; any other
    // value offers blocking, with an image that suits the skin.
    if (int_of(uid::g_uid->contact_value(pin, "auth")) == 4) {
      Contact.BlockSwitch->SetHint(Contact.BlockSwitch->HintPlacement, u"Unblock");
      Contact.BlockSwitch->SetImage(u"switch_block_red");
    } else {
      Contact.BlockSwitch->SetHint(Contact.BlockSwitch->HintPlacement, u"Block Contact");
      Contact.BlockSwitch->SetImage(DarkGlassSkin() ? u"switch_block_black" : u"switch_block_grey");
    }
    Contact.BlockSwitch->SetHoverImage(u"switch_block_blue");
  }
  if (Contact.SaveButton) Contact.SaveButton->set_enabled(false);
  // Must be set before RebuildGroupChecks, which reads it to decide which boxes are checked.
  ShownContact = pin;
  if (Contact.Pane && SlideIn.AddPanel) SlideIn.AddPanel(Contact.Pane);
  if (SlideIn.Open) SlideIn.Open();
  RebuildGroupChecks();
  // Needed a second time: RebuildGroupChecks sets OnChange before SetChecked, so filling in the
  // boxes can run GroupCheckChanged, which enables the button though the user has changed nothing.
  if (Contact.SaveButton) Contact.SaveButton->set_enabled(false);
}

void TYOXSharedContent::ShowGroup(ui::T2DContactLink& link) {
  if (uid::g_uid == nullptr) return;
  // A click during a running slide is dropped, so the pane's content doesn't change while it
  // moves.
  if (SlideIn.Sliding && SlideIn.Sliding()) return;
  const WideString id = link.Uid;
  const bool exists = uid::g_uid->group_exists(id);
  if (Group.NameField) {
    // An id that uid doesn't know empties both the key and the name, and the member part below is
    // hidden.
    Group.NameField->KeyText = exists ? id : WideString();
    Group.NameField->SetText(exists ? text_of(uid::g_uid->group_value(id, "name")) : WideString());
  }
  if (Group.MemberPart) Group.MemberPart->set_visible(exists);
  if (Group.CentredPart && Group.Pane) {
    const float x = Group.NameField ? Group.NameField->x() : 0;
    // Centres the part in the pane, then shifts it by the name field's x. A pane 300 wide, a part
    // 200 wide and a field at 10 give 150 - 100 + 10 = 60.
    Group.CentredPart->set_x(std::round(Group.Pane->width() / 2 - Group.CentredPart->width() / 2) + x);
  }
  if (Group.Pane && SlideIn.AddPanel) SlideIn.AddPanel(Group.Pane);
  if (SlideIn.Open) SlideIn.Open();
}

void TYOXSharedContent::RebuildGroupChecks() {
  // Old boxes go before the early return, so none of the previous contact's boxes remain even when
  // there is no pane to fill.
  for (auto& box : GroupChecks) delete box.get();
  GroupChecks.clear();
  if (Contact.Pane == nullptr || uid::g_uid == nullptr) return;
  const int count = uid::g_uid->group_count();
  for (int i = 0; i < count; ++i) {
    auto* box = new ui::TYOXCheckBox(Contact.Pane);
    ui::SetControlParent(box, Contact.Pane);
    box->SetText(text_of(uid::g_uid->group_value_at(i, "name")));
    box->set_x(18);
    box->SetTheme(DarkGlassSkin() ? ui::TNelvo2DTheme::White : ui::TNelvo2DTheme::Black);
    const WideString id = text_of(uid::g_uid->group_value_at(i, "group_id"));
    // The box carries its group's id, so a checked box can be traced back to its group without
    // relying on the order of the list.
    box->KeyText = id;
    box->OnChange = [this](gui::Object*) { GroupCheckChanged(); };
    box->SetChecked(uid::g_uid->is_contact_in_group(id, ShownContact));
    GroupChecks.push_back(box);
  }
  LayoutContactPane();
}

// Stacks the pane from top to bottom: text panel, the part below it, notes, group boxes, save
// button. Each position builds on the height of the part above, so the order of the steps matters
// and this must run again after a height changes.
void TYOXSharedContent::LayoutContactPane() {
  if (Contact.TextPanel && Contact.BelowText) {
    Contact.BelowText->set_y(Contact.TextPanel->y() + Contact.TextPanel->height() + 8);
    if (Contact.NotesLabel) Contact.NotesLabel->set_y(Contact.BelowText->y() + Contact.BelowText->height() + 12);
  }
  float y = Contact.NotesLabel ? Contact.NotesLabel->y() + Contact.NotesLabel->height() + 16 : 16;
  for (auto& weak : GroupChecks) {
    ui::TYOXCheckBox* box = weak.get();
    // A handle whose box is gone takes no space in the column.
    if (box == nullptr) continue;
    box->set_y(y);
    y += box->height() + 8;
  }
  // Takes back the gap of 8 after the last box and puts 16 there instead. With notes at 100, 20
  // high, and two boxes 18 high, the boxes stand at 136 and 162, y ends at 188 and the button is
  // at 196.
  if (Contact.SaveButton) Contact.SaveButton->set_y(y - 8 + 16);
}

void TYOXSharedContent::GroupCheckChanged() {
  if (Contact.SaveButton) Contact.SaveButton->set_enabled(true);
}

void TYOXSharedContent::ContactCheckChanged() {
  bool any = false;
  // Asks each link again instead of keeping a count, so there is no second state that could drift
  // from the check marks.
  for (auto* l : ContactLinks) any = any || l->IsChecked();
  if (SendControl) SendControl->set_enabled(any);
}

// ---- Tile choices -------------------------------------------------------------------------

void TYOXSharedContent::WireTile(TVisualProcess& tile) {
  // The tile's owner must be its transfer window; under any other owner the buttons stay unwired.
  auto* window = dynamic_cast<TTransferWindow*>(tile.owner());
  if (window == nullptr) return;
  auto wire = [&](ui::TYOXButton* b, void (TYOXSharedContent::*handler)(TTransferWindow&, gui::Object&)) {
    // The click handler outlives this call, so it copies the window pointer and the method pointer
    // and holds no reference to the local lambda or to the tile. The tile is looked up again by
    // the button's tag at each click.
    b->on_click = [this, window, handler](gui::Control& sender) { (this->*handler)(*window, sender); };
  };
  wire(tile.TryAgainButton, &TYOXSharedContent::TryAgainClick);
  wire(tile.OverwriteButton, &TYOXSharedContent::OverwriteClick);
  wire(tile.SkipButton, &TYOXSharedContent::SkipClick);
  wire(tile.CancelChoiceButton, &TYOXSharedContent::CancelClick);
  wire(tile.AcceptButton, &TYOXSharedContent::AcceptClick);
}

// Turns a tile that was asking for a choice back into its running look and lets its process go on.
// Callers hand their choice to the process first, because this call ends the pause.
void TYOXSharedContent::RestoreTile(TTransferWindow& window, TVisualProcess& tile, bool keep_accept_and_cancel) {
  tile.StopPulse();
  tile.PauseButton->set_visible(true);
  tile.Inner->set_height(90);
  tile.Outer->set_height(90);
  tile.TimeCaption->SetColor(u"#A5A5A5");
  tile.TimeCaption->SetText(u"Time remaining:");
  tile.TimeValue->SetColor(u"#A5A5A5");
  tile.TimeValue->SetText(u"...");
  // Placed after the caption's text is set, since the caption's width depends on it: a caption at
  // 10 and 90 wide puts the value at 104.
  tile.TimeValue->set_x(tile.TimeCaption->x() + tile.TimeCaption->width() + 4);
  tile.NameLabel->SetColor(u"#A5A5A5");
  // Copies the whole style and changes one field, so font and size stay as they were.
  gui::TextStyle style = tile.ItemsCaption->style();
  style.color = kItemsCaptionColour;
  tile.ItemsCaption->set_style(style);
  tile.ItemsCaption->set_word_wrap(false);
  tile.ItemsCaption->set_auto_size(true);
  tile.ItemsCaption->set_text(u"Items remaining:");
  tile.ItemsCaption->set_visible(true);
  tile.ItemsValue->set_visible(true);
  if (!keep_accept_and_cancel) {
    tile.AcceptButton->set_visible(false);
    tile.CancelChoiceButton->set_visible(false);
  }
  tile.SkipButton->set_visible(false);
  tile.TryAgainButton->set_visible(false);
  tile.OverwriteButton->set_visible(false);
  tile.CheckBox->set_visible(false);
  // A tile without a process is still restored; there is just nothing to resume. The layout calls
  // follow last, as they work from the heights and visibility set above.
  if (fs::TFileProcess* p = window.ProcessByTag(tile.tag())) p->SetPaused(false);
  LayoutTransferHeader(window);
  LayoutProcessTiles(window);
  LayoutTransferWindow(window);
}

void TYOXSharedContent::TryAgainClick(TTransferWindow& window, gui::Object& button) {
  fs::TFileProcess* p = window.ProcessByTag(button.tag());
  TVisualProcess* tile = window.TileByTag(button.tag());
  if (p == nullptr || tile == nullptr) return;
  // A checked box makes the choice stand for later items as well: the state becomes retry_all, its
  // counter starts at zero and the index of the current item is remembered. Unchecked, the choice
  // covers this item and the tile goes back to running.
  if (tile->CheckBox->Checked) {
    tile->State = TileState::retry_all;
    tile->Counter = 0;
    tile->RememberedIndex = static_cast<std::int32_t>(p->Shared().index);
  } else {
    tile->State = TileState::running;
  }
  p->ChooseTryAgain();
  RestoreTile(window, *tile, true);
}

void TYOXSharedContent::OverwriteClick(TTransferWindow& window, gui::Object& button) {
  fs::TFileProcess* p = window.ProcessByTag(button.tag());
  TVisualProcess* tile = window.TileByTag(button.tag());
  if (p == nullptr || tile == nullptr) return;
  tile->State = tile->CheckBox->Checked ? TileState::overwrite_all : TileState::running;
  // Remembers at which item the lasting choice was made; a choice for a single item leaves the old
  // index alone.
  if (tile->State == TileState::overwrite_all) tile->RememberedIndex = static_cast<std::int32_t>(p->Shared().index);
  // The blocking target is replaced when the worker takes the item again;
  // the source is never touched.
  p->ChooseOverwrite();
  RestoreTile(window, *tile, false);
}

void TYOXSharedContent::SkipClick(TTransferWindow& window, gui::Object& button) {
  fs::TFileProcess* p = window.ProcessByTag(button.tag());
  TVisualProcess* tile = window.TileByTag(button.tag());
  if (p == nullptr || tile == nullptr) return;
  tile->State = tile->CheckBox->Checked ? TileState::skip_all : TileState::running;
  if (tile->State == TileState::skip_all) tile->RememberedIndex = static_cast<std::int32_t>(p->Shared().index);
  // Given before RestoreTile unpauses the process, so the process already has its answer when it
  // goes on.
  p->ChooseSkip();
  RestoreTile(window, *tile, false);
}

void TYOXSharedContent::CancelClick(TTransferWindow& window, gui::Object& button) {
  const auto* b = dynamic_cast<const ui::TYOXButton*>(&button);
  // Unlike the other choices, this one finds its process by the session id in the button's
  // KeyText. The id is stored as UTF-8 bytes, so the wide text is converted before comparing;
  // processes without a session are passed over.
  const ByteString session = b ? wide_to_utf8(b->KeyText) : ByteString();
  for (fs::TFileProcess* p : window.Processes) {
    if (p->Session && p->Session->Id() == session) {
      p->Cancel();
      return;
    }
  }
}

void TYOXSharedContent::AcceptClick(TTransferWindow& window, gui::Object& button) {
  if (Chooser == nullptr) return;
  window.HideForm();
  // The answer arrives later, through this callback. It holds the window by reference, so the
  // window must live until the chooser completes.
  Chooser->OnComplete = [this, &window] { StartReceive(window); };
  if (ui::TNelvo2DForm* main = RunningMainForm()) {
    Chooser->Left = main->left();
    Chooser->Top = main->top();
    Chooser->Width = main->width();
    Chooser->Height = main->height();
  }
  // Cleared before the chooser is shown, so closing it without a confirmation counts as no, even
  // if the previous use was confirmed.
  Chooser->Confirmed = false;
  Chooser->Open = true;
  const auto* b = dynamic_cast<const ui::TNelvo2DControl*>(&button);
  // Carries the session id through the chooser; StartReceive uses it to find the process again, as
  // the list may have changed in the meantime.
  Chooser->Text = b ? b->KeyText : WideString();
  if (Chooser->Show) Chooser->Show();
}

void TYOXSharedContent::StartReceive(TTransferWindow& window) {
  if (Chooser == nullptr) return;
  Chooser->Open = false;
  window.ShowForm();
  // The window is back on screen by now. The tile hasn't been touched, so its accept and cancel
  // buttons can still be used after a chooser that was closed without confirming.
  if (!Chooser->Confirmed) return;
  for (std::size_t i = 0; i < window.Processes.size(); ++i) {
    fs::TFileProcess* p = window.Processes[i];
    if (!p->Session || utf8_to_wide(p->Session->Id()) != Chooser->Text) continue;
    WideString root = Chooser->Folder;
    // The root must end in a slash: "C:/Files" becomes "C:/Files/". An empty folder becomes "/".
    if (root.empty() || root.back() != u'/') root.push_back(u'/');
    p->Shared().destination_root = root;
    SendShareText(*p, "|read|0|32000");
    // Tiles and Processes run in parallel: the same index must mean the same transfer in both.
    TVisualProcess* tile = window.Tiles[i];
    if (tile->Preview != nullptr) {
      delete tile->Preview;
      // Cleared after the delete, so a later pass doesn't delete the preview twice.
      tile->Preview = nullptr;
      tile->Ring->set_visible(true);
    }
    RestoreTile(window, *tile, false);
    return;
  }
}

// ---- Calls --------------------------------------------------------------------------------

void TYOXSharedContent::ApplyCallMedia(const overlay::TYOXNetworkSession& session) {
  if (Media == nullptr) return;
  // This flag overrides the others: with both b[3] and a[0] set, video capture stops, and the
  // early return keeps it from being started again below.
  if (session.b[3]) {
    Media->stop_video_capture();
    Media->stop_wave_in();
    Media->stop_wave_out();
    return;
  }
  // Each of the three flags sets its device outright, to started or stopped, so the result doesn't
  // depend on which flags an earlier call saw.
  if (session.a[0]) {
    Media->start_video_capture();
  } else {
    Media->stop_video_capture();
  }
  if (session.a[2]) {
    Media->start_microphone();
  } else {
    Media->stop_microphone();
  }
  if (session.b[1]) {
    Media->start_wave_out();
  } else {
    Media->stop_wave_out();
  }
}

}  // namespace nelvo::progress
