// The player's pictures: the video thread (decode, filter, queue), the
// refresh thread (present at the right time), the subtitle thread, and the
// copies into the registered surfaces.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/thread.h"
#include "media/player.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace nelvo::media {

namespace {

// Both sizes must equal the lengths of m_pictq and m_subpq in the class: the ring indexes wrap
// modulo these values, so a larger value here would run past the arrays.
constexpr int kPictureQueueSize = 4;
constexpr int kSubpictureQueueSize = 16;
// Seconds. compute_target_delay clamps a picture's delay between these two to get the lag or lead
// it tolerates, so a 0.02 s delay tolerates 0.04 s and a 0.5 s delay 0.1 s.
constexpr double kSyncThresholdMin = 0.04;
constexpr double kSyncThresholdMax = 0.1;
constexpr double kFrameDupThreshold = 0.1;
// A decoded frame that differs from the master clock by this many seconds or more is kept, since
// such a gap points to a jump in the timestamps rather than to a late frame.
constexpr double kNoSyncThreshold = 10.0;
// Blending, the alpha fill and the row copies all assume this layout of four bytes per pixel with
// blue first; another format needs changes in each of them.
constexpr AVPixelFormat kPictureFormat = AV_PIX_FMT_BGRA;

// Thrown while the filter graph is being built; video_loop catches it as a std::exception, logs
// the text and ends the decoding.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

class TAVVideoThread final : public core::Thread {
 public:
  explicit TAVVideoThread(TAVPlayer* p) : m_player(p) {}
  // The wait stands in this destructor because Execute is this class's override and uses m_player,
  // so both must outlive the run. The packet queue has to be aborted beforehand: video_loop blocks
  // on it and does not look at the terminate request.
  ~TAVVideoThread() override {
    Terminate();
    WaitFor();
  }

 protected:
  void Execute() override {
    ScopedAVLogger logger(m_player);
    m_player->video_loop();
  }

 private:
  TAVPlayer* m_player;
};

class TAVSubtitleThread final : public core::Thread {
 public:
  explicit TAVSubtitleThread(TAVPlayer* p) : m_player(p) {}
  // As with the video thread, the owner aborts the subtitle queue first, or this wait could last
  // until another packet arrives.
  ~TAVSubtitleThread() override {
    Terminate();
    WaitFor();
  }

 protected:
  void Execute() override {
    ScopedAVLogger logger(m_player);
    m_player->subtitle_loop();
  }

 private:
  TAVPlayer* m_player;
};

class TAVRefreshThread final : public core::Thread {
 public:
  explicit TAVRefreshThread(TAVPlayer* p) : m_player(p) {}
  // refresh_loop ends on m_abort alone, so that flag must be set before this destructor runs.
  ~TAVRefreshThread() override {
    Terminate();
    WaitFor();
  }

 protected:
  void Execute() override {
    ScopedAVLogger logger(m_player);
    m_player->refresh_loop();
  }

 private:
  TAVPlayer* m_player;
};

std::unique_ptr<core::Thread> make_refresh_thread(TAVPlayer* p) { return std::make_unique<TAVRefreshThread>(p); }

// Testing m_abort under the lock makes a call after the close has begun return at once. An early
// or spurious wake does no harm, as the callers loop and test their own conditions again.
void TAVPlayer::idle(int ms) {
  std::unique_lock lock(m_idle_lock);
  if (m_abort) return;
  m_idle_cond.wait_for(lock, std::chrono::milliseconds(ms));
}

int TAVPlayer::VideoWidth() const { return m_width; }
int TAVPlayer::VideoHeight() const { return m_height; }

double TAVPlayer::VideoFrameRate() const {
  if (m_video_st == nullptr) return 0;
  return av_q2d(m_video_st->r_frame_rate);
}

// Rounds to the nearest multiple of 16, with 16 as the least. A cropped width stays as it is: 1360
// + 8 = 1368, and clearing the low four bits gives 1360 again.
int TAVPlayer::display_width() const { return std::max((m_width + 8) & ~15, 16); }

// The graph is used by the video thread, so this only stores the text and then raises the flag
// that video_loop tests. Setting the same text again asks for nothing.
void TAVPlayer::SetVideoFilters(const std::string& text) {
  if (text == m_video_filters) return;
  m_video_filters = text;
  m_video_filter_changed = true;
}

void TAVPlayer::RegisterBitmap(TMediaSurface* bitmap) {
  std::lock_guard lock(m_bitmap_lock);
  if (std::find(m_bitmaps.begin(), m_bitmaps.end(), bitmap) != m_bitmaps.end()) return;
  m_bitmaps.push_back(bitmap);
  if (m_width > 0 && m_height > 0) bitmap->SetSize(display_width(), m_height);
}

// Each copy holds m_bitmap_lock from Map to Unmap, so once this returns no copy is still writing
// to the surface and its owner may destroy it. An unknown surface is ignored.
void TAVPlayer::UnregisterBitmap(TMediaSurface* bitmap) {
  std::lock_guard lock(m_bitmap_lock);
  std::erase(m_bitmaps, bitmap);
}

void TAVPlayer::resize_bitmaps(int w, int h, bool clear) {
  std::lock_guard lock(m_bitmap_lock);
  for (TMediaSurface* b : m_bitmaps) {
    b->SetSize(w, h);
    std::uint8_t* bits = nullptr;
    int pitch = 0;
    // Without clear the surface is only resized and never mapped; a surface that cannot be mapped
    // keeps its new size and is skipped.
    if (!clear || !b->Map(bits, pitch)) continue;
    for (int y = 0; y < h; ++y) {
      // The pitch counts bytes and may exceed w * 4, so each row starts from the base address
      // instead of following on from the row before.
      auto* row = reinterpret_cast<std::uint32_t*>(bits + static_cast<std::ptrdiff_t>(y) * pitch);
      std::fill(row, row + w, 0xFF000000u);
    }
    b->Unmap();
  }
}

// ------------------------------------------------------------- components

bool TAVPlayer::open_video_component(int stream_index) {
  // The fields the video thread reads are set before it is created, and true is returned only once
  // it exists. After two refusals the context is freed again and the player has no video stream.
  AVStream* st = m_ic->streams[stream_index];
  for (int attempt = 0; attempt < 2; ++attempt) {
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (codec == nullptr) return false;
    avcodec_free_context(&m_video_ctx);
    m_video_ctx = avcodec_alloc_context3(codec);
    if (m_video_ctx == nullptr || avcodec_parameters_to_context(m_video_ctx, st->codecpar) < 0) return false;
    // A refusal is tried once more with a fresh look-up.
    if (!open_decoder(m_video_ctx, codec, st)) continue;
    // close_video_component sets the stream to AVDISCARD_ALL, which makes the demuxer drop its
    // packets; this lets them through again.
    st->discard = AVDISCARD_DEFAULT;
    m_video_st = st;
    m_video_stream = stream_index;
    m_decoder_pix_fmt = m_video_ctx->pix_fmt;
    // A first size taken from the decoder, cut down to multiples of 16: 1366x768 becomes 1360x768.
    // configure_video_filters replaces it with the size the graph really delivers.
    m_width = m_video_ctx->width / 16 * 16;
    m_height = m_video_ctx->height / 16 * 16;
    m_video_pkt_serial = -1;
    m_video_draining = false;
    m_video_pending = false;
    // A close leaves the queue aborted and video_loop ends on an aborted queue, so the queue has
    // to start before the thread does.
    m_videoq->Start();
    m_video_thread = std::make_unique<TAVVideoThread>(this);
    m_attachments_req = true;
    return true;
  }
  avcodec_free_context(&m_video_ctx);
  return false;
}

// The order matters: abort the queue, wake a writer waiting for room in the ring, wait for the
// thread, and only then free the decoder, the graph and the pictures it works with. It may be
// called with nothing open.
void TAVPlayer::close_video_component() {
  if (m_videoq) m_videoq->Abort();
  {
    // With the mutex held, the writer has either not yet tested its condition, and will see the
    // abort, or is already waiting and gets this signal; without it the wake-up could be lost
    // between the two.
    std::lock_guard lock(m_pictq_mutex);
    m_pictq_cond.notify_all();
  }
  m_video_thread.reset();
  if (m_videoq) m_videoq->Flush();
  if (m_video_st != nullptr) m_video_st->discard = AVDISCARD_ALL;
  avcodec_free_context(&m_video_ctx);
  avfilter_graph_free(&m_vgraph);
  m_in_video_filter = m_out_video_filter = nullptr;
  // The frame is freed before the slot is reset, because the assignment would overwrite the only
  // pointer to it.
  for (TVideoPicture& vp : m_pictq) {
    av_frame_free(&vp.bmp);
    vp = TVideoPicture{};
  }
  m_pictq_rindex = m_pictq_windex = m_pictq_size = m_pictq_rindex_shown = 0;
  m_video_st = nullptr;
  m_video_stream = -1;
  m_width = m_height = 0;
}

bool TAVPlayer::open_subtitle_component(int stream_index) {
  AVStream* st = m_ic->streams[stream_index];
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (codec == nullptr) return false;
  m_subtitle_ctx = avcodec_alloc_context3(codec);
  if (m_subtitle_ctx == nullptr || avcodec_parameters_to_context(m_subtitle_ctx, st->codecpar) < 0) return false;
  // FFmpeg needs the packet time base to fill in the subtitle's own pts in microseconds, which
  // subtitle_loop prefers over the packet's.
  m_subtitle_ctx->pkt_timebase = st->time_base;
  // avcodec_open2 leaves the entries it did not use in the dictionary, so it is freed on both the
  // failing and the successful path.
  AVDictionary* opts = FilterCodecOptions(m_codec_opts, codec->id, false, m_codec_objects);
  if (avcodec_open2(m_subtitle_ctx, codec, &opts) < 0) {
    av_dict_free(&opts);
    avcodec_free_context(&m_subtitle_ctx);
    return false;
  }
  av_dict_free(&opts);
  st->discard = AVDISCARD_DEFAULT;
  m_subtitle_st = st;
  m_subtitle_stream = stream_index;
  m_subtitleq->Start();
  m_subtitle_thread = std::make_unique<TAVSubtitleThread>(this);
  return true;
}

// Same order as for video: abort, wake the writer, wait for the thread, then free what it used.
void TAVPlayer::close_subtitle_component() {
  if (m_subtitleq) m_subtitleq->Abort();
  {
    std::lock_guard lock(m_subpq_mutex);
    m_subpq_cond.notify_all();
  }
  m_subtitle_thread.reset();
  for (TSubPicture& sp : m_subpq) {
    // Only slots marked used own a decoded subtitle; video_refresh clears the mark when it frees
    // one, which prevents a second free here.
    if (sp.used) avsubtitle_free(&sp.sub);
    sp = TSubPicture{};
  }
  m_subpq_rindex = m_subpq_windex = m_subpq_size = 0;
  if (m_subtitleq) m_subtitleq->Flush();
  if (m_subtitle_st != nullptr) m_subtitle_st->discard = AVDISCARD_ALL;
  avcodec_free_context(&m_subtitle_ctx);
  m_subtitle_st = nullptr;
  m_subtitle_stream = -1;
}

// ------------------------------------------------------------ video thread

TAVPlayer::PacketTake TAVPlayer::take_packet(TAVPacketQueue& queue, bool block, AVPacket*& pkt, int& pkt_serial) {
  int serial = 0;
  if (queue.Get(pkt, block, &serial) < 0) return PacketTake::stopped;
  // The end and flush marks are packets owned by the player and recognized by address. They are
  // queued again and again, so they must not be freed as an ordinary packet is.
  if (pkt == m_eof_pkt) {
    MarkPlaybackFinished();
    return PacketTake::skipped;
  }
  pkt_serial = serial;
  if (pkt == m_flush_pkt) return PacketTake::flush;
  // A flush raises the queue's serial. If a packet was queued under serial 3 and the queue now
  // stands at 4, it belongs to the stretch before the seek and is freed undecoded.
  if (serial != queue.Serial()) {
    av_packet_free(&pkt);
    return PacketTake::skipped;
  }
  return PacketTake::packet;
}

bool TAVPlayer::send_packet(AVCodecContext* ctx, const AVPacket* pkt, bool& draining, const char* kind) {
  if (pkt->data == nullptr && pkt->size == 0) {
    // The decoder is already draining, so a second empty packet has nothing to add.
    if (draining) return false;
    avcodec_send_packet(ctx, nullptr);
    draining = true;
    return true;
  }
  // After a drain FFmpeg's decoder refuses input until it is flushed, so without this nothing sent
  // later would be decoded.
  if (draining) {
    avcodec_flush_buffers(ctx);
    draining = false;
  }
  const int r = avcodec_send_packet(ctx, pkt);
  // EAGAIN only means that decoded output is still waiting, so it is not reported as an error. The
  // caller keeps ownership of the packet either way.
  if (r < 0 && r != AVERROR(EAGAIN)) Log(AV_LOG_WARNING, std::string(kind) + " decode error: " + AVErrorText(r));
  return true;
}

// Gives 1 with a frame to show, 0 when the frame came too late and was dropped, and -1 when the
// queue was stopped. One packet may give several frames or none, so the decoder is emptied before
// the next packet is taken.
int TAVPlayer::get_video_frame(AVFrame* frame) {
  for (;;) {
    // After a seek the serials differ; frames still inside the decoder are then left unread, and
    // the queue is read on up to the flush mark, which clears them.
    if (m_video_pending && m_video_pkt_serial == m_videoq->Serial()) {
      int r = avcodec_receive_frame(m_video_ctx, frame);
      if (r >= 0) break;
      // The drain is complete. The flush makes the decoder usable again, for instance for a seek
      // back after the end, and the serial records which stretch was finished.
      if (r == AVERROR_EOF) {
        m_video_finished_serial = m_video_pkt_serial;
        avcodec_flush_buffers(m_video_ctx);
        m_video_draining = false;
      }
      m_video_pending = false;
    }
    AVPacket* pkt = nullptr;
    const PacketTake took = take_packet(*m_videoq, true, pkt, m_video_pkt_serial);
    if (took == PacketTake::stopped) return -1;
    if (took == PacketTake::skipped) continue;
    // The first packet after a seek does not continue the old stretch, so the decoder's reference
    // frames and delayed output are cleared.
    if (took == PacketTake::flush) {
      avcodec_flush_buffers(m_video_ctx);
      m_video_draining = false;
      m_video_pending = false;
      continue;
    }
    send_packet(m_video_ctx, pkt, m_video_draining, "video");
    m_video_pending = true;
    av_packet_free(&pkt);
  }
  frame->pts = frame->best_effort_timestamp;
  if (FrameDrop && frame->pts != AV_NOPTS_VALUE && m_step_video == StepMark::none) {
    double dpts = av_q2d(m_video_st->time_base) * static_cast<double>(frame->pts);
    double diff = dpts - master_clock();
    // Drops a frame that would be late after filtering. At a master clock of 5.00 s and a filter
    // delay of 0.01 s, a frame of 5.005 s gives 0.005 - 0.01 < 0 and goes. The serial test keeps
    // frames whose clock still belongs to another stretch, and requiring a waiting packet keeps
    // the last frame of the queue.
    if (!std::isnan(diff) && std::fabs(diff) < kNoSyncThreshold && diff - m_frame_last_filter_delay < 0 &&
        m_video_pkt_serial == m_vidclk.serial && m_videoq->NbPackets() > 0) {
      av_frame_unref(frame);
      return 0;
    }
  }
  return 1;
}

// Builds the chain source, user filters, crop, sink for this frame's size and format. It runs on
// the video thread, and a failed step throws, which ends video_loop.
void TAVPlayer::configure_video_filters(AVFrame* frame) {
  avfilter_graph_free(&m_vgraph);
  // Freeing the graph also freed its filters, so these pointers would otherwise dangle if a later
  // step throws.
  m_in_video_filter = m_out_video_filter = nullptr;
  m_vgraph = avfilter_graph_alloc();
  if (m_vgraph == nullptr) throw std::bad_alloc();
  m_vgraph->nb_threads = 1;
  av_opt_set(m_vgraph, "scale_sws_opts", "flags=bicubic", 0);
  AVRational tb = m_video_st->time_base;
  AVRational fr = av_guess_frame_rate(m_ic, m_video_st, nullptr);
  AVRational sar = frame->sample_aspect_ratio;
  if (sar.den < 1) sar = {0, 1};
  // The source is declared at the frame's true width: a wider declaration
  // would read past each row.
  std::string args = fmt::format("video_size={}x{}:pix_fmt={}:time_base={}/{}:pixel_aspect={}/{}", frame->width,
                                 frame->height, frame->format, tb.num, tb.den, sar.num, std::max(sar.den, 1));
  if (fr.num != 0 && fr.den != 0) args += fmt::format(":frame_rate={}/{}", fr.num, fr.den);
  if (avfilter_graph_create_filter(&m_in_video_filter, avfilter_get_by_name("buffer"), "ffplay_buffer", args.c_str(),
                                   nullptr, m_vgraph) < 0)
    throw Failure("Can not create filter");
  if (avfilter_graph_create_filter(&m_out_video_filter, avfilter_get_by_name("buffersink"), "ffplay_buffersink",
                                   nullptr, nullptr, m_vgraph) < 0)
    throw Failure("Can not create buffersink filter");
  const AVPixelFormat fmts[] = {kPictureFormat, AV_PIX_FMT_NONE};
  // Restricts the sink to one format, so FFmpeg converts whatever the decoder or the user's
  // filters deliver into it.
  if (av_opt_set_int_list(m_out_video_filter, "pix_fmts", fmts, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN) < 0)
    throw Failure("Can not create pix format filter");
  AVFilterContext* crop = nullptr;
  // The expressions are evaluated on the crop's own input, after the user's filters: 1920x1080
  // becomes 1920x1072.
  if (avfilter_graph_create_filter(&crop, avfilter_get_by_name("crop"), "ffplay_crop",
                                   "floor(in_w/16)*16:floor(in_h/16)*16", nullptr, m_vgraph) < 0)
    throw Failure("Can not create crop filter");
  if (avfilter_link(crop, 0, m_out_video_filter, 0) < 0) throw Failure("Can not link filter crop");
  configure_filter_graph(m_vgraph, m_video_filters, m_in_video_filter, crop);
  // Read from the sink and not from the frame, since user filters may scale or rotate; the values
  // exist only once the graph has been configured.
  m_width = av_buffersink_get_w(m_out_video_filter);
  m_height = av_buffersink_get_h(m_out_video_filter);
  int w = display_width(), h = m_height;
  core::Thread::Synchronize([this, w, h] { resize_bitmaps(w, h, true); });
}

bool TAVPlayer::queue_picture(AVFrame* src, double pts, double duration, std::int64_t pos, int serial) {
  // Blocks while the ring is full. On false because of an abort src has not been touched, and the
  // caller releases it.
  std::unique_lock lock(m_pictq_mutex);
  m_pictq_cond.wait(lock, [&] { return m_pictq_size < kPictureQueueSize || m_videoq->AbortRequest(); });
  if (m_videoq->AbortRequest()) return false;
  TVideoPicture& vp = m_pictq[m_pictq_windex];
  // The slot can be filled without the lock: only the video thread writes at the write index, and
  // readers do not look at the slot until m_pictq_size counts it.
  lock.unlock();
  vp.sar = src->sample_aspect_ratio;
  if (vp.width != src->width || vp.height != src->height) {
    vp.width = src->width;
    vp.height = src->height;
    av_frame_free(&vp.bmp);
    vp.pix_fmt = static_cast<AVPixelFormat>(av_buffersink_get_format(m_out_video_filter));
  }
  if (vp.bmp == nullptr) vp.bmp = av_frame_alloc();
  if (vp.bmp == nullptr) return false;
  // av_frame_move_ref overwrites its target without releasing it, so a picture left in the slot
  // must go first. Afterwards src is empty and the slot owns the data.
  av_frame_unref(vp.bmp);
  av_frame_move_ref(vp.bmp, src);
  vp.pts = pts;
  vp.duration = duration;
  vp.pos = pos;
  vp.serial = serial;
  // Counting the slot comes last: from here on the refresh thread may read it, so all its fields
  // must be complete.
  lock.lock();
  m_pictq_windex = (m_pictq_windex + 1) % kPictureQueueSize;
  ++m_pictq_size;
  m_pictq_cond.notify_all();
  return true;
}

void TAVPlayer::video_loop() {
  AVFrame* frame = av_frame_alloc();
  AVFrame* filtered = av_frame_alloc();
  if (frame == nullptr || filtered == nullptr) {
    av_frame_free(&frame);
    av_frame_free(&filtered);
    return;
  }
  // No pixel format has the value -2 (AV_PIX_FMT_NONE is -1), so the first frame cannot match
  // these values.
  int last_w = 0, last_h = 0, last_fmt = -2;
  try {
    for (;;) {
      while (m_paused && !m_videoq->AbortRequest() && m_step_video == StepMark::none) idle(10);
      if (m_abort || m_videoq->AbortRequest()) break;
      int r = get_video_frame(frame);
      if (r < 0) break;
      if (r == 0) continue;
      double returned = now_seconds();
      (void)returned;
      // A stream may change its size or format midway, and the buffer source accepts only what it
      // was declared with.
      if (frame->width != last_w || frame->height != last_h || frame->format != last_fmt || m_vgraph == nullptr) {
        configure_video_filters(frame);
        last_w = frame->width;
        last_h = frame->height;
        last_fmt = frame->format;
      }
      if (m_video_filter_changed) {
        {
          std::unique_lock lock(m_pictq_mutex);
          m_pictq_cond.wait(lock, [&] { return m_pictq_size == 0 || m_videoq->AbortRequest(); });
        }
        m_frame_timer = now_seconds();
        configure_video_filters(frame);
        m_video_filter_changed = false;
      }
      // Both values are taken before the frame is handed over, because av_buffersrc_add_frame
      // takes its reference and resets it.
      int serial = m_video_pkt_serial;
      std::int64_t pos = frame->pkt_pos;
      if (av_buffersrc_add_frame(m_in_video_filter, frame) < 0) break;
      bool stop = false;
      // One input frame may give no output or several, as with a filter that changes the frame
      // rate, so the sink is read until it has nothing more.
      for (;;) {
        double before = now_seconds();
        int g = av_buffersink_get_frame_flags(m_out_video_filter, filtered, 0);
        if (g < 0) {
          if (g == AVERROR_EOF) m_video_finished_serial = serial;
          break;
        }
        // get_video_frame counts this time into its lateness test. A measurement above one second
        // is taken as an outlier and reset, or it would get many good frames dropped.
        m_frame_last_filter_delay = now_seconds() - before;
        if (std::fabs(m_frame_last_filter_delay) > 1.0) m_frame_last_filter_delay = 0;
        AVRational ofr = av_buffersink_get_frame_rate(m_out_video_filter);
        AVRational otb = av_buffersink_get_time_base(m_out_video_filter);
        // The inverse of the frame rate: 25/1 gives 0.04 s, and an unknown rate gives 0. The pts
        // is scaled by the sink's time base, so 250 at 1/25 is 10.0 s.
        double duration = (ofr.num != 0 && ofr.den != 0) ? av_q2d(AVRational{ofr.den, ofr.num}) : 0;
        double pts = filtered->pts == AV_NOPTS_VALUE ? NAN : static_cast<double>(filtered->pts) * av_q2d(otb);
        if (!queue_picture(filtered, pts, duration, pos, serial)) {
          stop = true;
          break;
        }
        av_frame_unref(filtered);
      }
      av_frame_unref(filtered);
      if (stop) break;
    }
  } catch (const std::exception& e) {
    Log(AV_LOG_ERROR, e.what());  // a filter-graph failure ends the thread's work
  }
  av_frame_free(&frame);
  av_frame_free(&filtered);
}

// --------------------------------------------------------- subtitle thread

void TAVPlayer::subtitle_loop() {
  // Packets of an earlier serial are decoded too; the subtitle carries its packet's serial, and
  // video_refresh discards it by that.
  for (;;) {
    while (m_paused && !m_subtitleq->AbortRequest()) idle(10);
    AVPacket* pkt = nullptr;
    int serial = 0;
    if (m_subtitleq->Get(pkt, true, &serial) < 0) break;
    // The end mark is skipped without a report: take_packet, used for the audio and video queues,
    // reports the end.
    if (pkt == m_eof_pkt) continue;
    if (pkt == m_flush_pkt) {
      avcodec_flush_buffers(m_subtitle_ctx);
      continue;
    }
    {
      std::unique_lock lock(m_subpq_mutex);
      m_subpq_cond.wait(lock, [&] { return m_subpq_size < kSubpictureQueueSize || m_subtitleq->AbortRequest(); });
    }
    if (m_subtitleq->AbortRequest()) {
      av_packet_free(&pkt);
      break;
    }
    // Only this thread writes at the write index, and the slot is not yet counted, so it is
    // decoded into without the lock.
    TSubPicture& sp = m_subpq[m_subpq_windex];
    int got = 0;
    int r = avcodec_decode_subtitle2(m_subtitle_ctx, &sp.sub, &got, pkt);
    if (r >= 0 && got != 0) {
      double pts = pkt->pts != AV_NOPTS_VALUE ? av_q2d(m_subtitle_st->time_base) * static_cast<double>(pkt->pts) : 0;
      // The decoder's own time, in microseconds, wins over the packet's: 5000000 gives 5.0 s.
      if (sp.sub.pts != AV_NOPTS_VALUE) pts = static_cast<double>(sp.sub.pts) / AV_TIME_BASE;
      if (sp.sub.format == 0) {  // bitmap subtitles are shown; text ones are not
        sp.pts = pts;
        sp.serial = serial;
        sp.used = true;
        std::lock_guard lock(m_subpq_mutex);
        m_subpq_windex = (m_subpq_windex + 1) % kSubpictureQueueSize;
        ++m_subpq_size;
      } else {
        avsubtitle_free(&sp.sub);
      }
    }
    av_packet_free(&pkt);
  }
}

// ---------------------------------------------------------- presentation

double TAVPlayer::vp_duration(const TVideoPicture& a, const TVideoPicture& b) const {
  // Across a seek the two times are unrelated, and 0 lets the first new picture appear without
  // waiting for the old one.
  if (a.serial != b.serial) return 0.0;
  double d = b.pts - a.pts;
  // A missing, backward or implausibly large step falls back to the picture's nominal duration.
  // Normally 1.00 followed by 1.04 gives 0.04.
  if (std::isnan(d) || d <= 0 || d > m_max_frame_duration) return a.duration;
  return d;
}

double TAVPlayer::compute_target_delay(double delay) {
  if (master_type() == TAVClock::clVideo) return delay;
  double diff = get_clock(m_vidclk) - master_clock();
  // For a delay of 0.04 s the threshold is 0.04. Video 0.06 s behind gives max(0, -0.02) = 0, so
  // it shows at once; 0.05 s ahead doubles the delay to 0.08. A delay of 0.2 s with a lead of 0.15
  // s is stretched to 0.35 instead. An unknown clock gives NaN and leaves the delay alone.
  double threshold = std::max(kSyncThresholdMin, std::min(kSyncThresholdMax, delay));
  if (!std::isnan(diff) && std::fabs(diff) < m_max_frame_duration) {
    if (diff <= -threshold) delay = std::max(0.0, delay + diff);
    else if (diff >= threshold && delay > kFrameDupThreshold) delay = delay + diff;
    else if (diff >= threshold) delay = 2 * delay;
  }
  return delay;
}

void TAVPlayer::picture_next() {
  std::lock_guard lock(m_pictq_mutex);
  // The picture last shown stays at the read index, because its pts is needed to time the next
  // one. So the first call only marks it as shown; later calls release it, step on and make room
  // for the writer.
  if (m_pictq_rindex_shown == 0) {
    m_pictq_rindex_shown = 1;
    return;
  }
  if (m_pictq[m_pictq_rindex].bmp != nullptr) av_frame_unref(m_pictq[m_pictq_rindex].bmp);
  m_pictq_rindex = (m_pictq_rindex + 1) % kPictureQueueSize;
  --m_pictq_size;
  m_pictq_cond.notify_all();
}

void TAVPlayer::blend_subtitle(TVideoPicture& vp) {
  std::lock_guard lock(m_subpq_mutex);
  if (m_subpq_size == 0 || vp.bmp == nullptr || vp.bmp->data[0] == nullptr) return;
  TSubPicture& sp = m_subpq[m_subpq_rindex];
  if (vp.pts < sp.pts + static_cast<double>(sp.sub.start_display_time) / 1000.0) return;
  for (unsigned i = 0; i < sp.sub.num_rects; ++i) {
    const AVSubtitleRect* r = sp.sub.rects[i];
    if (r->type != SUBTITLE_BITMAP || r->data[0] == nullptr || r->data[1] == nullptr) continue;
    // The rectangle is cut to the picture, while the source is still indexed from its own origin:
    // x = -10 and w = 100 draws columns 0 to 89, starting with source column 10.
    int x0 = std::clamp(r->x, 0, vp.bmp->width), y0 = std::clamp(r->y, 0, vp.bmp->height);
    int x1 = std::clamp(r->x + r->w, 0, vp.bmp->width), y1 = std::clamp(r->y + r->h, 0, vp.bmp->height);
    const auto* palette = reinterpret_cast<const std::uint32_t*>(r->data[1]);
    for (int y = y0; y < y1; ++y) {
      std::uint8_t* dst = vp.bmp->data[0] + static_cast<std::ptrdiff_t>(y) * vp.bmp->linesize[0];
      const std::uint8_t* src = r->data[0] + static_cast<std::ptrdiff_t>(y - r->y) * r->linesize[0];
      for (int x = x0; x < x1; ++x) {
        std::uint32_t c = palette[src[x - r->x]];
        // Palette entries hold alpha in the top byte and blue in the lowest, so their colour bytes
        // match the picture's order.
        unsigned a = c >> 24;
        if (a == 0) continue;
        std::uint8_t* p = dst + 4 * x;
        const unsigned nb = c & 0xFF, ng = (c >> 8) & 0xFF, nr = (c >> 16) & 0xFF;
        // Weighted mean by alpha: 100 under 200 at alpha 128 gives (100 * 127 + 200 * 128) / 255 =
        // 150. The picture's own alpha byte is left as it is.
        p[0] = static_cast<std::uint8_t>((p[0] * (255 - a) + nb * a) / 255);
        p[1] = static_cast<std::uint8_t>((p[1] * (255 - a) + ng * a) / 255);
        p[2] = static_cast<std::uint8_t>((p[2] * (255 - a) + nr * a) / 255);
      }
    }
  }
}

void TAVPlayer::show_picture(TVideoPicture& vp) {
  // Main thread.
  if (m_abort || vp.bmp == nullptr || vp.bmp->data[0] == nullptr) return;
  const int dw = display_width(), dh = m_height;
  {
    std::lock_guard lock(m_bitmap_lock);
    for (TMediaSurface* b : m_bitmaps) {
      // A surface may have another size here, for example after SetCoverImage sized it to the
      // cover.
      if (b->Width() != dw || b->Height() != dh) b->SetSize(dw, dh);
      std::uint8_t* bits = nullptr;
      int pitch = 0;
      if (!b->Map(bits, pitch)) continue;
      const int src_pitch = vp.bmp->linesize[0];
      const int rows = std::min(dh, vp.bmp->height);
      // With equal pitches and enough rows the whole plane, padding included, goes in one copy.
      if (src_pitch == pitch && rows == dh) {
        av_image_copy_plane(bits, pitch, vp.bmp->data[0], src_pitch, pitch, dh);
      } else {
        // Each row moves at most the narrower of the two rows.
        const int row = std::min({dw * 4, std::abs(src_pitch), pitch});
        for (int y = 0; y < rows; ++y)
          std::memcpy(bits + static_cast<std::ptrdiff_t>(y) * pitch,
                      vp.bmp->data[0] + static_cast<std::ptrdiff_t>(y) * src_pitch, static_cast<std::size_t>(row));
      }
      // If the decoder itself delivers BGRA, the source's alpha bytes pass through and could make
      // the surface transparent, so they are set to opaque.
      if (m_decoder_pix_fmt == kPictureFormat) {
        for (int y = 0; y < dh; ++y) {
          std::uint8_t* p = bits + static_cast<std::ptrdiff_t>(y) * pitch;
          for (int x = 0; x < dw; ++x) p[4 * x + 3] = 255;
        }
      }
      b->Unmap();
    }
  }
  // Releases the pixels early while the slot keeps its pts and serial for timing the next picture.
  // A second call for the same slot then returns at the top.
  av_frame_unref(vp.bmp);
  double now = now_seconds();
  if (m_frame_count++ == 0) m_fps_start = now;
  // Whole seconds, at least one, divide the count: 60 pictures after 2.5 s give 60 / 2 = 30.
  m_fps = m_frame_count / std::max(1.0, std::floor(now - m_fps_start));
  // Called after m_bitmap_lock is released; that mutex is not recursive, so a handler that
  // registers a surface would otherwise deadlock.
  if (OnVideoDisplay) OnVideoDisplay(this);
}

void TAVPlayer::present(TVideoPicture& vp) {
  blend_subtitle(vp);
  // The slot is captured by reference, which relies on Synchronize returning only after the call
  // has run. Meanwhile the slot still counts in the ring, so the video thread cannot refill it.
  core::Thread::Synchronize([this, &vp] { show_picture(vp); });
}

void TAVPlayer::check_external_clock_speed() {
  // Real-time inputs: the external clock follows how full the queues run.
  const bool video = m_video_stream >= 0, audio = m_audio_stream >= 0;
  const int vn = video ? m_videoq->NbPackets() : 0, an = audio ? m_audioq->NbPackets() : 0;
  double speed = m_extclk.speed;
  // Few packets slow the clock by 0.001 per step down to 0.900, and this test wins if one queue is
  // low and the other high. Many speed it up to 1.010. In between the quotient is the sign of the
  // difference, so 0.950 moves to 0.951.
  if ((video && vn <= 50) || (audio && an <= 50)) speed = std::max(0.900, speed - 0.001);
  else if ((video && vn > 200) || (audio && an > 200)) speed = std::min(1.010, speed + 0.001);
  else if (speed != 1.0) speed = speed + 0.001 * (1.0 - speed) / std::fabs(1.0 - speed);
  // The clock is set to its present reading before the speed changes, so the new speed counts only
  // from now on and the reading does not jump.
  set_clock(m_extclk, get_clock(m_extclk), m_extclk.serial);
  m_extclk.speed = speed;
}

void TAVPlayer::video_refresh() {
  if (m_video_st == nullptr) return;
  for (;;) {
    TVideoPicture* last;
    TVideoPicture* vp;
    {
      std::lock_guard lock(m_pictq_mutex);
      // The picture already shown is still counted in the size, so it is subtracted to see whether
      // a new one waits.
      if (m_pictq_size - m_pictq_rindex_shown <= 0) return;
      last = &m_pictq[m_pictq_rindex];
      vp = &m_pictq[(m_pictq_rindex + m_pictq_rindex_shown) % kPictureQueueSize];
    }
    if (vp->serial != m_videoq->Serial()) {
      picture_next();
      continue;
    }
    double now = now_seconds();
    // The first picture of a new stretch starts the schedule afresh; the old due time means
    // nothing after a seek.
    if (last->serial != vp->serial) m_frame_timer = now;
    if (m_paused) return;
    double delay = compute_target_delay(vp_duration(*last, *vp));
    // m_frame_timer is when the last picture was due. Too early means returning and trying again
    // at the next refresh, about 5 ms later.
    if (now < m_frame_timer + delay) return;
    // Adding the delay instead of taking the present time keeps small lags from adding up. Only
    // when more than 0.1 s behind does the schedule restart at now, which avoids a burst of
    // overdue pictures.
    m_frame_timer += delay;
    if (delay > 0 && now - m_frame_timer > kSyncThresholdMax) m_frame_timer = now;
    {
      std::lock_guard lock(m_pictq_mutex);
      if (!std::isnan(vp->pts)) {
        set_clock(m_vidclk, vp->pts, vp->serial);
        sync_clock_to_slave(m_extclk, m_vidclk);
      }
    }
    {
      std::unique_lock lock(m_pictq_mutex);
      if (m_pictq_size - m_pictq_rindex_shown > 1) {
        TVideoPicture* next = &m_pictq[(m_pictq_rindex + m_pictq_rindex_shown + 1) % kPictureQueueSize];
        lock.unlock();
        double duration = vp_duration(*vp, *next);
        // If this picture's time is over and another waits, it is skipped. A single step is
        // exempt, since its picture must be shown.
        if (m_step_video == StepMark::none && FrameDrop && now > m_frame_timer + duration) {
          picture_next();
          continue;
        }
      }
    }
    picture_next();
    break;
  }
  // Subtitles whose time is over go.
  {
    std::lock_guard lock(m_subpq_mutex);
    while (m_subpq_size > 0) {
      TSubPicture& sp = m_subpq[m_subpq_rindex];
      TSubPicture* sp2 = m_subpq_size > 1 ? &m_subpq[(m_subpq_rindex + 1) % kSubpictureQueueSize] : nullptr;
      double vpts = m_vidclk.pts;
      // A subtitle at 10.0 s with an end time of 3000 ms stays until 13.0 s, but goes sooner if
      // the next one starts or a seek has changed the serial.
      bool keep = sp.serial == m_subtitleq->Serial() &&
                  vpts <= sp.pts + static_cast<double>(sp.sub.end_display_time) / 1000.0 &&
                  (sp2 == nullptr || vpts <= sp2->pts + static_cast<double>(sp2->sub.start_display_time) / 1000.0);
      if (keep) break;
      avsubtitle_free(&sp.sub);
      sp.used = false;
      m_subpq_rindex = (m_subpq_rindex + 1) % kSubpictureQueueSize;
      --m_subpq_size;
      m_subpq_cond.notify_all();
    }
  }
  TVideoPicture* shown;
  {
    // picture_next has moved on, so the read index now names the picture chosen above.
    std::lock_guard lock(m_pictq_mutex);
    shown = &m_pictq[m_pictq_rindex];
  }
  present(*shown);
  if (m_step_video != StepMark::none && !m_paused) update_step(true);
}

void TAVPlayer::SetCoverImage(int width, int height, const ByteString& pixels) {
  std::lock_guard lock(m_bitmap_lock);
  // A size of zero or less, or too few bytes, removes the cover: 640x480 needs 1228800. The cast
  // comes first so that the product is not computed in int.
  if (width <= 0 || height <= 0 || pixels.size() < static_cast<std::size_t>(width) * height * 4) {
    m_cover_w = m_cover_h = 0;
    m_cover.clear();
    return;
  }
  m_cover_w = width;
  m_cover_h = height;
  m_cover = pixels.substr(0, static_cast<std::size_t>(width) * height * 4);
  for (TMediaSurface* b : m_bitmaps) b->SetSize(width, height);
}

void TAVPlayer::show_cover() {
  // Main thread.
  {
    std::lock_guard lock(m_bitmap_lock);
    // Tested again under the lock, because the cover may have been removed between the refresh
    // thread's check and this call.
    if (m_abort || m_cover_w == 0 || m_cover_h == 0) return;
    TAVBitmap cover(reinterpret_cast<std::uint8_t*>(m_cover.data()), m_cover_w, m_cover_h);
    for (TMediaSurface* b : m_bitmaps) cover.CopyDataToBitmap(*b);
  }
  if (OnVideoDisplay) OnVideoDisplay(this);
}

void TAVPlayer::refresh_loop() {
  while (!m_abort) {
    bool cover = false;
    if (!m_paused) {
      std::lock_guard lock(m_refresh_mutex);
      if (m_realtime && master_type() == TAVClock::clExternal) check_external_clock_speed();
      if (m_video_st != nullptr) {
        video_refresh();
      } else if (m_audio_st != nullptr && m_cover_w > 0) {
        core::Thread::Synchronize([this] { show_cover(); });
        cover = true;
      }
    }
    // The wait comes after m_refresh_mutex is released, which gives a stream switch its chance to
    // take it. Video needs the fine 5 ms step, while a still cover is redrawn only about ten times
    // a second.
    idle(cover ? 100 : m_video_st != nullptr ? 5 : 20);
  }
}

}  // namespace nelvo::media
