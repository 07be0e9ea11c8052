/*
 * Checks the path from catalogue text to usable application entries, and the query string built
 * for a sync. Text is first loaded into a CatalogueDocument, which refuses what it cannot accept,
 * and read_entries then fills an ApplicationList. The helper app() writes one entry as XML and
 * read() runs both steps, so most document tests differ just in the text they join together.
 * Version comparison, name cleaning and the query are plain functions, tested from tables or from
 * one worked example.
 */
#include "setup/catalogue.h"

#include <gtest/gtest.h>

#include "core/util.h"

namespace nelvo::setup {
namespace {

// compare_build decides whether the third version field counts. Without it, 1.2.10 is not newer
// than 1.2.3.
struct NewerCase {
  const char16_t* remote;
  const char16_t* installed;
  TUpdateMode mode;
  bool compare_build;
  bool expected;
};

// Fields are compared from the left as numbers, and the first difference decides. So 1.1.5 loses
// to 1.2.0 despite its larger last field, and 1.2.10 beats 1.2.3, which a text comparison would
// get wrong. A field that is missing or not a plain decimal number gives "not newer" once the
// comparison reaches it, and so does one too large to hold, such as the twenty nines. Repair mode
// skips all of this and accepts even "x".
TEST(CatalogueVersions, IsNewerFollowsTheFieldRules) {
  const NewerCase cases[] = {
      {u"1.5.0", u"2.0.0", umUpdate, true, false},
      {u"1.1.5", u"1.2.0", umUpdate, true, false},
      {u"1.2.10", u"1.2.3", umUpdate, true, true},
      {u"1.2.10", u"1.2.3", umUpdate, false, false},
      {u"1.3.0", u"1.2.9", umUpdate, false, true},
      {u"2.0.0", u"1.9.9", umSetup, false, true},
      {u"1.2.3", u"1.2.3", umUpdate, true, false},
      // Not installed: "0.0.0" in setup, never newer otherwise.
      {u"0.0.1", u"", umSetup, true, true},
      {u"0.1.0", u"", umSetup, false, true},
      {u"9.9.9", u"", umUpdate, true, false},
      // Repair: everything is newer, even garbage.
      {u"1.0.0", u"5.0.0", umRepair, false, true},
      {u"x", u"", umRepair, false, true},
      // Fields that are not decimal numbers, or missing ones.
      {u"1.x.0", u"1.0.0", umUpdate, false, false},
      {u"a.0.0", u"0.0.0", umSetup, false, false},
      {u"1", u"0.0.0", umSetup, false, true},  // decided before the missing field
      {u"1.2", u"1.1.0", umUpdate, false, true},
      {u"1.2", u"1.2.0", umUpdate, true, false},
      {u"1.2.4x", u"1.2.3", umUpdate, true, false},
      {u"1.2.-4", u"1.2.3", umUpdate, true, false},
      {u"1.2.3.9", u"1.2.3", umUpdate, true, false},
      {u"99999999999999999999.0.0", u"1.0.0", umUpdate, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer(c.remote, c.installed, c.mode, c.compare_build), c.expected)
        << wide_to_utf8(c.remote) << " vs " << wide_to_utf8(c.installed) << " mode "
        << int(c.mode) << " build " << c.compare_build;
  }
}

// A display name is repaired, while a package name is just accepted or refused. Cleaning removes
// tags, slashes of both kinds, control characters and outer spaces, but keeps letters outside
// ASCII. It may leave nothing at all, as "<i></i>" shows, so a caller must expect an empty title.
TEST(CatalogueNames, DisplayNamesAndPackageNamesAreCleaned) {
  const std::pair<const char16_t*, const char16_t*> titles[] = {
      {u"<b>Nelvo</b> Plimet", u"Nelvo Plimet"},
      {u"../../etc/passwd", u".etcpasswd"},  // no separators left, ".." cut
      {u"a\\b/c", u"abc"},
      {u"  x\ty\u0001z  ", u"xyz"},
      {u"....", u""},
      {u"<i></i>", u""},
      {u"Caf\u00e9 \u00bb", u"Caf\u00e9 \u00bb"},
  };
  for (const auto& [in, out] : titles) {
    EXPECT_EQ(wide_to_utf8(clean_display_name(in)), wide_to_utf8(out)) << wide_to_utf8(in);
  }
  // One dot of the original four is left at the front, so the pair is looked for once more in the
  // result.
  EXPECT_EQ(clean_display_name(u"../../etc/passwd").find(u".."), WideString::npos);

  // Spaces, dashes and underscores are allowed. Two dots in a row are refused even without a
  // separator, as in "x..zip".
  const std::pair<const char16_t*, bool> files[] = {
      {u"plimet.zip", true}, {u"a-b_c 1.zip", true}, {u"", false},        {u".", false},
      {u"..", false},        {u"../x.zip", false},   {u"a/b.zip", false}, {u"a\\b.zip", false},
      {u"x..zip", false},    {u"a\nb", false},
  };
  for (const auto& [name, safe] : files) {
    EXPECT_EQ(is_safe_package_name(name), safe) << wide_to_utf8(name);
  }
  // The characters are all acceptable here, so it is the length alone that gets the name refused.
  EXPECT_FALSE(is_safe_package_name(WideString(300, u'a')));
}

// Entries are returned even when read_entries fails, because the tests need to see what was kept.
// A failed load is recorded but does not stop the helper. Both ok and error may be null.
ApplicationList read(const std::string& xml, bool* ok = nullptr, std::string* error = nullptr) {
  CatalogueDocument doc;
  EXPECT_EQ(doc.load(xml), std::nullopt) << xml;
  ApplicationList out;
  const bool r = doc.read_entries(out, error);
  if (ok) *ok = r;
  return out;
}

// The name and extra go into the XML unescaped, so they must already be valid there, and extra has
// to begin with a space to stand apart from winsize. The full name holds escaped tags, which the
// parser turns back into <b>Nelvo</b> X. Passing false for description leaves that element out,
// which makes the entry invalid.
std::string app(int id, const std::string& name, const std::string& extra = "",
                bool description = true) {
  return "<application id=\"" + std::to_string(id) + "\" name=\"" + name +
         "\" fullname=\"&lt;b&gt;Nelvo&lt;/b&gt; X\" version=\"1.2.3\" filename=\"" + name +
         ".zip\" size=\"10240000\" winsize=\"20\"" + extra + ">" +
         (description ? "<description><p>new <b>things</b></p></description>" : "") +
         "</application>";
}

// The walk enters software elements at any depth shown here but not other elements, so quosk
// inside "other" is skipped while libraries in the nested software is found. The description is
// kept as markup, including its own outer tag, whereas attributes are decoded.
TEST(CatalogueDocument, ReadsEntriesAtTopLevelAndInsideSoftwareOnly) {
  const auto list = read("<software>" + app(2, "plimet") + "<other>" + app(3, "quosk") +
                         "</other><software>" + app(100, "libraries") + "</software></software>");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->id, 2);
  EXPECT_EQ(wide_to_utf8(list[0]->name), "plimet");
  EXPECT_EQ(wide_to_utf8(list[0]->fullname), "<b>Nelvo</b> X");
  EXPECT_EQ(wide_to_utf8(list[0]->version), "1.2.3");
  EXPECT_EQ(wide_to_utf8(list[0]->filename), "plimet.zip");
  EXPECT_EQ(wide_to_utf8(list[0]->description), "<description><p>new <b>things</b></p></description>");
  EXPECT_EQ(list[0]->size, 10240000);
  EXPECT_EQ(list[0]->winsize, 20);
  EXPECT_EQ(list[1]->id, 100);

  // Without a "software" element, and with comments and text around.
  const auto bare = read("<?xml version=\"1.0\"?><!-- c -->" + app(0, "update"));
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0]->id, 0);
}

// An entry counts only if its id and name belong together, compared with case. The id 258 is 256 +
// 2, so cutting it down to one byte would wrongly match plimet. A mismatch is passed over without
// ending the walk, which is why durvel, the last entry, still arrives.
TEST(CatalogueDocument, DropsEntriesThatDoNotMatchTheTable) {
  const auto list = read("<software>" + app(2, "quosk") + app(9, "x") + app(258, "plimet") +
                         app(-1, "update") + app(2, "Plimet") + app(4, "durvel") + "</software>");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->id, 4);
}

TEST(CatalogueDocument, BadEntriesFailTheReadAndKeepWhatCameBefore) {
  // Unlike a mismatch with the table, these faults end the read. The 99999999999 does not fit in
  // 32 bits and is reported as "not a number" instead of wrapping. The last three entries have no
  // usable size either, yet the number error is the one reported, so the attributes are parsed
  // before the size is judged.
  const std::pair<std::string, const char*> cases[] = {
      {app(3, "quosk", "", false), "no description"},
      {"<application id=\"3\" name=\"quosk\" size=\"12a\"><description/></application>",
       "not a number"},
      {"<application id=\"3\" name=\"quosk\" winsize=\"99999999999\"><description/></application>",
       "not a number"},
      {"<application id=\"x3\" name=\"quosk\"><description/></application>", "not a number"},
  };
  for (const auto& [bad, why] : cases) {
    bool ok = true;
    std::string error;
    const auto list = read("<software>" + app(2, "plimet") + bad + app(4, "durvel") + "</software>",
                           &ok, &error);
    EXPECT_FALSE(ok) << bad;
    EXPECT_NE(error.find(why), std::string::npos) << error;
    // Only plimet is left: durvel follows the bad entry and is never reached.
    ASSERT_EQ(list.size(), 1u) << bad;
    EXPECT_EQ(list[0]->id, 2);
  }
  // Missing attributes are simply empty.
  const auto list = read("<application id=\"5\" name=\"sennio\" size=\"7\"><description/></application>");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->winsize, 0);
  EXPECT_TRUE(list[0]->version.empty());
}

TEST(CatalogueDocument, AnEntryWithoutAUsableSizeFailsTheRead) {
  // A missing, zero, negative or over-the-cap size would lift the download's
  // length limit; leaving the entry out would report its application as
  // installed. The read fails with the catalogue error and keeps what came before.
  for (const std::string size : {"", " size=\"0\"", " size=\"-1\"", " size=\"-2147483648\""}) {
    bool ok = true;
    std::string error;
    const auto list = read("<software>" + app(2, "plimet") + "<application id=\"3\" name=\"quosk\"" + size +
                               "><description/></application>" + app(4, "durvel") + "</software>",
                           &ok, &error);
    EXPECT_FALSE(ok) << size;
    EXPECT_EQ(error, "the application entry \"quosk\" has no usable size") << size;
    ASSERT_EQ(list.size(), 1u) << size;
    EXPECT_EQ(list[0]->id, 2) << size;
  }
  CatalogueDocument doc;
  ASSERT_EQ(doc.load("<software>" + app(2, "plimet") + "</software>"), std::nullopt);
  ApplicationList capped;
  // The third argument is the size cap, and it is inclusive: 10239999 refuses an entry of 10240000
  // bytes and 10240000 lets it through. The same loaded document serves both reads, so a failed
  // read does not use it up.
  EXPECT_FALSE(doc.read_entries(capped, nullptr, 10240000 - 1));
  EXPECT_TRUE(capped.empty());
  ASSERT_TRUE(doc.read_entries(capped, nullptr, 10240000));
  EXPECT_EQ(capped.size(), 1u);
  // A later entry of an id already read is never used, whatever its size.
  EXPECT_EQ(read("<software>" + app(2, "plimet") +
                 "<application id=\"2\" name=\"plimet\" size=\"0\"><description/></application></software>")
                .size(),
            1u);
}

// The text holds 10001 entries but two ids, so the list must stay at two however often they
// repeat. The order is that of first appearance.
TEST(CatalogueDocument, KeepsTheFirstEntryOfEachIdOnly) {
  std::string many = "<software>" + app(2, "plimet", " data-first=\"1\"");
  for (int i = 0; i < 5000; ++i) many += app(2, "plimet") + app(4, "durvel");
  const auto list = read(many + "</software>");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->id, 2);
  EXPECT_EQ(list[1]->id, 4);
}

TEST(CatalogueDocument, RefusesNonXmlDtdsAndDeepNestingAndExpandsNoEntity) {
  CatalogueDocument doc;
  // 100000 open tags are there to be refused by a depth limit. A reader that recursed once per
  // level could exhaust the stack before it noticed the missing end tags.
  const std::string deep = [] {
    std::string x;
    for (int i = 0; i < 100000; ++i) x += "<software>";
    return x + app(2, "plimet");  // never closed either
  }();
  const std::string refused[] = {
      "not xml at all <",
      "",
      std::string(kMaxCatalogueBytes + 1, ' '),
      deep,
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE software [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">"
      "<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;\">]>\n"
      "<software>" + app(2, "plimet") + "</software>",
  };
  // One document object takes all the texts in turn, and it must be empty after each refusal, so
  // that no part of a refused catalogue can be read from it.
  for (const auto& text : refused) {
    EXPECT_NE(doc.load(text), std::nullopt) << text.substr(0, 60);
    EXPECT_TRUE(doc.empty());
  }

  // Without a declaration an entity reference stays as written.
  bool ok = false;
  // Without a DTD nothing defines xxe, so the reference stays as text, while the built-in amp is
  // decoded. Together they give "&xxe;&".
  const auto list = read("<software><application id=\"2\" name=\"plimet\" fullname=\"&xxe;&amp;\" size=\"1\">"
                         "<description/></application></software>", &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(wide_to_utf8(list[0]->fullname), "&xxe;&");
}

// The query carries scaled numbers, but the check value is computed from the raw ones: the width
// goes out as 1921 * 1.5 = 2881.5 and enters the check text as 1921. The height 1080 * 2.5 gives
// 2700, printed without a decimal part. Key order is part of the expected string, so a reordering
// fails the test.
TEST(CatalogueQuery, KeysComeInOrderWithTheDefinedValues) {
  SyncQueryFacts f;
  f.machine_id = "0A1B2C3D4E5F";
  f.version = "1.6.10";
  f.running_app_id = 0;
  f.screen_width = 1921;
  f.screen_height = 1080;
  f.os_major = 6;
  f.os_minor = 1;
  f.compare_build = true;
  const std::string q = sync_query(f);
  const std::string k = machine_key(f.machine_id);
  ASSERT_EQ(k.size(), 16u);
  EXPECT_EQ(k.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // The key is two CRC-32 values of eight hex digits each: the first of the id as it stands, the
  // second of the id reversed, so 0A1B2C3D4E5F is read again as F5E4D3C2B1A0.
  EXPECT_EQ(k.substr(0, 8), core::tutil::hex32(core::tutil::crc32_text("0A1B2C3D4E5F")));
  EXPECT_EQ(k.substr(8), core::tutil::hex32(core::tutil::crc32_text("F5E4D3C2B1A0")));
  const std::string s =
      core::tutil::hex32(core::tutil::crc32_text(k + "|1.6.10|0|1921|1080|1|6|1|1|1"));
  EXPECT_EQ(s, sync_check_value(f));
  EXPECT_EQ(q, "k=" + k + "&v=1.6.10&a=0&w=2881.5&h=2700&p=1&o=18&m=7&s=" + s + "&l=1&b=1");
  // compare_build shows up twice, as the final b and inside the check text, so changing it must
  // change the check value as well.
  f.compare_build = false;
  EXPECT_TRUE(sync_query(f).ends_with("&l=1&b=0"));
  EXPECT_NE(sync_check_value(f), s);
}

}  // namespace
}  // namespace nelvo::setup
