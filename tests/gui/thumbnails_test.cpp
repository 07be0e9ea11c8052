// The image side of the shell: thumbnail fits and icon files.
#include "platform/gui/thumbnails.h"

#include <QBuffer>
#include <QImageReader>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/sandbox.h"

namespace nelvo::platform::gui {
namespace {

const QRgb kPicture = qRgb(200, 10, 10);
const QRgb kWindow = shell_window_colour().rgb();

QImage picture(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(kPicture);
  return image;
}

TEST(Thumbnails, FitsKeepTheBottomAndCentreTheWidth) {
  const struct {
    int w, h;
    int left, right, top;  // window columns left and right, window rows at the top
  } cases[] = {
      {256, 128, 0, 0, 128},
      {128, 256, 64, 64, 0},
      {300, 300, 0, 0, 0},
      {255, 256, 0, 1, 0},  // the odd column goes right
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    const QImage fit = fit_thumbnail(picture(c.w, c.h));
    ASSERT_EQ(fit.size(), QSize(256, 256));
    for (int y : {0, c.top - 1, c.top, 255}) {
      for (int x : {0, c.left - 1, c.left, 255 - c.right, 256 - c.right, 255}) {
        if (x < 0 || x > 255 || y < 0 || y > 255) continue;
        const bool inside = x >= c.left && x < 256 - c.right && y >= c.top;
        EXPECT_EQ(fit.pixel(x, y), inside ? kPicture : kWindow) << x << "," << y;
      }
    }
  }
  // 300x300 loses 22 columns on each side and 44 rows at the top: the
  // picture's pixel (22, 44) lands at (0, 0).
  QImage marked = picture(300, 300);
  marked.setPixel(22, 44, qRgb(1, 2, 3));
  marked.setPixel(277, 299, qRgb(4, 5, 6));
  const QImage fit = fit_thumbnail(marked);
  EXPECT_EQ(fit.pixel(0, 0), qRgb(1, 2, 3));
  EXPECT_EQ(fit.pixel(255, 255), qRgb(4, 5, 6));
}

TEST(Thumbnails, IconFilesReadBack) {
  nelvo::testing::TempDir dir;
  ThumbnailLists lists;
  const QByteArray ico = lists.set_thumbnail_bitmap(picture(256, 128), 7);
  ASSERT_FALSE(ico.isEmpty());
  EXPECT_EQ(lists.shell_image(7).size(), QSize(256, 256));
  EXPECT_EQ(lists.fs_image(7).pixel(10, 10), kWindow);

  QBuffer buffer;
  buffer.setData(ico);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "ico");
  const QImage back = reader.read();
  ASSERT_FALSE(back.isNull()) << reader.errorString().toStdString();
  EXPECT_EQ(back.size(), QSize(256, 256));
  EXPECT_EQ(back.pixel(10, 200), kPicture);
  EXPECT_EQ(back.pixel(10, 10), kWindow);

  const auto path = dir.path() / "thumb.ico";
  std::ofstream(path, std::ios::binary).write(ico.constData(), ico.size());
  const auto kind = nelvo::testing::run_program({"file", "-b", path.string()});
  EXPECT_NE(kind.output.find("icon resource"), std::string::npos) << kind.output;

  // A picture file's own preview.
  const auto png = dir.path() / "p.png";
  ASSERT_TRUE(picture(64, 32).save(QString::fromStdString(png.string())));
  const QByteArray preview = icon_stream_for(png.string());
  QImage shown;
  ASSERT_TRUE(shown.loadFromData(preview, "ico"));
  EXPECT_EQ(shown.pixel(100, 255), kPicture);
  EXPECT_TRUE(icon_stream_for((dir.path() / "broken.png").string()).isEmpty());
}

}  // namespace
}  // namespace nelvo::platform::gui
