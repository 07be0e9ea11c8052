// The path bar (kind 5 of TYOXTransformer) and its drop-down menus, driven
// through the form's real window with the pointer, on the driven clock.
#include <QAction>
#include <QFontMetricsF>
#include <QKeySequence>
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "kit_fixture.h"
#include "ui/button.h"
#include "ui/transformer.h"
#include "ui/window.h"

namespace nelvo::ui {
namespace {

namespace t = gui::testing;

// One OnNavigate call as the bar made it. The defaulted equality lets a whole vector of reports be
// compared at once, so an extra, missing or misplaced report fails the test as surely as a wrong
// path.
struct Report {
  std::uint32_t context;
  WideString path;
  bool operator==(const Report&) const = default;
};

// The arguments of one entry or sub-entry query. For a sub-entry, entry holds both captions joined
// by a bar, so sub-entry "b" of entry "a" is logged as "a|b".
struct EntryQuery {
  WideString path_so_far, crumb_key, entry;
  bool operator==(const EntryQuery&) const = default;
};

// Gives each test a shown form with one path bar in it and logs what the bar reports and asks. The
// bar is made with the form as its owner, so bar is a plain pointer that must not be used once the
// form is gone.
class PathBar : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    form = std::make_unique<TNelvo2DForm>();
    form->set_bounds(0, 0, 640, 360);
    form->show();
    bar = Make(false, false);
  }
  // Undoes SetUp in reverse: the form and its controls are destroyed while whatever the base
  // fixture set up is still in place.
  void TearDown() override {
    form.reset();
    KitTest::TearDown();
  }

  // Builds a path bar at (20, 20), 420 wide. A second bar made here lands on the first one, so
  // tests that use both move the new one down with set_y. Both bars write to the same reports
  // vector.
  TYOXTransformer* Make(bool reload, bool leading) {
    auto* b = new TYOXTransformer(form.get());
    SetControlParent(b, form.get());
    b->set_bounds(20, 20, 420, 23);
    // The flags come before SetKind because the parts, buttons included, are built there.
    b->WithReloadButton = reload;
    b->WithLeadingButton = leading;
    b->SetKind(transformer_kind::PathBar);
    b->Context = 0xC0FFEE;
    b->OnNavigate = [this](std::uint32_t context, const WideString& path) { reports.push_back({context, path}); };
    return b;
  }

  // Menus: each crumb's SubItems come from `crumb_items`, each entry's from
  // `entry_items`; entries named in `hidden` stay out.
  void WithMenus(std::map<WideString, WideString> crumb_items, std::map<WideString, WideString> entry_items = {},
                 std::vector<WideString> hidden = {}) {
    // The map is captured by copy, since the handler runs later, on SetPath and on opening a menu,
    // when the arguments of WithMenus are gone. A crumb without an entry in the map leaves
    // sub_items as it was passed in.
    bar->OnQueryCrumb = [crumb_items](const WideString&, const WideString& crumb, bool&, WideString& sub_items) {
      if (auto it = crumb_items.find(crumb); it != crumb_items.end()) sub_items = it->second;
    };
    bar->OnQueryEntry = [this, entry_items, hidden](const WideString& path, const WideString& crumb, WideString& entry,
                                                    bool& visible, WideString& sub_items) {
      // Logged before visibility is decided, so a hidden entry still shows up in entry_queries
      // although it gets no row.
      entry_queries.push_back({path, crumb, entry});
      visible = std::find(hidden.begin(), hidden.end(), entry) == hidden.end();
      if (auto it = entry_items.find(entry); it != entry_items.end()) sub_items = it->second;
    };
    bar->OnQuerySubEntry = [this, hidden](const WideString& path, const WideString& crumb, const WideString& entry,
                                          const WideString& sub_entry, bool& visible) {
      sub_entry_queries.push_back({path, crumb, entry + u"|" + sub_entry});
      visible = std::find(hidden.begin(), hidden.end(), sub_entry) == hidden.end();
    };
  }

  // The three accessors use at(), so a wrong index throws and fails the test instead of reading
  // past the vector.
  gui::Label* Crumb(std::size_t i) const { return bar->Crumbs.at(i)->Caption; }
  gui::Label* Entry(std::size_t i) const { return bar->Entries.at(i)->Caption; }
  gui::Label* SubEntry(std::size_t i) const { return bar->SubEntries.at(i)->Caption; }
  void Hover(const gui::Control& c) { t::hover(*form, c); }
  void Click(const gui::Control& c) { t::click(*form, c); }
  // The point lies right of the bar, which ends at x 440, but still inside the 640 by 360 form, so
  // the form itself sees the pointer move.
  void Away() { t::move_to(*form, QPoint(600, 300)); }
  // Clicks the arrow and not the caption: a click on the caption navigates to the crumb's path,
  // while the arrow opens its menu.
  void OpenMenu(std::size_t crumb) { Click(*bar->Crumbs.at(crumb)->Arrow); }

  // Measures text in the default style's font, so the expected positions follow the font of the
  // machine the tests run on and no pixel widths of text are written down.
  static float Width(const QString& s) {
    return static_cast<float>(QFontMetricsF(gui::make_font(gui::TextStyle{})).horizontalAdvance(s));
  }

  std::unique_ptr<TNelvo2DForm> form;
  TYOXTransformer* bar = nullptr;
  std::vector<Report> reports;
  std::vector<EntryQuery> entry_queries;
  std::vector<EntryQuery> sub_entry_queries;
};

// Sets each path, checks the keys and layout of its crumbs, then clicks one crumb and compares the
// path reported. That path runs from the start up to and including the clicked crumb and ends in a
// separator.
TEST_F(PathBar, CrumbsOfPathsAndThePathsTheirClicksReport) {
  struct Case {
    const char16_t* path;
    std::vector<WideString> keys;
    std::size_t clicked;
    const char16_t* reported;
  };
  // The separator reported depends on the kind of path and not on what was typed: "D:/x//y/" is a
  // drive path, so its first crumb reports "D:\", and its doubled slash yields no empty crumb. A
  // path starting with two backslashes has an empty first key and reports forward slashes.
  const Case cases[] = {
      {u"C:\\a\\b", {u"C:", u"a", u"b"}, 1, u"C:\\a\\"},
      {u"ftp://h/f", {u"ftp:", u"h", u"f"}, 2, u"ftp://h/f/"},
      {u"\\\\srv\\share\\x", {u"", u"srv", u"share", u"x"}, 2, u"//srv/share/"},
      {u"D:/x//y/", {u"D:", u"x", u"y"}, 0, u"D:\\"},
      {u"http://host:8080/a b/", {u"http:", u"host:8080", u"a b"}, 2, u"http://host:8080/a b/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(wide_to_utf8(c.path));
    bar->SetPath(c.path);
    EXPECT_EQ(bar->PathText, c.path);
    EXPECT_TRUE(bar->CrumbStrip->visible());
    ASSERT_EQ(bar->Crumbs.size(), c.keys.size());
    // Running left edge of the next crumb. Each crumb takes its text width plus 19, so texts 20
    // and 10 wide would put the captions at 0 and 39 and make the strip 39 + 29 = 68 wide. The
    // caption itself is 8 wider than its text, and the arrow area starts 4 after the text, inside
    // the caption.
    float x = 0;
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      const gui::Label* caption = Crumb(i);
      EXPECT_EQ(caption->tag_string(), c.keys[i]);
      EXPECT_EQ(caption->tag(), static_cast<std::int64_t>(i));
      const float d = Width(gui::to_qstring(c.keys[i]));
      EXPECT_FLOAT_EQ(caption->x(), x);
      EXPECT_FLOAT_EQ(caption->width(), d + 8);
      EXPECT_FLOAT_EQ(caption->height(), 21);
      EXPECT_FLOAT_EQ(bar->Crumbs[i]->ArrowArea->x(), x + d + 4);
      EXPECT_FLOAT_EQ(bar->Crumbs[i]->Arrow->rotation(), -90);
      x += d + 19;
    }
    EXPECT_FLOAT_EQ(bar->CrumbStrip->width(), x);

    // The vector is shared by all rows of the table, so the reports of the row before are dropped
    // here.
    reports.clear();
    Click(*Crumb(c.clicked));
    clock.advance(9);
    EXPECT_TRUE(reports.empty()) << "reported only when the 10 ms timer ticks";
    clock.advance(1);
    EXPECT_EQ(reports, (std::vector<Report>{{0xC0FFEE, c.reported}}));
    // Lets the highlight left by the click disappear before the next path: the close timer's 500
    // ms and the 200 ms fade fit within the 1000 ms.
    Away();
    clock.advance(1000);
  }
}

// Without a handler the click must leave no timer armed. The 50 ms waited are five times the
// timer's 10 ms, so a tick that called the empty handler would have come by then.
TEST_F(PathBar, ACrumbReportsNothingWithoutOnNavigate) {
  bar->OnNavigate = nullptr;
  bar->SetPath(u"C:\\a");
  Click(*Crumb(1));
  clock.advance(50);
  EXPECT_FALSE(bar->NavigateTimer->enabled());
}

// The caption is a display form of the key: ampersands are doubled so that the label draws them,
// and a text too wide for 200 is cut in the middle. The tag string keeps the real key, and the
// path reported by a click is built from that.
TEST_F(PathBar, CaptionsAreShortenedAndEscapedButKeysStayWhole) {
  const WideString long_key = u"start" + WideString(50, u'W') + u"end";
  bar->SetPath(u"C:\\R&D\\" + long_key);
  EXPECT_EQ(Crumb(1)->text(), u"R&&D");
  EXPECT_EQ(Crumb(1)->tag_string(), u"R&D");
  EXPECT_FLOAT_EQ(Crumb(1)->width(), Width(QStringLiteral("R&D")) + 8) << "the caption shows a single \"&\"";

  EXPECT_EQ(Crumb(2)->tag_string(), long_key);
  const WideString& shown = Crumb(2)->text();
  const std::size_t dots = shown.find(u"...");
  ASSERT_NE(dots, WideString::npos);
  // Characters kept after the dots; the 3 is the length of "..." itself. The key has 5 + 50 + 3 =
  // 58 characters, so each half starts out with 29.
  const std::size_t left = dots, right = shown.size() - dots - 3;
  EXPECT_EQ(shown.substr(0, left), long_key.substr(0, left));
  EXPECT_EQ(shown.substr(dots + 3), long_key.substr(long_key.size() - right));
  EXPECT_EQ(shown.substr(0, 5), u"start");
  EXPECT_EQ(shown.substr(shown.size() - 3), u"end");
  EXPECT_LT(Width(gui::to_qstring(shown)), 200);
  // Cut alternately at the end of the first half and the start of the
  // second, only as far as needed: the step before did not fit.
  auto width_of = [&](std::size_t l, std::size_t r) {
    return Width(gui::to_qstring(long_key.substr(0, l) + u"..." + long_key.substr(long_key.size() - r)));
  };
  // Putting one character back on one of the sides must reach 200 again. The larger of the two
  // widths is taken because the test does not know which side was cut last.
  EXPECT_GE(std::max(width_of(left + 1, right), width_of(left, right + 1)), 200);
  EXPECT_LE(left > right ? left - right : right - left, 1u);

  Click(*Crumb(2));
  clock.advance(10);
  EXPECT_EQ(reports, (std::vector<Report>{{0xC0FFEE, u"C:\\R&D\\" + long_key + u"\\"}}));
}

// A text that fits comes back whole, with its ampersands doubled for the label, and an empty text
// stays empty. FitText writes to its last argument.
TEST_F(PathBar, FitTextKeepsTextsThatFit) {
  const std::tuple<const char16_t*, float, const char16_t*> cases[] = {
      {u"short", 200, u"short"},
      {u"a&b", 200, u"a&&b"},
      {u"", 200, u""},
  };
  for (const auto& [text, max_width, expected] : cases) {
    WideString result;
    bar->FitText(text, max_width, result);
    EXPECT_EQ(result, expected) << wide_to_utf8(text);
  }
}

// A query gets the path before the crumb, with its closing separator, and the crumb's key; the
// first crumb gets an empty path. Setting the same text again asks nothing, so the count stays at
// 3, and the shorter path then adds its 2 crumbs to make 5, although both were known before.
TEST_F(PathBar, OnlyANewPathQueriesItsCrumbs) {
  std::vector<std::pair<WideString, WideString>> queries;
  bar->OnQueryCrumb = [&](const WideString& path, const WideString& crumb, bool&, WideString&) {
    queries.emplace_back(path, crumb);
  };
  bar->SetPath(u"C:\\a\\b");
  EXPECT_EQ(queries, (std::vector<std::pair<WideString, WideString>>{
                         {u"", u"C:"}, {u"C:\\", u"a"}, {u"C:\\a\\", u"b"}}));
  bar->SetPath(u"C:\\a\\b");
  EXPECT_EQ(queries.size(), 3u);
  bar->SetPath(u"C:\\a");
  EXPECT_EQ(queries.size(), 5u);
  EXPECT_EQ(bar->Crumbs.size(), 2u);
}

// A crumb without items still opens a menu, and these sizes are the base the other layouts add to:
// the 33 of width is what the entry tests add to their widest caption.
TEST_F(PathBar, AnEmptyMenuIsItsFrameAlone) {
  WithMenus({});
  bar->SetPath(u"x\\y");
  OpenMenu(1);
  EXPECT_TRUE(bar->MenuOpen);
  EXPECT_EQ(bar->CurrentCrumb, 1);
  EXPECT_TRUE(bar->Menu->visible());
  EXPECT_TRUE(bar->Entries.empty());
  EXPECT_FLOAT_EQ(bar->Menu->width(), 33);
  EXPECT_FLOAT_EQ(bar->Menu->height(), 43);
  EXPECT_FLOAT_EQ(bar->MenuFrame[1]->x(), 20);
  EXPECT_FLOAT_EQ(bar->MenuFrame[2]->width(), 9);
  EXPECT_FLOAT_EQ(bar->MenuFrame[3]->y(), 17);
  // Under the crumb, 12 to its left, just below the strip.
  EXPECT_FLOAT_EQ(bar->Menu->x(), std::floor(Crumb(1)->x() + bar->PathStrip->x() - 12));
  EXPECT_FLOAT_EQ(bar->Menu->y(), bar->PathStrip->y() + bar->PathStrip->height());
  // The highlight's fade takes 200 ms, so a menu that was going to appear would be fully opaque by
  // now.
  clock.advance(200);
  EXPECT_FLOAT_EQ(bar->Menu->opacity(), 0) << "a menu without entries never fades in";
}

// Slashes part the entries of an item list and a colon introduces a shortcut. All three entries
// are asked for, but the hidden one gets neither a row nor an index, so "gamma" is row 1 with one
// separator above it.
TEST_F(PathBar, EntriesLayOutWithSeparatorsAndInvisibleOnesTakeNoRow) {
  WithMenus({{u"y", u"alpha/beta/gamma:Ctrl+G"}}, {}, {u"beta"});
  bar->SetPath(u"x\\y");
  // Drops whatever SetPath asked, so the list below holds the queries of the opening alone.
  entry_queries.clear();
  OpenMenu(1);
  EXPECT_EQ(entry_queries, (std::vector<EntryQuery>{
                               {u"x\\", u"y", u"alpha"}, {u"x\\", u"y", u"beta"}, {u"x\\", u"y", u"gamma"}}));
  ASSERT_EQ(bar->Entries.size(), 2u);
  EXPECT_EQ(bar->EntrySeparators.size(), 1u);
  EXPECT_EQ(Entry(0)->tag_string(), u"alpha");
  EXPECT_EQ(Entry(1)->tag_string(), u"gamma");
  EXPECT_EQ(Entry(1)->tag(), 1);

  gui::Label* shortcut = bar->Entries[1]->ShortcutLabel;
  ASSERT_NE(shortcut, nullptr);
  // The label shows the key in the platform's own notation, so the expected text is made by Qt and
  // not written out as "Ctrl+G".
  EXPECT_EQ(shortcut->text(), QKeySequence(Qt::CTRL | Qt::Key_G).toString(QKeySequence::NativeText).toStdU16String());
  EXPECT_EQ(bar->Entries[0]->ShortcutLabel, nullptr);

  // Widest caption rounded down, plus 33, plus the shortcut and 8. With a caption 30 wide and a
  // shortcut 40 wide the menu is 111 wide, its entries 85, and the shortcut starts at 111 - 14 -
  // 40 = 57.
  const float w = std::floor(std::max(Width(QStringLiteral("alpha")), Width(QStringLiteral("gamma")))) + 33 +
                  shortcut->width() + 8;
  EXPECT_FLOAT_EQ(bar->Menu->width(), w);
  EXPECT_FLOAT_EQ(Entry(0)->y(), 4);
  EXPECT_FLOAT_EQ(Entry(1)->y(), 40);
  EXPECT_FLOAT_EQ(Entry(0)->x(), 16);
  EXPECT_FLOAT_EQ(Entry(0)->width(), w - 26);
  const TGenericPathElements& sep = *bar->EntrySeparators[0];
  EXPECT_FLOAT_EQ(sep.Top->y(), 17);
  EXPECT_FLOAT_EQ(sep.Divider->y(), 34);
  EXPECT_FLOAT_EQ(sep.Bottom->y(), 36);
  EXPECT_FLOAT_EQ(sep.Right->x(), w - 13);
  EXPECT_FLOAT_EQ(shortcut->x(), w - 14 - shortcut->width());
  EXPECT_FLOAT_EQ(shortcut->y(), 45);
  // The separator and second row take 36, the distance from row 0 at 4 to row 1 at 40. The bottom
  // of the frame moves by the same amount against the empty menu, from 17 to 53, and the height
  // grows from 43 to 79.
  EXPECT_FLOAT_EQ(bar->MenuFrame[3]->y(), 53);
  EXPECT_FLOAT_EQ(bar->Menu->height(), 79);

  // The menu fades in with the crumb highlight.
  clock.advance(200);
  EXPECT_FLOAT_EQ(bar->Menu->opacity(), 1);
}

// An entry whose query returns sub-items gets an arrow, which widens the menu by 15, and hovering
// it opens the sub-menu beside it. Moving on to an entry without sub-items hides the sub-menu
// again.
TEST_F(PathBar, AnEntryWithSubEntriesShowsItsSubMenu) {
  WithMenus({{u"y", u"a/c"}}, {{u"a", u"b/hidden/d:Ctrl+D"}}, {u"hidden"});
  bar->SetPath(u"x\\y");
  OpenMenu(1);
  ASSERT_EQ(bar->Entries.size(), 2u);
  ASSERT_NE(bar->Entries[0]->Arrow, nullptr) << "the indicator of an entry with sub-entries";
  EXPECT_EQ(bar->Entries[1]->Arrow, nullptr);
  const float w = bar->Menu->width();
  EXPECT_FLOAT_EQ(w, std::floor(std::max(Width(QStringLiteral("a")), Width(QStringLiteral("c")))) + 33 + 15);
  EXPECT_FLOAT_EQ(bar->Entries[0]->Arrow->x(), w - 31);

  Hover(*Entry(0));
  EXPECT_EQ(bar->CurrentEntry, 0);
  EXPECT_EQ(bar->EntryHighlight->parent(), bar->Menu);
  EXPECT_FLOAT_EQ(bar->EntryHighlight->x(), 8);
  EXPECT_FLOAT_EQ(bar->EntryHighlight->width(), w - 12);
  EXPECT_TRUE(bar->SubMenuIndicator->visible());
  // Sub-entry queries pass an empty path, unlike the entry queries of an opening menu. The log was
  // not cleared before, so the exact match also shows that neither SetPath nor opening the menu
  // asked for sub-entries here.
  EXPECT_EQ(sub_entry_queries, (std::vector<EntryQuery>{{u"", u"y", u"a|b"}, {u"", u"y", u"a|hidden"},
                                                          {u"", u"y", u"a|d"}}));
  ASSERT_EQ(bar->SubEntries.size(), 2u);
  EXPECT_TRUE(bar->SubMenu->visible());
  // The sub-menu starts 11 before the right edge of the menu, so the two overlap.
  EXPECT_FLOAT_EQ(bar->SubMenu->x(), w - 11);
  EXPECT_FLOAT_EQ(bar->SubMenu->y(), bar->EntryHighlight->y() - 4);
  gui::Label* shortcut = bar->SubEntries[1]->ShortcutLabel;
  ASSERT_NE(shortcut, nullptr);
  EXPECT_EQ(shortcut->style().color.rgba(), 0xFF000000u) << "sub-entry shortcuts are black";
  EXPECT_FLOAT_EQ(bar->SubMenu->width(),
                  std::floor(std::max(Width(QStringLiteral("b")), Width(QStringLiteral("d")))) + 33 +
                      shortcut->width() + 8);
  // The sub-menu fades in with the entry highlight.
  clock.advance(200);
  EXPECT_FLOAT_EQ(bar->SubMenu->opacity(), 1);

  Hover(*Entry(1));
  EXPECT_FALSE(bar->SubMenu->visible());
  EXPECT_FALSE(bar->SubMenuIndicator->visible());
}

// A chosen row flashes for 800 ms, and its path is reported when the flash ends. A sub-entry's
// path has no closing separator, while an entry's path has one.
TEST_F(PathBar, ChoosingAnEntryFlashesItAndReportsItsPath) {
  struct Case {
    bool sub_entry;
    const char16_t* reported;
  };
  for (const Case c : {Case{true, u"x\\y\\a\\b"}, Case{false, u"x\\y\\a\\"}}) {
    SCOPED_TRACE(wide_to_utf8(c.reported));
    WithMenus({{u"y", u"a/c"}}, {{u"a", u"b"}});
    // The second round writes the path with a slash because setting an equal text again builds
    // nothing. The report still uses backslashes.
    bar->SetPath(c.sub_entry ? u"x\\y" : u"x/y");
    reports.clear();
    OpenMenu(1);
    clock.advance(200);
    Hover(*Entry(0));
    clock.advance(200);
    gui::Layout* flashed = c.sub_entry ? bar->SubEntryHighlight : bar->EntryHighlight;
    gui::Label* chosen = c.sub_entry ? SubEntry(0) : Entry(0);
    if (c.sub_entry) Hover(*chosen);
    // Taken before the click, because the click gives the row another parent; equal form
    // coordinates afterwards show that it did not jump on screen.
    const QRectF on_screen = chosen->form_rect();
    Click(*chosen);

    // The chosen row stays in place on the control while the menus fade.
    EXPECT_EQ(flashed->parent(), bar);
    EXPECT_EQ(chosen->parent(), flashed);
    EXPECT_EQ(chosen->form_rect(), on_screen);
    EXPECT_EQ(bar->ChosenCrumb, 1);
    EXPECT_EQ(bar->ChosenEntry, 0);
    EXPECT_EQ(bar->ChosenSubEntry, c.sub_entry ? 0 : -1);
    ASSERT_NE(bar->EntryFlash, nullptr);
    clock.advance(200);
    EXPECT_FALSE(bar->MenuOpen);
    EXPECT_FALSE(bar->Menu->visible());
    EXPECT_EQ(bar->CurrentCrumb, -1);
    EXPECT_TRUE(flashed->visible());
    // 200 of the 800 ms have passed, and an even fade leaves 1 - 200 / 800 = 0.75. The menus
    // around the row are already gone by this point.
    EXPECT_NEAR(flashed->opacity(), 0.75, 0.03);
    clock.advance(599);
    EXPECT_TRUE(reports.empty());
    clock.advance(1);
    EXPECT_EQ(reports, (std::vector<Report>{{0xC0FFEE, c.reported}}));
    EXPECT_FALSE(flashed->visible());
    EXPECT_EQ(bar->EntryFlash, nullptr);
    Away();
    clock.advance(1000);
  }
}

// The path must be settled when the click is made: the crumbs and entries it came from are freed
// 300 ms into the flash by the new path, yet the report 500 ms later still names the old one.
TEST_F(PathBar, AChoiceIsReportedAsMadeWhateverHappensDuringItsFlash) {
  WithMenus({{u"y", u"a/c"}});
  bar->SetPath(u"x\\y");
  OpenMenu(1);
  Hover(*Entry(0));
  Click(*Entry(0));
  // A second choice while the first flashes is ignored.
  Hover(*Entry(1));
  Click(*Entry(1));
  EXPECT_EQ(bar->ChosenEntry, 0);
  clock.advance(300);
  // A new path frees the crumbs and entries the choice was made from.
  bar->SetPath(u"Q:\\z");
  EXPECT_TRUE(bar->Entries.empty());
  clock.advance(1000);
  EXPECT_EQ(reports, (std::vector<Report>{{0xC0FFEE, u"x\\y\\a\\"}}));
}

// With a menu open, hovering another crumb is enough to switch to its menu, with no click. The
// entries are asked for anew, the arrows turn in opposite directions, and the white caption colour
// passes to the new crumb.
TEST_F(PathBar, MovingToAnotherCrumbWithAMenuOpenRebuildsIt) {
  WithMenus({{u"x", u"one"}, {u"y", u"two/three"}});
  bar->SetPath(u"x\\y");
  OpenMenu(0);
  ASSERT_EQ(bar->Entries.size(), 1u);
  clock.advance(500);
  EXPECT_FLOAT_EQ(bar->Crumbs[0]->Arrow->rotation(), 0) << "the open crumb's arrow points down";
  // The first crumb and the strip both start at 0, so the 12 taken off for the menu's frame puts
  // it left of the bar.
  EXPECT_FLOAT_EQ(bar->Menu->x(), -12);

  entry_queries.clear();
  Hover(*Crumb(1));
  EXPECT_EQ(bar->CurrentCrumb, 1);
  EXPECT_EQ(entry_queries, (std::vector<EntryQuery>{{u"x\\", u"y", u"two"}, {u"x\\", u"y", u"three"}}));
  ASSERT_EQ(bar->Entries.size(), 2u);
  EXPECT_EQ(Entry(0)->tag_string(), u"two");
  EXPECT_FLOAT_EQ(bar->Menu->x(), std::floor(Crumb(1)->x() - 12));
  EXPECT_EQ(Crumb(0)->style().color.rgba(), 0xFF000000u);
  EXPECT_EQ(Crumb(1)->style().color.rgba(), 0xFFFFFFFFu);
  clock.advance(500);
  EXPECT_FLOAT_EQ(bar->Crumbs[0]->Arrow->rotation(), -90);
  EXPECT_FLOAT_EQ(bar->Crumbs[1]->Arrow->rotation(), 0);

  // The arrow of another crumb switches the open menu over as well.
  Hover(*bar->Crumbs[0]->Arrow);
  EXPECT_EQ(bar->CurrentCrumb, 0);
  ASSERT_EQ(bar->Entries.size(), 1u);
  EXPECT_EQ(Entry(0)->tag_string(), u"one");
}

// Follows one hover through its whole life: 200 ms of fading in, the close timer's tick at 500 ms,
// then 200 ms of fading out. The fades are read part way to pin down their curve as well as their
// length.
TEST_F(PathBar, TheHighlightFadesInAndTheCloseTimerFadesItOut) {
  WithMenus({{u"y", u"a"}});
  bar->SetPath(u"x\\y");
  Hover(*Crumb(1));
  EXPECT_EQ(bar->CurrentCrumb, 1);
  EXPECT_FALSE(bar->MenuOpen) << "hovering highlights; only the arrow opens";
  EXPECT_FLOAT_EQ(bar->CrumbHighlight->x(), Crumb(1)->x());
  EXPECT_FLOAT_EQ(bar->CrumbHighlight->width(), Crumb(1)->width() + 12);
  EXPECT_FLOAT_EQ(bar->HighlightRightEdge->x(), Crumb(1)->width() + 11);
  EXPECT_EQ(bar->HighlightCaption->text(), Crumb(1)->text());
  EXPECT_FLOAT_EQ(bar->HighlightCaption->y(), 1);
  EXPECT_FLOAT_EQ(bar->CrumbHighlight->opacity(), 0);
  clock.advance(96);
  // Quadratic: 0.48 of the time is 0.2304 of the way.
  EXPECT_NEAR(bar->CrumbHighlight->opacity(), 0.2304, 1e-3);
  EXPECT_FLOAT_EQ(bar->HighlightCaption->opacity(), bar->CrumbHighlight->opacity());
  clock.advance(104);
  EXPECT_FLOAT_EQ(bar->CrumbHighlight->opacity(), 1);

  Away();
  // The hover is 96 + 104 = 200 ms old here, so 299 more reach 499 ms and the single millisecond
  // after that brings the tick.
  clock.advance(299);
  EXPECT_FLOAT_EQ(bar->CrumbHighlight->opacity(), 1) << "the close timer ticks 500 ms after the hover";
  clock.advance(1);
  clock.advance(96);
  // The fade out runs the same curve backwards: after 96 of 200 ms the position is 1 - 0.48 =
  // 0.52, and its square is 0.2704.
  EXPECT_NEAR(bar->CrumbHighlight->opacity(), 0.52 * 0.52, 1e-3);
  clock.advance(104);
  EXPECT_FLOAT_EQ(bar->CrumbHighlight->opacity(), 0);
  EXPECT_FLOAT_EQ(bar->HighlightCaption->opacity(), 0);
  EXPECT_EQ(bar->CurrentCrumb, -1);
  EXPECT_EQ(Crumb(1)->style().color.rgba(), 0xFF000000u);
}

// The close timer keeps ticking while the menu is open and looks at the pointer each time: ten
// ticks pass in the 5000 ms without closing it. Once the pointer is away, the caption turns black
// at the tick, but the menu counts as open until its fade ends.
TEST_F(PathBar, AnOpenMenuStaysWhileThePointerRestsOnItAndClosesAfterItLeaves) {
  WithMenus({{u"y", u"a/c"}});
  bar->SetPath(u"x\\y");
  OpenMenu(1);
  Hover(*Entry(1));
  clock.advance(5000);
  EXPECT_TRUE(bar->MenuOpen);
  EXPECT_TRUE(bar->Menu->visible());
  EXPECT_EQ(bar->CurrentEntry, 1);

  Away();
  clock.advance(500);  // the next tick finds the pointer away
  EXPECT_TRUE(bar->MenuOpen) << "still fading out";
  EXPECT_EQ(Crumb(1)->style().color.rgba(), 0xFF000000u);
  clock.advance(200);
  EXPECT_FALSE(bar->MenuOpen);
  EXPECT_FALSE(bar->Menu->visible());
  EXPECT_EQ(bar->CurrentCrumb, -1);
  EXPECT_EQ(bar->CurrentEntry, -1);
  clock.advance(500);
  EXPECT_FLOAT_EQ(bar->Crumbs[1]->Arrow->rotation(), -90);
  EXPECT_TRUE(reports.empty());
}

// Path bars are listed in KitComponents while they have their path strip, and StopAllAnimations
// reaches their close timers from there. Changing the second bar to another kind takes it off the
// list again, which the count shows.
TEST_F(PathBar, StopAllAnimationsStopsTheCloseTimer) {
  const std::size_t before = KitComponents.size();
  TYOXTransformer* other = Make(false, false);
  other->set_y(100);
  EXPECT_EQ(KitComponents.size(), before + 1);
  WithMenus({{u"y", u"a"}});
  bar->SetPath(u"x\\y");
  OpenMenu(1);
  ASSERT_TRUE(bar->MenuCloseTimer->enabled());
  StopAllAnimations();
  EXPECT_FALSE(bar->MenuCloseTimer->enabled());
  Away();
  clock.advance(5000);
  EXPECT_TRUE(bar->MenuOpen) << "nothing closes the menu any more";
  // A control without a path strip has no timer to stop.
  other->SetKind(transformer_kind::Edit);
  EXPECT_EQ(KitComponents.size(), before);
  delete other;
}

// Both paths have a crumb at index 1, so an index left over from the old menu would pass for the
// new crumb. SetPath closes the menu at once: the clock does not move before the checks.
TEST_F(PathBar, ANewPathClosesTheMenuOfTheOldOne) {
  WithMenus({{u"y", u"a"}, {u"q", u"b"}});
  bar->SetPath(u"x\\y");
  OpenMenu(1);
  bar->SetPath(u"p\\q");
  EXPECT_FALSE(bar->MenuOpen);
  EXPECT_FALSE(bar->Menu->visible());
  EXPECT_EQ(bar->CurrentCrumb, -1);
  EXPECT_FLOAT_EQ(bar->CrumbHighlight->opacity(), 0);
  // The crumb at the old index highlights and opens again.
  OpenMenu(1);
  EXPECT_EQ(bar->CurrentCrumb, 1);
  ASSERT_EQ(bar->Entries.size(), 1u);
  EXPECT_EQ(Entry(0)->tag_string(), u"b");
}

// The path has 13 crumbs, "C:" and twelve folders, so the last index is 12. The hover handler is
// called directly, as if an icon's fade had just finished.
TEST_F(PathBar, TheScrollIconsMoveALongStripAndHighlightTheCrumbsTheyPass) {
  WideString path = u"C:";
  for (int i = 1; i <= 12; ++i) path += u"\\folder " + utf8_to_wide(std::to_string(i));
  bar->SetPath(path);
  const float strip = bar->PathStrip->width();
  const float crumbs = bar->CrumbStrip->width();
  // If the crumbs fitted the strip there would be nothing to scroll, and the rest of the test
  // would prove nothing.
  ASSERT_GT(crumbs, strip);
  EXPECT_FLOAT_EQ(bar->CrumbStrip->x(), 0) << "a long path shows its first crumbs";

  // The end of the forward icon's hover fade starts the scroll: 2 s to the
  // last crumb.
  bar->ScrollIconHoverFinished(bar->ScrollForwardIcon);
  clock.advance(1008);
  // The scroll is even: 1008 of 2000 ms is 0.504 of the way. A strip of 400 with crumbs 900 wide
  // would stand at -252 now and at -500 in the end.
  EXPECT_NEAR(bar->CrumbStrip->x(), -(crumbs - strip) * 0.504f, 0.01);
  clock.advance(992);
  EXPECT_FLOAT_EQ(bar->CrumbStrip->x(), strip - crumbs);
  EXPECT_EQ(bar->CurrentCrumb, 12) << "the last crumb is highlighted";
  // The fade back out of the icon scrolls nothing.
  bar->ScrollIconHoverFinished(bar->ScrollForwardIcon);
  clock.advance(2000);
  EXPECT_FLOAT_EQ(bar->CrumbStrip->x(), strip - crumbs);

  bar->ScrollIconHoverFinished(bar->ScrollBackIcon);
  clock.advance(2000);
  EXPECT_FLOAT_EQ(bar->CrumbStrip->x(), 0);
}

// Each caption with a colon and a key becomes an action of the form as soon as the path is set,
// with no menu opened. Here that is 2 of the 5 captions, and triggering one raises the entry or
// sub-entry query with an empty path.
TEST_F(PathBar, ShortcutsOfEntriesAndSubEntriesRaiseTheirQueries) {
  WithMenus({{u"y", u"Open:Ctrl+O/More/Plain"}}, {{u"More", u"Deep:Ctrl+Shift+D/Flat"}});
  bar->SetPath(u"x\\y");
  ASSERT_EQ(bar->Shortcuts.size(), 2u);
  const TActionInfo& open = *bar->Shortcuts[0];
  EXPECT_EQ(std::tie(open.CrumbKey, open.EntryCaption, open.SubEntryCaption),
            std::make_tuple(WideString(u"y"), WideString(u"Open"), WideString()));
  EXPECT_EQ(open.Action->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_O));
  const TActionInfo& deep = *bar->Shortcuts[1];
  EXPECT_EQ(std::tie(deep.CrumbKey, deep.EntryCaption, deep.SubEntryCaption),
            std::make_tuple(WideString(u"y"), WideString(u"More"), WideString(u"Deep")));
  EXPECT_EQ(deep.Action->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D));
  EXPECT_TRUE(form->widget()->actions().contains(open.Action.get()));

  // The key itself, pressed in the control's window.
  form->widget()->activateWindow();
  QApplication::setActiveWindow(form->widget());
  entry_queries.clear();
  QTest::keyClick(form->widget(), Qt::Key_O, Qt::ControlModifier);
  EXPECT_EQ(entry_queries, (std::vector<EntryQuery>{{u"", u"y", u"Open"}}));
  entry_queries.clear();
  open.Action->trigger();
  EXPECT_EQ(entry_queries, (std::vector<EntryQuery>{{u"", u"y", u"Open"}}));
  sub_entry_queries.clear();
  deep.Action->trigger();
  EXPECT_EQ(sub_entry_queries, (std::vector<EntryQuery>{{u"", u"y", u"More|Deep"}}));

  // A new path replaces every shortcut.
  bar->SetPath(u"x");
  EXPECT_TRUE(bar->Shortcuts.empty());
  EXPECT_TRUE(form->widget()->actions().isEmpty());
}

// Checks how the optional buttons narrow the strip: with both, the box starts at 22 and the strip
// is 420 - 22 - 22 - 24 = 352 wide. The clicks land on the image inside each button, but the
// handlers get the button as sender.
TEST_F(PathBar, ButtonsReportTheirClicksAndShapeTheStrip) {
  TYOXTransformer* plain = bar;
  plain->SetPath(u"C:\\a");
  EXPECT_FLOAT_EQ(plain->PathStrip->x(), 0);
  EXPECT_FLOAT_EQ(plain->PathStrip->y(), 2);
  EXPECT_FLOAT_EQ(plain->PathStrip->height(), plain->EditBox->height() - 2);
  EXPECT_FLOAT_EQ(plain->PathStrip->width(), 420 - plain->EditBox->x());

  TYOXTransformer* both = Make(true, true);
  both->set_y(60);
  ASSERT_NE(both->ReloadButton, nullptr);
  ASSERT_NE(both->LeadingButton, nullptr);
  EXPECT_FLOAT_EQ(both->ReloadButton->width(), 16);
  EXPECT_FLOAT_EQ(both->LeadingButton->width(), 22);
  EXPECT_FLOAT_EQ(both->LeadingButton->x(), 2);
  EXPECT_FLOAT_EQ(both->LeadingButton->y(), 1);
  EXPECT_FLOAT_EQ(both->EditBox->x(), 22);
  EXPECT_FLOAT_EQ(both->PathStrip->x(), 22);
  EXPECT_FLOAT_EQ(both->PathStrip->width(), 420 - 22 - 22 - 24);

  std::vector<gui::Object*> clicks;
  both->OnReloadClick = [&](gui::Object* s) { clicks.push_back(s); };
  both->OnLeadingButtonClick = [&](gui::Object* s) { clicks.push_back(s); };
  Click(*both->ReloadButton->Image);
  Click(*both->LeadingButton->Image);
  EXPECT_EQ(clicks, (std::vector<gui::Object*>{both->ReloadButton, both->LeadingButton}));

  // The holder spins the reload button: turns follow one another until it
  // turns it back.
  gui::FloatAnimation* spin = both->ReloadButton->Rotation;
  both->ReloadButton->RotateForward();
  clock.advance(1500);
  EXPECT_TRUE(spin->running());
  EXPECT_NEAR(both->ReloadButton->Image->rotation(), 179.5, 9);
  both->ReloadButton->RotateBack();
  clock.advance(1000);
  EXPECT_FALSE(spin->running());
  EXPECT_FLOAT_EQ(both->ReloadButton->Image->rotation(), 0);
}

// SetKind rebuilds even when the kind is unchanged, and it takes crumbs, shortcuts and the open
// menu with it. The stored path text goes too; otherwise setting the same text again would count
// as no change and build no crumbs.
TEST_F(PathBar, ANewKindStartsFromNothing) {
  WithMenus({{u"y", u"Open:Ctrl+O"}});
  bar->SetPath(u"x\\y");
  OpenMenu(1);
  bar->SetKind(transformer_kind::PathBar);
  EXPECT_TRUE(bar->Crumbs.empty());
  EXPECT_TRUE(bar->Shortcuts.empty());
  EXPECT_FALSE(bar->MenuOpen);
  EXPECT_FALSE(bar->CrumbStrip->visible());
  bar->SetPath(u"x\\y");
  EXPECT_EQ(bar->Crumbs.size(), 2u) << "the same text again builds its crumbs anew";

  // A control that is no path bar has no crumbs to show.
  auto* none = new TYOXTransformer(form.get());
  none->SetPath(u"C:\\a");
  EXPECT_TRUE(none->Crumbs.empty());
  EXPECT_TRUE(none->PathText.empty());
}

}  // namespace
}  // namespace nelvo::ui
