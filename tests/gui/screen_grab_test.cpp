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
