// nelvo-skingen: draws every skin image and sprite frame of the program.
//
//   nelvo-skingen <folder>            the skin images only, as --skins
//   nelvo-skingen [--skins <folder>] [--sprites <folder>] [--out <folder>]
//                 [--sheet <file.png> [--crop x,y,w,h] [--scale 2]]
//
//   --skins    NAME.png and NAME@2x.png for every skin image (upper-case
//              names, as the program stores them) and skins.qrc listing them
//              under the prefix "/nelvo/skins", for rcc
//   --sprites  one subfolder per sprite folder of the resource pack, holding
//              sprite1.png .. spriteN.png, for the pack writer
//   --out      both: <folder>/skins and <folder>/sprites
//   --sheet    a contact sheet of everything in both themes, for review;
//              --crop keeps a part of it, --scale 2 draws it from the @2x
//              pictures
//
// Before writing, a folder loses what an earlier run wrote there (PNG files
// and skins.qrc, sprite folders of PNG frames) and nothing else, so a name
// dropped from the catalogue never lingers in the resources or the pack.
// Exit code 1 with a message on any failure, 2 on a usage error.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "catalog.h"
#include "paint.h"
#include "sheet.h"

namespace {

using namespace nelvo::skingen;

// Plain writes: a build rule touches its stamp only after the last file, so
// a failed run is redone whole.
void save_png(const QImage& img, const QString& path) {
  // Straight (non-premultiplied) RGBA is what PNG stores.
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || !img.convertToFormat(QImage::Format_ARGB32).save(&file, "PNG")) {
    throw std::runtime_error("cannot write " + path.toStdString());
  }
}

void write_text(const QString& path, const QByteArray& text) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
    throw std::runtime_error("cannot write " + path.toStdString());
}

void make_dir(const QString& path) {
  if (!QDir().mkpath(path)) throw std::runtime_error("cannot create " + path.toStdString());
}

void remove_file(const QString& path) {
  if (!QFile::remove(path)) throw std::runtime_error("cannot remove " + path.toStdString());
}

// Removes the PNG files and skins.qrc of a skins folder.
void clear_skins(const QString& path) {
  const QDir dir(path);
  for (const QString& f : dir.entryList({QStringLiteral("*.png"), QStringLiteral("skins.qrc")}, QDir::Files))
    remove_file(dir.filePath(f));
}

// Removes the subfolders that hold nothing but PNG frames.
void clear_sprites(const QString& path) {
  const QDir dir(path);
  for (const QString& sub : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QDir folder(dir.filePath(sub));
    const QStringList all = folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    const QStringList frames = folder.entryList({QStringLiteral("sprite*.png")}, QDir::Files);
    if (all.size() != frames.size()) continue;
    for (const QString& f : frames) remove_file(folder.filePath(f));
    if (!dir.rmdir(sub)) throw std::runtime_error("cannot remove " + folder.path().toStdString());
  }
}

QString skin_file(const SkinImage& s, int scale) {
  return QString::fromStdString(s.name).toUpper() + (scale == 2 ? QStringLiteral("@2x.png") : QStringLiteral(".png"));
}

void write_skins(const QString& folder, Library& lib) {
  make_dir(folder);
  clear_skins(folder);
  QByteArray qrc = "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n<qresource prefix=\"/nelvo/skins\">\n";
  for (const auto& s : skin_images()) {
    for (int scale : {1, 2}) {
      const QString file = skin_file(s, scale);
      save_png(lib.skin(s.name, scale), folder + u'/' + file);
      qrc += "  <file>" + file.toUtf8() + "</file>\n";
    }
  }
  qrc += "</qresource>\n</RCC>\n";
  write_text(folder + QStringLiteral("/skins.qrc"), qrc);
}

void write_sprites(const QString& folder, const Library& lib) {
  make_dir(folder);
  clear_sprites(folder);
  // Frames are independent pictures: the folders are drawn on all cores.
  const auto& folders = sprite_folders();
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::string failure;
  auto worker = [&] {
    for (std::size_t i = next++; i < folders.size(); i = next++) {
      const auto& f = folders[i];
      try {
        const QString dir = folder + u'/' + QString::fromStdString(f.name);
        make_dir(dir);
        for (int k = 0; k < f.frames; ++k)
          save_png(lib.frame(f, k), dir + QStringLiteral("/sprite") + QString::number(k + 1) + QStringLiteral(".png"));
      } catch (const std::exception& e) {
        std::lock_guard lock(failure_mutex);
        if (failure.empty()) failure = e.what();
      }
    }
  };
  std::vector<std::thread> pool;
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  if (!failure.empty()) throw std::runtime_error(failure);
}

int usage() {
  std::fprintf(stderr,
               "usage: nelvo-skingen <skins folder>\n"
               "       nelvo-skingen [--skins <folder>] [--sprites <folder>] [--out <folder>]\n"
               "                     [--sheet <file.png> [--crop x,y,w,h] [--scale 2]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Drawing needs fonts but no display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QString skins, sprites, sheet;
  QRect crop;
  int scale = 1;
  const QStringList args = QCoreApplication::arguments();
  for (int i = 1; i < args.size(); ++i) {
    const QString& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == QStringLiteral("--skins") && has_value) {
      skins = args[++i];
    } else if (a == QStringLiteral("--sprites") && has_value) {
      sprites = args[++i];
    } else if (a == QStringLiteral("--out") && has_value) {
      skins = args[i + 1] + QStringLiteral("/skins");
      sprites = args[++i] + QStringLiteral("/sprites");
    } else if (a == QStringLiteral("--sheet") && has_value) {
      sheet = args[++i];
    } else if (a == QStringLiteral("--crop") && has_value) {
      const QStringList v = args[++i].split(u',');
      if (v.size() != 4) return usage();
      crop = QRect(v[0].toInt(), v[1].toInt(), v[2].toInt(), v[3].toInt());
    } else if (a == QStringLiteral("--scale") && has_value) {
      scale = args[++i] == QStringLiteral("2") ? 2 : 1;
    } else if (!a.startsWith(u'-') && args.size() == 2) {
      skins = a;
    } else {
      return usage();
    }
  }
  if (skins.isEmpty() && sprites.isEmpty() && sheet.isEmpty()) return usage();
  try {
    Library lib;
    if (!skins.isEmpty()) write_skins(skins, lib);
    if (!sprites.isEmpty()) write_sprites(sprites, lib);
    if (!sheet.isEmpty()) {
      const QImage full = render_sheet(lib, scale);
      save_png(crop.isValid() ? full.copy(crop) : full, sheet);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nelvo-skingen: %s\n", e.what());
    return 1;
  }
  return 0;
}
