// An idle window with a sprite playing must stay under 3% of one core. Each
// iteration drives one second of playback on the manual clock (50 ticks of
// the 20 ms timer) and lets Qt paint what changed; the CPU time of an
// iteration in ms, divided by 10, is the share of a core ("cpu_percent").
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/resources.h"
#include "core/util.h"
#include "platform/gui/control.h"
#include "platform/gui/form.h"
#include "ui/kit.h"
#include "ui/sprites.h"

namespace {

using namespace nelvo;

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

// A pack with one folder of `frames` 128 x 128 pictures, the size of the
// wizard's large icons.
std::filesystem::path write_pack(int frames) {
  std::vector<ByteString> pngs;
  for (int k = 0; k < frames; ++k) {
    QImage image(128, 128, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor::fromHsv((k * 12) % 360, 160, 230));
    p.drawEllipse(QRectF(8 + k % 8, 8, 112 - k % 8, 112));
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    pngs.emplace_back(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  }
  ByteString out = "KzR";
  auto u16 = [&](std::uint32_t v) { out += static_cast<char>(v & 0xFF), out += static_cast<char>((v >> 8) & 0xFF); };
  auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  u16(1);
  u32(static_cast<std::uint32_t>(frames));
  u32(core::tutil::crc32_text("welcome")), u16(static_cast<std::uint32_t>(frames));
  std::uint32_t offset = static_cast<std::uint32_t>(9 + 6 + 12 * frames);
  for (int k = 0; k < frames; ++k) {
    u32(core::tutil::crc32_text("welcome\\sprite" + std::to_string(k + 1) + ".png"));
    u32(offset);
    u32(static_cast<std::uint32_t>(pngs[k].size()));
    offset += static_cast<std::uint32_t>(pngs[k].size());
  }
  for (const auto& png : pngs) out += png;
  const auto path = std::filesystem::temp_directory_path() / "nelvo-sprite-bench.bin";
  std::ofstream(path, std::ios::binary) << out;
  return path;
}

void BM_IdleWindowWithSprite(benchmark::State& state) {
  app();
  const auto path = write_pack(30);
  core::TResources pack;
  pack.Open(path.string());
  ui::ResourcePack = &pack;
  {
    core::ScopedManualClock clock;
    platform::gui::Form form;
    form.set_bounds(0, 0, 600, 400);
    auto* image = new platform::gui::Image(&form);
    image->set_parent(&form);
    image->set_bounds(20, 20, 128, 128);
    form.show();
    ui::TYOX3DIcons icons(20);
    icons.CycleDelay = 512;
    icons.Play(image, u"welcome");
    for (auto _ : state) {
      for (int tick = 0; tick < 50; ++tick) {
        clock->advance(20);
        core::dispatcher().run_pending();
        QCoreApplication::processEvents();
      }
    }
    icons.Stop();
  }
  ui::ResourcePack = nullptr;
  std::filesystem::remove(path);
  // CPU seconds per iteration x 100: the share of one core, in percent.
  state.counters["cpu_percent"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-2,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_IdleWindowWithSprite)->Unit(benchmark::kMillisecond);

}  // namespace
