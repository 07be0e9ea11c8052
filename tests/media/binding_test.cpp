/*
 * Runs FFmpeg's own libraries next to the program's wrappers and compares what comes out: log
 * lines, filtered options, queued packets, opened streams, decoded sound and copied pixels. Log
 * receivers are registered per thread, and streams are found through a numeric handle, so a test
 * registers its object first and removes the entry when it is done. The packet queue ties several
 * tests together, since the AirInput tests feed their source through one. Queue markers belong to
 * the test and are freed after their last use, while ordinary packets change owner when they are
 * put or taken.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "media/avlib.h"
#include "media/inputs.h"
#include "media/packet_queue.h"
#include <fmt/format.h>

#include "media_fixture.h"
#include "support/sandbox.h"

extern "C" {
#include <libavutil/log.h>
}

namespace nelvo::media {
namespace {

using testing::read_bytes;
using testing::run_ffmpeg;

// Keeps each delivered line with its level, in order of arrival. FFmpeg's levels grow with
// verbosity, so a threshold of 24 lets errors (16) through and holds back information (32).
struct Recorder : IAVLogger {
  std::int32_t threshold = AV_LOG_WARNING;
  std::vector<std::pair<int, std::string>> lines;
  void Log(std::int32_t level, const std::string& text) override { lines.emplace_back(level, text); }
  std::int32_t GetLogLevel() override { return threshold; }
};

TEST(Binding, LogLevelsAndLoadIsOnceAndUndone) {
  // The last row casts a number that is no enumerator: such a value must fall back to the debug
  // level, 48.
  const std::pair<TAVLogLevel, int> table[] = {
      {TAVLogLevel::llPanic, 0},   {TAVLogLevel::llFatal, 8},    {TAVLogLevel::llError, 16},
      {TAVLogLevel::llWarning, 24}, {TAVLogLevel::llInfo, 32},   {TAVLogLevel::llVerbose, 40},
      {TAVLogLevel::llDebug, 48},  {static_cast<TAVLogLevel>(99), 48}};
  for (auto [level, av] : table) EXPECT_EQ(LogLevelToAV(level), av);

  UnloadAVLib();  // nothing loaded: harmless
  LoadAVLib();
  // The second load must not be counted, because the single unload below has to be enough to clear
  // the loaded state.
  LoadAVLib();
  EXPECT_TRUE(AVLibLoaded());
  EXPECT_EQ(av_log_get_flags(), AV_LOG_SKIP_REPEATED);
  UnloadAVLib();
  EXPECT_FALSE(AVLibLoaded());
  EXPECT_EQ(av_log_get_flags(), 0);
  // Loading has to work again after an unload, and the test leaves the library loaded.
  LoadAVLib();
  EXPECT_TRUE(AVLibLoaded());
}

TEST(Binding, LogLinesReachTheirThreadsReceiverOnly) {
  LoadAVLib();
  Recorder warn, err;
  err.threshold = AV_LOG_ERROR;
  {
    // From here to the end of the block, lines logged on this thread go to warn.
    ScopedAVLogger scope(&warn);
    // The refused registration must leave the first receiver in place, as the lines logged next
    // are still expected in warn.
    EXPECT_THROW(AVLoggersAdd(CurrentThreadId(), &err), std::logic_error) << "one receiver per thread";
    av_log(nullptr, AV_LOG_WARNING, "a warning %d\n", 1);
    av_log(nullptr, AV_LOG_INFO, "too chatty\n");
    // 3000 bytes is more than the 2048 of kAVLogLineBytes, so this line has to arrive shortened.
    std::string long_line(3000, 'x');
    av_log(nullptr, AV_LOG_ERROR, "%s", long_line.c_str());
    // The join keeps warn registered while the other thread logs, so the missing line proves
    // routing by thread and not a late arrival.
    std::thread([] { av_log(nullptr, AV_LOG_ERROR, "from an unregistered thread\n"); }).join();
  }
  av_log(nullptr, AV_LOG_ERROR, "after removal\n");
  AVLoggersRemove(12345);  // no entry: nothing happens
  // Five lines were logged and two remain: the information line was above the threshold, one came
  // from another thread and one came after the scope ended.
  ASSERT_EQ(warn.lines.size(), 2u);
  EXPECT_EQ(warn.lines[0], (std::pair<int, std::string>{24, "a warning 1\n"}));
  EXPECT_EQ(warn.lines[1].first, 16);
  EXPECT_EQ(warn.lines[1].second, std::string(kAVLogLineBytes, 'x')) << "cut to 2048 bytes";

  // This thread can take a new receiver now because the first scope removed its entry.
  ScopedAVLogger scope(&err);
  av_log(nullptr, AV_LOG_WARNING, "a second warning\n");
  EXPECT_TRUE(err.lines.empty()) << "a level-24 line does not reach an error threshold";
}

TEST(Binding, FilterCodecOptionsKeepsWhatTheCodecTakes) {
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "dual_mono_mode", "main", 0);  // the AAC decoder's own option
  av_dict_set(&opts, "athreads", "2", 0);           // audio prefix + a generic option
  av_dict_set(&opts, "vthreads", "3", 0);           // video prefix: not for audio
  av_dict_set(&opts, "bogus", "1", 0);
  // The generic codec options are searched through their class alone. The address of the class
  // pointer acts as a fake object, so no codec context has to exist.
  const AVClass* generic = avcodec_get_class();
  void* objects[7] = {&generic};
  void* unfilled[7] = {};
  // Keys are listed in the order the result yields them. A matching media prefix is dropped, so
  // "athreads" comes out as "threads" when filtering for an audio codec.
  struct Case {
    AVCodecID id;
    void** objects;
    std::vector<std::string> keys;
  } cases[] = {
      {AV_CODEC_ID_AAC, objects, {"dual_mono_mode", "threads"}},
      {AV_CODEC_ID_AAC, unfilled, {"dual_mono_mode"}},  // the player's unfilled objects
      {AV_CODEC_ID_NONE, objects, {}},                   // no decoder: null
  };
  for (const Case& c : cases) {
    // The result is a separate dictionary that the loop frees, while opts serves all three cases
    // and is freed after them.
    AVDictionary* out = FilterCodecOptions(opts, c.id, false, c.objects);
    std::vector<std::string> keys;
    // The empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and e carries the position
    // from one call to the next.
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(out, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr) keys.emplace_back(e->key);
    EXPECT_EQ(keys, c.keys);
    // With no decoder the result must be a null pointer, which comparing the collected keys alone
    // would not show.
    if (c.keys.empty()) {
      EXPECT_EQ(out, nullptr);
    }
    av_dict_free(&out);
  }
  av_dict_free(&opts);
  EXPECT_EQ(FindCodecOption(nullptr, "threads", nullptr, 0, 0), nullptr);
  // AV_OPT_SEARCH_FAKE_OBJ is required because &generic points at a class pointer with no real
  // object behind it.
  EXPECT_NE(FindCodecOption(&generic, "threads", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ), nullptr);
}

// Follows one queue through its whole life: aborted, started twice, read empty, flushed and
// aborted again. The inner block destroys the queue before the two markers are freed.
TEST(PacketQueue, SerialsSizesAndMarkers) {
  AVPacket* flush = av_packet_alloc();
  AVPacket* eof = av_packet_alloc();
  {
    TAVPacketQueue q(flush, eof);
    EXPECT_TRUE(q.AbortRequest()) << "created aborted";
    EXPECT_EQ(q.Put(eof), -1) << "a marker on an aborted queue";
    AVPacket* p = av_packet_alloc();
    av_new_packet(p, 100);
    // Put takes ownership even when it refuses, so p must not be used or freed here and is given a
    // new packet later.
    EXPECT_EQ(q.Put(p), -1) << "an ordinary packet is freed (LeakSanitizer checks)";

    q.Start();
    // Start queues a flush marker, and that marker raises the serial. A second Start adds a second
    // marker and gives serial 2.
    EXPECT_EQ(q.Serial(), 1);
    q.Start();
    EXPECT_EQ(q.Serial(), 2);
    // An entry costs a fixed 88 bytes on top of its payload, so two markers without data already
    // count 176.
    EXPECT_EQ(q.Size(), 2 * 88);
    p = av_packet_alloc();
    av_new_packet(p, 100);
    ASSERT_EQ(q.Put(p), 0);
    EXPECT_EQ(q.put_nullpacket(3), 0);
    EXPECT_EQ(q.NbPackets(), 4);
    // Two markers, the 100-byte packet and the null packet make 4 * 88 + 100 = 452.
    EXPECT_EQ(q.Size(), 4 * 88 + 100);

    AVPacket* got = nullptr;
    int serial = 0;
    ASSERT_EQ(q.Get(got, false, &serial), 1);
    EXPECT_EQ(got, flush);
    // The serial belongs to the entry, not to the queue's present state: the first marker still
    // reports 1 although the queue is at 2.
    EXPECT_EQ(serial, 1);
    ASSERT_EQ(q.Get(got, false, &serial), 1);
    EXPECT_EQ(got, flush);
    EXPECT_EQ(serial, 2);
    ASSERT_EQ(q.Get(got, true, &serial), 1);
    EXPECT_EQ(got->size, 100);
    EXPECT_EQ(serial, 2);
    // An ordinary packet belongs to whoever took it. The markers returned above are the test's own
    // pointers and must not be freed at this point.
    av_packet_free(&got);
    ASSERT_EQ(q.Get(got, false), 1);
    EXPECT_EQ(got->size, 0);
    EXPECT_EQ(got->data, nullptr) << "a null packet stays one: decoders drain on it";
    EXPECT_EQ(got->stream_index, 3);
    av_packet_free(&got);
    EXPECT_EQ(q.Get(got, false), -1) << "empty, not blocking";
    EXPECT_EQ(q.Size(), 0);

    // One marker and one ordinary packet are queued, so the flush has to free the second and leave
    // the first alone.
    q.Put(eof);
    p = av_packet_alloc();
    av_new_packet(p, 10);
    q.Put(p);
    q.Flush();
    EXPECT_EQ(q.NbPackets(), 0);
    EXPECT_EQ(q.Size(), 0);
    EXPECT_EQ(q.Serial(), 2) << "a flush keeps the serial";

    // A blocked reader wakes on Abort.
    std::thread reader([&] {
      AVPacket* none = nullptr;
      EXPECT_EQ(q.Get(none, true), -1);
    });
    // The reader waits on an empty queue, so without this call the join below would never return.
    // Whether it is already waiting or arrives later, it must get -1.
    q.Abort();
    reader.join();
    EXPECT_EQ(q.Get(got, false), -1);
  }
  EXPECT_EQ(eof->data, nullptr) << "markers stay untouched";
  av_packet_free(&flush);
  av_packet_free(&eof);
}

TEST(StreamInput, OpensRegisteredStreamsFromTheStart) {
  nelvo::testing::TempDir dir;
  ASSERT_TRUE(run_ffmpeg("-f lavfi -i sine=frequency=440:duration=0.3 -c:a libmp3lame " + dir.str() + "/s.mp3"));
  ByteString bytes = read_bytes(dir.path() / "s.mp3");
  TByteStringStream stream(bytes);
  std::uint64_t h = RegisterMediaStream(&stream);
  // Reading from here would give nothing, so the open below can recognise the MP3 only if the
  // stream is rewound.
  stream.Seek(0, 2);  // positioned at its end

  std::string address = MediaStreamAddress(h, ".mp3");
  int error = 0;
  AVIOContext* io = OpenStreamIO(address, false, error);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(error, 0);
  AVFormatContext* ctx = avformat_alloc_context();
  ctx->pb = io;
  // The flag tells FFmpeg that the I/O context belongs to the caller. avformat_close_input then
  // leaves it alone, and CloseStreamIO releases it afterwards.
  ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  ASSERT_EQ(avformat_open_input(&ctx, address.c_str(), nullptr, nullptr), 0);
  ASSERT_GE(avformat_find_stream_info(ctx, nullptr), 0);
  EXPECT_STREQ(ctx->iformat->name, "mp3");
  EXPECT_EQ(ctx->streams[0]->codecpar->codec_id, AV_CODEC_ID_MP3);
  avformat_close_input(&ctx);
  CloseStreamIO(io);
  EXPECT_EQ(io, nullptr);

  // Only a registered handle opens; only the first "stream:" is removed.
  const std::string refused[] = {"stream:" + std::to_string(h + 1000) + ".mp3",
                                 "stream:stream:" + std::to_string(h) + ".mp3", "stream:-1.mp3",
                                 "stream:0x10.mp3", "stream:.mp3", "stream:99999999999999999999.mp3"};
  // The refused addresses cover an unknown handle, a doubled prefix, a sign, hexadecimal, no
  // digits and a number too large for 64 bits.
  for (const std::string& a : refused) {
    SCOPED_TRACE(a);
    EXPECT_EQ(OpenStreamIO(a, false, error), nullptr);
    EXPECT_EQ(error, AVERROR(EINVAL));
  }
  // A null result alone is no failure: for an address of another kind, error stays 0, so callers
  // have to look at both.
  EXPECT_EQ(OpenStreamIO("/tmp/some.mp3", false, error), nullptr);
  EXPECT_EQ(error, 0) << "FFmpeg opens other addresses itself";
  UnregisterMediaStream(h);
  EXPECT_EQ(OpenStreamIO(address, false, error), nullptr);
  EXPECT_NE(error, 0) << "unregistered";
}

// A valid line has exactly twelve unsigned decimal numbers with one blank between neighbours.
// 4294967296 is 2 to the 32nd, the first value that no longer fits.
TEST(AirInput, FormatLineIsParsedStrictly) {
  struct Case {
    const char* line;
    bool ok;
  } cases[] = {
      {"96 352 0 16 40 10 14 2 255 0 0 44100", true},
      {"96 352 0 16 40 10 14 2 255 0 0", false},          // eleven
      {"96 352 0 16 40 10 14 2 255 0 0 44100 1", false},  // thirteen
      {"96  352 0 16 40 10 14 2 255 0 0 44100", false},   // double blank
      {"96 352 0 16 40 10 14 2 255 0 0 44100 ", false},   // trailing blank
      {"96 -352 0 16 40 10 14 2 255 0 0 44100", false},   // sign
      {"96 352 0 16 40 10 14 2 255 0 0 4294967296", false},  // past 32 bits
      {"96 352 0 16 40 10 14 2 255 0 0 0x10", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseAirFormatLine(c.line).has_value(), c.ok) << c.line;
}

TEST(AirInput, HeaderGivesTheAppleLosslessStream) {
  AVPacket* flush = av_packet_alloc();
  AVPacket* eof = av_packet_alloc();
  TAVPacketQueue queue(flush, eof);
  // The queue is never started here: the header is built from the text line alone, without waiting
  // for a packet.
  TAirRecord record{"96 352 0 16 40 10 14 2 255 0 0 44100", &queue};
  AVFormatContext* ctx = avformat_alloc_context();
  ASSERT_EQ(AirReadHeader(ctx, record), 0);
  ASSERT_EQ(ctx->nb_streams, 1u);
  const AVCodecParameters* par = ctx->streams[0]->codecpar;
  EXPECT_EQ(par->codec_id, AV_CODEC_ID_ALAC);
  EXPECT_EQ(par->sample_rate, 44100);
  EXPECT_EQ(par->ch_layout.nb_channels, 2);
  EXPECT_EQ(par->format, AV_SAMPLE_FMT_S16);
  EXPECT_EQ(par->frame_size, 352);
  EXPECT_EQ(ctx->streams[0]->time_base.den, 1000000);
  // The line's numbers reappear in big-endian order: 352 is 0x0160 in bytes 12 to 15, and 44100 is
  // 0xAC44 at the end. The 255 of the line is not carried over.
  const std::uint8_t block[36] = {0, 0, 0, 36,  'a', 'l', 'a', 'c', 0, 0, 0, 0,  0, 0, 1,    0x60,  // size, tag, version, frame length
                                  0, 16, 40, 10, 14,  2,   0,   0,                                   // bytes 22-23 zero
                                  0, 0, 0, 0,  0,   0,   0,   0,   0, 0, 0xAC, 0x44};
  ASSERT_EQ(par->extradata_size, 36);
  EXPECT_EQ(std::memcmp(par->extradata, block, 36), 0);
  avformat_free_context(ctx);

  // These lines have the right shape but one unusable value each: the first number, the sample
  // size of 12, no channels, or a rate of 0.
  const char* refused[] = {"97 352 0 16 40 10 14 2 255 0 0 44100", "96 352 0 12 40 10 14 2 255 0 0 44100",
                           "96 352 0 16 40 10 14 0 255 0 0 44100", "96 352 0 16 40 10 14 2 255 0 0 0"};
  for (const char* line : refused) {
    TAirRecord bad{line, &queue};
    ctx = avformat_alloc_context();
    EXPECT_LT(AirReadHeader(ctx, bad), 0) << line;
    // A refused header leaves the context with the caller, who still has to free it.
    avformat_free_context(ctx);
  }
  av_packet_free(&flush);
  av_packet_free(&eof);
}

// ALAC packets that ffmpeg made, delivered through the record's queue,
// decode to the PCM of ffmpeg's own decode.
TEST(AirInput, DeliveredFramesDecodeLikeFfmpeg) {
  nelvo::testing::TempDir dir;
  std::string src = dir.str() + "/a.m4a";
  ASSERT_TRUE(run_ffmpeg("-f lavfi -i sine=frequency=330:duration=0.5 -ac 2 -c:a alac " + src));
  ASSERT_TRUE(run_ffmpeg("-i " + src + " -f s16le -ac 2 " + dir.str() + "/ref.raw"));
  ByteString ref = read_bytes(dir.path() / "ref.raw");

  AVFormatContext* in = nullptr;
  ASSERT_EQ(avformat_open_input(&in, src.c_str(), nullptr, nullptr), 0);
  ASSERT_GE(avformat_find_stream_info(in, nullptr), 0);
  const AVCodecParameters* inpar = in->streams[0]->codecpar;
  ASSERT_GE(inpar->extradata_size, 36);
  const std::uint8_t* x = inpar->extradata;  // the encoder's own block
  // Reads four bytes as a big-endian number: 0, 0, 0x10, 0 gives 4096.
  auto be32 = [&](int at) { return (x[at] << 24) | (x[at + 1] << 16) | (x[at + 2] << 8) | x[at + 3]; };
  // Turns the encoder's block back into a text line, taking the fields from the same offsets that
  // the header test checks.
  std::string line = fmt::format("96 {} 0 {} {} {} {} {} 255 0 0 {}", be32(12), x[17], x[18], x[19], x[20], x[21],
                                 be32(32));

  AVPacket* flush = av_packet_alloc();
  AVPacket* eof = av_packet_alloc();
  TAVPacketQueue queue(flush, eof);
  // Start puts a flush marker ahead of the first frame. The loop expects a frame from every read,
  // so AirReadPacket has to pass over that marker.
  queue.Start();
  TAirRecord record{line, &queue};
  AVFormatContext* air = avformat_alloc_context();
  ASSERT_EQ(AirReadHeader(air, record), 0) << line;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ALAC);
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  // The decoder is set up from the header made out of the text line, not from the file, so a wrong
  // field would spoil the decoded sound.
  avcodec_parameters_to_context(dec, air->streams[0]->codecpar);
  ASSERT_EQ(avcodec_open2(dec, codec, nullptr), 0);

  ByteString pcm;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  while (av_read_frame(in, pkt) >= 0) {
    AVPacket* copy = av_packet_alloc();
    // Moving the reference empties pkt, which then serves as the target of AirReadPacket. The
    // queue owns copy after the Put.
    av_packet_move_ref(copy, pkt);
    ASSERT_EQ(queue.Put(copy), 0);
    ASSERT_GT(AirReadPacket(record, pkt), 0);
    ASSERT_EQ(avcodec_send_packet(dec, pkt), 0);
    av_packet_unref(pkt);
    while (avcodec_receive_frame(dec, frame) >= 0) {
      ASSERT_EQ(frame->format, AV_SAMPLE_FMT_S16P);
      // The decoder gives one plane per channel and the reference file is interleaved, so two
      // bytes are taken from each plane in turn.
      for (int i = 0; i < frame->nb_samples; ++i)
        for (int c = 0; c < 2; ++c)
          pcm.append(reinterpret_cast<const char*>(frame->extended_data[c]) + 2 * i, 2);
      av_frame_unref(frame);
    }
  }
  EXPECT_EQ(pcm.size(), ref.size());
  EXPECT_TRUE(pcm == ref) << "bit-exact, as a lossless decode must be";
  queue.Abort();
  EXPECT_EQ(AirReadPacket(record, pkt), -1) << "an aborted queue ends the input";
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  avformat_free_context(air);
  avformat_close_input(&in);
  av_packet_free(&flush);
  av_packet_free(&eof);
}

// A row holds 101 * 4 = 404 bytes and the surface is given 12 more, so a copy that ignored the
// pitch of 416 would shift every row after the first.
TEST(FrameBitmap, CopiesRowsIntoPaddedSurfacesAndChecksSizes) {
  const int w = 101, h = 50;
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(w) * h * 4);
  // The row number is added to the pattern: byte 404, the first of row 1, is 404 * 7 + 1 = 2829,
  // stored as 13.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + i / 404);
  TMemorySurface surface(416 - w * 4);
  TAVBitmap bitmap(frame.data(), w, h);
  bitmap.CopyDataToBitmap(surface);
  ASSERT_EQ(surface.Width(), w);
  ASSERT_EQ(surface.Pitch(), 416);
  // Rows are compared one at a time because the padding between them is not part of the picture.
  for (int y = 0; y < h; ++y)
    ASSERT_EQ(std::memcmp(surface.Pixels().data() + y * 416, frame.data() + y * w * 4, w * 4), 0) << y;

  std::vector<std::uint8_t> back(frame.size());
  TAVBitmap reader(back.data(), w, h);
  reader.CopyDataFromBitmap(surface);
  EXPECT_EQ(back, frame);

  TMemorySurface narrow;
  narrow.SetSize(w - 1, h);
  try {
    reader.CopyDataFromBitmap(narrow);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Bitmap Width incorrect");
  }
  // The width is right this time, so the height check is the one that must throw.
  narrow.SetSize(w, h + 1);
  try {
    reader.CopyDataFromBitmap(narrow);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Bitmap Height incorrect");
  }
}

}  // namespace
}  // namespace nelvo::media
