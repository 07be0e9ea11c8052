// The main() of the GUI test binaries: one QApplication for the whole binary
// on the offscreen platform with two screens (1920x1080 at pixel ratio 1 and
// 1280x800 at ratio 2 to its right), pinned fonts so that measured text
// widths never drift between machines, and the dispatcher's main thread.
#pragma once

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "core/dispatcher.h"

namespace nelvo::testing {

inline int run_gui_tests(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QTemporaryDir config_dir;
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  if (platform.isEmpty() || platform == "offscreen") {
    const QString config = config_dir.filePath(QStringLiteral("screens.json"));
    QFile f(config);
    if (f.open(QIODevice::WriteOnly)) {
      f.write(R"({"screens": [
        {"name": "main", "x": 0, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96, "dpr": 1},
        {"name": "hidpi", "x": 1920, "y": 0, "width": 1280, "height": 800, "logicalDpi": 96, "dpr": 2}]})");
      f.close();
      qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(config));
    }
  }
  qputenv("QT_QPA_OFFSCREEN_NO_GLX", "1");
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QFont::insertSubstitution(QStringLiteral("Arial"), QStringLiteral("Liberation Sans"));
  QFont::insertSubstitution(QStringLiteral("Verdana"), QStringLiteral("DejaVu Sans"));
  QFont::insertSubstitution(QStringLiteral("Symbol"), QStringLiteral("DejaVu Sans"));
  QFont base(QStringLiteral("Liberation Sans"));
  base.setHintingPreference(QFont::PreferNoHinting);
  QApplication::setFont(base);
  core::dispatcher().set_main_thread();
  return RUN_ALL_TESTS();
}

}  // namespace nelvo::testing
