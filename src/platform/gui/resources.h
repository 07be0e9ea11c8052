// The program's named raw-data resources: skin images and embedded texts.
//
// Names compare without case (the program stores them in upper case). The
// embedded set is the Qt resource tree under ":/nelvo/" (any sub-folder; a
// file's name without its extension is its resource name); `add()` puts a
// resource in beside them (generated sets, tests) and wins over an embedded
// one of the same name.
//
// `image()` decodes once and caches the premultiplied picture per name and
// device pixel ratio; above a ratio of 1 it takes "name@2x" when there is one
// (its device pixel ratio is then 2, so it covers the same form area).
// A missing name throws ResourceNotFound, naming it.
#pragma once

#include <QByteArray>
#include <QImage>
#include <map>
#include <stdexcept>
#include <string>

#include "core/types.h"

namespace nelvo::platform::gui {

class ResourceNotFound : public std::runtime_error {
 public:
  explicit ResourceNotFound(const WideString& name);
  const WideString& name() const { return m_name; }

 private:
  WideString m_name;
};

class Resources {
 public:
  static Resources& instance();

  bool contains(std::u16string_view name);
  QByteArray data(std::u16string_view name);
  QImage image(std::u16string_view name, double device_pixel_ratio = 1);
  // An embedded text, decoded from UTF-8.
  WideString text(std::u16string_view name);

  void add(std::u16string_view name, QByteArray bytes);
  void remove(std::u16string_view name);
  void clear_cache() { m_images.clear(); }
  // Looks at the embedded tree again (after a library registered its set).
  void refresh() {
    m_scanned = false;
    m_embedded.clear();
  }
  std::size_t cached_images() const { return m_images.size(); }

 private:
  Resources() = default;
  void scan();
  static std::u16string key(std::u16string_view name);
  bool find(const std::u16string& key, QByteArray* out);

  bool m_scanned = false;
  std::map<std::u16string, QString> m_embedded;  // key -> ":/nelvo/..." path
  std::map<std::u16string, QByteArray> m_added;
  std::map<std::pair<std::u16string, int>, QImage> m_images;
};

}  // namespace nelvo::platform::gui
