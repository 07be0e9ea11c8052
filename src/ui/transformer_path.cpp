// The path bar of TYOXTransformer (kind 5) and its drop-down menus.
#include <QAction>

#include "ui/transformer.h"

namespace nelvo::ui {

TActionInfo::TActionInfo() = default;
TActionInfo::~TActionInfo() = default;

void TYOXTransformer::SetPath(const WideString&) {}
void TYOXTransformer::FitText(const WideString& text, float, WideString& result) { result = text; }
void TYOXTransformer::CrumbClick(gui::Object*) {}
void TYOXTransformer::ExecuteShortcut(QAction*) {}
void TYOXTransformer::PlaceStripAndMenu() {}
void TYOXTransformer::ScrollIconHoverFinished(gui::Object*) {}
void TYOXTransformer::StripScrollProgress(gui::Object*) {}
void TYOXTransformer::ClearCrumbs() {}
void TYOXTransformer::SelectCrumb(gui::Label*) {}
void TYOXTransformer::HoverCrumbArrow(gui::Object*) {}
void TYOXTransformer::OpenCrumbMenu(gui::Object*) {}
void TYOXTransformer::BuildMenu(gui::Label*) {}
void TYOXTransformer::MenuEntryEnter(gui::Label*) {}
void TYOXTransformer::SubMenuEntryEnter(gui::Label*) {}
void TYOXTransformer::MenuEntryClick(gui::Label*) {}
void TYOXTransformer::SubMenuEntryClick(gui::Label*) {}
void TYOXTransformer::KeepMenuOpen(gui::Object*) {}
void TYOXTransformer::CheckMenuHover(gui::Object*) {}
void TYOXTransformer::EntryFlashFinished(gui::Object*) {}
void TYOXTransformer::NavigateTimerTick(gui::Object*) {}
void TYOXTransformer::BuildPathStrip() {}
void TYOXTransformer::BuildPathButtons() {}
void TYOXTransformer::ResetPathParts() {}
void TYOXTransformer::LayoutPathStrip() {}

}  // namespace nelvo::ui
