// The XML DOM checked against libxml2's xmllint.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/xml.h"
#include "support/child_process.h"
#include "support/sandbox.h"

namespace nelvo::platform {
namespace {

// Compares XmlDocument with xmllint on two points: what it saves must parse there, and an external
// entity that xmllint expands must make loading fail here.
TEST(XmlXmllint, ASavedDocumentIsWellFormedForXmllint) {
  testing::TempDir dir;
  XmlDocument doc;
  ASSERT_TRUE(doc
                  .load("<?xml version=\"1.0\"?><software><application id=\"2\" fullname=\"A &lt;b&gt;B&lt;/b&gt;\">"
                        "<description><p>x &amp; y</p></description></application></software>")
                  .has_value());
  const auto path = dir.path() / "update.xml";
  ASSERT_TRUE(doc.save(path).has_value());
  auto lint = testing::run_program({"xmllint", "--noout", path.string()});
  EXPECT_EQ(lint.exit_code, 0) << lint.output;
}

TEST(XmlXmllint, AnExternalEntityThatXmllintWouldExpandIsRefused) {
  testing::TempDir dir;
  const auto secret = dir.path() / "secret.txt";
  std::ofstream(secret) << "SECRET-MARKER";
  const std::string text = "<?xml version=\"1.0\"?>\n<!DOCTYPE software [<!ENTITY x SYSTEM \"file://" +
                           secret.string() + "\">]>\n<software><application name=\"a\">&x;</application></software>\n";
  const auto path = dir.path() / "evil.xml";
  std::ofstream(path) << text;
  // The document really is dangerous for a parser that substitutes entities.
  auto expanded = testing::run_program({"xmllint", "--noent", path.string()});
  // Proves the bait works: if xmllint did not pull in the marker, the refusal below would say
  // nothing about external entities.
  ASSERT_NE(expanded.output.find("SECRET-MARKER"), std::string::npos) << expanded.output;

  XmlDocument doc;
  auto result = doc.load(text);
  ASSERT_FALSE(result.has_value());
  // A refused load must not leave a half-built tree behind, nor any of the file's text.
  EXPECT_TRUE(doc.empty());
  EXPECT_EQ(doc.to_string().find("SECRET-MARKER"), std::string::npos);
}

}  // namespace
}  // namespace nelvo::platform
