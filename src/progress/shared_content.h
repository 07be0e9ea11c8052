// TYOXSharedContent: the one object (made at unit start, freed at its end)
// between the profile store and the side panes of the suite applications'
// main windows. It fills the location, contact and group lists, shows a
// contact's details, answers the choice buttons of the progress tiles, lets
// the user accept an incoming share into a chosen folder, marks a peer
// location on line, and switches a call's media.
//
// It owns the links it makes (three lists) and none of the application
// controls it works on: the applications hand their references in through
// the pane structures below, and a pane left empty is simply not filled.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "fs/file_process.h"
#include "overlay/session.h"
#include "panels/links.h"
#include "progress/transfer.h"

namespace nelvo::ui {
class TYOXTransformer;
}

namespace nelvo::progress {

// One list pane of a main window: the panel that grows with the list, the
// end marker below the last link, and the form given to new links.
struct TLinkPane {
  gui::Control* Panel = nullptr;
  gui::Control* EndMarker = nullptr;
  ui::TNelvo2DForm* OwnerForm = nullptr;
};

// The main window's slide-in panel: it takes a detail pane, says whether
// it is still moving, and opens (slides the pane in). The application
// makes it; a panel left empty is not used.
struct TSlideInPanel {
  std::function<void(gui::Control* pane)> AddPanel;
  std::function<bool()> Sliding;
  std::function<void()> Open;
};

// The contact pane's controls.
struct TContactPane {
  ui::TYOXLabel* AliasLabel = nullptr;
  ui::TYOXLabel* PinLabel = nullptr;
  ui::TYOXLabel* TextLabel = nullptr;
  ui::TYOXLabel* NotesLabel = nullptr;
  ui::TYOXAdvancedButton* BlockSwitch = nullptr;
  ui::TNelvo2DControl* SaveButton = nullptr;
  // The contact's tile (it takes the pin).
  ui::T2DNotification* Tile = nullptr;
  // The collapsible panel around TextLabel: collapsed at CollapsedHeight,
  // expanded at ExpandedHeight; and the field laid 8 below it.
  gui::Control* TextPanel = nullptr;
  float CollapsedHeight = 0;
  float ExpandedHeight = 0;
  gui::Control* BelowText = nullptr;
  // Where the group check boxes go (x 18), below the notes.
  gui::Control* Pane = nullptr;
};

// The group pane's controls.
struct TGroupPane {
  gui::Control* Pane = nullptr;
  // The group's name; its KeyText is the group id.
  ui::TYOXTransformer* NameField = nullptr;
  // Shown only for a group that exists.
  gui::Control* MemberPart = nullptr;
  // Centred on the pane, offset by the name field's x.
  gui::Control* CentredPart = nullptr;
};

// The destination chooser of an incoming share (an application window).
struct TDestinationChooser {
  WideString Folder;
  bool Confirmed = false;
  bool Open = false;
  WideString Text;  // the session id
  int Left = 0, Top = 0, Width = 0, Height = 0;
  // Its location list: the rows start 4 below the heading.
  gui::Control* Heading = nullptr;
  gui::Control* ListPanel = nullptr;
  ui::TNelvo2DForm* OwnerForm = nullptr;
  std::function<void()> OnComplete;
  std::function<void()> Show;  // the application shows its window
};

// What a call's media switch does (the media-engine facade's call controls).
class CallMedia {
 public:
  virtual ~CallMedia() = default;
  virtual void start_video_capture() = 0;
  virtual void stop_video_capture() = 0;
  virtual void start_microphone() = 0;
  virtual void stop_microphone() = 0;
  virtual void stop_wave_in() = 0;
  virtual void start_wave_out() = 0;
  virtual void stop_wave_out() = 0;
};

class TYOXSharedContent {
 public:
  explicit TYOXSharedContent(gui::Object* owner = nullptr);
  ~TYOXSharedContent();
  TYOXSharedContent(const TYOXSharedContent&) = delete;
  TYOXSharedContent& operator=(const TYOXSharedContent&) = delete;

  // --- Lists ---------------------------------------------------------------------
  // Rebuilds the location, contact and group lists; while no profile is
  // signed in they are emptied and each panel is 32 high.
  void RefreshLinks();
  void SetLocationOnline(int ignored, const WideString& location_id);
  void LocationLinkClick(ui::T2DLink& link);
  void ShowContact(ui::T2DContactLink& link);
  void ShowGroup(ui::T2DContactLink& link);
  void ContactCheckChanged();
  // One check box per group in the contact pane, ticked where the shown
  // contact is a member; then the pane's layout.
  void RebuildGroupChecks();
  void LayoutContactPane();
  void GroupCheckChanged();
  // Made in the application's pane, which may go first: held weakly.
  std::vector<gui::Weak<ui::TYOXCheckBox>> GroupChecks;
  WideString ShownContact;
  bool HasQueuedFiles() const { return !QueuedFiles.empty(); }
  void FitText(const WideString& text, float width, WideString& out) const;

  // --- Tile choices (the button's tag is the process's ThreadID) ------------------
  void WireTile(TVisualProcess& tile);
  void TryAgainClick(TTransferWindow& window, gui::Object& button);
  void OverwriteClick(TTransferWindow& window, gui::Object& button);
  void SkipClick(TTransferWindow& window, gui::Object& button);
  void CancelClick(TTransferWindow& window, gui::Object& button);
  void AcceptClick(TTransferWindow& window, gui::Object& button);
  void StartReceive(TTransferWindow& window);
  // A tile back to its running look after a choice.
  void RestoreTile(TTransferWindow& window, TVisualProcess& tile, bool keep_accept_and_cancel);

  // --- Calls ------------------------------------------------------------------------
  void ApplyCallMedia(const overlay::TYOXNetworkSession& session);

  // Application references.
  TLinkPane LocationPane;
  TLinkPane ContactPane;
  TLinkPane GroupPane;
  TContactPane Contact;
  TGroupPane Group;
  TSlideInPanel SlideIn;
  TDestinationChooser* Chooser = nullptr;
  CallMedia* Media = nullptr;
  std::function<void(fs::tfs_nelvo_adapter* adapter, const WideString& path)> OnLocationSelected;
  // Filled by the applications: files waiting to be sent; contact links
  // get a selection box while it is not empty.
  std::vector<std::pair<WideString, WideString>> QueuedFiles;
  // The send control of application 5's main window.
  ui::TNelvo2DControl* SendControl = nullptr;

  // Owned links: the chooser's locations, the main window's locations,
  // contacts and groups.
  std::vector<ui::T2DLink*> ChooserLinks;
  std::vector<ui::T2DLink*> LocationLinks;
  std::vector<ui::T2DContactLink*> ContactLinks;
  std::vector<ui::T2DContactLink*> GroupLinks;

 private:
  void RefreshChooser(bool signed_in);
  void RefreshLocations(bool signed_in);
  // The location rows this computer may pick: not its own, and a device
  // only while it is on line. Calls `row` with each one's index, type and id.
  template <class Row>
  void ForEachShownLocation(Row&& row) const;
  ui::T2DLink* LocationLink(std::vector<ui::T2DLink*>& links, int row, int type, gui::Control* parent,
                            ui::TNelvo2DForm* owner);
  void RefreshContacts(bool signed_in);
  void RefreshGroups(bool signed_in);
};

// Images (normal, hover) of a location type 0..17.
std::pair<WideString, WideString> LocationImages(int type);

extern TYOXSharedContent* g_shared_content;

}  // namespace nelvo::progress
