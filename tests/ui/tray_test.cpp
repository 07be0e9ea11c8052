/*
 * Checks how a tray icon drives its form, against fake icons instead of the desktop's real tray.
 * The fixture installs a factory that hands out the fakes and keeps a raw pointer to the latest,
 * so a test sets properties on the icon object, plays user clicks on the fake, then reads the
 * state of form, fake and manager. Creating the icon object makes no fake; the first property set
 * does, so `m_last` may be used only after that. Two free functions that compute taskbar geometry
 * are also tested directly with plain rectangles.
 */
#include <memory>

#include "kit_fixture.h"
#include "platform/gui/application.h"
#include "platform/gui/popup_menu.h"
#include "ui/tray.h"
#include "ui/window.h"

namespace nelvo::ui {
namespace {

// Every tray made during a test is a fake the test can look at.
class Tray : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    // The lambda captures this fixture, which lives for one test only, so TearDown has to clear
    // the factory before the fixture goes away.
    gui::TrayIcon::set_factory([this] {
      auto fake = std::make_unique<gui::FakeTrayIcon>();
      fake->set_available(m_host);
      ++m_made;
      // The raw pointer must be taken before the move below, which leaves `fake` null.
      m_last = fake.get();
      return std::unique_ptr<gui::TrayIcon>(std::move(fake));
    });
    // The application object is shared by the whole process, so its title is saved here and put
    // back in TearDown.
    m_title = gui::Application::instance().title();
    gui::Application::instance().set_title(u"Nelvo Setup");
  }
  void TearDown() override {
    gui::TrayIcon::set_factory(nullptr);
    gui::Application::instance().set_title(m_title);
    KitTest::TearDown();
  }

  // Read each time the factory runs, so a test can still change it after SetUp, but only before it
  // sets the icon's first property.
  bool m_host = true;
  int m_made = 0;
  // Not owned: the fake belongs to whoever called the factory, and this pointer must not be used
  // once that owner has freed it.
  gui::FakeTrayIcon* m_last = nullptr;
  WideString m_title;
};

TEST_F(Tray, NoIconUntilAPropertyIsSet) {
  TNelvo2DForm form;
  auto* icon = new TTrayIcon(&form);
  EXPECT_EQ(m_made, 0);
  EXPECT_FALSE(icon->Manager()->initialized());
  icon->SetFormActivity({TFormActivity::FormShowHide, TFormActivity::FormMove});
  ASSERT_EQ(m_made, 1);
  EXPECT_TRUE(m_last->visible());
  EXPECT_TRUE(icon->Manager()->added());
  EXPECT_EQ(m_last->tool_tip(), u"Nelvo Setup");
  EXPECT_TRUE(m_last->balloons().empty()) << "no text, no balloon";
  EXPECT_EQ(icon->GetForm(), &form) << "the owner form";
}

TEST_F(Tray, EveryUpdateRaisesTheBalloonAgain) {
  TNelvo2DForm form;
  auto* icon = new TTrayIcon(&form);
  icon->SetHint(u"2 updates are ready");
  icon->SetHint(u"3 updates are ready");
  icon->SetHint(u"");
  icon->SetVisible(false);
  // `m_made` counts factory calls, not additions to the tray, so it stays at 1 however often the
  // same icon is removed and added.
  ASSERT_EQ(m_made, 1) << "one icon, removed and added again";
  std::vector<WideString> texts;
  for (const auto& b : m_last->balloons()) {
    EXPECT_EQ(b.title, u"Nelvo Setup");
    texts.push_back(b.text);
  }
  // An empty text keeps the last one; a hidden icon raises nothing.
  EXPECT_EQ(texts, (std::vector<WideString>{u"2 updates are ready", u"3 updates are ready", u"3 updates are ready"}));
  EXPECT_FALSE(m_last->visible());
  EXPECT_FALSE(icon->Manager()->added());
}

TEST_F(Tray, TextsAreCutToTheirFields) {
  gui::Application::instance().set_title(WideString(200, u't'));
  TNelvo2DForm form;
  auto* icon = new TTrayIcon(&form);
  // Both inputs are longer than their limits: the 200-character title is cut to 63 in the balloon,
  // and the 300-character hint to 255.
  icon->SetHint(WideString(300, u'h'));
  ASSERT_EQ(m_last->balloons().size(), 1u);
  EXPECT_EQ(m_last->balloons()[0].title.size(), 63u);
  EXPECT_EQ(m_last->balloons()[0].text.size(), 255u);
  EXPECT_EQ(m_last->tool_tip().size(), 127u);
}

TEST_F(Tray, ClicksHideTheFormOrRaiseItAndDropTheIcon) {
  for (bool balloon : {false, true}) {
    SCOPED_TRACE(balloon ? "balloon click" : "icon click");
    TNelvo2DForm form;
    form.set_bounds(10, 10, 400, 300);
    form.ShowForm();
    bool silent = false;
    auto* icon = new TTrayIcon(&form);
    icon->SilentFlag = &silent;
    icon->SetHint(u"Updates");
    // Looks up `m_last` at each call, and both kinds of click must lead to the same results.
    auto click = [&] { balloon ? m_last->on_message_click() : m_last->on_click(); };

    click();
    EXPECT_FALSE(form.visible());
    EXPECT_TRUE(silent);
    EXPECT_TRUE(m_last->visible()) << "the icon stays while the form is hidden by a click";

    // The form is hidden by now, so this click takes the other branch: it clears the flag and
    // removes the icon.
    click();
    EXPECT_FALSE(silent);
    EXPECT_FALSE(form.visible()) << "showing it again is the owner's business";
    EXPECT_FALSE(m_last->visible());
    EXPECT_FALSE(icon->Manager()->added());
  }
}

TEST_F(Tray, ARightClickOpensThePopupMenuAtThePointer) {
  TNelvo2DForm form;
  auto* icon = new TTrayIcon(&form);
  icon->SetHint(u"Updates");
  ASSERT_NE(m_last, nullptr);
  m_last->set_pointer({1700, 1050});

  // Without a menu a right click does nothing.
  m_last->on_context_click();
  EXPECT_TRUE(m_last->visible());
  EXPECT_FALSE(form.visible());

  auto* menu = new gui::PopupMenu();
  int chosen = 0;
  menu->add_item(u"Show", [&] { ++chosen; });
  icon->SetPopupMenu(menu);
  m_last->on_context_click();
  EXPECT_TRUE(menu->visible());
  EXPECT_EQ(menu->popup_point(), QPoint(1700, 1050));
  EXPECT_EQ(menu->popup_component(), &form) << "the icon's owner";
  EXPECT_TRUE(m_last->visible()) << "the icon stays";
  menu->choose(0);
  EXPECT_EQ(chosen, 1);

  // A freed menu is no longer the icon's.
  delete menu;
  EXPECT_EQ(icon->PopupMenu(), nullptr);
  m_last->on_context_click();
  EXPECT_TRUE(m_last->visible());
}

TEST_F(Tray, TaskbarPlacement) {
  struct Case {
    const char* name;
    QRect taskbar;
    QPoint expected;
  };
  // The form sits against the taskbar's inner edge, at the right or bottom end. For "bottom", x =
  // 1920 - 400 = 1520 and y = 1040 - 300 = 740. In the last case x follows the taskbar's own right
  // edge, not the screen's: -3 + 1928 - 400 = 1525.
  const Case cases[] = {
      {"bottom", QRect(0, 1040, 1920, 40), {1520, 740}},
      {"top", QRect(0, 0, 1920, 40), {1520, 40}},
      {"left", QRect(0, 0, 60, 1080), {60, 780}},
      {"right", QRect(1860, 0, 60, 1080), {1460, 780}},
      {"bottom, a few pixels off", QRect(-3, 1040, 1928, 40), {1525, 740}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlaceNearTaskbar(c.taskbar, 1920, 1080, 400, 300), c.expected);
  }
  const QRect screen(0, 0, 1920, 1080);
  // The taskbar is the strip of screen that the work area leaves free, here 1080 - 1040 = 40
  // pixels at the bottom. When the two are equal, the result is a strip of zero height on the
  // bottom edge.
  EXPECT_EQ(TaskbarRect(screen, QRect(0, 0, 1920, 1040)), QRect(0, 1040, 1920, 40));
  EXPECT_EQ(TaskbarRect(screen, QRect(0, 32, 1920, 1048)), QRect(0, 0, 1920, 32));
  EXPECT_EQ(TaskbarRect(screen, QRect(64, 0, 1856, 1080)), QRect(0, 0, 64, 1080));
  EXPECT_EQ(TaskbarRect(screen, QRect(0, 0, 1856, 1080)), QRect(1856, 0, 64, 1080));
  EXPECT_EQ(TaskbarRect(screen, screen), QRect(0, 1080, 1920, 0));
}

TEST_F(Tray, FormMovePlacesTheHiddenFormByTheTaskbar) {
  // The work area ends at 1040, which gives a 40-pixel taskbar at the bottom and so the same 1520,
  // 740 as the "bottom" case above.
  gui::FakeScreens screens({{u"one", QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1040), 1, 96}});
  gui::Screens::set_current(&screens);
  {
    TNelvo2DForm form;
    form.set_bounds(0, 0, 400, 300);
    auto* icon = new TTrayIcon(&form);
    icon->SetFormActivity({TFormActivity::FormMove});
    m_last->on_click();
    EXPECT_EQ(QPoint(form.left(), form.top()), QPoint(1520, 740));
    EXPECT_FALSE(form.visible()) << "without FormShowHide nothing is shown or hidden";
    EXPECT_TRUE(m_last->visible());
  }
  // The pointer refers to a local object, so it is reset before `screens` goes out of scope; the
  // inner block makes sure the form is gone by then.
  gui::Screens::set_current(nullptr);
}

TEST_F(Tray, WithoutATrayHostTheWindowIsShown) {
  m_host = false;
  TNelvo2DForm form;
  auto* icon = new TTrayIcon(&form);
  // With no tray to hold the icon, the same call that would raise a balloon shows the form
  // instead.
  icon->SetHint(u"Updates");
  EXPECT_TRUE(form.visible());
  EXPECT_TRUE(m_last->balloons().empty());
  EXPECT_FALSE(icon->Manager()->added());
  form.HideForm();
}

TEST_F(Tray, SessionEndAndFreeingRemoveTheIcon) {
  TNelvo2DForm form;
  auto* icon = new TTrayIcon(&form);
  icon->SetHint(u"Updates");
  icon->Manager()->EndSession();
  EXPECT_FALSE(m_last->visible());
  EXPECT_FALSE(icon->Manager()->added());
  // Ending the session removes the icon but does not disable it: showing it again puts it back, so
  // the delete below meets an icon that is still in the tray.
  icon->SetVisible(true);
  EXPECT_TRUE(m_last->visible());
  // Frees the icon ahead of its owner form, which is destroyed only at the end of the test.
  // Nothing may read `m_last` after this.
  delete icon;
}

}  // namespace
}  // namespace nelvo::ui
