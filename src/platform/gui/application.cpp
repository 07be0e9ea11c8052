#include "platform/gui/application.h"

#include <QApplication>
#include <QTimer>
#include <atomic>

#include "core/clock.h"
#include "core/dispatcher.h"

namespace nelvo::platform::gui {

struct Application::Bridge {
  QTimer timer;
  std::shared_ptr<std::atomic<bool>> posted = std::make_shared<std::atomic<bool>>(false);

  void reschedule() {
    const auto due = core::dispatcher().next_due();
    if (!due) {
      timer.stop();
      return;
    }
    const std::uint64_t now = core::ticks();
    const std::uint64_t wait = *due > now ? *due - now : 0;
    // Coarse timers drift by up to 5%; short waits (animation frames, the
    // sprite player) must stay exact.
    timer.setTimerType(wait <= 50 ? Qt::PreciseTimer : Qt::CoarseTimer);
    timer.start(static_cast<int>(std::min<std::uint64_t>(wait, 24u * 3600 * 1000)));
  }
};

Application& Application::instance() {
  static Application app;
  return app;
}

void Application::create_forms() {
  auto factories = std::move(m_factories);
  m_factories.clear();
  for (auto& make : factories) {
    Form* f = make();
    if (!m_main) m_main.reset(f);
  }
}

void Application::set_title(WideString title) {
  m_title = std::move(title);
  QGuiApplication::setApplicationDisplayName(to_qstring(m_title));
}

int Application::run() {
  QGuiApplication::setQuitOnLastWindowClosed(false);
  create_forms();
  if (m_terminated) return m_exit_code;
  install_event_loop_bridge();
  if (Form* f = m_main.get()) f->show();
  if (m_terminated) return m_exit_code;
  return QCoreApplication::exec();
}

void Application::terminate(int exit_code) {
  // The first reason to end wins: a failure is not overwritten by the
  // close that follows it.
  if (!m_terminated) m_exit_code = exit_code;
  m_terminated = true;
  QCoreApplication::exit(m_exit_code);
}

void Application::install_event_loop_bridge() {
  if (m_bridge) return;
  m_bridge = std::make_unique<Bridge>();
  m_bridge->timer.setSingleShot(true);
  Bridge* b = m_bridge.get();
  QObject::connect(&b->timer, &QTimer::timeout, [b] {
    core::dispatcher().run_due_timers();
    b->reschedule();
  });
  auto posted = b->posted;
  core::dispatcher().set_hooks(
      [posted] {
        // Any thread: one queued call drains everything posted until it runs.
        if (posted->exchange(true)) return;
        QMetaObject::invokeMethod(
            qApp,
            [posted] {
              posted->store(false);
              core::dispatcher().run_pending();
            },
            Qt::QueuedConnection);
      },
      [b] { b->reschedule(); });
  b->reschedule();
  core::dispatcher().run_pending();
}

void Application::remove_event_loop_bridge() {
  if (!m_bridge) return;
  core::dispatcher().set_hooks({}, {});
  m_bridge.reset();
}

void Application::form_closed(Form* form) {
  if (form != nullptr && m_main == form) terminate();
}

void Application::reset() {
  if (m_terminated) {
    // Qt remembers an exit() until a main loop has run; run one that ends at
    // once, so later nested loops run again.
    QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    QCoreApplication::exec();
  }
  remove_event_loop_bridge();
  m_factories.clear();
  m_main.reset();
  m_terminated = false;
  m_exit_code = 0;
}

}  // namespace nelvo::platform::gui
