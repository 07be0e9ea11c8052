/*
 * Checks the wizard's list of updates or repairs against a fake catalogue: which rows appear, what
 * they show, how they scroll and react to the pointer, and which packages end up installed. Most
 * tests go through enter(), which publishes the packages, records the installed versions, lets the
 * updater read the catalogue and then opens the Update frame. That order matters, because entering
 * before the updater has found anything leads to the up-to-date frame instead. Colour changes
 * follow the fixture's driven clock, so a test moves time forward before it reads them.
 */
#include "setup/wizard/update_list.h"

#include <QTextBlock>
#include <QTextFragment>
#include <QUrl>
#include <set>

#include "wizard_fixture.h"

namespace nelvo::setup {
namespace {

using Names = std::vector<std::string>;

class UpdateListTest : public WizardTest {
 protected:
  void SetUp() override {
    WizardTest::SetUp();
    // Set after the base SetUp, which clears this variable; the other way round it would be lost.
    env.set("NELVO_AS_ADMIN", "1");
  }
  // An update run whose catalogue has `newer` at 2.0.0 and everything else
  // at the installed 1.0.0; the Update frame entered.
  TSetupForm& enter(const std::set<std::string>& newer, TUpdateMode mode = umUpdate) {
    std::vector<Pkg> pkgs{{0, "update", "", "<b>Nelvo Software</b> Update"},
                          {100, "libraries", "", "<b>Run-Time</b> Libraries"},
                          {2, "plimet", "", "<b>Nelvo</b> Plimet", "&lt;b&gt;Bold&lt;/b&gt; news for Plimet"},
                          {5, "sennio", "", "<b>Nelvo</b> Sennio", "Sennio news"}};
    for (Pkg& p : pkgs) {
      // In an update run only a version above the installed one gives a row: 2.0.0 against 1.0.0
      // does, equal versions do not. So enter({"plimet"}) leaves a single row, the one with id 2.
      p.version = newer.count(p.name) ? "2.0.0" : "1.0.0";
      set_installed(p.name, "1.0.0");
    }
    serve(pkgs);
    // Made before show_form(), which would otherwise create an updater in umSetup mode and ignore
    // `mode`.
    make_updater(mode);
    TSetupForm& f = show_form();
    run_updater();
    f.JumpToFrame("UpdateFrame");
    return f;
  }
  static std::vector<int> row_ids(const TUpdateFrame& u) {
    std::vector<int> ids;
    for (const auto& r : u.UpdateRows) ids.push_back(r.ID);
    return ids;
  }
  // The tops of the rows as they are laid out at this moment; they change with every scroll, so
  // call it again after each wheel turn.
  static std::vector<float> row_ys(const TUpdateFrame& u) {
    std::vector<float> ys;
    for (const auto& r : u.UpdateRows) ys.push_back(r.UpdateFrame->y());
    return ys;
  }
};

TEST_F(UpdateListTest, FourPackagesGiveFourRowsTwoMandatoryAndTwoTicked) {
  TSetupForm& f = enter({"update", "libraries", "plimet", "sennio"});
  ASSERT_EQ(f.CurrentEntry(), "UpdateFrame");
  const TUpdateFrame& u = *f.UpdateFrame;
  EXPECT_EQ(row_ids(u), (std::vector<int>{0, 100, 2, 5}));
  // The updater and the libraries cannot be declined, so their rows carry a label where the
  // applications have a box.
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_NE(u.UpdateRows[i].UpdateStatusLabel, nullptr);
    EXPECT_EQ(wide_to_utf8(u.UpdateRows[i].UpdateStatusLabel->text()), "Mandatory");
    EXPECT_EQ(u.UpdateRows[i].UpdateCheckBox, nullptr);
  }
  for (std::size_t i = 2; i < 4; ++i) {
    ASSERT_NE(u.UpdateRows[i].UpdateCheckBox, nullptr);
    EXPECT_TRUE(u.UpdateRows[i].UpdateCheckBox->Checked);
  }
  EXPECT_EQ(wide_to_utf8(u.UpdateRows[2].UpdateNameLabel->text()), "<b>Nelvo</b> Plimet");
  EXPECT_EQ(wide_to_utf8(u.UpdateRows[2].UpdateVersionLabel->text()), "2.0.0");
  // 2000 is the size attribute that serve() writes for every package.
  EXPECT_EQ(wide_to_utf8(u.UpdateRows[2].UpdateSizeLabel->text()), wide_to_utf8(core::tutil::format_size(2000)));
  EXPECT_EQ(row_ys(u), (std::vector<float>{1, 33, 65, 97}));
  // The rows are 32 apart and start at 1, so the fourth one ends at 1 + 4 * 32 = 129.
  EXPECT_EQ(f.UpdatesScrollBar->Extent, 129);
  EXPECT_EQ(f.UpdatesScrollBar->Position, 0);
  EXPECT_EQ(wide_to_utf8(f.InstallFrame->tag_string()), "<b>Updating Nelvo</b> Software");
  EXPECT_EQ(caption(), "<b>New updates</b> are available");
  EXPECT_TRUE(f.Styler()->RightArrowShown());
  EXPECT_TRUE(f.Styler()->LeftArrowShown());  // back to Welcome
}

TEST_F(UpdateListTest, OneApplicationGivesOneTickedRowAndKeepsTheInstallCaption) {
  TSetupForm& f = enter({"plimet"});
  const TUpdateFrame& u = *f.UpdateFrame;
  EXPECT_EQ(row_ids(u), (std::vector<int>{2}));
  ASSERT_NE(u.UpdateRows[0].UpdateCheckBox, nullptr);
  EXPECT_EQ(wide_to_utf8(u.UpdateRows[0].UpdateCheckBox->Caption->text()).find("Update") != std::string::npos, true);
  // A single row ends at 33 and needs no scrolling, which shows as an extent of 0.
  EXPECT_EQ(f.UpdatesScrollBar->Extent, 0);
  EXPECT_EQ(wide_to_utf8(f.InstallFrame->tag_string()), "<b>Updating </b><b>Nelvo</b> Plimet");
}

TEST_F(UpdateListTest, RepairRowsSayRepair) {
  // Nothing is newer here, yet rows are expected: a repair run lists packages at their installed
  // version too.
  TSetupForm& f = enter({}, umRepair);
  const TUpdateFrame& u = *f.UpdateFrame;
  ASSERT_FALSE(u.UpdateRows.empty());
  // Without this flag the loop would pass even if no row had a box.
  bool any_box = false;
  for (const auto& r : u.UpdateRows) {
    if (r.UpdateCheckBox == nullptr) continue;
    any_box = true;
    EXPECT_NE(wide_to_utf8(r.UpdateCheckBox->Caption->text()).find("Repair"), std::string::npos);
  }
  EXPECT_TRUE(any_box);
  EXPECT_EQ(caption(), "<b>List of repairs</b> to be done");
}

TEST_F(UpdateListTest, UntickedApplicationsAreNotInstalled) {
  TSetupForm& f = enter({"update", "libraries", "plimet", "sennio"});
  TUpdateFrame& u = *f.UpdateFrame;
  gui::testing::click(f, *u.UpdateRows[2].UpdateCheckBox);  // plimet off
  EXPECT_TRUE(f.Styler()->RightArrowShown());
  // The last row lies below the list's edge until the list scrolls.
  for (int i = 0; i < 4; ++i) gui::testing::wheel(f, *u.UpdatesList, -120);
  gui::testing::click(f, *u.UpdateRows[3].UpdateCheckBox);  // sennio off: nothing left
  // The two mandatory rows are still listed, but they alone do not allow going on; at least one
  // application must be ticked.
  EXPECT_FALSE(f.Styler()->RightArrowShown());
  gui::testing::click(f, *u.UpdateRows[3].UpdateCheckBox);  // sennio on again
  EXPECT_TRUE(f.Styler()->RightArrowShown());

  // A later catalogue check rebuilds the updater's entries: the choice holds.
  Updater->BuildDownloadList();
  f.JumpToFrame("InstallFrame");
  // Performs the download and the installation on this thread; nothing is installed until the
  // steps are run.
  run_updater();
  EXPECT_TRUE(Updater->Finished);
  EXPECT_TRUE(stdfs::exists(host->dirs().program / "sennio.exe"));
  EXPECT_FALSE(stdfs::exists(host->dirs().program / "plimet.exe"));
  // The value dates from enter(). A skipped package must leave it at 1.0.0, although the catalogue
  // offers 2.0.0.
  auto v = system_store().value(u"Software\\Nelvo\\plimet", u"version");
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(wide_to_utf8((*v)->text), "1.0.0");
}

TEST_F(UpdateListTest, ARowShowsItsDescriptionWithTheCataloguesMarkup) {
  TSetupForm& f = enter({"plimet", "sennio"});
  TUpdateFrame& u = *f.UpdateFrame;
  ASSERT_EQ(row_ids(u), (std::vector<int>{2, 5}));
  // The first row is selected at once.
  const QTextDocument& doc = u.HTMLLayout->Document();
  EXPECT_EQ(doc.toPlainText().trimmed(), QStringLiteral("Bold news for Plimet"));
  bool bold = false;
  for (QTextBlock b = doc.begin(); b != doc.end(); b = b.next()) {
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      // A fragment is a run of text in one format, so "Bold" stands alone only if the text after
      // it is formatted differently. Had the markup been shown as plain text or dropped, no
      // fragment would match and the flag would stay false.
      if (it.fragment().text() == QStringLiteral("Bold")) bold = it.fragment().charFormat().fontWeight() >= QFont::Bold;
    }
  }
  EXPECT_TRUE(bold);
  EXPECT_GT(u.HTMLLayout->height(), 0);
  gui::testing::click(f, *u.UpdateRows[1].UpdateFrame);
  // `doc` was bound before the click, so selecting another row must refill the same document
  // rather than put a new one in its place.
  EXPECT_EQ(doc.toPlainText().trimmed(), QStringLiteral("Sennio news"));
}

TEST(HtmlViewTest, ADescriptionLoadsNothingItNames) {
  testing::TempDir dir;
  const stdfs::path picture = dir.path() / "secret.png";
  // The picture really exists. A null resource below therefore means that the view declined to
  // load it, not that the file was missing.
  QImage(4, 4, QImage::Format_ARGB32).save(QString::fromStdString(picture.string()));
  HtmlView view;
  view.set_width(200);
  const QString url = QUrl::fromLocalFile(QString::fromStdString(picture.string())).toString();
  // arg() fills both places marked %1, so the same local file is named once as an image and once
  // as a style sheet.
  view.SetHtml(gui::from_qstring(QStringLiteral("<p>a<img src=\"%1\"><img src=\"http://198.51.100.1/x.png\">"
                                                "<link rel=\"stylesheet\" href=\"%1\"></p>")
                                     .arg(url)));
  EXPECT_TRUE(view.Document().resource(QTextDocument::ImageResource, QUrl(url)).isNull());
  EXPECT_TRUE(
      view.Document().resource(QTextDocument::ImageResource, QUrl(QStringLiteral("http://198.51.100.1/x.png"))).isNull());
}

TEST_F(UpdateListTest, TheWheelScrollsTheRowsByEight) {
  TSetupForm& f = enter({"update", "libraries", "plimet", "sennio"});
  TUpdateFrame& u = *f.UpdateFrame;
  gui::testing::wheel(f, *u.UpdatesList, -120);
  EXPECT_EQ(f.UpdatesScrollBar->Position, 8);
  // Once scrolled, row i sits at 32 * i - 8, which puts the first at -8 and not at 1 - 8 = -7; the
  // extra pixel returns at position 0.
  EXPECT_EQ(row_ys(u), (std::vector<float>{-8, 24, 56, 88}));
  gui::testing::wheel(f, *u.UpdatesList, 120);
  EXPECT_EQ(f.UpdatesScrollBar->Position, 0);
  EXPECT_EQ(row_ys(u), (std::vector<float>{1, 33, 65, 97}));
  // Ten notches of 8 would reach 80, well past the end at 31.
  for (int i = 0; i < 10; ++i) gui::testing::wheel(f, *u.UpdatesList, -120);
  EXPECT_EQ(f.UpdatesScrollBar->Position, 129 - 98);  // clamped at the end
}

TEST_F(UpdateListTest, TouchingARowsBoxEndsThatRowsHoverColour) {
  TSetupForm& f = enter({"plimet", "sennio"});
  TUpdateFrame& u = *f.UpdateFrame;
  TUpdateElement& row = u.UpdateRows[0];
  gui::testing::hover(f, *row.UpdateFrame);
  // Lets the colour change finish, so that the final fill is read and not a shade in between.
  clock.advance(200);
  EXPECT_EQ(row.UpdateFrame->fill(), QColor::fromRgba(0xFF696969));
  gui::testing::hover(f, *row.UpdateCheckBox);
  clock.advance(200);
  gui::testing::hover(f, *row.UpdateFrame);
  clock.advance(200);
  // The pointer is over the row again, but the row keeps its resting colour because its box was
  // touched in between.
  EXPECT_EQ(row.UpdateFrame->fill(), QColor::fromRgba(0xFFF5F5F5));
  // The other row still answers the pointer.
  gui::testing::hover(f, *u.UpdateRows[1].UpdateFrame);
  clock.advance(200);
  EXPECT_EQ(u.UpdateRows[1].UpdateFrame->fill(), QColor::fromRgba(0xFF696969));
}

TEST_F(UpdateListTest, EnteringBeforeTheCatalogueShowsUpToDate) {
  // Neither serve() nor run_updater() is called, so the updater has nothing to offer when the
  // frame is entered.
  make_updater(umUpdate);
  TSetupForm& f = show_form();
  f.JumpToFrame("UpdateFrame");
  EXPECT_EQ(f.CurrentEntry(), "UpToDateFrame");
}

TEST(UnescapeAnglesTest, OnlyTheTwoAngleEntitiesChange) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"&lt;b&gt;x&lt;/b&gt;", u"<b>x</b>"},
      {u"&amp;lt;", u"&amp;lt;"},
      {u"a &gt; b", u"a > b"},
      {u"", u""},
  };
  // The doubly escaped "&amp;lt;" must come back untouched: decoding the ampersand as well would
  // turn text that was meant to be read as "&lt;" into a real bracket.
  for (const auto& [in, out] : cases) EXPECT_EQ(UnescapeAngles(in), out);
}

}  // namespace
}  // namespace nelvo::setup
