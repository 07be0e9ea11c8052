// TUpdateFrame: the list of updates (or repairs) before installing: one row
// per package of the updater's download list with the application's icon,
// name, version and size; a tick box per application that needs the work,
// "Mandatory" on the updater's and the libraries' rows. A click on a row
// shows that package's description from the catalogue below the list.
//
// What must stay true:
//  - the ticks are the window's own (TSetupForm::UpdateTicks by id), never
//    the catalogue entries' flags, which the updater recomputes; an unticked
//    application is left out when the download starts;
//  - a description is outside input: it is shown by the HTML view, which
//    runs no scripts and loads nothing (html_view.h);
//  - rows are rebuilt on every entry; the rows of an earlier entry are freed
//    first.
#pragma once

#include <cstdint>
#include <vector>

#include "setup/wizard/frames.h"
#include "ui/scrollbar.h"
#include "ui/sprites.h"

namespace nelvo::setup {

inline constexpr float kUpdateRowHeight = 32;

// One row of the list; row i belongs to entry i of the download list.
struct TUpdateElement {
  std::uint8_t ID = 0;
  gui::Rectangle* UpdateFrame = nullptr;
  gui::ColorAnimation* UpdateSelectAnimation = nullptr;
  gui::Image* UpdateIcon = nullptr;
  ui::TYOX3DIcons* Animator = nullptr;
  ui::TYOXHTMLText* UpdateNameLabel = nullptr;
  ui::TYOXHTMLText* UpdateVersionLabel = nullptr;
  ui::TYOXHTMLText* UpdateSizeLabel = nullptr;
  ui::TYOXHTMLText* UpdateStatusLabel = nullptr;
  ui::TYOXCheckBox* UpdateCheckBox = nullptr;
};

class TUpdateFrame : public TSetupFrame {
 public:
  explicit TUpdateFrame(TSetupForm& form);
  ~TUpdateFrame() override;

  // Builds the rows from the updater's download list (the entry with an
  // arrived list).
  void BuildRows();
  void RowClick(gui::Object* Sender);
  void RowHoverStep(gui::Object* Sender);
  void CheckBoxChange(gui::Object* Sender);
  void CheckBoxMouseEnter(gui::Object* Sender);
  void ScrollChange(std::int32_t position);
  void MouseWheel(int delta);

  gui::Layout* UpdateStepStatusLayout = nullptr;
  gui::Image* UpdateStepUpdateIcon = nullptr;
  ui::TYOXTransformer* UpdatesList = nullptr;
  ui::TYOXHTMLText* UpdateListStatus = nullptr;
  ui::TYOXTransformer* whitebox = nullptr;
  HtmlView* HTMLLayout = nullptr;
  ui::TYOXHTMLText* UpdateListLicenseInfo = nullptr;
  std::vector<TUpdateElement> UpdateRows;

 private:
  void FreeRows();
  TSetupForm& m_form;
};

// Replaces every "&lt;" by "<", then every "&gt;" by ">".
WideString UnescapeAngles(const WideString& text);
// The sprite folder of a row's icon ("" for an id without one).
WideString RowIconFolder(std::uint8_t id);

}  // namespace nelvo::setup
