/*
 * Holds the run's process-wide switches and the wizard's frame list. The list must be made by its
 * initialize function before FillFrameList or RemoveFrame uses it, and FrameIndex starts again at
 * 0 with it.
 */
#include "setup/program.h"

namespace nelvo::setup {

bool SilentRun = false;
bool PopupRun = false;
bool ProceedRun = false;
bool StartupRun = false;
bool SkipWelcome = false;
bool ModeChosen = false;
bool RemoveProgramFolder = false;
WideString ProgramFolderPath;
TNelvoUpdate* Updater = nullptr;

core::TSafeStringList* FrameList = nullptr;
std::int32_t FrameIndex = 0;

void frame_list_unit_initialize() {
  FrameList = new core::TSafeStringList();
  FrameIndex = 0;
}

void frame_list_unit_finalize() {
  delete FrameList;
  // Back to nullptr, so a second finalize deletes nothing.
  FrameList = nullptr;
}

void FillFrameList() {
  FrameList->Clear();
  for (std::string_view name : kFrameNames) FrameList->Add(ByteString(name));
}

void RemoveFrame(std::string_view name) {
  const int at = FrameList->IndexOf(ByteString(name));
  if (at >= 0) FrameList->Delete(at);
}

}  // namespace nelvo::setup
