/*
 * Runs one conversion with FFmpeg. Setup opens inputs, filter graphs and outputs; Transcode
 * prepares the codecs, writes the headers and repeats transcode_step until no output wants more;
 * Finish releases everything. A step picks the output stream furthest behind, reads a packet from
 * an input that feeds it, decodes it into the filter graphs and passes finished frames through
 * encoder, bitstream filters and muxer. Errors travel as exceptions from fail, and Transcode turns
 * those of the run into its returned text. Streams, files and graphs refer to each other by index
 * or raw pointer, so their lists live until Finish.
 */
#include "media/convert_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "core/clock.h"
#include "core/thread.h"
#include "media/packet_queue.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/avstring.h>
#include <libavutil/imgutils.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mathematics.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/time.h>
}

namespace nelvo::media {

namespace {

// The number alone says nothing to a user: FFmpeg's own words follow it.
std::string open_error(const std::string& name, int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof text);
  return fmt::format("Could not open file:{} error({})! {}", name, err, text);
}

// "AVMutex": one lock of the process around FFmpeg set-up, codec opening and
// closing and encoder calls of every converter. Recursive because set-up
// frees packets and closes inputs under it as well.
std::recursive_mutex g_av_mutex;
using AVLock = std::lock_guard<std::recursive_mutex>;

// Throws, so a caller that still owns raw FFmpeg objects must free them, or hand them to one of
// the run's lists, before calling this.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// The core clock in microseconds: FFmpeg's relative clock of the run.
std::int64_t relative_clock() { return static_cast<std::int64_t>(core::ticks()) * 1000; }

// The class stands in for an object in option lookups: with AV_OPT_SEARCH_FAKE_OBJ, av_opt_find
// accepts the address of an AVClass pointer, and no context has to be allocated.
const AVClass* codec_class() { return avcodec_get_class(); }
const AVClass* format_class() { return avformat_get_class(); }

std::string pix_fmt_name(int fmt) {
  // FFmpeg returns null for a number that names no format, -1 included; the text then becomes
  // "none".
  const char* n = av_get_pix_fmt_name(static_cast<AVPixelFormat>(fmt));
  return n != nullptr ? n : "none";
}

std::string layout_text(const AVChannelLayout& layout) {
  // A native layout is written as its channel mask, so stereo becomes 0x3. Other orders have no
  // such mask and are described by name.
  if (layout.order == AV_CHANNEL_ORDER_NATIVE) return fmt::format("0x{:x}", layout.u.mask);
  char buf[128] = {};
  av_channel_layout_describe(&layout, buf, sizeof buf);
  return buf;
}

}  // namespace

// The read-ahead thread of one input file when a run has two or more.
class TAVReadInputThread final : public core::Thread {
 public:
  // The pointer is borrowed. stop_read_threads joins and destroys the thread before Finish clears
  // input_files, and that order has to stay.
  explicit TAVReadInputThread(InputFile* input) : m_input(input) {}
  ~TAVReadInputThread() override {
    // Execute looks at this flag once per round, so it must be set before the wait. A reader
    // blocked on a full queue is not woken by it; stop_read_threads does that by setting the
    // queue's send error.
    Terminate();
    WaitFor();
  }

 protected:
  void Execute() override {
    for (;;) {
      if (Terminated()) return;
      AVPacket* pkt = av_packet_alloc();
      if (pkt == nullptr) {
        av_thread_message_queue_set_err_recv(m_input->in_thread_queue, AVERROR(ENOMEM));
        return;
      }
      int ret = av_read_frame(m_input->ctx, pkt);
      // No data yet, as a capture device may report. This is not the end of the input, so the
      // thread waits 10 ms and reads again.
      if (ret == AVERROR(EAGAIN)) {
        av_packet_free(&pkt);
        core::sleep_ms(10);
        continue;
      }
      if (ret < 0) {
        av_packet_free(&pkt);
        // The receiver sees this error once the packets already in the queue have been taken, so
        // nothing read before the end of the file is lost.
        av_thread_message_queue_set_err_recv(m_input->in_thread_queue, ret);
        return;
      }
      // The packet is used on another thread after the next av_read_frame, so it has to own its
      // data instead of pointing into the demuxer's buffer.
      ret = av_packet_make_refcounted(pkt);
      // The message is the pointer itself. The call blocks while the queue is full, which keeps
      // the thread from reading too far ahead. After success the receiver owns the packet; after
      // an error this thread still does and frees it below.
      if (ret >= 0) ret = av_thread_message_queue_send(m_input->in_thread_queue, &pkt, 0);
      if (ret < 0) {
        av_packet_free(&pkt);
        av_thread_message_queue_set_err_recv(m_input->in_thread_queue, ret);
        return;
      }
    }
  }

 private:
  InputFile* m_input;
};

namespace {
void free_queued_packet(void* msg) {
  // A queue element is an AVPacket pointer, so msg is the address of that pointer. FFmpeg calls
  // this for elements that are thrown away unread.
  auto** pkt = static_cast<AVPacket**>(msg);
  av_packet_free(pkt);
}
}  // namespace

// Both members are references into the converter: the sizes, counters and option lines changed
// during a run are the converter's own.
TConvertRun::TConvertRun(TAVConverter& converter) : c(converter), o(converter.m_options) {}

// Finish does its work once, so an explicit call before destruction is allowed.
TConvertRun::~TConvertRun() { Finish(); }

// ---------------------------------------------------------------- options

void TConvertRun::reset_option_dicts() {
  // av_dict_free also sets the pointer to null, and a null dictionary is an empty one to
  // av_dict_set, so both can be filled again straight away.
  av_dict_free(&codec_opts);
  av_dict_free(&format_opts);
}

void TConvertRun::parse_option_lines(const TStringList& lines) {
  // Each line is looked up among the codec options and among the container options, and is stored
  // in the dictionary of every class that knows it. The dictionaries are working storage:
  // open_input and open_output use them and leave them empty. An oversized list is refused before
  // any line is read.
  if (lines.size() > kMaxOptionLines) fail("Too many option lines");
  const AVClass* cc = codec_class();
  const AVClass* fc = format_class();
  for (const std::string& line : lines) {
    auto pair = SplitOptionLine(line);
    // A line without a name, with an embedded zero byte or over the length limit is skipped; it
    // does not stop the run.
    if (!pair) continue;
    const char* name = pair->first.c_str();
    const char* value = pair->second.c_str();
    const int search = AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ;
    if (const AVOption* opt = FindCodecOption(&cc, name, nullptr, 0, search)) {
      // Flag values with a sign change single flags, so such lines are joined: "flags=+a" followed
      // by "flags=+b" is kept as "+a+b". A value without a sign replaces what was there.
      const bool append = opt->type == AV_OPT_TYPE_FLAGS && (value[0] == '+' || value[0] == '-');
      av_dict_set(&codec_opts, name, value, append ? AV_DICT_APPEND : 0);
    }
    // This is no else branch: a name that both classes know, such as "strict", goes into both
    // dictionaries.
    if (const AVOption* opt = FindCodecOption(&fc, name, nullptr, 0, search)) {
      const bool append = opt->type == AV_OPT_TYPE_FLAGS && (value[0] == '+' || value[0] == '-');
      av_dict_set(&format_opts, name, value, append ? AV_DICT_APPEND : 0);
    }
  }
}

AVDictionary* TConvertRun::codec_options_for(const AVCodec* codec, bool encoder) {
  // Collects from codec_opts what this codec takes, either through the common codec class or
  // through its private one. No codec gives null, and so does a codec that takes none of the
  // options. The dictionary belongs to the caller; the stream objects keep it until Finish frees
  // it.
  if (codec == nullptr) return nullptr;
  char prefix = 0;
  const int flags = CodecOptionFlags(codec, encoder, prefix);
  const AVClass* cc = codec_class();
  const AVClass* priv = codec->priv_class;
  auto known = [&](const char* key) {
    // av_opt_find wants every requested flag present, so for an audio encoder an option has to be
    // marked both as encoding and as audio.
    return av_opt_find(&cc, key, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ) != nullptr ||
           (priv != nullptr && av_opt_find(&priv, key, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ) != nullptr);
  };
  // A name with the stream type's letter ("ab" for an audio encoder) is
  // meant for that type only and wins over the plain name ("b", the video
  // bitrate line), whatever their order in the lines.
  AVDictionary* result = nullptr;
  const AVDictionaryEntry* e = nullptr;
  const auto typed = [&](const char* key) { return prefix != 0 && key[0] == prefix && known(key + 1); };
  while ((e = av_dict_get(codec_opts, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    // First the plain names. With "ab=128000" and "b=900000" an audio encoder gets b=900000 here,
    // and the second loop replaces it with 128000.
    if (!typed(e->key) && known(e->key)) av_dict_set(&result, e->key, e->value, 0);
  }
  // e is null again after the first loop, so this one starts from the first entry.
  while ((e = av_dict_get(codec_opts, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    if (typed(e->key)) av_dict_set(&result, e->key + 1, e->value, 0);
  }
  return result;
}

// ---------------------------------------------------------------- set-up

void TConvertRun::Setup() {
  AVLock lock(g_av_mutex);
  // The order below matters. Input options must be parsed before the inputs open, and inputs must
  // be open before stream maps and filter labels can refer to them. Complex graphs must be parsed
  // before the outputs open, since open_output turns their open ends into streams. The lock is
  // held throughout, so set-ups of several converters run one after another.
  reset_option_dicts();
  parse_option_lines(o.InputOptions);
  for (std::size_t i = 0; i < c.InputFiles.size(); ++i) open_input(static_cast<int>(i));
  parse_stream_maps();
  // These settings become ordinary option lines, so parse_option_lines and codec_options_for route
  // them like the user's own. "ab" reaches an audio encoder as its "b". SetAdvancedOption replaces
  // an existing line, so a repeated run does not pile up copies.
  if (o.AudioOptions().Bitrate != 0) o.SetAdvancedOption("ab", std::to_string(o.AudioOptions().Bitrate));
  if (o.VideoOptions().Bitrate != 0) o.SetAdvancedOption("b", std::to_string(o.VideoOptions().Bitrate));
  if (o.ThreadCount != 1) o.SetAdvancedOption("threads", std::to_string(o.ThreadCount));
  init_complex_filters();
  parse_option_lines(o.OutputOptions);
  // The index counts the streams of all inputs in order. With two streams in the first file, index
  // 2 is the first stream of the second file. An index outside the list is ignored.
  for (const TInputTSScale& s : o.InputTSScale) {
    if (s.stream_index >= 0 && static_cast<std::size_t>(s.stream_index) < input_streams.size())
      input_streams[static_cast<std::size_t>(s.stream_index)]->ts_scale = s.scale;
  }
  // At this point filtergraphs holds just the complex graphs; the simple ones are added later by
  // init_encoder.
  for (auto& fg : filtergraphs) {
    if (fg->graph == nullptr && configure_filtergraph(*fg) < 0) fail("Error configuring filters.");
  }
  for (std::size_t i = 0; i < c.OutputFiles.size(); ++i) open_output(static_cast<int>(i));
}

// Opens input i and adds its streams to input_streams. Up to the push into input_files, an error
// path has to release the format context itself; afterwards Finish does it.
void TConvertRun::open_input(int i) {
  const std::string& name = c.InputFiles[static_cast<std::size_t>(i)];
  auto file = std::make_unique<InputFile>();
  AVFormatContext* ic = avformat_alloc_context();
  if (ic == nullptr) fail("Could not allocate the input context");
  const AVInputFormat* iformat = nullptr;
  std::string format_name;
  // Formats pair with files by position. A missing or blank entry leaves iformat null, and FFmpeg
  // then detects the format.
  if (static_cast<std::size_t>(i) < o.InputFormats.size()) {
    format_name = o.InputFormats[static_cast<std::size_t>(i)];
    // For an all-blank name the search returns npos and everything is erased; the next line then
    // finds npos as well, and npos + 1 is 0, so it copes with an empty string.
    format_name.erase(0, format_name.find_first_not_of(" \t\r\n"));
    format_name.erase(format_name.find_last_not_of(" \t\r\n") + 1);
  }
  // The program's own inputs are no FFmpeg demuxers.
  const bool own_format = format_name == "air" || format_name == "bmpcap" || format_name == "gdi2";
  if (!format_name.empty() && !own_format) {
    iformat = av_find_input_format(format_name.c_str());
    if (iformat == nullptr) {
      avformat_free_context(ic);
      fail(fmt::format("Unknow input format {}", format_name));
    }
  }
  // Asks whether the forced demuxer has a private option of this name. Without a forced format the
  // answer is no, and the caller leaves the option out.
  auto has_private = [&](const char* opt) {
    return iformat != nullptr && iformat->priv_class != nullptr &&
           av_opt_find(const_cast<AVClass**>(&iformat->priv_class), opt, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ) != nullptr;
  };
  const TAudioOptions& ao = o.AudioOptions();
  const TVideoOptions& vo = o.VideoOptions();
  if (ao.AudioSampleRate != 0) av_dict_set_int(&format_opts, "sample_rate", ao.AudioSampleRate, 0);
  if (ao.AudioChannels != 0 && has_private("channels")) av_dict_set_int(&format_opts, "channels", ao.AudioChannels, 0);
  if (vo.InputFrameRate.num != 0 && has_private("framerate"))
    av_dict_set(&format_opts, "framerate", fmt::format("{}/{}", vo.InputFrameRate.num, vo.InputFrameRate.den).c_str(), 0);
  // The size is passed when both numbers are known, for example as "1280x720"; one number alone
  // cannot form the option's value.
  if (c.m_FrameWidth != 0 && c.m_FrameHeight != 0)
    av_dict_set(&format_opts, "video_size", fmt::format("{}x{}", c.m_FrameWidth, c.m_FrameHeight).c_str(), 0);
  if (vo.FramePixelFormat != -1) av_dict_set(&format_opts, "pixel_format", pix_fmt_name(vo.FramePixelFormat).c_str(), 0);

  // Inputs of the program's own: "stream:" handles and the capture formats.
  std::string url = name;
  int err = 0;
  if (format_name == "air") {
    // The AirPlay frames: one Apple Lossless stream built from the record.
    file->air = FindAirRecord(name);
    // AirReadHeader fills the context in place of avformat_open_input, so this branch does the
    // bookkeeping itself and returns before the probing and seeking below.
    err = file->air == nullptr ? AVERROR(EINVAL) : AirReadHeader(ic, *file->air);
    if (err < 0) {
      avformat_free_context(ic);
      reset_option_dicts();
      fail(open_error(name, err));
    }
    file->ctx = ic;
    file->ist_index = static_cast<int>(input_streams.size());
    file->nb_streams = static_cast<int>(ic->nb_streams);
    // A recording time of 0 means no limit here, as in open_output.
    file->recording_time = o.RecordingTime == 0 ? INT64_MAX : o.RecordingTime;
    file->non_blocking = true;
    InputFile& ref = *file;
    input_files.push_back(std::move(file));
    add_input_streams(ref, i);
    reset_option_dicts();
    return;
  }
  if (IsStreamAddress(name)) {
    file->own.io = OpenStreamIO(name, false, err);
    if (file->own.io == nullptr) {
      avformat_free_context(ic);
      fail(open_error(name, err));
    }
    ic->pb = file->own.io;
    // This flag tells FFmpeg that pb belongs to the caller, so closing the input leaves it open
    // and CloseOwnInput can release it.
    ic->flags |= AVFMT_FLAG_CUSTOM_IO;
  } else if (format_name == "bmpcap" || format_name == "gdi2") {
    err = format_name == "bmpcap" ? OpenBitmapCapture(name, file->own) : OpenScreenCapture(name, file->own);
    if (err < 0) {
      avformat_free_context(ic);
      fail(open_error(name, err));
    }
    // The capture helper supplies the demuxer, the address and the options, which replace the
    // plain name of the input.
    iformat = file->own.format;
    url = file->own.url;
    if (file->own.io != nullptr) {
      ic->pb = file->own.io;
      ic->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    AVDictionaryEntry* e = nullptr;
    // Entries from the capture helper are written last, so they win over equal names set above.
    while ((e = av_dict_get(file->own.options, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr)
      av_dict_set(&format_opts, e->key, e->value, 0);
  }
  // On failure FFmpeg frees the context that was passed in, so what remains to release is the
  // input's own handle. On success the entries it used are removed from format_opts.
  err = avformat_open_input(&ic, url.c_str(), iformat, &format_opts);
  if (err < 0) {
    CloseOwnInput(file->own);
    reset_option_dicts();
    fail(open_error(name, err));
  }
  file->ctx = ic;
  av_dict_free(&format_opts);
  // With no header, streams appear as packets are read, so the limits for examining the input are
  // raised tenfold before the stream search.
  if (ic->ctx_flags & AVFMTCTX_NOHEADER) {
    ic->probesize *= 10;
    ic->max_analyze_duration *= 10;
  }
  if (o.ProgramID != 0) {
    bool found = false;
    // Everything is switched off first, then the streams of the wanted program are switched on
    // again. Another program that shares one of these streams therefore cannot switch it off.
    for (unsigned s = 0; s < ic->nb_streams; ++s) ic->streams[s]->discard = AVDISCARD_ALL;
    for (unsigned p = 0; p < ic->nb_programs; ++p) {
      AVProgram* prog = ic->programs[p];
      if (prog->id != o.ProgramID) {
        prog->discard = AVDISCARD_ALL;
        continue;
      }
      found = true;
      for (unsigned k = 0; k < prog->nb_stream_indexes; ++k)
        ic->streams[prog->stream_index[k]]->discard = AVDISCARD_DEFAULT;
    }
    if (!found) {
      // The file goes into the list before the throw, so that Finish closes the context.
      input_files.push_back(std::move(file));
      fail("Specified program id not found");
    }
  }
  {
    const AVClass* cc = codec_class();
    void* objects[1] = {&cc};
    AVDictionary** opts = StreamInfoOptions(ic, codec_opts, objects);
    const int ret = avformat_find_stream_info(ic, opts);
    for (unsigned s = 0; opts != nullptr && s < ic->nb_streams; ++s) av_dict_free(&opts[s]);
    av_freep(&opts);
    // An error is tolerated as long as some streams were found; the input is given up when there
    // are none.
    if (ret < 0 && ic->nb_streams == 0) {
      input_files.push_back(std::move(file));
      fail(fmt::format("Could not find codec parameters:{}!", ret));
    }
  }
  // StartTime counts from the beginning of the file, whose own clock may not start at 0. With
  // StartTime 5000000 and a file start of 1400000 the seek goes to 6400000.
  std::int64_t timestamp = o.StartTime;
  if (ic->start_time != AV_NOPTS_VALUE) timestamp += ic->start_time;
  // The result is dropped on purpose: an input that cannot seek is read from where it stands.
  if (o.StartTime != 0 || o.ForceSeek) (void)av_seek_frame(ic, -1, timestamp, AVSEEK_FLAG_BACKWARD);
  // Converted from microseconds to seconds. With several inputs, the last one that knows its
  // duration sets the value.
  if (ic->duration != AV_NOPTS_VALUE && ic->duration > 0) c.m_duration = static_cast<double>(ic->duration) / AV_TIME_BASE;

  // Must be read before add_input_streams runs: it is the position in input_streams of this file's
  // first stream, and stream s of the file is found at ist_index + s.
  file->ist_index = static_cast<int>(input_streams.size());
  // Added to each timestamp in process_input so that the output starts near zero. With a seek
  // target of 6400000 and no extra offset it is -6400000, and a packet at 6.4 s lands on 0.
  file->ts_offset = o.InputTSOffset - timestamp;
  file->nb_streams = static_cast<int>(ic->nb_streams);
  file->rate_emu = o.RateEmu;
  file->recording_time = o.RecordingTime == 0 ? INT64_MAX : o.RecordingTime;
  file->start_time = 0;
  // Devices are read without waiting on their queue; files and lavfi wait.
  file->non_blocking = ic->pb == nullptr && std::strcmp(ic->iformat->name, "lavfi") != 0;
  // Moving the unique_ptr does not move the InputFile, so the reference stays valid after the
  // push.
  InputFile& ref = *file;
  input_files.push_back(std::move(file));
  add_input_streams(ref, i);
  reset_option_dicts();
}

// Builds the decoder side of each stream of one file, without opening the decoder yet.
// transcode_init opens those that turn out to be needed.
void TConvertRun::add_input_streams(InputFile& f, int file_index) {
  for (unsigned s = 0; s < f.ctx->nb_streams; ++s) {
    auto ist = std::make_unique<InputStream>();
    AVStream* st = f.ctx->streams[s];
    ist->file_index = file_index;
    ist->st = st;
    // Streams start switched off, so the demuxer may skip their packets. new_output_stream and
    // bind_complex_input switch on the ones in use.
    st->discard = AVDISCARD_ALL;
    const AVCodecParameters* par = st->codecpar;
    if ((par->codec_type == AVMEDIA_TYPE_SUBTITLE || par->codec_type == AVMEDIA_TYPE_DATA) &&
        !o.SubtitleOptions().SubtitleCodecName.empty())
      ist->dec = avcodec_find_decoder_by_name(o.SubtitleOptions().SubtitleCodecName.c_str());
    // The codec id decides when no decoder was named, or when the named one does not exist.
    if (ist->dec == nullptr) ist->dec = avcodec_find_decoder(par->codec_id);
    ist->decoder_opts = codec_options_for(ist->dec, false);
    ist->dec_ctx = avcodec_alloc_context3(ist->dec);
    if (ist->dec_ctx == nullptr) fail("Error allocating the decoder context.");
    if (avcodec_parameters_to_context(ist->dec_ctx, par) < 0) fail("Error initializing the decoder context.");
    // The decoder needs the unit of the packet timestamps to work out frame times.
    ist->dec_ctx->pkt_timebase = st->time_base;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      // The resample_ fields hold the picture or sound format that the filter graphs were last
      // built for. The decoders compare each frame with them and rebuild the graphs when it
      // differs.
      ist->resample_width = ist->dec_ctx->width;
      ist->resample_height = ist->dec_ctx->height;
      ist->resample_pix_fmt = ist->dec_ctx->pix_fmt;
      ist->top_field_first = -1;
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      // With a channel count but no order, the usual layout for that count is taken, so 2 channels
      // become stereo. The filters and the encoder need a definite layout.
      if (ist->dec_ctx->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC && ist->dec_ctx->ch_layout.nb_channels > 0) {
        const int n = ist->dec_ctx->ch_layout.nb_channels;
        av_channel_layout_uninit(&ist->dec_ctx->ch_layout);
        av_channel_layout_default(&ist->dec_ctx->ch_layout, n);
      }
      ist->resample_sample_fmt = ist->dec_ctx->sample_fmt;
      ist->resample_sample_rate = ist->dec_ctx->sample_rate;
      ist->resample_channels = ist->dec_ctx->ch_layout.nb_channels;
      av_channel_layout_copy(&ist->resample_channel_layout, &ist->dec_ctx->ch_layout);
    }
    input_streams.push_back(std::move(ist));
  }
}

void TConvertRun::parse_stream_maps() {
  if (o.StreamMaps.size() > kMaxOptionLines) fail("Too many stream maps");
  for (const std::string& line : o.StreamMaps) {
    // "0:1" names stream 1 of file 0. "0" alone has an empty specifier, which matches each stream
    // of the file and so passes when the file has exactly one.
    auto map = ParseStreamMapLine(line);
    if (!map) fail(fmt::format("Invalid stream map \"{}\"", line));
    if (map->file_index < 0 || static_cast<std::size_t>(map->file_index) >= input_files.size())
      fail(fmt::format("Invalid input file index:{}", map->file_index));
    InputFile& f = *input_files[static_cast<std::size_t>(map->file_index)];
    int matches = 0;
    for (unsigned s = 0; s < f.ctx->nb_streams; ++s) {
      const int r = map->specifier.empty()
                        ? 1
                        : avformat_match_stream_specifier(f.ctx, f.ctx->streams[s], map->specifier.c_str());
      if (r < 0) fail(fmt::format("Invalid stream specifier in stream map \"{}\"", line));
      if (r > 0) {
        ++matches;
        stream_maps.push_back({map->file_index, static_cast<int>(s), map->file_index, static_cast<int>(s)});
      }
    }
    // Each line stands for one output stream: a line that matches none or
    // several would shift every later line onto the wrong stream.
    if (matches != 1)
      fail(fmt::format("Stream map \"{}\" matches {} streams; it must match exactly one", line, matches));
  }
}

// Creates output i: its muxer context, its streams, its metadata and its file. Encoders are not
// opened and no header is written here; transcode_init does both.
void TConvertRun::open_output(int i) {
  const std::string& name = c.OutputFiles[static_cast<std::size_t>(i)];
  const TAudioOptions& ao = o.AudioOptions();
  const TVideoOptions& vo = o.VideoOptions();
  const bool video_disable = vo.VideoDisable, audio_disable = ao.AudioDisable;
  const bool subtitle_disable = o.SubtitleOptions().SubtitleDisable, data_disable = o.DataOptions().DataDisable;
  // Settings given for the output override what the converter holds. A value of 0 keeps the
  // converter's number, which may be 0 as well and then leaves the choice to the filters.
  if (ao.AudioChannels != 0) c.m_AudioChannels = ao.AudioChannels;
  if (ao.AudioSampleRate != 0) c.m_AudioSampleRate = ao.AudioSampleRate;
  // Shifts the enumeration onto FFmpeg's sample format numbers: sfU8 is 1 and becomes 0, sfS16 is
  // 2 and becomes 1. sfAuto becomes -1, which means no format was chosen.
  c.m_AudioSampleFmt = ao.AudioSampleFmt() == TAVAudioSampleFormat::sfAuto ? -1 : static_cast<int>(ao.AudioSampleFmt()) - 1;
  if (vo.FrameWidth != 0) c.m_FrameWidth = vo.FrameWidth;
  if (vo.FrameHeight != 0) c.m_FrameHeight = vo.FrameHeight;
  if (c.m_FrameWidth < 0 || c.m_FrameHeight < 0) c.inform("crop dimensions are outside the range of the original image.");

  auto of = std::make_unique<TOutputFile>();
  of->ost_index = static_cast<int>(output_streams.size());
  of->recording_time = o.RecordingTime == 0 ? INT64_MAX : o.RecordingTime;
  of->start_time = 0;
  of->limit_filesize = o.LimitFileSize;
  av_dict_copy(&of->opts, format_opts, 0);
  std::string format = o.OutputFormat;
  format.erase(0, format.find_first_not_of(" \t\r\n"));
  format.erase(format.find_last_not_of(" \t\r\n") + 1);
  AVFormatContext* oc = nullptr;
  // Without a format name FFmpeg picks the muxer from the file name.
  const int ret = avformat_alloc_output_context2(&oc, nullptr, format.empty() ? nullptr : format.c_str(), name.c_str());
  if (ret < 0 || oc == nullptr) {
    av_dict_free(&of->opts);
    fail(fmt::format("Unable to find a suitable output format for {}", name));
  }
  of->ctx = oc;
  TOutputFile& ref = *of;
  // Stored before the streams are made, so that Finish releases the context if a later step
  // throws.
  output_files.push_back(std::move(of));

  bool vdis = video_disable, adis = audio_disable, sdis = subtitle_disable;
  // Unlabelled outputs of complex graphs become streams of the first output.
  for (auto& fg : filtergraphs) {
    for (auto& ofilter : fg->outputs) {
      // out_tmp is set while a graph output still waits for a stream. It is null for outputs
      // already taken by an earlier file, and a label in the graph text makes this loop pass over
      // the output.
      if (ofilter->out_tmp == nullptr || ofilter->out_tmp->name != nullptr) continue;
      const AVMediaType type = ofilter->type;
      // A type supplied by a graph is marked as disabled, so the maps and the automatic choice
      // below do not add a second stream of it.
      if (type == AVMEDIA_TYPE_VIDEO) vdis = true;
      else if (type == AVMEDIA_TYPE_AUDIO) adis = true;
      else if (type == AVMEDIA_TYPE_SUBTITLE) sdis = true;
      if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) fail("Only video and audio filters are supported");
      OutputStream& ost = new_output_stream(ref, i, type, -1);
      if (ost.stream_copy) fail("Stream copy requested for output stream");
      ost.filter = ofilter.get();
      // The two point at each other: the encoder finds its sink through ost.filter, and a rebuilt
      // graph finds its encoder through ofilter->ost.
      ofilter->ost = &ost;
      AVFilterInOut* out = ofilter->out_tmp;
      // Ownership moves to the local variable, which is freed two lines on. With out_tmp left set,
      // Finish would free the list again.
      ofilter->out_tmp = nullptr;
      const int r = configure_output_filter(*fg, *ofilter, out);
      avfilter_inout_free(&out);
      if (r < 0) fail("Error configuring filter.");
    }
  }

  if (!o.StreamMaps.empty()) {
    for (std::size_t k = 0; k < o.StreamMaps.size() && k < stream_maps.size(); ++k) {
      const AVStreamMap& map = stream_maps[k];
      // stream_index counts within its file; adding ist_index gives the position in input_streams.
      // If file 1 starts at 2, its stream 1 is entry 3.
      const int src = input_files[static_cast<std::size_t>(map.file_index)]->ist_index + map.stream_index;
      InputStream& ist = *input_streams[static_cast<std::size_t>(src)];
      const AVMediaType type = ist.st->codecpar->codec_type;
      if ((type == AVMEDIA_TYPE_VIDEO && vdis) || (type == AVMEDIA_TYPE_AUDIO && adis) ||
          (type == AVMEDIA_TYPE_SUBTITLE && sdis) || (type == AVMEDIA_TYPE_DATA && data_disable))
        continue;
      switch (type) {
        case AVMEDIA_TYPE_VIDEO:
        case AVMEDIA_TYPE_AUDIO:
        case AVMEDIA_TYPE_DATA:
        case AVMEDIA_TYPE_SUBTITLE:
        case AVMEDIA_TYPE_ATTACHMENT: new_output_stream(ref, i, type, src); break;
        default: break;
      }
    }
  } else {
    // Without maps, one stream per type is chosen, and a type is tried only when the muxer has a
    // codec for it.
    if (!vdis && av_guess_codec(oc->oformat, nullptr, name.c_str(), nullptr, AVMEDIA_TYPE_VIDEO) != AV_CODEC_ID_NONE) {
      int best = -1;
      std::int64_t area = 0;
      // Some audio containers hold video merely as an attached picture. Their muxer answers with
      // this tag, and then ordinary video streams are passed over.
      const bool apic = oc->oformat->query_codec != nullptr &&
                        oc->oformat->query_codec(oc->oformat->video_codec, 0) == MKTAG('A', 'P', 'I', 'C');
      for (std::size_t k = 0; k < input_streams.size(); ++k) {
        const AVStream* st = input_streams[k]->st;
        if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        const bool pic = (st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
        if (apic && !pic) continue;
        // The largest picture wins. Cover art counts as area 1, so a real 320x240 stream with
        // 76800 beats it, yet the cover is still taken when nothing else is there.
        std::int64_t a = pic && !apic ? 1 : static_cast<std::int64_t>(st->codecpar->width) * st->codecpar->height;
        if (a > area) {
          area = a;
          best = static_cast<int>(k);
        }
      }
      if (best >= 0) new_output_stream(ref, i, AVMEDIA_TYPE_VIDEO, best);
    }
    if (!adis && av_guess_codec(oc->oformat, nullptr, name.c_str(), nullptr, AVMEDIA_TYPE_AUDIO) != AV_CODEC_ID_NONE) {
      int best = -1, channels = -1;
      for (std::size_t k = 0; k < input_streams.size(); ++k) {
        const AVStream* st = input_streams[k]->st;
        if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        // The most channels win; on a tie the comparison keeps the earlier stream.
        if (st->codecpar->ch_layout.nb_channels > channels) {
          channels = st->codecpar->ch_layout.nb_channels;
          best = static_cast<int>(k);
        }
      }
      if (best >= 0) new_output_stream(ref, i, AVMEDIA_TYPE_AUDIO, best);
    }
    const std::string& scodec = o.SubtitleOptions().SubtitleCodecName;
    const AVCodecID sub_default = av_guess_codec(oc->oformat, nullptr, name.c_str(), nullptr, AVMEDIA_TYPE_SUBTITLE);
    const AVCodec* sub_enc = avcodec_find_encoder(sub_default);
    if (!sdis && (sub_enc != nullptr || !scodec.empty())) {
      for (std::size_t k = 0; k < input_streams.size(); ++k) {
        const AVStream* st = input_streams[k]->st;
        if (st->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE) continue;
        const AVCodecDescriptor* in = avcodec_descriptor_get(st->codecpar->codec_id);
        const AVCodecDescriptor* out = sub_enc != nullptr ? avcodec_descriptor_get(sub_enc->id) : nullptr;
        const int mask = AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB;
        // Subtitles cannot be turned from pictures into text or back, so source and encoder must
        // share a kind. A codec of unknown kind is let through, and with a codec name given the
        // first subtitle stream is taken without this test.
        const bool fits = !scodec.empty() ||
                          (in != nullptr && out != nullptr &&
                           ((in->props & out->props & mask) != 0 || (in->props & mask) == 0 || (out->props & mask) == 0));
        if (fits) {
          new_output_stream(ref, i, AVMEDIA_TYPE_SUBTITLE, static_cast<int>(k));
          break;
        }
      }
    }
  }

  if (o.MetaData.size() > kMaxOptionLines) fail("Too many metadata lines");
  for (const std::string& line : o.MetaData) {
    if (auto pair = SplitOptionLine(line)) av_dict_set(&oc->metadata, pair->first.c_str(), pair->second.c_str(), 0);
  }
  // Such a muxer writes numbered files, so the name must contain a number pattern like %d.
  if ((oc->oformat->flags & AVFMT_NEEDNUMBER) && !av_filename_number_test(name.c_str())) fail("unexpected error");
  if (!(oc->oformat->flags & AVFMT_NOFILE)) {
    if (IsStreamAddress(name)) {
      int err = 0;
      ref.stream_io = OpenStreamIO(name, true, err);
      if (ref.stream_io == nullptr) fail(fmt::format("Could not write to file {}", name));
      oc->pb = ref.stream_io;
      oc->flags |= AVFMT_FLAG_CUSTOM_IO;
    } else {
      const std::filesystem::path folder = std::filesystem::path(name).parent_path();
      // A folder part that begins with "stream" is not created on disk. Errors from creating
      // folders are not reported here; opening the file just below fails in that case.
      if (!folder.empty() && folder.string().rfind("stream", 0) != 0) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
      }
      if (avio_open2(&oc->pb, name.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr) < 0)
        fail(fmt::format("Could not write to file {}", name));
    }
  }
  // The option is in microseconds: the default of 0.5 seconds becomes 500000.
  if (o.MuxerOptions().MuxPreload != 0)
    av_dict_set_int(&ref.opts, "preload", std::llround(o.MuxerOptions().MuxPreload * 1000000.0), 0);
  oc->max_delay = 700000;
  reset_option_dicts();
}

// Adds a stream to the output and fills in its encoder settings from the options. source_index is
// the position in input_streams, or -1 when a complex graph feeds the stream.
OutputStream& TConvertRun::new_output_stream(TOutputFile& of, int file_index, AVMediaType type, int source_index) {
  AVFormatContext* oc = of.ctx;
  AVStream* st = avformat_new_stream(oc, nullptr);
  if (st == nullptr) fail("Could not alloc stream.");
  auto ost_ptr = std::make_unique<OutputStream>();
  OutputStream& ost = *ost_ptr;
  // The list owns the stream from here on, so a throw further down leaks none of the contexts
  // attached to it.
  output_streams.push_back(std::move(ost_ptr));
  ost.file_index = file_index;
  ost.index = static_cast<int>(oc->nb_streams) - 1;
  ost.st = st;
  st->codecpar->codec_type = type;

  const TAudioOptions& ao = o.AudioOptions();
  const TVideoOptions& vo = o.VideoOptions();
  std::string codec_name;
  if (type == AVMEDIA_TYPE_VIDEO) codec_name = vo.VideoStreamCopy ? "copy" : vo.VideoCodecName;
  else if (type == AVMEDIA_TYPE_AUDIO) codec_name = ao.AudioStreamCopy ? "copy" : ao.AudioCodecName;
  else if (type == AVMEDIA_TYPE_SUBTITLE) codec_name = o.SubtitleOptions().SubtitleCodecName;
  if (type == AVMEDIA_TYPE_DATA || type == AVMEDIA_TYPE_ATTACHMENT) {
    // Data and attachments have no encoder, so their packets are copied.
    ost.stream_copy = true;
  } else if (codec_name.empty()) {
    const AVCodecID id = av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, type);
    ost.enc = avcodec_find_encoder(id);
    // When the container's default subtitle codec has no encoder, the stream is copied. For video
    // or audio the missing encoder is reported later, by init_encoder.
    if (ost.enc == nullptr && type == AVMEDIA_TYPE_SUBTITLE) ost.stream_copy = true;
  } else if (av_strcasecmp(codec_name.c_str(), "copy") == 0) {
    ost.stream_copy = true;
  } else {
    ost.enc = avcodec_find_encoder_by_name(codec_name.c_str());
    if (ost.enc == nullptr) fail("Unknown Codec Name " + codec_name);
    if (ost.enc->type != type) fail("Invalid codec type");
  }
  ost.enc_ctx = avcodec_alloc_context3(ost.enc);
  if (ost.enc_ctx == nullptr) fail("Error allocating the encoding context.\\n");
  ost.enc_ctx->codec_type = type;
  ost.max_frames = INT64_MAX;
  // Taken now because open_output empties codec_opts when it ends, long before the encoder is
  // opened.
  ost.encoder_opts = codec_options_for(ost.enc, true);

  std::string bsfs;
  if (type == AVMEDIA_TYPE_VIDEO) bsfs = o.FilterOptions().VideoBitstreamFilters;
  else if (type == AVMEDIA_TYPE_AUDIO) bsfs = o.FilterOptions().AudioBitstreamFilters;
  std::size_t pos = 0;
  // Cuts the list at commas: "a,b" gives "a" with pos moved to 2, then "b" with pos set past the
  // end, which stops the loop. An empty name, as after a trailing comma, is refused as unknown.
  while (!bsfs.empty() && pos <= bsfs.size()) {
    const std::size_t comma = bsfs.find(',', pos);
    const std::string bsf_name = bsfs.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? bsfs.size() + 1 : comma + 1;
    const AVBitStreamFilter* filter = av_bsf_get_by_name(bsf_name.c_str());
    if (filter == nullptr) fail("Unknown bitstream filter");
    AVBSFContext* ctx = nullptr;
    if (av_bsf_alloc(filter, &ctx) < 0) fail("Unknown bitstream filter");
    ost.bitstream_filters.push_back(ctx);
  }
  // Such containers keep the codec's setup data in the file header, so the encoder must deliver it
  // separately. The flag has to be set before the encoder opens.
  if (oc->oformat->flags & AVFMT_GLOBALHEADER) ost.enc_ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  ost.sws_flags = o.SwsFlags;
  if (source_index >= 0) {
    ost.source_index = source_index;
    ost.sync_ist = input_streams[static_cast<std::size_t>(source_index)].get();
    // Using a stream as a source switches it on, both for process_input and in the demuxer.
    ost.sync_ist->discard = false;
    ost.sync_ist->st->discard = AVDISCARD_NONE;
  }
  // Marks that nothing was written yet, so mux_packet has no earlier timestamp to compare with.
  ost.last_mux_dts = AV_NOPTS_VALUE;

  if (type == AVMEDIA_TYPE_VIDEO) {
    if (!ost.stream_copy) {
      if (vo.FrameAspectRatio != 0) ost.frame_aspect_ratio = av_d2q(vo.FrameAspectRatio, 255);
      if (vo.FrameRate.num != 0) ost.frame_rate = {vo.FrameRate.num, vo.FrameRate.den};
      AVCodecContext* e = ost.enc_ctx;
      // 0 leaves the size to the filter graph: configure_output_filter adds a scaler when one of
      // the two is set, and init_encoder then reads the real size from the sink.
      e->width = c.m_FrameWidth > 0 ? c.m_FrameWidth : 0;
      e->height = c.m_FrameHeight > 0 ? c.m_FrameHeight : 0;
      e->pix_fmt = static_cast<AVPixelFormat>(vo.FramePixelFormat);
      st->sample_aspect_ratio = e->sample_aspect_ratio;
      if (vo.IntraOnly) e->gop_size = 0;
      if (vo.VideoQscale != 0) {
        e->flags |= AV_CODEC_FLAG_QSCALE;
        // FFmpeg keeps quality in lambda units, 118 to one step of the quantiser: a scale of 5
        // becomes 590.
        e->global_quality = static_cast<int>(vo.VideoQscale * FF_QP2LAMBDA);
      }
      // The pass number is read as two bits: 1 writes statistics, 2 reads them, and 3 does both.
      if (vo.Pass() & 1) {
        e->flags |= AV_CODEC_FLAG_PASS1;
        av_dict_set(&ost.encoder_opts, "flags", "+pass1", AV_DICT_APPEND);
      }
      if (vo.Pass() & 2) {
        e->flags |= AV_CODEC_FLAG_PASS2;
        av_dict_set(&ost.encoder_opts, "flags", "+pass2", AV_DICT_APPEND);
      }
      // "null", like "anull" for audio, passes frames through, so an encoded stream without
      // filters still has a graph and takes the same path.
      ost.avfilter = o.FilterOptions().VideoFilters.empty() ? "null" : o.FilterOptions().VideoFilters;
    }
  } else if (type == AVMEDIA_TYPE_AUDIO) {
    if (ao.AudioCodecTag != 0) ost.enc_ctx->codec_tag = static_cast<unsigned>(ao.AudioCodecTag);
    if (!ost.stream_copy) {
      AVCodecContext* e = ost.enc_ctx;
      // The default of -99999 means that no quality was given; 0 is a valid quality and must still
      // be passed on.
      if (ao.AudioQScale > -99999.0f) {
        e->flags |= AV_CODEC_FLAG_QSCALE;
        e->global_quality = static_cast<int>(ao.AudioQScale * FF_QP2LAMBDA);
      }
      if (c.m_AudioChannels != 0) {
        av_channel_layout_uninit(&e->ch_layout);
        av_channel_layout_default(&e->ch_layout, c.m_AudioChannels);
      }
      if (c.m_AudioSampleFmt != -1) e->sample_fmt = static_cast<AVSampleFormat>(c.m_AudioSampleFmt);
      if (c.m_AudioSampleRate != 0) e->sample_rate = c.m_AudioSampleRate;
      ost.avfilter = o.FilterOptions().AudioFilters.empty() ? "anull" : o.FilterOptions().AudioFilters;
    }
  } else if (type == AVMEDIA_TYPE_ATTACHMENT) {
    ost.attachment = true;
    // An attachment sends no packets through the loop, so it counts as finished from the start.
    // Otherwise need_output would wait for it for ever.
    ost.finished = 3;
  }
  return ost;
}

// ---------------------------------------------------------------- filters

void TConvertRun::init_complex_filters() {
  if (o.FilterOptions().ComplexFilters.size() > kMaxOptionLines) fail("Too many filter graphs");
  for (const std::string& line : o.FilterOptions().ComplexFilters) {
    auto fg = std::make_unique<TAVFilterGraph>();
    // The texts are stored without being parsed. Setup has them parsed afterwards, when the
    // streams they name are open.
    fg->index = static_cast<int>(filtergraphs.size());
    fg->graph_desc = line;
    filtergraphs.push_back(std::move(fg));
  }
}

// Finds the input stream for one open input pad of a complex graph, by its label or, without one,
// by type. The inputs are added in the order of the pads, and configure_filtergraph relies on that
// order when it pairs them again.
void TConvertRun::bind_complex_input(TAVFilterGraph& fg, AVFilterInOut* in) {
  const AVMediaType type = avfilter_pad_get_type(in->filter_ctx->input_pads, in->pad_idx);
  if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) fail("Only video and audio filters supported currently.");
  InputStream* ist = nullptr;
  if (in->name != nullptr) {
    // The label "0:a" means file 0 and specifier "a"; of the streams with the pad's type, the
    // first match is taken.
    auto label = ParseGraphInputLabel(in->name);
    if (!label || label->file_index < 0 || static_cast<std::size_t>(label->file_index) >= input_files.size())
      fail("Invalid file index in filtergraph description");
    InputFile& f = *input_files[static_cast<std::size_t>(label->file_index)];
    for (unsigned s = 0; s < f.ctx->nb_streams; ++s) {
      AVStream* st = f.ctx->streams[s];
      if (st->codecpar->codec_type != type) continue;
      if (label->specifier.empty() || avformat_match_stream_specifier(f.ctx, st, label->specifier.c_str()) == 1) {
        ist = input_streams[static_cast<std::size_t>(f.ist_index) + s].get();
        break;
      }
    }
    if (ist == nullptr) fail("Steram specifier in filtergraph description");
  } else {
    for (auto& candidate : input_streams) {
      // An unlabelled pad takes the first stream of its type that nobody uses yet, so two such
      // pads get two different streams.
      if (candidate->st->codecpar->codec_type == type && candidate->discard) {
        ist = candidate.get();
        break;
      }
    }
    if (ist == nullptr) fail("cannot find a matching stream for unlabeled input pad on filter");
  }
  ist->discard = false;
  // Counts the users that need decoded frames; any value above 0 makes transcode_init open the
  // decoder.
  ist->decoding_needed++;
  ist->st->discard = AVDISCARD_NONE;
  auto ifilter = std::make_unique<TInputFilter>();
  ifilter->ist = ist;
  ifilter->graph = &fg;
  // The graph owns the input filter, while the stream keeps a plain pointer to it for
  // send_frame_to_filters.
  ist->filters.push_back(ifilter.get());
  fg.inputs.push_back(std::move(ifilter));
}

namespace {
std::string pad_name(AVFilterContext* ctx, bool input, int pad) {
  std::string name = ctx->filter->name;
  const unsigned count = input ? ctx->nb_inputs : ctx->nb_outputs;
  // The pad is named only when the filter has several, so a single-pad filter appears as just its
  // own name.
  if (count > 1) name += std::string(":") + avfilter_pad_get_name(input ? ctx->input_pads : ctx->output_pads, pad);
  return name;
}
}  // namespace

// Creates the source filter that takes decoded frames and links it to the graph's open input pad.
// It is built from the resample_ fields rather than from the decoder, because after a change in
// mid-stream those fields describe the frame that is about to be sent.
int TConvertRun::configure_input_filter(TAVFilterGraph& fg, TInputFilter& ifilter, AVFilterInOut* in) {
  InputStream& ist = *ifilter.ist;
  ifilter.aname = pad_name(in->filter_ctx, true, in->pad_idx);
  if (ist.dec == nullptr)
    fail(fmt::format("No decoder for stream #{}:{}, filtering impossible", ist.file_index, ist.st->index));
  const std::string name = fmt::format("graph {} input from stream {}:{}", fg.index, ist.file_index, ist.st->index);
  AVFilterContext* last = nullptr;
  int ret = 0;
  if (ist.st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
    AVRational sar = ist.st->sample_aspect_ratio.num ? ist.st->sample_aspect_ratio : ist.dec_ctx->sample_aspect_ratio;
    // 0/1 stands for an unknown pixel shape; a zero denominator is not a usable fraction for the
    // filter.
    if (sar.den == 0) sar = {0, 1};
    std::string args = fmt::format("video_size={}x{}:pix_fmt={}:time_base={}/{}:pixel_aspect={}/{}", ist.resample_width,
                                   ist.resample_height, ist.resample_pix_fmt, ist.st->time_base.num,
                                   ist.st->time_base.den, sar.num, sar.den);
    const AVRational fr = av_guess_frame_rate(input_files[static_cast<std::size_t>(ist.file_index)]->ctx, ist.st, nullptr);
    // The rate is a hint for filters and for the encoder's rate further down. It is left out when
    // unknown, since 0/0 would be no rate.
    if (fr.num != 0 && fr.den != 0) args += fmt::format(":frame_rate={}/{}", fr.num, fr.den);
    ret = avfilter_graph_create_filter(&ifilter.filter, avfilter_get_by_name("buffer"), name.c_str(), args.c_str(),
                                       nullptr, fg.graph);
    if (ret < 0) return ret;
    last = ifilter.filter;
    // The deinterlacer sits between the source and the user's filters, so these already work on
    // whole pictures.
    if (o.VideoOptions().Deinterlace) {
      AVFilterContext* yadif = nullptr;
      const std::string yname = fmt::format("deinterlace input from stream {}:{}", ist.file_index, ist.st->index);
      ret = avfilter_graph_create_filter(&yadif, avfilter_get_by_name("yadif"), yname.c_str(), "", nullptr, fg.graph);
      if (ret < 0) return ret;
      if ((ret = avfilter_link(last, 0, yadif, 0)) < 0) return ret;
      last = yadif;
    }
  } else {
    // Audio timestamps count samples here, and decode_audio converts each frame to that same unit
    // before sending it.
    std::string args = fmt::format("time_base=1/{}:sample_rate={}:sample_fmt={}", ist.resample_sample_rate,
                                   ist.resample_sample_rate,
                                   av_get_sample_fmt_name(static_cast<AVSampleFormat>(ist.resample_sample_fmt)) != nullptr
                                       ? av_get_sample_fmt_name(static_cast<AVSampleFormat>(ist.resample_sample_fmt))
                                       : "none");
    // The layout is preferred, and the bare channel count serves when there is none.
    if (ist.resample_channel_layout.order != AV_CHANNEL_ORDER_UNSPEC)
      args += ":channel_layout=" + layout_text(ist.resample_channel_layout);
    else
      args += fmt::format(":channels={}", ist.resample_channels);
    ret = avfilter_graph_create_filter(&ifilter.filter, avfilter_get_by_name("abuffer"), name.c_str(), args.c_str(),
                                       nullptr, fg.graph);
    if (ret < 0) return ret;
    last = ifilter.filter;
  }
  return avfilter_link(last, 0, in->filter_ctx, static_cast<unsigned>(in->pad_idx));
}

// Closes one open end of a graph. Between the graph and the sink it adds a scaler and a format
// filter for video, or a format filter for audio, so that the encoder receives frames it accepts.
// last and pad name the point where the next link attaches.
int TConvertRun::configure_output_filter(TAVFilterGraph& fg, TOutputFilter& ofilter, AVFilterInOut* out) {
  OutputStream& ost = *ofilter.ost;
  ofilter.aname = pad_name(out->filter_ctx, false, out->pad_idx);
  const std::string name = fmt::format("output stream {}:{}", ost.file_index, ost.index);
  AVFilterContext* last = out->filter_ctx;
  int pad = out->pad_idx;
  int ret = 0;
  AVCodecContext* enc = ost.enc_ctx;
  if (ofilter.type == AVMEDIA_TYPE_VIDEO) {
    ret = avfilter_graph_create_filter(&ofilter.filter, avfilter_get_by_name("buffersink"), name.c_str(), nullptr,
                                       nullptr, fg.graph);
    if (ret < 0) return ret;
    if (enc->width != 0 || enc->height != 0) {
      AVFilterContext* scale = nullptr;
      // For 1280x720 with flags 4 this gives "1280:720:0x4". If one of the two sizes is 0, the
      // scale filter keeps the input's value for it.
      const std::string args = fmt::format("{}:{}:0x{:X}", enc->width, enc->height, ost.sws_flags);
      const std::string sname = fmt::format("scaler for output stream {}:{}", ost.file_index, ost.index);
      ret = avfilter_graph_create_filter(&scale, avfilter_get_by_name("scale"), sname.c_str(), args.c_str(), nullptr,
                                         fg.graph);
      if (ret < 0) return ret;
      if ((ret = avfilter_link(last, static_cast<unsigned>(pad), scale, 0)) < 0) return ret;
      last = scale;
      pad = 0;
    }
    // The pixel formats the encoder takes.
    if (const AVDictionaryEntry* strict = av_dict_get(ost.encoder_opts, "strict", nullptr, 0))
      av_opt_set(enc, "strict", strict->value, 0);
    std::vector<AVPixelFormat> formats;
    if (ost.enc != nullptr) {
      // With relaxed compliance these two encoders take more formats than their own list shows, so
      // a wider list is used. The strict option was copied to the context just above because the
      // encoder is not open yet.
      if ((ost.enc->id == AV_CODEC_ID_MJPEG || ost.enc->id == AV_CODEC_ID_LJPEG) && enc->strict_std_compliance < 0) {
        if (ost.enc->id == AV_CODEC_ID_MJPEG)
          formats = {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P};
        else
          formats = {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_YUV420P,
                     AV_PIX_FMT_YUV422P,  AV_PIX_FMT_YUV444P,  AV_PIX_FMT_BGRA};
      } else if (ost.enc->pix_fmts != nullptr) {
        for (const AVPixelFormat* p = ost.enc->pix_fmts; *p != AV_PIX_FMT_NONE; ++p) formats.push_back(*p);
      }
    }
    std::string list;
    if (enc->pix_fmt != AV_PIX_FMT_NONE) {
      AVPixelFormat chosen = enc->pix_fmt;
      // A requested format that the encoder lacks is replaced by the closest one in its list.
      if (!formats.empty() && std::find(formats.begin(), formats.end(), chosen) == formats.end()) {
        // FFmpeg walks this array up to AV_PIX_FMT_NONE, so the end marker has to be added first.
        formats.push_back(AV_PIX_FMT_NONE);
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(chosen);
        // Formats with alpha have an even number of components: 4 for RGBA, 2 for grey with alpha.
        // YUV has 3 and plain grey 1.
        const int has_alpha = d != nullptr && d->nb_components % 2 == 0;
        chosen = avcodec_find_best_pix_fmt_of_list(formats.data(), chosen, has_alpha, nullptr);
      }
      list = pix_fmt_name(chosen);
    } else {
      // With no requested format the whole list is offered, joined as "yuv420p|yuv422p", and the
      // graph picks what suits its input.
      for (AVPixelFormat f : formats) list += (list.empty() ? "" : "|") + pix_fmt_name(f);
    }
    // An empty list, as from an encoder that publishes none, adds no filter and leaves the format
    // open.
    if (!list.empty()) {
      AVFilterContext* format = nullptr;
      ret = avfilter_graph_create_filter(&format, avfilter_get_by_name("format"), "format", list.c_str(), nullptr, fg.graph);
      if (ret < 0) return ret;
      if ((ret = avfilter_link(last, static_cast<unsigned>(pad), format, 0)) < 0) return ret;
      last = format;
      pad = 0;
    }
  } else {
    ret = avfilter_graph_create_filter(&ofilter.filter, avfilter_get_by_name("abuffersink"), name.c_str(), nullptr,
                                       nullptr, fg.graph);
    if (ret < 0) return ret;
    // Lets the sink accept any channel count instead of asking for a known layout.
    av_opt_set_int(ofilter.filter, "all_channel_counts", 1, AV_OPT_SEARCH_CHILDREN);
    if (enc->ch_layout.nb_channels > 0 && enc->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      const int n = enc->ch_layout.nb_channels;
      av_channel_layout_uninit(&enc->ch_layout);
      av_channel_layout_default(&enc->ch_layout, n);
    }
    std::string fmts, rates, layouts;
    // For format, rate and layout alike, a value set in the encoder context is the sole choice;
    // otherwise the encoder's own list is offered, and with neither the property stays
    // unrestricted.
    if (enc->sample_fmt != AV_SAMPLE_FMT_NONE) {
      fmts = av_get_sample_fmt_name(enc->sample_fmt);
    } else if (ost.enc != nullptr && ost.enc->sample_fmts != nullptr) {
      for (const AVSampleFormat* f = ost.enc->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
        fmts += (fmts.empty() ? "" : "|") + std::string(av_get_sample_fmt_name(*f));
    }
    if (enc->sample_rate != 0) {
      rates = std::to_string(enc->sample_rate);
    } else if (ost.enc != nullptr && ost.enc->supported_samplerates != nullptr) {
      for (const int* r = ost.enc->supported_samplerates; *r != 0; ++r) rates += (rates.empty() ? "" : "|") + std::to_string(*r);
    }
    if (enc->ch_layout.nb_channels > 0) {
      layouts = layout_text(enc->ch_layout);
    } else if (ost.enc != nullptr && ost.enc->ch_layouts != nullptr) {
      for (const AVChannelLayout* l = ost.enc->ch_layouts; l->nb_channels != 0; ++l)
        layouts += (layouts.empty() ? "" : "|") + layout_text(*l);
    }
    if (!fmts.empty() || !rates.empty() || !layouts.empty()) {
      std::string args;
      // Builds for instance "sample_fmts=fltp:sample_rates=48000:"; a property without choices is
      // left out.
      if (!fmts.empty()) args += "sample_fmts=" + fmts + ":";
      if (!rates.empty()) args += "sample_rates=" + rates + ":";
      if (!layouts.empty()) args += "channel_layouts=" + layouts + ":";
      const std::string aname = fmt::format("audio format for output stream {}:{}", ost.file_index, ost.index);
      AVFilterContext* format = nullptr;
      ret = avfilter_graph_create_filter(&format, avfilter_get_by_name("aformat"), aname.c_str(), args.c_str(), nullptr,
                                         fg.graph);
      if (ret < 0) return ret;
      if ((ret = avfilter_link(last, static_cast<unsigned>(pad), format, 0)) < 0) return ret;
      last = format;
      pad = 0;
    }
  }
  return avfilter_link(last, static_cast<unsigned>(pad), ofilter.filter, 0);
}

// Builds a graph from its text, also again later when a decoder's output format changes. A simple
// graph has empty text and takes its filters from its output stream. A complex one is bound to its
// inputs the first time, and its outputs stay open until open_output gives them streams. Returns
// an FFmpeg error or 0 and above; broken assumptions throw.
int TConvertRun::configure_filtergraph(TAVFilterGraph& fg) {
  std::string text = fg.graph_desc;
  text.erase(0, text.find_first_not_of(" \t\r\n"));
  const bool simple = text.empty();
  if (simple) text = fg.outputs.empty() ? std::string("null") : fg.outputs[0]->ost->avfilter;
  // Must be noted before the graph is freed: the inputs are bound once, and a rebuild uses the
  // bindings again.
  const bool first = fg.graph == nullptr;
  // Freeing the graph also frees its filters, so the filter pointers kept by inputs and outputs
  // are stale until the two configure functions set them anew.
  avfilter_graph_free(&fg.graph);
  fg.graph = avfilter_graph_alloc();
  if (fg.graph == nullptr) fail("Can not allocate memory for filter graph");
  if (simple && !fg.outputs.empty()) {
    OutputStream& ost = *fg.outputs[0]->ost;
    // Passed to scalers that FFmpeg inserts itself. The graph owns this string and frees it, hence
    // the av_strdup.
    fg.graph->scale_sws_opts = av_strdup(fmt::format("flags=0x{:X}", ost.sws_flags).c_str());
    if (const AVDictionaryEntry* t = av_dict_get(ost.encoder_opts, "threads", nullptr, 0))
      av_opt_set(fg.graph, "threads", t->value, 0);
  }
  AVFilterInOut* inputs = nullptr;
  AVFilterInOut* outputs = nullptr;
  int ret = avfilter_graph_parse2(fg.graph, text.c_str(), &inputs, &outputs);
  if (ret < 0) return ret;
  // Frees both pad lists on every way out, exceptions included. The members are references, so a
  // list already freed and set to null below is not freed twice.
  struct Guard {
    AVFilterInOut*& a;
    AVFilterInOut*& b;
    ~Guard() {
      avfilter_inout_free(&a);
      avfilter_inout_free(&b);
    }
  } guard{inputs, outputs};
  if (simple) {
    // A simple graph joins one stream to one encoder, so a user's text with a split or a second
    // input cannot be used here.
    if (inputs == nullptr || inputs->next != nullptr || outputs == nullptr || outputs->next != nullptr)
      fail("simple filtergraph does not have exactly one input and output");
  }
  if (first && !simple) {
    for (AVFilterInOut* cur = inputs; cur != nullptr; cur = cur->next) bind_complex_input(fg, cur);
  }
  std::size_t k = 0;
  for (AVFilterInOut* cur = inputs; cur != nullptr; cur = cur->next, ++k) {
    // Pads and bound inputs are paired by position. A surplus pad means that the text and the
    // bindings no longer agree.
    if (k >= fg.inputs.size()) return AVERROR(EINVAL);
    if ((ret = configure_input_filter(fg, *fg.inputs[k], cur)) < 0) return ret;
  }
  avfilter_inout_free(&inputs);
  // Here the output streams are known, so the sinks can be attached and the graph made ready to
  // run.
  if (simple || !first) {
    k = 0;
    for (AVFilterInOut* cur = outputs; cur != nullptr; cur = cur->next, ++k) {
      if (k >= fg.outputs.size() || fg.outputs[k]->ost == nullptr) return AVERROR(EINVAL);
      if ((ret = configure_output_filter(fg, *fg.outputs[k], cur)) < 0) return ret;
    }
    avfilter_inout_free(&outputs);
    return avfilter_graph_config(fg.graph, nullptr);
  }
  // First configuration of a complex graph: the outputs wait for their
  // output streams (open_output), detached one by one.
  while (outputs != nullptr) {
    AVFilterInOut* cur = outputs;
    outputs = cur->next;
    // Cuts the entry out of the list, so that each TOutputFilter owns one pad and can free it
    // alone.
    cur->next = nullptr;
    auto ofilter = std::make_unique<TOutputFilter>();
    ofilter->graph = &fg;
    ofilter->out_tmp = cur;
    // The type is read from the pad, as there is no output stream yet that could tell it.
    ofilter->type = avfilter_pad_get_type(cur->filter_ctx->output_pads, cur->pad_idx);
    fg.outputs.push_back(std::move(ofilter));
  }
  return 0;
}

// Connects one input stream directly to one encoder. The graph text stays empty, and
// configure_filtergraph takes that as the sign to use the stream's avfilter text.
void TConvertRun::init_simple_filtergraph(InputStream& ist, OutputStream& ost) {
  auto fg = std::make_unique<TAVFilterGraph>();
  fg->index = static_cast<int>(filtergraphs.size());
  auto ifilter = std::make_unique<TInputFilter>();
  ifilter->ist = &ist;
  ifilter->graph = fg.get();
  auto ofilter = std::make_unique<TOutputFilter>();
  ofilter->ost = &ost;
  ofilter->graph = fg.get();
  ofilter->type = ost.enc_ctx->codec_type;
  // The plain pointers are taken before the moves; the objects stay where they are and belong to
  // the graph.
  ost.filter = ofilter.get();
  ist.filters.push_back(ifilter.get());
  fg->inputs.push_back(std::move(ifilter));
  fg->outputs.push_back(std::move(ofilter));
  filtergraphs.push_back(std::move(fg));
}

// ---------------------------------------------------------------- initialisation

void TConvertRun::init_stream_copy(OutputStream& ost) {
  InputStream& ist = *input_streams[static_cast<std::size_t>(ost.source_index)];
  AVFormatContext* oc = output_files[static_cast<std::size_t>(ost.file_index)]->ctx;
  const AVCodecParameters* src = ist.st->codecpar;
  if (src->codec_type > AVMEDIA_TYPE_ATTACHMENT) fail("unknown codec type");
  // Volume works on decoded samples, which a copy does not have, so any value but the default 256
  // is refused.
  if (src->codec_type == AVMEDIA_TYPE_AUDIO && o.AudioOptions().AudioVolume != 256)
    fail("-acodec copy and -vol are incompatible (frames are not decoded)");
  std::uint32_t tag = src->codec_tag;
  unsigned int tmp = 0;
  // The source's codec tag is kept if the muxer has no tag table, if its table maps the tag to the
  // same codec, or if it has no tag at all for this codec. Otherwise 0 lets the muxer choose its
  // own, since a tag from another container may mean something else there.
  if (!(oc->oformat->codec_tag == nullptr || av_codec_get_id(oc->oformat->codec_tag, tag) == src->codec_id ||
        !av_codec_get_tag2(oc->oformat->codec_tag, src->codec_id, &tmp)))
    tag = 0;
  if (avcodec_parameters_copy(ost.st->codecpar, src) < 0) fail("Error setting up codec context options.");
  ost.st->codecpar->codec_tag = tag;
  // Encoder options of a copied stream apply to its parameters.
  if (avcodec_parameters_to_context(ost.enc_ctx, ost.st->codecpar) < 0 ||
      av_opt_set_dict(ost.enc_ctx, &ost.encoder_opts) < 0)
    fail("Error setting up codec context options.");
  // The stream starts with the input's time base. avformat_write_header may change it, so
  // do_streamcopy rescales to the value found at that time.
  ost.enc_ctx->time_base = ist.st->time_base;
  ost.st->time_base = ist.st->time_base;
  ost.st->avg_frame_rate = ist.st->avg_frame_rate;
  ost.st->r_frame_rate = ist.st->r_frame_rate;
  if (src->codec_type == AVMEDIA_TYPE_AUDIO) {
    AVCodecParameters* p = ost.st->codecpar;
    // These block sizes are dropped for MP3, and any for AC-3, so that the muxer does not take
    // them for a fixed packet size.
    if ((p->block_align == 1 || p->block_align == 1152 || p->block_align == 576) && p->codec_id == AV_CODEC_ID_MP3)
      p->block_align = 0;
    if (p->codec_id == AV_CODEC_ID_AC3) p->block_align = 0;
  } else if (src->codec_type == AVMEDIA_TYPE_VIDEO) {
    ost.st->sample_aspect_ratio = ist.st->sample_aspect_ratio;
  }
  ost.st->disposition = ist.st->disposition;
}

// Makes one encoder ready: builds a graph if the stream has none, copies the format that leaves
// the graph, opens the codec and fills the stream's parameters. The graph must be configured
// first, because size, rate and format are read from its sink.
void TConvertRun::init_encoder(OutputStream& ost) {
  InputStream* ist = ost.source_index >= 0 ? input_streams[static_cast<std::size_t>(ost.source_index)].get() : nullptr;
  AVCodecContext* enc = ost.enc_ctx;
  if (ost.enc == nullptr) {
    ost.enc = avcodec_find_encoder(enc->codec_id != AV_CODEC_ID_NONE ? enc->codec_id : AV_CODEC_ID_NONE);
    if (ost.enc == nullptr) fail("Encoder codec not found for output stream");
  }
  // An encoder needs decoded input. transcode_init opens the decoders after all encoders, when
  // these counts are final.
  if (ist != nullptr) ist->decoding_needed++;
  const AVMediaType type = enc->codec_type;
  if ((type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) && ost.filter == nullptr) {
    if (ist == nullptr) fail("Error opening filters");
    init_simple_filtergraph(*ist, ost);
    if (configure_filtergraph(*ost.filter->graph) < 0) fail("Error opening filters");
  }
  AVFilterContext* sink = ost.filter != nullptr ? ost.filter->filter : nullptr;
  if (type == AVMEDIA_TYPE_VIDEO) {
    // The rate comes from the first source that knows one: the option, the filter graph, the input
    // stream, and at last 25 frames per second.
    AVRational rate = ost.frame_rate;
    if (rate.num == 0 && sink != nullptr) rate = av_buffersink_get_frame_rate(sink);
    if (rate.num == 0 && ist != nullptr) rate = ist->st->r_frame_rate;
    if (rate.num == 0) rate = {25, 1};
    if (ost.enc->supported_framerates != nullptr) {
      // Some codecs allow only certain rates, so the nearest one in their list is used.
      const int idx = av_find_nearest_q_idx(rate, ost.enc->supported_framerates);
      rate = ost.enc->supported_framerates[idx];
    }
    // MPEG-4 stores the time resolution in 16 bits, so both parts of the fraction are brought down
    // to at most 65535.
    if (ost.enc->id == AV_CODEC_ID_MPEG4) av_reduce(&rate.num, &rate.den, rate.num, rate.den, 65535);
    ost.frame_rate = rate;
    // One tick is one frame: at 25 frames per second the time base is 1/25, and sync_opts in
    // do_video_out simply counts frames.
    enc->time_base = av_inv_q(rate);
    if (enc->time_base.num == 0 && sink != nullptr) enc->time_base = av_buffersink_get_time_base(sink);
    enc->framerate = rate;
    enc->width = av_buffersink_get_w(sink);
    enc->height = av_buffersink_get_h(sink);
    enc->pix_fmt = static_cast<AVPixelFormat>(av_buffersink_get_format(sink));
    // The setting is the shape of the whole picture, the encoder wants that of a pixel: 4:3 at
    // 720x576 gives 4/3 * 576 / 720, which is 16/15.
    if (ost.frame_aspect_ratio.num != 0)
      enc->sample_aspect_ratio = av_d2q(av_q2d(ost.frame_aspect_ratio) * enc->height / enc->width, 255);
    else
      enc->sample_aspect_ratio = av_buffersink_get_sample_aspect_ratio(sink);
    ost.st->sample_aspect_ratio = enc->sample_aspect_ratio;
    ost.st->avg_frame_rate = rate;
  } else if (type == AVMEDIA_TYPE_AUDIO) {
    enc->sample_fmt = static_cast<AVSampleFormat>(av_buffersink_get_format(sink));
    enc->sample_rate = av_buffersink_get_sample_rate(sink);
    // The layout is released before it is overwritten, as one with a custom order owns memory.
    av_channel_layout_uninit(&enc->ch_layout);
    if (av_buffersink_get_ch_layout(sink, &enc->ch_layout) < 0) fail("Error opening filters");
    // One tick is one sample, which lets do_audio_out add nb_samples directly to a timestamp.
    enc->time_base = {1, enc->sample_rate};
  } else if (type == AVMEDIA_TYPE_SUBTITLE) {
    enc->time_base = {1, 1000};
    if (ist != nullptr && ist->dec_ctx->subtitle_header != nullptr) {
      // Text subtitles carry their styles in this header. The copy is one byte longer and zeroed,
      // so it also ends as a string.
      enc->subtitle_header = static_cast<std::uint8_t*>(av_mallocz(static_cast<std::size_t>(ist->dec_ctx->subtitle_header_size) + 1));
      if (enc->subtitle_header == nullptr) fail("can not alloc subtitle header");
      std::memcpy(enc->subtitle_header, ist->dec_ctx->subtitle_header, static_cast<std::size_t>(ist->dec_ctx->subtitle_header_size));
      enc->subtitle_header_size = ist->dec_ctx->subtitle_header_size;
    }
  } else {
    fail("Invalid Media Type");
  }
  // Two-pass statistics in the converter's work folder, never the current one.
  if (enc->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2)) {
    // The stream's position in the list makes the file name unique within a run and equal in both
    // passes, as long as the streams come in the same order: the first is ffmpeg2pass-0.log.
    const auto position = std::find_if(output_streams.begin(), output_streams.end(),
                                       [&](const auto& p) { return p.get() == &ost; }) -
                          output_streams.begin();
    ost.logname = ConverterPassLogFolder() + fmt::format("ffmpeg2pass-{}.log", position);
    if (std::strcmp(ost.enc->name, "libx264") == 0) {
      // libx264 reads and writes its statistics file itself and just needs the name; one given by
      // the user is kept.
      av_dict_set(&ost.encoder_opts, "stats", ost.logname.c_str(), AV_DICT_DONT_OVERWRITE);
    } else if (enc->flags & AV_CODEC_FLAG_PASS2) {
      std::ifstream in(ost.logname, std::ios::binary);
      if (!in) fail(fmt::format("Cannot read log file '{}' for pass-2 encoding", ost.logname));
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Other encoders take the first pass as one zero-terminated text in stats_in. It must stay
      // allocated while the encoder is open, and Finish frees it.
      enc->stats_in = static_cast<char*>(av_malloc(text.size() + 1));
      if (enc->stats_in == nullptr) fail("Could not allocate log buffer");
      std::memcpy(enc->stats_in, text.data(), text.size());
      enc->stats_in[text.size()] = '\0';
    } else {
      ost.logfile = std::fopen(ost.logname.c_str(), "wb");
      if (ost.logfile == nullptr) fail(fmt::format("Cannot write log file '{}' for pass-1 encoding", ost.logname));
    }
  }
  if (av_dict_get(ost.encoder_opts, "threads", nullptr, 0) == nullptr) av_dict_set(&ost.encoder_opts, "threads", "auto", 0);
  if (avcodec_open2(enc, ost.enc, &ost.encoder_opts) < 0)
    fail("Error while opening codec for output stream - maybe incorrect parameters such as bit_rate, rate, width or height:" +
         c.LastErrorMessage());
  // Encoders with a fixed frame size, for example 1024 samples for AAC, refuse other lengths. The
  // sink regroups the samples, so this can be set only after the codec has opened.
  if (type == AVMEDIA_TYPE_AUDIO && !(ost.enc->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) && enc->frame_size > 0)
    av_buffersink_set_frame_size(sink, static_cast<unsigned>(enc->frame_size));
  if (avcodec_parameters_from_context(ost.st->codecpar, enc) < 0) fail("Error initializing the output stream codec context.");
  ost.st->time_base = enc->time_base;
  if (type == AVMEDIA_TYPE_VIDEO) {
    // The BGRA picture that OnVideoBuffer handlers see and change.
    const int w = enc->width, h = enc->height;
    // One converter goes from the encoder's format to BGRA and the other back, both at the
    // encoder's size. reap_filters checks that size before it uses them.
    ost.sws_ctx = sws_getContext(w, h, enc->pix_fmt, w, h, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr);
    ost.sws_ctx_chg = sws_getContext(w, h, AV_PIX_FMT_BGRA, w, h, enc->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
    ost.frame_rgb = av_frame_alloc();
    const int size = av_image_get_buffer_size(AV_PIX_FMT_BGRA, w, h, 1);
    if (ost.sws_ctx == nullptr || ost.sws_ctx_chg == nullptr || ost.frame_rgb == nullptr || size <= 0)
      fail("Could not set up the picture conversion");
    // frame_rgb and bitmap both point into this buffer, so a handler's drawing shows up in
    // frame_rgb without a copy. The vector must not be resized while they exist.
    ost.rgb_buf.assign(static_cast<std::size_t>(size), 0);
    av_image_fill_arrays(ost.frame_rgb->data, ost.frame_rgb->linesize, ost.rgb_buf.data(), AV_PIX_FMT_BGRA, w, h, 1);
    ost.bitmap = std::make_unique<TAVBitmap>(ost.rgb_buf.data(), w, h);
  }
}

void TConvertRun::init_bitstream_filters(OutputStream& ost) {
  const AVCodecParameters* par = ost.st->codecpar;
  AVRational tb = ost.st->time_base;
  // Chains the filters: what one puts out, parameters and time base, is what the next one takes
  // in. The stream gets the values of the last, because those describe the packets that reach the
  // muxer.
  for (AVBSFContext* bsf : ost.bitstream_filters) {
    if (avcodec_parameters_copy(bsf->par_in, par) < 0) fail("Unknown bitstream filter");
    bsf->time_base_in = tb;
    if (av_bsf_init(bsf) < 0) fail("Error initializing bitstream filter");
    par = bsf->par_out;
    tb = bsf->time_base_out;
  }
  if (!ost.bitstream_filters.empty()) {
    if (avcodec_parameters_copy(ost.st->codecpar, par) < 0) fail("Error initializing bitstream filter");
    ost.st->time_base = tb;
  }
}

// Runs once before the loop. Encoders come before decoders, since opening an encoder decides which
// inputs need decoding, and both come before the headers, which store the codec parameters.
void TConvertRun::transcode_init() {
  AVLock lock(g_av_mutex);
  for (auto& fg : filtergraphs) {
    // A complex graph with a single input lets its outputs follow that stream's clock. With
    // several inputs no one stream is the obvious source, so sync_ist stays unset.
    if (fg->graph_desc.empty() || fg->inputs.size() != 1) continue;
    for (auto& ofilter : fg->outputs) {
      if (ofilter->ost == nullptr) continue;
      InputStream* ist = fg->inputs[0]->ist;
      ofilter->ost->sync_ist = ist;
      ofilter->ost->source_index =
          static_cast<int>(std::find_if(input_streams.begin(), input_streams.end(),
                                        [&](const auto& p) { return p.get() == ist; }) -
                           input_streams.begin());
    }
  }
  if (o.RateEmu) {
    // The starting point for reading at real-time speed; get_input_packet compares stream time
    // with the time passed since.
    for (auto& ist : input_streams) ist->start = relative_clock();
  }
  for (auto& of : output_files) {
    if (of->ctx->nb_streams == 0 && !(of->ctx->oformat->flags & AVFMT_NOSTREAMS))
      fail("Output file does not contain any stream");
  }
  for (auto& fg : filtergraphs) {
    if (!fg->graph_desc.empty() && fg->graph != nullptr) {
      // A complex graph that cannot be configured would leave its streams
      // without frames; the run ends here instead of going on unconfigured.
      if (avfilter_graph_config(fg->graph, nullptr) < 0) fail("Error configuring filters.");
    }
  }
  for (auto& ost_ptr : output_streams) {
    OutputStream& ost = *ost_ptr;
    if (ost.attachment) continue;
    InputStream* ist = ost.source_index >= 0 ? input_streams[static_cast<std::size_t>(ost.source_index)].get() : nullptr;
    if (ist != nullptr) {
      ost.st->disposition = ist->st->disposition;
      // Carried over from the source because the filter sink does not report these two properties.
      ost.enc_ctx->bits_per_raw_sample = ist->dec_ctx->bits_per_raw_sample;
      ost.enc_ctx->chroma_sample_location = ist->dec_ctx->chroma_sample_location;
    } else {
      bool alone = true;
      AVFormatContext* oc = output_files[static_cast<std::size_t>(ost.file_index)]->ctx;
      // A graph-fed stream becomes the default one if it is the only stream of its type in the
      // file.
      for (unsigned s = 0; s < oc->nb_streams; ++s)
        if (oc->streams[s] != ost.st && oc->streams[s]->codecpar->codec_type == ost.st->codecpar->codec_type) alone = false;
      if (alone) ost.st->disposition = AV_DISPOSITION_DEFAULT;
    }
    if (ost.stream_copy) {
      if (ist == nullptr) fail("Stream copy requested for output stream");
      init_stream_copy(ost);
    } else {
      ost.encoding_needed = true;
      init_encoder(ost);
    }
    init_bitstream_filters(ost);
  }
  for (auto& ist_ptr : input_streams) {
    InputStream& ist = *ist_ptr;
    if (ist.decoding_needed == 0) continue;
    if (ist.dec == nullptr) fail("Decoder not found for input stream");
    if (ist.dec->id == AV_CODEC_ID_DVB_SUBTITLE) av_dict_set(&ist.decoder_opts, "compute_edt", "1", AV_DICT_DONT_OVERWRITE);
    // The default is set without overwriting, so a thread count from the options stays.
    av_dict_set(&ist.decoder_opts, "threads", "auto", AV_DICT_DONT_OVERWRITE);
    if (avcodec_open2(ist.dec_ctx, ist.dec, &ist.decoder_opts) < 0) fail("Error while opening decoder for input stream");
    av_log(nullptr, AV_LOG_VERBOSE, "Decoder %s opened for input stream #%d:%d\n", ist.dec->name, ist.file_index,
           ist.st->index);
    ist.decoded_frame = av_frame_alloc();
    if (ist.decoded_frame == nullptr) fail("cannot allocate memory for frame");
    // Unknown until the first packet; process_input_packet then fills in the starting values.
    ist.next_pts = ist.next_dts = AV_NOPTS_VALUE;
  }
  for (auto& f : input_files) {
    for (unsigned p = 0; p < f->ctx->nb_programs; ++p) {
      AVProgram* prog = f->ctx->programs[p];
      bool used = false;
      for (unsigned k = 0; k < prog->nb_stream_indexes; ++k)
        if (!input_streams[static_cast<std::size_t>(f->ist_index) + prog->stream_index[k]]->discard) used = true;
      // A program none of whose streams is in use is switched off in the demuxer.
      if (!used) prog->discard = AVDISCARD_ALL;
    }
  }
  for (auto& of : output_files) {
    if (avformat_write_header(of->ctx, &of->opts) < 0)
      fail("Could not write header for output file  (incorrect codec parameters ?)");
    // Set after success, because a trailer may be written only to a file that has a header.
    of->header_written = true;
  }
  // The frame-count rule of each video stream, fixed once the muxer is known.
  for (auto& ost : output_streams) {
    if (ost->enc_ctx == nullptr || ost->enc_ctx->codec_type != AVMEDIA_TYPE_VIDEO || ost->stream_copy) continue;
    int vsync = o.VideoOptions().VideoSyncMethod();
    const AVOutputFormat* fmt = output_files[static_cast<std::size_t>(ost->file_index)]->ctx->oformat;
    // -1 asks for a choice by container: 0 when it stores no timestamps but allows a variable
    // rate, 2 for a variable rate with timestamps or for AVI, 1 otherwise. An input file with a
    // single stream turns 1 into 254, which do_video_out handles like 1 except for a late first
    // frame.
    if (vsync == -1) {
      if (std::strcmp(fmt->name, "avi") == 0)
        vsync = 2;
      else
        vsync = (fmt->flags & AVFMT_VARIABLE_FPS) ? ((fmt->flags & AVFMT_NOTIMESTAMPS) ? 0 : 2) : 1;
      if (vsync == 1 && ost->sync_ist != nullptr &&
          input_files[static_cast<std::size_t>(ost->sync_ist->file_index)]->nb_streams == 1)
        vsync = 254;
    }
    ost->video_sync = vsync;
  }
}

// ---------------------------------------------------------------- the loop

std::string TConvertRun::Transcode() {
  // Stays empty on success; any text in it is returned as the reason for the failure.
  std::string failure;
  c.m_video_size = 0;
  c.m_converted = 0;
  c.m_timer_start = 0;
  c.m_last_time = 0;
  try {
    transcode_init();
    // Each map should have given one stream. A map whose type is disabled gives none, so 3 maps
    // with one on disabled audio leave 2 streams and end the run here.
    if (!o.StreamMaps.empty() && o.StreamMaps.size() != output_streams.size())
      fail("Number of stream maps must match number of output streams");
    c.m_timer_start = relative_clock();
    start_read_threads();
    while (need_output()) {
      // 0 and above means progress. End of file and try-again are no failures either: the loop
      // just tests need_output again.
      const int ret = transcode_step();
      if (ret >= 0) {
        if (c.OnProgress) {
          // Exceptions of the progress handler are caught inside the call and shown as a message,
          // so they do not end the conversion.
          c.marshal([this] {
            try {
              c.OnProgress(&c);
            } catch (const std::exception& e) {
              c.inform(e.what());
            } catch (...) {
              c.inform("Unknown error");
            }
          });
        }
        // Paused: wait for Resume or Stop; resumed: take the count again,
        // unless a new Pause comes first.
        for (;;) {
          while (c.m_state == TAVConvertState::csPaused && !c.m_abort) {
            if (!o.Synchronous) core::Thread::Synchronize([] {});
            core::sleep_ms(10);
          }
          if (c.m_state != TAVConvertState::csRunning || c.m_abort) break;
          if (!c.take_sem(false)) break;
          if (c.m_state != TAVConvertState::csPaused) break;
        }
        if (c.m_state == TAVConvertState::csStopped || c.m_abort) {
          // Stop leaves only the loop. The decoders and encoders are still drained and the
          // trailers written, so the part converted so far is kept.
          c.DoStopped();
          break;
        }
        update_statistics(false);
      } else if (ret != AVERROR_EOF && ret != AVERROR(EAGAIN)) {
        // A failing step ends the run as a failure, never as a success.
        failure = AVErrorText(ret);
        break;
      }
    }
    // The readers must be gone before the decoders are drained, as nothing takes packets from the
    // queues any more.
    stop_read_threads();
    // An input can still be unfinished here, for instance after Stop or at a size limit. The null
    // packet makes its decoder give out the frames it holds back.
    for (auto& ist : input_streams) {
      if (ist->decoding_needed && !input_files[static_cast<std::size_t>(ist->file_index)]->eof_reached)
        process_input_packet(*ist, nullptr);
    }
    flush_encoders();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "Unknown error";  // raised by an event handler
  }
  // The trailers keep what was converted readable, also after a failure.
  for (auto& of : output_files) {
    if (of->header_written) {
      av_write_trailer(of->ctx);
      // Cleared so that Finish does not write a second trailer.
      of->header_written = false;
    }
  }
  // Still 0 when the initialisation failed, and then there is nothing to measure.
  if (c.m_timer_start != 0) update_statistics(true);
  return failure;
}

bool TConvertRun::need_output() {
  for (auto& ost : output_streams) {
    // The run goes on while at least one stream is unfinished and its file is under the size
    // limit. The limit is checked between steps, so a file can end somewhat above it.
    if (ost->finished) continue;
    TOutputFile& of = *output_files[static_cast<std::size_t>(ost->file_index)];
    if (of.ctx->pb != nullptr && avio_tell(of.ctx->pb) >= of.limit_filesize) continue;
    return true;
  }
  return false;
}

OutputStream* TConvertRun::choose_output() {
  std::int64_t best = INT64_MAX;
  OutputStream* chosen = nullptr;
  for (auto& ost : output_streams) {
    if (ost->unavailable || ost->finished) continue;
    // A stream that has written nothing sorts before all others, so each gets a first packet
    // early. After that the smallest time wins: of 2.0 s and 1.5 s, the second is chosen. This
    // keeps the streams of a file close together for interleaving.
    const std::int64_t ts = ost->cur_dts == AV_NOPTS_VALUE ? INT64_MIN : ost->cur_dts;
    if (ts < best || chosen == nullptr) {
      best = ts;
      chosen = ost.get();
    }
  }
  return chosen;
}

void TConvertRun::update_converted_duration(OutputStream& ost) {
  double t;
  if (ost.sync_ist != nullptr)
    t = static_cast<double>(ost.sync_ist->pts) / AV_TIME_BASE;
  else
    t = ost.cur_dts == AV_NOPTS_VALUE ? 0 : static_cast<double>(ost.cur_dts) / AV_TIME_BASE;
  // Progress only moves forward, although the streams chosen in turn may stand at different times.
  if (t > c.m_converted) c.m_converted = t;
}

int TConvertRun::transcode_step() {
  // One round of the loop: choose a stream, give its graph or its source a packet, then collect
  // finished frames. Returns 0 or more when the loop should go on, and a negative FFmpeg code
  // otherwise.
  OutputStream* ost = choose_output();
  if (ost == nullptr) {
    // No stream could be chosen. If some were merely waiting for input, the marks are cleared and
    // the step sleeps 10 ms, so a slow device does not keep the processor busy. If none was
    // waiting, all are finished.
    bool unavailable = false;
    for (auto& s : output_streams) unavailable = unavailable || s->unavailable;
    if (unavailable) {
      for (auto& f : input_files) f->eagain = false;
      for (auto& s : output_streams) s->unavailable = false;
      core::sleep_ms(10);
      return 0;
    }
    return AVERROR_EOF;
  }
  update_converted_duration(*ost);
  InputStream* ist = nullptr;
  if (ost->filter != nullptr) {
    const int ret = transcode_from_filter(*ost->filter->graph, ist);
    if (ret < 0) return ret;
    // The graph either produced frames without new input or has no input that can be read now, so
    // this round is done.
    if (ist == nullptr) return 0;
  } else {
    ist = input_streams[static_cast<std::size_t>(ost->source_index)].get();
  }
  const int ret = process_input(ist->file_index);
  if (ret == AVERROR(EAGAIN)) {
    // Sets the stream aside until process_input gets a packet, from whichever input, or until no
    // other stream is left. process_input also returns try-again at the end of a file, and then
    // eagain is unset and the stream is not set aside.
    if (input_files[static_cast<std::size_t>(ist->file_index)]->eagain) ost->unavailable = true;
    return 0;
  }
  // The end of one input does not end the run, since other streams may still have work.
  if (ret < 0) return ret == AVERROR_EOF ? 0 : ret;
  return reap_filters();
}

// Asks the graph for a frame. If it needs more input, best_ist names the stream to read from; if
// it stays null, the caller has nothing to read in this round.
int TConvertRun::transcode_from_filter(TAVFilterGraph& fg, InputStream*& best_ist) {
  best_ist = nullptr;
  int ret = avfilter_graph_request_oldest(fg.graph);
  if (ret >= 0) return reap_filters();
  if (ret == AVERROR_EOF) {
    ret = reap_filters();
    // The graph is exhausted, so its encoders get no more frames. They keep their delayed packets
    // until flush_encoders.
    for (auto& ofilter : fg.outputs)
      if (ofilter->ost != nullptr) close_output_stream(*ofilter->ost);
    return ret;
  }
  if (ret != AVERROR(EAGAIN)) return ret;
  unsigned most = 0;
  bool any = false;
  // The input that was asked in vain most often is the one holding the graph back, so it is read
  // next. Inputs at their end or without data are left out.
  for (auto& ifilter : fg.inputs) {
    InputFile& f = *input_files[static_cast<std::size_t>(ifilter->ist->file_index)];
    if (f.eagain || f.eof_reached) continue;
    const unsigned failed = av_buffersrc_get_nb_failed_requests(ifilter->filter);
    if (!any || failed > most) {
      most = failed;
      best_ist = ifilter->ist;
      any = true;
    }
  }
  if (best_ist == nullptr) {
    for (auto& ofilter : fg.outputs)
      if (ofilter->ost != nullptr) ofilter->ost->unavailable = true;
  }
  return 0;
}

// Delivers the next packet from the read thread's queue, the AirPlay queue or the demuxer
// directly. On success the caller owns pkt; after an error there is nothing to free.
int TConvertRun::get_input_packet(InputFile& f, AVPacket*& pkt) {
  if (f.rate_emu) {
    for (int s = 0; s < f.nb_streams; ++s) {
      InputStream& ist = *input_streams[static_cast<std::size_t>(f.ist_index + s)];
      const std::int64_t pts = av_rescale(ist.dts, 1000000, AV_TIME_BASE);
      // Holds back a stream that is ahead of the clock: at 2.0 s of stream time and 1.5 s since
      // the start it reports try-again. One stream ahead is enough to hold the whole file.
      if (pts > relative_clock() - ist.start) return AVERROR(EAGAIN);
    }
  }
  if (f.in_thread_queue != nullptr) {
    AVPacket* got = nullptr;
    // A non-blocking file returns try-again on an empty queue, so the other inputs are served
    // meanwhile; the others wait for their thread.
    const int ret = av_thread_message_queue_recv(f.in_thread_queue, &got, f.non_blocking ? AV_THREAD_MESSAGE_NONBLOCK : 0);
    if (ret < 0) return ret;
    pkt = got;
    return 0;
  }
  pkt = av_packet_alloc();
  if (pkt == nullptr) return AVERROR(ENOMEM);
  if (f.air != nullptr) {
    // The queue is the application's: an empty one is waited for a step at
    // a time, so that Stop is seen; an aborted one is the end of the input.
    TAVPacketQueue* q = f.air->Queue;
    if (!q->AbortRequest() && q->NbPackets() == 0) {
      av_packet_free(&pkt);
      return AVERROR(EAGAIN);
    }
    if (AirReadPacket(*f.air, pkt) < 0) {
      av_packet_free(&pkt);
      return AVERROR_EOF;
    }
    return 0;
  }
  const int ret = av_read_frame(f.ctx, pkt);
  if (ret < 0) av_packet_free(&pkt);
  return ret;
}

// Reads one packet of a file, repairs its timestamps and sends it on for decoding or copying. The
// repairs build on each other: wrap-around first, then offset and scale, then jumps against the
// expected time.
int TConvertRun::process_input(int file_index) {
  InputFile& f = *input_files[static_cast<std::size_t>(file_index)];
  AVPacket* pkt = nullptr;
  int ret = get_input_packet(f, pkt);
  if (ret == AVERROR(EAGAIN)) {
    f.eagain = true;
    return ret;
  }
  if (ret < 0) {
    // A read error other than try-again ends this input.
    for (int s = 0; s < f.nb_streams; ++s) {
      InputStream& ist = *input_streams[static_cast<std::size_t>(f.ist_index + s)];
      // Drains one decoder at a time. If that gave frames, 0 is returned so that the caller
      // collects them; the next call continues with the following stream, because eof_sent is set
      // by then.
      if (ist.decoding_needed && !ist.eof_sent) {
        if (process_input_packet(ist, nullptr)) return 0;
      }
      for (auto& ost : output_streams) {
        // Encoded audio and video end when their graph reports its end. Copied streams and
        // subtitles have no graph, so they are finished here.
        if (ost->source_index == f.ist_index + s &&
            (ost->stream_copy || (ost->enc_ctx != nullptr && ost->enc_ctx->codec_type == AVMEDIA_TYPE_SUBTITLE)))
          finish_output_stream(*ost);
      }
    }
    f.eof_reached = true;
    return AVERROR(EAGAIN);
  }
  struct PacketGuard {
    // Frees the packet on each way out, exceptions included. What the decoder or a copy needs
    // beyond this call holds its own reference.
    AVPacket*& p;
    ~PacketGuard() {
      AVLock lock(g_av_mutex);
      av_packet_free(&p);
    }
  } guard{pkt};
  f.eagain = false;
  // The new packet may be what a waiting stream lacked, so all of them may be chosen again.
  for (auto& ost : output_streams) ost->unavailable = false;
  // A stream that appeared after the file was opened has no InputStream. Its packet is dropped,
  // and since eagain is unset the loop reads on at once.
  if (pkt->stream_index >= f.nb_streams) return AVERROR(EAGAIN);
  InputStream& ist = *input_streams[static_cast<std::size_t>(f.ist_index + pkt->stream_index)];
  ist.nb_packets++;
  // Unused streams are counted but not processed.
  if (ist.discard) return 0;

  // Timestamp corrections.
  const AVRational tb = ist.st->time_base;
  AVFormatContext* ic = f.ctx;
  if (!ist.wrap_correction_done && ic->start_time != AV_NOPTS_VALUE && ist.st->pts_wrap_bits > 0 &&
      ist.st->pts_wrap_bits < 64) {
    // Broadcast timestamps have few bits and start over. With 33 bits and a start of 900000, a dts
    // of 8589900000 lies over half the range above the start, so it belongs before the wrap: minus
    // 8589934592 it becomes -34592. The mark is taken back after such a correction, so the next
    // packet is tested as well.
    ist.wrap_correction_done = true;
    const std::int64_t stime = av_rescale_q(ic->start_time, AV_TIME_BASE_Q, tb);
    const std::int64_t stime2 = stime + (1ULL << ist.st->pts_wrap_bits);
    if (stime2 > stime && pkt->dts != AV_NOPTS_VALUE && pkt->dts > stime + (1LL << (ist.st->pts_wrap_bits - 1))) {
      pkt->dts -= 1ULL << ist.st->pts_wrap_bits;
      ist.wrap_correction_done = false;
    }
    if (stime2 > stime && pkt->pts != AV_NOPTS_VALUE && pkt->pts > stime + (1LL << (ist.st->pts_wrap_bits - 1))) {
      pkt->pts -= 1ULL << ist.st->pts_wrap_bits;
      ist.wrap_correction_done = false;
    }
  }
  // Side data stored with the stream, such as a rotation, is attached to the first packet so that
  // decoder and muxer see it. Kinds already in the packet are kept.
  if (ist.nb_packets == 1) {
    for (int k = 0; k < ist.st->nb_side_data; ++k) {
      const AVPacketSideData& sd = ist.st->side_data[k];
      if (av_packet_get_side_data(pkt, sd.type, nullptr) != nullptr) continue;
      std::uint8_t* dst = av_packet_new_side_data(pkt, sd.type, sd.size);
      if (dst == nullptr) fail("new side data failed");
      std::memcpy(dst, sd.data, sd.size);
    }
  }
  // The offset is kept in microseconds and converted to the stream's own unit here.
  const std::int64_t offset = av_rescale_q(f.ts_offset, AV_TIME_BASE_Q, tb);
  if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += offset;
  if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += offset;
  if (ist.ts_scale != 0 && ist.ts_scale != 1.0) {
    if (pkt->pts != AV_NOPTS_VALUE) pkt->pts = static_cast<std::int64_t>(static_cast<double>(pkt->pts) * ist.ts_scale);
    if (pkt->dts != AV_NOPTS_VALUE) pkt->dts = static_cast<std::int64_t>(static_cast<double>(pkt->dts) * ist.ts_scale);
  }
  const bool discontinuous = ic->iformat != nullptr && (ic->iformat->flags & AVFMT_TS_DISCONT) != 0;
  const std::int64_t threshold = 10LL * AV_TIME_BASE;
  // A stream's first packet has no expected time of its own, so it is compared with the last
  // timestamp of the file. This catches a jump that happened before the stream appeared.
  if (pkt->dts != AV_NOPTS_VALUE && ist.next_dts == AV_NOPTS_VALUE && discontinuous && f.last_ts != AV_NOPTS_VALUE) {
    const std::int64_t pkt_dts = av_rescale_q(pkt->dts, tb, AV_TIME_BASE_Q);
    const std::int64_t delta = pkt_dts - f.last_ts;
    if (delta < -threshold || delta > threshold) {
      // The jump goes into the file's offset, so later packets of all its streams are corrected by
      // line of the addition above; this packet already has the old offset and is moved directly.
      f.ts_offset -= delta;
      pkt->dts -= av_rescale_q(delta, AV_TIME_BASE_Q, tb);
      if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= av_rescale_q(delta, AV_TIME_BASE_Q, tb);
    }
  }
  if (pkt->dts != AV_NOPTS_VALUE && ist.next_dts != AV_NOPTS_VALUE) {
    const std::int64_t pkt_dts = av_rescale_q(pkt->dts, tb, AV_TIME_BASE_Q);
    const std::int64_t delta = pkt_dts - ist.next_dts;
    if (discontinuous) {
      // In formats where the clock may jump, more than 10 seconds off counts as a jump, and so
      // does falling more than 0.1 seconds behind. With 5 s expected and 95 s read, delta is 90 s
      // and the packet is put back to 5 s.
      if (delta < -threshold || delta > threshold || pkt_dts + AV_TIME_BASE / 10 < std::max(ist.pts, ist.dts)) {
        f.ts_offset -= delta;
        pkt->dts -= av_rescale_q(delta, AV_TIME_BASE_Q, tb);
        if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= av_rescale_q(delta, AV_TIME_BASE_Q, tb);
      }
    } else {
      // Other formats have no legal jumps, so nothing is shifted. A timestamp over 30 hours off is
      // simply removed and the running estimate takes its place. Subtitles may lie far ahead.
      const std::int64_t limit = 108000LL * AV_TIME_BASE;
      if (delta < -limit || (delta > limit && ist.st->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE))
        pkt->dts = AV_NOPTS_VALUE;
      if (pkt->pts != AV_NOPTS_VALUE) {
        const std::int64_t pkt_pts = av_rescale_q(pkt->pts, tb, AV_TIME_BASE_Q);
        const std::int64_t pdelta = pkt_pts - ist.next_dts;
        if (pdelta < -limit || (pdelta > limit && ist.st->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE) ||
            pkt_pts < ist.pts)
          pkt->pts = AV_NOPTS_VALUE;
      }
    }
  }
  // Kept per file, for the first packet of a stream that starts later.
  if (pkt->dts != AV_NOPTS_VALUE) f.last_ts = av_rescale_q(pkt->dts, tb, AV_TIME_BASE_Q);
  process_input_packet(ist, pkt);
  return 0;
}

namespace {
bool check_output_constraints(const InputStream& ist, const OutputStream& ost, const InputStream* source) {
  // A packet goes to an output if that output draws from this very stream, is still open, and the
  // stream has reached time 0. Packets before 0 come from seeking back to a keyframe and lie
  // before the requested start.
  if (source != &ist) return false;
  if (ost.finished) return false;
  return ist.pts >= 0;
}
}  // namespace

// Keeps the stream's clock, decodes the packet if somebody needs frames, and hands it to the
// copying outputs. A null packet drains the decoder. Returns whether decoding gave audio or video
// frames. dts and pts are the current position in microseconds, next_dts and next_pts the expected
// following one.
bool TConvertRun::process_input_packet(InputStream& ist, const AVPacket* pkt) {
  const AVRational tb = ist.st->time_base;
  if (!ist.saw_first_ts) {
    const AVRational fr = ist.st->avg_frame_rate;
    // Decoding starts ahead of display by the reordering delay: with 2 delayed frames at 25 per
    // second the first dts is -80000.
    ist.dts = fr.num != 0 ? static_cast<std::int64_t>(-ist.dec_ctx->has_b_frames * AV_TIME_BASE / av_q2d(fr)) : 0;
    ist.pts = 0;
    if (pkt != nullptr && pkt->pts != AV_NOPTS_VALUE && !ist.decoding_needed) {
      ist.dts += av_rescale_q(pkt->pts, tb, AV_TIME_BASE_Q);
      ist.pts = ist.dts;
    }
    ist.saw_first_ts = true;
  }
  if (ist.next_dts == AV_NOPTS_VALUE) ist.next_dts = ist.dts;
  if (ist.next_pts == AV_NOPTS_VALUE) ist.next_pts = ist.pts;
  if (pkt != nullptr && pkt->dts != AV_NOPTS_VALUE) {
    ist.next_dts = ist.dts = av_rescale_q(pkt->dts, tb, AV_TIME_BASE_Q);
    // For decoded video the packet order is not the display order, so pts is left to decode_video,
    // which knows the frame's own time.
    if (ist.st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || !ist.decoding_needed) ist.next_pts = ist.pts = ist.dts;
  }
  bool got_output = false;
  if (ist.decoding_needed && !ist.eof_sent) {
    switch (ist.st->codecpar->codec_type) {
      case AVMEDIA_TYPE_AUDIO: got_output = decode_audio(ist, pkt); break;
      case AVMEDIA_TYPE_VIDEO: got_output = decode_video(ist, pkt); break;
      case AVMEDIA_TYPE_SUBTITLE: decode_subtitle(ist, pkt); break;
      default: break;
    }
    if (pkt == nullptr) {
      // A decoder may be drained once; the mark keeps a second null packet away from it.
      ist.eof_sent = true;
      send_eof_to_filters(ist);
    }
  }
  // Without decoding, the clock advances by the packet's duration. An audio frame of 1024 samples
  // at 48000 Hz adds 21333 microseconds; video uses the packet's duration or else the average
  // frame rate.
  if (!ist.decoding_needed) {
    ist.dts = ist.next_dts;
    const AVCodecParameters* par = ist.st->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->sample_rate > 0) {
      ist.next_dts += static_cast<std::int64_t>(AV_TIME_BASE) * par->frame_size / par->sample_rate;
    } else if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      if (pkt != nullptr && pkt->duration > 0) {
        ist.next_dts += av_rescale_q(pkt->duration, tb, AV_TIME_BASE_Q);
      } else if (ist.st->avg_frame_rate.num != 0) {
        ist.next_dts += av_rescale_q(1, av_inv_q(ist.st->avg_frame_rate), AV_TIME_BASE_Q);
      }
    }
    ist.pts = ist.dts;
    ist.next_pts = ist.next_dts;
  }
  for (auto& ost : output_streams) {
    if (!ost->stream_copy) continue;
    const InputStream* source = ost->source_index >= 0 ? input_streams[static_cast<std::size_t>(ost->source_index)].get() : nullptr;
    if (!check_output_constraints(ist, *ost, source)) continue;
    do_streamcopy(ist, *ost, pkt);
  }
  return got_output;
}

// Decodes one packet, or drains with null, and sends each frame to the graphs with a timestamp in
// samples.
bool TConvertRun::decode_audio(InputStream& ist, const AVPacket* pkt) {
  AVCodecContext* dec = ist.dec_ctx;
  int ret = avcodec_send_packet(dec, pkt);
  if (ret < 0 && ret != AVERROR_EOF && ret != AVERROR(EAGAIN)) return false;  // a damaged packet is skipped
  bool got = false;
  AVFrame* frame = ist.decoded_frame;
  // One packet may give several frames. Reading until the decoder has no more is also what lets it
  // accept the next packet.
  while ((ret = avcodec_receive_frame(dec, frame)) >= 0) {
    got = true;
    // The rate is a divisor further down, so a frame without one is dropped.
    if (dec->sample_rate <= 0) {
      av_frame_unref(frame);
      continue;
    }
    // Reconfigure the graphs when the audio parameters change.
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      const int n = frame->ch_layout.nb_channels;
      av_channel_layout_uninit(&frame->ch_layout);
      av_channel_layout_default(&frame->ch_layout, n);
      if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        fail("Unable to find default channel layout for input stream");
    }
    // The graph's source was built for one fixed format. When any part of it changes, the graphs
    // have to be rebuilt before the frame goes in.
    const bool changed = ist.resample_sample_fmt != frame->format || ist.resample_sample_rate != frame->sample_rate ||
                         ist.resample_channels != frame->ch_layout.nb_channels ||
                         av_channel_layout_compare(&ist.resample_channel_layout, &frame->ch_layout) != 0;
    if (changed) {
      ist.resample_sample_fmt = frame->format;
      ist.resample_sample_rate = frame->sample_rate;
      ist.resample_channels = frame->ch_layout.nb_channels;
      av_channel_layout_uninit(&ist.resample_channel_layout);
      av_channel_layout_copy(&ist.resample_channel_layout, &frame->ch_layout);
      for (TInputFilter* ifilter : ist.filters) {
        if (configure_filtergraph(*ifilter->graph) < 0) fail("Error reinitializing filters");
        // The rebuilt sink no longer knows the encoder's frame size, so it is set again as in
        // init_encoder.
        for (auto& ofilter : ifilter->graph->outputs) {
          OutputStream* ost = ofilter->ost;
          if (ost != nullptr && ost->enc != nullptr && ost->enc_ctx->codec_type == AVMEDIA_TYPE_AUDIO &&
              !(ost->enc->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) && ost->enc_ctx->frame_size > 0)
            av_buffersink_set_frame_size(ofilter->filter, static_cast<unsigned>(ost->enc_ctx->frame_size));
        }
      }
    }
    AVRational frame_tb;
    if (frame->pts != AV_NOPTS_VALUE) {
      // The frame's own time corrects the running clock. Without one, the packet's time or the
      // clock itself is used, and frame_tb records the unit that goes with it.
      ist.dts = ist.next_dts = ist.pts = ist.next_pts = av_rescale_q(frame->pts, ist.st->time_base, AV_TIME_BASE_Q);
      frame_tb = ist.st->time_base;
    } else if (pkt != nullptr && pkt->pts != AV_NOPTS_VALUE) {
      frame->pts = pkt->pts;
      frame_tb = ist.st->time_base;
    } else {
      frame->pts = ist.dts;
      frame_tb = AV_TIME_BASE_Q;
    }
    // The frame's length moves the expected time: 1024 samples at 48000 Hz are 21333 microseconds.
    const std::int64_t step = static_cast<std::int64_t>(AV_TIME_BASE) * frame->nb_samples / dec->sample_rate;
    ist.next_pts += step;
    ist.next_dts += step;
    // Plain rounding would make the times jitter. In milliseconds, frames of 1024 samples at 48000
    // Hz are stamped 21, 43 and 64, which gives 1008, 2064 and 3072 samples; av_rescale_delta
    // follows the sample count and gives an even spacing, as long as the two stay close.
    if (frame->pts != AV_NOPTS_VALUE)
      frame->pts = av_rescale_delta(frame_tb, frame->pts, AVRational{1, frame->sample_rate}, frame->nb_samples,
                                    &ist.filter_in_rescale_delta_last, AVRational{1, frame->sample_rate});
    frame->time_base = {1, frame->sample_rate};
    send_frame_to_filters(ist, frame);
    av_frame_unref(frame);
  }
  return got;
}

// Works like decode_audio for pictures, but takes the time from the frame, since pictures leave
// the decoder in display order.
bool TConvertRun::decode_video(InputStream& ist, const AVPacket* pkt) {
  AVCodecContext* dec = ist.dec_ctx;
  int ret = avcodec_send_packet(dec, pkt);
  if (ret < 0 && ret != AVERROR_EOF && ret != AVERROR(EAGAIN)) return false;
  bool got = false;
  AVFrame* frame = ist.decoded_frame;
  while ((ret = avcodec_receive_frame(dec, frame)) >= 0) {
    got = true;
    // -1 leaves the field order that the decoder found.
    if (ist.top_field_first >= 0) frame->top_field_first = ist.top_field_first;
    // FFmpeg's estimate from pts and dts, which also serves files where one of them is missing or
    // wrong.
    frame->pts = frame->best_effort_timestamp;
    if (frame->pts != AV_NOPTS_VALUE)
      ist.next_pts = ist.pts = av_rescale_q(frame->pts, ist.st->time_base, AV_TIME_BASE_Q);
    if (ist.st->sample_aspect_ratio.num != 0) frame->sample_aspect_ratio = ist.st->sample_aspect_ratio;
    // A new size or pixel format needs graphs with a new source. The scaler at the end of a graph
    // still delivers the encoder's size if one was set.
    if (frame->width != ist.resample_width || frame->height != ist.resample_height || frame->format != ist.resample_pix_fmt) {
      ist.resample_width = frame->width;
      ist.resample_height = frame->height;
      ist.resample_pix_fmt = frame->format;
      for (TInputFilter* ifilter : ist.filters)
        if (configure_filtergraph(*ifilter->graph) < 0) fail("Error reinitializing filters");
    }
    // The frame's duration moves the expected next timestamp.
    std::int64_t duration = 0;
    if (frame->pkt_duration > 0)
      duration = av_rescale_q(frame->pkt_duration, ist.st->time_base, AV_TIME_BASE_Q);
    else if (dec->framerate.num != 0 && dec->framerate.den != 0)
      duration = static_cast<std::int64_t>(AV_TIME_BASE) * dec->framerate.den / dec->framerate.num;
    ist.next_pts += duration;
    if (ist.dts != AV_NOPTS_VALUE && duration != 0) ist.next_dts += duration;
    send_frame_to_filters(ist, frame);
    av_frame_unref(frame);
  }
  return got;
}

void TConvertRun::decode_subtitle(InputStream& ist, const AVPacket* pkt) {
  // There is nothing to drain here, so the null packet is ignored.
  if (pkt == nullptr) return;
  AVSubtitle sub{};
  int got = 0;
  if (avcodec_decode_subtitle2(ist.dec_ctx, &sub, &got, const_cast<AVPacket*>(pkt)) < 0 || !got) return;
  // An event without rectangles, which just clears the screen, is not passed to the encoders. The
  // subtitle is freed below in either case.
  if (sub.num_rects > 0) {
    for (auto& ost : output_streams) {
      const InputStream* source =
          ost->source_index >= 0 ? input_streams[static_cast<std::size_t>(ost->source_index)].get() : nullptr;
      if (!check_output_constraints(ist, *ost, source) || !ost->encoding_needed ||
          ost->enc_ctx->codec_type != AVMEDIA_TYPE_SUBTITLE)
        continue;
      do_subtitle_out(*ost, ist, &sub);
    }
  }
  avsubtitle_free(&sub);
}

void TConvertRun::send_frame_to_filters(InputStream& ist, AVFrame* frame) {
  for (TInputFilter* ifilter : ist.filters) {
    if (ifilter->filter == nullptr) continue;
    // KEEP_REF leaves the caller's reference intact, so the same frame can go to several graphs.
    // PUSH runs it through the filters at once, ready for reap_filters.
    const int ret = av_buffersrc_add_frame_flags(ifilter->filter, frame, AV_BUFFERSRC_FLAG_PUSH | AV_BUFFERSRC_FLAG_KEEP_REF);
    // End of file means that this graph wants no more frames, for example after a trim filter, and
    // is no failure.
    if (ret < 0 && ret != AVERROR_EOF) fail("Failed to inject frame into filter network");
  }
}

void TConvertRun::send_eof_to_filters(InputStream& ist) {
  // A null frame marks the end of the input, so filters that hold frames back let them go.
  for (TInputFilter* ifilter : ist.filters)
    if (ifilter->filter != nullptr) (void)!av_buffersrc_add_frame_flags(ifilter->filter, nullptr, AV_BUFFERSRC_FLAG_PUSH);
}

int TConvertRun::reap_filters() {
  for (auto& ost_ptr : output_streams) {
    OutputStream& ost = *ost_ptr;
    // Collects what the graphs have finished and encodes it, for all encoded streams and not just
    // the one chosen in this step, because one packet can feed several graphs.
    if (ost.filter == nullptr || ost.filter->filter == nullptr || !ost.encoding_needed) continue;
    AVFilterContext* sink = ost.filter->filter;
    if (ost.filtered_frame == nullptr) {
      ost.filtered_frame = av_frame_alloc();
      if (ost.filtered_frame == nullptr) fail("cannot allocate frame for filtergraph");
    }
    AVFrame* frame = ost.filtered_frame;
    TOutputFile& of = *output_files[static_cast<std::size_t>(ost.file_index)];
    for (;;) {
      // NO_REQUEST takes only frames that are ready. A request would make the graph ask for input
      // in the middle of this loop.
      const int ret = av_buffersink_get_frame_flags(sink, frame, AV_BUFFERSINK_FLAG_NO_REQUEST);
      if (ret < 0) break;
      // Frames for a finished stream are still taken out, so they do not pile up in the sink.
      if (ost.finished) {
        av_frame_unref(frame);
        continue;
      }
      AVCodecContext* enc = ost.enc_ctx;
      // From the sink's unit to the encoder's: 7200 at 1/90000 is 0.08 s, which is 2 at 1/25.
      if (frame->pts != AV_NOPTS_VALUE)
        frame->pts = av_rescale_q(frame->pts, av_buffersink_get_time_base(sink), enc->time_base) -
                     av_rescale_q(of.start_time, AV_TIME_BASE_Q, enc->time_base);
      if (enc->codec_type == AVMEDIA_TYPE_AUDIO) {
        // An opened encoder cannot change its channel count unless it says so. A frame that does
        // not fit is dropped, and the rest wait for the next call.
        if (!(ost.enc->capabilities & AV_CODEC_CAP_PARAM_CHANGE) &&
            enc->ch_layout.nb_channels != frame->ch_layout.nb_channels) {
          av_frame_unref(frame);
          break;
        }
        if (c.OnAudioBuffer) {
          const int size = av_samples_get_buffer_size(nullptr, frame->ch_layout.nb_channels, frame->nb_samples,
                                                      static_cast<AVSampleFormat>(frame->format), 1);
          c.OnAudioBuffer(&c, frame->data[0], size);
        }
        do_audio_out(ost, frame);
      } else {
        // The picture is converted for the handler only when one is set and the size matches that
        // of the two converters.
        if (c.OnVideoBuffer && ost.sws_ctx != nullptr && frame->width == enc->width && frame->height == enc->height) {
          bool modified = false;
          sws_scale(ost.sws_ctx, frame->data, frame->linesize, 0, frame->height, ost.frame_rgb->data,
                    ost.frame_rgb->linesize);
          // Remembers which stream the handler is being called for.
          current_video = &ost;
          const double stamp = ost.sync_ist != nullptr ? static_cast<double>(ost.sync_ist->pts) / AV_TIME_BASE : 0.0;
          c.DoVideoBuffer(*ost.bitmap, stamp, modified);
          // Converting back costs time and quality, so it is done only if the handler reports a
          // change.
          if (modified) {
            // The frame's data may be shared with other users, so it needs its own copy before it
            // is overwritten.
            if (av_frame_make_writable(frame) < 0) fail("cannot allocate frame for filtergraph");
            sws_scale(ost.sws_ctx_chg, ost.frame_rgb->data, ost.frame_rgb->linesize, 0, frame->height, frame->data,
                      frame->linesize);
          }
        }
        if (ost.frame_aspect_ratio.num == 0) enc->sample_aspect_ratio = frame->sample_aspect_ratio;
        do_video_out(ost, frame);
      }
      av_frame_unref(frame);
    }
  }
  return 0;
}

// ---------------------------------------------------------------- output

bool TConvertRun::check_recording_time(OutputStream& ost) {
  TOutputFile& of = *output_files[static_cast<std::size_t>(ost.file_index)];
  // Compares the length encoded so far with the limit. At 25 frames per second and a limit of 2
  // seconds, with first_pts 0, the frames 0 to 49 pass and the stream closes at sync_opts 50.
  if (of.recording_time != INT64_MAX &&
      av_compare_ts(ost.sync_opts - ost.first_pts, ost.enc_ctx->time_base, of.recording_time, AV_TIME_BASE_Q) >= 0) {
    close_output_stream(ost);
    return false;
  }
  return true;
}

// Bit 1 stops new frames, while the packets still inside the encoder are written at the end.
void TConvertRun::close_output_stream(OutputStream& ost) { ost.finished |= 1; }

// 3 sets bit 2 as well, which also keeps later packets out of the file.
void TConvertRun::finish_output_stream(OutputStream& ost) { ost.finished = 3; }

void TConvertRun::video_stats(OutputStream& ost, int packet_size) {
  if (!c.OnVideoStats) return;
  const AVCodecContext* enc = ost.enc_ctx;
  double t = ost.cur_dts == AV_NOPTS_VALUE ? 0 : static_cast<double>(ost.cur_dts) / AV_TIME_BASE;
  // The lower bound avoids a division by zero in the average at the very start.
  if (t < 0.01) t = 0.01;
  const double tb = av_q2d(enc->time_base);
  // The rate this packet would give if every frame were as large: 5000 bytes at 1/25 second are
  // 1000 kbit/s.
  const double bitrate = tb > 0 ? packet_size * 8.0 / tb / 1000.0 : 0;
  const double avg = static_cast<double>(c.m_video_size.load()) * 8.0 / t / 1000.0;
  c.OnVideoStats(&c, enc->width, enc->height, bitrate, avg, ost.frame_number, t);
}

// Sends one frame, or null to drain, and writes the packets the encoder has ready, which may be
// none or several. failure is the text thrown on an error. The lock covers the single calls and
// not the writing or the event.
void TConvertRun::encode_and_write(OutputStream& ost, AVFrame* frame, const char* failure) {
  AVCodecContext* enc = ost.enc_ctx;
  int ret;
  {
    AVLock lock(g_av_mutex);
    ret = avcodec_send_frame(enc, frame);
  }
  if (ret < 0 && ret != AVERROR_EOF) fail(failure);
  for (;;) {
    AVPacket* pkt;
    {
      AVLock lock(g_av_mutex);
      pkt = av_packet_alloc();
      if (pkt == nullptr) fail(failure);
      ret = avcodec_receive_packet(enc, pkt);
    }
    // Try-again asks for another frame and end of file closes a drain; both end the loop normally.
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
      av_packet_free(&pkt);
      return;
    }
    if (ret < 0) {
      av_packet_free(&pkt);
      fail(failure);
    }
    // Encoders other than libx264 hand over first-pass statistics packet by packet, and logfile
    // collects them for the second pass.
    if (ost.logfile != nullptr && enc->stats_out != nullptr) std::fputs(enc->stats_out, ost.logfile);
    // Read before write_packet, which takes the packet and frees it.
    const int size = pkt->size;
    if (enc->codec_type == AVMEDIA_TYPE_VIDEO) c.m_video_size += size;
    // While draining a stream that was closed completely, the packets are taken out and thrown
    // away.
    if (frame == nullptr && (ost.finished & 2)) {
      av_packet_free(&pkt);
      continue;
    }
    // The muxer may have chosen another unit for the stream than the encoder's when the header was
    // written.
    av_packet_rescale_ts(pkt, enc->time_base, ost.st->time_base);
    write_packet(ost, pkt);
    if (enc->codec_type == AVMEDIA_TYPE_VIDEO && size > 0) video_stats(ost, size);
  }
}

// Decides how often a frame is written, none, once or repeatedly, so that the output keeps its
// rate, and then encodes it that often. sync_opts is the number of the next output tick.
void TConvertRun::do_video_out(OutputStream& ost, AVFrame* frame) {
  AVCodecContext* enc = ost.enc_ctx;
  const InputStream* ist = ost.source_index >= 0 ? input_streams[static_cast<std::size_t>(ost.source_index)].get() : nullptr;
  double duration = 0;
  if (ist != nullptr && ist->st->start_time != AV_NOPTS_VALUE && ist->saw_first_ts && ost.frame_rate.num != 0)
    duration = 1.0 / (av_q2d(ost.frame_rate) * av_q2d(enc->time_base));
  const std::int64_t pts = frame->pts == AV_NOPTS_VALUE ? ost.sync_opts : frame->pts;
  // How far the end of this frame lies past the next tick. A frame that is exactly on time has 1:
  // pts 10, sync_opts 10, duration 1.
  const double delta = static_cast<double>(pts) - static_cast<double>(ost.sync_opts) + duration;
  std::int64_t n = 1;
  double d_cfr = delta;
  switch (ost.video_sync) {
    case 0:
    case 255:
      // No dropping or repeating: the frame keeps its own time.
      ost.sync_opts = pts;
      break;
    case 254:
      // A late first frame starts the output where it is instead of being
      // repeated from zero; after that the constant-rate rules apply.
      if (!ost.wrote_frame && delta - duration >= 0.5) {
        d_cfr = duration;
        ost.sync_opts = std::llrint(static_cast<double>(pts));
      }
      [[fallthrough]];
    case 1:
      // Constant rate with sync_opts 10 and duration 1: pts 12 gives 3, so the frame fills ticks
      // 10, 11 and 12; pts 9 gives 0 and is written once; pts 7 gives -2 and is dropped.
      if (d_cfr < -1.1)
        n = 0;
      else if (d_cfr > 1.1)
        n = std::llrint(d_cfr);
      break;
    case 2:
      // Variable rate with sync_opts 10 and duration 1: pts 12 gives 3, so the frame is written
      // once and the count jumps to 12, leaving a gap; pts 8 gives -1 and is dropped.
      if (delta <= -0.6)
        n = 0;
      else if (delta > 0.6)
        ost.sync_opts = std::llrint(static_cast<double>(pts));
      break;
    default: break;
  }
  const std::int64_t left = static_cast<std::int64_t>(o.VideoOptions().MaxFrames) - ost.frame_number;
  // Never more frames than MaxFrames still allows; once it is used up, n is 0.
  n = std::min(n, std::max<std::int64_t>(left, 0));
  if (n == 0) return;
  // A gap this large, 3240000 frames, is taken for a broken timestamp and not filled.
  if (n > 1 && n > 30LL * 108000) return;
  for (std::int64_t k = 0; k < n; ++k) {
    // Repeats share the picture, but each gets its own tick.
    frame->pts = ost.sync_opts;
    if (!check_recording_time(ost)) return;
    const int tff = o.VideoOptions().TopFieldFirst();
    if (enc->flags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME)) {
      if (tff >= 0) frame->top_field_first = tff;
      if (frame->interlaced_frame)
        enc->field_order = enc->codec_id == AV_CODEC_ID_MJPEG ? (frame->top_field_first ? AV_FIELD_TT : AV_FIELD_BB)
                                                               : (frame->top_field_first ? AV_FIELD_TB : AV_FIELD_BT);
      else
        enc->field_order = AV_FIELD_PROGRESSIVE;
    }
    // The encoder reads the fixed quality from the frame, not from its context.
    frame->quality = enc->global_quality;
    // Clears the picture type that came from the source, so the encoder places its own keyframes.
    if (o.VideoOptions().MeThreshold == 0) frame->pict_type = AV_PICTURE_TYPE_NONE;
    // Counted before the encoder call so that OnVideoStats, raised for its
    // packet, includes this frame.
    ost.frame_number++;
    ost.wrote_frame = true;
    encode_and_write(ost, frame, "Video encoding failed");
    ost.sync_opts++;
  }
}

void TConvertRun::do_audio_out(OutputStream& ost, AVFrame* frame) {
  if (!check_recording_time(ost)) return;
  // With a negative sync method, or without a timestamp, the sound is numbered without gaps from
  // the sample count.
  if (frame->pts == AV_NOPTS_VALUE || o.AudioOptions().AudioSyncMethod < 0) frame->pts = ost.sync_opts;
  // The expected start of the next frame: after one of 1024 samples at 0 it is 1024.
  ost.sync_opts = frame->pts + frame->nb_samples;
  encode_and_write(ost, frame, "Audio encoding failed");
}

void TConvertRun::do_subtitle_out(OutputStream& ost, InputStream& ist, AVSubtitle* sub) {
  (void)ist;
  // Nothing else could tell when a subtitle appears, so one without a time cannot be written.
  if (sub->pts == AV_NOPTS_VALUE) fail("Subtitle packets must have a pts");
  AVCodecContext* enc = ost.enc_ctx;
  // One megabyte, allocated on first use and kept for the run.
  if (subtitle_out.empty()) subtitle_out.assign(1 << 20, 0);
  // DVB subtitles need two packets, one that draws the text and one that removes it again.
  const int nb = enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE ? 2 : 1;
  std::int64_t pts = sub->pts - output_files[static_cast<std::size_t>(ost.file_index)]->start_time;
  for (int k = 0; k < nb; ++k) {
    const unsigned save_rects = sub->num_rects;
    ost.sync_opts = av_rescale_q(pts, AV_TIME_BASE_Q, enc->time_base);
    if (!check_recording_time(ost)) return;
    sub->pts = pts + av_rescale_q(sub->start_display_time, AVRational{1, 1000}, AV_TIME_BASE_Q);
    sub->end_display_time -= sub->start_display_time;
    sub->start_display_time = 0;
    // The second round encodes the event without rectangles, which is what clears the screen. The
    // count is restored after the call so that avsubtitle_free still releases the rectangles.
    if (k == 1) sub->num_rects = 0;
    int size;
    {
      AVLock lock(g_av_mutex);
      size = avcodec_encode_subtitle(enc, subtitle_out.data(), static_cast<int>(subtitle_out.size()), sub);
    }
    if (k == 1) sub->num_rects = save_rects;
    if (size < 0) fail("Subtitle encoding failed");
    AVPacket* pkt;
    {
      AVLock lock(g_av_mutex);
      pkt = av_packet_alloc();
      if (pkt == nullptr || av_new_packet(pkt, size) < 0) {
        av_packet_free(&pkt);
        fail("Subtitle encoding failed");
      }
    }
    // The packet gets its own copy, since subtitle_out is used again for the next subtitle.
    std::memcpy(pkt->data, subtitle_out.data(), static_cast<std::size_t>(size));
    pkt->pts = av_rescale_q(sub->pts, AV_TIME_BASE_Q, ost.st->time_base);
    pkt->duration = av_rescale_q(sub->end_display_time, AVRational{1, 1000}, ost.st->time_base);
    if (enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE)
      pkt->pts += 90LL * (k == 0 ? sub->start_display_time : sub->end_display_time);
    pkt->dts = pkt->pts;
    write_packet(ost, pkt);
  }
}

// Passes a packet on without decoding. The copy shares the data and gets its own timestamps in the
// output's unit; the original belongs to process_input.
void TConvertRun::do_streamcopy(InputStream& ist, OutputStream& ost, const AVPacket* pkt) {
  TOutputFile& of = *output_files[static_cast<std::size_t>(ost.file_index)];
  InputFile& f = *input_files[static_cast<std::size_t>(ist.file_index)];
  if (pkt == nullptr) return;
  // Checked before anything is counted, so a packet at or after the limit ends the stream without
  // being written.
  if (of.recording_time != INT64_MAX && ist.pts >= of.recording_time + of.start_time) {
    finish_output_stream(ost);
    return;
  }
  if (f.recording_time != INT64_MAX) {
    const std::int64_t start = f.ctx->start_time != AV_NOPTS_VALUE ? f.ctx->start_time : 0;
    if (ist.pts >= f.recording_time + start) {
      finish_output_stream(ost);
      return;
    }
  }
  if (ost.st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
    c.m_video_size += pkt->size;
    ost.frame_number++;
  }
  AVPacket* opkt = av_packet_clone(pkt);
  if (opkt == nullptr) fail("Can not alloc buffer");
  const std::int64_t start_tb = av_rescale_q(of.start_time, AV_TIME_BASE_Q, ost.st->time_base);
  opkt->pts = pkt->pts != AV_NOPTS_VALUE ? av_rescale_q(pkt->pts, ist.st->time_base, ost.st->time_base) - start_tb
                                         : AV_NOPTS_VALUE;
  // A packet without dts gets the stream's running clock, which is in microseconds and not in the
  // stream's unit.
  opkt->dts = pkt->dts == AV_NOPTS_VALUE ? av_rescale_q(ist.dts, AV_TIME_BASE_Q, ost.st->time_base)
                                         : av_rescale_q(pkt->dts, ist.st->time_base, ost.st->time_base);
  opkt->dts -= start_tb;
  const AVCodecParameters* par = ist.st->codecpar;
  if (par->codec_type == AVMEDIA_TYPE_AUDIO && pkt->dts != AV_NOPTS_VALUE && par->sample_rate > 0) {
    // The length in samples is worked out from the packet size; when that gives 0, the codec's
    // fixed frame size is used. With it the timestamps are spaced evenly, as in decode_audio.
    int duration = av_get_audio_frame_duration2(const_cast<AVCodecParameters*>(par), pkt->size);
    if (duration == 0) duration = par->frame_size;
    if (duration > 0)
      opkt->dts = opkt->pts = av_rescale_delta(ist.st->time_base, pkt->dts, AVRational{1, par->sample_rate}, duration,
                                               &ist.filter_in_rescale_delta_last, ost.st->time_base) -
                              start_tb;
  }
  opkt->duration = av_rescale_q(pkt->duration, ist.st->time_base, ost.st->time_base);
  opkt->time_base = ost.st->time_base;
  // Kept because write_packet takes the packet over.
  const int size = opkt->size;
  write_packet(ost, opkt);
  if (ost.st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) video_stats(ost, size);
}

// Last station before the muxer: records the stream's position, applies the timestamp and count
// rules and runs the bitstream filters. The packet belongs to this method and must not be used by
// the caller afterwards.
void TConvertRun::write_packet(OutputStream& ost, AVPacket* pkt) {
  const AVMediaType type = ost.st->codecpar->codec_type;
  const bool video_no_ts = type == AVMEDIA_TYPE_VIDEO && o.VideoOptions().VideoSyncMethod() == 255;
  const bool audio_no_ts = type == AVMEDIA_TYPE_AUDIO && o.AudioOptions().AudioSyncMethod < 0;
  // The step's choice of the stream furthest behind still needs a position.
  if (pkt->dts != AV_NOPTS_VALUE)
    ost.cur_dts = av_rescale_q(pkt->dts, ost.st->time_base, AV_TIME_BASE_Q);
  else if (pkt->pts != AV_NOPTS_VALUE)
    ost.cur_dts = av_rescale_q(pkt->pts, ost.st->time_base, AV_TIME_BASE_Q);
  // These modes leave the timing to the muxer. cur_dts was set above first, or choose_output would
  // take the stream for one that has not begun.
  if (video_no_ts || audio_no_ts) pkt->pts = pkt->dts = AV_NOPTS_VALUE;
  // Encoded video is not counted here, because do_video_out already did that before encoding.
  if (type != AVMEDIA_TYPE_VIDEO || !ost.encoding_needed) {
    if (ost.frame_number >= ost.max_frames) {
      av_packet_free(&pkt);
      return;
    }
    if (type != AVMEDIA_TYPE_VIDEO) ost.frame_number++;
  }
  if (ost.bitstream_filters.empty()) {
    mux_packet(ost, pkt);
    return;
  }
  // Each filter of the chain takes the packets of the one before.
  std::vector<AVPacket*> stage{pkt};
  // Works filter by filter. stage holds the packets entering a filter and next those leaving it; a
  // filter may hold packets back or split one into several.
  for (AVBSFContext* bsf : ost.bitstream_filters) {
    std::vector<AVPacket*> next;
    for (AVPacket*& p : stage) {
      int ret;
      {
        AVLock lock(g_av_mutex);
        // On success the filter takes over the data, so only the empty packet is left to free.
        ret = av_bsf_send_packet(bsf, p);
      }
      av_packet_free(&p);
      if (ret < 0) {
        for (AVPacket*& q : next) av_packet_free(&q);
        fail("Error applying bitstream filter");
      }
      for (;;) {
        AVPacket* out = av_packet_alloc();
        if (out == nullptr) fail("Can not alloc buffer");
        {
          AVLock lock(g_av_mutex);
          ret = av_bsf_receive_packet(bsf, out);
        }
        // Usually this means that the filter wants another packet, and the loop goes on with the
        // next one.
        if (ret < 0) {
          av_packet_free(&out);
          break;
        }
        next.push_back(out);
      }
    }
    stage = std::move(next);
  }
  for (AVPacket* p : stage) mux_packet(ost, p);
}

// Corrects the order of the timestamps and gives the packet to the muxer, which rejects a dts that
// goes backwards.
void TConvertRun::mux_packet(OutputStream& ost, AVPacket* pkt) {
  AVFormatContext* s = output_files[static_cast<std::size_t>(ost.file_index)]->ctx;
  const AVMediaType type = ost.st->codecpar->codec_type;
  if (!(s->oformat->flags & AVFMT_NOTIMESTAMPS)) {
    if ((type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO) && pkt->dts != AV_NOPTS_VALUE &&
        ost.last_mux_dts != AV_NOPTS_VALUE) {
      // The smallest dts allowed: one more than the last, or equal to it if the container accepts
      // that. After 100, a packet with dts 99 and pts 100 becomes 101 for both in a strict
      // container.
      const std::int64_t max = ost.last_mux_dts + !(s->oformat->flags & AVFMT_TS_NONSTRICT);
      if (pkt->dts < max) {
        if (pkt->pts >= pkt->dts) pkt->pts = std::max(pkt->pts, max);
        pkt->dts = max;
      }
    }
    // A picture cannot be shown before it is decoded, so such a pair is not trusted and the muxer
    // derives the times.
    if (pkt->dts != AV_NOPTS_VALUE && pkt->pts != AV_NOPTS_VALUE && pkt->dts > pkt->pts)
      pkt->pts = pkt->dts = AV_NOPTS_VALUE;
  }
  ost.last_mux_dts = pkt->dts;
  // The position of the stream within this output file, as the muxer expects it.
  pkt->stream_index = ost.index;
  const int ret = av_interleaved_write_frame(s, pkt);
  // The muxer has taken over the data, also on failure, so this frees just the empty packet.
  av_packet_free(&pkt);
  if (ret < 0) fail("av_interleaved_write_frame() ");
}

void TConvertRun::flush_encoders() {
  for (auto& ost_ptr : output_streams) {
    OutputStream& ost = *ost_ptr;
    if (!ost.encoding_needed) continue;
    AVCodecContext* enc = ost.enc_ctx;
    // Encoders with a frame size of 0 or 1, such as PCM, hold nothing back. Subtitles are skipped
    // below for the same reason.
    if (enc->codec_type == AVMEDIA_TYPE_AUDIO && enc->frame_size <= 1) continue;
    if (enc->codec_type != AVMEDIA_TYPE_AUDIO && enc->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    // Frames still inside the graph reach the encoder first.
    reap_filters();
    // The null frame tells the encoder that no more follow, and it then gives out its delayed
    // packets.
    encode_and_write(ost, nullptr, "encoding failed");
  }
}

// ---------------------------------------------------------------- statistics

void TConvertRun::update_statistics(bool last) {
  // During the run the figures are renewed at most twice a second, and the first call just starts
  // the interval. The final call skips the wait, so the last figures are exact.
  if (!last) {
    const std::int64_t now = relative_clock();
    if (c.m_last_time == 0) {
      c.m_last_time = now;
      return;
    }
    if (now - c.m_last_time < 500000) return;
    c.m_last_time = now;
  } else {
    c.m_last_time = relative_clock();
  }
  std::int64_t size = 0;
  // Only the first output file is measured.
  if (!output_files.empty() && output_files[0]->ctx->pb != nullptr) {
    AVIOContext* pb = output_files[0]->ctx->pb;
    size = avio_size(pb);
    // A target that cannot report its size, such as a pipe, is measured by the write position.
    if (size < 0) size = avio_tell(pb);
    if (size < 0) size = 0;
  }
  c.m_target_size = size;
  if (!input_files.empty() && input_files[0]->ctx->pb != nullptr) c.m_source_size = avio_size(input_files[0]->ctx->pb);
  double t = 1e10;
  for (auto& ost : output_streams) {
    if (ost->cur_dts == AV_NOPTS_VALUE) continue;
    const double v = static_cast<double>(ost->cur_dts) / AV_TIME_BASE;
    // The stream furthest behind sets the time, streams still at 0 are ignored. If none has a
    // positive time, 1e10 remains and the bitrate comes out near 0.
    if (v > 0 && v < t) t = v;
  }
  if (t < 0.01) t = 0.01;
  // In kbit/s: 1000000 bytes after 8 seconds give 1000.
  c.m_bitrate = static_cast<double>(size) * 8.0 / t / 1000.0;
}

// ---------------------------------------------------------------- read threads

void TConvertRun::start_read_threads() {
  // A single input is read directly by get_input_packet. With several, a slow one would hold up
  // the rest, so each gets a thread and a queue of 8 packets.
  if (input_files.size() < 2) return;
  for (auto& f : input_files) {
    if (av_thread_message_queue_alloc(&f->in_thread_queue, 8, sizeof(AVPacket*)) < 0)
      fail("Could not allocate the packet queue");
    // Must be set before the thread starts, so that packets left in the queue are freed and not
    // lost.
    av_thread_message_queue_set_free_func(f->in_thread_queue, free_queued_packet);
    f->thread = std::make_unique<TAVReadInputThread>(f.get());
    f->thread->Start();
  }
  threads_started = true;
}

void TConvertRun::stop_read_threads() {
  if (!threads_started) return;
  for (auto& f : input_files) {
    if (f->in_thread_queue == nullptr) continue;
    // The order is important. The send error wakes a reader blocked on a full queue and makes its
    // next send fail, which ends the thread. Then the queue is emptied, the thread joined, and
    // only after that the queue freed, because the thread uses it to the end.
    av_thread_message_queue_set_err_send(f->in_thread_queue, AVERROR_EOF);
    AVPacket* pkt = nullptr;
    while (av_thread_message_queue_recv(f->in_thread_queue, &pkt, AV_THREAD_MESSAGE_NONBLOCK) >= 0) av_packet_free(&pkt);
    if (f->thread) {
      f->thread->WaitFor();
      f->thread.reset();
    }
    f->joined = true;
    av_thread_message_queue_free(&f->in_thread_queue);
  }
  threads_started = false;
}

// ---------------------------------------------------------------- release

void TConvertRun::Finish() {
  // Releases the run in an order that follows the pointers: threads before the inputs they read,
  // graphs before the streams they refer to, and the contexts before the input and output handles
  // beneath them where those are the program's own. It also copes with a set-up that broke off
  // halfway, as the FFmpeg free functions used here accept null.
  if (finished) return;
  finished = true;
  stop_read_threads();
  for (auto& of : output_files) {
    // Covers a run that left Transcode's own trailer code out; otherwise the flag is already
    // cleared.
    if (of->header_written) av_write_trailer(of->ctx);
  }
  for (auto& ost : output_streams) {
    if (ost->logfile != nullptr) std::fclose(ost->logfile);
    ost->logfile = nullptr;
    sws_freeContext(ost->sws_ctx);
    sws_freeContext(ost->sws_ctx_chg);
    av_frame_free(&ost->frame_rgb);
    // The bitmap points into rgb_buf, so it goes before the stream that owns the buffer.
    ost->bitmap.reset();
    av_frame_free(&ost->filtered_frame);
    av_dict_free(&ost->encoder_opts);
    for (AVBSFContext*& bsf : ost->bitstream_filters) av_bsf_free(&bsf);
    {
      AVLock lock(g_av_mutex);
      // The second-pass statistics belong to the caller, not to libavcodec.
      if (ost->enc_ctx != nullptr) av_freep(&ost->enc_ctx->stats_in);
      avcodec_free_context(&ost->enc_ctx);
    }
  }
  for (auto& fg : filtergraphs) {
    avfilter_graph_free(&fg->graph);
    // Still set for graph outputs that never got a stream.
    for (auto& ofilter : fg->outputs) avfilter_inout_free(&ofilter->out_tmp);
  }
  filtergraphs.clear();
  for (auto& of : output_files) {
    if (of->ctx != nullptr) {
      // Three cases: an application stream has its own closing function, a file opened by
      // avio_open2 is closed by FFmpeg, and a format without a file has nothing to close.
      if (of->stream_io != nullptr)
        CloseStreamIO(of->stream_io);
      else if (!(of->ctx->oformat->flags & AVFMT_NOFILE))
        avio_closep(&of->ctx->pb);
      avformat_free_context(of->ctx);
    }
    av_dict_free(&of->opts);
  }
  output_files.clear();
  output_streams.clear();
  for (auto& ist : input_streams) {
    AVLock lock(g_av_mutex);
    avcodec_free_context(&ist->dec_ctx);
    av_frame_free(&ist->decoded_frame);
    av_dict_free(&ist->decoder_opts);
    av_channel_layout_uninit(&ist->resample_channel_layout);
  }
  input_streams.clear();
  for (auto& f : input_files) {
    if (f->air != nullptr)
      avformat_free_context(f->ctx);  // built by hand, never opened by a demuxer
    else
      avformat_close_input(&f->ctx);
    // After the format context, which may read through this handle until it is closed.
    CloseOwnInput(f->own);
  }
  input_files.clear();
  stream_maps.clear();
  subtitle_out.clear();
  reset_option_dicts();
}

}  // namespace nelvo::media
