/*
 * Plays and captures call audio through SDL devices behind the TAudioBackend interface. TWavePipe
 * asks the backend for a started stream when it is made active and destroys that stream to close
 * it. Captured samples travel from SDL's callback through the stream's sink to the pipe's
 * consumer, while playback samples go into SDL's own queue. The pipe's mutex covers the stream
 * pointer, and a stream is taken out under the lock but destroyed after it is released.
 */
#include "media/audio_pipe.h"

#include <SDL.h>

#include <vector>

namespace nelvo::media {

namespace {

// One reference to SDL's audio subsystem: SDL counts them, and the last
// one out shuts the driver down, so the next use picks up SDL_AUDIODRIVER
// afresh.
class SdlAudioRef {
 public:
  SdlAudioRef() : m_ok(SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {}
  ~SdlAudioRef() {
    // A failed start took no reference, so there is none to give back.
    if (m_ok) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
  SdlAudioRef(const SdlAudioRef&) = delete;
  SdlAudioRef& operator=(const SdlAudioRef&) = delete;
  bool ok() const { return m_ok; }

 private:
  bool m_ok;
};

class SdlStream final : public TAudioStream {
 public:
  SdlStream(bool capture, TPcmSink sink) : m_capture(capture), m_sink(std::move(sink)) {}
  ~SdlStream() override {
    // SDL never returns 0 for an opened device, so 0 marks one that was not opened.
    if (m_device != 0) SDL_CloseAudioDevice(m_device);  // waits for a running callback
  }
  bool open() {
    SDL_AudioSpec want{};
    want.freq = 8000;
    want.format = AUDIO_S16SYS;
    want.channels = 1;
    // 160 samples at 8000 Hz are 20 ms of sound per buffer.
    want.samples = 160;
    // Playback leaves the callback null, which is what makes SDL accept SDL_QueueAudio on the
    // device.
    if (m_capture) {
      want.callback = &SdlStream::callback;
      want.userdata = this;
    }
    if (!m_ref.ok()) return false;
    SDL_AudioSpec have{};
    // The final 0 allows no format changes: SDL converts to the wanted format itself, so the
    // obtained one needs no check.
    m_device = SDL_OpenAudioDevice(nullptr, m_capture ? 1 : 0, &want, &have, 0);
    if (m_device == 0) return false;
    // SDL opens devices paused; this starts the sound.
    SDL_PauseAudioDevice(m_device, 0);
    return true;
  }
  void Write(std::span<const std::int16_t> samples) override {
    if (m_capture || m_device == 0 || samples.empty()) return;
    SDL_QueueAudio(m_device, samples.data(), static_cast<Uint32>(samples.size_bytes()));
  }
  // Counted in bytes, not samples: 160 waiting samples give 320.
  std::size_t Queued() const override { return m_capture || m_device == 0 ? 0 : SDL_GetQueuedAudioSize(m_device); }

 private:
  static void SDLCALL callback(void* self, Uint8* stream, int len) {
    auto* s = static_cast<SdlStream*>(self);
    // The length is in bytes, so 320 bytes become a span of 160 samples. The span points into
    // SDL's buffer and is valid only during the call.
    if (s->m_sink && len > 0)
      s->m_sink(std::span<const std::int16_t>(reinterpret_cast<const std::int16_t*>(stream),
                                              static_cast<std::size_t>(len) / 2));
  }
  SdlAudioRef m_ref;  // first in, last out: the device closes before the subsystem
  bool m_capture;
  TPcmSink m_sink;
  SDL_AudioDeviceID m_device = 0;
};

class SdlBackend final : public TAudioBackend {
 public:
  int DeviceCount(bool capture) override {
    SdlAudioRef ref;
    if (!ref.ok()) return -1;
    return SDL_GetNumAudioDevices(capture ? 1 : 0);
  }
  std::optional<std::string> DeviceName(bool capture, int index) override {
    SdlAudioRef ref;
    if (!ref.ok()) return std::nullopt;
    if (index < 0) {
      char* name = nullptr;
      SDL_AudioSpec spec{};
      if (SDL_GetDefaultAudioInfo(&name, &spec, capture ? 1 : 0) != 0 || name == nullptr) return std::nullopt;
      std::string out = name;
      // The default device's name is allocated for the caller and must be freed; a name fetched by
      // index belongs to SDL and is just copied.
      SDL_free(name);
      return out;
    }
    const char* name = SDL_GetAudioDeviceName(index, capture ? 1 : 0);
    if (name == nullptr) return std::nullopt;
    return std::string(name);
  }
  std::unique_ptr<TAudioStream> Open(bool capture, TPcmSink on_samples) override {
    auto s = std::make_unique<SdlStream>(capture, std::move(on_samples));
    if (!s->open()) return nullptr;
    return s;
  }
};

}  // namespace

TAudioBackend& SdlAudioBackend() {
  static SdlBackend backend;
  return backend;
}

bool TWavePipe::active() const {
  std::lock_guard lock(m_mutex);
  return m_stream != nullptr;
}

// Repeating the current state does nothing and returns true.
bool TWavePipe::set_active(bool on) {
  // Takes the stream over so that it outlives the locked block. Destroyed under the lock, it could
  // wait for a consumer that is itself waiting for m_mutex in a call to this pipe.
  std::unique_ptr<TAudioStream> closing;
  {
    std::lock_guard lock(m_mutex);
    if (!on) {
      closing = std::move(m_stream);
    } else if (m_stream == nullptr) {
      // Stays empty for playback. For capture it holds this pipe's address, which is sound because
      // the pipe cannot be copied and closes its stream on destruction.
      TPcmSink sink;
      if (m_capture)
        sink = [this](std::span<const std::int16_t> samples) {
          if (enableDataProcessing.load() && consumer) consumer(samples);
        };
      m_stream = m_backend.Open(m_capture, std::move(sink));
      return m_stream != nullptr;
    } else {
      return true;
    }
  }
  closing.reset();  // outside the lock: closing waits for the device's callback
  return true;
}

void TWavePipe::Write(std::span<const std::int16_t> samples) {
  // Held during the write, so set_active cannot take the stream away halfway.
  std::lock_guard lock(m_mutex);
  if (m_stream) m_stream->Write(samples);
}

std::size_t TWavePipe::Queued() const {
  std::lock_guard lock(m_mutex);
  return m_stream ? m_stream->Queued() : 0;
}

}  // namespace nelvo::media
