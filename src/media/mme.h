// tmme: the media-engine facade singleton, created eleventh by the process
// start-up. It gives the rest of the program call audio (microphone to the
// network, the network to the speakers, over RTP), the audio device lists,
// webcam capture through the converter with small JPEG snapshots sent over
// the call's RTP stream, and the video card name.
//
// Wiring (made only when the running application id is not 0):
//   wave-in pipe  --PCM-->  RTP transmitter  --µ-law RTP-->  the peer
//   the peer  --RTP-->  RTP receiver  --PCM-->  wave-out pipe
//   webcam converter --frames--> on_video_frame (frame bitmap, self view)
//                    --progress--> send_snapshot (JPEG packets, type 113)
// With id 0 (the updater) the constructor makes none of it: no device is
// opened, has_audio_output is false and every media operation does nothing.
//
// Capture consent: the microphone and the camera start only while the call
// consent is set. Only the suite application's own call controls (placing
// or accepting a call) set it; stop_call_audio (the end of the call) clears
// it. Remote commands reach start_call_audio and the call-media switch, and
// those start the receiver and the speaker as asked, but never capture
// without consent.
//
// States of the call audio: idle -> (start_call_audio) the receiver open,
// and with consent the microphone -> (stop_call_audio) idle again, the
// consent cleared.
//
// Threads and locks: the operations run on the caller's thread (the main
// thread). The webcam converter's events run on its conversion thread;
// m_frame_mutex guards the frame bitmap and the view, the transmitter and
// each memory stream carry their own mutex. None of them is held while
// another is taken. The frame count and the consent are atomics.
//
// Invariants:
//  1. Nothing captures (microphone or camera) while the consent is clear.
//  2. With application id 0 no device, converter or socket is ever made.
//  3. stop_call_audio closes wave-out, wave-in, the receiver and the
//     transmitter, in that order, and clears the consent.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "media/audio_pipe.h"
#include "media/convert_options.h"
#include "media/inputs.h"

namespace nelvo::media {

class TAVConverter;
class TNelvoAudio;
class TRtpReceiver;
class TRtpTransmitter;

// Settings of the system store (key "Software\Nelvo\Media"), each with its
// default.
struct TMmeSettings {
  std::string stun_server;   // "STUNServer": host or host:port; empty: none asked
  std::string rtp_endpoint;  // "RTPEndpoint": "rtp://host:port"; empty: nothing sent until a call names ports
  std::string capture_format = "v4l2";  // "CaptureFormat"
  std::string capture_device;           // "CaptureDevice"; empty: the first V4L2 capture device
  std::string sysfs_root = "/sys";      // where the video card is looked up
  std::string pci_ids;                  // pci.ids file; empty: libpci's own

  static TMmeSettings FromSystemStore();
};

// A memory stream that can be emptied while registered (Clear also moves
// the position to 0); thread-safe.
class TMemoryStream final : public TMediaStream {
 public:
  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, int origin) override;
  std::int64_t Size() override;
  void Clear();
  ByteString Bytes() const;

 private:
  mutable std::mutex m_mutex;  // guards both below
  ByteString m_bytes;
  std::int64_t m_pos = 0;
};

// The shared-content panel's side of the webcam picture, set by whoever
// owns the panel; unset, the facade keeps a frame bitmap of its own.
struct TCallVideoView {
  TMediaSurface* frame_bitmap = nullptr;  // not owned
  std::function<bool()> self_view_has_avatar;
  std::function<void(TMediaSurface&)> set_self_view_picture;
};

class tmme {
 public:
  // `audio` is the device layer (SDL2 unless a test gives its own).
  explicit tmme(std::uint8_t running_app_id = 0, TMmeSettings settings = TMmeSettings::FromSystemStore(),
                TAudioBackend* audio = nullptr);
  tmme(const tmme&) = delete;
  tmme& operator=(const tmme&) = delete;
  ~tmme();

  // Whether the device lists start with the default device ("Wave Mapper").
  bool device_list_option = false;
  std::function<void(tmme*)> on_change;

  // Clears `list`; with `with_mapper` the default device's name (or "Wave
  // Mapper") first; then each device's name (at most 32 characters) or
  // "WaveIn Device #n" / "WaveOut Device #n" when it cannot be read.
  void list_wave_devices(TStringList& list, bool input, bool with_mapper);
  const TStringList& input_devices() const { return m_inputs; }
  const TStringList& output_devices() const { return m_outputs; }
  bool has_audio_output() const { return !m_outputs.empty(); }

  // Capture consent (see the header comment).
  void set_call_consent(bool on) { m_consent = on; }
  bool call_consent() const { return m_consent.load(); }

  void start_wave_in();
  void stop_wave_in();
  void start_wave_out();
  void stop_wave_out();
  void start_microphone();
  void stop_microphone();
  // Closes wave-in and the receiver when active, sets the ports, opens the
  // receiver and (with consent) wave-in.
  void start_call_audio(std::uint16_t transmitter_port, std::uint16_t receiver_port);
  // Wave-out, wave-in, receiver, transmitter, in this order; clears the
  // consent.
  void stop_call_audio();

  // Makes the webcam converter on the first call when a capture device
  // exists; whether one exists.
  bool ensure_video_converter();
  void start_video_capture();
  void stop_video_capture();
  // The converter's events.
  void on_video_frame(TAVBitmap& bitmap);
  void send_snapshot();

  // Empty until asked; asked again while empty.
  std::string video_card_name();

  void set_video_view(TCallVideoView view);
  // The MJPEG stream's current bytes.
  ByteString mjpeg_bytes() const;
  std::string mjpeg_address() const;

  // The parts (null with id 0), for the call signalling and tests.
  TWavePipe* wave_in() { return m_wave_in.get(); }
  TWavePipe* wave_out() { return m_wave_out.get(); }
  TRtpReceiver* receiver() { return m_receiver.get(); }
  TRtpTransmitter* transmitter() { return m_transmitter.get(); }
  TAVConverter* video_converter() { return m_converter.get(); }
  std::uint32_t frame_counter() const { return m_frames.load(); }

 private:
  bool inert() const { return m_running_app_id == 0; }
  TMediaSurface& frame_bitmap();

  std::uint8_t m_running_app_id;
  TMmeSettings m_settings;
  TAudioBackend* m_audio = nullptr;
  std::string m_video_card;
  std::unique_ptr<TRtpReceiver> m_receiver;
  std::unique_ptr<TRtpTransmitter> m_transmitter;
  TStringList m_inputs;
  TStringList m_outputs;
  std::unique_ptr<TWavePipe> m_wave_in;
  std::unique_ptr<TWavePipe> m_wave_out;
  std::unique_ptr<TAVConverter> m_converter;
  bool m_converter_tried = false;
  TMemoryStream m_mjpeg;
  std::uint64_t m_mjpeg_handle = 0;
  std::atomic<std::uint32_t> m_frames{0};
  std::atomic<bool> m_consent{false};
  TNelvoAudio* m_sounds = nullptr;  // the kit's sound player, when this facade made it

  std::mutex m_frame_mutex;  // guards the frame bitmap and the view
  TCallVideoView m_view;
  TMemorySurface m_own_frame;
};

extern tmme* g_mme;

}  // namespace nelvo::media
