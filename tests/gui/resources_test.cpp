/*
 * Checks the lookup of embedded pictures and texts by name, and the fake tray icon that records
 * its messages. The resource store is one shared instance, so each test adds entries under names
 * of its own and removes them at the end.
 */
#include <QBuffer>
#include <memory>

#include "gui_fixture.h"
#include "platform/gui/resources.h"
#include "platform/gui/tray.h"

namespace nelvo::platform::gui {
namespace {

// Encodes a picture of one colour as PNG in memory, so the tests need no image files.
QByteArray png(QSize size, QColor colour) {
  QImage img(size, QImage::Format_ARGB32);
  img.fill(colour);
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return bytes;
}

using ResourcesTest = GuiTest;

TEST_F(ResourcesTest, NamesIgnoreCaseAndMissingOnesThrow) {
  auto& r = Resources::instance();
  r.add(u"TEST_GLASS_WHITE_TL", png({4, 3}, Qt::red));
  const QImage a = r.image(u"test_glass_white_tl");
  const QImage b = r.image(u"Test_Glass_White_TL");
  EXPECT_EQ(a.size(), QSize(4, 3));
  EXPECT_EQ(a.format(), QImage::Format_ARGB32_Premultiplied);
  EXPECT_EQ(a, b);
  try {
    r.image(u"test_no_such_picture");
    FAIL() << "no exception";
  } catch (const ResourceNotFound& e) {
    EXPECT_EQ(e.name(), u"test_no_such_picture");
  }
  // Adding does not check the bytes; the error comes only when the picture is decoded.
  r.add(u"TEST_BROKEN", QByteArray("not a png"));
  EXPECT_THROW(r.image(u"test_broken"), std::runtime_error);
  r.remove(u"TEST_GLASS_WHITE_TL");
  r.remove(u"TEST_BROKEN");
}

TEST_F(ResourcesTest, DoubleSizePicturesAtHighPixelRatios) {
  auto& r = Resources::instance();
  r.add(u"TEST_ARROW", png({10, 10}, Qt::red));
  r.add(u"TEST_ARROW@2X", png({20, 20}, Qt::blue));
  r.add(u"TEST_PLAIN", png({10, 10}, Qt::green));
  const QImage hi = r.image(u"test_arrow", 2);
  EXPECT_EQ(hi.size(), QSize(20, 20));
  // 20x20 pixels at ratio 2 take up 10x10 units, the same layout size as the plain picture.
  EXPECT_EQ(hi.deviceIndependentSize(), QSizeF(10, 10));
  EXPECT_EQ(r.image(u"test_arrow", 1).size(), QSize(10, 10));
  EXPECT_EQ(r.image(u"test_plain", 2).devicePixelRatio(), 1) << "no @2x: the plain picture";
  for (auto n : {u"TEST_ARROW", u"TEST_ARROW@2X", u"TEST_PLAIN"}) r.remove(n);
}

TEST_F(ResourcesTest, EmbeddedTextsDecodeUtf8) {
  auto& r = Resources::instance();
  // The bytes C3 BC are "ü" in UTF-8. The escape ends before "r" only because "r" is no hex digit.
  r.add(u"test_licence", QByteArray("<b>Lizenz f\xC3\xBCr</b>"));
  EXPECT_EQ(r.text(u"TEST_LICENCE"), u"<b>Lizenz für</b>");
  r.remove(u"test_licence");
}

TEST_F(ResourcesTest, FakeTrayRecordsBalloons) {
  TrayIcon::set_factory([] { return std::make_unique<FakeTrayIcon>(); });
  auto tray = TrayIcon::create();
  tray->show_message(u"Nelvo", u"Update ready", BalloonIcon::information, 5000);
  auto* fake = dynamic_cast<FakeTrayIcon*>(tray.get());
  ASSERT_NE(fake, nullptr);
  ASSERT_EQ(fake->balloons().size(), 1u);
  EXPECT_EQ(fake->balloons()[0].text, u"Update ready");
  // The factory is shared by the whole process, so the fake one must not stay set for later tests.
  TrayIcon::set_factory({});
}

}  // namespace
}  // namespace nelvo::platform::gui
