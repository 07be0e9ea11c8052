// The kit's foundation: skin names and loading, the colour theme, the hover
// animation set-up, shared routines and the unit-wide objects.
//
// Skin images are PNG resources of the program (platform/gui/resources.h),
// named in lower-case words joined by "_" and looked up without case; the
// theme is a word in the name ("white", "black"), a hover look appends
// "_over", a background under a clickable image ends in "_base".
//
// Unit-wide objects live from InitializeNelvo2D() to FinalizeNelvo2D(),
// except FocusManager and GlobalHint, which exist while at least one kit
// window exists (window.h). Everything here is main-thread only.
#pragma once

#include <QImage>
#include <cstdint>
#include <span>
#include <vector>

#include "core/resources.h"
#include "core/types.h"
#include "platform/gui/animation.h"
#include "platform/gui/control.h"
#include "ui/seams.h"

namespace nelvo::core {
class TResources;
}

namespace nelvo::ui {

namespace gui = platform::gui;

// 0 white, 1 black. A window's glass takes one, the controls on it the other.
enum class TNelvo2DTheme : std::uint8_t { White = 0, Black = 1 };
// The theme's word in skin names.
WideString ThemeWord(TNelvo2DTheme theme);

class TNelvo2DFocus;
class TNelvo2DHint;
class TNelvo2DControl;

// Unit-wide objects (main thread only).
extern TNelvo2DFocus* FocusManager;
extern TNelvo2DHint* GlobalHint;
// Sprite players and other timer-driven components (StopAllAnimations).
extern std::vector<KitAnimatedSeam*> KitComponents;
// Navigation links, in creation order.
extern std::vector<TNelvo2DControl*> AllLinks;
extern std::vector<gui::Object*> NotificationTiles;
extern std::vector<WideString> RequestedAvatars;
extern std::vector<gui::Object*> HeightAnimationQueue;
// Tick count of the last link highlight.
extern std::uint64_t LinkClickTick;
// The opened resource pack (sprites, sounds): core's, which the media
// engine's sounds read as well; nullptr until it is opened. Never freed.
inline core::TResources*& ResourcePack = core::ResourcePack;
// The transactions folder of the file systems, where start-up writes
// "resources.bin"; the process object names it once the file systems are up
// and clears it when they go. Empty: they are not started.
extern WideString ResourcePackFolder;
// Opens "resources.bin" of ResourcePackFolder into ResourcePack, once per
// process; the entry calls it right after the service singletons are up.
// A missing or refused pack, or no folder yet, raises EResourceError;
// ResourcePack then exists but holds no open file, and a second call does
// not try again.
void OpenResourcePack();
// Kept for the branches that test it; this platform never has that canvas.
extern bool GdiPlusCanvasActive;
// ShowFor does nothing while false; the kit never changes it.
extern bool HintsEnabled;

// Makes the unit-wide objects once; later calls do nothing.
void InitializeNelvo2D();
// Frees them once.
void FinalizeNelvo2D();

// Loads the skin picture `name` (any case) into `image`, at the screen's
// pixel ratio, drawn at its own size. Throws gui::ResourceNotFound.
void LoadResourceImage(gui::Image& image, const WideString& name);

// An empty picture at (x, y), w x h, in `parent`: what it is given is
// scaled to fit, and the pointer passes through it.
gui::Image* MakeFitPicture(gui::Control* parent, float x, float y, float w, float h);

// The hover fade of an image: from the picture `start_name` to `stop_name`
// on trigger + "=true", back on trigger + "=false".
void SetHoverAnimation(gui::BitmapAnimation& animation, const WideString& start_name, const WideString& stop_name,
                       float delay, float duration, const WideString& trigger);

// Scales `bitmap` in place to width x height, the whole picture, smoothly.
void ResizeBitmap(QImage& bitmap, int width, int height);

// The suite's combined version from the built-in versions "a.b.c" of the
// application table, in table order: sums A, B, C of the three parts,
// D = A + B + C, then A, B, C divided by 10. A part that is not a number
// counts as 0.
WideString GetPlatformVersion(std::span<const WideString> versions);
// The same over the application table's versions, which the suite table
// hands in through SetSuiteVersions (empty until then).
WideString GetPlatformVersion();
void SetSuiteVersions(std::vector<WideString> versions);

// 1-based position of `sub` in `text`, 0 when absent (or `sub` empty); the
// same value is stored in `position`.
int PosOf(std::u16string_view sub, std::u16string_view text, int& position);
// Every occurrence of `from` in `text` replaced by `to`, left to right,
// without looking at the replaced text again ("///" with "//" by "/" gives
// "//"). `from` is not empty.
WideString ReplaceAll(WideString text, std::u16string_view from, std::u16string_view to);

void ClearKitFocus();
// Stops what animates on a timer before a window closes.
void StopAllAnimations();

}  // namespace nelvo::ui
