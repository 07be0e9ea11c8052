// The image side of the shell: thumbnail fits and icon files.
#include "platform/gui/thumbnails.h"

#include <QBuffer>
#include <QImageReader>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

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

// Equal but for the icon file's rounding of half-transparent pixels.
::testing::AssertionResult same_picture(const QImage& got, const QImage& want) {
  if (got.size() != want.size() || want.isNull()) return ::testing::AssertionFailure() << "another size, or none";
  const QImage a = got.convertToFormat(QImage::Format_ARGB32), b = want.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      if (std::abs(qRed(p) - qRed(q)) > 3 || std::abs(qGreen(p) - qGreen(q)) > 3 || std::abs(qBlue(p) - qBlue(q)) > 3 ||
          qAlpha(p) != qAlpha(q))
        return ::testing::AssertionFailure() << "differs at " << x << "," << y;
    }
  return ::testing::AssertionSuccess();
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
  // A picture that does not decode shows the icon of its type.
  const auto broken = dir.path() / "broken.png";
  std::ofstream(broken, std::ios::binary) << "\x89PNG\r\n\x1a\n and no more";
  QImage icon;
  ASSERT_TRUE(icon.loadFromData(icon_stream_for(broken.string()), "ico"));
  EXPECT_TRUE(same_picture(icon, system_icon(broken.string())));
}

// Every item has the system image list's icon of its type, whatever icon
// theme the desktop names (the tests' offscreen platform names none): a
// folder's differs from a file's, and items of one type share theirs.
TEST(Thumbnails, EveryItemHasTheIconOfItsType) {
  nelvo::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "folder");
  std::ofstream(dir.path() / "notes.txt") << "text";
  std::ofstream(dir.path() / "other.txt") << "more text";
  std::ofstream(dir.path() / "blob", std::ios::binary) << std::string("\x7f\x00\x01\x02", 4);
  std::map<std::string, QImage> icons;
  for (const char* name : {"folder", "notes.txt", "other.txt", "blob"}) {
    SCOPED_TRACE(name);
    const QImage icon = system_icon((dir.path() / name).string());
    ASSERT_EQ(icon.size(), QSize(256, 256));
    // Something is drawn on the transparent ground, and not a speck.
    int drawn = 0;
    for (int y = 0; y < icon.height(); ++y)
      for (int x = 0; x < icon.width(); ++x) drawn += qAlpha(icon.pixel(x, y)) > 0 ? 1 : 0;
    EXPECT_GT(drawn, 256 * 256 / 8);
    icons[name] = icon;
  }
  EXPECT_NE(icons["folder"], icons["notes.txt"]);
  EXPECT_EQ(icons["notes.txt"], icons["other.txt"]);
}

}  // namespace
}  // namespace nelvo::platform::gui
