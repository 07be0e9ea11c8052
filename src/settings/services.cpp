// The storage area's pages: the storage-location page's entry, the remote
// services page with its service tiles, the credential pages and the service
// configuration page with its form, connect button and save button.
#include <algorithm>

#include "core/url.h"
#include "core/util.h"
#include "fs/adapter.h"
#include "fs/fs.h"
#include "fs/remote.h"
#include "platform/gui/resources.h"
#include "settings/dialogs.h"
#include "settings/window.h"
#include "uid/uid.h"

namespace nelvo::settings {

namespace {

// One row ties a location type number to its caption, its picture resource and the scheme put
// before a host to form a uri. host_from_user says where that host comes from: the user name field
// when true, the address field when false.
struct ServiceType {
  std::uint8_t type;
  const char16_t* name;
  const char16_t* picture;
  const char* prefix;
  bool host_from_user;
};

// Location types 5..17 in type order.
const ServiceType kServices[] = {
    {5, u"FTP", u"protocol_ftps_on", "ftp://", false},
    {6, u"Amazon S3", u"protocol_amazon_on", "s3://", true},
    {7, u"Azure", u"protocol_azure_on", "azure://", false},
    {8, u"Box.net", u"protocol_box_on", "box://", false},
    {9, u"WebDAV", u"protocol_dav_on", "dav://", false},
    {10, u"DropBox", u"protocol_dropbox_on", "db://", true},
    {11, u"EDI", u"protocol_edi_on", "edi://", false},
    {12, u"GoogleDrive", u"protocol_google_on", "google://", true},
    {13, u"iCloud", u"protocol_icloud_on", "icloud://", true},
    {14, u"SFTP", u"protocol_sftp_on", "sftp://", false},
    {15, u"OneDrive", u"protocol_skydrive_on", "one://", true},
    {16, u"SSH", u"protocol_ssh_on", "ssh://", false},
    {17, u"Yandex", u"protocol_yandex_on", "yandex://", true},
};

// Searches the table by type number. Null is an ordinary answer for a type without a tile here, so
// callers test the result before they use its prefix or picture.
const ServiceType* ServiceOf(std::uint8_t type) {
  for (const auto& s : kServices) {
    if (s.type == type) return &s;
  }
  return nullptr;
}

bool IsType(std::uint8_t type, fs::LocationKind kind) { return type == fs::location_index(kind); }

// Chooses the types that show address and port fields and whose tiles go in the protocol column.
// ToggleConnection also uses it to decide whether those two fields are copied to the adapter.
bool IsServerType(std::uint8_t type) {
  using enum fs::LocationKind;
  return IsType(type, ftp) || IsType(type, webdav) || IsType(type, edi) || IsType(type, sftp) || IsType(type, ssh);
}

// Flattens a store value to text for the form: a string is returned as it is and an integer 21
// becomes "21". Any other alternative of the variant gives an empty string.
WideString TextOf(const uid::Variant& v) {
  if (const auto* s = std::get_if<WideString>(&v)) return *s;
  if (const auto* n = std::get_if<std::int64_t>(&v)) return utf8_to_wide(std::to_string(*n));
  return {};
}

int RowOfLocation(const WideString& id) {
  // Without a store the count is -1, so the loop does not run and the result is the same -1 as for
  // an id that has no row.
  const int count = uid::g_uid != nullptr ? uid::g_uid->location_count() : -1;
  for (int i = 0; i < count; ++i) {
    if (TextOf(uid::g_uid->location_value_at(i, "location_id")) == id) return i;
  }
  return -1;
}

// The save button needs somewhere to go: a host in the address field, or
// for the cloud types (no server address) a user name.
bool ServiceAddressGiven(const fs::tfs_nelvo_adapter* a, const WideString& address, const WideString& user) {
  if (a == nullptr) return false;
  if ((a->flags & fs::lfServerAddress) == 0) return !user.empty();
  return !core::turl::host_of(wide_to_utf8(address)).empty();
}

bool AskHostKey(const WideString& host, const WideString& fingerprint) {
  const WideString question = u"The server <b>" + host + u"</b> presents a key this computer has not seen before:<br>" +
                              fingerprint + u"<br>Do you trust this server?";
  // Ask gives the index of the chosen button in "Yes,No", so only 0 accepts the key and any other
  // result refuses it.
  return Dialogs().Ask(SettingsForm, ui::kConfirmationBox, question, u"Yes,No") == 0;
}

}  // namespace

// --- construction ------------------------------------------------------------------

TRemoteServicesFrame::TRemoteServicesFrame(gui::Object* owner)
    : TSettingsFrame(owner, u"RemoteServicesFrame", u"<b>Remote</b> services", 550, 370) {
  AvailableRemoteServices = new gui::Rectangle(this);
  AvailableRemoteServices->set_parent(this);
  AvailableRemoteServices->set_bounds(0, 0, 550, 130);
  AvailableRemoteServices->set_corner_radius(4);
  AvailableRemoteServices->set_fill(Qt::white);
  AvailableRemoteServices->set_stroke(QColor(0, 0, 0, 60), 0.1f);
  AvailableRemoteServices->set_clip_children(true);
  // The text covers the same area as the configured tiles; RemoteServicesTimerTick shows it only
  // while there are none.
  ServicesAvailableCount = MakeText(AvailableRemoteServices, 0, 0, 550, 130, u"You have no configured services");
  ServicesAvailableCount->set_h_align(Qt::AlignHCenter);
  ServicesAvailableCount->set_v_align(Qt::AlignVCenter);
  CloudInfoLabel = MakeText(this, 8, 143, 200, 18, u"<b>Cloud Services</b>");
  ProtocolsInfoLabel = MakeText(this, 376, 143, 170, 18, u"<b>Protocols</b>");
  AvailableServicesInfoLabel = MakeText(this, 8, 352, 360, 18, u"-");
  // Cloud tiles in two columns of four on the left, protocols on the right.
  int cloud = 0, protocol = 0;
  for (const auto& s : kServices) {
    const bool is_protocol = IsServerType(s.type);
    // Each group has its own counter, so the order of the table decides the order within a column,
    // however the two groups are mixed in it.
    const int n = is_protocol ? protocol++ : cloud++;
    // The integer division n / 4 picks the cloud column and n % 4 the row. The sixth cloud tile
    // has n = 5 and lands at x = 8 + 176 = 184, y = 166 + 37 = 203; the protocols stay at x = 376
    // and only move down.
    const float x = is_protocol ? 376 : 8 + static_cast<float>(n / 4) * 176;
    const float y = 166 + static_cast<float>(is_protocol ? n : n % 4) * 37;
    auto* tile = new gui::Rectangle(this);
    tile->set_parent(this);
    tile->set_bounds(x, y, 166, 33);
    tile->set_corner_radius(3);
    tile->set_fill(QColor(0xF5, 0xF5, 0xF5));
    tile->set_stroke(QColor(0xA5, 0xA5, 0xA5), 0.6f);
    tile->set_cursor(Qt::PointingHandCursor);
    tile->set_tag(s.type);
    auto* icon = MakePicture(tile, 8, 5, 22, 22);
    // A picture that is not in the resources leaves the tile without an icon, but the tile still
    // works and the page is still built.
    try {
      ui::LoadResourceImage(*icon, s.picture);
    } catch (const gui::ResourceNotFound&) {
    }
    auto* name = MakeText(tile, 38, 0, 124, 33, s.name, 0xFF505A66);
    name->set_v_align(Qt::AlignVCenter);
    tile->on_mouse_enter = [tile](gui::Control&) { tile->set_stroke(QColor(0x2F, 0x6F, 0xDE), 1.2f); };
    // Leaving must restore the same colour and width as the initial stroke above, otherwise a tile
    // would look different after its first hover.
    tile->on_mouse_leave = [tile](gui::Control&) { tile->set_stroke(QColor(0xA5, 0xA5, 0xA5), 0.6f); };
    // Clicks are not handled here: the form walks this list in BuildRemoteServiceTiles and
    // attaches them, because opening a service needs the form's page stack.
    ServiceTiles.push_back({s.type, tile});
  }
}

TTwoKeyCredentialsFrame::TTwoKeyCredentialsFrame(gui::Object* owner)
    : TSettingsFrame(owner, u"TwoKeyCredentialsFrame", u"<b>Credentials</b>", 382, 230) {}

TThreeKeysCredentialsFrame::TThreeKeysCredentialsFrame(gui::Object* owner)
    : TSettingsFrame(owner, u"ThreeKeysCredentialsFrame", u"<b>Credentials</b>", 382, 250) {}

TRemoteServicesConfigurationFrame::TRemoteServicesConfigurationFrame(gui::Object* owner)
    : TSettingsFrame(owner, u"RemoteServicesConfigurationFrame", u"<b>Service</b> configuration", 446, 272) {
  LogionLayout = new gui::Layout(this);
  LogionLayout->set_parent(this);
  LogionLayout->set_bounds(8, 8, 430, 257);
  loginImage = MakePicture(LogionLayout, 0, 0, 28, 28);
  // The captions, fields and buttons are all made at 0, 0, since their places depend on the
  // service type; LayoutServiceForm sets them.
  AliasCaption = MakeLabel(LogionLayout, 0, 0, u"<b>Alias</b>");
  AddressCaption = MakeLabel(LogionLayout, 0, 0, u"<b>Address</b>");
  PortCaption = MakeLabel(LogionLayout, 0, 0, u"<b>Port</b>");
  UsernameCaption = MakeLabel(LogionLayout, 0, 0, u"<b>Username</b>");
  PasswordCaption = MakeLabel(LogionLayout, 0, 0, u"<b>Password</b>");
  AliasEdit = MakeField(LogionLayout, 0, 0, 300, u"Optional");
  AddressEdit = MakeField(LogionLayout, 0, 0, 220, u"Address/Host");
  PortEdit = MakeField(LogionLayout, 0, 0, 64, u"#");
  UserEdit = MakeField(LogionLayout, 0, 0, 300, u"Username");
  PasswordEdit = MakeField(LogionLayout, 0, 0, 300, u"Password");
  PasswordEdit->SetPassword(true);
  PlainTransportBox = MakeCheckBox(LogionLayout, 0, 0, u"Allow unencrypted connection (the password is sent in the clear)");
  // Hidden until the page is entered for FTP or WebDAV, the two types for which
  // RemoteServicesConfigurationFrameEnter shows it.
  PlainTransportBox->set_visible(false);
  ToggleButton = MakeButton(LogionLayout, 0, 0, 110, u"Connect", u"green");
  SaveButton = MakeButton(LogionLayout, 0, 0, 110, u"Save", u"blue");
  StatusLabel = MakeText(LogionLayout, 0, 0, 100, 20, u"Ready...");
  StatusLabel->set_v_align(Qt::AlignVCenter);
}

// --- wiring and entries --------------------------------------------------------------

void TYOXSettingsForm::BuildRemoteServiceTiles() {
  for (const TRemoteServiceElement& e : RemoteServicesFrame->ServiceTiles) {
    // The type is copied into the handler because e lasts only for this loop. The empty location
    // id tells the configuration page to set up a new service rather than open a stored one.
    e.Tile->on_click = [this, type = e.Type](gui::Control&) { OpenService(type, u""); };
  }
  TRemoteServicesConfigurationFrame* f = RemoteServicesConfigurationFrame;
  f->ToggleButton->on_click = [this](gui::Control&) { ToggleConnection(); };
  f->SaveButton->on_click = [this](gui::Control&) { SaveService(); };
  // The handler reads ConfiguredAdapter when the text changes, not when it is attached, so one
  // handler serves whichever service is open. Both fields share it because either can be the one
  // that decides.
  auto enable_save = [this](gui::Object*) {
    TRemoteServicesConfigurationFrame* c = RemoteServicesConfigurationFrame;
    c->SaveButton->set_enabled(ServiceAddressGiven(ConfiguredAdapter, c->AddressEdit->GetText(), c->UserEdit->GetText()));
  };
  f->AddressEdit->OnChange = enable_save;
  f->UserEdit->OnChange = enable_save;
  fs::set_host_key_confirm(AskHostKey);
  if (fs::g_fs != nullptr) {
    // The state change can concern any location, so the button is redrawn only when the id is that
    // of the service on the page.
    fs::g_fs->on_connect_state = [this](const WideString& id, bool) {
      if (ConfiguredAdapter != nullptr && ConfiguredAdapter->location_id == id) ShowConnectionState();
    };
  }
}

void TYOXSettingsForm::StorageFrameEnter() {
  StorageFrame->Animator->Play(StorageFrame->StorageSettingsImage, u"location80");
  StorageFrame->LoadLocations();
}

void TYOXSettingsForm::RemoteServicesFrameEnter() {
  RemoteServicesTimer->set_enabled(true);
  // The first tick is run by hand so the list is current as soon as the page appears, without
  // waiting for the timer interval.
  RemoteServicesTimerTick();
}

void TYOXSettingsForm::RemoteServicesTimerTick() {
  TRemoteServicesFrame* f = RemoteServicesFrame;
  // The timer switches itself off at the first tick after the page is hidden;
  // RemoteServicesFrameEnter starts it again.
  if (!f->visible()) {
    RemoteServicesTimer->set_enabled(false);
    return;
  }
  // The tiles are made again only when the service rows changed, so a tile
  // under the pointer keeps its hover between ticks.
  const int count = uid::g_uid != nullptr ? uid::g_uid->location_count() : -1;
  // The signature holds what a tile depends on: id, type and alias. A changed port or password
  // therefore does not rebuild the tiles, while a new alias does.
  WideString signature;
  for (int i = 0; i < count; ++i) {
    signature += TextOf(uid::g_uid->location_value_at(i, "location_id")) + u"|" +
                 TextOf(uid::g_uid->location_value_at(i, "location_type")) + u"|" +
                 TextOf(uid::g_uid->location_value_at(i, "alias")) + u"\n";
  }
  // With no tiles the rest runs even for an equal signature. The first tick needs this: with no
  // rows the signature is empty, like the initial one, and the labels below still have to be set.
  if (signature == m_services_signature && !f->ConfiguredTiles.empty()) return;
  m_services_signature = signature;
  // The tiles are deleted before the list is cleared, so no pointer to a dead tile is left for the
  // next tick.
  for (gui::Rectangle* r : f->ConfiguredTiles) delete r;
  f->ConfiguredTiles.clear();
  int shown = 0;
  for (int i = 0; i < count; ++i) {
    const int type = fs::location_type_from_name(TextOf(uid::g_uid->location_value_at(i, "location_type")));
    const ServiceType* s = ServiceOf(static_cast<std::uint8_t>(type));
    // Rows whose type is not in the table get no tile. That is why shown is counted apart from i:
    // it keeps the grid free of gaps and gives the right total for the label.
    if (s == nullptr) continue;
    const WideString id = TextOf(uid::g_uid->location_value_at(i, "location_id"));
    auto* tile = new gui::Rectangle(f->AvailableRemoteServices);
    tile->set_parent(f->AvailableRemoteServices);
    // Three tiles to a row: the fifth has shown = 4, so x = 4 + 1 * 181 = 185 and y = 4 + 1 * 40 =
    // 44.
    tile->set_bounds(4 + static_cast<float>(shown % 3) * 181, 4 + static_cast<float>(shown / 3) * 40, 177, 36);
    tile->set_corner_radius(3);
    tile->set_fill(QColor(0xF5, 0xF5, 0xF5));
    tile->set_stroke(Qt::transparent, 0);
    tile->set_cursor(Qt::PointingHandCursor);
    auto* icon = MakePicture(tile, 6, 7, 22, 22);
    try {
      ui::LoadResourceImage(*icon, s->picture);
    } catch (const gui::ResourceNotFound&) {
    }
    WideString alias = TextOf(uid::g_uid->location_value_at(i, "alias"));
    auto* name = MakeText(tile, 34, 0, 140, 36, alias.empty() ? WideString(s->name) : alias, 0xFF505A66);
    name->set_v_align(Qt::AlignVCenter);
    // The handler keeps its own copy of the id instead of the row number, so it still means the
    // same service if rows move before the click.
    tile->on_click = [this, t = s->type, id](gui::Control&) { OpenService(t, id); };
    f->ConfiguredTiles.push_back(tile);
    ++shown;
  }
  f->ServicesAvailableCount->set_visible(shown == 0);
  f->AvailableServicesInfoLabel->set_text(shown == 0 ? WideString(u"-")
                                                     : utf8_to_wide(std::to_string(shown)) + u" configured service" +
                                                           (shown == 1 ? u"" : u"s"));
}

// The selection is stored before the page is pushed because the configuration page reads its type
// and id from RemoteServicesFrame, not from arguments.
void TYOXSettingsForm::OpenService(std::uint8_t type, const WideString& location_id) {
  RemoteServicesFrame->SelectedServiceType = type;
  RemoteServicesFrame->SelectedLocationId = location_id;
  PushFrame(u"RemoteServicesConfigurationFrame");
}

void TYOXSettingsForm::DropConfiguredAdapter() {
  if (ConfiguredAdapter == nullptr) return;
  // An open location's adapter belongs to the registry: only let go of it.
  // The temporary one of a new service dies here.
  ConfiguredAdapter = nullptr;
  ConfiguredShared.reset();
  TemporaryAdapter.reset();
}

// Prepares the data behind the form: it picks or creates the adapter and fills EditAlias, EditUri,
// EditPort, EditUser and EditSecret. The fields themselves are written later by LayoutServiceForm,
// which does nothing if no adapter was found here.
void TYOXSettingsForm::RemoteServicesConfigurationFrameEnter() {
  TRemoteServicesConfigurationFrame* f = RemoteServicesConfigurationFrame;
  TRemoteServicesFrame* r = RemoteServicesFrame;
  f->StatusLabel->set_text(u"Ready...");
  f->StatusLabel->set_visible(false);
  ServiceFlag = 0;
  // The adapter of the previously shown service must go first, because the null test further down
  // decides whether a stored one is looked up.
  DropConfiguredAdapter();
  f->ToggleButton->set_enabled(true);
  const std::uint8_t type = r->SelectedServiceType;
  const ServiceType* s = ServiceOf(type);
  // Cleared before loading, so a missing picture shows nothing instead of the icon of the service
  // opened before.
  f->loginImage->set_bitmap(QImage());
  if (s != nullptr) {
    try {
      ui::LoadResourceImage(*f->loginImage, s->picture);
    } catch (const gui::ResourceNotFound&) {
    }
  }
  {
    using enum fs::LocationKind;
    if (IsType(type, amazon_s3) || IsType(type, box) || IsType(type, dropbox) || IsType(type, google_drive) ||
        IsType(type, one_drive))
      f->StatusLabel->set_visible(true);
  }
  // An empty id means a new service. It gets an id and a temporary adapter here, but no row in the
  // store until SaveService runs.
  if (r->SelectedLocationId.empty()) {
    if (IsType(type, fs::LocationKind::win)) {
      NewServiceUri = u"\\";
    } else if (fs::is_own_device(type)) {
      NewServiceUri = u"/";
    } else if (s != nullptr) {
      const WideString source = s->host_from_user ? f->UserEdit->GetText() : f->AddressEdit->GetText();
      NewServiceUri = utf8_to_wide(std::string(s->prefix) + core::turl::host_of(wide_to_utf8(source)));
    }
    // The id is made from the SHA-1 hash of a fresh GUID, written as hex and shortened. It is kept
    // in SelectedLocationId, where SaveService later takes it from.
    const ByteString guid = wide_to_utf8(core::tutil::new_guid_text(true));
    r->SelectedLocationId =
        core::tutil::truncate10(utf8_to_wide(core::tutil::bytes_to_hex(core::tutil::sha1_bytes(guid))));
    // A type outside the known range gets no adapter. ConfiguredAdapter then stays null, and
    // layout, connect and save each return early.
    if (type < fs::kLocationTypeCount) {
      fs::LocationRow row;
      row.location_id = r->SelectedLocationId;
      row.location_type = fs::location_type_name(type);
      row.uri = NewServiceUri;
      // Clamped before the cast, since a 16-bit port would wrap: 65537 would turn into 1.
      row.port = static_cast<std::uint16_t>(std::clamp(f->PortEdit->GetInteger(), 0, 65535));
      row.username = f->UserEdit->GetText();
      row.password = f->PasswordEdit->GetText();
      TemporaryAdapter = fs::make_location_adapter(type, fs::g_fs, row);
      // TemporaryAdapter owns the object; ConfiguredAdapter only borrows it, so the rest of the
      // form need not know whether the service is new or stored.
      ConfiguredAdapter = TemporaryAdapter.get();
    }
    EditAlias.clear();
    EditUri = NewServiceUri;
    EditPort.clear();
    EditUser.clear();
    EditSecret.clear();
  }
  // Still null for a stored service, whose adapter comes from the file system object and whose
  // texts come from its row. If either the row or the adapter is absent, the pointer stays null.
  if (ConfiguredAdapter == nullptr) {
    const int row = RowOfLocation(r->SelectedLocationId);
    if (row >= 0 && fs::g_fs != nullptr) {
      if (fs::AdapterPtr a = fs::g_fs->adapter_for_location(r->SelectedLocationId)) {
        // The shared handle is held as long as the page uses the plain pointer taken from it.
        ConfiguredShared = a;
        ConfiguredAdapter = a.get();
        EditAlias = TextOf(uid::g_uid->location_value_at(row, "alias"));
        EditUri = TextOf(uid::g_uid->location_value_at(row, "uri"));
        EditPort = TextOf(uid::g_uid->location_value_at(row, "port"));
        // The adapter's flag decides which pair of columns holds the credentials: username and
        // password, or key and secret. SaveService makes the same choice, and the two must agree
        // or saved credentials would not be found again.
        const bool user_password = (a->flags & fs::lfUserPassword) != 0;
        EditUser = TextOf(uid::g_uid->location_value_at(row, user_password ? "username" : "key"));
        EditSecret = TextOf(uid::g_uid->location_value_at(row, user_password ? "password" : "secret"));
      }
    }
  }
  f->PlainTransportBox->set_visible(IsType(type, fs::LocationKind::ftp) || IsType(type, fs::LocationKind::webdav));
  // Reset first so that the choice made for one service does not carry over to the next; a new
  // service has no row and stays unchecked.
  f->PlainTransportBox->SetChecked(false);
  if (!r->SelectedLocationId.empty()) {
    const int row = RowOfLocation(r->SelectedLocationId);
    if (row >= 0) {
      const uid::Variant v = uid::g_uid->location_value_at(row, "plain_transport");
      // The stored flag is accepted as a bool or as a non-zero integer. Any other value, such as
      // none at all, leaves unencrypted connections off.
      const auto* b = std::get_if<bool>(&v);
      const auto* n = std::get_if<std::int64_t>(&v);
      f->PlainTransportBox->SetChecked((b != nullptr && *b) || (n != nullptr && *n != 0));
    }
  }
}

// Copies the Edit values into the adapter and the fields, then places the controls from top to
// bottom. Each position is computed from controls placed before it, so the order of the steps
// matters.
void TYOXSettingsForm::LayoutServiceForm() {
  TRemoteServicesConfigurationFrame* f = RemoteServicesConfigurationFrame;
  fs::tfs_nelvo_adapter* a = ConfiguredAdapter;
  if (a == nullptr) return;
  f->UserEdit->SetPassword(false);
  f->PasswordEdit->SetPassword(true);
  a->alias = EditAlias;
  a->uri = EditUri;
  // An empty port text leaves the port the adapter already has.
  if (!EditPort.empty()) a->port = static_cast<std::uint16_t>(LeadingNumber(EditPort));
  SetFieldText(f->AliasEdit, EditAlias);
  SetFieldText(f->AddressEdit, EditUri);
  SetFieldText(f->PortEdit, EditPort);
  SetFieldText(f->UserEdit, EditUser);
  SetFieldText(f->PasswordEdit, EditSecret);

  const float layout_w = f->LogionLayout->width();
  const float field_w = f->AliasEdit->width();
  // Centres the column: a layout 430 wide with a field 300 wide gives x = 65. The other captions
  // and fields take their left edge from AliasCaption.
  const float field_x = gui::round_even((layout_w - field_w) / 2);
  f->AliasCaption->set_visible(true);
  f->AliasCaption->set_position(field_x, 0);
  f->AliasEdit->set_visible(true);
  f->AliasEdit->SetPlaceholder(u"Optional");
  f->AliasEdit->set_position(field_x, f->AliasCaption->y() + f->AliasCaption->height() + 4);
  // The icon sits on top of the alias field, with its right edge 4 past the field's right end.
  f->loginImage->set_position(f->AliasEdit->x() + f->AliasEdit->width() + 4 - f->loginImage->width(),
                              f->AliasEdit->y() - f->loginImage->height());
  const std::uint8_t type = RemoteServicesFrame->SelectedServiceType;
  // The address row needs both the adapter's flag and a server type; with either one missing,
  // address and port are hidden.
  const bool server = (a->flags & fs::lfServerAddress) != 0 && IsServerType(type);
  f->AddressCaption->set_visible(server);
  f->PortCaption->set_visible(server);
  if (server) {
    f->AddressCaption->set_position(f->AliasCaption->x(), f->AliasCaption->y() + f->AliasCaption->height() + 32);
    // The address field gives up room for the port: 300 - 64 - 16 = 220. This comes before the
    // port caption is placed, because that position uses the new width.
    f->AddressEdit->set_width(f->AliasEdit->width() - f->PortEdit->width() - 16);
    f->AddressEdit->SetPlaceholder(u"Address/Host");
    f->PortCaption->set_position(f->AddressCaption->x() + f->AddressEdit->width() + 16, f->AddressCaption->y());
    f->PortEdit->SetPlaceholder(u"#");
  }
  f->UsernameCaption->set_visible(true);
  // Without an address row the user name is placed right below the alias, so the cloud types show
  // no empty gap.
  const float user_top = server ? f->AddressCaption->y() + f->AddressEdit->height() + 32
                                : f->AliasCaption->y() + f->AliasEdit->height() + 32;
  f->UsernameCaption->set_position(f->AliasCaption->x(), user_top);
  f->UserEdit->SetPlaceholder(u"Username");
  f->PasswordCaption->set_visible(true);
  f->PasswordCaption->set_position(f->AliasCaption->x(), f->UsernameCaption->y() + f->UserEdit->height() + 32);
  f->PasswordEdit->SetPlaceholder(u"Password");
  f->AliasEdit->set_x(f->AliasCaption->x());
  // Visibility is taken from the captions, so a field and its caption appear and vanish together.
  f->AddressEdit->set_visible(f->AddressCaption->visible());
  f->PortEdit->set_visible(f->PortCaption->visible());
  f->AddressEdit->set_position(f->AliasCaption->x(), f->AddressCaption->y() + f->AddressCaption->height() + 8);
  f->PortEdit->set_position(f->AddressEdit->x() + f->AddressEdit->width() + 8, f->AddressEdit->y());
  f->UserEdit->set_visible(f->UsernameCaption->visible());
  f->PasswordEdit->set_visible(f->PasswordCaption->visible());
  f->UserEdit->set_position(f->AliasCaption->x(), f->UsernameCaption->y() + f->UsernameCaption->height() + 8);
  f->PasswordEdit->set_position(f->AliasCaption->x(), f->PasswordCaption->y() + f->PasswordCaption->height() + 8);
  f->PlainTransportBox->set_position(f->AliasCaption->x(), f->PasswordEdit->y() + f->PasswordEdit->height() + 6);

  ShowConnectionState();
  const float buttons_top = f->LogionLayout->height() - f->SaveButton->height();
  f->ToggleButton->set_position(0, buttons_top);
  f->SaveButton->set_position(layout_w - f->SaveButton->width(), buttons_top);
  // Checked after the fields were filled above, so a stored service with a host or user name can
  // be saved at once.
  f->SaveButton->set_enabled(ServiceAddressGiven(a, f->AddressEdit->GetText(), f->UserEdit->GetText()));
  // The status text takes what is left between the buttons, with a gap of 6 on each side. With
  // buttons 110 wide in a layout of 430 it starts at 116 and is 320 - 6 - 116 = 198 wide.
  const float status_x = f->ToggleButton->x() + f->ToggleButton->width() + 6;
  f->StatusLabel->set_bounds(status_x, f->SaveButton->y() + 6, f->SaveButton->x() - 6 - status_x, 20);
}

// Derives the button from the adapter's connected flag alone, and no adapter counts as
// disconnected. It keeps no state, so it can be called after any change.
void TYOXSettingsForm::ShowConnectionState() {
  TRemoteServicesConfigurationFrame* f = RemoteServicesConfigurationFrame;
  const bool open = ConfiguredAdapter != nullptr && ConfiguredAdapter->connected;
  f->ToggleButton->SetText(open ? u"Disconnect" : u"Connect");
  f->ToggleButton->SetColor(open ? u"red" : u"green");
}

void TYOXSettingsForm::ToggleConnection() {
  TRemoteServicesConfigurationFrame* f = RemoteServicesConfigurationFrame;
  fs::tfs_nelvo_adapter* a = ConfiguredAdapter;
  if (a == nullptr) return;
  f->StatusLabel->set_visible(true);
  // The adapter's state, not the button's text, decides the direction, so a click is right even if
  // the connection changed in the meantime.
  if (a->connected) {
    a->disconnect();
    f->StatusLabel->set_text(u"Disconnected.");
    ShowConnectionState();
    return;
  }
  // The form's fields are what the user means to connect with.
  const std::uint8_t type = RemoteServicesFrame->SelectedServiceType;
  if (IsServerType(type)) {
    a->uri = f->AddressEdit->GetText();
    if (const ServiceType* s = ServiceOf(type); s != nullptr && a->uri.find(u"://") == WideString::npos) {
      a->uri = utf8_to_wide(std::string(s->prefix)) + a->uri;
    }
    // Text outside the port range is pulled to its ends before the cast, so 70000 becomes 65535.
    a->port = static_cast<std::uint16_t>(std::clamp<std::int64_t>(LeadingNumber(f->PortEdit->GetText()), 0, 65535));
  }
  a->username = f->UserEdit->GetText();
  a->password = f->PasswordEdit->GetText();
  // The casts give null for other adapter kinds, so the checkbox reaches only the FTP and DAV
  // adapters. It is set before connect, which is the call it is meant for.
  if (auto* ftp = dynamic_cast<fs::tfs_ftp_adapter*>(a)) ftp->plain_transport = f->PlainTransportBox->Checked;
  if (auto* dav = dynamic_cast<fs::tfs_dav_adapter*>(a)) dav->plain_transport = f->PlainTransportBox->Checked;
  // Cleared so that a message from an earlier attempt is not shown as the reason for this one.
  a->last_error.clear();
  f->StatusLabel->set_text(u"Connecting...");
  a->connect();
  // Success is read from the adapter's flag after the call; if it is not set, the adapter's
  // message is shown, or a general one when that is empty.
  const bool ok = a->connected;
  // The adapter's error names the server's answer, never the password.
  f->StatusLabel->set_text(ok ? WideString(u"Connected.")
                              : (a->last_error.empty() ? WideString(u"The connection failed.") : a->last_error));
  ShowConnectionState();
}

// Writes the form to the service's row. It takes the texts from the fields, not from the adapter,
// so a service can be saved without ever having been connected.
void TYOXSettingsForm::SaveService() {
  TRemoteServicesConfigurationFrame* f = RemoteServicesConfigurationFrame;
  fs::tfs_nelvo_adapter* a = ConfiguredAdapter;
  if (a == nullptr || uid::g_uid == nullptr) return;
  // Repeats the test behind the button, so that a call made while the fields are incomplete writes
  // nothing.
  if (!ServiceAddressGiven(a, f->AddressEdit->GetText(), f->UserEdit->GetText())) return;
  const std::uint8_t type = RemoteServicesFrame->SelectedServiceType;
  const WideString id = RemoteServicesFrame->SelectedLocationId;
  int row = RowOfLocation(id);
  // A service without a row is written at the index after the last one: with rows 0 to 2 that is
  // 3. The max turns a negative count into row 0.
  if (row < 0) row = std::max(uid::g_uid->location_count(), 0);
  const ServiceType* s = ServiceOf(type);
  WideString uri = f->AddressEdit->GetText();
  // For these types the address field is hidden or unused, so the uri is built from the user name;
  // the others keep the typed address and get the scheme only if it has none.
  if (s != nullptr && s->host_from_user) {
    uri = utf8_to_wide(std::string(s->prefix) + core::turl::host_of(wide_to_utf8(f->UserEdit->GetText())));
  } else if (s != nullptr && uri.find(u"://") == WideString::npos) {
    uri = utf8_to_wide(std::string(s->prefix)) + uri;
  }
  const bool user_password = (a->flags & fs::lfUserPassword) != 0;
  // All fields go to the row chosen above, one at a time.
  auto set = [&](std::string_view field, const uid::Variant& v) { uid::g_uid->set_location_value_at(row, field, v); };
  set("location_id", id);
  set("alias", f->AliasEdit->GetText());
  set("location_type", fs::location_type_name(type));
  set("uri", uri);
  set("port", std::clamp<std::int64_t>(LeadingNumber(f->PortEdit->GetText()), 0, 65535));
  // Both secrets go only through the store's accessors, which keep them
  // protected at rest.
  set(user_password ? "username" : "key", f->UserEdit->GetText());
  set(user_password ? "password" : "secret", f->PasswordEdit->GetText());
  set("plain_transport", f->PlainTransportBox->Checked);
  // Runs after the last field is written, so the adapters are refreshed from the complete row and
  // not from a half-written one.
  if (fs::g_fs != nullptr) fs::g_fs->location_adapters_refresh();
  f->StatusLabel->set_visible(true);
  f->StatusLabel->set_text(u"Saved.");
}

}  // namespace nelvo::settings
