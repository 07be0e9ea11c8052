// nelvo-skingen <output folder>
// Writes every skin picture as NAME.png and NAME@2x.png (upper-case names,
// as the program stores them) and skins.qrc listing them under the prefix
// "/nelvo/skins", for rcc.
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <cstdio>

#include "skins.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nelvo-skingen <output folder>\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QDir out(QString::fromLocal8Bit(argv[1]));
  if (!QDir().mkpath(out.path())) {
    std::fprintf(stderr, "nelvo-skingen: cannot make %s\n", argv[1]);
    return 1;
  }
  QByteArray qrc = "<RCC>\n  <qresource prefix=\"/nelvo/skins\">\n";
  for (const auto& skin : nelvo::tools::skingen::all_skins()) {
    for (int scale : {1, 2}) {
      const QString file = skin.name.toUpper() + (scale == 2 ? QStringLiteral("@2x") : QString()) + ".png";
      if (!nelvo::tools::skingen::render(skin, scale).save(out.filePath(file), "PNG")) {
        std::fprintf(stderr, "nelvo-skingen: cannot write %s\n", qPrintable(out.filePath(file)));
        return 1;
      }
      qrc += "    <file>" + file.toUtf8() + "</file>\n";
    }
  }
  qrc += "  </qresource>\n</RCC>\n";
  QFile f(out.filePath("skins.qrc"));
  if (!f.open(QIODevice::WriteOnly) || f.write(qrc) != qrc.size()) {
    std::fprintf(stderr, "nelvo-skingen: cannot write skins.qrc\n");
    return 1;
  }
  return 0;
}
