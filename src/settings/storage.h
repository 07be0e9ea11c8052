// TStorageFrame: the storage-location page. It lists the computers and
// devices of the profile (location rows of the device types) as tiles, and
// edits the selected row's settings: SOCKS proxy, transfer and bandwidth
// limits, indexing, hidden and system files, and the location's security.
// Every change goes straight into the profile's location row; there is no
// save button.
//
// What must stay true:
//  - nothing is written while a row is being loaded into the controls
//    (Loading), so loading a row never rewrites it;
//  - SelectedIndex names a live location row, or is -1;
//  - only this computer's own location enables the local-only control (the
//    indexing switch).
#pragma once

#include <cstdint>
#include <vector>

#include "settings/frames.h"

namespace nelvo::settings {

struct TLocationElement {
  WideString LocationId;
  gui::Rectangle* Tile = nullptr;
  gui::ColorAnimation* HoverAnimation = nullptr;
  gui::Image* Icon = nullptr;
  ui::TYOXAdvancedButton* DeleteButton = nullptr;
  ui::TYOXHTMLText* AliasText = nullptr;
  ui::TYOXHTMLText* SecurityText = nullptr;
  ui::TYOXHTMLText* TotalText = nullptr;
  ui::TYOXHTMLText* FreeText = nullptr;
  ui::TYOXHTMLText* AddressText = nullptr;
};

inline constexpr std::uint32_t kTileWhite = 0xFFFFFFFF;
inline constexpr std::uint32_t kTileGrey = 0xFFF5F5F5;
inline constexpr std::uint32_t kTileHover = 0xFF696969;
inline constexpr std::uint32_t kTileSelected = 0x1F0015FF;

// The hover of a list tile filled with `fill`: the fill turns to kTileHover
// in 0.2 s while the pointer is over the tile, and back after.
gui::ColorAnimation* MakeTileHover(gui::Rectangle* tile, std::uint32_t fill);

class TStorageFrame : public TSettingsFrame {
 public:
  explicit TStorageFrame(gui::Object* owner);
  ~TStorageFrame() override;

  void LoadLocations();
  void LocationTileClick(gui::Rectangle* tile);
  void UploadLimitChange(float value);
  void DownloadLimitChange(float value);
  void PriorityChange(float value);
  void SaveLocationSettings();
  void ShowUnavailable();
  void DeleteLocationClick(gui::Object* button);

  gui::Image* StorageSettingsImage = nullptr;
  ui::TYOX3DIcons* Animator = nullptr;
  // Opens the remote-services page, the other page of the storage area.
  ui::TYOXHTMLText* RemoteServicesLink = nullptr;
  ui::TYOXHTMLText* IntroLabel = nullptr;
  gui::Rectangle* ListArea = nullptr;
  gui::Layout* ListContent = nullptr;
  ui::TYOXScrollBar* ListScrollBar = nullptr;

  std::vector<ui::TYOXRadioButton*> ProxyRadios;  // none, SOCKS4, SOCKS5
  ui::TYOXTransformer* ProxyAddressEdit = nullptr;
  ui::TYOXTransformer* ProxyPortEdit = nullptr;
  ui::TYOXTransformer* ProxyUserEdit = nullptr;
  ui::TYOXTransformer* ProxyPasswordEdit = nullptr;
  ui::TYOXTransformer* UploadsEdit = nullptr;
  ui::TYOXTransformer* DownloadsEdit = nullptr;
  ui::TYOXTransformer* PerIpEdit = nullptr;
  ui::TYOXTransformer* ConnectionsEdit = nullptr;
  ui::TYOXHTMLText* UploadLabel = nullptr;
  ui::TYOXHTMLText* DownloadLabel = nullptr;
  ui::TYOXProgressSlider* UploadSlider = nullptr;
  ui::TYOXProgressSlider* DownloadSlider = nullptr;
  std::vector<ui::TYOXRadioButton*> SecurityRadios;  // public, private, shared
  ui::TYOXCheckBox* IdleBox = nullptr;
  ui::TYOXCheckBox* IndexBox = nullptr;  // the local-only control
  ui::TYOXCheckBox* HiddenBox = nullptr;
  ui::TYOXCheckBox* SystemBox = nullptr;
  ui::TYOXHTMLText* PriorityLabel = nullptr;
  ui::TYOXProgressSlider* PrioritySlider = nullptr;
  ui::TYOXHTMLText* FileStatus = nullptr;
  ui::TYOXHTMLText* FolderStatus = nullptr;
  ui::TYOXHTMLText* SizeStatus = nullptr;
  ui::TYOXProgressSlider* IndexFilesProgress = nullptr;
  ui::TYOXProgressSlider* IndexSizeProgress = nullptr;
  gui::Timer* RefreshTimer = nullptr;

  std::vector<TLocationElement> LocationElements;
  std::int32_t SelectedIndex = -1;
  bool Loading = false;

 private:
  void FreeTiles();
  void Arrange();
  float m_upload = 0;
  float m_download = 0;
  float m_priority = 0;
};

// The priority's name for a slider value (rounded, halves to even).
WideString PriorityName(float value);
// "Upload 1,234.00 kb/s" or "Unlimited upload" (value 0).
WideString BandwidthText(const WideString& word, float value);
// A number edit's text read as its leading decimal digits (0 when none).
std::int64_t LeadingNumber(const WideString& text);
// The text shortened in its middle to fit `width` in `owner`'s text style.
WideString MiddleEllipsisText(gui::Control* owner, const WideString& text, float width);
// The location id of this computer's own row (machine id 0); empty when
// there is none.
WideString OwnLocationId();

}  // namespace nelvo::settings
