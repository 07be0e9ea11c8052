// The program's image side of the shell against the real file system and
// profile store: a new encrypted picture shows its own preview, decrypted in
// memory by the store; finished thumbnails reach both image lists and the
// file system's thumbnail notifications.
#include "runtime/shell_images.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImageReader>

#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/fs.h"
#include "platform/gui/thumbnails.h"
#include "platform/shellitems.h"
#include "support/child_process.h"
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

}  // namespace
}  // namespace nelvo::runtime
