// avlib: the process's binding to FFmpeg (libavutil, libavcodec, libavformat,
// libavfilter, libswscale, libswresample, libavdevice 5.1), the routing of
// FFmpeg's log lines to a receiver per calling thread, and the codec-option
// helpers that the player and the converter share.
//
// Threads and locks: FFmpeg's log callback may run on any thread. The
// receiver list (thread id -> IAVLogger) is guarded by one recursive lock of
// the process, held while the receiver's Log runs, so a receiver may log
// again; a receiver's own locks are therefore taken after it, never before.
// LoadAVLib and UnloadAVLib run on the main thread.
//
// The libraries are linked at build time: nothing is searched for or loaded
// by name, so no library planted in the current directory can ever run.
// LoadAVLib keeps only what 5.1 still has of the one-time registration (the
// log flags, the network layer, the log callback); UnloadAVLib undoes it, and
// a later LoadAVLib registers again.
//
// The media code was first written against FFmpeg 2.x. What it uses now,
// and where the behaviour differs:
//
//   2.x call                        5.1 counterpart, and what changed
//   ------------------------------  -----------------------------------------
//   avcodec_decode_audio4/video2    avcodec_send_packet + avcodec_receive_frame:
//                                   one packet may give several frames; end of
//                                   stream is a null packet, then AVERROR_EOF
//   avcodec_decode_subtitle2        unchanged
//   AVStream.codec                  AVStream.codecpar plus a decoder context of
//                                   our own (avcodec_parameters_to_context)
//   av_dup_packet / av_free_packet  av_packet_make_refcounted / av_packet_free;
//                                   packets live on the heap (av_packet_alloc);
//                                   the queue still counts 88 bytes per node
//   avpicture_* / av_picture_copy   av_image_fill_arrays / av_image_copy
//   channel_layout (uint64)         AVChannelLayout (av_channel_layout_*)
//   swr_alloc_set_opts              swr_alloc_set_opts2
//   av_frame_get_best_effort_ts     AVFrame.best_effort_timestamp
//   ffurl_register_protocol         "stream:" is an AVIOContext set on the format
//                                   context before it opens (inputs.h)
//   av_register_input_format        "air" is an input of our own (inputs.h)
//   av_gettime_relative             the core clock (every sleep and timer too)
//   *_register_all                  gone: 5.1 registers everything itself
//   "refcounted_frames" option,     dropped: frames are always reference-counted,
//   av_lockmgr_register,            5.1 locks itself, and edge emulation no
//   CODEC_FLAG_EMU_EDGE             longer exists
//
// The converter's rows (convert_run.cpp):
//
//   avcodec_encode_video2/audio2    avcodec_send_frame + avcodec_receive_packet:
//                                   a frame may give no packet or several;
//                                   draining sends a null frame once
//   av_bitstream_filter_filter      av_bsf_send_packet/receive_packet over a
//                                   chain of AVBSFContext, initialised from the
//                                   stream's parameters once its encoder is
//                                   open; the last filter's parameters become
//                                   the stream's
//   av_parser_change (stream copy)  gone: copied packets are written as read
//   AVFMT_RAWPICTURE                gone: uncompressed video is an ordinary
//                                   packet like any other
//   AVStream.cur_dts, first_dts,    private in 5.1: the step picks the output
//   av_stream_get_end_pts           stream whose last written dts is smallest,
//                                   OnVideoStats takes that dts as the end, and
//                                   the frame-duration test asks whether the
//                                   source stream has shown its first timestamp
//   avcodec_copy_context (copy)     avcodec_parameters_copy; the time base is
//                                   the input stream's (the muxer may change it
//                                   when it writes the header)
//   buffer "sws_param"              ignored by 5.1: the graph's scale_sws_opts
//                                   carry the scaler flags
//   "side_data_only_packets",       gone: 5.1 always sends side data alone, and
//   me_threshold                    has no motion-estimation threshold;
//                                   MeThreshold 0 still clears picture types
//   channel_layout "0x%x"           AVChannelLayout: native layouts are still
//                                   written as masks, others by their names
//   named mutex "AVMutex"           one mutex of the process: a killed process
//                                   can never hold it for the others
#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/opt.h>
}

namespace nelvo::media {

enum class TAVLogLevel { llPanic, llFatal, llError, llWarning, llInfo, llVerbose, llDebug };

// FFmpeg's numeric level: 0, 8, 16, 24, 32, 40, 48 in enumeration order; any
// other value maps to 48.
std::int32_t LogLevelToAV(TAVLogLevel level);

// A receiver of FFmpeg's log lines (the player, the converter).
class IAVLogger {
 public:
  virtual ~IAVLogger() = default;
  // One log line; runs on the thread that logged.
  virtual void Log(std::int32_t level, const std::string& text) = 0;
  // Lines whose level is numerically at most this are delivered.
  virtual std::int32_t GetLogLevel() = 0;
};

// Loads (registers) once; later calls do nothing until UnloadAVLib.
void LoadAVLib();
// Undoes LoadAVLib; harmless when nothing is loaded.
void UnloadAVLib();
bool AVLibLoaded();

// The calling thread's operating-system id, as AVLoggers keys it.
std::uint32_t CurrentThreadId();

// Which receiver gets the FFmpeg log lines of a thread. Adding a second
// receiver for one thread throws std::logic_error; removing an id that has
// no entry does nothing. Removal waits for a delivery in progress, so a
// receiver that removed itself is never called again.
void AVLoggersAdd(std::uint32_t thread_id, IAVLogger* logger);
void AVLoggersRemove(std::uint32_t thread_id);

// Registers `logger` for the calling thread for the object's lifetime.
class ScopedAVLogger {
 public:
  explicit ScopedAVLogger(IAVLogger* logger);
  ~ScopedAVLogger();
  ScopedAVLogger(const ScopedAVLogger&) = delete;
  ScopedAVLogger& operator=(const ScopedAVLogger&) = delete;

 private:
  std::uint32_t m_id;
};

// The function handed to av_log_set_callback. Lines are cut at 2048 bytes.
void AVLogCallback(void* context, int level, const char* format, va_list args);
inline constexpr std::size_t kAVLogLineBytes = 2048;

// av_opt_find, except that an option whose own flags are zero counts as not
// found. `object` points at an AVClass pointer (or is null: nothing found).
const AVOption* FindCodecOption(void* object, const char* name, const char* unit, int opt_flags,
                                int search_flags);

// The flags that pick a codec's options (encoding or decoding ones, of the
// codec's media type), and in `prefix` the type's letter ('v', 'a', 's'; 0
// for another type) by which an option line names that type alone.
int CodecOptionFlags(const AVCodec* codec, bool encoder, char& prefix);

// The options of `options` that the codec `codec_id` (its encoder when
// `encoder`, else its decoder) takes: those the first of `objects` knows or
// the codec's private class knows; a key with the media type's prefix letter
// ("v", "a", "s") is also tried without it. Null when no codec exists or
// nothing passes; the caller frees the result.
AVDictionary* FilterCodecOptions(AVDictionary* options, AVCodecID codec_id, bool encoder, void** objects);

// One filtered dictionary per stream for avformat_find_stream_info; null
// without streams. The caller frees each entry and the array (av_freep).
AVDictionary** StreamInfoOptions(AVFormatContext* context, AVDictionary* codec_options, void** objects);

// FFmpeg's text for an error code.
std::string AVErrorText(int error);

}  // namespace nelvo::media
