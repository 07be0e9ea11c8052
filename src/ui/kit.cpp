/*
 * Starts and ends the state that the kit's windows share, and holds the routines for skin
 * pictures, hover fades, version text and string replacement. InitializeNelvo2D empties the shared
 * lists, makes the message box manager and installs the HTML text maker; FinalizeNelvo2D empties
 * the lists again and frees the manager. The resource pack has its own opening call, which needs
 * ResourcePackFolder named first. Loading a picture registers the embedded skins by itself, so it
 * does not depend on InitializeNelvo2D having run.
 */
#include "ui/kit.h"

#include <QGuiApplication>
#include <QtGlobal>
#include <QPainter>
#include <fmt/format.h>

#include "core/dispatcher.h"
#include "core/resources.h"
#include "platform/gui/resources.h"
#include "ui/control.h"
#include "ui/focus.h"
#include "ui/hint.h"
#include "ui/html_text.h"
#include "ui/infobox.h"

// The embedded skins live in this static library; naming their initializer
// keeps the linker from dropping them and registers them once.
static void register_embedded_skins() {
  // The static initializer runs once however many callers come here. Q_INIT_RESOURCE does not work
  // inside a namespace, so this function has to stay at global scope.
  static const bool done = [] {
    Q_INIT_RESOURCE(nelvo_skins);
    nelvo::platform::gui::Resources::instance().refresh();
    return true;
  }();
  (void)done;
}

namespace nelvo::ui {

TNelvo2DFocus* FocusManager = nullptr;
TNelvo2DHint* GlobalHint = nullptr;
std::vector<KitAnimatedSeam*> KitComponents;
std::vector<TNelvo2DControl*> AllLinks;
std::vector<gui::Object*> NotificationTiles;
std::vector<WideString> RequestedAvatars;
std::vector<gui::Object*> HeightAnimationQueue;
std::uint64_t LinkClickTick = 0;
WideString ResourcePackFolder;

void OpenResourcePack() {
  core::assert_main_thread();
  if (ResourcePack) return;
  // Assigned ahead of the steps that can throw, so that the early return above keeps a failed
  // opening from being tried again.
  ResourcePack = new core::TResources();
  if (ResourcePackFolder.empty()) throw core::EResourceError("the file systems are not started");
  // Nothing is put between folder and name, so the folder must already end with its separator.
  ResourcePack->Open(wide_to_utf8(ResourcePackFolder + u"resources.bin"));
}
bool GdiPlusCanvasActive = false;
bool HintsEnabled = true;

namespace {
// Only zero or non-zero matters: FinalizeNelvo2D resets it to 0, so one call there ends the kit
// however many starts came before.
int g_initialized = 0;
std::vector<WideString> g_suite_versions;
}  // namespace

WideString ThemeWord(TNelvo2DTheme theme) { return theme == TNelvo2DTheme::Black ? u"black" : u"white"; }

void InitializeNelvo2D() {
  core::assert_main_thread();
  if (g_initialized++ != 0) return;
  register_embedded_skins();
  NotificationTiles.clear();
  GlobalHint = nullptr;
  FocusManager = nullptr;
  KitComponents.clear();
  AllLinks.clear();
  HeightAnimationQueue.clear();
  if (InfoBoxManager == nullptr) InfoBoxManager = new TInfoBoxManager();
  RequestedAvatars.clear();
  CreateHtmlColorNames();
  KitHtmlTextMaker = MakeHtmlText;
}

void FinalizeNelvo2D() {
  if (g_initialized == 0) return;
  g_initialized = 0;
  RequestedAvatars.clear();
  // These lists hold plain pointers, so clearing them frees none of the objects.
  NotificationTiles.clear();
  HeightAnimationQueue.clear();
  AllLinks.clear();
  KitComponents.clear();
  delete InfoBoxManager;
  InfoBoxManager = nullptr;
  LinkClickTick = 0;
  FreeHtmlColorNames();
}

void LoadResourceImage(gui::Image& image, const WideString& name) {
  register_embedded_skins();
  // Without a GUI application there is no screen to ask, so the ratio falls back to 1.
  const qreal dpr = qGuiApp != nullptr ? qGuiApp->devicePixelRatio() : 1.0;
  image.set_bitmap(gui::Resources::instance().image(name, dpr));
  image.set_wrap_mode(gui::WrapMode::original);
}

gui::Image* MakeFitPicture(gui::Control* parent, float x, float y, float w, float h) {
  auto* img = new gui::Image(parent);
  img->set_parent(parent);
  img->set_hit_test(false);
  img->set_wrap_mode(gui::WrapMode::fit);
  img->set_bounds(x, y, w, h);
  return img;
}

void SetHoverAnimation(gui::BitmapAnimation& animation, const WideString& start_name, const WideString& stop_name,
                       float delay, float duration, const WideString& trigger) {
  register_embedded_skins();
  const qreal dpr = qGuiApp != nullptr ? qGuiApp->devicePixelRatio() : 1.0;
  animation.set_start_value(gui::Resources::instance().image(start_name, dpr));
  animation.set_stop_value(gui::Resources::instance().image(stop_name, dpr));
  animation.set_delay(delay);
  animation.set_duration(duration);
  // "IsMouseOver", for example, becomes "IsMouseOver=true" for the way in and "IsMouseOver=false"
  // for the way back.
  animation.set_trigger(trigger + u"=true");
  animation.set_trigger_inverse(trigger + u"=false");
}

void ResizeBitmap(QImage& bitmap, int width, int height) {
  QImage scaled(std::max(0, width), std::max(0, height), QImage::Format_ARGB32_Premultiplied);
  // A new image starts with undefined pixels. A width or height of 0 or less makes it null, and
  // `bitmap` then ends up null; a null source gives a transparent picture of the size asked for.
  scaled.fill(Qt::transparent);
  if (!scaled.isNull() && !bitmap.isNull()) {
    QPainter p(&scaled);
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    QImage source = bitmap;
    source.setDevicePixelRatio(1);
    p.drawImage(QRectF(0, 0, width, height), source);
  }
  bitmap = scaled;
}

WideString GetPlatformVersion(std::span<const WideString> versions) {
  long long sum[3] = {0, 0, 0};
  for (const WideString& v : versions) {
    std::size_t start = 0;
    for (int part = 0; part < 3; ++part) {
      // The first two dots split; the rest of the text is the third part.
      std::size_t end = part < 2 ? v.find(u'.', start) : WideString::npos;
      const std::u16string_view piece =
          std::u16string_view(v).substr(std::min(start, v.size()), end == WideString::npos ? WideString::npos : end - start);
      long long n = 0;
      bool numeric = !piece.empty();
      for (char16_t c : piece) {
        if (c < u'0' || c > u'9') {
          numeric = false;
          break;
        }
        // The cap keeps a long run of digits from overflowing the sum.
        n = std::min<long long>(n * 10 + (c - u'0'), 1'000'000'000);
      }
      if (numeric) sum[part] += n;
      if (end == WideString::npos) break;
      start = end + 1;
    }
  }
  const long long d = sum[0] + sum[1] + sum[2];
  return utf8_to_wide(fmt::format("{}.{}.{}.{}", sum[0] / 10, sum[1] / 10, sum[2] / 10, d));
}

WideString GetPlatformVersion() { return GetPlatformVersion(g_suite_versions); }

void SetSuiteVersions(std::vector<WideString> versions) { g_suite_versions = std::move(versions); }

int PosOf(std::u16string_view sub, std::u16string_view text, int& position) {
  position = 0;
  if (!sub.empty()) {
    const std::size_t at = text.find(sub);
    if (at != std::u16string_view::npos) position = static_cast<int>(at) + 1;
  }
  return position;
}

WideString ReplaceAll(WideString text, std::u16string_view from, std::u16string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != WideString::npos) {
    text.replace(at, from.size(), to);
    // Stepping over the inserted text also ends the loop when `to` contains `from`, as in "a" by
    // "aa".
    at += to.size();
  }
  return text;
}

void ClearKitFocus() {
  if (FocusManager != nullptr) FocusManager->ClearFocus();
}

void StopAllAnimations() {
  if (GlobalHint != nullptr) {
    GlobalHint->FadeAnimation->stop_at_current();
    GlobalHint->FadeAnimation->set_enabled(false);
    GlobalHint->set_visible(false);
  }
  if (FocusManager != nullptr) FocusManager->FocusTimer->set_enabled(false);
  // A copy, so that the loop stays valid if stopping a component changes KitComponents.
  const auto components = KitComponents;
  for (KitAnimatedSeam* c : components) {
    if (c != nullptr && c->IsPlaying()) c->StopPlaying();
  }
}

}  // namespace nelvo::ui
