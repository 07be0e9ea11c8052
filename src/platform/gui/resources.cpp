#include "platform/gui/resources.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include "platform/gui/control.h"

namespace nelvo::platform::gui {

ResourceNotFound::ResourceNotFound(const WideString& name)
    : std::runtime_error("resource not found: " + wide_to_utf8(name)), m_name(name) {}

Resources& Resources::instance() {
  static Resources r;
  return r;
}

std::u16string Resources::key(std::u16string_view name) {
  std::u16string out(name);
  for (auto& c : out) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return out;
}

void Resources::scan() {
  if (m_scanned) return;
  m_scanned = true;
  QDirIterator it(QStringLiteral(":/nelvo"), QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    m_embedded.emplace(key(from_qstring(QFileInfo(path).completeBaseName())), path);
  }
}

bool Resources::find(const std::u16string& k, QByteArray* out) {
  if (auto it = m_added.find(k); it != m_added.end()) {
    if (out != nullptr) *out = it->second;
    return true;
  }
  scan();
  auto it = m_embedded.find(k);
  if (it == m_embedded.end()) return false;
  if (out != nullptr) {
    QFile f(it->second);
    if (!f.open(QIODevice::ReadOnly)) return false;
    *out = f.readAll();
  }
  return true;
}

bool Resources::contains(std::u16string_view name) { return find(key(name), nullptr); }

QByteArray Resources::data(std::u16string_view name) {
  QByteArray bytes;
  if (!find(key(name), &bytes)) throw ResourceNotFound(WideString(name));
  return bytes;
}

QImage Resources::image(std::u16string_view name, double device_pixel_ratio) {
  const std::u16string k = key(name);
  const int ratio = device_pixel_ratio > 1 ? 2 : 1;
  if (auto it = m_images.find({k, ratio}); it != m_images.end()) return it->second;
  QByteArray bytes;
  int used = 1;
  // A picture put in with add() replaces the embedded one at every ratio:
  // its embedded "@2x" must not show through unless one was added too.
  const bool replaced = m_added.count(k) != 0 && m_added.count(k + u"@2X") == 0;
  if (ratio == 2 && !replaced && find(k + u"@2X", &bytes)) {
    used = 2;
  } else if (!find(k, &bytes)) {
    throw ResourceNotFound(WideString(name));
  }
  QImage img;
  if (!img.loadFromData(bytes)) {
    throw std::runtime_error("resource is not a readable image: " + wide_to_utf8(WideString(name)));
  }
  img = img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(used);
  m_images[{k, ratio}] = img;
  return img;
}

WideString Resources::text(std::u16string_view name) {
  const QByteArray bytes = data(name);
  return from_qstring(QString::fromUtf8(bytes));
}

void Resources::add(std::u16string_view name, QByteArray bytes) {
  const std::u16string k = key(name);
  m_added[k] = std::move(bytes);
  std::erase_if(m_images, [&](const auto& e) { return e.first.first == k || e.first.first == k + u"@2X"; });
  if (k.size() > 3 && k.ends_with(u"@2X")) {
    const std::u16string base = k.substr(0, k.size() - 3);
    std::erase_if(m_images, [&](const auto& e) { return e.first.first == base; });
  }
}

void Resources::remove(std::u16string_view name) {
  const std::u16string k = key(name);
  m_added.erase(k);
  std::erase_if(m_images, [&](const auto& e) { return e.first.first == k; });
}

}  // namespace nelvo::platform::gui
