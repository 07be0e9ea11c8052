// XML DOM for documents that come from outside (the update catalogue), on
// pugixml.
//
// Invariants:
//  1. No DTD: a document with a document type declaration is refused, so no
//     entity is ever declared, let alone expanded or fetched.
//  2. Nothing is read from anywhere but the given text: no external entity,
//     no include, no network, no file.
//  3. Only the five predefined entities and character references are
//     decoded; any other "&name;" stays in the text as written.
//  4. Limits are checked before the tree is used: the text's size, then the
//     element depth. A refused text leaves the document as it was.
//  5. XmlNode is a view into its document: it is valid until the next load or
//     the document's end.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/paths.h"  // Error

namespace nelvo::platform {

struct XmlLimits {
  std::size_t max_bytes = 4 * 1024 * 1024;
  std::size_t max_depth = 64;
};

class XmlNode {
 public:
  XmlNode() = default;
  explicit operator bool() const { return m_node != nullptr; }

  bool is_element() const;
  // The element's name; empty for any other node.
  std::string_view name() const;
  // The attribute's value, or nothing when the element has no such attribute.
  std::optional<std::string_view> attribute(std::string_view name) const;
  // Child and sibling nodes of every kind (elements, text, comments...).
  XmlNode first_child() const;
  XmlNode next_sibling() const;
  // The first child element with this exact name.
  XmlNode child(std::string_view name) const;
  // The node as XML text, tags included, exactly as written (no indentation).
  std::string outer_xml() const;

 private:
  friend class XmlDocument;
  explicit XmlNode(void* node) : m_node(node) {}
  void* m_node = nullptr;  // pugi::xml_node_struct
};

class XmlDocument {
 public:
  XmlDocument();
  ~XmlDocument();
  XmlDocument(XmlDocument&&) noexcept;
  XmlDocument& operator=(XmlDocument&&) noexcept;

  // Parses `text` (UTF-8, or as its byte-order mark or declaration says) and
  // replaces the content. On error the previous content stays.
  [[nodiscard]] std::expected<void, Error> load(std::string_view text, const XmlLimits& limits = {});

  bool empty() const;
  // The first top-level node; walk on with next_sibling().
  XmlNode first_child() const;

  // The document in the library's default serialisation.
  std::string to_string() const;
  // Writes to_string() to `path` through a new temporary file beside it and a
  // rename: a reader never sees half a file, and an existing link at `path`
  // is replaced, never written through.
  [[nodiscard]] std::expected<void, Error> save(const std::filesystem::path& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace nelvo::platform
