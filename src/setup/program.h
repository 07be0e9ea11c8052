// program: the process-wide values that the program's entry sets from the
// command line and that the updater, the wizard and its frames read, and the
// wizard's frame list.
//
// All of them live on the main thread; the updater thread reads ProceedRun
// only through the host getter it is given. The entry fills FrameList before
// any window exists and prunes it by the switches; the wizard moves through
// it with FrameIndex and edits it at run time. A frame name occurs at most
// once in the list.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/lists.h"
#include "core/types.h"

namespace nelvo::setup {

class TNelvoUpdate;

extern bool SilentRun;
extern bool PopupRun;
extern bool ProceedRun;
extern bool StartupRun;
extern bool SkipWelcome;
extern bool ModeChosen;
// Set by the wizard once the last suite application has been uninstalled; the
// entry removes the program folder at the end of the run.
extern bool RemoveProgramFolder;
extern WideString ProgramFolderPath;

// The one updater of the run, made suspended by the entry and freed by it at
// the end; nullptr outside that span.
extern TNelvoUpdate* Updater;

// The frame names, in the order the entry fills FrameList with them.
inline constexpr std::array<std::string_view, 10> kFrameNames{
    "WelcomeFrame",  "UpdateFrame",       "LicenseFrame",    "UACFrame",      "InstallFrame",
    "ThankYouFrame", "NetworkErrorFrame", "NoInternetFrame", "UpToDateFrame", "NelvoRunningFrame"};

// Made by the wizard unit's initialization and freed by its finalization
// (nullptr outside them); FrameIndex is its current entry.
extern core::TSafeStringList* FrameList;
extern std::int32_t FrameIndex;

// The wizard unit's initialization and finalization (unit step 28).
void frame_list_unit_initialize();
void frame_list_unit_finalize();

// Fills FrameList with kFrameNames in order (clearing it first).
void FillFrameList();
// Removes `name` when it is present.
void RemoveFrame(std::string_view name);

}  // namespace nelvo::setup
