// What the window and control base ask of controls that are built on top of
// them (buttons, scroll bars, links, the transformer and its text field,
// sprite players). Each such control class derives from its seam here as well
// as from TNelvo2DControl; the base finds it with dynamic_cast, so the base
// never depends on the controls' units.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/seams.h"
#include "core/types.h"

namespace nelvo::platform::gui {
class Object;
class Text;
}

namespace nelvo::ui {

// TYOXButton: the focus manager hands it the focus leave itself.
class KitButtonSeam {
 public:
  virtual ~KitButtonSeam() = default;
};

// TYOXScrollBar: a press on it never takes the kit focus away.
class KitScrollBarSeam {
 public:
  virtual ~KitScrollBarSeam() = default;
};

// TYOXTransformer: its text field leaves edit mode when it loses the focus.
class KitTransformerSeam {
 public:
  virtual ~KitTransformerSeam() = default;
  // The transformer's kind byte.
  virtual std::uint8_t TransformerKind() const = 0;
  virtual void LeaveField() = 0;
  // Raises OnMessageEnd (Sender = `sender`) when assigned.
  virtual void RaiseMessageEnd(platform::gui::Object* sender) = 0;
  virtual void HidePlaceholder() = 0;
  // The dialog styler hands its theme on to the transformers of a window
  // (0 = "black" skins, 1 = "white" skins).
  virtual void SetTheme(std::uint8_t theme) = 0;
};

// Content that scrolls itself by a vertical offset (an HTML view): the only
// child of a transformer panel's surface that implements it is scrolled by
// its offset instead of being moved.
class KitScrollOffsetSeam {
 public:
  virtual ~KitScrollOffsetSeam() = default;
  virtual void SetVerticalOffset(std::int32_t offset) = 0;
};

// T2DLink: a navigation link that the window highlights (ResetLink).
class KitLinkSeam {
 public:
  virtual ~KitLinkSeam() = default;
  virtual WideString ImageName() const = 0;
  virtual WideString HoverImageName() const = 0;
  virtual void SetImage(const WideString& name) = 0;
  virtual void SetHoverImage(const WideString& name) = 0;
  virtual void SetCaptionBold(bool bold) = 0;
  virtual WideString Caption() const = 0;
  virtual void SetText(const WideString& caption) = 0;
};

// A component that animates on a timer (sprite players): registers in
// KitComponents so that StopAllAnimations reaches it.
class KitAnimatedSeam {
 public:
  virtual ~KitAnimatedSeam() = default;
  virtual bool IsPlaying() const = 0;
  virtual void StopPlaying() = 0;
};

// TYOXHTMLText as the labels, check boxes and radio buttons drive it. The
// mini-HTML unit's control implements this on a gui::Text and puts its
// maker in KitHtmlTextMaker (at the kit's initialization); until a maker is
// there the small text controls show plain text without links.
class KitHtmlTextSeam {
 public:
  virtual ~KitHtmlTextSeam() = default;
  // The markup source.
  virtual void SetHtmlText(const WideString& text) = 0;
  virtual WideString GetHtmlText() const = 0;
  // Laid-out width (with markup: widest line + 2).
  virtual float GetTextWidth() = 0;
  // The text without markup.
  virtual WideString GetPlainText() = 0;
  virtual void SetURLColor(std::uint32_t argb) = 0;
  // A link was pressed: Sender is the text control.
  virtual void SetAnchorClick(std::function<void(platform::gui::Object* Sender, const WideString& AAnchor)> handler) = 0;
};
using KitHtmlTextMakerFn = platform::gui::Text* (*)(platform::gui::Object* owner);
// The returned node also derives from KitHtmlTextSeam.
inline KitHtmlTextMakerFn KitHtmlTextMaker = nullptr;

// The message boxes' sounds: what the kit asks of the profile store and the
// media engine, which sit above it. The runtime installs them with the kit's
// unit step; unset, a box plays no sound.
struct KitSoundSeam {
  // A switch of the profile's "config" section ("audio_infobox_warning").
  bool (*setting_on)(const std::string& key) = nullptr;
  void (*play)(const WideString& name, bool loop) = nullptr;
  void (*stop)() = nullptr;
};
inline KitSoundSeam KitSounds;

}  // namespace nelvo::ui

namespace nelvo::ui::seams {

// The kit's hooks into the libraries above it, set once at start (the
// classes above are interfaces the controls implement, found by
// dynamic_cast, and need no filling). Who fills each and who calls it; the
// rules are core/seams.h's.
inline constexpr core::Seam kUi[] = {
    {"KitSounds", "the kit's unit step (runtime: the profile's switches and the media engine's UI sounds)",
     "the message boxes, for their sounds", [] { return KitSounds.setting_on && KitSounds.play && KitSounds.stop; }, {},
     core::SeamFill::unit_step},
    {"KitHtmlTextMaker", "InitializeNelvo2D (the kit's unit step): the mini-HTML text",
     "the labels, check boxes and radio buttons (unset: plain text without links)",
     [] { return KitHtmlTextMaker != nullptr; }, {}, core::SeamFill::unit_step},
};

}  // namespace nelvo::ui::seams
