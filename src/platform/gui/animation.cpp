/*
 * Drives timed value changes on the children of a control and picks which of them start when a
 * property of that control changes. A start records the clock and runs or schedules a frame; each
 * frame derives progress from the time elapsed, hands it to the subclass's process(), raises the
 * handlers and schedules the next frame. At most one dispatcher timer is pending per animation,
 * held in m_timer, and it must be cancelled before a restart or destruction. Handlers may stop,
 * restart or free the animation, so state is settled before they run and checked again afterwards.
 */
#include "platform/gui/animation.h"

#include <cmath>
#include <stdexcept>

#include "core/clock.h"

namespace nelvo::platform::gui {

namespace {

// Strips spaces only; tabs and other white space stay. A string of spaces leaves a == b and gives
// an empty result.
std::u16string trim(std::u16string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && s[a] == u' ') ++a;
  while (b > a && s[b - 1] == u' ') --b;
  return std::u16string(s.substr(a, b - a));
}

// Zero and negative times become 0, which keeps the cast to unsigned valid. Rounding absorbs float
// error: 0.2f is slightly above 0.2 and still gives 200.
std::uint64_t to_ms(float seconds) {
  return seconds <= 0 ? 0 : static_cast<std::uint64_t>(std::llround(static_cast<double>(seconds) * 1000.0));
}

}  // namespace

Animation::Animation(Object* owner) : Object(owner) {}

// The scheduled callback holds a raw `this`, so a pending timer must not outlive the object.
Animation::~Animation() { cancel(); }

// Null when the parent is not a Control; the process() methods then change nothing, though the
// clock and the handlers go on.
Control* Animation::parent_control_of(const Animation* a) { return dynamic_cast<Control*>(a->parent()); }

void Animation::set_enabled(bool on) {
  // The flag stays set after a run ends by itself, so enabling again starts nothing until it has
  // been disabled once.
  if (on == m_enabled) return;
  m_enabled = on;
  if (on) {
    start();
  } else {
    stop();
  }
}

void Animation::start() {
  // Drops the timer of a run in progress; otherwise its frame would fire into the new run.
  cancel();
  m_running = true;
  m_progress = 0;
  m_start = core::ticks();
  if (to_ms(m_delay) == 0) {
    // Without a delay the first frame runs inside start(), handlers included. With a zero duration
    // as well, OnFinish is raised before start() returns.
    frame();
  } else {
    schedule(m_start + to_ms(m_delay));
  }
}

void Animation::stop() {
  if (!m_running) return;
  cancel();
  // Cleared before the handlers run, so a stop() called from one of them returns at once. A run
  // still in its delay counts as running and is finished here too.
  m_running = false;
  apply(1);
  if (on_process) on_process(*this);
  if (on_finish) on_finish(*this);
}

void Animation::stop_at_current() {
  if (!m_running) return;
  cancel();
  m_running = false;
}

void Animation::apply(float progress) {
  m_progress = progress;
  // m_progress keeps the forward value; only the value handed on is turned round. At progress 0.25
  // an inverse run processes 0.75, and at 1 it lands on the start value.
  process(m_inverse ? 1 - progress : progress);
}

void Animation::frame() {
  // The timer that led here is spent; zeroing its id also lets the check below see whether a
  // handler scheduled a new one.
  m_timer = 0;
  if (!m_running) return;
  const std::uint64_t now = core::ticks();
  const std::uint64_t begin = m_start + to_ms(m_delay);
  const std::uint64_t length = to_ms(m_duration);
  // Guards the unsigned subtraction. Progress comes from the clock, not from a frame count, so a
  // late frame jumps ahead instead of stretching the run.
  const std::uint64_t elapsed = now > begin ? now - begin : 0;
  // The weak token tells us whether a handler freed this animation.
  auto alive = weak_token();
  // Also taken at once for a zero duration, which keeps the division below from dividing by zero.
  if (elapsed >= length) {
    m_running = false;
    apply(1);
    if (on_process) on_process(*this);
    if (alive.expired()) return;
    if (on_finish) on_finish(*this);
    return;
  }
  apply(static_cast<float>(static_cast<double>(elapsed) / static_cast<double>(length)));
  if (on_process) on_process(*this);
  // The token is tested first because members can't be read once the object is gone. A non-zero
  // m_timer means a handler restarted the run; scheduling again would overwrite that id and leave
  // two timers running.
  if (alive.expired() || !m_running || m_timer != 0) return;
  // Capping at the end makes the last frame exact: with begin 1000 and length 200, a frame at 1192
  // schedules 1200, not 1208.
  schedule(std::min(now + kFrameMs, begin + length));
}

void Animation::schedule(std::uint64_t due) {
  m_timer = core::dispatcher().schedule(due, [this] { frame(); });
}

void Animation::cancel() {
  if (m_timer != 0) {
    core::dispatcher().cancel(m_timer);
    m_timer = 0;
  }
}

// ---- FloatAnimation

namespace {
enum class FloatProperty { opacity, x, y, rotation, width, height, unknown };

FloatProperty float_property(std::u16string_view name) {
  const std::u16string n = ascii_lower(name);
  if (n == u"opacity") return FloatProperty::opacity;
  if (n == u"position.x") return FloatProperty::x;
  if (n == u"position.y") return FloatProperty::y;
  if (n == u"rotationangle") return FloatProperty::rotation;
  if (n == u"width" || n == u"size.width") return FloatProperty::width;
  if (n == u"height" || n == u"size.height") return FloatProperty::height;
  return FloatProperty::unknown;
}
}  // namespace

void FloatAnimation::set_property_name(WideString name) {
  // Checked before the assignment, so a rejected name leaves the old property in place.
  if (float_property(name) == FloatProperty::unknown) {
    throw std::invalid_argument("no float property named " + wide_to_utf8(name));
  }
  m_property = std::move(name);
}

void FloatAnimation::process(float t) {
  Control* c = target();
  if (c == nullptr) return;
  // Not clamped here: the range is up to the control's setter, as set_opacity() does for opacity.
  const float v = m_start_value + (m_stop_value - m_start_value) * t;
  switch (float_property(m_property)) {
    case FloatProperty::opacity: c->set_opacity(v); break;
    case FloatProperty::x: c->set_x(v); break;
    case FloatProperty::y: c->set_y(v); break;
    case FloatProperty::rotation: c->set_rotation(v); break;
    case FloatProperty::width: c->set_width(v); break;
    case FloatProperty::height: c->set_height(v); break;
    case FloatProperty::unknown: break;
  }
}

// ---- ColorAnimation

void ColorAnimation::set_property_name(WideString name) {
  if (ascii_lower(name) != u"fill.color") throw std::invalid_argument("no colour property named " + wide_to_utf8(name));
}

QColor ColorAnimation::interpolate(QColor a, QColor b, float t) {
  // Rounds to the nearest step, alpha included: 0 to 255 at t = 0.5 gives 127.5, stored as 128.
  auto mix = [t](int x, int y) { return static_cast<int>(std::lround(x + (y - x) * static_cast<double>(t))); };
  return QColor(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()), mix(a.alpha(), b.alpha()));
}

void ColorAnimation::process(float t) {
  if (auto* r = dynamic_cast<Rectangle*>(target())) r->set_fill(interpolate(m_start_value, m_stop_value, t));
}

// ---- BitmapAnimation

QImage BitmapAnimation::blend(const QImage& a, const QImage& b, float t) {
  if (t <= 0 || b.isNull()) return a;
  if (t >= 1 || a.isNull()) return b;
  // Per premultiplied channel a*(1-t) + b*t: a true cross-fade, so two
  // opaque pictures stay opaque halfway.
  QImage from = a.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // The result takes the stop picture's pixel size and device pixel ratio; a start picture of
  // another size is stretched to it, ignoring its proportions.
  if (from.size() != b.size()) from = from.scaled(b.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  const QImage to = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QImage out(to.size(), QImage::Format_ARGB32_Premultiplied);
  out.setDevicePixelRatio(b.devicePixelRatio());
  // Weights are in 256ths and add up to exactly 256, so equal channels stay equal: at t = 0.5, 255
  // and 255 give (255 * 128 + 255 * 128 + 128) >> 8 = 255. The result never exceeds 255, so no
  // channel spills into the next.
  const std::uint32_t wb = static_cast<std::uint32_t>(std::lround(t * 256.0f));
  const std::uint32_t wa = 256 - wb;
  for (int y = 0; y < out.height(); ++y) {
    const auto* pa = reinterpret_cast<const std::uint32_t*>(from.constScanLine(y));
    const auto* pb = reinterpret_cast<const std::uint32_t*>(to.constScanLine(y));
    auto* po = reinterpret_cast<std::uint32_t*>(out.scanLine(y));
    for (int x = 0; x < out.width(); ++x) {
      std::uint32_t px = 0;
      for (int shift = 0; shift < 32; shift += 8) {
        const std::uint32_t ca = (pa[x] >> shift) & 0xFF;
        const std::uint32_t cb = (pb[x] >> shift) & 0xFF;
        px |= ((ca * wa + cb * wb + 128) >> 8) << shift;
      }
      po[x] = px;
    }
  }
  return out;
}

void BitmapAnimation::process(float t) {
  if (auto* img = dynamic_cast<Image*>(target())) img->set_bitmap(blend(m_start_value, m_stop_value, t));
}

// ---- Animator

bool Animator::trigger_fires(const Control& c, std::u16string_view trigger, std::u16string_view property) {
  if (trigger.empty()) return false;
  const std::u16string prop = ascii_lower(property);
  bool names = false;
  std::size_t pos = 0;
  // `<=` lets a trailing ";" yield one last empty part, which is skipped below; pos then passes
  // the size and ends the loop.
  while (pos <= trigger.size()) {
    std::size_t end = trigger.find(u';', pos);
    if (end == std::u16string_view::npos) end = trigger.size();
    const std::u16string_view part = trigger.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t eq = part.find(u'=');
    if (eq == std::u16string_view::npos) {
      if (!trim(part).empty()) return false;  // a malformed condition never holds
      continue;
    }
    const std::u16string name = ascii_lower(trim(part.substr(0, eq)));
    const std::u16string value = ascii_lower(trim(part.substr(eq + 1)));
    if (value != u"true" && value != u"false") return false;
    // A flag that was never set reads as false, so "Name=false" holds for it.
    if (c.flag(name) != (value == u"true")) return false;
    // All conditions must hold, but one of them must also name the changed property:
    // "A=true;B=false" fires on a change of A or B, not on a change of C that leaves both holding.
    if (name == prop) names = true;
  }
  return names;
}

void Animator::property_changed(Control& target, std::u16string_view property) {
  // Copy: a handler may add or free children.
  std::vector<Weak<Animation>> anims;
  for (Object* o : target.children()) {
    if (auto* a = dynamic_cast<Animation*>(o)) anims.emplace_back(a);
  }
  // Starting one animation can run its handlers at once, and these may free a later one; its weak
  // reference then gives null and is skipped.
  for (auto& w : anims) {
    Animation* a = w.get();
    if (a == nullptr) continue;
    if (trigger_fires(target, a->trigger_inverse(), property)) {
      a->set_inverse(true);
      a->start();
    } else if (trigger_fires(target, a->trigger(), property)) {
      a->set_inverse(false);
      a->start();
    }
  }
}

}  // namespace nelvo::platform::gui
