/*
 * Wraps pugixml behind XmlDocument and XmlNode and adds the checks that outside text must pass.
 * load() parses into a fresh tree, tests its declaration, document type, root element and depth,
 * and swaps it in only when all of them pass. An XmlNode holds the raw pointer of a pugixml node,
 * turned back into a handle at each use, so it owns nothing. save() serialises the tree and
 * replaces the target file by a rename.
 */
#include "platform/xml.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <pugixml.hpp>
#include <random>
#include <sstream>
#include <vector>

namespace nelvo::platform {
namespace {

pugi::xml_node to_pugi(void* node) { return pugi::xml_node(static_cast<pugi::xml_node_struct*>(node)); }

// Without parse_doctype pugixml would skip a DOCTYPE silently; with it the
// declaration is kept as a node, only so that it can be found and refused.
// No flag reads anything outside the text: pugixml has no such feature.
constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_doctype | pugi::parse_declaration;

// Whether nodes nest deeper than `limit` (a top-level node is at depth 1),
// walked without recursion so that a hostile
// nesting cannot exhaust the stack here either.
bool depth_exceeds(pugi::xml_node root, std::size_t limit) {
  // `depth` is the level of `n`: one more on each step down, one less on each step up. Text counts
  // as a node too, so "<a>x</a>" is 2 deep. With a limit of 2, "<a><b><c/></b></a>" is refused on
  // reaching c at 3.
  std::size_t depth = 1;
  pugi::xml_node n = root.first_child();
  while (n) {
    if (n.first_child()) {
      n = n.first_child();
      if (++depth > limit) return true;
      continue;
    }
    // Climbs until a node has a next sibling; arriving at the root means that the whole tree was
    // visited.
    while (n && !n.next_sibling()) {
      n = n.parent();
      if (n == root) return false;
      --depth;
    }
    if (n) n = n.next_sibling();
  }
  return false;
}

// Looking at the top level is enough, as pugixml rejects a DOCTYPE inside an element as a parse
// error.
bool has_doctype(const pugi::xml_document& doc) {
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_doctype) return true;
  }
  return false;
}

// The XML declaration holds only version, encoding and standalone, with
// values from their grammars. pugixml reads any attribute there but writes
// a value back as it stands, so one holding "?>" would end the declaration
// early in the saved text and the document would no longer load.
bool declaration_is_valid(const pugi::xml_document& doc) {
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() != pugi::node_declaration) continue;
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
      const std::string_view name = a.name(), value = a.value();
      // True for an empty value too, which is why version and encoding test for that themselves.
      auto all = [&](auto allowed) {
        for (char c : value)
          if (!allowed(c)) return false;
        return true;
      };
      const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
      bool ok = false;
      if (name == "version")
        ok = !value.empty() && all([](char c) { return (c >= '0' && c <= '9') || c == '.'; });
      else if (name == "encoding")
        ok = !value.empty() && all([&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
      else if (name == "standalone")
        ok = value == "yes" || value == "no";
      // An attribute with any other name leaves `ok` false and is refused here.
      if (!ok) return false;
    }
  }
  return true;
}

}  // namespace

bool XmlNode::is_element() const { return m_node && to_pugi(m_node).type() == pugi::node_element; }

std::string_view XmlNode::name() const { return is_element() ? to_pugi(m_node).name() : std::string_view(); }

// An attribute with an empty value gives an empty view, not nullopt. If a name occurs twice, the
// first one counts.
std::optional<std::string_view> XmlNode::attribute(std::string_view name) const {
  if (!is_element()) return std::nullopt;
  for (pugi::xml_attribute a = to_pugi(m_node).first_attribute(); a; a = a.next_attribute()) {
    if (name == a.name()) return std::string_view(a.value());
  }
  return std::nullopt;
}

XmlNode XmlNode::first_child() const {
  // Past the last node pugixml gives a null handle, whose null pointer makes an XmlNode that tests
  // false and ends the callers' loops.
  return m_node ? XmlNode(to_pugi(m_node).first_child().internal_object()) : XmlNode();
}

XmlNode XmlNode::next_sibling() const {
  return m_node ? XmlNode(to_pugi(m_node).next_sibling().internal_object()) : XmlNode();
}

XmlNode XmlNode::child(std::string_view name) const {
  for (XmlNode n = first_child(); n; n = n.next_sibling()) {
    if (n.is_element() && n.name() == name) return n;
  }
  return XmlNode();
}

std::string XmlNode::outer_xml() const {
  if (!m_node) return {};
  std::ostringstream out;
  to_pugi(m_node).print(out, "", pugi::format_raw);
  return out.str();
}

struct XmlDocument::Impl {
  pugi::xml_document doc;
};

XmlDocument::XmlDocument() : m_impl(std::make_unique<Impl>()) {}
// Defaulted here and not in the header, because unique_ptr needs the complete Impl to destroy it.
XmlDocument::~XmlDocument() = default;
XmlDocument::XmlDocument(XmlDocument&&) noexcept = default;
XmlDocument& XmlDocument::operator=(XmlDocument&&) noexcept = default;

std::expected<void, Error> XmlDocument::load(std::string_view text, const XmlLimits& limits) {
  // Tested before parsing, so an oversized text costs no memory for a tree; a text of exactly
  // max_bytes is accepted.
  if (text.size() > limits.max_bytes) {
    return std::unexpected(Error{0, fmt::format("the document has {} bytes, more than the {} allowed",
                                                text.size(), limits.max_bytes)});
  }
  auto fresh = std::make_unique<Impl>();
  // load_buffer parses a copy, so `text` need not outlive this call.
  const pugi::xml_parse_result parsed =
      fresh->doc.load_buffer(text.data(), text.size(), kParseFlags, pugi::encoding_auto);
  if (!parsed) {
    return std::unexpected(
        Error{0, fmt::format("not well-formed XML at byte {}: {}", parsed.offset, parsed.description())});
  }
  if (!declaration_is_valid(fresh->doc)) {
    return std::unexpected(Error{0, "not well-formed XML: the XML declaration holds more than a version, an "
                                    "encoding and a standalone flag"});
  }
  if (has_doctype(fresh->doc)) {
    return std::unexpected(Error{0, "the document has a document type declaration, which is not accepted"});
  }
  if (!fresh->doc.document_element()) return std::unexpected(Error{0, "the document has no element"});
  if (depth_exceeds(fresh->doc, limits.max_depth)) {
    return std::unexpected(Error{0, fmt::format("elements are nested deeper than {}", limits.max_depth)});
  }
  // The old tree is freed here, and nodes taken from it dangle from now on.
  m_impl = std::move(fresh);
  return {};
}

bool XmlDocument::empty() const { return !m_impl->doc.first_child(); }

XmlNode XmlDocument::first_child() const { return XmlNode(m_impl->doc.first_child().internal_object()); }

std::string XmlDocument::to_string() const {
  std::ostringstream out;
  // pugixml's default format indents with tabs and adds an XML declaration when the tree has none.
  m_impl->doc.save(out);
  return out.str();
}

std::expected<void, Error> XmlDocument::save(const std::filesystem::path& path) const {
  const std::string text = to_string();
  // The temporary file has to be in the target's own folder, since rename() cannot cross file
  // systems.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  std::random_device rd;
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = dir / fmt::format(".{}.{:08x}.tmp", path.filename().string(), rd());
    // O_EXCL guarantees a newly made file: a name already taken gives EEXIST and another random
    // name is tried, up to 16 times. Any other error ends the attempts.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    return std::unexpected(system_error(errno, "cannot create a file in", dir));
  }
  std::size_t done = 0;
  // write() may take only part of the text, so `done` moves on by what was accepted. An early end
  // leaves it short, which makes `ok` false.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // The bytes are synced before the rename, so that after a power cut `path` does not name a file
  // whose content never reached the disk.
  const bool ok = done == text.size() && ::fsync(fd) == 0;
  // Kept because close() may change errno before the error is reported.
  const int saved_errno = errno;
  ::close(fd);
  // After a failed write or sync the rename is not tried, and the file already at `path` stays as
  // it was.
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int e = ok ? errno : saved_errno;
    ::unlink(temp.c_str());
    return std::unexpected(system_error(e, "cannot write", path));
  }
  return {};
}

}  // namespace nelvo::platform
