// TAVPlayer: the media player of the suite and of the UI kit's sounds. It
// plays one source at a time (a file, a network URL, or a program stream
// named "stream:<handle><ext>") through FFmpeg, and its sound through
// SDL2_mixer on a mixer channel of its own, so several players sound at once.
//
// States (derived from the threads and flags below, not kept in a field):
//
//   closed --OpenMovie--> opening --> playing <--Play/Pause--> paused
//      ^                  (open thread     |                     |
//      |                   when not        +--> finished (end of source
//      |                   blocking)            taken; streams stay open)
//      +----------- CloseMovie, OpenMovie, the destructor -------+
//   closed:   no read, video or open thread; no format context.
//   opening:  the open sequence runs (on the open thread when not blocking);
//             GetPlaying() is false until the read thread exists.
//   playing:  the read thread (or the video thread) exists, m_paused clear.
//   paused:   m_paused set; StepForward runs until one unit was presented.
//   finished: m_finished set by the decoder that took the end marker, until
//             the 50 ms state timer reports it (OnPlaybackFinished) and
//             clears it.
//
// Threads: the read thread demultiplexes into the packet queues; the mixer's
// audio thread pulls the audio decoding step (never blocking: an empty queue
// plays silence); a non-blocking open runs on an open thread. Events run on
// the main thread (OnStart, OnConnectionError, OnPlaybackFinished through
// the 50 ms state timer of the core clock); OnLog runs on the thread that
// logged, OnAudioBuffer on the mixer's thread.
//
// Locks (outermost first; a thread holding one takes only those below it):
//  1. m_refresh_mutex: held by each refresh step (refresh thread) and by a
//     video stream switch (read thread), so a switch never frees what a
//     refresh presents. The refresh step may wait for the main thread
//     (Synchronize), so the main thread never takes it.
//  2. m_pictq_mutex (the picture ring: m_pictq, its indexes and size) and
//     m_subpq_mutex (the subpicture ring); each with its condition. Neither
//     is taken while the other is held.
//  3. m_bitmap_lock: the registered surfaces and the cover picture; taken
//     on the main thread by the setters and by each copy into the surfaces.
//  4. The mixer lock (process-wide, recursive): held by the mixer's effect
//     around AudioCallback, and by SetVolume and SetAudioFilters for the
//     audio filter graph and its text. SDL_mixer's own calls are never made
//     under it: they lock the audio device, which the effect holds first.
//  5. The interrupt lock (process-wide): FFmpeg's interrupt callback reads
//     m_abort under it.
//  6. m_wakeup_lock and m_idle_lock: only to wait on and signal their
//     conditions (the read wake-up; the short idles that a close wakes).
//  The packet queues carry their own locks (packet_queue.h) and are leaves.
//  Flags shared with the threads (m_abort, m_paused, the step marks,
//  m_finished, m_seek_req, m_eof, the changed flags, m_width/m_height) are
//  atomics; a request's values (seek target, new stream position, switch
//  position) are written before its atomic flag is set and read after the
//  flag was seen. The clocks are plain doubles read across threads as the
//  player's timing allows (a stale reading only delays one step).
//
// Invariants:
//  1. A close waits for every thread it started before it frees what they
//     use: the read thread, then the refresh thread, then the open thread;
//     the decoders stop with their queues' abort.
//  2. After CloseMovie the mixer never calls this player's effect again.
//  3. At most four pictures and sixteen subpictures wait; a writer blocks on
//     the ring's condition until there is room or its queue is aborted.
//  4. Serials: a picture or subpicture whose serial differs from its
//     queue's current serial belongs to a flushed stretch and is dropped; a
//     clock whose serial differs from its queue's reads as unknown (NaN).
//
// The mixer device opens with the first audio stream of the process and is
// closed only by the unit's end (avplayer_unit_finalize): destroying one
// player never cuts another player's sound.
//
// Pictures: the video thread decodes and filters (cropped to multiples of
// 16, 32-bit BGRA) into a four-entry picture queue; the refresh thread
// presents each at its time into the registered surfaces, on the main
// thread (Synchronize). Subtitles are decoded on a thread of their own and
// bitmap subtitles are blended into the pictures.
//
// Time: every clock and the frame timer read the core clock. The threads'
// short idles (10 ms while paused or full, 5 ms between refreshes) wait on
// a condition that the close wakes, so a close never waits for a sleep.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/avlib.h"
#include "media/keep_awake.h"
#include "media/inputs.h"
#include "media/packet_queue.h"

struct AVFilterGraph;
struct AVFilterContext;
struct SwrContext;
struct Mix_Chunk;

namespace nelvo::core {
class Thread;
class Timer;
}

namespace nelvo::media {

enum class TAVSeekMode { smKeyFrame, smAnyFrame };
enum class TAVSeekPositionMode { spDefault, spForwardRequest, spBackwardRequest };
enum class TAVClock { clAudio, clVideo, clExternal };

struct TClock {
  double pts = 0;
  double pts_drift = 0;
  double last_updated = 0;
  double speed = 1;
  int serial = -1;
  bool paused = false;
  const std::int32_t* queue_serial = nullptr;
};

struct TVideoPicture {
  double pts = NAN;
  double duration = 0;
  std::int64_t pos = -1;
  AVFrame* bmp = nullptr;
  int width = 0;
  int height = 0;
  int serial = 0;
  AVPixelFormat pix_fmt = AV_PIX_FMT_NONE;
  AVRational sar{0, 1};
};

struct TSubPicture {
  double pts = 0;
  AVSubtitle sub{};
  int serial = 0;
  bool used = false;
};

struct TAudioParams {
  int freq = 0;
  int channels = 0;
  AVChannelLayout channel_layout{};
  AVSampleFormat fmt = AV_SAMPLE_FMT_NONE;
  int frame_size = 0;
  int bytes_per_sec = 0;
};

class TAVStreamProperties {
 public:
  explicit TAVStreamProperties(AVStream* stream);
  std::vector<std::string> Metas;
  const std::string& CodecName() const { return m_codec_name; }

 private:
  std::string m_codec_name;
};

class TAVPlayer : public IAVLogger {
 public:
  explicit TAVPlayer(void* owner = nullptr);
  TAVPlayer(const TAVPlayer&) = delete;
  TAVPlayer& operator=(const TAVPlayer&) = delete;
  ~TAVPlayer() override;

  // Published properties.
  std::string InputFormat;
  int ThreadCount = 1;
  bool FrameDrop = true;
  bool HardwareAccelerated = false;
  TAVLogLevel LogLevel = TAVLogLevel::llWarning;
  TAVClock ClockType = TAVClock::clAudio;
  bool DisableVideo = false;
  bool DisableAudio = false;
  bool DisableSubtitle = false;
  std::string AudioDriver;
  std::vector<std::string> Options;  // name=value lines
  std::int64_t StartTime = AV_NOPTS_VALUE;
  std::int64_t EndTime = AV_NOPTS_VALUE;
  TAVSeekMode SeekMode = TAVSeekMode::smKeyFrame;
  TAVSeekPositionMode SeekPositionMode = TAVSeekPositionMode::spDefault;

  std::function<void(TAVPlayer*)> OnPlaybackFinished;
  std::function<void(TAVPlayer*, std::int32_t level, const std::string& log)> OnLog;
  std::function<void(TAVPlayer*, const std::string& error)> OnConnectionError;
  std::function<void(TAVPlayer*, void* buf, std::int32_t size)> OnAudioBuffer;
  std::function<void(TAVPlayer*)> OnStart;
  std::function<void(TAVPlayer*)> OnVideoDisplay;

  // Surfaces that receive the pictures (not owned). Registering while a
  // video size is known gives the surface that size.
  void RegisterBitmap(TMediaSurface* bitmap);
  void UnregisterBitmap(TMediaSurface* bitmap);
  int VideoWidth() const;
  int VideoHeight() const;
  double VideoFrameRate() const;
  const std::string& VideoFilters() const { return m_video_filters; }
  void SetVideoFilters(const std::string& text);
  double FPS() const { return m_fps; }

  // Closes what is open, then opens `movie`; playback starts unless `paused`
  // (then the first unit is presented and the player stays paused). A
  // blocking open that fails throws "Failed to open the file:..."; a
  // non-blocking one reports through OnConnectionError.
  void OpenMovie(const std::string& movie, bool paused, bool block);
  void CloseMovie();
  void Play();
  void Pause();
  void StepForward();

  bool GetPlaying() const;
  bool Paused() const { return m_paused; }
  double GetPosition();
  void SetPosition(double seconds);
  double Volume() const { return m_volume; }
  void SetVolume(double volume);
  const std::string& AudioFilters() const { return m_audio_filters; }
  void SetAudioFilters(const std::string& text);
  bool FilterChanged() const { return m_audio_filter_changed || m_video_filter_changed; }
  double Duration = 0;
  bool Infinite() const { return m_infinite; }
  int VideoStreamCount() const { return static_cast<int>(m_video_props.size()); }
  int AudioStreamCount() const { return static_cast<int>(m_audio_props.size()); }
  int SubtitleStreamCount() const { return static_cast<int>(m_subtitle_props.size()); }
  // Position in that kind's stream list (-1 = none). Setting a different
  // value switches the stream on the read thread (video and audio resume at
  // the current position).
  int AudioStreamIndex() const { return m_audio_pos; }
  int VideoStreamIndex() const { return m_video_pos; }
  int SubtitleStreamIndex() const { return m_subtitle_pos; }
  void SetAudioStreamIndex(int index);
  void SetVideoStreamIndex(int index);
  void SetSubtitleStreamIndex(int index);
  const std::vector<std::unique_ptr<TAVStreamProperties>>& VideoStreamProperties() const { return m_video_props; }
  const std::vector<std::unique_ptr<TAVStreamProperties>>& AudioStreamProperties() const { return m_audio_props; }
  const std::vector<std::unique_ptr<TAVStreamProperties>>& SubtitleStreamProperties() const { return m_subtitle_props; }
  // The picture shown while a source without video plays (BGRA, rows
  // without padding); the player keeps a copy.
  void SetCoverImage(int width, int height, const ByteString& pixels);
  // The stream's ICY metadata (FFmpeg's own I/O only); empty without.
  std::string GetShoutcastMeta();
  std::string GetShoutcastMetaHeader();
  const std::vector<std::string>& Metadatas() const { return m_metadatas; }
  const std::string& LastErrorMessage() const { return m_last_error; }
  // A logind inhibitor is held (renewed by the 30 s timer while playing).
  bool KeepingAwake() const { return m_keep_awake.Held(); }
  // The mixer channel of the open audio stream, -1 without one.
  int MixerChannel() const { return m_channel; }
  // The audio packet queue while a source is open (read-only use).
  const TAVPacketQueue* AudioQueue() const { return m_audioq.get(); }
  // A Position change waits for the read thread.
  bool SeekPending() const { return m_seek_req; }
  // The read thread has reached the end of the input.
  bool InputEnded() const { return m_eof; }

  // The end of the source was taken from a queue.
  virtual void MarkPlaybackFinished();

  // IAVLogger.
  void Log(std::int32_t level, const std::string& text) override;
  std::int32_t GetLogLevel() override { return LogLevelToAV(LogLevel); }

  // The mixer effect and audio callback (the mixer's thread).
  void AudioCallback(std::uint8_t* block, int length);
  // Bytes of 44100 Hz stereo s16 audio now in the audio buffer, or -1.
  int DecodeAudioFrame();

 private:
  friend class TAVReadThread;
  friend class TAVOpenThread;
  friend class TAVVideoThread;
  friend class TAVRefreshThread;
  friend class TAVSubtitleThread;

  // Video (player_video.cpp).
  bool open_video_component(int stream_index);
  void close_video_component();
  bool open_subtitle_component(int stream_index);
  void close_subtitle_component();
  void video_loop();
  void subtitle_loop();
  void refresh_loop();
  int get_video_frame(AVFrame* frame);
  bool queue_picture(AVFrame* src, double pts, double duration, std::int64_t pos, int serial);
  void configure_video_filters(AVFrame* frame);
  void video_refresh();
  void check_external_clock_speed();
  void present(TVideoPicture& vp);
  void show_picture(TVideoPicture& vp);
  void blend_subtitle(TVideoPicture& vp);
  void picture_next();
  double vp_duration(const TVideoPicture& a, const TVideoPicture& b) const;
  double compute_target_delay(double delay);
  void resize_bitmaps(int w, int h, bool clear);
  int display_width() const;
  void idle(int ms);
  void update_step(bool from_video);
  // Hands one packet to a decoder. A null packet (no data, size 0) starts
  // the drain, once; a real packet after a drain flushes the decoder first,
  // and a refused one is logged as a `kind` decode error. False when nothing
  // was sent (a null packet while draining already).
  bool send_packet(AVCodecContext* ctx, const AVPacket* pkt, bool& draining, const char* kind);
  // What take_packet found: the queue stopped, nothing to decode (the end
  // mark, which reports the playback finished, or a packet of an earlier
  // serial, freed), the flush mark, or a packet to decode.
  enum class PacketTake { stopped, skipped, flush, packet };
  // The next packet of the audio or video queue; `pkt_serial` takes the
  // serial of a flush mark or of a packet of the queue's present serial.
  PacketTake take_packet(TAVPacketQueue& queue, bool block, AVPacket*& pkt, int& pkt_serial);
  void switch_streams();
  void show_cover();

  void open_sequence();
  bool stream_open();
  void apply_options();
  // Sets up a decoder context made from `st`'s parameters as the player
  // decodes (its thread count, bug workarounds, full resolution) and opens
  // it with the player's codec options. False when the codec does not open;
  // an option no codec takes throws Failure.
  bool open_decoder(AVCodecContext* ctx, const AVCodec* codec, const AVStream* st);
  bool open_audio_component(int stream_index);
  void close_audio_component();
  void open_mixer_channel();
  void close_mixer_channel();
  void configure_audio_filters(bool force_output);
  void configure_filter_graph(AVFilterGraph* graph, const std::string& text, AVFilterContext* source,
                              AVFilterContext* sink);
  int synchronize_audio(int nb_samples);
  void read_loop();
  void signal_end();
  void toggle_pause();
  void request_seek(std::int64_t pos, std::int64_t rel);
  void wait_read_wakeup();
  void fill_metadatas();
  void on_state_timer();
  static int interrupt_check(void* player);

  // Clocks (seconds of the core clock).
  static double now_seconds();
  static double get_clock(const TClock& c);
  static void set_clock_at(TClock& c, double pts, int serial, double time);
  static void set_clock(TClock& c, double pts, int serial);
  static void init_clock(TClock& c, const std::int32_t* queue_serial);
  static void sync_clock_to_slave(TClock& c, const TClock& slave);
  TAVClock master_type() const;
  double master_clock() const;

  // Open state.
  std::string m_movie;
  bool m_initial_pause = false;
  std::atomic<bool> m_block_open{true};
  AVFormatContext* m_ic = nullptr;
  TOwnInput m_own;
  TAirRecord* m_air = nullptr;
  AVDictionary* m_format_opts = nullptr;
  AVDictionary* m_codec_opts = nullptr;
  void* m_codec_objects[7] = {};
  double m_max_frame_duration = 3600.0;
  bool m_realtime = false;
  bool m_infinite = false;
  std::int64_t m_play_start = 0;  // microseconds
  std::int64_t m_play_end = AV_NOPTS_VALUE;

  std::vector<int> m_video_index, m_audio_index, m_subtitle_index;
  std::vector<std::unique_ptr<TAVStreamProperties>> m_video_props, m_audio_props, m_subtitle_props;
  int m_video_pos = -1, m_audio_pos = -1, m_subtitle_pos = -1;
  int m_audio_stream = -1;  // container index of the open audio stream
  AVStream* m_audio_st = nullptr;
  AVCodecContext* m_audio_ctx = nullptr;
  std::vector<std::string> m_metadatas;

  // Video state.
  int m_video_stream = -1;
  AVStream* m_video_st = nullptr;
  AVCodecContext* m_video_ctx = nullptr;
  std::unique_ptr<TAVPacketQueue> m_videoq;
  std::unique_ptr<core::Thread> m_video_thread;
  std::unique_ptr<core::Thread> m_refresh_thread;
  TVideoPicture m_pictq[4];
  int m_pictq_rindex = 0, m_pictq_windex = 0, m_pictq_size = 0, m_pictq_rindex_shown = 0;
  std::mutex m_pictq_mutex;
  std::condition_variable m_pictq_cond;
  AVFilterGraph* m_vgraph = nullptr;
  AVFilterContext* m_in_video_filter = nullptr;
  AVFilterContext* m_out_video_filter = nullptr;
  std::string m_video_filters;
  std::atomic<bool> m_video_filter_changed{false};
  double m_frame_timer = 0;
  double m_frame_last_filter_delay = 0;
  int m_video_pkt_serial = -1;
  bool m_video_draining = false;
  bool m_video_pending = false;
  int m_video_finished_serial = -1;
  std::atomic<bool> m_force_refresh{false};
  std::atomic<bool> m_attachments_req{false};
  AVPixelFormat m_decoder_pix_fmt = AV_PIX_FMT_NONE;
  std::atomic<int> m_width{0}, m_height{0};
  std::vector<TMediaSurface*> m_bitmaps;
  std::mutex m_bitmap_lock;
  int m_frame_count = 0;
  double m_fps_start = 0;
  double m_fps = 0;
  int m_last_packet_kind = -1;  // AVMEDIA_TYPE_* of the last queued packet
  std::mutex m_idle_lock;
  std::condition_variable m_idle_cond;

  // Stream switches asked for by the index setters.
  std::atomic<bool> m_video_changed{false}, m_audio_changed{false}, m_subtitle_changed{false};
  int m_video_pos_new = -1, m_audio_pos_new = -1, m_subtitle_pos_new = -1;
  double m_switch_position = 0;
  std::mutex m_refresh_mutex;  // held by each refresh; a video switch waits for it
  int m_cover_w = 0, m_cover_h = 0;
  ByteString m_cover;

  // Subtitle state.
  int m_subtitle_stream = -1;
  AVStream* m_subtitle_st = nullptr;
  AVCodecContext* m_subtitle_ctx = nullptr;
  std::unique_ptr<TAVPacketQueue> m_subtitleq;
  std::unique_ptr<core::Thread> m_subtitle_thread;
  TSubPicture m_subpq[16];
  int m_subpq_rindex = 0, m_subpq_windex = 0, m_subpq_size = 0;
  std::mutex m_subpq_mutex;
  std::condition_variable m_subpq_cond;

  AVPacket* m_flush_pkt = nullptr;
  AVPacket* m_eof_pkt = nullptr;
  std::unique_ptr<TAVPacketQueue> m_audioq;
  std::mutex m_wakeup_lock;
  std::condition_variable m_continue_read;

  std::unique_ptr<core::Thread> m_read_thread;
  std::unique_ptr<core::Thread> m_open_thread;
  std::unique_ptr<core::Timer> m_state_timer;
  std::unique_ptr<core::Timer> m_awake_timer;
  TKeepAwake m_keep_awake;

  // Flags shared with the threads.
  std::atomic<bool> m_abort{false};
  std::atomic<bool> m_paused{false};
  bool m_last_paused = false;
  int m_read_pause_return = 0;
  // A single step's marks: set by StepForward, dropped by the path that
  // presented its picture (video) or played its packet (audio).
  enum class StepMark : std::uint8_t { none = 0, audio = 1, video = 2 };
  std::atomic<StepMark> m_step_video{StepMark::none};
  std::atomic<StepMark> m_step_audio{StepMark::none};
  std::atomic<bool> m_finished{false};
  std::atomic<bool> m_seek_req{false};
  std::int64_t m_seek_pos = 0;
  std::int64_t m_seek_rel = 0;
  std::atomic<bool> m_eof{false};
  std::string m_last_error;

  TClock m_audclk, m_vidclk, m_extclk;
  std::int32_t m_extclk_serial = 0;

  // Audio state (the mixer's thread once the channel plays).
  AVPacket* m_pkt = nullptr;
  bool m_pkt_pending = false;  // the decoder may still give frames of sent packets
  bool m_draining = false;
  int m_pkt_serial = -1;
  AVFrame* m_frame = nullptr;
  AVFrame* m_filtered = nullptr;
  bool m_frames_pending = false;
  std::int64_t m_next_pts = AV_NOPTS_VALUE;
  AVRational m_next_pts_tb{1, 1};
  SwrContext* m_swr = nullptr;
  std::uint8_t* m_audio_buf1 = nullptr;
  unsigned m_audio_buf1_size = 0;
  std::uint8_t* m_audio_buf = nullptr;
  int m_audio_buf_size = 0;
  int m_audio_buf_index = 0;
  bool m_buf_is_silence = true;
  double m_audio_clock = NAN;
  int m_audio_clock_serial = -1;
  int m_audio_finished_serial = -1;
  double m_diff_cum = 0, m_diff_avg_coef = 0, m_diff_threshold = 0;
  int m_diff_avg_count = 0;
  TAudioParams m_audio_src, m_audio_tgt, m_audio_filter_src;
  AVFilterGraph* m_agraph = nullptr;
  AVFilterContext* m_in_audio_filter = nullptr;
  AVFilterContext* m_out_audio_filter = nullptr;
  AVFilterContext* m_volume_filter = nullptr;
  std::string m_audio_filters;
  std::atomic<bool> m_audio_filter_changed{false};
  double m_volume = 1.0;
  std::int64_t m_callback_time = 0;
  int m_hw_buf_size = 8192;
  std::uint8_t m_silence[512] = {};
  std::uint8_t m_silent_chunk_buf[512] = {};
  Mix_Chunk* m_chunk = nullptr;
  int m_channel = -1;
};

// The records the units' initializations fill (kept for the unit steps).
struct TMediaRecord {
  std::string name;
  int flags = 0;
  int priv_data_size = 0;
  bool is_protocol = false;
};
void add_media_record(const TMediaRecord& record);
std::vector<TMediaRecord> media_records();
void clear_media_records();

// The loader: the FFmpeg binding and the audio output.
void load_media_libraries();
bool media_libraries_loaded();
void unload_media_libraries();

// AVPlayer's start installs the kit's sound player. Unit ends: AVPlayer's
// removes it, closes the mixer device and quits SDL when a player
// opened it, then unloads; the others only unload.
void avplayer_unit_initialize();
void avplayer_unit_finalize();
void avlib_unit_finalize();
void avconverter_unit_finalize();
// How many mixer channels were opened since the process started (or since
// the last avplayer_unit_finalize).
int mixer_open_count();

}  // namespace nelvo::media
