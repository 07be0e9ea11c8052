// One QApplication for the whole binary, with pinned fonts so that measured
// text widths never drift between machines.
#include <QApplication>
#include <QFont>
#include <gtest/gtest.h>

#include "core/dispatcher.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QPA_OFFSCREEN_NO_GLX", "1");
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QFont::insertSubstitution(QStringLiteral("Arial"), QStringLiteral("Liberation Sans"));
  QFont::insertSubstitution(QStringLiteral("Verdana"), QStringLiteral("DejaVu Sans"));
  QFont::insertSubstitution(QStringLiteral("Symbol"), QStringLiteral("DejaVu Sans"));
  QFont base(QStringLiteral("Liberation Sans"));
  base.setHintingPreference(QFont::PreferNoHinting);
  QApplication::setFont(base);
  nelvo::core::dispatcher().set_main_thread();
  return RUN_ALL_TESTS();
}
