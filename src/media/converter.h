// TAVConverter: converts one or more inputs (files, devices, "stream:"
// handles) into output files with Debian's FFmpeg, following the rules of
// FFmpeg's command-line converter of the 2.x generation, driven by the option
// tree of convert_options.h instead of switches.
//
// One Convert is one run on a conversion thread of its own (plus one read
// thread per input when a run has two or more). Events: OnLog, OnAudioBuffer,
// OnVideoStats and OnError run on the conversion thread; OnProgress,
// OnVideoBuffer, OnStopped and OnComplete run on the main thread (the thread
// base's Synchronize, the conversion thread waiting), or directly on the
// conversion thread when the options say Synchronous.
//
// States (State(), TAVConvertState):
//
//   csNone --Convert--> csRunning <--Pause/Resume--> csPaused
//                         |  ^                          |
//            (semaphore)  v  |                          |
//                       csWaiting                       |
//   csRunning | csPaused --Stop, destruction--> csStopped
//   every end of the run --> csNone (set last, after the run's last step)
//
// Threads and locks:
//  - m_sem_mutex guards m_sem and m_sem_held (the main thread's Pause and
//    Stop against the conversion thread's take_sem and give_sem); a
//    semaphore count is released under it, never waited for under it.
//  - m_text_mutex guards the last error message (any thread logs).
//  - The process-wide converter lock (AVMutex, convert_run.cpp) is taken
//    only by a run's own threads, never under either of the two above.
//  - State, the abort request and the figures are atomics; the options and
//    the input list are the main thread's and are not changed during a run.
//
// Invariants:
//  1. Every end of a run (completed, stopped, failed) releases what the run
//     opened and returns State to csNone; OnComplete follows every end,
//     except a failure before the outputs were opened.
//  2. A semaphore count taken by the run is given back exactly once.
//  3. The process-wide converter lock (AVMutex) is held only around FFmpeg
//     set-up, codec opening and closing, and encoder calls; no event is raised
//     while it is held.
//  4. Destroying a converter stops its run and waits for its thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/avlib.h"
#include "media/convert_options.h"
#include "media/inputs.h"

namespace nelvo::core {
class Semaphore;
}

namespace nelvo::media {

enum class TAVConvertState : std::int32_t { csNone, csRunning, csStopped, csPaused, csWaiting };

class TAVConverter;
using TAVConvertLogEvent = std::function<void(TAVConverter*, std::int32_t level, const std::string& log)>;
using TAVProgressEvent = std::function<void(TAVConverter*)>;
using TAVNotifyEvent = std::function<void(TAVConverter*)>;
using TAVOnVideoBufferEvent =
    std::function<void(TAVConverter*, TAVBitmap& bitmap, double timeStamp, bool& BufferModified)>;
using TAVOnAudioBufferEvent = std::function<void(TAVConverter*, void* AudioBuf, std::int32_t DataSize)>;
using TAVConvertErrorEvent = std::function<void(TAVConverter*, const std::string& errorMsg,
                                                const std::string& lastestErrorLog, bool& Handled)>;
using TAVVideoStatsEvent =
    std::function<void(TAVConverter*, std::int32_t VideoWidth, std::int32_t VideoHeight, double Bitrate,
                       double AvgBitrate, std::int32_t FrameNumber, double elapse)>;

// The folder of the two-pass statistics files ("ffmpeg2pass-%d.log"): the
// process start-up names the transactions folder once the file systems are
// up. Unset, the system's temporary folder serves (never the current one).
void SetConverterPassLogFolder(const std::string& folder);
std::string ConverterPassLogFolder();

struct TConvertRun;  // the working records of one run (converter.cpp)

class TAVConverter : public IAVLogger {
 public:
  explicit TAVConverter(void* owner = nullptr);
  TAVConverter(const TAVConverter&) = delete;
  TAVConverter& operator=(const TAVConverter&) = delete;
  ~TAVConverter() override;

  // Published.
  TAVConvertOptions& ConvertOptions() { return m_options; }
  void SetConvertOptions(const TAVConvertOptions& v) { m_options.Assign(v); }
  TStringList InputFiles;
  TStringList OutputFiles;
  TAVLogLevel LogLevel = TAVLogLevel::llInfo;
  TAVConvertLogEvent OnLog;
  TAVProgressEvent OnProgress;
  TAVNotifyEvent OnComplete;
  TAVNotifyEvent OnStopped;
  TAVOnVideoBufferEvent OnVideoBuffer;
  TAVOnAudioBufferEvent OnAudioBuffer;
  TAVConvertErrorEvent OnError;
  TAVVideoStatsEvent OnVideoStats;

  // Starts a run (only while State is csNone); `sem` is optional and shared
  // by converters that must not all run at once.
  void Convert(core::Semaphore* sem = nullptr);
  void Stop();
  void Pause();
  void Resume();
  // Waits until the run's thread has ended (tests, shutdown).
  void WaitFor();

  TAVConvertState State() const { return m_state.load(); }
  std::int64_t TargetFileSize() const { return m_target_size.load(); }
  std::int64_t SourceFileSize() const { return m_source_size.load(); }
  std::int64_t VideoSize() const { return m_video_size.load(); }
  std::int64_t StartTime() const { return m_timer_start.load(); }
  std::int64_t LastTime() const { return m_last_time.load(); }
  std::int32_t Progress() const;
  double ConvertedDuration() const { return m_converted.load(); }
  double Duration() const { return m_duration.load(); }
  double Bitrate() const { return m_bitrate.load(); }
  std::string LastErrorMessage() const;
  void SetLastErrorMessage(const std::string& text);
  std::int64_t GetUsedTime() const;
  std::int64_t GetLeftTime() const;

  // IAVLogger.
  void Log(std::int32_t level, const std::string& text) override;
  std::int32_t GetLogLevel() override { return LogLevelToAV(LogLevel); }

  // The conversion thread's entry (TAVConvertThread).
  void Execute();

  // Statistics as the run sets them (also for driving the formulas).
  void SetStatistics(double converted, double duration, std::int64_t start, std::int64_t last) {
    m_converted = converted;
    m_duration = duration;
    m_timer_start = start;
    m_last_time = last;
  }

 protected:
  virtual void DoStopped();
  virtual void DoError();
  virtual void DoVideoBuffer(TAVBitmap& bitmap, double time_stamp, bool& modified);
  virtual void DoComplete();

 private:
  friend struct TConvertRun;
  class TAVConvertThread;

  // Runs `fn` on the main thread unless Synchronous.
  void marshal(const std::function<void()>& fn);
  void inform(const std::string& text);

  TAVConvertOptions m_options;
  core::Semaphore* m_sem = nullptr;
  std::mutex m_sem_mutex;
  bool m_sem_held = false;
  std::atomic<TAVConvertState> m_state{TAVConvertState::csNone};
  std::unique_ptr<TAVConvertThread> m_thread;
  std::string m_error_msg;
  mutable std::mutex m_text_mutex;
  std::string m_last_error;
  std::atomic<std::int64_t> m_timer_start{0}, m_last_time{0};
  std::atomic<double> m_converted{0}, m_duration{0}, m_bitrate{0};
  std::atomic<std::int64_t> m_target_size{0}, m_source_size{0}, m_video_size{0};
  // Working frame values, kept between runs of the same component.
  std::int32_t m_AudioChannels = 0, m_AudioSampleRate = 0, m_AudioSampleFmt = -1;
  std::int32_t m_FrameWidth = 0, m_FrameHeight = 0;

  // Takes a count of the semaphore (false: the converter is being
  // destroyed). Before the run (`initial`) it waits for a count whatever
  // the state; after a Resume it gives up, without a count, once the state
  // is no longer csRunning. give_sem gives a held count back once.
  bool take_sem(bool initial);
  void give_sem();
  std::atomic<bool> m_abort{false};
};

// The unit's end: stops nothing (converters stop themselves), unloads the
// binding.
void avconverter_unit_finalize();

}  // namespace nelvo::media
