// Navigation links and contact links: layout, the highlight (by click and by
// the window's ResetLink), hover, selection boxes and drops.
#include "panels/links.h"

#include <QFontMetricsF>

#include "core/suite.h"
#include "ui/skin_placeholders.h"
#include "tile_fixture.h"
#include "panels/contact_tile.h"
#include "ui/label.h"

namespace nelvo::ui {
namespace {

using testing::SkinPlaceholders;

// Nine digits of Arial (Liberation Sans) at 12 pixels measure 60.06.
constexpr char16_t kSixtyWide[] = u"123456789";

// The signed-in window with the pictures for two navigation links, and helpers that build, click
// and inspect links. The helpers hand the form to each link's constructor and return plain
// pointers; a test deletes a link itself only where freeing is the subject or the link is
// short-lived.
class Links : public testing::SignedInKitTest {
 protected:
  void SetUp() override {
    // The base makes the window, the profile and the file adapter that the links work with, so it
    // runs before anything here.
    SignedInKitTest::SetUp();
    // Each normal picture needs a partner ending in "_over", because make_link builds the hover
    // name that way: nav_a gives nav_a_over.
    skins = std::make_unique<SkinPlaceholders>(std::vector<SkinPlaceholders::Skin>{
        {u"nav_a", 28, 28}, {u"nav_a_over", 28, 28}, {u"nav_b", 28, 28}, {u"nav_b_over", 28, 28}});
    // This global outlives a test. A tick left by an earlier click could make ResetLink ignore a
    // report here.
    LinkClickTick = 0;
  }
  void TearDown() override {
    skins.reset();
    SignedInKitTest::TearDown();
  }
  T2DLink* make_link(const WideString& key, const WideString& image, const WideString& caption, float y) {
    auto* link = new T2DLink(form.get(), form.get());
    SetControlParent(link, form.get());
    link->KeyText = key;
    link->SetImage(image);
    link->SetHoverImage(image + u"_over");
    link->SetText(caption);
    link->set_position(20, y);
    return link;
  }
  T2DContactLink* make_contact(const WideString& pin, const WideString& caption) {
    // The pin goes in twice: to the constructor, and below as the link's key.
    auto* link = new T2DContactLink(form.get(), pin);
    SetControlParent(link, form.get());
    link->KeyText = pin;
    link->SetText(caption);
    link->set_position(20, 200);
    return link;
  }
  void click(const gui::Control& c) { gui::testing::click(*form, c); }
  // Looks at the picture really on display, which the tests check apart from the picture names the
  // link holds.
  bool shows(const T2DLink& link, const char16_t* name) { return skins->shows(*link.Image, name); }

  std::unique_ptr<SkinPlaceholders> skins;
};

TEST_F(Links, Layout) {
  auto* nav = make_link(u"files:", u"nav_a", kSixtyWide, 10);
  const float w = nav->CaptionLabel->width();
  ASSERT_NEAR(w, 60, 0.5) << "the pinned font measures the caption";
  // The caption starts at 20 and is about 60.06 wide, so it ends near 80.06 and 81 just holds it.
  EXPECT_EQ(nav->width(), 81);
  EXPECT_EQ(nav->height(), 14);
  // The picture overhangs the 14-pixel-high link on purpose: it spans -8 to 20 across, ending
  // where the caption starts, and -6 to 22 down.
  EXPECT_EQ(QRectF(nav->Image->x(), nav->Image->y(), nav->Image->width(), nav->Image->height()),
            QRectF(-8, -6, 28, 28));
  EXPECT_EQ(nav->CaptionLabel->x(), 20);
  EXPECT_EQ(nav->CaptionLabel->y(), 7 - nav->CaptionLabel->height() / 2);
  EXPECT_EQ(nav->GetText(), kSixtyWide);
  EXPECT_FALSE(nav->Image->hit_test()) << "the whole link takes the clicks";

  auto* contact = make_contact(u"pin1", kSixtyWide);
  // By the rule spelled out for the checkable link below, 60.06 + 20 rounds to 80, and 2 more
  // gives 82.
  EXPECT_EQ(contact->width(), 82);
  EXPECT_EQ(contact->height(), 14);
  EXPECT_EQ(QRectF(contact->Tile->x(), contact->Tile->y(), contact->Tile->width(), contact->Tile->height()),
            QRectF(-2, 0, 16, 16));
  EXPECT_EQ(contact->CaptionLabel->x(), 20);
  EXPECT_FALSE(contact->SelectBox->visible());

  contact->SetCheckable(true);
  EXPECT_TRUE(contact->SelectBox->visible());
  // The box takes the tile's old left edge. The tile moves right by 20, from -2 to 18, and the
  // caption by 18, from 20 to 38.
  EXPECT_EQ(contact->SelectBox->position(), QPointF(-2, -1));
  EXPECT_EQ(contact->Tile->position(), QPointF(18, -1));
  EXPECT_EQ(contact->CaptionLabel->x(), 38);
  // With the caption 60.06 wide this is 98 + 2 = 100.
  EXPECT_EQ(contact->width(), gui::round_even(w + 38) + 2);
  contact->SetCheckable(false);
  // Back to the first width, so the layout is worked out afresh and the room for the box does not
  // add up over changes.
  EXPECT_EQ(contact->width(), 82);
}

TEST_F(Links, ClickHighlightsOneLinkPerWindow) {
  auto* a = make_link(u"files:", u"nav_a", u"Files", 10);
  auto* b = make_link(u"peers:", u"nav_b", u"Peers", 40);
  int clicks = 0;
  a->OnClick = [&](gui::Object* s) { clicks += s == a; };
  const float normal_width = a->width();
  // Moves the clock on so that the tick a click stores can be told from 0, the cleared value.
  clock.advance(1000);

  click(*a);
  EXPECT_EQ(form->GlobalLink.get(), a);
  EXPECT_TRUE(a->IsHighlighted());
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(LinkClickTick, clock.ticks());
  EXPECT_TRUE(shows(*a, u"nav_a_over")) << "the hover picture is shown as the normal one";
  // The highlight exchanges the two picture names kept in the TYOXAdvancedButton base, and a
  // second exchange undoes it. Highlighting a link that is already highlighted must therefore not
  // exchange again, or it would look normal.
  EXPECT_EQ(a->TYOXAdvancedButton::ImageName, u"nav_a_over");
  EXPECT_EQ(a->TYOXAdvancedButton::HoverImageName, u"nav_a");
  EXPECT_TRUE(a->CaptionLabel->style().bold);
  EXPECT_GT(a->width(), normal_width) << "laid out again in bold";

  // A press and a release on the highlighted link leave it highlighted.
  click(*a);
  EXPECT_EQ(form->GlobalLink.get(), a);
  EXPECT_EQ(a->TYOXAdvancedButton::ImageName, u"nav_a_over");
  EXPECT_EQ(clicks, 2);

  // Only one link may hold the highlight, so before b takes it a must get back all that changed:
  // both names, the picture, the plain caption and the narrower width.
  click(*b);
  EXPECT_EQ(form->GlobalLink.get(), b);
  EXPECT_EQ(a->TYOXAdvancedButton::ImageName, u"nav_a");
  EXPECT_EQ(a->TYOXAdvancedButton::HoverImageName, u"nav_a_over");
  EXPECT_TRUE(shows(*a, u"nav_a"));
  EXPECT_FALSE(a->CaptionLabel->style().bold);
  EXPECT_EQ(a->width(), normal_width);
  EXPECT_TRUE(shows(*b, u"nav_b_over"));

  // A press alone clears the highlight and the click tick.
  gui::testing::press(*form, *a);
  EXPECT_FALSE(form->GlobalLink);
  EXPECT_EQ(LinkClickTick, 0u);
  EXPECT_EQ(b->TYOXAdvancedButton::ImageName, u"nav_b");
  gui::testing::release(*form, *a);
  // A full click is thus two steps: the press clears the highlight from whichever link had it, and
  // the release gives it to the clicked one.
  EXPECT_EQ(form->GlobalLink.get(), a);
}

TEST_F(Links, TheWindowsResetLinkMovesTheHighlight) {
  auto* a = make_link(u"files:", u"nav_a", u"Files", 10);
  auto* b = make_link(u"peers:", u"nav_b", u"Peers", 40);
  clock.advance(1000);
  click(*a);
  // Tests both sides of the limit: at 499 ms the report is ignored, and 1 ms later, at exactly
  // 500, the same report is acted on.
  clock.advance(499);
  form->ResetLink(u"peers:/x");
  EXPECT_EQ(form->GlobalLink.get(), a) << "held off for 500 ms after a click";
  clock.advance(1);
  form->ResetLink(u"peers:/x");
  EXPECT_EQ(form->GlobalLink.get(), b);
  // The report reached the link whose key was "peers:", and that link now keeps the whole reported
  // path as its key.
  EXPECT_EQ(b->KeyText, u"peers:/x");
  EXPECT_TRUE(shows(*b, u"nav_b_over"));
  EXPECT_TRUE(b->CaptionLabel->style().bold);
  EXPECT_TRUE(shows(*a, u"nav_a"));
  EXPECT_FALSE(a->CaptionLabel->style().bold);

  // The links' hover fades follow the exchanged names.
  clock.advance(600);
  // No link matches this path, so the highlight is dropped instead of staying on the last link.
  form->ResetLink(u"nowhere");
  EXPECT_FALSE(form->GlobalLink);
  EXPECT_TRUE(shows(*b, u"nav_b"));
}

TEST_F(Links, APathReportBetweenPressAndReleaseLeavesOneHighlight) {
  auto* a = make_link(u"files:", u"nav_a", u"Files", 10);
  auto* b = make_link(u"peers:", u"nav_b", u"Peers", 40);
  clock.advance(1000);
  gui::testing::press(*form, *a);
  form->ResetLink(u"peers:/x");  // the press cleared the click tick
  ASSERT_EQ(form->GlobalLink.get(), b);
  // The press left no highlight, but the report has since given it to b. The release must look at
  // the present holder and undo b's exchange, or both links would look highlighted.
  gui::testing::release(*form, *a);
  EXPECT_EQ(form->GlobalLink.get(), a);
  EXPECT_EQ(b->TYOXAdvancedButton::ImageName, u"nav_b") << "the other link's look is restored";
  EXPECT_FALSE(b->CaptionLabel->style().bold);
  EXPECT_EQ(a->TYOXAdvancedButton::ImageName, u"nav_a_over");
}

TEST_F(Links, HoverFadesAndBoldsTheCaption) {
  auto* a = make_link(u"files:", u"nav_a", u"Files", 10);
  gui::testing::hover(*form, *a);
  EXPECT_TRUE(a->CaptionLabel->style().bold);
  // The caption turns bold at once, while the picture fades with the clock; after 200 ms the fade
  // has ended.
  clock.advance(200);
  EXPECT_TRUE(shows(*a, u"nav_a_over"));
  // This point is inside the 400 by 300 window but far from the link at (20, 10), so the link sees
  // the pointer leave.
  gui::testing::move_to(*form, QPoint(390, 290));
  EXPECT_FALSE(a->CaptionLabel->style().bold);
  clock.advance(200);
  EXPECT_TRUE(shows(*a, u"nav_a"));

  // The highlighted link keeps its bold caption when the pointer leaves.
  click(*a);
  gui::testing::move_to(*form, QPoint(390, 290));
  EXPECT_TRUE(a->CaptionLabel->style().bold);
}

TEST_F(Links, FreedLinksLeaveTheListAndTheHighlight) {
  auto* a = make_link(u"files:", u"nav_a", u"Files", 10);
  // Links enter this global list when they are made. Checking for exactly one first gives the
  // later check for an empty list its meaning.
  ASSERT_EQ(AllLinks, std::vector<TNelvo2DControl*>{a});
  click(*a);
  // Freed while highlighted, the hardest case: both the global list and the window's GlobalLink
  // refer to the link at this moment.
  delete a;
  EXPECT_TRUE(AllLinks.empty());
  EXPECT_FALSE(form->GlobalLink);
  form->ResetLink(u"files:/x");  // must not touch the freed link
}

TEST_F(Links, DropsOnANavigationLinkCopy) {
  // Two different adapters, so that the requests show where each one's source adapter came from.
  fs::tfs_nelvo_adapter* shown = fs::g_fs;
  fs::tfs_shell other(u"x", u"peer://x", u"p1", 1);  // another location
  testing::FakeFileView view({u"/srv/a/one", u"/srv/b/two/"}, &other);
  auto* a = make_link(u"", u"nav_a", u"Files", 10);
  EXPECT_FALSE(gui::testing::drop(*form, *a, {QStringLiteral("/tmp/x")})) << "no key: refused";
  a->KeyText = u"files:/music";
  a->SourceAdapter = shown;
  EXPECT_TRUE(gui::testing::drop(*form, *a, {QStringLiteral("/tmp/x"), QStringLiteral("/home/y.ogg")}));
  EXPECT_TRUE(gui::testing::drop(*form, *a, {}));  // no view: nothing to copy
  // A view with an empty selection is accepted like any other drop but starts no copy.
  testing::FakeFileView nothing_selected({}, &other);
  a->DragSource = &nothing_selected;
  EXPECT_TRUE(gui::testing::drop(*form, *a, {}));
  a->DragSource = &view;
  EXPECT_TRUE(gui::testing::drop(*form, *a, {}));
  const auto started = fs::started_file_processes();
  // Four drops were accepted, but only the one with files and the one with a filled view had
  // something to copy.
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].kind, fs::TYOXProcessType::ptCopy);
  EXPECT_EQ(started[0].destination, u"files:/music");
  ASSERT_EQ(started[0].items.size(), 2u);
  EXPECT_EQ(started[0].items[1].path, u"/home/y.ogg");
  EXPECT_EQ(started[0].items[1].folder, u"/home/");
  // Dropped files bring no adapter of their own, so they get the link's SourceAdapter; items from
  // a view get the view's adapter.
  EXPECT_EQ(started[0].items[1].adapter, shown);
  ASSERT_EQ(started[1].items.size(), 2u);
  // The selected path "/srv/b/two/" ends in a slash. It must be passed over when the folder is cut
  // off, or the folder would be the path itself.
  EXPECT_EQ(started[1].items[1].folder, u"/srv/b/");
  EXPECT_EQ(started[1].items[0].adapter, &other);
}

TEST_F(Links, DropsOnAContactLinkShare) {
  testing::FakeFileView view({u"/srv/a/one", u"/srv/a/two", u"/srv/c/three"}, fs::g_fs);
  auto* c = make_contact(u"pin1", u"Ann");
  EXPECT_TRUE(gui::testing::drop(*form, *c, {QStringLiteral("/tmp/x")}));
  EXPECT_TRUE(fs::started_file_processes().empty()) << "files need the drag source's adapter";
  c->DragSource = &view;
  EXPECT_TRUE(gui::testing::drop(*form, *c, {}));
  auto started = fs::started_file_processes();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].kind, fs::TYOXProcessType::ptShare);
  EXPECT_EQ(started[0].destination, u"pin1");
  // One request carries all three items though they lie in two folders, so the folder is kept for
  // each item.
  ASSERT_EQ(started[0].items.size(), 3u);
  for (const auto& item : started[0].items) {
    EXPECT_TRUE(item.folder.ends_with(u"/")) << wide_to_utf8(item.folder);
    EXPECT_EQ(item.adapter, fs::g_fs);
  }
  EXPECT_EQ(started[0].items[2].folder, u"/srv/c/");

  // Refused while nobody is signed in, even with a pin.
  uid::g_uid->profile_open = false;
  EXPECT_FALSE(gui::testing::drop(*form, *c, {QStringLiteral("/tmp/x")}));
  // Reading the list does not empty it: the one entry is the share from before, and the refused
  // drop added none.
  EXPECT_EQ(fs::started_file_processes().size(), 1u);
}

TEST_F(Links, SelectionBox) {
  auto* c = make_contact(u"pin1", u"Ann");
  int checks = 0;
  c->OnCheck = [&](gui::Object*) { ++checks; };
  c->SetCheckable(true);
  const float width = c->width();
  // Repeating the call must not shift the tile and caption a second time.
  c->SetCheckable(true);
  EXPECT_EQ(c->width(), width) << "twice is once";
  gui::testing::click(*form, *c->SelectBox);
  EXPECT_TRUE(c->IsChecked());
  EXPECT_EQ(checks, 1);
  c->SetCheckable(false);
  EXPECT_FALSE(c->SelectBox->visible());
  EXPECT_TRUE(c->IsChecked()) << "hiding keeps the mark";
  c->SetCheckable(true);
  EXPECT_FALSE(c->IsChecked()) << "showing unchecks";
  EXPECT_EQ(checks, 1) << "setters raise no event";

  gui::testing::hover(*form, *c);
  EXPECT_TRUE(c->CaptionLabel->style().bold);
  // Hovering also switches DragAutomatic off, and leaving switches it on again.
  EXPECT_FALSE(c->DragAutomatic);
  gui::testing::move_to(*form, QPoint(390, 290));
  EXPECT_FALSE(c->CaptionLabel->style().bold);
  EXPECT_TRUE(c->DragAutomatic);
}

TEST_F(Links, SelectionBoxThemeFollowsTheTargetApplication) {
  const std::uint8_t saved = core::TargetAppId;
  // Takes in both edges of the range 1 to 3 that gives the white box, with 0 and 4 just outside it
  // and two values further off.
  for (std::uint8_t target : {0, 1, 2, 3, 4, 8, 100}) {
    core::TargetAppId = target;
    // A new link for every value, made after the global is set, so the theme is the one chosen
    // during construction.
    auto* c = new T2DContactLink(form.get(), u"pin1");
    const bool white = target >= 1 && target <= 3;
    // An EXPECT lets the loop go on after a failure; an ASSERT would return before the saved
    // global is put back.
    EXPECT_EQ(c->SelectBox->Theme, white ? TNelvo2DTheme::White : TNelvo2DTheme::Black) << int(target);
    delete c;
  }
  core::TargetAppId = saved;
}

TEST_F(Links, TheContactLinksTileShowsTheContact) {
  // The contact's state and its picture are in place before the link is made, so the tile can find
  // both.
  add_contact(u"pin1", 3);  // busy
  SkinPlaceholders busy({{u"app_notification_busy_24", 24, 24}});
  auto* c = make_contact(u"pin1", u"Ann");
  EXPECT_EQ(c->Tile->Uid, u"pin1");
  EXPECT_EQ(c->Tile->SizeKind, 0);
  EXPECT_TRUE(busy.shows(*c->Tile->AvatarImage, u"app_notification_busy_24"));
  EXPECT_EQ(c->Tile->AvatarImage->width(), 16) << "the 24-pixel picture fills the 16-pixel tile";
  EXPECT_EQ(c->Tile->AvatarImage->wrap_mode(), gui::WrapMode::fit);
}

}  // namespace
}  // namespace nelvo::ui
