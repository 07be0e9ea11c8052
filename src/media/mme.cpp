#include "media/mme.h"

#include <algorithm>
#include <cstring>

#include "core/types.h"
#include "media/converter.h"
#include "media/rtp.h"
#include "media/snapshot.h"
#include "media/sounds.h"
#include "media/video_card.h"
#include "media/webcam.h"
#include "platform/registry.h"

namespace nelvo::media {

tmme* g_mme = nullptr;

// ---------------------------------------------------------------- settings

TMmeSettings TMmeSettings::FromSystemStore() {
  TMmeSettings s;
  auto store = platform::RegistryStore::open(platform::Hive::local_machine);
  if (!store) return s;
  const auto text = [&](std::u16string_view name, std::string& out) {
    auto v = store->value(u"Software\\Nelvo\\Media", name);
    if (v && *v && (*v)->kind == platform::ValueKind::string && !(*v)->text.empty()) out = wide_to_utf8((*v)->text);
  };
  text(u"STUNServer", s.stun_server);
  text(u"RTPEndpoint", s.rtp_endpoint);
  text(u"CaptureFormat", s.capture_format);
  text(u"CaptureDevice", s.capture_device);
  return s;
}

// ---------------------------------------------------------------- memory stream

std::int64_t TMemoryStream::Read(void* buffer, std::int64_t count) {
  std::lock_guard lock(m_mutex);
  const auto size = static_cast<std::int64_t>(m_bytes.size());
  if (count <= 0 || m_pos >= size) return 0;
  const std::int64_t n = std::min(count, size - m_pos);
  std::memcpy(buffer, m_bytes.data() + m_pos, static_cast<std::size_t>(n));
  m_pos += n;
  return n;
}

std::int64_t TMemoryStream::Write(const void* buffer, std::int64_t count) {
  std::lock_guard lock(m_mutex);
  if (count <= 0) return 0;
  const auto end = static_cast<std::size_t>(m_pos + count);
  if (m_bytes.size() < end) m_bytes.resize(end);
  std::memcpy(m_bytes.data() + m_pos, buffer, static_cast<std::size_t>(count));
  m_pos += count;
  return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, int origin) {
  std::lock_guard lock(m_mutex);
  const std::int64_t base = origin == 0 ? 0 : origin == 1 ? m_pos : static_cast<std::int64_t>(m_bytes.size());
  if (origin < 0 || origin > 2 || base + offset < 0) return -1;
  m_pos = base + offset;
  return m_pos;
}

std::int64_t TMemoryStream::Size() {
  std::lock_guard lock(m_mutex);
  return static_cast<std::int64_t>(m_bytes.size());
}

void TMemoryStream::Clear() {
  std::lock_guard lock(m_mutex);
  m_bytes.clear();
  m_pos = 0;
}

ByteString TMemoryStream::Bytes() const {
  std::lock_guard lock(m_mutex);
  return m_bytes;
}

// ---------------------------------------------------------------- facade

tmme::tmme(std::uint8_t running_app_id, TMmeSettings settings, TAudioBackend* audio)
    : m_running_app_id(running_app_id), m_settings(std::move(settings)) {
  if (inert()) return;
  m_audio = audio != nullptr ? audio : &SdlAudioBackend();
  if (UISounds == nullptr) {
    m_sounds = new TNelvoAudio(running_app_id, [this] { return has_audio_output(); });
    UISounds = m_sounds;
  }

  m_transmitter = std::make_unique<TRtpTransmitter>();
  m_transmitter->isFormatProvider = false;
  m_transmitter->SetURI(m_settings.rtp_endpoint);
  m_transmitter->rtcpTimeoutReports = 6;
  m_transmitter->doEncode = true;
  m_transmitter->mpegTS_PID = 0;

  m_wave_out = std::make_unique<TWavePipe>(false, *m_audio);
  m_wave_out->isFormatProvider = true;
  m_wave_out->pcm_numChannels = 1;
  m_wave_out->pcm_samplesPerSec = 8000;

  m_wave_in = std::make_unique<TWavePipe>(true, *m_audio);
  m_wave_in->isFormatProvider = true;
  m_wave_in->pcm_numChannels = 1;
  m_wave_in->pcm_samplesPerSec = 8000;
  TRtpTransmitter* tx = m_transmitter.get();
  m_wave_in->consumer = [tx](std::span<const std::int16_t> pcm) { tx->WritePcm(pcm); };

  m_receiver = std::make_unique<TRtpReceiver>();
  m_receiver->isFormatProvider = true;
  TWavePipe* out = m_wave_out.get();
  m_receiver->consumer = [out](std::span<const std::int16_t> pcm) { out->Write(pcm); };
  m_receiver->localAddress = "0.0.0.0";
  m_receiver->customPayloadAware = true;
  m_receiver->mpegTS_PID = 0;
  m_receiver->STUNserver = m_settings.stun_server;
  m_receiver->reconnectIfNoData = true;
  m_receiver->rtcpTimeoutReports = 6;
  m_receiver->SetURI(m_settings.rtp_endpoint);

  m_mjpeg_handle = RegisterMediaStream(&m_mjpeg);
  list_wave_devices(m_inputs, true, false);
  list_wave_devices(m_outputs, false, false);
}

tmme::~tmme() {
  if (m_converter) {
    m_converter->Stop();
    m_converter->WaitFor();
    m_converter.reset();
  }
  if (m_mjpeg_handle != 0) UnregisterMediaStream(m_mjpeg_handle);
  m_receiver.reset();
  m_transmitter.reset();
  m_wave_out.reset();
  m_wave_in.reset();
  if (m_sounds != nullptr) {
    m_sounds->Stop();
    if (UISounds == m_sounds) UISounds = nullptr;
    delete m_sounds;
  }
}

void tmme::list_wave_devices(TStringList& list, bool input, bool with_mapper) {
  list.clear();
  if (m_audio == nullptr) return;
  if (with_mapper) {
    auto name = m_audio->DeviceName(input, -1);
    list.push_back(name ? name->substr(0, 32) : std::string("Wave Mapper"));
  }
  const int count = m_audio->DeviceCount(input);
  for (int i = 0; i < count; ++i) {
    auto name = m_audio->DeviceName(input, i);
    list.push_back(name ? name->substr(0, 32)
                        : std::string(input ? "WaveIn" : "WaveOut") + " Device #" + std::to_string(i));
  }
}

void tmme::start_wave_in() {
  if (m_wave_in && m_consent.load()) m_wave_in->set_active(true);
}
void tmme::stop_wave_in() {
  if (m_wave_in) m_wave_in->set_active(false);
}
void tmme::start_wave_out() {
  if (m_wave_out) m_wave_out->set_active(true);
}
void tmme::stop_wave_out() {
  if (m_wave_out) m_wave_out->set_active(false);
}

void tmme::start_microphone() {
  if (!m_wave_in || !m_consent.load()) return;
  if (!m_wave_in->active()) m_wave_in->set_active(true);
  m_wave_in->enableDataProcessing = true;
}

void tmme::stop_microphone() {
  if (!m_wave_in) return;
  if (m_wave_in->active()) m_wave_in->set_active(false);
  m_wave_in->enableDataProcessing = false;
}

void tmme::start_call_audio(std::uint16_t transmitter_port, std::uint16_t receiver_port) {
  if (inert()) return;
  if (m_wave_in->active()) m_wave_in->set_active(false);
  if (m_receiver->active()) m_receiver->close(3000);
  m_transmitter->SetPort(transmitter_port);
  m_receiver->SetPort(receiver_port);
  if (m_consent.load()) m_wave_in->set_active(true);
  m_receiver->set_active(true);
}

void tmme::stop_call_audio() {
  if (inert()) return;
  m_wave_out->set_active(false);
  m_wave_in->set_active(false);
  m_receiver->set_active(false);
  m_transmitter->set_active(false);
  m_consent = false;
}

bool tmme::ensure_video_converter() {
  if (!m_converter_tried) {
    m_converter_tried = true;
    const bool device = !m_settings.capture_device.empty() || !FirstV4l2CaptureDevice().empty();
    if (!inert() && device) {
      m_converter = std::make_unique<TAVConverter>();
      // Events on the conversion thread: stop_video_capture waits for the
      // run on the main thread, so nothing may wait for the main thread.
      m_converter->ConvertOptions().Synchronous = true;
      m_converter->OnVideoBuffer = [this](TAVConverter*, TAVBitmap& bitmap, double, bool&) { on_video_frame(bitmap); };
      m_converter->OnProgress = [this](TAVConverter*) { send_snapshot(); };
    }
  }
  return m_converter != nullptr;
}

void tmme::start_video_capture() {
  if (!m_consent.load() || !ensure_video_converter()) return;
  if (m_converter->State() == TAVConvertState::csRunning) return;
  m_mjpeg.Clear();
  // One output and one key-frame entry, however often capture restarts.
  m_converter->OutputFiles = {mjpeg_address()};
  const std::string device =
      m_settings.capture_device.empty() ? FirstV4l2CaptureDevice() : m_settings.capture_device;
  m_converter->InputFiles = {device};
  auto& o = m_converter->ConvertOptions();
  o.InputOptions.clear();
  o.InputFormats = {m_settings.capture_format};
  o.VideoOptions().ForceKeyFrames = {"2"};
  o.VideoOptions().ForceFPS = true;
  // Cameras and FFmpeg's filters give limited-range YUV, which FFmpeg's
  // MJPEG encoder takes only when told that the result need not be strict.
  o.SetAdvancedOption("strict", "-1");
  m_converter->Convert();
  if (on_change) on_change(this);
}

void tmme::stop_video_capture() {
  if (!m_converter || m_converter->State() != TAVConvertState::csRunning) return;
  m_converter->Stop();
  m_converter->WaitFor();
  m_mjpeg.Clear();
  if (on_change) on_change(this);
}

TMediaSurface& tmme::frame_bitmap() { return m_view.frame_bitmap != nullptr ? *m_view.frame_bitmap : m_own_frame; }

void tmme::on_video_frame(TAVBitmap& bitmap) {
  const std::uint32_t n = m_frames.load();
  if ((n & 1) != 0) {
    m_mjpeg.Clear();
    std::lock_guard lock(m_frame_mutex);
    TMediaSurface& frame = frame_bitmap();
    bitmap.CopyDataToBitmap(frame);
    MirrorSurface(frame);
    if (m_view.self_view_has_avatar && m_view.set_self_view_picture && !m_view.self_view_has_avatar())
      m_view.set_self_view_picture(frame);
    MirrorSurface(frame);
  }
  m_frames = n <= 128 ? n + 1 : 0;
}

void tmme::send_snapshot() {
  if (!m_transmitter) return;
  std::string jpeg;
  {
    std::lock_guard lock(m_frame_mutex);
    TMediaSurface& frame = frame_bitmap();
    if (!ResizeSurface(frame, kSnapshotWidth, kSnapshotHeight)) return;
    jpeg = EncodeJpeg(frame);
  }
  if (jpeg.empty()) return;
  for (const std::string& packet : SnapshotPackets(jpeg)) m_transmitter->SendCustom(packet);
}

std::string tmme::video_card_name() {
  if (m_video_card.empty()) m_video_card = QueryVideoCardName(m_settings.sysfs_root, m_settings.pci_ids);
  return m_video_card;
}

void tmme::set_video_view(TCallVideoView view) {
  std::lock_guard lock(m_frame_mutex);
  m_view = std::move(view);
}

ByteString tmme::mjpeg_bytes() const { return m_mjpeg.Bytes(); }

std::string tmme::mjpeg_address() const { return MediaStreamAddress(m_mjpeg_handle, ".mjpeg"); }

}  // namespace nelvo::media
