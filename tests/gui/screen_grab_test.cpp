// The desktop-sharing picture: the grab's crop and the JPEG, read back by
// libjpeg-turbo's djpeg and ImageMagick's identify.
#include <gtest/gtest.h>

#include <QImage>
#include <filesystem>
#include <fstream>

#include "platform/gui/jpeg.h"
#include "platform/gui/screen_grab.h"
#include "support/child_process.h"
#include "support/sandbox.h"

namespace nelvo::platform::gui {
namespace {

QImage gradient(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(x % 256, y % 256, (x * y) % 256));
  return image;
}

TEST(DesktopPicture, DecodesAs600x400AtQuality75) {
  // A 1920x1080 screen's corner: the picture is cropped, not scaled.
  const QImage screen = gradient(1920, 1080);
  const QImage corner = screen.copy(0, 0, 600, 400);
  const auto jpeg = encode_desktop_picture(corner);
  ASSERT_TRUE(jpeg);
  nelvo::testing::TempDir dir;
  const auto file = dir.path() / "desk.jpg";
  std::ofstream(file, std::ios::binary) << *jpeg;
  const auto decoded = nelvo::testing::run_program({"djpeg", "-pnm", "-outfile", (dir.path() / "d.ppm").string(),
                                                    file.string()});
  ASSERT_EQ(decoded.exit_code, 0) << decoded.output;
  std::ifstream ppm(dir.path() / "d.ppm", std::ios::binary);
  std::string magic;
  int w = 0, h = 0;
  ppm >> magic >> w >> h;
  EXPECT_EQ(magic, "P6");
  EXPECT_EQ(w, 600);
  EXPECT_EQ(h, 400);
  const auto quality = nelvo::testing::run_program({"identify", "-format", "%Q", file.string()});
  EXPECT_EQ(quality.output, "75");
  // The decoded corner matches the source's corner, not a scaled screen.
  QImage back(QString::fromStdString((dir.path() / "d.ppm").string()));
  ASSERT_FALSE(back.isNull());
  const QRgb probe = back.pixel(300, 200), want = corner.pixel(300, 200);
  EXPECT_LE(std::abs(qRed(probe) - qRed(want)) + std::abs(qGreen(probe) - qGreen(want)), 24);
}

TEST(DesktopPicture, SameBytesAsCjpegOnTheSamePixels) {
  const QImage image = gradient(600, 400).convertToFormat(QImage::Format_RGB888);
  nelvo::testing::TempDir dir;
  const auto ppm = dir.path() / "in.ppm";
  ASSERT_TRUE(image.save(QString::fromStdString(ppm.string()), "PPM"));
  const auto out = dir.path() / "cjpeg.jpg";
  ASSERT_EQ(nelvo::testing::run_program({"cjpeg", "-quality", "75", "-outfile", out.string(), ppm.string()}).exit_code,
            0);
  std::ifstream in(out, std::ios::binary);
  const std::string want(std::istreambuf_iterator<char>(in), {});
  const auto ours = encode_jpeg(std::span<const std::uint8_t>(image.constBits(), image.sizeInBytes()), 600, 400,
                                image.bytesPerLine(), PixelLayout::rgb, 75);
  ASSERT_TRUE(ours);
  EXPECT_EQ(*ours, want);
}

TEST(DesktopPicture, GrabGivesTheCorner) {
  const auto image = grab_screen_corner(600, 400);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->size(), QSize(600, 400));
  EXPECT_EQ(image->format(), QImage::Format_RGB32);
}

TEST(DesktopPicture, EncoderRefusesBadSizes) {
  std::vector<std::uint8_t> few(10);
  EXPECT_FALSE(encode_jpeg(few, 600, 400, 2400, PixelLayout::bgrx, 75));
  EXPECT_FALSE(encode_jpeg(few, 0, 1, 0, PixelLayout::rgb, 75));
  EXPECT_FALSE(encode_jpeg(few, 2, 1, 5, PixelLayout::rgb, 75));  // stride shorter than a row
}

}  // namespace
}  // namespace nelvo::platform::gui

#include <QCoreApplication>
#include <QEventLoop>
#include <QPainter>
#include <QWidget>
#include <cstdlib>

namespace nelvo::platform::gui {
namespace {

// Runs only as the child that TheRealDesktopUnderXvfb starts (disabled, so
// that only the parent asks for it by name): on an Xvfb screen of 1920x1080
// it shows a full-screen gradient window, grabs the desktop picture and
// writes it where the parent asked.
TEST(DesktopPictureX11, DISABLED_Child) {
  const char* out = std::getenv("NELVO_DESKTOP_PICTURE_OUT");
  ASSERT_NE(out, nullptr) << "runs only as the child of TheRealDesktopUnderXvfb";
  QWidget window(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
  window.setGeometry(0, 0, 1920, 1080);
  QImage picture = gradient(1920, 1080);
  QPalette palette;
  palette.setBrush(QPalette::Window, QBrush(picture));
  window.setPalette(palette);
  window.setAutoFillBackground(true);
  window.show();
  // The X server draws the window once it is mapped and exposed.
  for (int i = 0; i < 200 && !window.isVisible(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  QImage grabbed;
  for (int i = 0; i < 200; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    auto g = grab_screen_corner(600, 400);
    ASSERT_TRUE(g);
    grabbed = *g;
    if (grabbed.pixel(599, 399) == picture.pixel(599, 399)) break;
  }
  const auto jpeg = encode_desktop_picture(grabbed);
  ASSERT_TRUE(jpeg);
  std::ofstream(out, std::ios::binary) << *jpeg;
}

TEST(DesktopPictureX11, TheRealDesktopUnderXvfb) {
  nelvo::testing::TempDir dir;
  const auto out = dir.path() / "x11.jpg";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto run = nelvo::testing::run_program(
      // libxkbcommon-x11 hands strndup a name without its terminating zero,
      // which strict string checks report inside the X11 platform plugin;
      // Qt's xcb plugin also keeps its connection until exit.
      {"env", "QT_QPA_PLATFORM=xcb", "ASAN_OPTIONS=detect_leaks=0:strict_string_checks=0",
       "NELVO_DESKTOP_PICTURE_OUT=" + out.string(), "xvfb-run", "-a", "-s",
       "-screen 0 1920x1080x24 -nolisten tcp", self, "--gtest_filter=DesktopPictureX11.DISABLED_Child",
       "--gtest_also_run_disabled_tests"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  ASSERT_TRUE(std::filesystem::exists(out)) << run.output;
  const auto ppm = dir.path() / "x11.ppm";
  ASSERT_EQ(nelvo::testing::run_program({"djpeg", "-pnm", "-outfile", ppm.string(), out.string()}).exit_code, 0);
  QImage back(QString::fromStdString(ppm.string()));
  ASSERT_EQ(back.size(), QSize(600, 400));
  EXPECT_EQ(nelvo::testing::run_program({"identify", "-format", "%Q", out.string()}).output, "75");
  // The corner of the gradient, not the whole screen scaled down.
  const QImage want = gradient(1920, 1080);
  for (QPoint p : {QPoint(100, 50), QPoint(590, 390)}) {
    const QRgb g = back.pixel(p), w = want.pixel(p);
    EXPECT_LE(std::abs(qRed(g) - qRed(w)) + std::abs(qGreen(g) - qGreen(w)), 40) << p.x() << "," << p.y();
  }
}

}  // namespace
}  // namespace nelvo::platform::gui
