// One QApplication for the whole binary, with pinned fonts so that measured
// text widths never drift between machines, and the hint skins the kit loads.
#include <QApplication>
#include <QBuffer>
#include <QFont>
#include <QPainter>
#include <gtest/gtest.h>

#include "core/dispatcher.h"
#include "platform/gui/resources.h"

namespace {

// Plain stand-ins of the named skins with their real sizes.
void add_skin(const char16_t* name, QSize size, QColor colour) {
  QImage img(size, QImage::Format_ARGB32);
  img.fill(colour);
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  nelvo::platform::gui::Resources::instance().add(name, bytes);
}

}  // namespace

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
  const QColor hint(40, 40, 40, 230);
  if (!nelvo::platform::gui::Resources::instance().contains(u"app_hint_left")) {
    add_skin(u"APP_HINT_LEFT", {12, 19}, hint);
    add_skin(u"APP_HINT_MIDDLE", {1, 19}, hint);
    add_skin(u"APP_HINT_RIGHT", {12, 19}, hint);
    // Each arrow its own colour, so tests can tell which one is shown.
    add_skin(u"APP_HINT_ARROW_LEFT", {12, 12}, Qt::red);
    add_skin(u"APP_HINT_ARROW_RIGHT", {12, 12}, Qt::green);
    add_skin(u"APP_HINT_ARROW_UP", {12, 12}, Qt::blue);
    add_skin(u"APP_HINT_ARROW_DOWN", {12, 12}, Qt::yellow);
  }
  return RUN_ALL_TESTS();
}
