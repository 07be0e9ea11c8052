// The files window: a folder of this computer as tiles, one an item, made
// by the file system's folder scanner in icon mode. Each tile shows the
// item's icon; a picture's tile then takes its thumbnail when the shell's
// thumbnail notification names the tile's image index (the scanner decodes
// pictures on its own thread; broken ones keep their icon).
#include <QBuffer>
#include <QImage>
#include <QImageReader>

#include "fs/fs.h"
#include "fs/scanner.h"
#include "settings/dialogs.h"
#include "settings/frames.h"
#include "suite.h"
#include "ui/transformer.h"

namespace nelvo::suite {

namespace {

constexpr int kFilesWidth = 560;
constexpr int kFilesHeight = 560;
constexpr float kColumn = 20;
constexpr float kTileWidth = 112;
constexpr float kTileHeight = 112;
constexpr float kTilePicture = 80;
constexpr int kTileColumns = 4;

// An icon file as the file system hands it on; null when it is none.
QImage IconImage(const ByteString& stream) {
  if (stream.empty()) return {};
  QByteArray data(stream.data(), static_cast<qsizetype>(stream.size()));
  QBuffer buffer(&data);
  if (!buffer.open(QIODevice::ReadOnly)) return {};
  return QImageReader(&buffer, "ico").read();
}

}  // namespace

void SuiteWindows::BuildFiles() {
  auto* page = NewWindow(m_files, u"Files", kFilesWidth, kFilesHeight);
  FilesFolder = settings::MakeField(page, kColumn, 0, 340, u"A folder of this computer");
  FilesShowButton = settings::MakeButton(page, kColumn + 350, 0, 90, u"Show", u"green");
  FilesShowButton->on_click = [this](gui::Control&) { ShowFolder(FilesFolder->GetText()); };
  FilesArea = new gui::Frame(page);
  FilesArea->set_parent(page);
  FilesArea->set_bounds(kColumn, 44, kTileWidth * kTileColumns, kFilesHeight - 90 - 44);
  auto* glass = new ui::TYOXDialogStyler(m_files.get(), false);
  glass->SetCaption(u"<b>Files</b>");
  glass->SetTheme(m_theme);
  glass->HideLeftArrow();
  glass->HideRightArrow();
  settings::ApplyControlTheme(*page, m_theme);
}

void SuiteWindows::OpenFiles() {
  if (!m_files) BuildFiles();
  if (FilesFolder->GetText().empty()) settings::SetFieldText(FilesFolder, PersonHome());
  if (!m_files->visible()) ui::CentreOver(*m_files, m_main.get());
  m_files->ShowForm();
  ShowFolder(FilesFolder->GetText());
}

void SuiteWindows::StopFiles() {
  // The scanner's thread ends before its notifications go.
  m_files_scanner.reset();
  if (fs::g_fs != nullptr) {
    fs::g_fs->on_thumbnail = nullptr;
    fs::g_fs->scanners->on_created = nullptr;
  }
}

void SuiteWindows::ShowFolder(const WideString& folder) {
  if (!m_files) BuildFiles();
  StopFiles();
  for (FileTile& t : FileTiles) delete t.Tile;
  FileTiles.clear();
  if (fs::g_fs == nullptr || !fs::g_fs->directory_exists(folder)) {
    settings::Dialogs().Error(m_files.get(), u"Type the path of a folder of this computer.");
    return;
  }
  const std::uint32_t ink = Ink();
  const int rows = static_cast<int>(FilesArea->height() / kTileHeight);
  const std::size_t most = static_cast<std::size_t>(rows * kTileColumns);
  fs::g_fs->scanners->on_created = [this, ink, most](const WideString& path, const ByteString& icon,
                                                     std::int32_t index) {
    // Tiles past the window's rows are not made: a folder of thousands of
    // items does not make thousands of controls.
    if (index < 0 || FileTiles.size() >= most) return;
    const auto at = static_cast<int>(FileTiles.size());
    FileTile t;
    t.Index = index;
    t.Path = path;
    t.Tile = new gui::Frame(FilesArea);
    t.Tile->set_parent(FilesArea);
    t.Tile->set_bounds(static_cast<float>(at % kTileColumns) * kTileWidth,
                       static_cast<float>(at / kTileColumns) * kTileHeight, kTileWidth, kTileHeight);
    t.Picture = settings::MakePicture(t.Tile, (kTileWidth - kTilePicture) / 2, 0, kTilePicture, kTilePicture);
    if (const QImage image = IconImage(icon); !image.isNull()) t.Picture->set_bitmap(image);
    const WideString name = path.substr(path.find_last_of(u'/') + 1);
    t.Name = settings::MakeText(t.Tile, 4, kTilePicture + 4, kTileWidth - 8, 20, PlainText(name), ink);
    FileTiles.push_back(t);
  };
  fs::g_fs->on_thumbnail = [this](std::intptr_t tag, const ByteString& icon) {
    for (FileTile& t : FileTiles) {
      if (t.Index != tag) continue;
      if (const QImage image = IconImage(icon); !image.isNull()) {
        t.Picture->set_bitmap(image);
        t.Thumbnail = true;
      }
    }
  };
  m_files_scanner = std::make_unique<fs::tfs_dir>(fs::g_fs->scanners, fs::g_fs, folder, fs::g_fs->filter_flags);
  m_files_scanner->Start();
}

bool SuiteWindows::FilesScanned() const { return !m_files_scanner || m_files_scanner->Finished(); }

}  // namespace nelvo::suite
