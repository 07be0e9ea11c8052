// Inputs made by ffmpeg in a temporary folder, conversions run to their end,
// and outputs read back with ffprobe.
#pragma once

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/converter.h"
#include "media_fixture.h"

namespace nelvo::media::testing {

inline std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

using StreamInfo = std::map<std::string, std::string>;

// One map per stream: codec_type, codec_name, width, height, r_frame_rate,
// sample_rate, channels, nb_read_frames (counted), duration; with `duration`
// the container's duration too, from the same ffprobe run.
inline std::vector<StreamInfo> probe(const std::filesystem::path& file, bool count_frames = false,
                                     double* duration = nullptr) {
  std::string cmd = "ffprobe -v error " + std::string(count_frames ? "-count_frames " : "") +
                    "-show_entries stream=codec_type,codec_name,width,height,r_frame_rate,sample_rate,channels,"
                    "nb_read_frames,duration" + std::string(duration != nullptr ? ":format=duration" : "") +
                    " -of compact=p=0 '" + file.string() + "' 2>/dev/null";
  std::vector<StreamInfo> streams;
  if (duration != nullptr) *duration = -1;
  std::istringstream lines(run_capture(cmd));
  std::string line;
  while (std::getline(lines, line)) {
    StreamInfo info;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '|')) {
      const auto eq = field.find('=');
      if (eq != std::string::npos) info[field.substr(0, eq)] = field.substr(eq + 1);
    }
    if (info.count("codec_type") != 0)
      streams.push_back(info);
    else if (duration != nullptr && info.count("duration") != 0)
      *duration = std::atof(info["duration"].c_str());
  }
  return streams;
}

inline double probe_duration(const std::filesystem::path& file) {
  std::string out = run_capture("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 '" +
                                file.string() + "' 2>/dev/null");
  return out.empty() ? -1 : std::atof(out.c_str());
}

// The first video frame as packed RGB24.
inline ByteString first_frame_rgb(const std::filesystem::path& file) {
  return run_capture("ffmpeg -v error -nostdin -i '" + file.string() +
                     "' -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
}

class ConverterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("nelvo_conv_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    SetConverterPassLogFolder(dir.string() + "/");
  }
  void TearDown() override {
    SetConverterPassLogFolder("");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // testsrc2 with a sine track (mpeg4 + pcm in Matroska, quick to decode),
  // made once per process for each length, size and rate and shared by the
  // tests (each ffmpeg start costs more than the clip itself).
  std::filesystem::path make_av(const std::string& /*name*/, double seconds, const std::string& size = "160x120",
                                int rate = 25) {
    static const struct Cache {
      std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                  ("nelvo_conv_inputs_" + std::to_string(::getpid()));
      Cache() { std::filesystem::create_directories(dir); }
      ~Cache() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    } cache;
    const std::filesystem::path p = cache.dir / (std::to_string(static_cast<int>(seconds * 1000)) + "_" + size + "_" +
                                                 std::to_string(rate) + ".mkv");
    if (std::filesystem::exists(p)) return p;
    const std::filesystem::path part = p.string() + ".part.mkv";
    EXPECT_TRUE(run_ffmpeg("-f lavfi -i testsrc2=size=" + size + ":rate=" + std::to_string(rate) +
                           ":duration=" + std::to_string(seconds) + " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" +
                           std::to_string(seconds) + " -c:v mpeg4 -q:v 3 -c:a pcm_s16le -shortest '" + part.string() + "'"));
    std::filesystem::rename(part, p);
    return p;
  }

  struct Result {
    std::string error;
    std::string last_log;
    bool completed = false;
    std::vector<std::string> logs;
  };

  // Runs one conversion to its end with the events on the conversion thread.
  Result convert(TAVConverter& c) {
    Result r;
    std::mutex m;
    c.ConvertOptions().Synchronous = true;
    c.OnError = [&](TAVConverter*, const std::string& msg, const std::string& last, bool& handled) {
      r.error = msg;
      r.last_log = last;
      handled = true;
    };
    c.OnComplete = [&](TAVConverter*) { r.completed = true; };
    auto previous = c.OnLog;
    c.OnLog = [&, previous](TAVConverter* s, std::int32_t level, const std::string& text) {
      {
        std::lock_guard lock(m);
        r.logs.push_back(text);
      }
      if (previous) previous(s, level, text);
    };
    c.Convert();
    c.WaitFor();
    c.OnLog = previous;
    c.OnError = nullptr;
    c.OnComplete = nullptr;
    return r;
  }

  std::filesystem::path dir;
};

}  // namespace nelvo::media::testing
