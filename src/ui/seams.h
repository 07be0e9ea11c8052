// What the window and control base ask of controls that are built on top of
// them (buttons, scroll bars, links, the transformer and its text field,
// sprite players). Each such control class derives from its seam here as well
// as from TNelvo2DControl; the base finds it with dynamic_cast, so the base
// never depends on the controls' units.
#pragma once

#include <cstdint>

#include "core/types.h"

namespace nelvo::platform::gui {
class Object;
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

}  // namespace nelvo::ui
