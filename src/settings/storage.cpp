/*
 * Shows the profile's location rows as a list of tiles and moves the selected row's settings
 * between the profile store and the controls. LoadLocations rebuilds the tiles and passes the
 * first one to LocationTileClick, which looks up the tile's row by location id, sets SelectedIndex
 * and fills the controls with Loading set. From then on a change in a control ends in
 * SaveLocationSettings, which writes the whole set of fields back to the row at SelectedIndex.
 * Deleting a location removes its row first and leaves the rebuilding of the tiles to
 * RefreshTimer. The helpers at the top turn loosely typed row values into text, numbers and flags,
 * so a missing store or an unexpected type gives a default instead of a failure.
 */
#include "settings/storage.h"

#include <QFontMetricsF>
#include <QLocale>
#include <cmath>

#include "core/os.h"
#include "core/util.h"
#include "fs/adapter.h"
#include "fs/fs.h"
#include "platform/gui/resources.h"
#include "settings/dialogs.h"
#include "uid/uid.h"

namespace nelvo::settings {

namespace {

constexpr float kTileHeight = 32;
// Equal to kTileHeight, so one wheel event moves the list by one tile.
constexpr std::int32_t kWheelStep = 32;

// Converts by the type actually held. A flag becomes "1" or "0", which NumberOf reads back as the
// same flag, and a type not tested here gives empty text.
WideString TextOf(const uid::Variant& v) {
  if (const auto* s = std::get_if<WideString>(&v)) return *s;
  if (const auto* n = std::get_if<std::int64_t>(&v)) return utf8_to_wide(std::to_string(*n));
  if (const auto* b = std::get_if<bool>(&v)) return *b ? u"1" : u"0";
  return {};
}

// Text counts by its leading digits only, so "12ab" gives 12 and "ab" gives 0; a type not tested
// here also gives 0.
std::int64_t NumberOf(const uid::Variant& v) {
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (const auto* s = std::get_if<WideString>(&v)) return LeadingNumber(*s);
  return 0;
}

// Goes through NumberOf, so the text "1" is true, while the text "true" has no leading digit and
// is false.
bool BoolOf(const uid::Variant& v) { return NumberOf(v) != 0; }

// Without a profile store this returns a default-constructed Variant, which lets callers read
// fields without testing g_uid themselves.
uid::Variant RowValue(int index, std::string_view field) {
  return uid::g_uid != nullptr ? uid::g_uid->location_value_at(index, field) : uid::Variant{};
}

// The numbers are the positions of the buttons in SecurityRadios, so the two orders must change
// together. A number other than 0 or 1, negative ones included, is named "Shared".
WideString SecurityName(std::int64_t value) {
  switch (value) {
    case 0: return u"Public";
    case 1: return u"Private";
    default: return u"Shared";
  }
}

// The control always starts in slider mode at 0; a caller that wants a progress bar has to switch
// the mode afterwards, as the two index bars do.
ui::TYOXProgressSlider* MakeSlider(gui::Control* parent, float x, float y, float w, float max) {
  auto* s = new ui::TYOXProgressSlider(parent);
  ui::SetControlParent(s, parent);
  s->set_bounds(x, y, w, 9);
  s->SetTheme(1);
  s->SetMode(ui::kSliderMode);
  s->SetMax(max);
  s->SetValue(0);
  return s;
}

// Picks `index` of a radio group and clears the others.
void CheckOne(const std::vector<ui::TYOXRadioButton*>& group, std::size_t index) {
  // An index outside the group would clear all the buttons, so values read from a row are clamped
  // to 0..2 before they get here.
  for (std::size_t i = 0; i < group.size(); ++i) group[i]->SetChecked(i == index);
}

// Needs at least two buttons. The lowest checked position wins, and 2 is returned without looking
// at the third button, so a group with nothing checked also reads as 2.
std::int64_t CheckedOf(const std::vector<ui::TYOXRadioButton*>& group) {
  if (group[0]->Checked) return 0;
  if (group[1]->Checked) return 1;
  return 2;
}

}  // namespace

gui::ColorAnimation* MakeTileHover(gui::Rectangle* tile, std::uint32_t fill) {
  auto* hover = new gui::ColorAnimation(tile);
  hover->set_parent(tile);
  hover->set_property_name(u"Fill.Color");
  // This is the colour the tile fades back to when the pointer leaves. Code that later changes the
  // tile's fill must set it again, as LocationTileClick does.
  hover->set_start_value(QColor::fromRgba(fill));
  hover->set_stop_value(QColor::fromRgba(kTileHover));
  hover->set_duration(0.2f);
  hover->set_trigger(u"IsMouseOver=true");
  hover->set_trigger_inverse(u"IsMouseOver=false");
  return hover;
}

WideString PriorityName(float value) {
  // Under the default rounding mode 2.5 becomes 2, "Lower", and 3.5 becomes 4, "Higher".
  // SaveLocationSettings rounds the same way, so the name shown matches the number stored. Values
  // outside 0..4, negative ones included, read as "Highest".
  switch (static_cast<int>(std::nearbyint(value))) {
    case 0: return u"Idle";
    case 1: return u"Lowest";
    case 2: return u"Lower";
    case 3: return u"Normal";
    case 4: return u"Higher";
    default: return u"Highest";
  }
}

WideString BandwidthText(const WideString& word, float value) {
  // Only exactly 0 means unlimited; 0.4 would read "Upload 0.40 kb/s".
  if (value == 0) {
    WideString lower = word;
    // std::tolower is defined only for unsigned char values and EOF, so the word must stay within
    // that range; the callers here pass plain ASCII.
    for (auto& c : lower) c = static_cast<char16_t>(std::tolower(c));
    return u"Unlimited " + lower;
  }
  // The fixed English locale keeps the comma grouping and the decimal point the same whatever the
  // user's locale is.
  const QString number = QLocale(QLocale::English).toString(static_cast<double>(value), 'f', 2);
  return word + u" " + gui::from_qstring(number) + u" kb/s";
}

// Reading stops at the first character that is not a digit, so "80a" gives 80, while "-5" and text
// that starts with a space give 0. The result is therefore never negative.
std::int64_t LeadingNumber(const WideString& text) {
  std::int64_t n = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') break;
    // Stops before n * 10 + 9 could pass INT64_MAX. An overlong number is cut to its first digits
    // instead of being raised to the maximum: twenty nines give a number of eighteen nines.
    if (n > (INT64_MAX - 9) / 10) break;
    n = n * 10 + (c - u'0');
  }
  return n;
}

// Splits the text in half and removes characters next to the cut, in turn from the end of the
// first half and the start of the second. "abcdefgh" becomes "abc...efgh", then "abc...fgh", and
// so on until it fits. Text that is already narrower than the width comes back unchanged.
WideString MiddleEllipsisText(gui::Control* owner, const WideString& text, float width) {
  gui::TextStyle style;
  // An owner that is null or not a gui::Text is measured with the default text style.
  if (auto* t = dynamic_cast<gui::Text*>(owner)) style = t->style();
  const QFontMetricsF metrics(gui::make_font(style));
  auto measure = [&](const WideString& s) { return static_cast<float>(metrics.horizontalAdvance(gui::to_qstring(s))); };
  WideString shown = text;
  WideString first = text.substr(0, text.size() / 2);
  WideString second = text.substr(text.size() / 2);
  bool from_first = true;
  // Each pass removes one character, so the loop ends. It also stops once the text measures 16 or
  // less, or when both halves are used up and only the dots remain, so the result can still be
  // wider than a very small width.
  while (measure(shown) >= width && measure(shown) > 16 && (!first.empty() || !second.empty())) {
    // When one half is empty the other gives up the character, whichever one's turn it is.
    if ((from_first && !first.empty()) || second.empty()) first.pop_back();
    else second.erase(0, 1);
    from_first = !from_first;
    shown = first + u"..." + second;
  }
  return shown;
}

// The empty result doubles as "not known", so callers test for it before comparing; otherwise a
// row with an empty id would pass for this computer.
WideString OwnLocationId() {
  if (uid::g_uid == nullptr || core::g_os == nullptr) return {};
  return TextOf(uid::g_uid->location_value(core::g_os->machine_id(0), "location_id"));
}

// Only builds the controls and connects their handlers; no row is read until LoadLocations runs.
// SelectedIndex is still -1 here, so a handler that fires early saves nothing.
TStorageFrame::TStorageFrame(gui::Object* owner) : TSettingsFrame(owner, u"StorageFrame", u"<b>Storage</b> locations", 700, 456) {
  StorageSettingsImage = MakePicture(this, 0, 0, 48, 48);
  Animator = MakeAnimator();
  IntroLabel = MakeText(this, 60, 0, 640, 48,
                        u"Locations provide remote access to computers and devices. Locations points are created "
                        u"automatically upon using your profile from any place that you need remote access.");
  IntroLabel->set_word_wrap(true);

  ListArea = new gui::Rectangle(this);
  ListArea->set_parent(this);
  ListArea->set_bounds(0, 56, 700, 130);
  ListArea->set_fill(Qt::white);
  ListArea->set_stroke(QColor(0, 0, 0, 40), 1);
  ListArea->set_corner_radius(4);
  // ListContent grows taller than this area and is moved up to scroll, so the tiles outside the
  // area have to be clipped.
  ListArea->set_clip_children(true);
  ListContent = new gui::Layout(ListArea);
  ListContent->set_parent(ListArea);
  ListContent->set_bounds(0, 0, 700, 130);
  ListScrollBar = new ui::TYOXScrollBar(ListArea);
  ui::SetControlParent(ListScrollBar, ListArea);
  ListScrollBar->set_bounds(690, 0, 8, 130);
  // Scrolling shifts the content by the negated position: at 64 the content sits at -64, which
  // moves two tiles of 32 out at the top.
  ListScrollBar->OnChange = [this](gui::Object*, std::int32_t& position) { ListContent->set_y(-static_cast<float>(position)); };
  ListArea->on_mouse_wheel = [this](gui::Control&, Qt::KeyboardModifiers, int delta, bool& handled) {
    ListScrollBar->SetPosition(ListScrollBar->Position + (delta < 0 ? kWheelStep : -kWheelStep));
    // Takes the position back from the scroll bar instead of reusing the sum above, so the content
    // follows the value the bar really holds.
    ListContent->set_y(-static_cast<float>(ListScrollBar->Position));
    handled = true;
  };

  // Proxy.
  MakeText(this, 10, 196, 200, 18, u"<b>Proxy configuration</b>");
  // The position in this list is the number stored as socks_type, so reordering the buttons would
  // change the meaning of saved rows.
  ProxyRadios = {MakeRadio(this, 10, 218, u"None"), MakeRadio(this, 68, 218, u"SOCKS4"),
                 MakeRadio(this, 140, 218, u"SOCKS5")};
  MakeText(this, 10, 242, 190, 16, u"Proxy address:");
  ProxyAddressEdit = MakeField(this, 10, 260, 134, u"IP address");
  ProxyPortEdit = MakeField(this, 150, 260, 50, u"Port");
  MakeText(this, 10, 294, 190, 16, u"Username:");
  ProxyUserEdit = MakeField(this, 10, 312, 190, u"");
  MakeText(this, 10, 346, 190, 16, u"Password:");
  ProxyPasswordEdit = MakeField(this, 10, 364, 190, u"");
  ProxyPasswordEdit->SetPassword(true);

  // Transfers.
  MakeText(this, 224, 196, 150, 18, u"<b>Transfer control</b>");
  const char16_t* transfer_captions[] = {u"Simultaneous uploads", u"Simultaneous downloads", u"Downloads per IP",
                                         u"Maximum connections"};
  // Pointers to the member fields, paired by position with the captions above; the loop creates
  // each edit and stores it in its field, 48 lower than the one before.
  ui::TYOXTransformer** transfer_edits[] = {&UploadsEdit, &DownloadsEdit, &PerIpEdit, &ConnectionsEdit};
  for (int i = 0; i < 4; ++i) {
    MakeText(this, 224, 220 + i * 48, 150, 16, transfer_captions[i]);
    *transfer_edits[i] = MakeField(this, 224, 238 + i * 48, 80, u"");
  }

  // Bandwidth and security.
  MakeText(this, 392, 196, 150, 18, u"<b>Bandwidth control</b>");
  UploadLabel = MakeText(this, 392, 220, 150, 16, u"Unlimited upload");
  UploadSlider = MakeSlider(this, 392, 240, 140, 10000);
  DownloadLabel = MakeText(this, 392, 256, 150, 16, u"Unlimited download");
  DownloadSlider = MakeSlider(this, 392, 276, 140, 10000);
  MakeText(this, 392, 298, 150, 18, u"<b>Location security</b>");
  // The position is the stored security value and has to agree with SecurityName.
  SecurityRadios = {MakeRadio(this, 392, 320, u"Public"), MakeRadio(this, 392, 342, u"Private"),
                    MakeRadio(this, 392, 364, u"Shared")};
  IdleBox = MakeCheckBox(this, 392, 394, u"More resources when idle");

  // Accessibility and indexing.
  MakeText(this, 560, 196, 140, 18, u"<b>Accessibility</b>");
  IndexBox = MakeCheckBox(this, 560, 220, u"Index location");
  HiddenBox = MakeCheckBox(this, 560, 242, u"Hidden files");
  SystemBox = MakeCheckBox(this, 560, 264, u"System files");
  PriorityLabel = MakeText(this, 560, 288, 140, 16, u"Normal");
  // The maximum of 5 gives the six steps that PriorityName has names for.
  PrioritySlider = MakeSlider(this, 560, 308, 130, 5);
  MakeText(this, 560, 324, 50, 16, u"File:");
  MakeText(this, 560, 342, 50, 16, u"Folder:");
  MakeText(this, 560, 360, 50, 16, u"Size:");
  FileStatus = MakeText(this, 610, 324, 90, 16, u"Unavailable");
  FolderStatus = MakeText(this, 610, 342, 90, 16, u"Unavailable");
  SizeStatus = MakeText(this, 610, 360, 90, 16, u"Unavailable");
  IndexFilesProgress = MakeSlider(this, 560, 384, 130, 0);
  IndexFilesProgress->SetMode(ui::kProgressBarMode);
  IndexSizeProgress = MakeSlider(this, 560, 400, 130, 0);
  IndexSizeProgress->SetMode(ui::kProgressBarMode);
  RemoteServicesLink = MakeLink(this, 560, 428, u"Remote services", 140);

  RefreshTimer = new gui::Timer(this);
  RefreshTimer->set_interval(100);
  RefreshTimer->set_enabled(false);
  RefreshTimer->on_timer = [this](gui::Timer& t) {
    // Switching itself off first makes the timer fire once per request; otherwise the list would
    // be rebuilt at each interval and the selection thrown back to the first tile.
    t.set_enabled(false);
    LoadLocations();
  };

  // Every change is saved at once.
  auto save = [this](gui::Object*) { SaveLocationSettings(); };
  // The handlers are connected after all the controls exist, because a single save reads nearly
  // all of them.
  for (auto* r : ProxyRadios) r->OnChange = save;
  for (auto* r : SecurityRadios) r->OnChange = save;
  for (auto* b : {IdleBox, IndexBox, HiddenBox, SystemBox}) b->OnChange = save;
  for (auto* e : {ProxyAddressEdit, ProxyPortEdit, ProxyUserEdit, ProxyPasswordEdit, UploadsEdit, DownloadsEdit,
                  PerIpEdit, ConnectionsEdit}) {
    e->OnChange = save;
  }
  // The sliders go through their own methods, which refresh the label and the cached value before
  // saving; SaveLocationSettings reads that cached value, not the slider.
  UploadSlider->OnChange = [this](float v, float) { UploadLimitChange(v); };
  DownloadSlider->OnChange = [this](float v, float) { DownloadLimitChange(v); };
  PrioritySlider->OnChange = [this](float v, float) { PriorityChange(v); };
}

TStorageFrame::~TStorageFrame() = default;

// Only the tile is deleted directly; the icon, texts, button and animation were created with it as
// their owner. Clearing the list straight after drops the pointers to them. This must not run from
// a handler of a tile or its button, since it would delete the object whose handler is still
// running.
void TStorageFrame::FreeTiles() {
  for (auto& e : LocationElements) delete e.Tile;
  LocationElements.clear();
}

void TStorageFrame::LoadLocations() {
  FreeTiles();
  // Keeps SaveLocationSettings from writing to an old row number while the list is rebuilt.
  SelectedIndex = -1;
  float y = 1;
  // With no store the count is -1, so the loop is skipped and the list stays empty.
  const int count = uid::g_uid != nullptr ? uid::g_uid->location_count() : -1;
  const WideString own = OwnLocationId();
  const float tile_width = ListArea->width() - 2;
  for (int i = 0; i < count; ++i) {
    const int type = fs::location_type_from_name(TextOf(RowValue(i, "location_type")));
    // Skipped rows still use up an index, so i is the row number in the store and not the position
    // in LocationElements.
    if (!fs::is_own_device(type)) continue;
    TLocationElement e;
    e.LocationId = TextOf(RowValue(i, "location_id"));
    // This shade follows the row number, but the LocationTileClick at the end repaints by list
    // position. If rows 0 and 2 are the ones shown, both start grey and the second then turns
    // white.
    const std::uint32_t fill = (i % 2 == 1) ? kTileWhite : kTileGrey;
    e.Tile = new gui::Rectangle(ListContent);
    e.Tile->set_parent(ListContent);
    e.Tile->set_bounds(1, y, tile_width, kTileHeight);
    e.Tile->set_fill(QColor::fromRgba(fill));
    e.Tile->set_stroke(Qt::transparent, 0);
    e.Tile->set_corner_radius(2);
    e.Tile->set_cursor(Qt::PointingHandCursor);
    // The click handler finds the row again by this id, so a tile does not depend on its row
    // keeping the same number.
    e.Tile->set_tag_string(e.LocationId);
    e.Tile->set_tag(fill);
    e.Tile->on_click = [this](gui::Control& c) { LocationTileClick(dynamic_cast<gui::Rectangle*>(&c)); };
    y += kTileHeight;
    e.HoverAnimation = MakeTileHover(e.Tile, fill);
    e.Icon = MakePicture(e.Tile, 6, 8, 16, 16);
    // A missing image resource leaves the tile without a picture but still in the list.
    try {
      // The stored type of this computer's row stays "Win" (profiles and
      // peers rely on it), but this computer runs Linux: its tile says so.
      const bool this_computer = !own.empty() && e.LocationId == own;
      ui::LoadResourceImage(*e.Icon, this_computer ? u"protocol_linux_on" : u"protocol_windows_on");
      e.Icon->set_wrap_mode(gui::WrapMode::fit);
    } catch (const gui::ResourceNotFound&) {
    }
    // Apart from the alias, the columns are placed from the right edge. With a tile width of 698
    // they start at 218, 298, 418 and 548, and the delete button sits at 678.
    auto text = [&](float x, const WideString& s) {
      auto* t = MakeText(e.Tile, x, 0, 200, kTileHeight, s);
      t->set_word_wrap(false);
      t->set_v_align(Qt::AlignVCenter);
      return t;
    };
    e.AliasText = text(e.Icon->x() + e.Icon->width() + 6, TextOf(RowValue(i, "alias")));
    e.SecurityText = text(tile_width - 480, SecurityName(NumberOf(RowValue(i, "security"))));
    e.TotalText = text(tile_width - 400, u"Total: " + core::tutil::format_size(NumberOf(RowValue(i, "total_size"))));
    e.FreeText = text(tile_width - 280, u"Free: " + core::tutil::format_size(NumberOf(RowValue(i, "free_size"))));
    e.AddressText = text(tile_width - 150, u"Last IP: " + TextOf(RowValue(i, "ip")));
    e.DeleteButton = new ui::TYOXAdvancedButton(e.Tile);
    ui::SetControlParent(e.DeleteButton, e.Tile);
    e.DeleteButton->set_bounds(tile_width - 20, 10, 13, 13);
    e.DeleteButton->SetImage(u"copy_control_cancel_gray");
    e.DeleteButton->SetHoverImage(u"copy_control_cancel_blue");
    e.DeleteButton->SetHint(5, u"Delete location");
    // This is the row number at load time, which DeleteLocationClick uses to read the row. It goes
    // out of date when rows are removed, hence the reload after a deletion.
    e.DeleteButton->set_tag(i);
    e.DeleteButton->OnClick = [this](gui::Object* b) { DeleteLocationClick(b); };
    // Hides the button on this computer's own row. When the own id is not known, the second test
    // keeps the button visible even on a row whose id is empty.
    e.DeleteButton->set_visible(e.LocationId != own || own.empty());
    LocationElements.push_back(e);
  }
  FileStatus->set_text(u"Unavailable");
  FolderStatus->set_text(u"Unavailable");
  SizeStatus->set_text(u"Unavailable");
  IndexFilesProgress->SetValue(0);
  IndexSizeProgress->SetValue(0);
  // y starts at 1 and grows by 32 per tile, so ten tiles need 321, while three need only 97 and
  // the height of the list area is used instead.
  ListContent->set_height(std::max(ListArea->height(), y));
  ListScrollBar->SetParams(0, 0, static_cast<std::int32_t>(kTileHeight * LocationElements.size()), 64, kWheelStep);
  ListContent->set_y(0);
  ListScrollBar->bring_to_front();
  // Selecting the first tile also loads its settings and repaints the list. With no tiles
  // SelectedIndex stays -1, so edits on the page are not saved.
  if (!LocationElements.empty()) LocationTileClick(LocationElements.front().Tile);
}

// Finds the row, repaints the tiles, then copies the row into the controls. It is called both by a
// click and by LoadLocations.
void TStorageFrame::LocationTileClick(gui::Rectangle* tile) {
  if (tile == nullptr) return;
  const int count = uid::g_uid != nullptr ? uid::g_uid->location_count() : -1;
  int found = -1;
  for (int i = 0; i < count; ++i) {
    // The first row with the id wins if there are duplicates.
    if (TextOf(RowValue(i, "location_id")) == tile->tag_string()) {
      found = i;
      break;
    }
  }
  for (std::size_t k = 0; k < LocationElements.size(); ++k) {
    TLocationElement& e = LocationElements[k];
    const std::uint32_t resting = (k % 2 == 1) ? kTileWhite : kTileGrey;
    const std::uint32_t fill = e.Tile == tile ? kTileSelected : resting;
    e.Tile->set_fill(QColor::fromRgba(fill));
    // The hover animation returns to its start value, so without this a tile would fade back to
    // its earlier colour after the pointer leaves.
    e.HoverAnimation->set_start_value(QColor::fromRgba(fill));
  }
  if (found < 0) {
    Dialogs().Error(form(), u"Location index is out of bounds!");
    return;
  }
  SelectedIndex = found;
  // The calls below reach SaveLocationSettings while the controls still hold a mix of the old and
  // the new row. There must be no return between here and the reset at the end, or later edits
  // would stop being saved.
  Loading = true;
  // Clamping turns a stored 7 into 2 and -1 into 0, so exactly one button ends up checked.
  CheckOne(ProxyRadios, static_cast<std::size_t>(std::clamp<std::int64_t>(NumberOf(RowValue(found, "socks_type")), 0, 2)));
  SetFieldText(ProxyAddressEdit, TextOf(RowValue(found, "socks_ip")));
  const std::int64_t port = NumberOf(RowValue(found, "socks_port"));
  // Port 0 is shown as an empty field, and an empty field is saved as 0 again.
  SetFieldText(ProxyPortEdit, port == 0 ? WideString() : utf8_to_wide(std::to_string(port)));
  SetFieldText(ProxyUserEdit, TextOf(RowValue(found, "socks_username")));
  SetFieldText(ProxyPasswordEdit, TextOf(RowValue(found, "socks_password")));
  SetFieldText(UploadsEdit, utf8_to_wide(std::to_string(NumberOf(RowValue(found, "limit_upload")))));
  SetFieldText(DownloadsEdit, utf8_to_wide(std::to_string(NumberOf(RowValue(found, "max_download_allowed")))));
  SetFieldText(PerIpEdit, utf8_to_wide(std::to_string(NumberOf(RowValue(found, "max_upload_per_ip")))));
  SetFieldText(ConnectionsEdit, utf8_to_wide(std::to_string(NumberOf(RowValue(found, "max_connections")))));
  const auto up = static_cast<float>(NumberOf(RowValue(found, "upload_band_allow")));
  const auto down = static_cast<float>(NumberOf(RowValue(found, "download_band_allow")));
  const auto prio = static_cast<float>(NumberOf(RowValue(found, "index_priority")));
  UploadSlider->SetValue(up);
  DownloadSlider->SetValue(down);
  PrioritySlider->SetValue(prio);
  // Called directly so that the label and m_upload take the row's own value, whatever SetValue
  // did. A stored 20000, beyond the slider's maximum of 10000, therefore stays 20000 in m_upload
  // for the next save.
  UploadLimitChange(up);
  DownloadLimitChange(down);
  PriorityChange(prio);
  IdleBox->SetChecked(BoolOf(RowValue(found, "more_resource_use_on_idle")));
  IndexBox->SetChecked(BoolOf(RowValue(found, "index_location")));
  HiddenBox->SetChecked(BoolOf(RowValue(found, "show_hidden_files")));
  SystemBox->SetChecked(BoolOf(RowValue(found, "show_system_files")));
  CheckOne(SecurityRadios, static_cast<std::size_t>(std::clamp<std::int64_t>(NumberOf(RowValue(found, "security")), 0, 2)));
  const WideString own = OwnLocationId();
  // The test for an empty id stops a row without an id from matching when this computer's own id
  // is not known.
  const bool is_own = !own.empty() && own == tile->tag_string();
  IndexBox->set_enabled(is_own);
  if (!is_own) ShowUnavailable();
  Loading = false;
}

// Runs for slider moves and while a row is loaded; in the second case the save returns at once,
// but m_upload and the label are still brought up to date.
void TStorageFrame::UploadLimitChange(float value) {
  m_upload = value;
  UploadLabel->set_text(BandwidthText(u"Upload", value));
  SaveLocationSettings();
}

void TStorageFrame::DownloadLimitChange(float value) {
  m_download = value;
  DownloadLabel->set_text(BandwidthText(u"Download", value));
  SaveLocationSettings();
}

// Keeps the unrounded value; the label and the save each round it in the same way.
void TStorageFrame::PriorityChange(float value) {
  m_priority = value;
  PriorityLabel->set_text(PriorityName(value));
  SaveLocationSettings();
}

// Writes the full set of fields whichever control changed, so the controls and the cached slider
// values must all belong to the selected row when this runs.
void TStorageFrame::SaveLocationSettings() {
  if (Loading || SelectedIndex < 0 || uid::g_uid == nullptr) return;
  auto set = [this](std::string_view field, const uid::Variant& v) {
    uid::g_uid->set_location_value_at(SelectedIndex, field, v);
  };
  auto number = [](ui::TYOXTransformer* e, std::int64_t max) {
    // Text without leading digits is stored as 0 and larger numbers are cut to the limit: "70000"
    // as a port becomes 65535.
    return uid::Variant(std::min(LeadingNumber(e->GetText()), max));
  };
  const std::int64_t socks = CheckedOf(ProxyRadios);
  // Checks just the button whose number is being stored, so the group shows the saved value even
  // if none or several were checked.
  CheckOne(ProxyRadios, static_cast<std::size_t>(socks));
  set("socks_type", socks);
  set("socks_username", ProxyUserEdit->GetText());
  // The profile store keeps this secret protected at rest.
  set("socks_password", ProxyPasswordEdit->GetText());
  set("socks_ip", ProxyAddressEdit->GetText());
  set("socks_port", number(ProxyPortEdit, 65535));
  set("limit_upload", number(UploadsEdit, 65535));
  set("max_download_allowed", number(DownloadsEdit, INT32_MAX));
  set("max_upload_per_ip", number(PerIpEdit, INT32_MAX));
  set("max_connections", number(ConnectionsEdit, INT32_MAX));
  set("upload_band_allow", static_cast<std::int64_t>(std::nearbyint(m_upload)));
  set("download_band_allow", static_cast<std::int64_t>(std::nearbyint(m_download)));
  set("index_priority", static_cast<std::int64_t>(std::nearbyint(m_priority)));
  set("index_location", IndexBox->Checked);
  if (fs::g_fs != nullptr) fs::g_fs->m_index_location = IndexBox->Checked;
  set("show_hidden_files", HiddenBox->Checked);
  set("show_system_files", SystemBox->Checked);
  // Read and then checked again in the same way as the proxy group.
  const std::int64_t security = CheckedOf(SecurityRadios);
  CheckOne(SecurityRadios, static_cast<std::size_t>(security));
  set("security", security);
  set("more_resource_use_on_idle", IdleBox->Checked);
}

// Sets both bars to a maximum of 0 as well as a value of 0, so no progress range is left over from
// before.
void TStorageFrame::ShowUnavailable() {
  FileStatus->set_text(u"Unavailable");
  FolderStatus->set_text(u"Unavailable");
  SizeStatus->set_text(u"Unavailable");
  IndexFilesProgress->SetMax(0);
  IndexFilesProgress->SetValue(0);
  IndexSizeProgress->SetMax(0);
  IndexSizeProgress->SetValue(0);
}

void TStorageFrame::DeleteLocationClick(gui::Object* button) {
  if (button == nullptr || uid::g_uid == nullptr) return;
  // The button's tag was set to the row number when LoadLocations built the tile.
  const int row = static_cast<int>(button->tag());
  const WideString alias = TextOf(RowValue(row, "alias"));
  // Read before the question is asked, so the deletion goes by id and does not depend on the row
  // still having the same number after the answer.
  const WideString id = TextOf(RowValue(row, "location_id"));
  const WideString question = u"You are about to delete location <b>" + alias +
                              u"</b>. Next time you login from that location, it will be mounted with your profile "
                              u"automatically. Are you sure you wish to do that?";
  // Only the answer 0 goes on to delete; any other result leaves the row alone.
  if (Dialogs().Ask(form(), ui::kConfirmationBox, question, u"Yes,No") != 0) return;
  uid::g_uid->delete_location(id);
  // The reload waits for the timer because it deletes the tiles, among them the one that owns the
  // button whose click is being handled here.
  RefreshTimer->set_enabled(true);
}

}  // namespace nelvo::settings
