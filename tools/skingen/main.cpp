// skingen: draws every skin image and sprite frame of the program.
//
//   skingen --out <folder>      writes <folder>/skins/<name>.png and
//                               <name>@2x.png, <folder>/skins.qrc (prefix
//                               "/nelvo/skins") and the sprite folders
//                               <folder>/sprites/<folder>/spriteN.png
//   skingen --sheet <file.png>  renders a contact sheet of everything, in
//                               both themes, for review
//   --crop x,y,w,h               keeps only that part of the sheet
//   --scale 2                    renders the sheet from the "@2x" pictures
//
// Both may be given together. The output folders are emptied first, so a
// name dropped from the catalogue never lingers in the resources or the pack.
// Exit code 1 with a message on any failure.
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <map>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalog.h"
#include "paint.h"
#include "sheet.h"

namespace {

using namespace nelvo::skingen;

// Plain writes: the folders are emptied first and the build's stamp is
// touched only after the last file, so a failed run is redone whole.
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

void reset_dir(const QString& path) {
  QDir dir(path);
  if (dir.exists() && !dir.removeRecursively()) throw std::runtime_error("cannot empty " + path.toStdString());
  if (!QDir().mkpath(path)) throw std::runtime_error("cannot create " + path.toStdString());
}

void write_all(const QString& out, Library& lib) {
  const QString skins = out + QStringLiteral("/skins");
  const QString sprites = out + QStringLiteral("/sprites");
  reset_dir(skins);
  reset_dir(sprites);

  QByteArray qrc = "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n<qresource prefix=\"/nelvo/skins\">\n";
  for (const auto& s : skin_images()) {
    for (int scale : {1, 2}) {
      const QString file = QString::fromStdString(s.name) + (scale == 2 ? QStringLiteral("@2x.png") : QStringLiteral(".png"));
      save_png(lib.skin(s.name, scale), skins + u'/' + file);
      qrc += "  <file alias=\"" + file.toUtf8() + "\">skins/" + file.toUtf8() + "</file>\n";
    }
  }
  qrc += "</qresource>\n</RCC>\n";
  write_text(out + QStringLiteral("/skins.qrc"), qrc);

  // Frames are independent pictures: the folders are drawn on all cores.
  const auto& folders = sprite_folders();
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::string failure;
  auto worker = [&] {
    for (std::size_t i = next++; i < folders.size(); i = next++) {
      const auto& f = folders[i];
      try {
        const QString dir = sprites + u'/' + QString::fromStdString(f.name);
        if (!QDir().mkpath(dir)) throw std::runtime_error("cannot create " + dir.toStdString());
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

}  // namespace

int main(int argc, char** argv) {
  // Drawing needs fonts but no display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QString out, sheet;
  QRect crop;
  int scale = 1;
  const QStringList args = QCoreApplication::arguments();
  for (int i = 1; i < args.size(); ++i) {
    if (args[i] == QStringLiteral("--out") && i + 1 < args.size()) {
      out = args[++i];
    } else if (args[i] == QStringLiteral("--sheet") && i + 1 < args.size()) {
      sheet = args[++i];
    } else if (args[i] == QStringLiteral("--crop") && i + 1 < args.size()) {
      const QStringList v = args[++i].split(u',');
      if (v.size() == 4) crop = QRect(v[0].toInt(), v[1].toInt(), v[2].toInt(), v[3].toInt());
    } else if (args[i] == QStringLiteral("--scale") && i + 1 < args.size()) {
      scale = args[++i] == QStringLiteral("2") ? 2 : 1;
    } else {
      std::fprintf(stderr, "usage: skingen [--out <folder>] [--sheet <file.png> [--crop x,y,w,h] [--scale 2]]\n");
      return 1;
    }
  }
  if (out.isEmpty() && sheet.isEmpty()) {
    std::fprintf(stderr, "usage: skingen [--out <folder>] [--sheet <file.png> [--crop x,y,w,h] [--scale 2]]\n");
    return 1;
  }
  try {
    Library lib;
    if (!out.isEmpty()) write_all(out, lib);
    if (!sheet.isEmpty()) {
      const QImage full = render_sheet(lib, scale);
      save_png(crop.isValid() ? full.copy(crop) : full, sheet);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "skingen: %s\n", e.what());
    return 1;
  }
  return 0;
}
