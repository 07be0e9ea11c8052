/*
 * Runs a conversion on a thread of its own and lets other threads start, pause, resume and stop it
 * through a shared atomic state. Convert starts the thread, whose Execute checks the settings,
 * takes a semaphore count if a semaphore was given, then drives a TConvertRun through Setup,
 * Transcode and Finish. Pause and Stop change the state and settle the count, and the thread acts
 * on this when it next looks. Failures become m_error_msg and are reported by DoError. Setting
 * csNone is the thread's last step, because that is what admits the next Convert.
 */
#include "media/converter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/semaphore.h"
#include "core/thread.h"
#include "media/convert_run.h"

namespace nelvo::media {

namespace {
std::mutex g_pass_folder_mutex;
std::string g_pass_folder;
}  // namespace

void SetConverterPassLogFolder(const std::string& folder) {
  std::lock_guard lock(g_pass_folder_mutex);
  g_pass_folder = folder;
}

// The lock covers just the read of the setting, so the file system is asked without holding it.
// The fallback gets a closing slash (/var/tmp becomes /var/tmp/), while a folder that was set
// comes back exactly as given.
std::string ConverterPassLogFolder() {
  {
    std::lock_guard lock(g_pass_folder_mutex);
    if (!g_pass_folder.empty()) return g_pass_folder;
  }
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp/") : tmp.string() + "/";
}

class TAVConverter::TAVConvertThread final : public core::Thread {
 public:
  explicit TAVConvertThread(TAVConverter* converter) : m_converter(converter) {}
  // Waits here because the derived part is gone once this destructor ends, and with it the Execute
  // override the thread is running.
  ~TAVConvertThread() override {
    Terminate();
    WaitFor();
  }

 protected:
  void Execute() override { m_converter->Execute(); }

 private:
  TAVConverter* m_converter;
};

TAVConverter::TAVConverter(void* /*owner*/) {
  LoadAVLib();
  // The lambda keeps this, which stays valid because a converter can be neither copied nor moved.
  m_options.VideoOptions().Inform = [this](const std::string& text) { inform(text); };
}

TAVConverter::~TAVConverter() {
  if (m_thread) {
    // The flag is what ends a wait for the semaphore, since csWaiting is not among the states
    // changed below. The thread works on this object's members, so it must be over before they go.
    m_abort = true;
    if (m_state == TAVConvertState::csRunning || m_state == TAVConvertState::csPaused)
      m_state = TAVConvertState::csStopped;
    m_thread->WaitFor();
    m_thread.reset();
  }
}

void TAVConverter::Convert(core::Semaphore* sem) {
  if (m_state != TAVConvertState::csNone) return;
  if (m_thread) {
    // The previous run has ended (State is csNone only after its last step).
    m_thread->WaitFor();
    m_thread.reset();
  }
  // Everything the thread reads is set before it starts. With csRunning already in place, a second
  // Convert returns at its first test even if the thread has not begun.
  m_sem = sem;
  m_sem_held = false;
  m_abort = false;
  m_state = TAVConvertState::csRunning;
  m_thread = std::make_unique<TAVConvertThread>(this);
  m_thread->Start();
}

void TAVConverter::WaitFor() {
  if (m_thread) m_thread->WaitFor();
}

void TAVConverter::Pause() {
  if (m_state != TAVConvertState::csRunning) return;
  // The state changes before the count goes back. In the other order a take_sem in progress could
  // still see csRunning and take the count again for a paused run.
  m_state = TAVConvertState::csPaused;
  give_sem();
}

void TAVConverter::Resume() {
  if (m_state == TAVConvertState::csPaused) m_state = TAVConvertState::csRunning;
}

void TAVConverter::Stop() {
  TAVConvertState s = m_state;
  // A running converter keeps its count here; Execute gives it back once the run is wound up.
  if (s == TAVConvertState::csRunning) {
    m_state = TAVConvertState::csStopped;
  } else if (s == TAVConvertState::csPaused) {
    // Pause gave the count back already.
    std::lock_guard lock(m_sem_mutex);
    // With the pointer cleared, a take_sem under way returns without a count, so a stopped run
    // need not queue just to finish.
    m_sem = nullptr;
    m_state = TAVConvertState::csStopped;
  }
}

// True means "go on", not "a count is held". Waiting in slices of 10 ms lets the loop notice an
// abort or a new state even when no count ever comes free.
bool TAVConverter::take_sem(bool initial) {
  for (;;) {
    core::Semaphore* sem;
    {
      std::lock_guard lock(m_sem_mutex);
      sem = m_sem;
      if (sem == nullptr || m_sem_held) return true;
    }
    if (m_abort) return false;
    // Resumed and waiting for the count again: a new Pause or Stop ends the
    // wait without taking it (the caller looks at the state again).
    if (!initial && m_state != TAVConvertState::csRunning) return true;
    if (sem->TryAcquireFor(std::chrono::milliseconds(10))) {
      std::lock_guard lock(m_sem_mutex);
      // Pause or Stop may have come between the acquire and this lock, so both conditions are
      // tested again before the count is recorded as held.
      if (m_sem == sem && (initial || m_state == TAVConvertState::csRunning)) {
        m_sem_held = true;
      } else {
        sem->Release();  // paused or stopped meanwhile
      }
      return true;
    }
  }
}

void TAVConverter::give_sem() {
  std::lock_guard lock(m_sem_mutex);
  // The flag lets both Pause and the end of Execute call this: after a pause the second call finds
  // it false and releases nothing.
  if (m_sem != nullptr && m_sem_held) {
    m_sem_held = false;
    m_sem->Release();
  }
}

std::int32_t TAVConverter::Progress() const {
  const double duration = m_duration.load();
  const double converted = m_converted.load();
  const std::int64_t start = m_options.StartTime;
  const std::int64_t rec = m_options.RecordingTime;
  // StartTime and RecordingTime are in microseconds, the duration in seconds. With a duration of
  // 100, a start of 20000000 and a recording time of 30000000, the window of 80000000 is cut to
  // 30000000, and 15 converted seconds give 50 percent.
  if (start > 0 || duration * 1000000.0 > static_cast<double>(rec)) {
    std::int64_t window = static_cast<std::int64_t>(std::llround(duration * 1000000.0)) - start;
    if (window > rec) window = rec;
    // An empty window has nothing to measure against.
    if (window <= 0) return 0;
    return static_cast<std::int32_t>(std::llround(converted * 100.0 * 1000000.0 / static_cast<double>(window)));
  }
  if (duration <= 0) return 0;
  return static_cast<std::int32_t>(std::llround(converted / duration * 100.0));
}

std::int64_t TAVConverter::GetUsedTime() const { return (m_last_time.load() - m_timer_start.load()) / 1000000; }

// Projects the time used so far onto the remaining percent: 30 seconds at 25 percent give 30 * 75
// / 25 = 90. Without progress there is nothing to divide by, so a fixed value is returned.
std::int64_t TAVConverter::GetLeftTime() const {
  const std::int64_t p = Progress();
  if (p <= 0) return 362439;
  return GetUsedTime() * (100 - p) / p;
}

std::string TAVConverter::LastErrorMessage() const {
  std::lock_guard lock(m_text_mutex);
  return m_last_error;
}

void TAVConverter::SetLastErrorMessage(const std::string& text) {
  std::lock_guard lock(m_text_mutex);
  m_last_error = text;
}

void TAVConverter::Log(std::int32_t level, const std::string& text) {
  // FFmpeg's levels fall as severity rises, so this also keeps fatal and panic messages. It comes
  // before the handler test so that DoError has a text even when nobody listens to OnLog.
  if (level <= AV_LOG_ERROR) SetLastErrorMessage(text);
  if (!OnLog) return;
  try {
    OnLog(this, level, text);
  } catch (...) {
    // Called from inside FFmpeg: nothing may unwind through it.
  }
}

void TAVConverter::inform(const std::string& text) {
  if (HasConverterMessageBox()) {
    // The box is a window: it opens on the main thread even when the events
    // run on the conversion thread.
    if (core::MainDispatcher::instance().is_main_thread())
      ShowConverterMessage(text);
    else
      core::Thread::Synchronize([&] { ShowConverterMessage(text); });
  } else if (OnLog) {
    OnLog(this, AV_LOG_INFO, text);
  }
}

void TAVConverter::marshal(const std::function<void()>& fn) {
  if (m_options.Synchronous)
    fn();
  else
    core::Thread::Synchronize(fn);
}

void TAVConverter::DoStopped() {
  if (OnStopped) marshal([this] { OnStopped(this); });
}

void TAVConverter::DoError() {
  bool handled = false;
  // Copied under the text lock first, so the handler and the message below see the same text even
  // if another thread logs meanwhile.
  const std::string last = LastErrorMessage();
  if (OnError) {
    try {
      OnError(this, m_error_msg, last, handled);
    } catch (...) {
      // The run has failed already; a failing handler changes nothing.
    }
  }
  if (!handled) inform(fmt::format("{}:{}", m_error_msg, last));
}

void TAVConverter::DoVideoBuffer(TAVBitmap& bitmap, double time_stamp, bool& modified) {
  // Capturing by reference works because marshal returns only after the handler has run, so its
  // change to modified reaches the caller.
  if (OnVideoBuffer) marshal([&] { OnVideoBuffer(this, bitmap, time_stamp, modified); });
}

void TAVConverter::DoComplete() {
  if (!OnComplete) return;
  // The try sits inside the marshalled function, so an exception is caught on whichever thread
  // runs the handler.
  marshal([this] {
    try {
      OnComplete(this);
    } catch (...) {
      // A failing completion handler changes nothing about the run.
    }
  });
}

void TAVConverter::Execute() {
  ScopedAVLogger logger(this);
  enum class End { completed, failed_setup, failed_run };
  End end = End::completed;
  {
    // Built outside the try, so Finish can be called on it whichever step failed.
    TConvertRun run(*this);
    try {
      if (InputFiles.empty()) throw std::runtime_error("At least one input file must be specified");
      if (!m_options.OutputFormat.empty() && av_guess_format(m_options.OutputFormat.c_str(), nullptr, nullptr) == nullptr)
        throw std::runtime_error(fmt::format("Unknown Output format {}", m_options.OutputFormat));
      bool have_sem;
      {
        std::lock_guard lock(m_sem_mutex);
        have_sem = m_sem != nullptr;
      }
      if (have_sem) {
        // In csWaiting, Pause and Stop find neither of the states they act on; the wait ends with
        // a count or through m_abort.
        m_state = TAVConvertState::csWaiting;
        if (!take_sem(true)) throw std::runtime_error("The conversion was cancelled");
        m_state = TAVConvertState::csRunning;
      }
      run.Setup();
    } catch (const std::exception& e) {
      m_error_msg = e.what();
      end = End::failed_setup;
    } catch (...) {
      m_error_msg = "Unknown error";
      end = End::failed_setup;
    }
    if (end == End::completed) {
      // Transcode reports failure as text; an empty string leaves the end as completed.
      std::string failure = run.Transcode();
      if (!failure.empty()) {
        m_error_msg = failure;
        end = End::failed_run;
      }
    }
    // A converter being destroyed while it waits reports nothing.
    if (end != End::completed && !(end == End::failed_setup && m_abort)) DoError();
    run.Finish();  // releases everything the run opened, whatever happened
  }
  // The figures are cleared before OnComplete, so its handler reads zero for these four, while the
  // duration and the bitrate keep their values.
  m_video_size = 0;
  m_converted = 0;
  m_timer_start = 0;
  m_last_time = 0;
  if (end != End::failed_setup) DoComplete();
  // Given back after the completion handler, so a converter waiting for this count starts only
  // once that handler has returned.
  give_sem();
  {
    std::lock_guard lock(m_sem_mutex);
    // Cleared before csNone is set: from then on Convert may store a new semaphore, which a later
    // clearing would wipe out.
    m_sem = nullptr;
  }
  m_state = TAVConvertState::csNone;
}

void avconverter_unit_finalize() { UnloadAVLib(); }

}  // namespace nelvo::media
