// The working records of one conversion run and the run's steps: opening
// inputs and outputs, stream selection, filter graphs, and the step loop of
// reading, decoding, filtering, encoding and muxing. Private to the
// converter (converter.cpp); the conversion thread alone touches it, except
// the read threads, which share only their packet queues.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "media/converter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/threadmessage.h>
#include <libswscale/swscale.h>
}

namespace nelvo::media {

// The records below point at each other in both directions, so these names must be known before
// any of them is defined. TAVReadInputThread stays incomplete here, which a plain pointer or a
// unique_ptr member allows.
struct InputStream;
struct OutputStream;
struct TAVFilterGraph;
class TAVReadInputThread;

// Owned by its graph's inputs vector. InputStream::filters holds raw pointers to the same object,
// so it must not be destroyed while the stream can still pass frames to it.
struct TInputFilter {
  AVFilterContext* filter = nullptr;
  InputStream* ist = nullptr;
  TAVFilterGraph* graph = nullptr;
  std::string aname;
};

struct TOutputFilter {
  AVFilterContext* filter = nullptr;
  OutputStream* ost = nullptr;
  TAVFilterGraph* graph = nullptr;
  // A plain libavfilter list node that no destructor here frees; it has to be released with
  // avfilter_inout_free.
  AVFilterInOut* out_tmp = nullptr;
  std::string aname;
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
};

// Inputs and outputs sit behind unique_ptr so that their addresses stay the same when the vectors
// grow, because the streams keep raw pointers to them.
struct TAVFilterGraph {
  int index = 0;
  std::string graph_desc;
  AVFilterGraph* graph = nullptr;
  std::vector<std::unique_ptr<TInputFilter>> inputs;
  std::vector<std::unique_ptr<TOutputFilter>> outputs;
};

struct InputFile {
  AVFormatContext* ctx = nullptr;
  TOwnInput own;
  TAirRecord* air = nullptr;  // an "air" input: packets come from the record's queue
  bool eof_reached = false;
  bool eagain = false;
  int ist_index = 0;
  std::int64_t ts_offset = 0;
  // AV_NOPTS_VALUE is the lowest 64-bit number, not zero, so test for it before doing arithmetic:
  // adding an offset would turn it into an ordinary-looking timestamp.
  std::int64_t last_ts = AV_NOPTS_VALUE;
  // The largest value works as "no limit" in comparisons, but adding a positive start time to it
  // overflows, so check for INT64_MAX first.
  std::int64_t recording_time = INT64_MAX;
  std::int64_t start_time = 0;
  int nb_streams = 0;
  bool rate_emu = false;
  std::unique_ptr<TAVReadInputThread> thread;
  // The queue does its own locking, which is why both threads may use it. It must outlive the read
  // thread, so free it only after the join.
  AVThreadMessageQueue* in_thread_queue = nullptr;
  bool joined = false;
  bool non_blocking = false;
};

struct InputStream {
  int file_index = 0;
  AVStream* st = nullptr;
  bool discard = true;
  int decoding_needed = 0;
  AVCodecContext* dec_ctx = nullptr;
  const AVCodec* dec = nullptr;
  AVFrame* decoded_frame = nullptr;
  std::int64_t start = 0;
  // The two next_ values start unset while dts and pts start at 0, so a zero in the latter does
  // not show that a timestamp has been seen.
  std::int64_t next_dts = AV_NOPTS_VALUE, dts = 0, next_pts = AV_NOPTS_VALUE, pts = 0;
  bool wrap_correction_done = false;
  std::int64_t filter_in_rescale_delta_last = AV_NOPTS_VALUE;
  double ts_scale = 1.0;
  bool saw_first_ts = false;
  AVDictionary* decoder_opts = nullptr;
  int top_field_first = -1;
  // These start at values no usable decoded frame has, so comparing the first one, say 1920x1080
  // against 0x0, already counts as a change of format.
  int resample_height = 0, resample_width = 0, resample_pix_fmt = -1;
  int resample_sample_fmt = -1, resample_sample_rate = 0, resample_channels = 0;
  // A custom layout can own a heap-allocated map, so copy it with av_channel_layout_copy; plain
  // assignment would leave two layouts sharing one map.
  AVChannelLayout resample_channel_layout{};
  std::vector<TInputFilter*> filters;
  std::int64_t nb_packets = 0;
  bool eof_sent = false;  // end of input given to the decoder and the filters
};

struct TOutputFile {
  AVFormatContext* ctx = nullptr;
  AVDictionary* opts = nullptr;
  int ost_index = 0;
  std::int64_t recording_time = INT64_MAX;
  std::int64_t start_time = 0;
  std::int64_t limit_filesize = INT64_MAX;
  AVIOContext* stream_io = nullptr;  // a "stream:" output
  // av_write_trailer is valid only after the header was written successfully, so a run that fails
  // earlier must not write a trailer.
  bool header_written = false;
};

struct OutputStream {
  int file_index = 0;
  int index = 0;
  int source_index = -1;
  AVStream* st = nullptr;
  bool encoding_needed = false;
  int frame_number = 0;
  InputStream* sync_ist = nullptr;
  std::int64_t sync_opts = 0;
  std::int64_t first_pts = 0;
  std::int64_t last_mux_dts = AV_NOPTS_VALUE;
  // One common unit makes streams with different time bases comparable: 90000 ticks of 1/90000 and
  // 48000 ticks of 1/48000 both become 1000000. While unset, it compares below every real dts.
  std::int64_t cur_dts = AV_NOPTS_VALUE;  // the last written dts in microseconds (for the step's choice)
  // A bitstream filter may give back no packet or several for one sent, so packets in and packets
  // written need not match in number.
  std::vector<AVBSFContext*> bitstream_filters;
  AVCodecContext* enc_ctx = nullptr;
  const AVCodec* enc = nullptr;
  std::int64_t max_frames = INT64_MAX;
  AVFrame* filtered_frame = nullptr;
  // 0/0 means not set; test it before converting, since dividing it out as a double gives NaN.
  AVRational frame_rate{0, 0};
  AVRational frame_aspect_ratio{0, 0};
  FILE* logfile = nullptr;
  std::string logname;
  TOutputFilter* filter = nullptr;
  std::string avfilter;
  SwsContext* sws_ctx = nullptr;
  SwsContext* sws_ctx_chg = nullptr;
  AVFrame* frame_rgb = nullptr;
  std::vector<std::uint8_t> rgb_buf;
  std::unique_ptr<TAVBitmap> bitmap;
  std::int64_t sws_flags = 4;
  AVDictionary* encoder_opts = nullptr;
  int finished = 0;  // 1 encoder finished, 2 muxer finished
  bool unavailable = false;
  bool stream_copy = false;
  bool attachment = false;
  int video_sync = -1;  // the method this stream uses, decided when it is initialised
  bool wrote_frame = false;
};

struct AVStreamMap {
  int file_index = 0, stream_index = 0, sync_file_index = 0, sync_stream_index = 0;
};

// Call Setup, then Transcode, then Finish, which is also the way out after a failure. Copying is
// deleted because two runs holding the same raw FFmpeg pointers would release them twice.
struct TConvertRun {
  explicit TConvertRun(TAVConverter& converter);
  // Defined out of line because destroying input_files also destroys each TAVReadInputThread, and
  // that needs the complete class.
  ~TConvertRun();
  TConvertRun(const TConvertRun&) = delete;
  TConvertRun& operator=(const TConvertRun&) = delete;

  // Set-up step 5 (options, inputs, maps, complex graphs, outputs); throws.
  void Setup();
  // The conversion loop, draining and trailers; the failure text, or empty.
  std::string Transcode();
  // Releases everything (also after a failure); idempotent.
  void Finish();

  // Both are references, so the converter and its options must outlive the run.
  TAVConverter& c;
  TAVConvertOptions& o;

  AVDictionary* codec_opts = nullptr;
  AVDictionary* format_opts = nullptr;
  // Records refer to one another by index as well as by pointer, so removing or reordering entries
  // during a run would break links such as file_index.
  std::vector<std::unique_ptr<InputFile>> input_files;
  std::vector<std::unique_ptr<InputStream>> input_streams;
  std::vector<std::unique_ptr<TOutputFile>> output_files;
  std::vector<std::unique_ptr<OutputStream>> output_streams;
  std::vector<AVStreamMap> stream_maps;
  std::vector<std::unique_ptr<TAVFilterGraph>> filtergraphs;
  AVSubtitle* subtitle_pending = nullptr;
  std::vector<std::uint8_t> subtitle_out;
  OutputStream* current_video = nullptr;
  bool threads_started = false;
  bool finished = false;

  // Options.
  void parse_option_lines(const TStringList& lines);
  void reset_option_dicts();
  AVDictionary* codec_options_for(const AVCodec* codec, bool encoder);
  // Inputs.
  void open_input(int i);
  void add_input_streams(InputFile& f, int file_index);
  void parse_stream_maps();
  // Outputs.
  void open_output(int i);
  OutputStream& new_output_stream(TOutputFile& of, int file_index, AVMediaType type, int source_index);
  // Filters.
  void init_complex_filters();
  int configure_filtergraph(TAVFilterGraph& fg);
  void bind_complex_input(TAVFilterGraph& fg, AVFilterInOut* in);
  int configure_input_filter(TAVFilterGraph& fg, TInputFilter& ifilter, AVFilterInOut* in);
  int configure_output_filter(TAVFilterGraph& fg, TOutputFilter& ofilter, AVFilterInOut* out);
  void init_simple_filtergraph(InputStream& ist, OutputStream& ost);
  int reap_filters();
  int transcode_from_filter(TAVFilterGraph& fg, InputStream*& best_ist);
  // Initialisation.
  void transcode_init();
  void init_encoder(OutputStream& ost);
  void init_stream_copy(OutputStream& ost);
  void init_bitstream_filters(OutputStream& ost);
  // Step.
  int transcode_step();
  bool need_output();
  OutputStream* choose_output();
  // The packet comes back through pkt, which leaves the int result free to carry a status.
  int get_input_packet(InputFile& f, AVPacket*& pkt);
  int process_input(int file_index);
  bool process_input_packet(InputStream& ist, const AVPacket* pkt);
  bool decode_audio(InputStream& ist, const AVPacket* pkt);
  bool decode_video(InputStream& ist, const AVPacket* pkt);
  void decode_subtitle(InputStream& ist, const AVPacket* pkt);
  void send_frame_to_filters(InputStream& ist, AVFrame* frame);
  void send_eof_to_filters(InputStream& ist);
  // The packet is const because the same one may also go to the decoder or to other copies;
  // changed timestamps belong in a separate packet.
  void do_streamcopy(InputStream& ist, OutputStream& ost, const AVPacket* pkt);
  void do_video_out(OutputStream& ost, AVFrame* frame);
  void do_audio_out(OutputStream& ost, AVFrame* frame);
  // A decoded subtitle is an AVSubtitle, not an AVFrame, so it cannot go through
  // send_frame_to_filters and needs this path of its own.
  void do_subtitle_out(OutputStream& ost, InputStream& ist, AVSubtitle* sub);
  void encode_and_write(OutputStream& ost, AVFrame* frame, const char* failure);
  void write_packet(OutputStream& ost, AVPacket* pkt);
  void mux_packet(OutputStream& ost, AVPacket* pkt);
  // Encoders may hold frames back for reordering or lookahead, so their last packets appear only
  // on draining, which has to come before the trailer.
  void flush_encoders();
  bool check_recording_time(OutputStream& ost);
  void close_output_stream(OutputStream& ost);
  void finish_output_stream(OutputStream& ost);
  void video_stats(OutputStream& ost, int packet_size);
  void update_statistics(bool last);
  void update_converted_duration(OutputStream& ost);
  // Read threads.
  void start_read_threads();
  // A reader can be blocked sending to a full queue; it has to be woken before the join, or the
  // conversion thread would wait forever.
  void stop_read_threads();
};

}  // namespace nelvo::media
