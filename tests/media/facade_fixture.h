// A device layer for the facade's tests: lists what it is told, counts the
// devices opened, and records each close with the facade's state at that
// moment.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/audio_pipe.h"

namespace nelvo::media::testing {

class FakeAudio final : public TAudioBackend {
 public:
  std::vector<std::optional<std::string>> inputs = {std::string("Mic")};
  std::vector<std::optional<std::string>> outputs = {std::string("Speakers")};
  std::optional<std::string> default_name;
  std::atomic<int> capture_opens{0}, playback_opens{0};
  std::atomic<int> capture_open_now{0}, playback_open_now{0};
  // Called as a device closes (capture?), before the count drops.
  std::function<void(bool)> on_close;

  int DeviceCount(bool capture) override { return static_cast<int>((capture ? inputs : outputs).size()); }
  std::optional<std::string> DeviceName(bool capture, int index) override {
    if (index < 0) return default_name;
    return (capture ? inputs : outputs).at(static_cast<std::size_t>(index));
  }
  std::unique_ptr<TAudioStream> Open(bool capture, TPcmSink sink) override {
    ++(capture ? capture_opens : playback_opens);
    ++(capture ? capture_open_now : playback_open_now);
    return std::make_unique<Stream>(*this, capture, std::move(sink));
  }

  class Stream final : public TAudioStream {
   public:
    Stream(FakeAudio& owner, bool capture, TPcmSink sink) : m_owner(owner), m_capture(capture), sink(std::move(sink)) {}
    ~Stream() override {
      if (m_owner.on_close) m_owner.on_close(m_capture);
      --(m_capture ? m_owner.capture_open_now : m_owner.playback_open_now);
    }
    void Write(std::span<const std::int16_t> samples) override { written += samples.size(); }
    std::size_t Queued() const override { return 0; }

   private:
    FakeAudio& m_owner;
    bool m_capture;

   public:
    TPcmSink sink;
    std::size_t written = 0;
  };
};

}  // namespace nelvo::media::testing
