/*
 * Converts small generated clips and judges the result from outside, by probing the written file,
 * and from inside, by the events, states and log lines of the run. Most tests set files and
 * options on a converter, run it through the fixture's convert helper and then inspect the output;
 * that helper makes events synchronous and marks errors as handled. Tests about pausing, stopping,
 * waiting or event threads call Convert and WaitFor themselves, because they have to act while the
 * conversion is under way. A semaphore passed to Convert limits how many run at once, and those
 * tests check that each count taken is given back exactly once. The last tests need no media and
 * check the statistics and the option setters directly.
 */
#include "media/converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "converter_fixture.h"
#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/semaphore.h"
#include "media/packet_queue.h"

#include <fmt/format.h>

namespace nelvo::media {
namespace {

using testing::ConverterTest;
using testing::probe;
using testing::probe_duration;
using testing::StreamInfo;

// Relies on probe keeping only maps that have a codec_type; at would throw on any other.
int count_type(const std::vector<StreamInfo>& streams, const std::string& type) {
  int n = 0;
  for (const auto& s : streams) n += s.at("codec_type") == type ? 1 : 0;
  return n;
}

// nth counts down on matching streams only, because the type is compared first: with nth 1 the
// first match is skipped and the second returned. The pointer refers into the vector, so it is
// valid only as long as the vector is. No match gives null.
const StreamInfo* find_type(const std::vector<StreamInfo>& streams, const std::string& type, int nth = 0) {
  for (const auto& s : streams)
    if (s.at("codec_type") == type && nth-- == 0) return &s;
  return nullptr;
}

// One row of the conversion table. The output path is relative to the test's folder and its
// extension selects the container. setup runs before the conversion, and check gets the probed
// streams and the collected log lines.
struct ConversionCase {
  const char* name;
  const char* output;
  std::function<void(TAVConverter&, ConverterTest&)> setup;
  std::function<void(const std::vector<StreamInfo>&, const std::vector<std::string>& logs)> check;
};

class ConversionTable : public ConverterTest {};

TEST_F(ConversionTable, OutputsMatchWhatTheOptionsAsk) {
  const std::filesystem::path input = make_av("in.mkv", 1.0);
  const std::vector<ConversionCase> cases = {
      {"MPEG-4 in AVI", "out.avi",
       [](TAVConverter& c, ConverterTest&) { c.ConvertOptions().VideoOptions().VideoCodecName = "mpeg4"; },
       [](const std::vector<StreamInfo>& s, const auto&) {
         const StreamInfo* v = find_type(s, "video");
         ASSERT_NE(v, nullptr);
         EXPECT_EQ(v->at("codec_name"), "mpeg4");
         EXPECT_EQ(v->at("width"), "160");
         EXPECT_EQ(v->at("height"), "120");
         // One second at 25 frames a second: no frame may be lost or doubled on the way.
         EXPECT_EQ(v->at("nb_read_frames"), "25");
         ASSERT_NE(find_type(s, "audio"), nullptr);
       }},
      {"H.264 with AAC in MP4", "out.mp4",
       [](TAVConverter& c, ConverterTest&) {
         auto& o = c.ConvertOptions();
         o.VideoOptions().VideoCodecName = "libx264";
         o.AudioOptions().AudioCodecName = "aac";
         o.SetAdvancedOption("preset", "faster");
       },
       [](const std::vector<StreamInfo>& s, const auto&) {
         const StreamInfo* v = find_type(s, "video");
         const StreamInfo* a = find_type(s, "audio");
         ASSERT_NE(v, nullptr);
         ASSERT_NE(a, nullptr);
         EXPECT_EQ(v->at("codec_name"), "h264");
         EXPECT_EQ(v->at("r_frame_rate"), "25/1");
         EXPECT_EQ(v->at("nb_read_frames"), "25");
         EXPECT_EQ(a->at("codec_name"), "aac");
         EXPECT_EQ(a->at("sample_rate"), "44100");
         EXPECT_EQ(a->at("channels"), "1");
         // AAC codes blocks of 1024 samples, about 23 ms at 44100 Hz, so the length cannot be
         // expected to match to the sample.
         EXPECT_NEAR(std::atof(a->at("duration").c_str()), 1.0, 0.1);
       }},
      {"audio-only MP3", "out.mp3", [](TAVConverter&, ConverterTest&) {},
       [](const std::vector<StreamInfo>& s, const auto&) {
         // The input has a picture too, but no video may reach an MP3 file when nothing asks for
         // it.
         ASSERT_EQ(s.size(), 1u);
         EXPECT_EQ(s[0].at("codec_name"), "mp3");
         EXPECT_EQ(s[0].at("sample_rate"), "44100");
       }},
      {"stream copy of video", "copy.mkv",
       [](TAVConverter& c, ConverterTest&) {
         c.ConvertOptions().VideoOptions().VideoStreamCopy = true;
         c.ConvertOptions().AudioOptions().AudioCodecName = "aac";
         // The check counts the lines about opened decoders, so the log has to be detailed enough
         // to contain them.
         c.LogLevel = TAVLogLevel::llVerbose;
       },
       [](const std::vector<StreamInfo>& s, const std::vector<std::string>& logs) {
         const StreamInfo* v = find_type(s, "video");
         ASSERT_NE(v, nullptr);
         EXPECT_EQ(v->at("codec_name"), "mpeg4");
         EXPECT_EQ(v->at("nb_read_frames"), "25");
         int video_decoders = 0, audio_decoders = 0;
         for (const auto& l : logs) {
           // Each comparison adds 0 or 1, so the sums are the numbers of matching lines.
           video_decoders += l.find("Decoder mpeg4 opened") != std::string::npos;
           audio_decoders += l.find("Decoder pcm_s16le opened") != std::string::npos;
         }
         // A copied stream must not open a decoder at all, while the re-encoded sound opens
         // exactly one.
         EXPECT_EQ(video_decoders, 0);
         EXPECT_EQ(audio_decoders, 1);
       }},
      {"FrameWidth and FrameHeight through scale", "scaled.mkv",
       [](TAVConverter& c, ConverterTest&) {
         // Both sides grow fourfold from 160x120, so a size that was ignored would show at once.
         c.ConvertOptions().VideoOptions().FrameWidth = 640;
         c.ConvertOptions().VideoOptions().FrameHeight = 480;
         c.ConvertOptions().VideoOptions().VideoCodecName = "mpeg4";
         // Without sound the check can expect a single stream and read it at index 0.
         c.ConvertOptions().AudioOptions().AudioDisable = true;
       },
       [](const std::vector<StreamInfo>& s, const auto&) {
         ASSERT_EQ(s.size(), 1u);
         EXPECT_EQ(s[0].at("width"), "640");
         EXPECT_EQ(s[0].at("height"), "480");
       }},
      {"complex filter with an unlabelled output", "complex.mkv",
       [](TAVConverter& c, ConverterTest&) {
         c.ConvertOptions().FilterOptions().ComplexFilters = {"[0:v]hflip"};
         c.ConvertOptions().VideoOptions().VideoCodecName = "mpeg4";
         c.ConvertOptions().AudioOptions().AudioCodecName = "aac";
       },
       [](const std::vector<StreamInfo>& s, const auto&) {
         // The graph's output is the one video stream; audio is chosen as usual.
         EXPECT_EQ(count_type(s, "video"), 1);
         EXPECT_EQ(count_type(s, "audio"), 1);
         ASSERT_NE(find_type(s, "video"), nullptr);
         EXPECT_EQ(find_type(s, "video")->at("nb_read_frames"), "25");
       }},
      {"output in folders that do not exist yet", "new/deeper/out.mkv",
       [](TAVConverter& c, ConverterTest&) {
         c.ConvertOptions().VideoOptions().VideoCodecName = "mpeg4";
         c.ConvertOptions().AudioOptions().AudioCodecName = "aac";
       },
       [](const std::vector<StreamInfo>& s, const auto&) { EXPECT_EQ(s.size(), 2u); }},
  };
  // A new converter for each row keeps the options of one case out of the next.
  for (const ConversionCase& k : cases) {
    SCOPED_TRACE(k.name);
    TAVConverter c;
    c.InputFiles = {input.string()};
    const std::filesystem::path out = dir / k.output;
    c.OutputFiles = {out.string()};
    // Runs after the files are set, so a case works on a converter that is otherwise ready to
    // start.
    k.setup(c, *this);
    Result r = convert(c);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(c.State(), TAVConvertState::csNone);
    // Frames have to be counted by decoding, otherwise the probe reports no nb_read_frames and the
    // checks that read it would throw.
    k.check(probe(out, true), r.logs);
  }
}

TEST_F(ConverterTest, DeinterlaceInsertsYadif) {
  // Lines alternate black and white: yadif rebuilds each line of the
  // dropped field from its neighbours, so neighbouring rows come out alike.
  const std::filesystem::path input = dir / "combed.mkv";
  // The expression gives odd rows a luma of 235 and even rows 16, video white and black. FFV1 is
  // lossless, so the stripes reach the converter unblurred.
  ASSERT_TRUE(testing::run_ffmpeg("-f lavfi -i color=c=black:size=64x48:rate=10:duration=0.5 -vf "
                                  "\"geq=lum='if(mod(Y\\,2)\\,235\\,16)':cb=128:cr=128\" -c:v ffv1 '" +
                                  input.string() + "'"));
  // Converts the striped clip and returns how far the red values of rows 20 and 21 lie apart in
  // the first output frame.
  auto row_gap = [&](bool deinterlace) {
    TAVConverter c;
    c.InputFiles = {input.string()};
    const std::filesystem::path out = dir / (deinterlace ? "yadif.mkv" : "plain.mkv");
    c.OutputFiles = {out.string()};
    c.ConvertOptions().VideoOptions().VideoCodecName = "ffv1";
    c.ConvertOptions().VideoOptions().Deinterlace = deinterlace;
    EXPECT_EQ(convert(c).error, "");
    ByteString rgb = testing::first_frame_rgb(out);
    EXPECT_EQ(rgb.size(), 64u * 48 * 3);
    // Stops short output from being indexed past its end. The expectation above has already
    // recorded the failure, so the 0 returned here cannot hide it.
    if (rgb.size() != 64u * 48 * 3) return 0;
    // Three bytes a pixel and 64 pixels a row: (30, 20) is found at (20 * 64 + 30) * 3 = 3930. The
    // cast is needed because the string's characters may be signed.
    const auto at = [&](int x, int y) { return static_cast<std::uint8_t>(rgb[(y * 64 + x) * 3]); };
    return std::abs(at(30, 20) - at(30, 21));
  };
  // Untouched, the rows stay close to full white against full black. The wide margin to the limit
  // below leaves room for colour conversion.
  EXPECT_GT(row_gap(false), 150);
  EXPECT_LT(row_gap(true), 60);
}

TEST_F(ConverterTest, InputOptionsReachOnlyTheFirstOfTwoInputs) {
  // Two raw PCM inputs: the demuxer option "sample_rate" decides each rate.
  const std::filesystem::path a = dir / "a.raw", b = dir / "b.raw";
  ASSERT_TRUE(testing::run_ffmpeg("-f lavfi -i sine=duration=0.5:sample_rate=44100 -f s16le '" + a.string() + "'"));
  ASSERT_TRUE(testing::run_ffmpeg("-f lavfi -i sine=duration=0.5:sample_rate=44100 -f s16le '" + b.string() + "'"));
  TAVConverter c;
  c.InputFiles = {a.string(), b.string()};
  c.OutputFiles = {(dir / "two.mka").string()};
  auto& o = c.ConvertOptions();
  // Raw samples carry no header that FFmpeg could recognise, so the format has to be named for
  // both inputs.
  o.InputFormats = {"s16le", "s16le"};
  // The list has one entry for two inputs. It belongs to the first, and the second keeps the
  // demuxer's default of 44100.
  o.InputOptions = {"sample_rate=8000"};
  o.StreamMaps = {"0", "1:a"};
  // Copying keeps the rate the demuxer reported. An encoder could resample and hide which option
  // took effect.
  o.AudioOptions().AudioStreamCopy = true;
  Result r = convert(c);
  EXPECT_EQ(r.error, "");
  auto s = probe(dir / "two.mka");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].at("sample_rate"), "8000");
  EXPECT_EQ(s[1].at("sample_rate"), "44100");
}

TEST_F(ConverterTest, RecordingTimeAndMaxFramesAndFileSizeLimit) {
  // Twelve seconds at 10 frames a second give 120 frames, more than any of the limits below lets
  // through.
  const std::filesystem::path input = make_av("long.mkv", 12.0, "64x48", 10);
  {
    SCOPED_TRACE("RecordingTime 10 s");
    TAVConverter c;
    c.InputFiles = {input.string()};
    c.OutputFiles = {(dir / "ten.mkv").string()};
    // The time is in microseconds, so this is 10 s and leaves 100 of the 120 frames.
    c.ConvertOptions().RecordingTime = 10'000'000;
    c.ConvertOptions().VideoOptions().VideoCodecName = "mpeg4";
    c.ConvertOptions().AudioOptions().AudioCodecName = "aac";
    EXPECT_EQ(convert(c).error, "");
    double duration = 0;
    auto s = probe(dir / "ten.mkv", true, &duration);
    ASSERT_NE(find_type(s, "video"), nullptr);
    EXPECT_EQ(find_type(s, "video")->at("nb_read_frames"), "100");
    EXPECT_NEAR(duration, 10.0, 0.15);
  }
  {
    SCOPED_TRACE("video MaxFrames 100, audio to the end");
    TAVConverter c;
    c.InputFiles = {input.string()};
    c.OutputFiles = {(dir / "max.mkv").string()};
    // The limit ends the video after 10 s but not the sound, so the container must still last the
    // full 12 s.
    c.ConvertOptions().VideoOptions().MaxFrames = 100;
    c.ConvertOptions().VideoOptions().VideoCodecName = "mpeg4";
    c.ConvertOptions().AudioOptions().AudioCodecName = "pcm_s16le";
    EXPECT_EQ(convert(c).error, "");
    double duration = 0;
    auto s = probe(dir / "max.mkv", true, &duration);
    ASSERT_NE(find_type(s, "video"), nullptr);
    ASSERT_NE(find_type(s, "audio"), nullptr);
    EXPECT_EQ(find_type(s, "video")->at("nb_read_frames"), "100");
    EXPECT_NEAR(duration, 12.0, 0.2);
  }
  {
    SCOPED_TRACE("LimitFileSize 1,000,000");
    TAVConverter c;
    c.InputFiles = {input.string()};
    c.OutputFiles = {(dir / "limit.nut").string()};
    // A second takes about 64 * 48 * 1.5 * 10 = 46,080 bytes of picture and 88,200 of sound. The
    // whole clip would be some 1.6 MB, so the limit is reached after about seven and a half
    // seconds.
    c.ConvertOptions().LimitFileSize = 1'000'000;
    c.ConvertOptions().VideoOptions().VideoCodecName = "rawvideo";
    c.ConvertOptions().AudioOptions().AudioCodecName = "pcm_s16le";
    EXPECT_EQ(convert(c).error, "");
    const auto size = std::filesystem::file_size(dir / "limit.nut");
    // The run ends after the limit is reached, not before it, so the file cannot be smaller.
    EXPECT_GE(size, 1'000'000u);
    // The muxer's interleaving queue and the trailer add about a second of
    // packets past the limit (some 130 KB a second here: raw 64x48 video
    // and mono PCM); how much is queued when the limit is seen depends on
    // the threads, so three seconds' worth is the bound.
    EXPECT_LT(size, 1'400'000u);
    double duration = 0;
    auto s = probe(dir / "limit.nut", true, &duration);
    ASSERT_EQ(s.size(), 2u);  // readable to its end: the trailer is there
    EXPECT_GT(duration, 1.0);
    // Less than the clip's length shows that the limit ended the run and not the end of the input.
    EXPECT_LT(duration, 12.0);
  }
}

TEST_F(ConverterTest, AudioSyncMethodNegativeWritesAudioWithoutTimestamps) {
  const std::filesystem::path input = make_av("in.mkv", 1.0);
  TAVConverter c;
  c.InputFiles = {input.string()};
  c.OutputFiles = {(dir / "nots.mkv").string()};
  c.ConvertOptions().AudioOptions().AudioSyncMethod = -1;
  c.ConvertOptions().AudioOptions().AudioCodecName = "aac";
  c.ConvertOptions().VideoOptions().VideoDisable = true;
  // The muxer's complaint is a warning, so warnings have to reach the log for the search below to
  // find it.
  c.LogLevel = TAVLogLevel::llWarning;
  Result r = convert(c);
  EXPECT_EQ(r.error, "");
  // The FFmpeg muxer warns about packets that arrive without a timestamp. That warning is the
  // proof, since the finished file would not show the difference.
  bool unset = false;
  for (const auto& l : r.logs) unset = unset || l.find("Timestamps are unset in a packet") != std::string::npos;
  EXPECT_TRUE(unset) << "the muxer saw audio packets with timestamps";
  EXPECT_NEAR(probe_duration(dir / "nots.mkv"), 1.0, 0.1);
}

TEST_F(ConverterTest, ConstantFrameRateDuplicatesAndDropsAtTheThresholds) {
  // 2 s at 25 fps with frames 10 to 19 missing: their timestamps leave a gap.
  const std::filesystem::path gap = dir / "gap.mkv";
  // Dropping frames 10 to 19 leaves 40 of the 50. The passthrough mode keeps the remaining
  // timestamps as they were; otherwise ffmpeg could close the gap itself.
  ASSERT_TRUE(testing::run_ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25:duration=2 -vf "
                                  "\"select='not(between(n\\,10\\,19))'\" -fps_mode passthrough -c:v mpeg4 '" +
                                  gap.string() + "'"));
  // Converts the clip with one sync method and returns the number of frames written. A rate of 0
  // leaves FrameRate unset.
  auto frames = [&](int sync, int rate, const char* name) {
    TAVConverter c;
    c.InputFiles = {gap.string()};
    c.OutputFiles = {(dir / name).string()};
    c.ConvertOptions().VideoOptions().SetVideoSyncMethod(sync);
    c.ConvertOptions().VideoOptions().VideoCodecName = "mpeg4";
    if (rate != 0) c.ConvertOptions().VideoOptions().FrameRate = {rate, 1};
    EXPECT_EQ(convert(c).error, "");
    return std::atoi(probe(dir / name, true).at(0).at("nb_read_frames").c_str());
  };
  // Constant rate fills the gap with copies of the frame before it.
  EXPECT_EQ(frames(1, 0, "cfr.mkv"), 50);
  // Variable rate keeps the gap.
  EXPECT_EQ(frames(2, 0, "vfr.mkv"), 40);
  // Automatic: "avi" is written at a variable rate; MP4 takes no variable
  // rate, so its one-stream input is written at a constant rate.
  EXPECT_EQ(frames(-1, 0, "auto.avi"), 40);
  // The same automatic setting fills the gap here and so gives all 50 frames, which shows that the
  // choice depends on the output format.
  EXPECT_EQ(frames(-1, 0, "auto.mp4"), 50);
  // 10 fps out of 25: only frames more than 1.1 durations early are dropped,
  // so the output may run up to two frames ahead of the clock.
  const int dropped = frames(1, 10, "ten.mkv");
  // Two seconds at 10 frames a second are 20 frames, and the upper bound allows for those that run
  // ahead.
  EXPECT_GE(dropped, 20);
  EXPECT_LE(dropped, 23);
}

// The handler draws the same square in both runs but hands it back in only one, so the comparison
// separates looking at a frame from changing it.
TEST_F(ConverterTest, VideoBufferHandlerChangesTheEncodedPicture) {
  const std::filesystem::path input = make_av("in.mkv", 0.4, "64x48");
  auto convert_with = [&](bool modify, const char* name) {
    TAVConverter c;
    c.InputFiles = {input.string()};
    c.OutputFiles = {(dir / name).string()};
    // A lossless encoder keeps its own errors out of the pixel comparisons.
    c.ConvertOptions().VideoOptions().VideoCodecName = "ffv1";
    c.ConvertOptions().AudioOptions().AudioDisable = true;
    int calls = 0;
    c.OnVideoBuffer = [&](TAVConverter*, TAVBitmap& bitmap, double, bool& modified) {
      ++calls;
      TMemorySurface surface;
      bitmap.CopyDataToBitmap(surface);
      std::uint8_t* bits = nullptr;
      int pitch = 0;
      // ASSERT works here because the handler returns nothing. The surrounding lambda returns the
      // picture, so it has to make do with EXPECT.
      ASSERT_TRUE(surface.Map(bits, pitch));
      // Paints a 32x32 square in the middle and leaves an 8-pixel border. Rows are stepped by the
      // surface's pitch, which may be larger than 64 * 4.
      for (int y = 8; y < 40; ++y)
        for (int x = 8; x < 40; ++x) {
          std::uint8_t* px = bits + y * pitch + x * 4;  // BGRA
          px[0] = 0;
          px[1] = 0;
          px[2] = 255;
          px[3] = 255;
        }
      // The surface is unmapped before the bitmap reads from it again.
      surface.Unmap();
      if (modify) {
        bitmap.CopyDataFromBitmap(surface);
        // This flag tells the converter that the picture was changed.
        modified = true;
      }
    };
    EXPECT_EQ(convert(c).error, "");
    // Without a call the unmodified run would pass for the wrong reason.
    EXPECT_GT(calls, 0);
    return testing::first_frame_rgb(dir / name);
  };
  const ByteString plain = convert_with(false, "plain.mkv");
  const ByteString drawn = convert_with(true, "drawn.mkv");
  const ByteString source = testing::first_frame_rgb(input);
  ASSERT_EQ(plain.size(), 64u * 48 * 3);
  ASSERT_EQ(drawn.size(), plain.size());
  // Picks one colour channel of a 64-pixel-wide RGB picture: 0 is red, 1 green and 2 blue.
  auto px = [](const ByteString& rgb, int x, int y, int ch) { return static_cast<std::uint8_t>(rgb[(y * 64 + x) * 3 + ch]); };
  // Inside the rectangle: red.
  EXPECT_GT(px(drawn, 24, 24, 0), 200);
  EXPECT_LT(px(drawn, 24, 24, 1), 60);
  EXPECT_LT(px(drawn, 24, 24, 2), 60);
  // A handler that leaves BufferModified false changes nothing.
  ASSERT_EQ(source.size(), plain.size());
  // Counts the bytes that moved by more than 24. Fewer than 64 of 9216 may do so, which tolerates
  // rounding in colour conversion but not the square.
  int differ = 0;
  for (std::size_t i = 0; i < plain.size(); ++i) differ += std::abs(static_cast<int>(static_cast<std::uint8_t>(plain[i])) - static_cast<std::uint8_t>(source[i])) > 24;
  EXPECT_LT(differ, 64);
}

TEST_F(ConverterTest, TwoPassLogsGoToTheWorkFolder) {
  const std::filesystem::path input = make_av("in.mkv", 0.4, "64x48");
  // SetUp points the pass log at the test's folder, and the last check makes sure that nothing
  // lands in the working directory instead.
  const std::filesystem::path log = dir / "ffmpeg2pass-0.log";
  // The order matters: the first pass writes the log that the second one reads. The file must
  // exist and have content after both.
  for (int pass : {1, 2}) {
    SCOPED_TRACE(pass);
    TAVConverter c;
    c.InputFiles = {input.string()};
    c.OutputFiles = {(dir / ("pass" + std::to_string(pass) + ".avi")).string()};
    c.ConvertOptions().VideoOptions().VideoCodecName = "mpeg4";
    c.ConvertOptions().VideoOptions().Bitrate = 200000;
    c.ConvertOptions().VideoOptions().SetPass(pass);
    c.ConvertOptions().AudioOptions().AudioDisable = true;
    EXPECT_EQ(convert(c).error, "");
    EXPECT_TRUE(std::filesystem::exists(log));
    EXPECT_GT(std::filesystem::file_size(log), 0u);
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "ffmpeg2pass-0.log"));
}

// The clock is driven by the code's own waits, so the time that passes on it tells how much
// waiting the run asked for, however fast the machine is.
TEST_F(ConverterTest, RateEmulationReadsNoFasterThanTheClock) {
  const std::filesystem::path input = make_av("in.mkv", 1.0);
  core::ScopedManualClock clock;
  // Returns the ticks that went by on the driven clock during one conversion. Both runs write the
  // same output file.
  auto run = [&](bool emulate) {
    TAVConverter c;
    c.InputFiles = {input.string()};
    c.OutputFiles = {(dir / "emu.mkv").string()};
    c.ConvertOptions().RateEmu = emulate;
    c.ConvertOptions().VideoOptions().VideoCodecName = "mpeg4";
    c.ConvertOptions().AudioOptions().AudioCodecName = "pcm_s16le";
    const std::uint64_t start = clock->ticks();
    EXPECT_EQ(convert(c).error, "");
    return clock->ticks() - start;
  };
  // The waits of 10 ms move the driven clock: a second of input takes a
  // second of it, and nothing without emulation.
  EXPECT_LT(run(false), 100u);
  const std::uint64_t emulated = run(true);
  // The second of input is about 1000 ticks. Fewer than 900 would mean reading ahead of the clock,
  // and more than 1200 needless waiting.
  EXPECT_GE(emulated, 900u);
  EXPECT_LE(emulated, 1200u);
}

TEST_F(ConverterTest, SubtitlesAreDecodedAndEncodedForTheOutputFormat) {
  const std::filesystem::path srt = dir / "subs.srt";
  // Two cues that do not overlap, so that a lost or merged one shows in the count at the end.
  testing::write_bytes(srt, "1\n00:00:00,100 --> 00:00:00,500\nHello\n\n2\n00:00:00,600 --> 00:00:00,900\nWorld\n\n");
  const std::filesystem::path input = dir / "subs.mkv";
  ASSERT_TRUE(testing::run_ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -i '" + srt.string() +
                                  "' -c:v mpeg4 -c:s srt '" + input.string() + "'"));
  TAVConverter c;
  c.InputFiles = {input.string()};
  c.OutputFiles = {(dir / "subs_out.mkv").string()};
  // No subtitle encoder is named, so the choice is left to the output format.
  c.ConvertOptions().VideoOptions().VideoCodecName = "mpeg4";
  EXPECT_EQ(convert(c).error, "");
  auto s = probe(dir / "subs_out.mkv", true);
  const StreamInfo* sub = find_type(s, "subtitle");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->at("codec_name"), "ass");  // Matroska's own subtitle encoder
  EXPECT_EQ(sub->at("nb_read_frames"), "2");
}

TEST_F(ConverterTest, AirInputConvertsTheDeliveredFrames) {
  // Apple Lossless frames from ffmpeg, delivered through the record's queue.
  const std::filesystem::path src = dir / "a.m4a";
  ASSERT_TRUE(testing::run_ffmpeg("-f lavfi -i sine=frequency=330:duration=0.5 -ac 2 -c:a alac '" + src.string() + "'"));
  AVFormatContext* in = nullptr;
  ASSERT_EQ(avformat_open_input(&in, src.c_str(), nullptr, nullptr), 0);
  ASSERT_GE(avformat_find_stream_info(in, nullptr), 0);
  const std::uint8_t* x = in->streams[0]->codecpar->extradata;
  auto be32 = [&](int at) { return (x[at] << 24) | (x[at + 1] << 16) | (x[at + 2] << 8) | x[at + 3]; };
  AVPacket* flush = av_packet_alloc();
  AVPacket* eof = av_packet_alloc();
  {
    // The block ends the queue's life before the two markers that it refers to are freed.
    TAVPacketQueue queue(flush, eof);
    queue.Start();
    // The text line is rebuilt from the block that ffmpeg's encoder wrote, so it describes exactly
    // the frames queued below.
    TAirRecord record{fmt::format("96 {} 0 {} {} {} {} {} 255 0 0 {}", be32(12), x[17], x[18], x[19], x[20], x[21],
                                  be32(32)),
                      &queue};
    // The input is found through this number, written as text in place of a file name. The record
    // has to stay alive until it is unregistered.
    const std::uint64_t handle = RegisterAirRecord(&record);
    AVPacket* pkt = av_packet_alloc();
    // All frames are queued before the conversion starts. Each is moved into a packet of its own,
    // because the queue takes ownership while pkt is filled again.
    while (av_read_frame(in, pkt) >= 0) {
      AVPacket* copy = av_packet_alloc();
      av_packet_move_ref(copy, pkt);
      queue.Put(copy);
    }
    av_packet_free(&pkt);
    TAVConverter c;
    // The session ends once every frame was taken.
    c.OnProgress = [&](TAVConverter*) {
      // An aborted queue ends the input. Waiting until it is empty lets every delivered frame be
      // taken first.
      if (queue.NbPackets() == 0) queue.Abort();
    };
    c.InputFiles = {std::to_string(handle)};
    // The input name is a bare number, so the format has to be named for it to be taken as a
    // record's handle.
    c.ConvertOptions().InputFormats = {"air"};
    c.OutputFiles = {(dir / "air.wav").string()};
    Result r = convert(c);
    EXPECT_EQ(r.error, "");
    UnregisterAirRecord(handle);

    // A handle that names no record fails to open.
    c.InputFiles = {"999999"};
    // The same converter is used again with nothing but its input changed.
    const std::string error = convert(c).error;
    // A result of 0 from rfind with start position 0 means that the text begins with these words.
    // The error number in the middle is left unchecked.
    EXPECT_EQ(error.rfind("Could not open file:999999 error(", 0), 0u);
    // FFmpeg's words for the number follow it.
    EXPECT_TRUE(error.ends_with("! Invalid argument")) << error;
  }
  av_packet_free(&flush);
  av_packet_free(&eof);
  avformat_close_input(&in);
  double duration = 0;
  auto s = probe(dir / "air.wav", false, &duration);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].at("channels"), "2");
  EXPECT_EQ(s[0].at("sample_rate"), "44100");
  EXPECT_NEAR(duration, 0.5, 0.05);
}

// ---------------------------------------------------------------- run, states, events

struct ErrorCase {
  const char* name;
  std::function<void(TAVConverter&, const std::filesystem::path& in, const std::filesystem::path& dir)> setup;
  // Compared as a prefix, so a text that goes on with details, such as a path, still matches.
  std::string expected;
};

TEST_F(ConverterTest, FailuresReportTheirFixedTexts) {
  const std::filesystem::path input = make_av("in.mkv", 0.4, "64x48");
  const std::vector<ErrorCase> cases = {
      {"no input", [](TAVConverter& c, const auto&, const auto& d) { c.OutputFiles = {(d / "x.mkv").string()}; c.InputFiles.clear(); },
       "At least one input file must be specified"},
      {"input index 9", [](TAVConverter& c, const auto&, const auto&) { c.ConvertOptions().StreamMaps = {"9"}; },
       "Invalid input file index:9"},
      {"a video encoder for audio",
       [](TAVConverter& c, const auto&, const auto&) { c.ConvertOptions().AudioOptions().AudioCodecName = "mpeg4"; },
       "Invalid codec type"},
      {"unknown encoder",
       [](TAVConverter& c, const auto&, const auto&) { c.ConvertOptions().VideoOptions().VideoCodecName = "nosuchenc"; },
       "Unknown Codec Name nosuchenc"},
      {"header refused",
       [](TAVConverter& c, const auto&, const auto& d) {
         // The encoder itself is known and can be opened. The MP4 muxer is what refuses it, so the
         // failure comes as late as the header.
         c.OutputFiles = {(d / "x.mp4").string()};
         c.ConvertOptions().VideoOptions().VideoCodecName = "ffv1";
         c.ConvertOptions().AudioOptions().AudioDisable = true;
       },
       "Could not write header for output file  (incorrect codec parameters ?)"},
      {"unknown output format",
       [](TAVConverter& c, const auto&, const auto&) { c.ConvertOptions().OutputFormat = "nosuchformat"; },
       "Unknown Output format nosuchformat"},
      {"unknown input format",
       [](TAVConverter& c, const auto&, const auto&) { c.ConvertOptions().InputFormats = {"nosuchdemuxer"}; },
       "Unknow input format nosuchdemuxer"},
      {"output name without a format",
       [](TAVConverter& c, const auto&, const auto& d) { c.OutputFiles = {(d / "x.nosuchext").string()}; },
       "Unable to find a suitable output format for " },
      {"stream map matching two streams",
       [](TAVConverter& c, const auto&, const auto&) { c.ConvertOptions().StreamMaps = {"0"}; },
       "Stream map \"0\" matches 2 streams; it must match exactly one"},
      {"complex graph whose outputs are all labelled",
       [](TAVConverter& c, const auto&, const auto&) {
         // Labelled outputs feed no stream, so the graph cannot be configured
         // when the conversion starts.
         c.ConvertOptions().FilterOptions().ComplexFilters = {"[0:v]split[a][b]"};
       },
       "Error configuring filters."},
      {"complex graph that cannot be configured",
       [](TAVConverter& c, const auto&, const auto&) { c.ConvertOptions().FilterOptions().ComplexFilters = {"[0:v]nosuchfilter"}; },
       "Error configuring filters."},
  };
  for (const ErrorCase& k : cases) {
    SCOPED_TRACE(k.name);
    TAVConverter c;
    c.InputFiles = {input.string()};
    c.OutputFiles = {(dir / "out.mkv").string()};
    // Applied after valid defaults, so each case breaks one thing and the reported text can be
    // traced to it.
    k.setup(c, input, dir);
    Result r = convert(c);
    EXPECT_EQ(r.error.substr(0, k.expected.size()), k.expected);
    // A failed run must also return to the idle state, otherwise the converter could not be
    // started again.
    EXPECT_EQ(c.State(), TAVConvertState::csNone);
  }
}

// A byte stream that refuses every write after the first 64 KiB.
class FailingStream final : public TMediaStream {
 public:
  // The stream is an output only, so reading is an error.
  std::int64_t Read(void*, std::int64_t) override { return -1; }
  // A write that would end past 65536 is refused whole: at position 65000, 1000 more bytes fail
  // and nothing moves. The data is not kept, only counted.
  std::int64_t Write(const void*, std::int64_t count) override {
    if (m_pos + count > 65536) return -1;
    m_pos += count;
    // The size is the furthest position written, so going back to rewrite a header does not shrink
    // it.
    m_size = std::max(m_size, m_pos);
    return count;
  }
  std::int64_t Seek(std::int64_t offset, int origin) override {
    // 0 counts from the start, 1 from the present position, and any other origin from the end.
    const std::int64_t base = origin == 0 ? 0 : origin == 1 ? m_pos : m_size;
    m_pos = base + offset;
    return m_pos;
  }
  std::int64_t Size() override { return m_size; }

 private:
  std::int64_t m_pos = 0, m_size = 0;
};

// A raw 160x120 frame takes 28,800 bytes, so two fit into the sink and the third passes 64 KiB.
// The failure therefore comes after the run has started well.
TEST_F(ConverterTest, MidRunFailureReachesOnErrorAndTheConverterRunsAgain) {
  const std::filesystem::path input = make_av("in.mkv", 1.0, "160x120");
  FailingStream sink;
  const std::uint64_t handle = RegisterMediaStream(&sink);
  TAVConverter c;
  c.InputFiles = {input.string()};
  c.OutputFiles = {MediaStreamAddress(handle, ".nut")};
  c.ConvertOptions().VideoOptions().VideoCodecName = "rawvideo";
  c.ConvertOptions().AudioOptions().AudioDisable = true;
  Result r = convert(c);
  EXPECT_NE(r.error, "") << "a failed write must not look like a success";
  EXPECT_EQ(c.State(), TAVConvertState::csNone);
  // The conversion has ended by now, so nothing uses the handle any more and the sink may go.
  UnregisterMediaStream(handle);
  // The same component runs again and succeeds, into a stream of the
  // program this time.
  ByteString bytes;
  TByteStringStream good(bytes);
  const std::uint64_t good_handle = RegisterMediaStream(&good);
  c.OutputFiles = {MediaStreamAddress(good_handle, ".mkv")};
  c.ConvertOptions().VideoOptions().VideoCodecName = "mpeg4";
  Result again = convert(c);
  // The entry is removed before bytes is used, so the finished file is not reachable through the
  // handle any longer.
  UnregisterMediaStream(good_handle);
  EXPECT_EQ(again.error, "");
  EXPECT_TRUE(again.completed);
  // The probe works on files, so the collected bytes are written out first.
  testing::write_bytes(dir / "again.mkv", bytes);
  auto s = probe(dir / "again.mkv", true);
  // Sound is still disabled from the first run: options stay on the converter between runs.
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].at("nb_read_frames"), "25");
}

TEST_F(ConverterTest, UnhandledErrorGoesToTheMessageBoxAndNoCompletion) {
  std::vector<std::string> boxes;
  // The replacement is shared by the whole program and refers to a local vector, so it has to be
  // taken out again before the test ends.
  SetConverterMessageBox([&](const std::string& t) { boxes.push_back(t); });
  TAVConverter c;
  c.ConvertOptions().Synchronous = true;
  bool completed = false;
  std::string seen;
  c.OnComplete = [&](TAVConverter*) { completed = true; };
  // Leaves the handled flag alone, which sends the error on to the message box. The convert helper
  // would set the flag, so it is not used here.
  c.OnError = [&](TAVConverter*, const std::string& msg, const std::string&, bool&) { seen = msg; };
  c.SetLastErrorMessage("last line");
  c.Convert();
  c.WaitFor();
  SetConverterMessageBox(nullptr);
  EXPECT_EQ(seen, "At least one input file must be specified");
  ASSERT_EQ(boxes.size(), 1u);
  // The box shows the error and the last logged message, joined by a colon.
  EXPECT_EQ(boxes[0], "At least one input file must be specified:last line");
  EXPECT_FALSE(completed);
  EXPECT_EQ(c.State(), TAVConvertState::csNone);
}

// Covers two ways of stopping a paused run: resumed first and stopped directly. Both must report
// stopped before complete, and both must leave the semaphore at one.
TEST_F(ConverterTest, StopWhilePausedGivesStoppedThenCompleteAndReleasesOnce) {
  const std::filesystem::path input = make_av("in.mkv", 1.0);
  core::ScopedManualClock clock;
  core::Semaphore sem(1);
  TAVConverter c;
  c.InputFiles = {input.string()};
  c.OutputFiles = {(dir / "out.mkv").string()};
  c.ConvertOptions().Synchronous = true;
  std::vector<std::string> events;
  std::mutex m;
  c.OnProgress = [&](TAVConverter* s) {
    // With synchronous events this runs on the conversion thread, so the run pauses itself at its
    // first progress report.
    if (s->State() == TAVConvertState::csRunning) s->Pause();
  };
  c.OnStopped = [&](TAVConverter*) {
    std::lock_guard lock(m);
    events.push_back("stopped");
  };
  c.OnComplete = [&](TAVConverter*) {
    std::lock_guard lock(m);
    events.push_back("complete");
  };
  c.Convert(&sem);
  // The deadline uses the real clock, because the program's clock is driven here. It turns a hang
  // into a failed check.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (c.State() != TAVConvertState::csPaused && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(c.State(), TAVConvertState::csPaused);
  EXPECT_EQ(sem.Count(), 1);  // Pause gave the count back
  c.Resume();                 // (a no-op unless paused; here it is)
  c.Stop();                   // running now: stopped at the next step
  c.WaitFor();
  EXPECT_EQ(events, (std::vector<std::string>{"stopped", "complete"}));
  EXPECT_EQ(sem.Count(), 1);
  EXPECT_EQ(c.State(), TAVConvertState::csNone);

  // Stop while really paused: the count is not given back a second time.
  events.clear();
  c.OnProgress = [&](TAVConverter* s) {
    if (s->State() == TAVConvertState::csRunning) s->Pause();
  };
  c.Convert(&sem);
  while (c.State() != TAVConvertState::csPaused && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(c.State(), TAVConvertState::csPaused);
  // The paused thread must be woken by Stop itself, since nobody resumes it and WaitFor would
  // otherwise never return.
  c.Stop();
  c.WaitFor();
  EXPECT_EQ(events, (std::vector<std::string>{"stopped", "complete"}));
  // Pause has already returned the count, so releasing it again at the end would show as 2.
  EXPECT_EQ(sem.Count(), 1);
}

TEST_F(ConverterTest, StopWhileWaitingDoesNothing) {
  const std::filesystem::path input = make_av("in.mkv", 0.4, "64x48");
  // A count of zero keeps the conversion in its waiting state until the test releases the
  // semaphore.
  core::Semaphore sem(0);
  TAVConverter c;
  c.InputFiles = {input.string()};
  c.OutputFiles = {(dir / "out.mkv").string()};
  c.ConvertOptions().Synchronous = true;
  bool stopped = false, completed = false;
  c.OnStopped = [&](TAVConverter*) { stopped = true; };
  c.OnComplete = [&](TAVConverter*) { completed = true; };
  c.Convert(&sem);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (c.State() != TAVConvertState::csWaiting && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(c.State(), TAVConvertState::csWaiting);
  // Stop is ignored in this state rather than remembered: the run later goes to its end and
  // reports no stop.
  c.Stop();
  EXPECT_EQ(c.State(), TAVConvertState::csWaiting);
  sem.Release();
  c.WaitFor();
  EXPECT_FALSE(stopped);
  EXPECT_TRUE(completed);
  // The released count was taken for the run and given back afterwards, so the one is here again.
  EXPECT_EQ(sem.Count(), 1);
}

// The gates hold each converter inside its first progress event, which lets the test fix the order
// in which the single count changes hands.
TEST_F(ConverterTest, TwoConvertersShareAOneCountSemaphore) {
  const std::filesystem::path input = make_av("in.mkv", 1.0);
  core::Semaphore sem(1);
  TAVConverter a, b;
  for (TAVConverter* c : {&a, &b}) {
    c->InputFiles = {input.string()};
    c->ConvertOptions().Synchronous = true;
  }
  a.OutputFiles = {(dir / "a.mkv").string()};
  b.OutputFiles = {(dir / "b.mkv").string()};
  std::atomic<bool> a_in{false}, a_go{false}, b_in{false}, b_go{false};
  std::atomic<bool> a_done{false}, b_done{false};
  // Builds a handler that reports its first call through in and then holds the conversion thread
  // until go is set.
  auto gate = [](std::atomic<bool>& in, std::atomic<bool>& go) {
    return [&in, &go](TAVConverter*) {
      // exchange returns the earlier value, so every call after the first leaves at once.
      if (in.exchange(true)) return;
      while (!go) std::this_thread::yield();
    };
  };
  a.OnProgress = gate(a_in, a_go);
  b.OnProgress = gate(b_in, b_go);
  a.OnComplete = [&](TAVConverter*) { a_done = true; };
  b.OnComplete = [&](TAVConverter*) { b_done = true; };
  auto wait = [](const std::function<bool()>& f) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!f() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Asks once more after the loop, so a condition that came true at the deadline still counts.
    return f();
  };
  a.Convert(&sem);
  // From here a is known to hold the only count, so b has to wait when it starts.
  ASSERT_TRUE(wait([&] { return a_in.load(); }));
  b.Convert(&sem);
  ASSERT_TRUE(wait([&] { return b.State() == TAVConvertState::csWaiting; }));
  a.Pause();  // gives the count to b
  ASSERT_TRUE(wait([&] { return b_in.load(); }));
  // b got the count while a was still held in its handler, so Pause must release it at once and
  // not at a's next step.
  EXPECT_EQ(b.State(), TAVConvertState::csRunning);
  a.Resume();
  a_go = true;  // a takes the count again: it waits, showing csRunning
  EXPECT_EQ(a.State(), TAVConvertState::csRunning);
  // a cannot have finished, because b holds the count and is itself held at its gate.
  EXPECT_FALSE(a_done);
  EXPECT_EQ(sem.Count(), 0);
  // b runs to its end and returns the count, and that lets a go on. Waiting for a first would work
  // as well, but b has to be let go before either.
  b_go = true;
  b.WaitFor();
  a.WaitFor();
  EXPECT_TRUE(a_done);
  EXPECT_TRUE(b_done);
  EXPECT_EQ(sem.Count(), 1);
  EXPECT_EQ(probe(dir / "a.mkv").size(), 2u);
  EXPECT_EQ(probe(dir / "b.mkv").size(), 2u);
}

TEST_F(ConverterTest, RunAddsBitrateLinesAndReportsItsStatistics) {
  const std::filesystem::path input = make_av("in.mkv", 1.0);
  TAVConverter c;
  c.InputFiles = {input.string()};
  c.OutputFiles = {(dir / "out.mkv").string()};
  // The bit rate and the thread count are turned into text options when the run starts, which the
  // list compared below shows.
  c.ConvertOptions().AudioOptions().Bitrate = 128000;
  c.ConvertOptions().AudioOptions().AudioCodecName = "aac";
  c.ConvertOptions().VideoOptions().VideoCodecName = "mpeg4";
  c.ConvertOptions().ThreadCount = 2;
  int stats = 0, last_frame = 0, progress = 0;
  std::int64_t audio_bytes = 0;
  // Called once for each encoded frame, with frame numbers counted from 1: 25 calls end at number
  // 25.
  c.OnVideoStats = [&](TAVConverter*, std::int32_t w, std::int32_t h, double, double, std::int32_t frame, double) {
    ++stats;
    last_frame = frame;
    EXPECT_EQ(w, 160);
    EXPECT_EQ(h, 120);
  };
  c.OnAudioBuffer = [&](TAVConverter*, void* buf, std::int32_t size) {
    EXPECT_NE(buf, nullptr);
    audio_bytes += size;
  };
  // Keeps the highest value seen, because the figures of a run may be gone once it has ended.
  c.OnProgress = [&](TAVConverter* s) { progress = std::max(progress, s->Progress()); };
  EXPECT_EQ(convert(c).error, "");
  EXPECT_EQ(c.ConvertOptions().OutputOptions, (TStringList{"ab=128000", "threads=2"}));
  EXPECT_EQ(stats, 25);
  EXPECT_EQ(last_frame, 25);
  // 1 s of mono 44100 Hz audio in the encoder's float planes.
  EXPECT_NEAR(static_cast<double>(audio_bytes), 44100 * 4, 4096.0 * 4);
  EXPECT_GE(progress, 90);
  // The duration and the target size are still readable after the run, unlike the converted
  // amounts below.
  EXPECT_NEAR(c.Duration(), 1.0, 0.05);
  EXPECT_GT(c.TargetFileSize(), 0);
  // Reset once the run has ended.
  EXPECT_EQ(c.VideoSize(), 0);
  EXPECT_EQ(c.ConvertedDuration(), 0);

  // With no output the run completes at once.
  c.OutputFiles.clear();
  Result none = convert(c);
  EXPECT_EQ(none.error, "");
  EXPECT_TRUE(none.completed);
}

// Synchronous stays off, so events are queued for the main thread and this test has to run them.
// The convert helper would switch it on and block in WaitFor.
TEST_F(ConverterTest, MarshalledEventsRunOnTheMainThread) {
  const std::filesystem::path input = make_av("in.mkv", 0.4, "64x48");
  core::ScopedManualClock clock;
  core::MainDispatcher::instance().set_main_thread();
  TAVConverter c;
  c.InputFiles = {input.string()};
  c.OutputFiles = {(dir / "out.mkv").string()};
  const std::thread::id main = std::this_thread::get_id();
  bool progress_on_main = true, completed = false;
  int progress = 0;
  c.OnProgress = [&](TAVConverter*) {
    // Needs no lock as long as the events arrive on this thread, which is the very thing the test
    // checks.
    ++progress;
    progress_on_main = progress_on_main && std::this_thread::get_id() == main;
  };
  c.OnComplete = [&](TAVConverter*) { completed = std::this_thread::get_id() == main; };
  c.Convert();
  // Blocking here instead would leave the queued events without a thread to run them.
  ASSERT_TRUE(testing::pump_until(*clock, [&] { return c.State() == TAVConvertState::csNone; }));
  c.WaitFor();
  // Runs what was queued last, since the completion event may still be pending when the state is
  // already idle.
  core::MainDispatcher::instance().run_pending();
  EXPECT_GT(progress, 0);
  EXPECT_TRUE(progress_on_main);
  EXPECT_TRUE(completed);
}

// Destruction has to end a conversion in either state, including the waiting one that Stop leaves
// alone.
TEST_F(ConverterTest, DestroyingARunningOrWaitingConverterStopsIt) {
  const std::filesystem::path input = make_av("in.mkv", 1.0);
  core::Semaphore sem(1);
  {
    auto c = std::make_unique<TAVConverter>();
    c->InputFiles = {input.string()};
    c->OutputFiles = {(dir / "a.mkv").string()};
    c->ConvertOptions().Synchronous = true;
    std::atomic<bool> started{false};
    c->OnProgress = [&](TAVConverter*) { started = true; };
    c->Convert(&sem);
    while (!started) std::this_thread::yield();
    c.reset();  // stops the run and waits for its thread
  }
  // The count taken for the interrupted run must come back.
  EXPECT_EQ(sem.Count(), 1);
  EXPECT_EQ(probe(dir / "a.mkv").size(), 2u);  // what was converted stays readable
  core::Semaphore none(0);
  {
    bool error = false;
    auto c = std::make_unique<TAVConverter>();
    c->InputFiles = {input.string()};
    c->OutputFiles = {(dir / "b.mkv").string()};
    c->ConvertOptions().Synchronous = true;
    c->OnError = [&](TAVConverter*, const std::string&, const std::string&, bool&) { error = true; };
    c->Convert(&none);
    while (c->State() != TAVConvertState::csWaiting) std::this_thread::yield();
    c.reset();
    // Being destroyed while waiting is no failure, so no error may be reported.
    EXPECT_FALSE(error);
  }
  // The converter never got a count, so it must not release one either.
  EXPECT_EQ(none.Count(), 0);
}

// Progress is the converted part of the window in percent, and the time left is the used time
// scaled to the rest: 15 of 60 s after 30 s gives 25 % and 30 * 45 / 15 = 90 s.
TEST(ConverterStatistics, ProgressAndTimesFollowTheFormulas) {
  TAVConverter c;
  // The first two times are in seconds, StartTime and RecordingTime in microseconds. Without
  // progress or a known duration, the time left is the fixed value 362439.
  struct Row {
    double converted, duration;
    std::int64_t used_s;
    std::int64_t start_time, recording;
    std::int32_t progress;
    std::int64_t left;
  };
  // The largest value stands for no recording limit, so the window is then set by the duration and
  // the start time.
  const std::int64_t none = std::numeric_limits<std::int64_t>::max();
  const Row rows[] = {
      {0, 60, 0, 0, none, 0, 362439},       // before any progress
      {15, 60, 30, 0, none, 25, 90},        // 25 % after 30 s
      {30, 60, 30, 0, none, 50, 30},        // 30 of 60 s
      {5, 60, 10, 0, 10'000'000, 50, 10},   // window lowered to RecordingTime
      {10, 60, 10, 20'000'000, none, 25, 30},  // window after StartTime
      {1, 0, 1, 0, none, 0, 362439},        // unknown duration
  };
  for (const Row& r : rows) {
    // StartTime shortens the window: starting at 20 s leaves 40 of 60 s, so 10 s converted is 25
    // %, and 10 s of use leaves 30.
    c.ConvertOptions().StartTime = r.start_time;
    c.ConvertOptions().RecordingTime = r.recording;
    // The last two arguments are the start and the present time in microseconds, and their
    // difference is the used time.
    c.SetStatistics(r.converted, r.duration, 1'000'000, 1'000'000 + r.used_s * 1'000'000);
    EXPECT_EQ(c.Progress(), r.progress) << r.converted << "/" << r.duration;
    EXPECT_EQ(c.GetUsedTime(), r.used_s);
    EXPECT_EQ(c.GetLeftTime(), r.left);
  }
}

TEST(ConverterOptions, SettersValidateAndKeepTheOldValue) {
  TAVConverter c;
  std::vector<std::string> logs;
  c.OnLog = [&](TAVConverter*, std::int32_t, const std::string& t) { logs.push_back(t); };
  TVideoOptions& v = c.ConvertOptions().VideoOptions();
  v.SetPass(3);
  // A refused pass number is reported as a message, not thrown, and the 3 set before stays.
  v.SetPass(4);
  EXPECT_EQ(v.Pass(), 3);
  ASSERT_EQ(logs.size(), 1u);  // no message box installed: the text goes to OnLog
  EXPECT_EQ(logs[0], "pass number can be only 0, 1, 2 or 3");
  std::vector<std::string> boxes;
  SetConverterMessageBox([&](const std::string& t) { boxes.push_back(t); });
  // With a message box installed the text goes there.
  v.SetPass(-1);
  SetConverterMessageBox(nullptr);
  EXPECT_EQ(boxes, (std::vector<std::string>{"pass number can be only 0, 1, 2 or 3"}));
  EXPECT_EQ(v.Pass(), 3);

  // 255 is accepted although its neighbour 254 is not, so the valid values are no single range.
  v.SetVideoSyncMethod(255);
  EXPECT_EQ(v.VideoSyncMethod(), 255);
  for (int bad : {254, 3, -2}) {
    try {
      v.SetVideoSyncMethod(bad);
      ADD_FAILURE() << bad;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "Invalid Video Sync Method");
    }
  }
  EXPECT_EQ(v.VideoSyncMethod(), 255);
  v.SetTopFieldFirst(0);
  // This setter throws on a bad value, like the sync method and unlike SetPass, but all of them
  // keep the old value.
  EXPECT_THROW(v.SetTopFieldFirst(2), std::invalid_argument);
  EXPECT_EQ(v.TopFieldFirst(), 0);

  TAudioOptions& a = c.ConvertOptions().AudioOptions();
  a.SetAudioSampleFmt(TAVAudioSampleFormat::sfS16);
  // Setting the automatic format does not clear an earlier choice.
  a.SetAudioSampleFmt(TAVAudioSampleFormat::sfAuto);
  EXPECT_EQ(a.AudioSampleFmt(), TAVAudioSampleFormat::sfS16);
}

TEST(ConverterOptions, SetAdvancedOptionReplacesInPlaceAndAssignKeepsLocalSettings) {
  TAVConvertOptions o;
  o.SetAdvancedOption("preset", "fast");
  o.SetAdvancedOption("crf", "23");
  // Repeating a name with the same value must not add a second entry.
  o.SetAdvancedOption("preset", "fast");
  EXPECT_EQ(o.OutputOptions, (TStringList{"preset=fast", "crf=23"}));
  // The new value takes the place of the old one, so the order of the options does not change.
  o.SetAdvancedOption("preset", "slow");
  EXPECT_EQ(o.OutputOptions, (TStringList{"preset=slow", "crf=23"}));
  o.SetAdvancedOption("pre", "x");  // a prefix of a name is another name
  EXPECT_EQ(o.OutputOptions.size(), 3u);

  // These three settings belong to the target and must survive the assignment, though the source
  // holds other values.
  TAVConvertOptions target;
  target.LimitFileSize = 5;
  target.Synchronous = true;
  target.ProgramID = 7;
  o.VideoOptions().SetPass(2);
  // A format of 0 is a real value and has to be copied like any other, not taken for unset.
  o.VideoOptions().FramePixelFormat = 0;
  o.RecordingTime = 42;
  target.Assign(o);
  EXPECT_EQ(target.LimitFileSize, 5);
  EXPECT_TRUE(target.Synchronous);
  EXPECT_EQ(target.ProgramID, 7);
  EXPECT_EQ(target.OutputOptions, o.OutputOptions);
  EXPECT_EQ(target.VideoOptions().Pass(), 2);
  EXPECT_EQ(target.VideoOptions().FramePixelFormat, 0);
  EXPECT_EQ(target.RecordingTime, 42);
}

}  // namespace
}  // namespace nelvo::media
