/*
 * Plays a movie with several threads: the read loop fills one packet queue per stream kind,
 * decoders empty them, and SDL's mixer pulls sound through AudioCallback. OpenMovie runs
 * open_sequence on the caller's thread or on an open thread, and stream_open builds the queues,
 * components and clocks before it starts the refresh and read threads. A seek flushes the queues
 * and raises their serials, which marks older packets and clock values as stale. CloseMovie joins
 * the threads before it frees what they use. The mixer device, the record list and two mutexes are
 * shared by all players.
 */
#include "media/player.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_mixer.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/thread.h"
#include "core/timer.h"
#include "media/kit_sound.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
}

namespace nelvo::media {

namespace {

// Bound on the sizes of the three queues added together, 15728640 bytes including the per-packet
// overhead. Above it the read loop waits, even if one stream is short of packets.
constexpr int kMaxQueueSize = 15 * 1024 * 1024;
// A stream counts as well fed once more than this many packets wait in its queue; when that holds
// for each open stream, the read loop pauses.
constexpr int kMinFrames = 100;
// In seconds. Clocks this far apart are taken as unrelated: sync_clock_to_slave jumps to the other
// clock, and synchronize_audio stops correcting and starts its average afresh.
constexpr double kNoSyncThreshold = 10.0;
// Differences that synchronize_audio gathers before it acts on their average; the decay factor in
// open_audio_component is derived from the same count.
constexpr int kAudioDiffAvgNb = 20;
constexpr int kSampleCorrectionPercentMax = 10;
constexpr int kOutRate = 44100;

// Guards the mixer's callbacks against the players' changes (process-local:
// it guards only this process's state).
std::recursive_mutex& mixer_mutex() {
  // An OnAudioBuffer handler runs while mixer_effect holds this mutex; being recursive, it lets
  // that handler call SetVolume or SetAudioFilters without blocking itself.
  static std::recursive_mutex m;
  return m;
}
// The interrupt lock shared by all players.
std::mutex& interrupt_lock() {
  static std::mutex m;
  return m;
}

std::mutex g_records_lock;
std::vector<TMediaRecord> g_records;
// Counts channel openings since the device was opened, not the players now playing:
// close_mixer_channel does not lower it. The device therefore stays open between movies until
// avplayer_unit_finalize closes it.
int g_mixer_open_count = 0;  // main thread only

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The channel plays a looping silent chunk, and this effect overwrites all of its samples with the
// player's sound. `udata` is the bare player pointer, so the effect must be unregistered before
// the player goes.
void mixer_effect(int /*chan*/, void* stream, int len, void* udata) {
  std::lock_guard lock(mixer_mutex());
  static_cast<TAVPlayer*>(udata)->AudioCallback(static_cast<std::uint8_t*>(stream), len);
}
void mixer_effect_done(int /*chan*/, void* /*udata*/) {}

}  // namespace

// read_loop watches m_abort, not the thread's own terminate flag. Whoever destroys this thread has
// to set m_abort first, as CloseMovie does, or the join in the destructor does not end.
class TAVReadThread final : public core::Thread {
 public:
  explicit TAVReadThread(TAVPlayer* p) : m_player(p) {}
  // Joined here and not left to the base: Execute is virtual and uses m_player, so the thread has
  // to end while this part of the object still exists.
  ~TAVReadThread() override {
    Terminate();
    WaitFor();
  }

 protected:
  void Execute() override {
    ScopedAVLogger logger(m_player);
    m_player->read_loop();
  }

 private:
  TAVPlayer* m_player;
};

std::unique_ptr<core::Thread> make_refresh_thread(TAVPlayer* p);

class TAVOpenThread final : public core::Thread {
 public:
  explicit TAVOpenThread(TAVPlayer* p) : m_player(p) {}
  ~TAVOpenThread() override {
    Terminate();
    WaitFor();
  }

 protected:
  // open_sequence throws an open failure onwards only when m_block_open is set. OpenMovie starts
  // this thread with it clear, so a failure here ends in OnConnectionError instead.
  void Execute() override { m_player->open_sequence(); }

 private:
  TAVPlayer* m_player;
};

// Without a decoder for the stream's codec the object stays empty: neither the codec's name nor
// the metadata is filled in.
TAVStreamProperties::TAVStreamProperties(AVStream* stream) {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) return;
  m_codec_name = codec->name;
  const AVDictionaryEntry* e = nullptr;
  // An empty key with AV_DICT_IGNORE_SUFFIX matches each entry in turn, and handing the last entry
  // back moves to the next one.
  while ((e = av_dict_get(stream->metadata, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr)
    Metas.push_back(fmt::format("{}={}", e->key, e->value));
}

// ---------------------------------------------------------------- component

TAVPlayer::TAVPlayer(void* /*owner*/) {
  load_media_libraries();
  // The markers are recognised by address, so both must outlive every queue made with them. The
  // destructor frees them only after CloseMovie has dropped the queues.
  m_flush_pkt = av_packet_alloc();
  m_eof_pkt = av_packet_alloc();
  if (m_flush_pkt == nullptr || m_eof_pkt == nullptr) throw std::bad_alloc();
  // Carries the end of playback from the thread that noticed it to OnPlaybackFinished.
  // open_sequence enables the timer after a successful open, and CloseMovie disables it.
  m_state_timer = std::make_unique<core::Timer>(50, [this] { on_state_timer(); });
  // While playing, the machine stays awake; the inhibitor goes with the close.
  m_awake_timer = std::make_unique<core::Timer>(30000, [this] {
    if (GetPlaying()) m_keep_awake.Hold();
    else m_keep_awake.Release();
  });
  m_awake_timer->set_enabled(true);
}

// The awake timer goes first, so it cannot take its hold again after CloseMovie has released it.
// The state timer stays until CloseMovie has disabled it. The frames, buffers and marker packets
// are freed last, when no thread, mixer callback or queue uses them.
TAVPlayer::~TAVPlayer() {
  m_awake_timer.reset();
  CloseMovie();
  m_state_timer.reset();
  av_frame_free(&m_frame);
  av_frame_free(&m_filtered);
  av_freep(&m_audio_buf1);
  av_dict_free(&m_codec_opts);
  av_dict_free(&m_format_opts);
  av_packet_free(&m_flush_pkt);
  av_packet_free(&m_eof_pkt);
  av_channel_layout_uninit(&m_audio_src.channel_layout);
  av_channel_layout_uninit(&m_audio_tgt.channel_layout);
  av_channel_layout_uninit(&m_audio_filter_src.channel_layout);
}

// Tells whether a movie is loaded and running its threads, not whether it moves: pausing it or
// reaching its end leaves this true until CloseMovie.
bool TAVPlayer::GetPlaying() const { return m_read_thread != nullptr || m_video_thread != nullptr; }

void TAVPlayer::Log(std::int32_t level, const std::string& text) {
  // FFmpeg's levels get smaller as they get graver, so this keeps errors and anything worse.
  // open_sequence adds the text to the exception of a failed blocking open.
  if (level <= AV_LOG_ERROR) m_last_error = text;
  if (OnLog) OnLog(this, level, text);
}

// Only sets a flag, so the playback thread that calls it never runs the application's handler
// itself; on_state_timer does that.
void TAVPlayer::MarkPlaybackFinished() { m_finished = true; }

void TAVPlayer::on_state_timer() {
  // Reading and clearing in one step gives at most one event per mark. A mark found when no movie
  // is playing is dropped.
  bool finished = m_finished.exchange(false);
  if (finished && GetPlaying() && OnPlaybackFinished) OnPlaybackFinished(this);
}

void TAVPlayer::OpenMovie(const std::string& movie, bool paused, bool block) {
  // GetPlaying alone would miss two cases: a non-blocking open that is still under way, and one
  // that failed and left its input context behind.
  if (GetPlaying() || m_ic != nullptr || m_open_thread) CloseMovie();
  // CloseMovie leaves the flag set, and interrupt_check would then make FFmpeg give up the new
  // open at once. It may be cleared only after the old threads are joined, since it is what ends
  // them.
  m_abort = false;
  m_movie = movie;
  m_initial_pause = paused;
  m_block_open = block;
  if (block) {
    open_sequence();
  } else {
    m_open_thread = std::make_unique<TAVOpenThread>(this);
    m_open_thread->Start();
  }
}

// Runs on the caller's thread or on the open thread. A failed blocking open closes the movie and
// throws std::runtime_error; a failed non-blocking one queues OnConnectionError and keeps what was
// opened until the next CloseMovie or OpenMovie.
void TAVPlayer::open_sequence() {
  std::string error;
  try {
    ScopedAVLogger logger(this);
    if (!stream_open()) throw Failure("Failed to initialize Video!");
    if (m_initial_pause) Pause();
    // The play range is in microseconds: without StartTime it begins at 0, without EndTime it ends
    // at the source's duration. StartTime 5000000 and EndTime 12000000 give a Duration of 7.0
    // seconds.
    m_play_start = StartTime != AV_NOPTS_VALUE ? StartTime : 0;
    m_play_end = EndTime != AV_NOPTS_VALUE ? EndTime : m_ic->duration;
    m_infinite = m_ic->duration == AV_NOPTS_VALUE;
    // A source without an end (a still picture, a live stream) has no length
    // to show: 0, and the position is then not limited by it.
    Duration = m_play_end == AV_NOPTS_VALUE ? 0 : static_cast<double>(m_play_end - m_play_start) / 1000000.0;
    core::Thread::Synchronize([this] {
      if (OnStart) OnStart(this);
    });
    // A movie opened paused would show nothing. One step lets it run until the first picture, or
    // one audio packet when it has no video, and update_step then pauses it again.
    if (m_initial_pause) StepForward();
    core::Thread::Synchronize([this] { m_state_timer->set_enabled(true); });
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) {
    if (m_block_open) {
      m_block_open = true;
      CloseMovie();
      throw std::runtime_error("Failed to open the file:" + error + " " + m_last_error);
    }
    m_last_error = trim(error).empty() ? "Failed to open the video" : error;
    // The queued call may run after m_last_error has changed, so it carries its own copy of the
    // text.
    std::string text = m_last_error;
    m_block_open = true;
    core::Thread::Queue([this, text] {
      if (OnConnectionError) OnConnectionError(this, text);
    });
    return;
  }
  m_block_open = true;
}

// Sorts the `name=value` lines by which FFmpeg class knows the name; a name known to both goes
// into both dictionaries. The split is at the first equals sign, so `a=b=c` sets a to `b=c`, and a
// line without one is skipped.
void TAVPlayer::apply_options() {
  av_dict_free(&m_format_opts);
  const AVClass* cc = avcodec_get_class();
  const AVClass* fc = avformat_get_class();
  for (const std::string& line : Options) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    const AVOption* o;
    bool used = false;
    if ((o = FindCodecOption(&cc, name.c_str(), nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ))) {
      // Values of a flags option are joined and not replaced: `flags=+x` followed by `flags=+y`
      // ends up as `+x+y`. For other types the later line wins.
      av_dict_set(&m_codec_opts, name.c_str(), value.c_str(), o->type == AV_OPT_TYPE_FLAGS ? AV_DICT_APPEND : 0);
      used = true;
    }
    if ((o = FindCodecOption(&fc, name.c_str(), nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ))) {
      av_dict_set(&m_format_opts, name.c_str(), value.c_str(), o->type == AV_OPT_TYPE_FLAGS ? AV_DICT_APPEND : 0);
      used = true;
    }
    (void)used;  // names neither class knows are ignored
  }
}

// Returns false only when the stream information cannot be read and throws on other failures.
// Either way the parts made so far stay in the members, and CloseMovie is what releases them.
bool TAVPlayer::stream_open() {
  apply_options();
  m_ic = avformat_alloc_context();
  if (m_ic == nullptr) throw std::bad_alloc();
  // Has to be set before the open, because FFmpeg polls it during blocking input. Setting m_abort
  // thus also ends an open or a read that hangs on the network.
  m_ic->interrupt_callback.callback = &TAVPlayer::interrupt_check;
  m_ic->interrupt_callback.opaque = this;

  const std::string forced = trim(InputFormat);
  // Here the packets come from a queue the application fills, so there is no demuxer to open or
  // probe. Later steps test m_air to leave out seeking and network pausing.
  if (forced == "air") {
    m_air = FindAirRecord(m_movie);
    if (m_air == nullptr || AirReadHeader(m_ic, *m_air) < 0)
      throw Failure(fmt::format("Can not open file {} with error!", m_movie));
  } else {
    const AVInputFormat* ifmt = nullptr;
    std::string url = m_movie;
    int own = 0;
    if (forced == "bmpcap") {
      own = OpenBitmapCapture(m_movie, m_own);
    } else if (forced == "gdi2") {
      own = OpenScreenCapture(m_movie, m_own);
    } else {
      if (!forced.empty()) ifmt = av_find_input_format(InputFormat.c_str());
      m_own.io = OpenStreamIO(m_movie, false, own);
    }
    if (own != 0) throw Failure(fmt::format("Can not open file {} with error!", m_movie));
    if (m_own.format != nullptr) {
      ifmt = m_own.format;
      url = m_own.url;
    }
    if (m_own.io != nullptr) {
      m_ic->pb = m_own.io;
      // With this flag avformat_close_input leaves pb alone, and the I/O context stays with m_own,
      // which CloseMovie closes after the input.
      m_ic->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    AVDictionary* opts = nullptr;
    av_dict_copy(&opts, m_format_opts, 0);
    // Copied second, so an option the input itself needs replaces one of the same name from
    // Options.
    av_dict_copy(&opts, m_own.options, 0);
    int err = avformat_open_input(&m_ic, url.c_str(), ifmt, &opts);
    if (err != 0) {
      av_dict_free(&opts);
      throw Failure(fmt::format("Can not open file {} with error!", m_movie));
    }
    // avformat_open_input leaves in the dictionary what nothing used. The first such entry fails
    // the open, so a misspelt option is reported. The key is copied because freeing the dictionary
    // frees it as well.
    if (const AVDictionaryEntry* t = av_dict_get(opts, "", nullptr, AV_DICT_IGNORE_SUFFIX)) {
      std::string key = t->key;
      av_dict_free(&opts);
      throw Failure(fmt::format("Option {} not found!", key));
    }
    av_dict_free(&opts);
    av_format_inject_global_side_data(m_ic);
    AVDictionary** probe = StreamInfoOptions(m_ic, m_codec_opts, m_codec_objects);
    // There is one probe dictionary per stream known at this point. Probing can add streams, so
    // the count is kept from before for the loop that frees them.
    unsigned nb = m_ic->nb_streams;
    // In such formats streams show up only as their packets arrive, so probing may read ten times
    // as much before it settles on the list.
    if (m_ic->ctx_flags & AVFMTCTX_NOHEADER) {
      m_ic->probesize *= 10;
      m_ic->max_analyze_duration *= 10;
      if (m_ic->pb != nullptr) m_ic->pb->max_packet_size = 0x200000;
    }
    int r = avformat_find_stream_info(m_ic, probe);
    for (unsigned i = 0; i < nb && probe != nullptr; ++i) av_dict_free(&probe[i]);
    av_freep(&probe);
    if (r < 0) return false;
    // Probing may have read to the end of a short input. Without this reset, a failed read could
    // be taken for the end by the avio_feof test in read_loop.
    if (m_ic->pb != nullptr) m_ic->pb->eof_reached = 0;
    // read_loop stamps these packets with the wall clock in microseconds, and the streams' time
    // base has to say so.
    if (m_own.wall_clock)
      for (unsigned i = 0; i < m_ic->nb_streams; ++i) m_ic->streams[i]->time_base = {1, 1000000};
  }
  // In seconds. A format flagged AVFMT_TS_DISCONT may jump in its timestamps, so the limit is ten
  // seconds there and an hour elsewhere.
  m_max_frame_duration = (m_ic->iformat != nullptr && (m_ic->iformat->flags & AVFMT_TS_DISCONT)) ? 10.0 : 3600.0;
  if (StartTime != AV_NOPTS_VALUE && m_air == nullptr) {
    std::int64_t ts = StartTime;
    // StartTime counts from the beginning of the movie, while containers may begin at another
    // time. A StartTime of 5000000 in a source that starts at 1400000 seeks to 6400000.
    if (m_ic->start_time != AV_NOPTS_VALUE) ts += m_ic->start_time;
    avformat_seek_file(m_ic, -1, std::numeric_limits<std::int64_t>::min(), ts,
                       std::numeric_limits<std::int64_t>::max(), 0);
  }
  const char* ifname = m_ic->iformat != nullptr ? m_ic->iformat->name : "";
  m_realtime = strcasecmp(ifname, "rtp") == 0 || strcasecmp(ifname, "rtsp") == 0 || strcasecmp(ifname, "sdp") == 0 ||
               (m_ic->pb != nullptr && (strncasecmp(m_movie.c_str(), "rtp:", 4) == 0 ||
                                        strncasecmp(m_movie.c_str(), "udp:", 4) == 0));

  // All three queues exist even for kinds that are missing, since read_loop adds up their sizes
  // without null tests. A queue whose component never opens stays aborted and refuses packets.
  m_videoq = std::make_unique<TAVPacketQueue>(m_flush_pkt, m_eof_pkt);
  m_audioq = std::make_unique<TAVPacketQueue>(m_flush_pkt, m_eof_pkt);
  m_subtitleq = std::make_unique<TAVPacketQueue>(m_flush_pkt, m_eof_pkt);

  int video = -1, audio = -1, subtitle = -1;
  if (!DisableVideo) video = av_find_best_stream(m_ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  // Passing the video stream makes FFmpeg prefer sound from the same program. Subtitles are
  // matched to the sound in turn, or to the video when there is no sound.
  if (!DisableAudio) audio = av_find_best_stream(m_ic, AVMEDIA_TYPE_AUDIO, -1, video, nullptr, 0);
  if (!DisableSubtitle && !DisableVideo)
    subtitle = av_find_best_stream(m_ic, AVMEDIA_TYPE_SUBTITLE, -1, audio >= 0 ? audio : video, nullptr, 0);
  // The index lists turn a position among streams of one kind into FFmpeg's stream number. With
  // video at 0 and sound at 1 and 2, m_audio_index becomes {1, 2}; if 2 is the best sound,
  // m_audio_pos is 1.
  for (unsigned i = 0; i < m_ic->nb_streams; ++i) {
    AVStream* st = m_ic->streams[i];
    switch (st->codecpar->codec_type) {
      case AVMEDIA_TYPE_VIDEO:
        if (DisableVideo) break;
        if (static_cast<int>(i) == video) m_video_pos = static_cast<int>(m_video_index.size());
        m_video_index.push_back(static_cast<int>(i));
        m_video_props.push_back(std::make_unique<TAVStreamProperties>(st));
        break;
      case AVMEDIA_TYPE_AUDIO:
        if (DisableAudio) break;
        if (static_cast<int>(i) == audio) m_audio_pos = static_cast<int>(m_audio_index.size());
        m_audio_index.push_back(static_cast<int>(i));
        m_audio_props.push_back(std::make_unique<TAVStreamProperties>(st));
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        if (static_cast<int>(i) == subtitle) m_subtitle_pos = static_cast<int>(m_subtitle_index.size());
        m_subtitle_index.push_back(static_cast<int>(i));
        m_subtitle_props.push_back(std::make_unique<TAVStreamProperties>(st));
        break;
      default: break;
    }
  }
  if (m_video_pos < 0 && m_audio_pos < 0) throw Failure("Could not open codecs");

  // A component that does not open drops its stream; the others play on.
  if (m_video_pos >= 0) {
    bool ok = false;
    try {
      ok = open_video_component(m_video_index[m_video_pos]);
    } catch (const std::exception& e) {
      Log(AV_LOG_ERROR, e.what());
    }
    if (!ok) {
      close_video_component();
      m_video_index.erase(m_video_index.begin() + m_video_pos);
      m_video_pos = -1;
    }
  }
  // Without a picture there is nothing to show subtitles on, so that component is not opened.
  if (m_video_pos < 0) m_subtitle_pos = -1;
  std::string audio_error;
  if (m_audio_pos >= 0) {
    bool ok = false;
    try {
      ok = open_audio_component(m_audio_index[m_audio_pos]);
    } catch (const std::exception& e) {
      audio_error = e.what();
      Log(AV_LOG_ERROR, e.what());
      close_audio_component();
    }
    if (!ok) {
      m_audio_index.erase(m_audio_index.begin() + m_audio_pos);
      m_audio_pos = -1;
    }
  }
  // Nothing is left to play (an audio-only source with no audio device):
  // the open fails with the reason, rather than a player that never moves.
  if (m_video_pos < 0 && m_audio_pos < 0) {
    throw Failure(audio_error.empty() ? std::string("Could not open codecs") : "No audio output: " + audio_error);
  }
  if (m_subtitle_pos >= 0) {
    bool ok = false;
    try {
      ok = open_subtitle_component(m_subtitle_index[m_subtitle_pos]);
    } catch (const std::exception& e) {
      Log(AV_LOG_ERROR, e.what());
    }
    if (!ok) {
      close_subtitle_component();
      m_subtitle_index.erase(m_subtitle_index.begin() + m_subtitle_pos);
      m_subtitle_pos = -1;
    }
  }
  fill_metadatas();
  // The video and audio clocks point at their queues' serials, so this must come after the queues
  // are made. From then on a flush marker makes a clock's old value invalid without anyone
  // touching the clock.
  init_clock(m_vidclk, m_videoq->SerialRef());
  init_clock(m_audclk, m_audioq->SerialRef());
  init_clock(m_extclk, &m_extclk_serial);
  m_audio_clock_serial = -1;

  m_frame_timer = now_seconds();
  // The threads start last, because they use the clocks, queues and components set up above.
  // CloseMovie ends them in the opposite order, the read thread first.
  m_refresh_thread = make_refresh_thread(this);
  m_refresh_thread->Start();
  m_read_thread = std::make_unique<TAVReadThread>(this);
  m_read_thread->Start();
  return true;
}

// The container's entries come first, then those of the open video, audio and subtitle streams; a
// key found in several of them is listed each time. switch_streams calls this again because the
// open streams may have changed.
void TAVPlayer::fill_metadatas() {
  m_metadatas.clear();
  auto add = [&](AVDictionary* d) {
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr)
      m_metadatas.push_back(fmt::format("{}={}", e->key, e->value));
  };
  if (m_ic == nullptr) return;
  add(m_ic->metadata);
  if (m_video_st != nullptr) add(m_video_st->metadata);
  if (m_audio_st != nullptr) add(m_audio_st->metadata);
  if (m_subtitle_st != nullptr) add(m_subtitle_st->metadata);
}

// Also works with nothing open or with an open that got only part of the way. The order is what
// keeps it sound: raise the stop flag and wake the waiters, join the threads, abort the queues,
// close the components that read them, and only then close the input whose streams the components
// point to.
void TAVPlayer::CloseMovie() {
  std::unique_ptr<ScopedAVLogger> logger;
  try {
    logger = std::make_unique<ScopedAVLogger>(this);
  } catch (const std::logic_error&) {
    // The calling thread already reports to this player (an open that failed).
  }
  m_abort = true;
  m_continue_read.notify_all();
  {
    // m_abort is already set, so a thread that tests it under this lock either sees it or is
    // already waiting and gets the notification.
    std::lock_guard lock(m_idle_lock);
    m_idle_cond.notify_all();
  }
  m_read_thread.reset();
  m_refresh_thread.reset();
  if (m_open_thread && !m_open_thread->Finished()) m_open_thread->WaitFor();
  m_open_thread.reset();
  if (m_videoq) m_videoq->Abort();
  if (m_audioq) m_audioq->Abort();
  if (m_subtitleq) m_subtitleq->Abort();
  close_video_component();
  close_audio_component();
  close_subtitle_component();
  m_videoq.reset();
  m_audioq.reset();
  m_subtitleq.reset();
  resize_bitmaps(0, 0, false);
  m_video_index.clear();
  m_audio_index.clear();
  m_subtitle_index.clear();
  m_video_props.clear();
  m_audio_props.clear();
  m_subtitle_props.clear();
  m_video_pos = m_audio_pos = m_subtitle_pos = -1;
  avfilter_graph_free(&m_agraph);
  m_in_audio_filter = m_out_audio_filter = m_volume_filter = nullptr;
  m_frame_count = 0;
  m_fps = 0;
  av_dict_free(&m_format_opts);
  if (m_ic != nullptr) {
    // An opened input has its format set and needs its demuxer closed; a context that was only
    // allocated is just freed.
    if (m_ic->iformat != nullptr) avformat_close_input(&m_ic);
    else avformat_free_context(m_ic);
    m_ic = nullptr;
  }
  // Follows the input's close, since the demuxer may read through this I/O context until then.
  CloseOwnInput(m_own);
  m_air = nullptr;
  m_step_video = m_step_audio = StepMark::none;
  m_paused = false;
  m_last_paused = false;
  m_seek_req = false;
  m_eof = false;
  // A finish marked just before the close must not be reported for the next movie.
  m_finished = false;
  if (m_state_timer) m_state_timer->set_enabled(false);
  m_keep_awake.Release();
}

void TAVPlayer::toggle_pause() {
  if (m_paused) {
    // Moves the picture timer past the pause. pts_drift minus pts is the negative of the clock's
    // last update time, so the sum is the time since that update: updated at 100.0 and resumed at
    // 103.5, the timer moves by 3.5 seconds.
    m_frame_timer += now_seconds() + m_vidclk.pts_drift - m_vidclk.pts;
    if (m_read_pause_return != AVERROR(ENOSYS)) m_vidclk.paused = false;
    set_clock(m_vidclk, get_clock(m_vidclk), m_vidclk.serial);
  }
  // When resuming, get_clock gives the frozen time, and setting it again counts from now;
  // otherwise the clock would jump over the length of the pause. When pausing, it stores the
  // current time as the value to freeze.
  set_clock(m_extclk, get_clock(m_extclk), m_extclk.serial);
  bool p = !m_paused;
  m_paused = p;
  m_audclk.paused = m_vidclk.paused = m_extclk.paused = p;
}

void TAVPlayer::Play() {
  if (m_paused) toggle_pause();
  // Cancels a step still under way, which would otherwise pause the movie again at its next
  // picture.
  m_step_video = m_step_audio = StepMark::none;
  std::lock_guard lock(m_idle_lock);
  m_idle_cond.notify_all();
}

void TAVPlayer::Pause() {
  if (!m_paused) toggle_pause();
  m_step_video = m_step_audio = StepMark::none;
}

// A step is a short play: it unpauses, marks the open kinds and leaves it to update_step to pause
// again. read_loop uses it after a seek in a paused movie, so that the picture at the new place
// appears.
void TAVPlayer::StepForward() {
  if (m_paused) toggle_pause();
  if (m_video_pos >= 0) m_step_video = StepMark::video;
  if (m_audio_pos >= 0) m_step_audio = StepMark::audio;
  std::lock_guard lock(m_idle_lock);
  m_idle_cond.notify_all();
}

void TAVPlayer::update_step(bool from_video) {
  // A step with video ends after one presented picture (the audio path only
  // drops its own mark then); a step without video after one audio packet.
  if (from_video) m_step_video = StepMark::none;
  else m_step_audio = StepMark::none;
  bool done = m_video_pos >= 0 ? m_step_video == StepMark::none : m_step_audio == StepMark::none;
  if (!done) return;
  m_step_video = StepMark::none;
  m_step_audio = StepMark::none;
  if (!m_paused) toggle_pause();
}

// Seconds from the start of the play range, taken from the master clock. A clock reading 12.4 with
// m_play_start 10000000 gives 2.4. An unset clock counts as time 0, and a result before the range
// becomes 0.
double TAVPlayer::GetPosition() {
  if (m_ic == nullptr) return 0;
  double m = master_clock();
  if (std::isnan(m)) m = 0;
  double p = m - static_cast<double>(m_play_start) / 1000000.0;
  if (Duration >= 0 && m_play_end != AV_NOPTS_VALUE) p = std::min(p, Duration);
  return std::max(p, 0.0);
}

// The second argument is the signed distance from the present position, from which read_loop works
// out where the seek may land. With the range starting at 10 s, a position of 12 and 30 asked for,
// the target is 40000000 and the distance 40 - 22, or 18000000.
void TAVPlayer::SetPosition(double seconds) {
  if (m_ic == nullptr) return;
  double p = GetPosition();
  if (m_ic->start_time != AV_NOPTS_VALUE) p = std::max(p, static_cast<double>(m_ic->start_time) / 1000000.0);
  double start = static_cast<double>(m_play_start) / 1000000.0;
  double target = start + seconds;
  request_seek(static_cast<std::int64_t>(target * 1000000.0),
               static_cast<std::int64_t>((target - (start + p)) * 1000000.0));
}

// Only one seek can wait: a request made while another is pending is dropped. The flag is set
// after the two values because read_loop reads them as soon as it sees it.
void TAVPlayer::request_seek(std::int64_t pos, std::int64_t rel) {
  if (m_seek_req) return;
  m_seek_pos = pos;
  m_seek_rel = rel;
  m_seek_req = true;
  m_continue_read.notify_all();
}

void TAVPlayer::SetVolume(double volume) {
  m_volume = volume;
  std::lock_guard lock(mixer_mutex());
  // Changes the gain inside the running graph, so no rebuild is needed; a graph built later takes
  // m_volume instead. The mixer lock keeps the callback from replacing the graph meanwhile.
  if (m_agraph != nullptr && m_volume_filter != nullptr) {
    std::string v = fmt::format("{:.2f}", volume);
    avfilter_graph_send_command(m_agraph, "volume_filter", "volume", v.c_str(), nullptr, 0, 0);
  }
}

// The new text takes effect at the next decoded frame, when DecodeAudioFrame sees the flag and
// rebuilds the graph on the mixer's thread.
void TAVPlayer::SetAudioFilters(const std::string& text) {
  if (text == m_audio_filters) return;
  std::lock_guard lock(mixer_mutex());
  m_audio_filters = text;
  m_audio_filter_changed = true;
}

int TAVPlayer::interrupt_check(void* player) {
  auto* p = static_cast<TAVPlayer*>(player);
  std::lock_guard lock(interrupt_lock());
  return p->m_abort ? 1 : 0;
}

// ------------------------------------------------------------------- clocks

double TAVPlayer::now_seconds() { return static_cast<double>(core::ticks()) / 1000.0; }

// Gives NAN when the queue's serial has moved on, since a time set before a seek says nothing
// about the new place. Otherwise it is the set time plus the time elapsed, scaled by the speed:
// set to 5.0 at 100 and read at 102, it gives 7.0 at speed 1 and 6.0 at speed 0.5.
double TAVPlayer::get_clock(const TClock& c) {
  if (c.queue_serial != nullptr && *c.queue_serial != c.serial) return NAN;
  if (c.paused) return c.pts;
  double t = now_seconds();
  return c.pts_drift + t - (t - c.last_updated) * (1.0 - c.speed);
}

void TAVPlayer::set_clock_at(TClock& c, double pts, int serial, double time) {
  c.pts = pts;
  c.last_updated = time;
  c.pts_drift = pts - time;
  c.serial = serial;
}

void TAVPlayer::set_clock(TClock& c, double pts, int serial) { set_clock_at(c, pts, serial, now_seconds()); }

void TAVPlayer::init_clock(TClock& c, const std::int32_t* queue_serial) {
  c.speed = 1.0;
  c.paused = false;
  c.queue_serial = queue_serial;
  // Queue serials start at 0 and only rise, so -1 matches none of them and the clock reads NAN
  // until a frame sets it.
  set_clock(c, NAN, -1);
}

// `c` is the clock that gets moved. It takes the slave's time only when it has none or is more
// than ten seconds off; smaller differences are left, so it does not jump at each call.
void TAVPlayer::sync_clock_to_slave(TClock& c, const TClock& slave) {
  double cv = get_clock(c), sv = get_clock(slave);
  if (!std::isnan(sv) && (std::isnan(cv) || std::fabs(cv - sv) > kNoSyncThreshold)) set_clock(c, sv, slave.serial);
}

// Falls back when the wanted kind has no stream: an audio-only source under clVideo is timed by
// its sound, and a silent one under clAudio by the external clock.
TAVClock TAVPlayer::master_type() const {
  if (ClockType == TAVClock::clVideo) return m_video_pos >= 0 ? TAVClock::clVideo : TAVClock::clAudio;
  if (ClockType == TAVClock::clAudio) return m_audio_pos >= 0 ? TAVClock::clAudio : TAVClock::clExternal;
  return TAVClock::clExternal;
}

double TAVPlayer::master_clock() const {
  switch (master_type()) {
    case TAVClock::clVideo: return get_clock(m_vidclk);
    case TAVClock::clAudio: return get_clock(m_audclk);
    default: return get_clock(m_extclk);
  }
}

// ------------------------------------------------------------- read thread

void TAVPlayer::wait_read_wakeup() {
  // Decoders, seeks and the close wake the read thread early.
  std::unique_lock lock(m_wakeup_lock);
  // Notifications are sent without m_wakeup_lock, so one may come just before the wait begins. The
  // time limit keeps the delay from a missed one to about 10 ms.
  m_continue_read.wait_for(lock, std::chrono::milliseconds(10));
}

void TAVPlayer::signal_end() {
  // The end marker goes into a single queue, so that the end is reported once. With both kinds
  // open it follows the kind read last, whose packets end the movie; if none was read since the
  // last end, the audio queue takes it.
  bool video = m_video_pos >= 0, audio = m_audio_pos >= 0;
  if (video && !audio) m_videoq->Put(m_eof_pkt);
  else if (audio && !video) m_audioq->Put(m_eof_pkt);
  else if (video && audio) {
    (m_last_packet_kind == AVMEDIA_TYPE_VIDEO ? m_videoq : m_audioq)->Put(m_eof_pkt);
    m_last_packet_kind = -1;
  }
}

// Each turn first carries out what other threads asked for by flag (pause, seek, stream switch,
// cover picture), then reads one packet unless the queues are full. Requests go through flags so
// that seeking and reading the demuxer stay on this one thread.
void TAVPlayer::read_loop() {
  AVPacket* pkt = av_packet_alloc();
  if (pkt == nullptr) return;
  if (m_video_thread) m_video_thread->Start();
  if (m_subtitle_thread) m_subtitle_thread->Start();
  bool last_in_range = true;
  while (!m_abort) {
    // The demuxer is told only when the state changes. The answer of av_read_pause is kept for
    // toggle_pause, which treats sources that cannot pause (ENOSYS) differently.
    if (m_paused != m_last_paused) {
      m_last_paused = m_paused;
      if (m_air == nullptr) {
        if (m_paused) m_read_pause_return = av_read_pause(m_ic);
        else av_read_play(m_ic);
      }
    }
    // Nothing is read from these network sources while they are paused. The test stands before the
    // seek, so a seek asked for during the pause waits until the movie runs again.
    if (m_paused && m_ic->iformat != nullptr &&
        (std::strcmp(m_ic->iformat->name, "rtsp") == 0 || (m_ic->pb != nullptr && m_movie.starts_with("mmsh:")))) {
      wait_read_wakeup();
      continue;
    }
    if (m_seek_req) {
      std::int64_t target = m_seek_pos;
      // Bounds the landing place by the present position, so a forward seek cannot end up behind
      // it nor a backward one beyond it. From 22 s to 40 s the distance is 18000000 and the
      // minimum 22000002; from 40 s to 22 s the maximum is 39999998. The 2 keeps the present
      // position itself out despite rounding.
      std::int64_t min = m_seek_rel > 0 ? target - m_seek_rel + 2 : std::numeric_limits<std::int64_t>::min();
      std::int64_t max = m_seek_rel < 0 ? target - m_seek_rel - 2 : m_ic->duration;
      // The two request modes replace the bound on one side with the target itself: at or after
      // it, or at or before it.
      if (SeekPositionMode == TAVSeekPositionMode::spForwardRequest) min = target;
      if (SeekPositionMode == TAVSeekPositionMode::spBackwardRequest) max = target;
      // An unknown duration is the lowest 64-bit value; as an upper bound it would rule out every
      // target.
      if (max == AV_NOPTS_VALUE) max = std::numeric_limits<std::int64_t>::max();
      int flags = SeekMode == TAVSeekMode::smAnyFrame ? AVSEEK_FLAG_ANY : 0;
      if (m_air == nullptr && avformat_seek_file(m_ic, -1, min, target, max, flags) >= 0) {
        for (auto* q : {m_audio_pos >= 0 ? m_audioq.get() : nullptr, m_subtitle_pos >= 0 ? m_subtitleq.get() : nullptr,
                        m_video_pos >= 0 ? m_videoq.get() : nullptr}) {
          if (q == nullptr) continue;
          // Emptying comes before the marker, or the marker would be thrown away with the old
          // packets. The marker then raises the serial, and so packets a decoder already holds and
          // clocks set from them no longer match.
          q->Flush();
          q->Put(m_flush_pkt);
        }
        set_clock(m_extclk, static_cast<double>(target) / 1000000.0, 0);
      }
      // Cleared even when the seek failed; while it is set, request_seek drops new requests.
      m_seek_req = false;
      last_in_range = true;
      // The flush also removed a queued cover picture, which the demuxer may not deliver again.
      m_attachments_req = true;
      m_eof = false;
      if (m_paused) StepForward();
    }
    if (m_video_changed || m_audio_changed || m_subtitle_changed) switch_streams();
    // A cover picture is a video stream whose single packet FFmpeg keeps in attached_pic. It is
    // queued from there, packets read for that stream are dropped, and the fullness test below
    // does not wait for more video.
    bool attached = m_video_st != nullptr && (m_video_st->disposition & AV_DISPOSITION_ATTACHED_PIC);
    if (m_attachments_req) {
      if (attached) {
        AVPacket* copy = av_packet_alloc();
        if (copy == nullptr || av_packet_ref(copy, &m_video_st->attached_pic) < 0) {
          av_packet_free(&copy);
          Log(AV_LOG_ERROR, "Failed to copy attached picture");
          break;
        }
        m_videoq->Put(copy);
        // A decoder may hold a picture back until more data comes. The empty packet tells it that
        // none will, so the single cover picture comes out.
        m_videoq->put_nullpacket(m_video_stream);
      }
      m_attachments_req = false;
    }
    // A missing or aborted stream counts as fed; otherwise a movie without sound would be read on
    // until the byte limit.
    auto satisfied = [](bool open, const TAVPacketQueue& q) {
      return !open || q.AbortRequest() || q.NbPackets() > kMinFrames;
    };
    bool full = m_audioq->Size() + m_videoq->Size() + m_subtitleq->Size() > kMaxQueueSize ||
                (satisfied(m_audio_pos >= 0, *m_audioq) &&
                 (attached || satisfied(m_video_pos >= 0, *m_videoq)) &&
                 satisfied(m_subtitle_pos >= 0, *m_subtitleq));
    if (full) {
      wait_read_wakeup();
      continue;
    }
    // The "air" queue is the application's: wait on it without blocking, so
    // a close never hangs on a queue that nobody feeds.
    if (m_air != nullptr && m_air->Queue->NbPackets() == 0 && !m_air->Queue->AbortRequest()) {
      wait_read_wakeup();
      continue;
    }
    int ret = m_air != nullptr ? AirReadPacket(*m_air, pkt) : av_read_frame(m_ic, pkt);
    if (ret < 0) {
      // Besides the EOF code, a failed read counts as the end when the I/O is at its end or the
      // source is the application's queue. m_eof keeps this branch from running again until a
      // packet arrives or a seek is handled.
      if (!m_eof && (ret == AVERROR_EOF || (m_ic->pb != nullptr && avio_feof(m_ic->pb)) || m_air != nullptr)) {
        m_eof = true;
        // The decoders drain on a null packet (5.1): it goes before the end
        // marker, so the last frames play before the end is reported.
        if (m_video_pos >= 0) m_videoq->put_nullpacket(m_video_stream);
        if (m_audio_pos >= 0) m_audioq->put_nullpacket(m_audio_stream);
        // The end of the play range was signalled already: the end comes once.
        if (last_in_range) signal_end();
      }
      // An I/O error ends the reading for good, but not the thread.
      if (m_ic->pb != nullptr && m_ic->pb->error != 0) break;
      if (m_eof) {
        if (m_video_pos >= 0) m_videoq->put_nullpacket(m_video_stream);
        if (m_audio_pos >= 0) m_audioq->put_nullpacket(m_audio_stream);
        if (m_subtitle_pos >= 0) m_subtitleq->put_nullpacket(m_subtitle_stream);
      }
      wait_read_wakeup();
      continue;
    }
    m_eof = false;
    // Such a source gets its arrival time in microseconds, in line with the time base stream_open
    // gave its streams.
    if (m_own.wall_clock) pkt->pts = pkt->dts = core::clock().unix_ms() * 1000;
    bool in_range = true;
    // Drops packets beyond the play range. For a range from 5 s to 12 s Duration is 7: a packet
    // 11.5 s into its stream gives 6.5 and is kept, one at 12.5 s gives 7.5 and is dropped. A
    // packet without a time is kept.
    if (EndTime != AV_NOPTS_VALUE && pkt->stream_index >= 0 &&
        pkt->stream_index < static_cast<int>(m_ic->nb_streams)) {
      AVStream* st = m_ic->streams[pkt->stream_index];
      std::int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
      std::int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
      in_range = ts == AV_NOPTS_VALUE ||
                 static_cast<double>(ts - start) * av_q2d(st->time_base) -
                         static_cast<double>(m_play_start) / 1000000.0 <= Duration;
    }
    // Only the step from inside to outside signals the end, so later packets outside stay silent,
    // as does the input's real end. A packet back inside the range, or a seek, arms it again.
    if (!in_range && last_in_range) signal_end();
    last_in_range = in_range;
    TAVPacketQueue* target = nullptr;
    if (in_range && pkt->stream_index == m_audio_stream && m_audio_pos >= 0 && !DisableAudio) {
      target = m_audioq.get();
      m_last_packet_kind = AVMEDIA_TYPE_AUDIO;
    } else if (in_range && pkt->stream_index == m_video_stream && m_video_pos >= 0 && !attached && !DisableVideo) {
      target = m_videoq.get();
      m_last_packet_kind = AVMEDIA_TYPE_VIDEO;
    } else if (in_range && pkt->stream_index == m_subtitle_stream && m_subtitle_pos >= 0 && !DisableSubtitle) {
      target = m_subtitleq.get();
    }
    if (target != nullptr) {
      AVPacket* copy = av_packet_alloc();
      if (copy != nullptr) {
        // Hands the data over without copying it and leaves `pkt` blank for the next read. When no
        // packet could be allocated, this one is lost and reading goes on.
        av_packet_move_ref(copy, pkt);
        target->Put(copy);
      }
    }
    av_packet_unref(pkt);
  }
  // After an error the thread idles until the close, and the packets already queued can still play
  // out.
  av_packet_free(&pkt);
  while (!m_abort) wait_read_wakeup();
}

// `index` is a position in m_video_index, not FFmpeg's stream number, and -1 turns the picture
// off. The read thread does the switch later.
void TAVPlayer::SetVideoStreamIndex(int index) {
  if (index == m_video_pos) return;
  // Taken now, because the switch replaces the queue and with it the serial this clock is checked
  // against.
  m_switch_position = GetPosition();
  m_video_pos_new = index;
  m_video_changed = true;
}

void TAVPlayer::SetAudioStreamIndex(int index) {
  if (index == m_audio_pos) return;
  m_switch_position = GetPosition();
  m_audio_pos_new = index;
  m_audio_changed = true;
}

void TAVPlayer::SetSubtitleStreamIndex(int index) {
  if (index == m_subtitle_pos) return;
  m_subtitle_pos_new = index;
  m_subtitle_changed = true;
}

void TAVPlayer::switch_streams() {
  // Read thread. Each switch replaces the kind's queue; the threads that
  // read the old one are stopped first (the refresh thread is held off).
  auto drop = [](std::vector<int>& index, int& pos) {
    // A stream that failed to open leaves the list and is not offered again. The positions after
    // it move down by one.
    if (pos >= 0 && pos < static_cast<int>(index.size())) index.erase(index.begin() + pos);
    pos = -1;
  };
  if (m_video_changed.exchange(false)) {
    std::lock_guard hold(m_refresh_mutex);
    // Comes before the close: a decoder waiting in Get returns with -1 and can end.
    m_videoq->Abort();
    close_video_component();
    m_videoq = std::make_unique<TAVPacketQueue>(m_flush_pkt, m_eof_pkt);
    // The clock holds a pointer into the queue it follows, so it has to be aimed at the new one.
    m_vidclk.queue_serial = m_videoq->SerialRef();
    m_video_pos = m_video_pos_new;
    bool ok = false;
    try {
      ok = m_video_pos >= 0 && m_video_pos < static_cast<int>(m_video_index.size()) &&
           open_video_component(m_video_index[m_video_pos]);
    } catch (const std::exception& e) {
      Log(AV_LOG_ERROR, e.what());
    }
    if (ok) {
      // The new stream takes up the movie where the switch was asked for. A position of 8.0 in a
      // range starting at 5 s asks for 13000000; the loop handles the request on its next turn.
      request_seek(static_cast<std::int64_t>((static_cast<double>(m_play_start) / 1e6 + m_switch_position) * 1e6), 0);
      m_video_thread->Start();
    } else {
      close_video_component();
      if (m_video_pos >= 0) drop(m_video_index, m_video_pos);
    }
  }
  if (m_audio_changed.exchange(false)) {
    m_audioq->Abort();
    // Unregisters the mixer effect first, so no callback can still be using the old queue when the
    // next line destroys it.
    close_audio_component();
    m_audioq = std::make_unique<TAVPacketQueue>(m_flush_pkt, m_eof_pkt);
    m_audclk.queue_serial = m_audioq->SerialRef();
    m_audio_pos = m_audio_pos_new;
    bool ok = false;
    try {
      ok = m_audio_pos >= 0 && m_audio_pos < static_cast<int>(m_audio_index.size()) &&
           open_audio_component(m_audio_index[m_audio_pos]);
    } catch (const std::exception& e) {
      Log(AV_LOG_ERROR, e.what());
    }
    if (ok) {
      request_seek(static_cast<std::int64_t>((static_cast<double>(m_play_start) / 1e6 + m_switch_position) * 1e6), 0);
    } else {
      close_audio_component();
      if (m_audio_pos >= 0) drop(m_audio_index, m_audio_pos);
    }
  }
  if (m_subtitle_changed.exchange(false)) {
    m_subtitleq->Abort();
    close_subtitle_component();
    m_subtitleq = std::make_unique<TAVPacketQueue>(m_flush_pkt, m_eof_pkt);
    m_subtitle_pos = m_subtitle_pos_new;
    bool ok = false;
    try {
      ok = m_subtitle_pos >= 0 && m_subtitle_pos < static_cast<int>(m_subtitle_index.size()) &&
           open_subtitle_component(m_subtitle_index[m_subtitle_pos]);
    } catch (const std::exception& e) {
      Log(AV_LOG_ERROR, e.what());
    }
    // No seek is asked for here: the new subtitles begin with whatever is read next, and picture
    // and sound play on undisturbed.
    if (ok) m_subtitle_thread->Start();
    else {
      close_subtitle_component();
      if (m_subtitle_pos >= 0) drop(m_subtitle_index, m_subtitle_pos);
    }
  }
  fill_metadatas();
}

// The value belongs to the protocol beneath the I/O context, which AV_OPT_SEARCH_CHILDREN reaches.
// The text is empty without an input or when the protocol has no such option. av_opt_get allocates
// the value, so it is freed after copying.
static std::string icy_option(AVFormatContext* ic, const char* name) {
  if (ic == nullptr || ic->pb == nullptr) return {};
  std::uint8_t* value = nullptr;
  if (av_opt_get(ic->pb, name, AV_OPT_SEARCH_CHILDREN, &value) < 0 || value == nullptr) return {};
  std::string text(reinterpret_cast<char*>(value));
  av_free(value);
  return text;
}

std::string TAVPlayer::GetShoutcastMeta() { return icy_option(m_ic, "icy_metadata_packet"); }
std::string TAVPlayer::GetShoutcastMetaHeader() { return icy_option(m_ic, "icy_metadata_headers"); }

// ------------------------------------------------------------ audio output

void TAVPlayer::open_mixer_channel() {
  // The first channel in the process starts SDL and opens the device; later players only add a
  // channel to it.
  if (g_mixer_open_count == 0) {
    // SDL reads this variable when its audio starts, so AudioDriver matters only for the player
    // that opens the device.
    if (!AudioDriver.empty()) ::setenv("SDL_AUDIODRIVER", AudioDriver.c_str(), 1);
    if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO) != 0) {
      // SDL's own state of the failed start goes with it.
      const std::string why = SDL_GetError();
      SDL_Quit();
      throw Failure(fmt::format("Could not init SDL:{}", why));
    }
    if (Mix_OpenAudio(kOutRate, AUDIO_S16LSB, 2, 512) < 0) throw Failure(fmt::format("SDL_OpenAudio:{}", SDL_GetError()));
  }
  std::memset(m_silent_chunk_buf, 0, sizeof m_silent_chunk_buf);
  // The chunk points at this buffer without copying it, so the buffer must live as long as the
  // chunk. Looping silence keeps the channel busy, and that is what makes the mixer go on calling
  // the effect.
  m_chunk = Mix_QuickLoad_RAW(m_silent_chunk_buf, sizeof m_silent_chunk_buf);
  if (m_chunk == nullptr) throw Failure(fmt::format("SDL_OpenAudio:{}", SDL_GetError()));
  // The device may have been opened by an earlier player: count it now, so
  // the unit's end closes it even when this channel fails.
  ++g_mixer_open_count;
  // No mixer lock around SDL_mixer's calls: they lock the audio device, and
  // the effect holds the mixer lock while the device is locked.
  int channel = Mix_PlayChannelTimed(-1, m_chunk, -1, -1);
  // The mixer's channels are shared by the whole process, so this fails when other sounds occupy
  // all of them.
  if (channel < 0) {
    Mix_FreeChunk(m_chunk);
    m_chunk = nullptr;
    throw Failure("no free channel available");
  }
  m_channel = channel;
  if (Mix_RegisterEffect(channel, mixer_effect, mixer_effect_done, this) == 0) {
    Mix_HaltChannel(channel);
    m_channel = -1;
    throw Failure(fmt::format("SDL_OpenAudio:{}", Mix_GetError()));
  }
}

void TAVPlayer::close_mixer_channel() {
  if (m_channel != -1) {
    // Once this returns, the mixer never calls the effect again.
    int ok = Mix_UnregisterEffect(m_channel, mixer_effect);
    Mix_HaltChannel(m_channel);
    m_channel = -1;
    if (ok == 0) Log(AV_LOG_ERROR, fmt::format("Can not unregister audio mixer:{}", SDL_GetError()));
  }
  if (m_chunk != nullptr) {
    Mix_FreeChunk(m_chunk);
    m_chunk = nullptr;
  }
  // Only the audio callback uses the resampler, and by now it can no longer run.
  swr_free(&m_swr);
}

// Fills exactly `length` bytes and keeps the rest of a decoded frame for the next call. Asked for
// 2048 with 1500 left over, it copies those, decodes another frame and takes 548 from it. When
// nothing can be decoded, silence fills the gap.
void TAVPlayer::AudioCallback(std::uint8_t* block, int length) {
  // Noted before decoding, which takes time of its own; the clock at the end is set for this
  // moment.
  m_callback_time = static_cast<std::int64_t>(core::ticks()) * 1000;
  while (length > 0) {
    if (m_audio_buf_index >= m_audio_buf_size) {
      int size = -1;
      try {
        size = DecodeAudioFrame();
      } catch (const std::exception& e) {
        // Nothing unwinds into the mixer: the block becomes silence.
        Log(AV_LOG_ERROR, e.what());
        size = -1;
      }
      if (size < 0) {
        m_audio_buf = m_silence;
        // Rounded to whole stereo samples of four bytes, so silence never shifts left and right
        // against each other.
        m_audio_buf_size = static_cast<int>(sizeof m_silence) / 4 * 4;
        m_buf_is_silence = true;
      } else {
        m_audio_buf_size = size;
        m_buf_is_silence = false;
      }
      m_audio_buf_index = 0;
    }
    int n = std::min(m_audio_buf_size - m_audio_buf_index, length);
    // The handler hears real sound only, never the filler. It runs on the mixer's thread with the
    // mixer lock held, so a slow handler delays the output.
    if (!m_buf_is_silence && OnAudioBuffer) OnAudioBuffer(this, m_audio_buf + m_audio_buf_index, n);
    std::memcpy(block, m_audio_buf + m_audio_buf_index, static_cast<std::size_t>(n));
    length -= n;
    block += n;
    m_audio_buf_index += n;
  }
  int unwritten = m_audio_buf_size - m_audio_buf_index;
  if (!std::isnan(m_audio_clock)) {
    // m_audio_clock is the time at the end of the decoded frame, while the ear is behind by what
    // the device holds and what is still unwritten. With nothing unwritten that is 2 * 8192 bytes
    // at 176400 a second, about 0.093 s.
    set_clock_at(m_audclk,
                 m_audio_clock - static_cast<double>(2 * m_hw_buf_size + unwritten) / m_audio_tgt.bytes_per_sec,
                 m_audio_clock_serial, static_cast<double>(m_callback_time) / 1000000.0);
    sync_clock_to_slave(m_extclk, m_audclk);
  }
}

// ----------------------------------------------------------- audio decoding

bool TAVPlayer::open_decoder(AVCodecContext* ctx, const AVCodec* codec, const AVStream* st) {
  // DecodeAudioFrame converts frame times from this base into samples.
  ctx->pkt_timebase = st->time_base;
  ctx->codec_id = codec->id;
  ctx->workaround_bugs = 1;
  ctx->thread_count = ThreadCount;
  AVDictionary* opts = FilterCodecOptions(m_codec_opts, codec->id, false, m_codec_objects);
  if (av_dict_get(opts, "threads", nullptr, 0) == nullptr) av_dict_set(&opts, "threads", "auto", 0);
  av_dict_set_int(&opts, "lowres", 0, 0);
  int r = avcodec_open2(ctx, codec, &opts);
  if (r < 0) {
    av_dict_free(&opts);
    return false;
  }
  if (const AVDictionaryEntry* t = av_dict_get(opts, "", nullptr, AV_DICT_IGNORE_SUFFIX)) {
    std::string key = t->key;
    av_dict_free(&opts);
    throw Failure(fmt::format("Option {} not found!", key));
  }
  av_dict_free(&opts);
  return true;
}

// The mixer channel is opened last, since the callback may run as soon as its effect is registered
// and uses all that is set before. On false or an exception the parts made so far stay in the
// members for close_audio_component.
bool TAVPlayer::open_audio_component(int stream_index) {
  AVStream* st = m_ic->streams[stream_index];
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (codec == nullptr) return false;
  m_audio_ctx = avcodec_alloc_context3(codec);
  if (m_audio_ctx == nullptr) return false;
  if (avcodec_parameters_to_context(m_audio_ctx, st->codecpar) < 0) return false;
  if (!open_decoder(m_audio_ctx, codec, st)) return false;
  // Undoes the AVDISCARD_ALL that closing a component leaves on its stream; with that still set,
  // the demuxer would deliver no packets for it.
  st->discard = AVDISCARD_DEFAULT;
  m_audio_st = st;
  m_audio_stream = stream_index;

  m_audio_filter_src.freq = m_audio_ctx->sample_rate;
  m_audio_filter_src.channels = m_audio_ctx->ch_layout.nb_channels;
  av_channel_layout_uninit(&m_audio_filter_src.channel_layout);
  av_channel_layout_copy(&m_audio_filter_src.channel_layout, &m_audio_ctx->ch_layout);
  m_audio_filter_src.fmt = m_audio_ctx->sample_fmt;
  if (m_audio_filter_src.freq <= 0 || m_audio_filter_src.channels <= 0)
    throw Failure("Invalid sample rate or channel count");
  // This first graph leaves rate and channel count open. Once a decoded frame shows that the sink
  // does not give 44100 Hz stereo, DecodeAudioFrame builds it again with the output forced.
  configure_audio_filters(false);

  // Comes to about 0.717, the weight an audio difference keeps from one frame to the next. After
  // twenty frames only about 0.0013 of it is left.
  m_diff_avg_coef = std::exp(std::log2(0.01) / kAudioDiffAvgNb);
  m_diff_avg_count = 0;
  m_diff_cum = 0;
  std::memset(m_silence, 0, sizeof m_silence);
  m_hw_buf_size = 8192;
  // The target matches how open_mixer_channel opens the device: signed 16-bit stereo at 44100 Hz.
  // Changing one side alone would play the sound at the wrong speed or as noise.
  m_audio_tgt.fmt = AV_SAMPLE_FMT_S16;
  m_audio_tgt.freq = kOutRate;
  av_channel_layout_uninit(&m_audio_tgt.channel_layout);
  av_channel_layout_default(&m_audio_tgt.channel_layout, 2);
  m_audio_tgt.channels = 2;
  m_audio_tgt.frame_size = av_samples_get_buffer_size(nullptr, 2, 1, AV_SAMPLE_FMT_S16, 1);
  m_audio_tgt.bytes_per_sec = av_samples_get_buffer_size(nullptr, 2, kOutRate, AV_SAMPLE_FMT_S16, 1);
  if (m_audio_tgt.frame_size <= 0 || m_audio_tgt.bytes_per_sec <= 0)
    throw Failure("av_samples_get_buffer_size failed");
  // Drift shorter than one buffer is not corrected: 8192 / 176400 is about 0.046 s.
  m_diff_threshold = static_cast<double>(m_hw_buf_size) / m_audio_tgt.bytes_per_sec;
  av_channel_layout_uninit(&m_audio_src.channel_layout);
  // The source starts out equal to the target, so no resampler is made until a frame differs or
  // has to be stretched.
  m_audio_src.freq = m_audio_tgt.freq;
  m_audio_src.channels = m_audio_tgt.channels;
  av_channel_layout_copy(&m_audio_src.channel_layout, &m_audio_tgt.channel_layout);
  m_audio_src.fmt = m_audio_tgt.fmt;
  m_audio_buf = m_silence;
  // An empty buffer makes the first callback decode at once.
  m_audio_buf_size = 0;
  m_audio_buf_index = 0;
  m_pkt_pending = false;
  m_draining = false;
  m_frames_pending = false;
  m_audio_clock = NAN;
  m_next_pts = AV_NOPTS_VALUE;
  if (m_frame == nullptr) m_frame = av_frame_alloc();
  if (m_filtered == nullptr) m_filtered = av_frame_alloc();
  if (m_frame == nullptr || m_filtered == nullptr) throw std::bad_alloc();
  // Puts in a flush marker as the first entry. Taking it resets the decoding state and gives the
  // callback the queue's serial.
  m_audioq->Start();
  open_mixer_channel();
  return true;
}

// The mixer channel goes first; after that no callback can touch the decoder, graph and packets
// freed here. It also copes with a component that opened only in part.
void TAVPlayer::close_audio_component() {
  close_mixer_channel();
  if (m_audioq) m_audioq->Flush();
  if (m_pkt != nullptr && m_pkt != m_flush_pkt && m_pkt != m_eof_pkt) av_packet_free(&m_pkt);
  m_pkt = nullptr;
  if (m_audio_st != nullptr) m_audio_st->discard = AVDISCARD_ALL;
  avcodec_free_context(&m_audio_ctx);
  avfilter_graph_free(&m_agraph);
  m_in_audio_filter = m_out_audio_filter = m_volume_filter = nullptr;
  m_audio_st = nullptr;
  m_audio_stream = -1;
  m_audio_buf = m_silence;
  m_audio_buf_size = m_audio_buf_index = 0;
}

void TAVPlayer::configure_filter_graph(AVFilterGraph* graph, const std::string& text, AVFilterContext* source,
                                       AVFilterContext* sink) {
  // The filters made by the caller come first in the graph's list. With three there before and two
  // added by the text, the swap below trades places 0 and 1 with 3 and 4, so the added ones lead.
  unsigned nb_before = graph->nb_filters;
  if (!trim(text).empty()) {
    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    if (outputs == nullptr || inputs == nullptr) {
      avfilter_inout_free(&outputs);
      avfilter_inout_free(&inputs);
      throw std::bad_alloc();
    }
    // The names look reversed because they are seen from the text: its input `in` is fed by the
    // source's output, and its result `out` goes to the sink's input. FFmpeg assumes these labels
    // for ends left unnamed.
    outputs->name = av_strdup("in");
    outputs->filter_ctx = source;
    outputs->pad_idx = 0;
    outputs->next = nullptr;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = sink;
    inputs->pad_idx = 0;
    inputs->next = nullptr;
    int r = avfilter_graph_parse_ptr(graph, text.c_str(), &inputs, &outputs, nullptr);
    avfilter_inout_free(&outputs);
    avfilter_inout_free(&inputs);
    if (r < 0) throw Failure(fmt::format("Parse Graph Failed with Filter {}", text));
  } else if (avfilter_link(source, 0, sink, 0) < 0) {
    throw Failure("line filter failed");
  }
  // The filters the text added go first, so the auto-inserted converters
  // come after them (as FFmpeg's own players order them).
  for (unsigned i = 0; i < graph->nb_filters - nb_before; ++i)
    std::swap(graph->filters[i], graph->filters[i + nb_before]);
  if (avfilter_graph_config(graph, nullptr) < 0) throw Failure("config graph failed");
}

// Builds a fresh chain: buffer source, the user's filters, volume, sink. Frames inside the old
// graph are lost with it. It runs either before the mixer channel exists or inside the callback,
// so the graph is never replaced while in use.
void TAVPlayer::configure_audio_filters(bool force_output) {
  avfilter_graph_free(&m_agraph);
  m_in_audio_filter = m_out_audio_filter = m_volume_filter = nullptr;
  m_agraph = avfilter_graph_alloc();
  if (m_agraph == nullptr) throw std::bad_alloc();
  m_agraph->nb_threads = 1;
  char layout[64] = {};
  // Describes the incoming frames exactly, for example
  // `sample_rate=48000:sample_fmt=fltp:channels=2:time_base=1/48000`. One tick is one sample, the
  // unit DecodeAudioFrame gives its frame times in.
  std::string args = fmt::format("sample_rate={}:sample_fmt={}:channels={}:time_base={}/{}", m_audio_filter_src.freq,
                                 av_get_sample_fmt_name(m_audio_filter_src.fmt), m_audio_filter_src.channels, 1,
                                 m_audio_filter_src.freq);
  // An unspecified layout has no name to pass on, and the channel count alone has to describe it.
  if (m_audio_filter_src.channel_layout.order != AV_CHANNEL_ORDER_UNSPEC &&
      av_channel_layout_describe(&m_audio_filter_src.channel_layout, layout, sizeof layout) > 0)
    args += fmt::format(":channel_layout={}", layout);
  if (avfilter_graph_create_filter(&m_in_audio_filter, avfilter_get_by_name("abuffer"), "ffplay_abuffer",
                                   args.c_str(), nullptr, m_agraph) < 0)
    throw Failure("Can not create filter");
  if (avfilter_graph_create_filter(&m_out_audio_filter, avfilter_get_by_name("abuffersink"), "ffplay_abuffersink",
                                   nullptr, nullptr, m_agraph) < 0)
    throw Failure("Can not create filter");
  const AVSampleFormat fmts[] = {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_NONE};
  if (av_opt_set_int_list(m_out_audio_filter, "sample_fmts", fmts, AV_SAMPLE_FMT_NONE, AV_OPT_SEARCH_CHILDREN) < 0 ||
      av_opt_set_int(m_out_audio_filter, "all_channel_counts", force_output ? 0 : 1, AV_OPT_SEARCH_CHILDREN) < 0)
    throw Failure("Can not create filter");
  if (force_output) {
    // The sink now accepts only the device's rate and stereo, so FFmpeg inserts the converters
    // needed before it.
    const int rates[] = {m_audio_tgt.freq, -1};
    if (av_opt_set(m_out_audio_filter, "ch_layouts", "stereo", AV_OPT_SEARCH_CHILDREN) < 0 ||
        av_opt_set_int_list(m_out_audio_filter, "sample_rates", rates, -1, AV_OPT_SEARCH_CHILDREN) < 0)
      throw Failure("Can not create filter");
  }
  std::string vol = fmt::format("{:.2f}", m_volume);
  std::replace(vol.begin(), vol.end(), ',', '.');
  if (avfilter_graph_create_filter(&m_volume_filter, avfilter_get_by_name("volume"), "volume_filter", vol.c_str(),
                                   nullptr, m_agraph) < 0)
    throw Failure("Can not create volume filter");
  if (avfilter_link(m_volume_filter, 0, m_out_audio_filter, 0) < 0) throw Failure("Can not link volume filter");
  // The volume filter serves as the end point for the user's text, which places the gain after all
  // of the user's filters.
  configure_filter_graph(m_agraph, m_audio_filters, m_in_audio_filter, m_volume_filter);
}

// Tells how many samples a frame should become so that the sound moves towards the master clock.
// The count stays as it is when sound is the master or the clocks cannot be compared.
int TAVPlayer::synchronize_audio(int nb_samples) {
  if (master_type() == TAVClock::clAudio) return nb_samples;
  double diff = get_clock(m_audclk) - master_clock();
  if (std::isnan(diff) || std::fabs(diff) >= kNoSyncThreshold) {
    m_diff_avg_count = 0;
    m_diff_cum = 0;
    return nb_samples;
  }
  // A sum in which older differences fade; multiplied by one minus the factor, it becomes an
  // average. A steady difference of 0.1 s builds up to about 0.35, and the average is again 0.1.
  m_diff_cum = diff + m_diff_avg_coef * m_diff_cum;
  if (m_diff_avg_count < kAudioDiffAvgNb) {
    ++m_diff_avg_count;
    return nb_samples;
  }
  double avg = m_diff_cum * (1.0 - m_diff_avg_coef);
  if (std::fabs(avg) < m_diff_threshold) return nb_samples;
  // Sound that is ahead gets more samples and so lasts longer. With 0.05 s ahead and 1024 samples
  // at 44100 Hz this asks for 1024 + 2205 = 3229, which the limit of ten percent cuts to 1126; the
  // lower limit would be 921.
  int wanted = nb_samples + static_cast<int>(diff * m_audio_src.freq);
  int lo = nb_samples * (100 - kSampleCorrectionPercentMax) / 100;
  int hi = nb_samples * (100 + kSampleCorrectionPercentMax) / 100;
  return std::clamp(wanted, lo, hi);
}

// Returns the bytes ready at m_audio_buf, or a negative number for silence. It looks at the latest
// stage first: a filtered frame, then a decoded one, then the next packet, and each success sends
// the loop back to the stage after it. It runs inside the mixer's callback and never waits for
// data.
int TAVPlayer::DecodeAudioFrame() {
  if (m_audio_ctx == nullptr || !m_audioq) return -1;
  for (;;) {
    if (m_paused) return -1;
    // After a seek the serials differ, and both decoding stages are passed over until the flush
    // marker is taken; frames from the old place are not played.
    if (m_pkt_serial == m_audioq->Serial()) {
      // 1. A filtered frame waiting at the sink.
      if (m_frames_pending) {
        int r = av_buffersink_get_frame_flags(m_out_audio_filter, m_filtered, 0);
        if (r >= 0) {
          AVFrame* af = m_filtered;
          int data_size = av_samples_get_buffer_size(nullptr, af->ch_layout.nb_channels, af->nb_samples,
                                                     static_cast<AVSampleFormat>(af->format), 1);
          int wanted = synchronize_audio(af->nb_samples);
          bool differs = af->format != m_audio_src.fmt || af->sample_rate != m_audio_src.freq ||
                         av_channel_layout_compare(&af->ch_layout, &m_audio_src.channel_layout) != 0;
          // A resampler is made when the frame's format differs from the last one or when a frame
          // first needs stretching. Once there, it also handles later frames that need neither.
          if (differs || (wanted != af->nb_samples && m_swr == nullptr)) {
            swr_free(&m_swr);
            if (swr_alloc_set_opts2(&m_swr, &m_audio_tgt.channel_layout, m_audio_tgt.fmt, m_audio_tgt.freq,
                                    &af->ch_layout, static_cast<AVSampleFormat>(af->format), af->sample_rate, 0,
                                    nullptr) < 0 ||
                swr_init(m_swr) < 0) {
              swr_free(&m_swr);
              av_frame_unref(af);
              continue;
            }
            av_channel_layout_uninit(&m_audio_src.channel_layout);
            av_channel_layout_copy(&m_audio_src.channel_layout, &af->ch_layout);
            m_audio_src.channels = af->ch_layout.nb_channels;
            m_audio_src.freq = af->sample_rate;
            m_audio_src.fmt = static_cast<AVSampleFormat>(af->format);
          }
          int size;
          if (m_swr != nullptr) {
            // Room for the wanted samples at the output rate, and 256 more for samples the
            // resampler still held. For 1024 samples from 48000 to 44100 Hz that is 940 + 256 =
            // 1196. The product is taken in 64 bits so that it cannot overflow.
            int out_count = static_cast<int>(static_cast<std::int64_t>(wanted) * m_audio_tgt.freq / af->sample_rate + 256);
            int out_size = av_samples_get_buffer_size(nullptr, m_audio_tgt.channels, out_count, m_audio_tgt.fmt, 0);
            if (out_size < 0) {
              av_frame_unref(af);
              continue;
            }
            // Spreads the change over the whole frame, so it is not heard as a click: 1126 wanted
            // from 1024 at 44100 Hz adds 102 samples over a distance of 1126.
            if (wanted != af->nb_samples &&
                swr_set_compensation(m_swr, (wanted - af->nb_samples) * m_audio_tgt.freq / af->sample_rate,
                                     wanted * m_audio_tgt.freq / af->sample_rate) < 0) {
              av_frame_unref(af);
              continue;
            }
            av_fast_malloc(&m_audio_buf1, &m_audio_buf1_size, static_cast<std::size_t>(out_size));
            if (m_audio_buf1 == nullptr) {
              av_frame_unref(af);
              return -1;
            }
            int n = swr_convert(m_swr, &m_audio_buf1, out_count, const_cast<const std::uint8_t**>(af->extended_data),
                                af->nb_samples);
            if (n < 0) {
              av_frame_unref(af);
              continue;
            }
            // A completely filled buffer suggests that more samples are waiting inside. Restarting
            // the resampler drops them, so the delay does not grow from frame to frame.
            if (n == out_count && swr_init(m_swr) < 0) swr_free(&m_swr);
            m_audio_buf = m_audio_buf1;
            size = n * m_audio_tgt.channels * av_get_bytes_per_sample(m_audio_tgt.fmt);
          } else {
            av_fast_malloc(&m_audio_buf1, &m_audio_buf1_size, static_cast<std::size_t>(data_size));
            if (m_audio_buf1 == nullptr) {
              av_frame_unref(af);
              return -1;
            }
            // The sink gives only interleaved 16-bit samples, so the whole frame lies in the first
            // plane.
            std::memcpy(m_audio_buf1, af->data[0], static_cast<std::size_t>(data_size));
            m_audio_buf = m_audio_buf1;
            size = data_size;
          }
          AVRational tb = av_buffersink_get_time_base(m_out_audio_filter);
          // The time at the frame's end, not its start: pts 441000 in ticks of 1/44100 with 1024
          // samples gives about 10.023. Without a pts it becomes NAN, and AudioCallback then
          // leaves its clock alone.
          m_audio_clock = af->pts == AV_NOPTS_VALUE
                              ? NAN
                              : static_cast<double>(af->pts) * av_q2d(tb) +
                                    static_cast<double>(af->nb_samples) / af->sample_rate;
          m_audio_clock_serial = m_pkt_serial;
          av_frame_unref(af);
          return size;
        }
        // The sink is empty. EAGAIN only means that it needs another frame, so the decoder is
        // asked next.
        m_frames_pending = false;
        if (r == AVERROR_EOF) m_audio_finished_serial = m_pkt_serial;
        else if (r != AVERROR(EAGAIN)) return r;
      }
      // 2. A decoded frame from packets already sent.
      if (m_pkt_pending) {
        int r = avcodec_receive_frame(m_audio_ctx, m_frame);
        if (r >= 0) {
          AVFrame* f = m_frame;
          // Some sources give just a channel count. The filters need a layout, so the usual one
          // for that count is used.
          if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
            int nb = f->ch_layout.nb_channels;
            av_channel_layout_uninit(&f->ch_layout);
            av_channel_layout_default(&f->ch_layout, nb);
          }
          AVRational tb{1, f->sample_rate};
          // Times are converted to samples. A frame without a time continues where the last one
          // ended: after 1024 samples at 2048, the next frame is placed at 3072.
          if (f->pts != AV_NOPTS_VALUE) f->pts = av_rescale_q(f->pts, m_audio_ctx->pkt_timebase, tb);
          else if (m_next_pts != AV_NOPTS_VALUE) f->pts = av_rescale_q(m_next_pts, m_next_pts_tb, tb);
          if (f->pts != AV_NOPTS_VALUE) {
            m_next_pts = f->pts + f->nb_samples;
            m_next_pts_tb = tb;
          }
          // The graph is rebuilt when a frame no longer fits what it was built for, when the
          // filter text has changed, or when the sink does not yet deliver 44100 Hz stereo.
          bool reconfigure =
              av_get_packed_sample_fmt(m_audio_filter_src.fmt) != av_get_packed_sample_fmt(static_cast<AVSampleFormat>(f->format)) ||
              m_audio_filter_src.channels != f->ch_layout.nb_channels ||
              av_channel_layout_compare(&m_audio_filter_src.channel_layout, &f->ch_layout) != 0 ||
              m_audio_filter_src.freq != f->sample_rate || m_audio_filter_changed || m_out_audio_filter == nullptr ||
              av_buffersink_get_sample_rate(m_out_audio_filter) != m_audio_tgt.freq ||
              av_buffersink_get_channels(m_out_audio_filter) != 2;
          if (reconfigure) {
            m_audio_filter_src.fmt = static_cast<AVSampleFormat>(f->format);
            m_audio_filter_src.channels = f->ch_layout.nb_channels;
            av_channel_layout_uninit(&m_audio_filter_src.channel_layout);
            av_channel_layout_copy(&m_audio_filter_src.channel_layout, &f->ch_layout);
            m_audio_filter_src.freq = f->sample_rate;
            m_audio_filter_changed = false;
            try {
              configure_audio_filters(true);
            } catch (const std::exception&) {
              av_frame_unref(f);
              throw Failure("error configure audio filter");
            }
          }
          // On success the graph takes over the frame's data and leaves m_frame blank for reuse;
          // only a failure has to release it here.
          int a = av_buffersrc_add_frame(m_in_audio_filter, f);
          if (a < 0) {
            av_frame_unref(f);
            throw Failure("error add audio frame " + AVErrorText(a));
          }
          m_frames_pending = true;
          continue;
        }
        if (r == AVERROR_EOF) {
          m_audio_finished_serial = m_pkt_serial;
          // A drained decoder refuses further packets until it is reset, and more may come after a
          // seek.
          avcodec_flush_buffers(m_audio_ctx);
          m_draining = false;
        }
        m_pkt_pending = false;
      }
    }
    // 3. The next packet, without waiting.
    if (m_audioq->AbortRequest()) return -1;
    // Wakes the read thread at once, so an empty queue does not cost the rest of its 10 ms wait.
    if (m_audioq->NbPackets() == 0) m_continue_read.notify_all();
    AVPacket* pkt = nullptr;
    // Taken without blocking: the mixer needs its block on time, and silence is better than
    // holding up the device and the other channels.
    const PacketTake took = take_packet(*m_audioq, false, pkt, m_pkt_serial);
    if (took == PacketTake::stopped) return -1;
    if (took == PacketTake::skipped) continue;
    if (took == PacketTake::flush) {
      // A flush marks a break in time, so the decoder's history, the pending stages and the
      // predicted next time all belong to the old place.
      avcodec_flush_buffers(m_audio_ctx);
      m_pkt_pending = false;
      m_draining = false;
      m_frames_pending = false;
      m_next_pts = AV_NOPTS_VALUE;
      // For such formats without a seek function of their own, frames that carry no time are
      // counted on from the stream's start.
      if ((m_ic->iformat != nullptr) &&
          (m_ic->iformat->flags & (AVFMT_NOBINSEARCH | AVFMT_NOGENSEARCH | AVFMT_NO_BYTE_SEEK)) &&
          m_ic->iformat->read_seek == nullptr) {
        m_next_pts = m_audio_st->start_time;
        m_next_pts_tb = m_audio_st->time_base;
      }
      continue;
    }
    // The empty packet that drains the decoder carries no sound, so it must not end a single step.
    const bool null_packet = pkt->data == nullptr && pkt->size == 0;
    if (send_packet(m_audio_ctx, pkt, m_draining, "audio")) {
      m_pkt_pending = true;
      if (!null_packet && m_step_audio != StepMark::none && !m_paused) update_step(false);
    }
    av_packet_free(&pkt);
  }
}

// ------------------------------------------------------------------- units

void add_media_record(const TMediaRecord& record) {
  std::lock_guard lock(g_records_lock);
  auto it = std::find_if(g_records.begin(), g_records.end(),
                         [&](const TMediaRecord& r) { return r.name == record.name; });
  // Names are unique: a record with a known name is replaced in place and keeps its position in
  // the list.
  if (it != g_records.end()) *it = record;
  else g_records.push_back(record);
}

std::vector<TMediaRecord> media_records() {
  std::lock_guard lock(g_records_lock);
  // Returns a copy made under the lock, so the caller can go through it while other threads add
  // records.
  return g_records;
}

void clear_media_records() {
  std::lock_guard lock(g_records_lock);
  g_records.clear();
}

void load_media_libraries() { LoadAVLib(); }
bool media_libraries_loaded() { return AVLibLoaded(); }
void unload_media_libraries() { UnloadAVLib(); }

int mixer_open_count() { return g_mixer_open_count; }

void avplayer_unit_initialize() { install_kit_sound_player(); }

void avplayer_unit_finalize() {
  // The kit loses its player maker first, so that it cannot ask for a new player while the device
  // is being closed.
  uninstall_kit_sound_player();
  // The device was opened once for all channels, so it is closed once whatever the count.
  // Resetting the count lets a later player start SDL again.
  if (g_mixer_open_count > 0) {
    Mix_CloseAudio();
    SDL_Quit();
    g_mixer_open_count = 0;
  }
  UnloadAVLib();
}
void avlib_unit_finalize() { UnloadAVLib(); }

}  // namespace nelvo::media
