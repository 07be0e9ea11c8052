// The XML DOM on catalogue-shaped documents and on hostile ones.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/xml.h"
#include "support/sandbox.h"

namespace nelvo::platform {
namespace {

// The fullname attribute carries escaped markup while the description holds real child elements,
// so one text covers both unescaping of attribute values and writing an element back as XML.
constexpr std::string_view kCatalogue =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<software>\n"
    "  <application id=\"2\" name=\"Messenger\" fullname=\"Nelvo &lt;b&gt;Messenger&lt;/b&gt;\" version=\"1.2.3\""
    " filename=\"messenger.zip\" size=\"10240000\" winsize=\"30000000\">\n"
    "    <description><p>New: <b>calls</b> &amp; files</p></description>\n"
    "  </application>\n"
    "</software>\n";

TEST(XmlDocument, ReadsElementsAttributesAndWholeElementsAsText) {
  XmlDocument doc;
  ASSERT_TRUE(doc.load(kCatalogue).has_value());
  XmlNode top = doc.first_child();
  while (top && !top.is_element()) top = top.next_sibling();  // past the declaration
  ASSERT_TRUE(top);
  EXPECT_EQ(top.name(), "software");
  XmlNode app = top.child("application");
  ASSERT_TRUE(app);
  // The attribute comes back as an optional, so a missing one fails the comparison instead of
  // passing as an empty value.
  EXPECT_EQ(app.attribute("id"), "2");
  EXPECT_EQ(app.attribute("fullname"), "Nelvo <b>Messenger</b>");
  EXPECT_EQ(app.attribute("size"), "10240000");
  EXPECT_FALSE(app.attribute("ID").has_value());  // names compare exactly
  EXPECT_FALSE(app.attribute("missing").has_value());
  EXPECT_FALSE(top.child("Application"));
  // Unlike the attribute above, whose &lt;b&gt; was read as <b>, the element is given back as
  // markup: "&amp;" stays escaped, and no indentation or line break is added.
  EXPECT_EQ(app.child("description").outer_xml(),
            "<description><p>New: <b>calls</b> &amp; files</p></description>");
  // Nodes of every kind are walked: whitespace text sits between elements.
  int nodes = 0;
  for (XmlNode n = top.first_child(); n; n = n.next_sibling()) ++nodes;
  EXPECT_EQ(nodes, 1);  // pugixml drops whitespace-only text by default
}

TEST(XmlDocument, RefusesWhatCouldReachOutsideOrBlowUp) {
  // One hundred nested elements, each closed, are well-formed XML, so this text can be refused for
  // its depth alone.
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "<a>";
  for (int i = 0; i < 100; ++i) deep += "</a>";
  // The reason is a fragment of the expected message. It tells which check refused the text, so a
  // case cannot pass because another check happened to stop it first.
  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  };
  // The case that is too big has 4 MiB of text plus 7 bytes of tags, 4194311 bytes in all.
  const Case cases[] = {
      {"external entity", "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>",
       "document type"},
      {"remote DTD", "<!DOCTYPE r SYSTEM \"http://127.0.0.1:1/evil.dtd\"><r/>", "document type"},
      {"entity expansion bomb",
       "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
       "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]><r>&c;&c;&c;</r>",
       "document type"},
      {"too deep", deep, "nested"},
      {"too big", "<r>" + std::string(4 * 1024 * 1024, 'x') + "</r>", "bytes"},
      {"not XML", "software=1", "well-formed"},
      {"unclosed", "<software><application id=\"1\">", "well-formed"},
      {"empty", "", "well-formed"},
      // A value there is written back as it stands; one that held "?>" would
      // end the declaration early and the saved text would not load again.
      {"declaration with another attribute", "<?xml version=\"1.0\" vg=\"a\"?><r/>", "declaration"},
      {"declaration version not a number", "<?xml version=\"one\"?><r/>", "declaration"},
      {"declaration with a bad standalone", "<?xml version=\"1.0\" standalone=\"maybe\"?><r/>", "declaration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XmlDocument doc;
    // A known document is loaded first, so that the check at the end of the loop can tell an
    // untouched tree from an emptied or half-parsed one.
    ASSERT_TRUE(doc.load("<kept/>").has_value());
    auto result = doc.load(c.text);
    // This must be an ASSERT: the next line reads the error, which exists only when the load
    // failed.
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message.find(c.reason), std::string::npos) << result.error().message;
    EXPECT_EQ(doc.first_child().name(), "kept");  // a refused text leaves the document as it was
  }
}

// A declaration of the standard form is kept, and what is saved loads again.
TEST(XmlDocument, AStandardDeclarationRoundTrips) {
  for (const char* text : {"<?xml version=\"1.0\"?><r/>", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r/>",
                           "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" standalone=\"yes\"?><r/>"}) {
    SCOPED_TRACE(text);
    XmlDocument doc;
    ASSERT_TRUE(doc.load(text).has_value());
    XmlDocument back;
    ASSERT_TRUE(back.load(doc.to_string()).has_value());
    // Two saved forms are compared, not the saved form with the source text, so the line breaks
    // and spacing the writer chooses do not matter.
    EXPECT_EQ(back.to_string(), doc.to_string());
  }
}

TEST(XmlDocument, UndeclaredEntitiesStayAsWritten) {
  XmlDocument doc;
  // Three kinds of reference stand side by side: an undeclared entity, a predefined one and a
  // character number.
  ASSERT_TRUE(doc.load("<r a=\"&x;\">&x;&amp;&#65;</r>").has_value());
  XmlNode r = doc.first_child();
  EXPECT_EQ(r.attribute("a"), "&x;");
  // The undeclared "&x;" is plain text in the tree, so its ampersand is escaped on output and
  // loading that output gives "&x;" again. The predefined one makes the same round trip, and &#65;
  // has become the letter A.
  EXPECT_EQ(r.outer_xml(), "<r a=\"&amp;x;\">&amp;x;&amp;A</r>");
}

TEST(XmlDocument, SavesAtomicallyAndReplacesALinkInsteadOfWritingThroughIt) {
  testing::TempDir dir;
  const auto target = dir.path() / "victim.txt";
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the link to it is made.
  std::ofstream(target) << "untouched";
  const auto saved = dir.path() / "update.xml";
  // The save path is itself a link to the victim. A save that opened this path and wrote to it
  // would overwrite victim.txt.
  std::filesystem::create_symlink(target, saved);

  XmlDocument doc;
  ASSERT_TRUE(doc.load(kCatalogue).has_value());
  ASSERT_TRUE(doc.save(saved).has_value());
  EXPECT_FALSE(std::filesystem::is_symlink(saved));
  std::stringstream victim, written;
  victim << std::ifstream(target).rdbuf();
  written << std::ifstream(saved).rdbuf();
  EXPECT_EQ(victim.str(), "untouched");
  EXPECT_EQ(written.str(), doc.to_string());
  XmlDocument again;
  ASSERT_TRUE(again.load(written.str()).has_value());
  EXPECT_EQ(again.to_string(), doc.to_string());
  // Nothing but the saved file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);

  // A missing parent folder is reported as an error of the save.
  EXPECT_FALSE(doc.save(dir.path() / "no-such-folder" / "update.xml").has_value());
}

}  // namespace
}  // namespace nelvo::platform
