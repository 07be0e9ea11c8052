// audio: the call's wave-in and wave-out pipes on SDL2's audio devices:
// mono 16-bit 8000 Hz PCM, the default device of each direction (the
// "Wave Mapper" of the device lists). The device layer is a seam
// (TAudioBackend) so that tests count what the facade opens.
//
// States of a pipe: closed <--set_active--> active (its device open).
//
// Threads and locks: a capture pipe hands its samples to its consumer on the
// device's own thread; a playback pipe takes samples from any thread (SDL's
// queue is locked inside SDL). m_mutex guards m_stream only, and is a leaf:
// a device is closed outside it, because closing waits for the device's
// callback.
//
// Invariants:
//  1. `consumer` is set before the pipe is made active and not changed while
//     it is: the device's thread calls it without a lock.
//  2. While enableDataProcessing is false, captured samples are dropped and
//     the device stays open.
//  3. Destroying a pipe closes its device first; no callback runs after.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace nelvo::media {

using TPcmSink = std::function<void(std::span<const std::int16_t>)>;

class TAudioStream {
 public:
  virtual ~TAudioStream() = default;
  // Playback only: queues samples for the device.
  virtual void Write(std::span<const std::int16_t> samples) = 0;
  // Playback only: bytes queued and not yet played.
  virtual std::size_t Queued() const = 0;
};

class TAudioBackend {
 public:
  virtual ~TAudioBackend() = default;
  // -1 when the count cannot be read.
  virtual int DeviceCount(bool capture) = 0;
  // Index -1 is the default device; nothing when the name cannot be read.
  virtual std::optional<std::string> DeviceName(bool capture, int index) = 0;
  // The default device of the direction, mono 16-bit 8000 Hz, started.
  // Capture delivers to `on_samples` on the device's thread. Null when the
  // device cannot be opened.
  virtual std::unique_ptr<TAudioStream> Open(bool capture, TPcmSink on_samples) = 0;
};

// SDL2's audio subsystem (initialised on first use; the driver is SDL's
// choice or SDL_AUDIODRIVER).
TAudioBackend& SdlAudioBackend();

class TWavePipe {
 public:
  TWavePipe(bool capture, TAudioBackend& backend) : m_capture(capture), m_backend(backend) {}
  ~TWavePipe() { set_active(false); }
  TWavePipe(const TWavePipe&) = delete;
  TWavePipe& operator=(const TWavePipe&) = delete;

  bool isFormatProvider = true;
  int pcm_numChannels = 1;
  int pcm_samplesPerSec = 8000;
  // Capture: where the samples go.
  TPcmSink consumer;
  // Capture: while false the samples are dropped (the device stays open).
  std::atomic<bool> enableDataProcessing{true};

  bool is_capture() const { return m_capture; }
  bool active() const;
  // Opens or closes the device; false when it cannot be opened.
  bool set_active(bool on);
  // Playback: queues samples while active (dropped otherwise).
  void Write(std::span<const std::int16_t> samples);
  std::size_t Queued() const;

 private:
  const bool m_capture;
  TAudioBackend& m_backend;
  mutable std::mutex m_mutex;  // guards m_stream
  std::unique_ptr<TAudioStream> m_stream;
};

}  // namespace nelvo::media
