// The mini-HTML engine's speed targets: measuring and painting 2 KB of
// markup stays under 1 ms, a hit test under 0.3 ms.
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <benchmark/benchmark.h>
#include <string>

#include "platform/gui/control.h"
#include "ui/html_text.h"

namespace {

using namespace nelvo;

void app() {
  static int argc = 1;
  static char name[] = "nelvo-bench";
  static char* argv[] = {name, nullptr};
  static QApplication* a = [] {
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    auto* created = new QApplication(argc, argv);
    ui::CreateHtmlColorNames();
    return created;
  }();
  (void)a;
}

// About 2 KB of the markup a wizard page carries: paragraphs, bold and
// italic words, coloured fonts, links and breaks.
WideString markup() {
  WideString s;
  for (int n = 0; s.size() < 2048; ++n) {
    // A number per sentence, so that not every run repeats.
    s += utf8_to_wide(std::to_string(n * 7919));
    s += u" <P align=\"left\">Nelvo Setup installs the <b>suite</b> and keeps it <i>up to date</i>. "
         u"Read the <a href=\"licence\">licence terms</a> and the <font color=\"clared\">release notes</font> "
         u"before you go on.<BR>";
  }
  return s;
}

ui::THtmlCanvas canvas(QPainter* p) {
  ui::THtmlCanvas c;
  c.Painter = p;
  platform::gui::TextStyle style;
  style.pixel_size = 12;
  c.Font = platform::gui::make_font(style);
  return c;
}

void BM_HtmlMeasureAndPaint(benchmark::State& state) {
  app();
  const WideString text = markup();
  QImage img(420, 1200, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::white);
  QPainter p(&img);
  ui::THtmlRenderOptions o;
  o.WordWrap = true;
  const QRectF rect(0, 0, 420, 1200);
  for (auto _ : state) {
    auto c = canvas(&p);
    benchmark::DoNotOptimize(ui::RenderHtml(c, text, rect, ui::THtmlRenderMode::Measure, -1, -1, o));
    benchmark::DoNotOptimize(ui::RenderHtml(c, text, rect, ui::THtmlRenderMode::Paint, -1, -1, o));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size() * 2));
}
BENCHMARK(BM_HtmlMeasureAndPaint)->Unit(benchmark::kMicrosecond);

void BM_HtmlHitTest(benchmark::State& state) {
  app();
  const WideString text = markup();
  ui::THtmlRenderOptions o;
  o.WordWrap = true;
  const QRectF rect(0, 0, 420, 1200);
  int i = 0;
  for (auto _ : state) {
    auto c = canvas(nullptr);
    benchmark::DoNotOptimize(
        ui::RenderHtml(c, text, rect, ui::THtmlRenderMode::HitTest, (i * 37) % 420, (i * 53) % 300, o));
    ++i;
  }
}
BENCHMARK(BM_HtmlHitTest)->Unit(benchmark::kMicrosecond);

}  // namespace
