// Application: the process's one GUI application object.
//
//  - deferred form creation: create_form() records a factory; run() (or
//    create_forms()) makes the forms in recording order, the first being the
//    main form; closing the main form terminates.
//  - terminate() ends the loop with QCoreApplication::exit(0), never quit()
//    (that would close every window, asking each its close question). An exit
//    before the loop runs is lost by Qt, so a flag makes run() return at once.
//  - the event-loop bridge hooks the core dispatcher into Qt: posted work runs
//    from a queued call, due timers from one QTimer set to the earliest due
//    time (precise at 50 ms and below). It is the only place Qt timers are
//    used; kit code uses Timer and the animations on the core clock.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "platform/gui/form.h"

namespace nelvo::platform::gui {

class Application {
 public:
  static Application& instance();

  // Records the making of a T into `ref` (a form variable that outlives
  // create_forms(), as the program's global form variables do).
  template <class T>
  void create_form(T*& ref) {
    m_factories.push_back([&ref]() -> Form* {
      ref = new T();
      return ref;
    });
  }
  // Makes the forms recorded so far.
  void create_forms();
  Form* main_form() const { return m_main.get(); }

  const WideString& title() const { return m_title; }
  void set_title(WideString title);

  // Runs the Qt event loop until terminate(); returns its exit code (the
  // code given to an early terminate()).
  int run();
  // Ends the loop; `exit_code` becomes run()'s result (non-zero: the run
  // failed).
  void terminate(int exit_code = 0);
  bool terminated() const { return m_terminated; }
  int exit_code() const { return m_exit_code; }

  // The bridge between the core dispatcher and the Qt event loop.
  void install_event_loop_bridge();
  void remove_event_loop_bridge();

  // Called by Form::close().
  void form_closed(Form* form);

  // Tests: forget forms, factories and the terminated flag (and Qt's memory
  // of the exit).
  void reset();

 private:
  Application() = default;

  std::vector<std::function<Form*()>> m_factories;
  Weak<Form> m_main;
  WideString m_title;
  bool m_terminated = false;
  int m_exit_code = 0;
  struct Bridge;
  std::unique_ptr<Bridge> m_bridge;
};

}  // namespace nelvo::platform::gui
