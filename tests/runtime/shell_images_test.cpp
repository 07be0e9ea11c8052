// The program's image side of the shell against the real file system and
// profile store: a new encrypted picture shows its own preview, decrypted in
// memory by the store; finished thumbnails reach both image lists and the
// file system's thumbnail notifications.
#include "runtime/shell_images.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImageReader>

#include <filesystem>
#include <map>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/dispatcher.h"
#include "fs/fs.h"
#include "fs/scanner.h"
#include "platform/gui/thumbnails.h"
#include "platform/shellitems.h"
#include "support/child_process.h"
#include "support/sandbox.h"
#include "uid/uid_fixture.h"

namespace nelvo::runtime {
namespace {

namespace stdfs = std::filesystem;

const QRgb kPicture = qRgb(20, 160, 40);
const QRgb kWindow = platform::gui::shell_window_colour().rgb();

// Theme icons are pixmaps, which need the GUI application: one for the
// test's span only, as the binary's other tests run without one.
class ScopedGui {
 public:
  ScopedGui() {
    if (!QCoreApplication::instance()) m_app = std::make_unique<QGuiApplication>(m_argc, m_argv);
  }

 private:
  int m_argc = 1;
  char m_name[13] = "test_runtime";
  char* m_argv[2] = {m_name, nullptr};
  std::unique_ptr<QGuiApplication> m_app;
};

QImage picture(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(kPicture);
  return image;
}

QImage read_icon(const ByteString& bytes) {
  QByteArray data(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  return QImageReader(&buffer, "ico").read();
}

std::string read_all(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class EncryptedPreviews : public uid::testing::SignedInStoreTest {
 protected:
  void SetUp() override {
    SignedInStoreTest::SetUp();
    m_gui = std::make_unique<ScopedGui>();
    m_saved_store = uid::g_uid;
    m_saved_images = nelvo::fs::g_shell_images;
    uid::g_uid = store.get();
    nelvo::fs::g_shell_images = &shell_images();
  }
  void TearDown() override {
    uid::g_uid = m_saved_store;
    nelvo::fs::g_shell_images = m_saved_images;
    m_gui.reset();
    SignedInStoreTest::TearDown();
  }
  // The file enciphered as the file operations leave it: its whole 16-byte
  // blocks by `openssl enc` under `key`, the rest plain, and its one piece
  // registered with that key.
  void encrypt(const stdfs::path& plain, const stdfs::path& out, const std::string& key) {
    const std::string bytes = read_all(plain);
    const std::size_t whole = bytes.size() / 16 * 16;
    const stdfs::path work = root.path() / "work";
    stdfs::create_directories(work);
    std::ofstream(work / "blocks", std::ios::binary) << bytes.substr(0, whole);
    nelvo::testing::run_checked({"openssl", "enc", "-aes-128-ecb", "-nopad", "-K", key, "-in",
                                 (work / "blocks").string(), "-out", (work / "sealed").string()});
    const std::string sealed = read_all(work / "sealed") + bytes.substr(whole);
    std::ofstream(out, std::ios::binary) << sealed;
    uid::TYOXCryptoRecord row;
    row.algorithm = 1;
    row.original = plain.filename().string();
    row.crypto = uid::tuid::chunk_digest(static_cast<std::int64_t>(sealed.size()), 0, sealed);
    row.key = key;
    row.encrypted = true;
    row.size = static_cast<std::int64_t>(sealed.size());
    store->add_crypto_record(row);
  }
  // What the file system raises for a new file at `path`.
  ByteString created_icon(const stdfs::path& path) {
    nelvo::fs::tfs files(u"u", u"h", u"M", 1);
    ByteString stream = "none";
    files.on_created = [&](const WideString&, const ByteString& s) { stream = s; };
    files.on_shell_change(platform::ShellEvent::file_created, utf8_to_wide(path.string()), {});
    return stream;
  }

 private:
  std::unique_ptr<ScopedGui> m_gui;
  uid::tuid* m_saved_store = nullptr;
  nelvo::fs::ShellImages* m_saved_images = nullptr;
};

TEST_F(EncryptedPreviews, AnEncryptedPictureShowsItselfAndEverythingElseItsIcon) {
  const stdfs::path png = root.path() / "holiday.png";
  ASSERT_TRUE(picture(96, 40).save(QString::fromStdString(png.string())));
  const std::string key = "00112233445566778899aabbccddeeff";
  const stdfs::path sealed = root.path() / "aG9saWRheSBwaWN0dXJlIG5hbWU=.kz";
  encrypt(png, sealed, key);
  ASSERT_NE(read_all(sealed), read_all(png));
  // The same enciphered bytes under names whose rows tell another story.
  const stdfs::path text_kz = root.path() / "bm90ZXMgYmVmb3JlIGVuY3J5cHQ=.kz";
  const stdfs::path rowless_kz = root.path() / "bm8gcm93IGZvciB0aGlzIG5hbWU=.kz";
  stdfs::copy_file(sealed, text_kz);
  stdfs::copy_file(sealed, rowless_kz);
  // A picture whose key the profile does not hold reads back as noise.
  const stdfs::path foreign_kz = root.path() / "Zm9yZWlnbiBrZXkgcGljdHVyZXM=.kz";
  std::ofstream(foreign_kz, std::ios::binary) << read_all(sealed).replace(0, 16, std::string(16, 'x'));
  const auto to_w = [](const stdfs::path& p) { return utf8_to_wide(p.filename().string()); };
  ASSERT_TRUE(store->add_uri_entry({u"", u"holiday.png", to_w(sealed)}));
  ASSERT_TRUE(store->add_uri_entry({u"", u"notes.txt", to_w(text_kz)}));
  ASSERT_TRUE(store->add_uri_entry({u"", u"other.png", to_w(foreign_kz)}));

  const QImage preview = read_icon(created_icon(sealed));
  ASSERT_EQ(preview.size(), QSize(256, 256));
  EXPECT_EQ(preview.pixel(128, 250), kPicture);
  EXPECT_EQ(preview.pixel(128, 10), kWindow);
  // Nothing was written out in the clear beside the encrypted files.
  int files = 0;
  for (const auto& e : stdfs::directory_iterator(root.path()))
    if (e.is_regular_file() && e.path().extension() != ".db") {
      ++files;
      EXPECT_TRUE(e.path() == png || read_all(e.path()) != read_all(png)) << e.path();
    }
  EXPECT_EQ(files, 5);

  for (const stdfs::path& plain_icon : {text_kz, rowless_kz, foreign_kz}) {
    SCOPED_TRACE(plain_icon.filename().string());
    EXPECT_EQ(created_icon(plain_icon), shell_images().icon_stream(utf8_to_wide(plain_icon.string())));
  }
  // Signed out, the store decrypts nothing: the plain icon.
  store->state = uid::TUIDState::ready;
  EXPECT_EQ(created_icon(sealed), shell_images().icon_stream(utf8_to_wide(sealed.string())));
}

TEST(Thumbnails, ReachBothListsThenTheShellAndTheFileSystem) {
  nelvo::fs::tfs files(u"u", u"h", u"M", 1);
  nelvo::fs::tfs_shell shell(u"u", u"h", u"M", 1);
  auto* saved_fs = nelvo::fs::g_fs;
  auto* saved_shell = nelvo::fs::g_fs_shell;
  nelvo::fs::g_fs = &files;
  nelvo::fs::g_fs_shell = &shell;
  std::vector<std::pair<std::string, ByteString>> heard;
  shell.on_thumbnail = [&](std::intptr_t tag, const ByteString& s) { heard.emplace_back("shell " + std::to_string(tag), s); };
  files.on_thumbnail = [&](std::intptr_t tag, const ByteString& s) { heard.emplace_back("fs " + std::to_string(tag), s); };
  set_thumbnail_bitmap(picture(256, 128), 3, 42);
  // Nobody listens: the lists still take the picture.
  shell.on_thumbnail = nullptr;
  files.on_thumbnail = nullptr;
  set_thumbnail_bitmap(picture(128, 256), 4, 43);
  nelvo::fs::g_fs = saved_fs;
  nelvo::fs::g_fs_shell = saved_shell;

  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].first, "shell 42");
  EXPECT_EQ(heard[1].first, "fs 42");
  EXPECT_EQ(heard[0].second, heard[1].second);
  const QImage icon = read_icon(heard[0].second);
  ASSERT_EQ(icon.size(), QSize(256, 256));
  EXPECT_EQ(icon.pixel(10, 200), kPicture);
  EXPECT_EQ(icon.pixel(10, 10), kWindow);
  for (const QImage& listed : {shell_thumbnail(3), fs_thumbnail(3)}) {
    ASSERT_EQ(listed.size(), QSize(256, 256));
    EXPECT_EQ(listed.pixel(10, 200), kPicture);
  }
  for (const QImage& listed : {shell_thumbnail(4), fs_thumbnail(4)}) {
    ASSERT_EQ(listed.size(), QSize(256, 256));
    EXPECT_EQ(listed.pixel(128, 128), kPicture);
    EXPECT_EQ(listed.pixel(10, 128), kWindow);
  }
}

// A BMP whose header claims 40000 x 40000 pixels and holds a few bytes.
std::string oversized_bmp() {
  std::string b = "BM";
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const auto u16 = [&](std::uint16_t v) {
    b.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>(v >> 8));
  };
  u32(54 + 16), u32(0), u32(54);
  u32(40), u32(40000), u32(40000), u16(1), u16(24), u32(0), u32(0), u32(2835), u32(2835), u32(0), u32(0);
  return b + std::string(16, '\x7f');
}

// The folder scanner enumerates a folder of pictures made by ImageMagick,
// broken ones among them, with the program's own image side: each picture
// that decodes reaches both image lists and both thumbnail notifications
// under the image index its item was announced with; the rest get none.
TEST(Thumbnails, AnEnumeratedFolderThumbnailsItsPicturesAndSurvivesBrokenOnes) {
  ScopedGui gui;
  const nelvo::testing::TempDir dir;
  const stdfs::path d = dir.path();
  const auto convert = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "convert");
    nelvo::testing::run_checked(args);
  };
  convert({"-size", "400x200", "xc:rgb(20,160,40)", (d / "a_wide.png").string()});
  convert({"-size", "100x300", "xc:rgb(20,160,40)", "-quality", "100", (d / "b_tall.jpg").string()});
  convert({"-size", "300x300", "plasma:", (d / "noise.png").string()});
  convert({"-size", "300x300", "plasma:", (d / "noise.jpg").string()});
  // Cut inside the picture data: the PNG loses its end, the JPEG keeps only
  // its headers.
  const std::string png = read_all(d / "noise.png");
  const std::string jpg = read_all(d / "noise.jpg");
  std::ofstream(d / "c_cut.png", std::ios::binary) << png.substr(0, png.size() / 2);
  std::ofstream(d / "d_cut.JPG", std::ios::binary) << jpg.substr(0, 300);
  stdfs::remove(d / "noise.png");
  stdfs::remove(d / "noise.jpg");
  std::ofstream(d / "e_huge.bmp", std::ios::binary) << oversized_bmp();
  std::ofstream(d / "f_notes.txt") << "not a picture";
  std::ofstream(d / "g_text.gif") << "GIF89a but nothing after";

  nelvo::fs::tfs files(u"u", u"h", u"M", 1);
  nelvo::fs::tfs_shell shell(u"u", u"h", u"M", 1);
  auto* saved_fs = nelvo::fs::g_fs;
  auto* saved_shell = nelvo::fs::g_fs_shell;
  auto* saved_images = nelvo::fs::g_shell_images;
  nelvo::fs::g_fs = &files;
  nelvo::fs::g_fs_shell = &shell;
  nelvo::fs::g_shell_images = &shell_images();
  std::map<std::string, std::int32_t> indices;
  std::vector<std::string> heard;
  std::map<std::intptr_t, ByteString> icons;
  auto queue = std::make_shared<nelvo::fs::ScannerQueue>();
  queue->on_created = [&](const WideString& path, const ByteString&, std::int32_t index) {
    indices[stdfs::path(wide_to_utf8(path)).filename().string()] = index;
  };
  shell.on_thumbnail = [&](std::intptr_t tag, const ByteString& s) {
    heard.push_back("shell " + std::to_string(tag));
    icons[tag] = s;
  };
  files.on_thumbnail = [&](std::intptr_t tag, const ByteString& s) {
    heard.push_back("fs " + std::to_string(tag));
    EXPECT_EQ(icons[tag], s);
  };
  // The lists are the program's own: what earlier tests left must stay
  // where no picture decodes.
  std::vector<QImage> before;
  for (int i = 0; i < 7; ++i) before.push_back(fs_thumbnail(i));
  {
    nelvo::fs::tfs_dir scanner(queue, &files, utf8_to_wide(d.string()), 19);
    scanner.Start();
    auto& main = core::MainDispatcher::instance();
    while (!scanner.Finished()) main.wait_for_work(20);
    main.run_pending();
  }
  nelvo::fs::g_fs = saved_fs;
  nelvo::fs::g_fs_shell = saved_shell;
  nelvo::fs::g_shell_images = saved_images;

  ASSERT_EQ(indices.size(), 7u);
  const std::int32_t wide = indices["a_wide.png"];
  const std::int32_t tall = indices["b_tall.jpg"];
  EXPECT_EQ(heard, (std::vector<std::string>{"shell " + std::to_string(wide), "fs " + std::to_string(wide),
                                             "shell " + std::to_string(tall), "fs " + std::to_string(tall)}));
  // 400 x 200 comes in at 256 x 128 and keeps the bottom edge.
  const QImage wide_icon = read_icon(icons[wide]);
  ASSERT_EQ(wide_icon.size(), QSize(256, 256));
  EXPECT_EQ(wide_icon.pixel(128, 200), kPicture);
  EXPECT_EQ(wide_icon.pixel(128, 100), kWindow);
  EXPECT_EQ(fs_thumbnail(wide), shell_thumbnail(wide));
  EXPECT_EQ(fs_thumbnail(wide).pixel(5, 250), kPicture);
  // 100 x 300 comes in at 85 x 256, centred.
  const QImage tall_thumb = fs_thumbnail(tall);
  ASSERT_EQ(tall_thumb.size(), QSize(256, 256));
  const QColor centre = tall_thumb.pixelColor(128, 128);
  EXPECT_NEAR(centre.green(), 160, 6);
  EXPECT_NEAR(centre.red(), 20, 6);
  EXPECT_EQ(tall_thumb.pixel(10, 128), kWindow);
  EXPECT_EQ(tall_thumb.pixel(245, 128), kWindow);
  for (const char* none : {"c_cut.png", "d_cut.JPG", "e_huge.bmp", "f_notes.txt", "g_text.gif"}) {
    SCOPED_TRACE(none);
    ASSERT_LT(indices[none], 7);
    EXPECT_EQ(fs_thumbnail(indices[none]), before[static_cast<std::size_t>(indices[none])]);
  }
}

TEST(Thumbnails, ThePictureReaderBoundsWhatItDecodes) {
  ScopedGui gui;
  // A 24-megapixel photo is past the decoding limit at full size; JPEG
  // decodes it scaled down, so it still gets its thumbnail.
  const nelvo::testing::TempDir dir;
  const stdfs::path photo = dir.path() / "photo.jpg";
  nelvo::testing::run_checked({"convert", "-size", "6000x4000", "xc:rgb(20,160,40)", photo.string()});
  const QImage thumb = platform::gui::read_thumbnail(QString::fromStdString(photo.string()));
  EXPECT_EQ(thumb.size(), QSize(256, 170));
  // A header that claims 40000 x 40000 is refused before any decoding.
  const QByteArray huge = QByteArray::fromStdString(oversized_bmp());
  EXPECT_TRUE(platform::gui::read_thumbnail(huge).isNull());
  EXPECT_TRUE(shell_images().picture_icon_stream(huge.toStdString()).empty());
  EXPECT_TRUE(platform::gui::read_thumbnail(QByteArray()).isNull());
}

}  // namespace
}  // namespace nelvo::runtime
