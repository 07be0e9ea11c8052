// The GUI framework's speed targets: a hit test on a full window stays far
// under 0.3 ms.
#include <QApplication>
#include <benchmark/benchmark.h>
#include <memory>

#include "platform/gui/control.h"
#include "platform/gui/form.h"

namespace {

using namespace nelvo::platform::gui;

QApplication& app() {
  static int argc = 1;
  static char name[] = "nelvo-bench";
  static char* argv[] = {name, nullptr};
  static QApplication* a = [] {
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *a;
}

// A wizard-sized window: 20 frames of 20 controls, some rotated, some under
// layouts that take no hits.
void BM_HitTest(benchmark::State& state) {
  app();
  Form form;
  form.set_bounds(0, 0, 800, 600);
  for (int f = 0; f < 20; ++f) {
    auto* frame = new Frame(&form);
    frame->set_parent(&form);
    frame->set_bounds(static_cast<float>((f % 5) * 160), static_cast<float>((f / 5) * 150), 150, 140);
    auto* layout = new Layout(&form);
    layout->set_parent(frame);
    layout->set_align(Align::client);
    for (int c = 0; c < 20; ++c) {
      auto* r = new Rectangle(&form);
      r->set_parent(layout);
      r->set_bounds(static_cast<float>((c % 5) * 30), static_cast<float>((c / 5) * 30), 25, 25);
      if (c % 7 == 0) r->set_rotation(30);
    }
  }
  int i = 0;
  for (auto _ : state) {
    const QPointF p((i * 37) % 800, (i * 53) % 600);
    benchmark::DoNotOptimize(form.hit(p));
    ++i;
  }
}
BENCHMARK(BM_HitTest);

}  // namespace
