/*
 * Checks and copies the converter's settings and parses its short text lines. The parsers refuse a
 * bad line by returning nothing, whereas the video setters throw or, for the pass number, show a
 * message. That message goes through a process-wide hook kept under a mutex, or to the Inform
 * callback when no hook is set. TAVConvertOptions::Assign copies group by group, and the audio and
 * video groups pass their checked values through their own setters.
 */
#include "media/convert_options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace nelvo::media {

namespace {
std::mutex g_box_mutex;
TMessageBoxHook g_box;

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 127 can be, hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

void SetConverterMessageBox(TMessageBoxHook hook) {
  std::lock_guard lock(g_box_mutex);
  g_box = std::move(hook);
}

bool HasConverterMessageBox() {
  std::lock_guard lock(g_box_mutex);
  return static_cast<bool>(g_box);
}

void ShowConverterMessage(const std::string& text) {
  TMessageBoxHook box;
  {
    std::lock_guard lock(g_box_mutex);
    // The hook is copied under the lock and called outside it. The mutex is not recursive, so a
    // hook that installed another one would otherwise deadlock.
    box = g_box;
  }
  if (box) box(text);
}

std::optional<std::pair<std::string, std::string>> SplitOptionLine(const std::string& line) {
  if (line.size() > kMaxOptionLine) return std::nullopt;
  const std::size_t eq = line.find('=');
  // Without '=' the position is npos and substr returns the whole line. "a=b=c" gives "a" and
  // "b=c".
  std::string name = line.substr(0, eq);
  std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
  if (name.empty() || name.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
    return std::nullopt;
  return std::make_pair(std::move(name), std::move(value));
}

std::optional<TStreamMapLine> ParseStreamMapLine(const std::string& line) {
  if (line.size() > kMaxOptionLine || line.find('\0') != std::string::npos) return std::nullopt;
  const std::string text = lower(line);
  std::size_t i = 0;
  std::int64_t index = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    index = index * 10 + (text[i] - '0');
    // Tested after each digit in 64 bits, so the sum cannot overflow: 2147483647 passes and
    // 2147483648 is refused.
    if (index > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    ++i;
  }
  if (i == 0) return std::nullopt;
  TStreamMapLine out;
  out.file_index = static_cast<std::int32_t>(index);
  // "0:v:1" gives file 0 and "v:1"; "0v" gives file 0 and "v".
  if (i < text.size() && text[i] == ':') ++i;
  out.specifier = text.substr(i);
  return out;
}

std::optional<TStreamMapLine> ParseGraphInputLabel(const std::string& label) {
  if (label.size() > kMaxOptionLine || label.find('\0') != std::string::npos) return std::nullopt;
  const char* begin = label.c_str();
  char* end = nullptr;
  errno = 0;
  // Base 0 reads "0x10" as 16 and "010" as 8. A minus sign is accepted too, so the caller has to
  // check the index against its inputs.
  const long n = std::strtol(begin, &end, 0);
  if (end == begin || errno == ERANGE || n < std::numeric_limits<std::int32_t>::min() ||
      n > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  TStreamMapLine out;
  out.file_index = static_cast<std::int32_t>(n);
  if (*end == ':') ++end;
  out.specifier = end;
  return out;
}

void SetOptionLine(const std::string& key, const std::string& value, TStringList& options) {
  for (std::string& line : options) {
    const std::size_t eq = line.find('=');
    // The name must match in full and in case: key "b" leaves a line "bf=2" alone.
    if (line.compare(0, eq, key) == 0 && (eq == std::string::npos ? line.size() : eq) == key.size()) {
      line = key + "=" + value;
      return;
    }
  }
  options.push_back(key + "=" + value);
}

void TAudioOptions::SetAudioSampleFmt(TAVAudioSampleFormat value) {
  if (value != TAVAudioSampleFormat::sfAuto) m_sample_fmt = value;
}

void TAudioOptions::Assign(const TAudioOptions& s) {
  AudioChannels = s.AudioChannels;
  AudioSampleRate = s.AudioSampleRate;
  AudioVolume = s.AudioVolume;
  AudioSyncMethod = s.AudioSyncMethod;
  AudioDisable = s.AudioDisable;
  // A source still at sfAuto leaves this object's earlier format in place.
  SetAudioSampleFmt(s.AudioSampleFmt());
  AudioStreamCopy = s.AudioStreamCopy;
  AudioCodecName = s.AudioCodecName;
  AudioCodecTag = s.AudioCodecTag;
  AudioLanguage = s.AudioLanguage;
  AudioQScale = s.AudioQScale;
  AudioDriftThreshold = s.AudioDriftThreshold;
  Bitrate = s.Bitrate;
  MaxFrames = s.MaxFrames;
}

void TVideoOptions::SetVideoSyncMethod(std::int32_t value) {
  if (value != -1 && value != 0 && value != 1 && value != 2 && value != 255)
    throw std::invalid_argument("Invalid Video Sync Method");
  m_sync = value;
}

void TVideoOptions::SetTopFieldFirst(std::int32_t value) {
  if (value < -1 || value > 1) throw std::invalid_argument("Invalid TopFieldFirst Value!");
  m_tff = value;
}

void TVideoOptions::SetPass(std::int32_t value) {
  if (value >= 0 && value <= 3) {
    m_pass = value;
    return;
  }
  static const std::string text = "pass number can be only 0, 1, 2 or 3";
  if (HasConverterMessageBox())
    ShowConverterMessage(text);
  else if (Inform)
    Inform(text);
}

void TVideoOptions::Assign(const TVideoOptions& s) {
  FrameWidth = s.FrameWidth;
  FrameHeight = s.FrameHeight;
  VideoCodecName = s.VideoCodecName;
  VideoDisable = s.VideoDisable;
  VideoStreamCopy = s.VideoStreamCopy;
  VideoCodecTag = s.VideoCodecTag;
  VideoLanguage = s.VideoLanguage;
  IntraOnly = s.IntraOnly;
  VideoQscale = s.VideoQscale;
  VideoRcOverrideString = s.VideoRcOverrideString;
  SetVideoSyncMethod(s.VideoSyncMethod());
  SetTopFieldFirst(s.TopFieldFirst());
  ForceFPS = s.ForceFPS;
  FrameRate = s.FrameRate;
  InputFrameRate = s.InputFrameRate;
  FrameAspectRatio = s.FrameAspectRatio;
  MeThreshold = s.MeThreshold;
  Deinterlace = s.Deinterlace;
  // The source's pass already went through SetPass or is the default 0, so no message appears
  // here.
  SetPass(s.Pass());
  MaxFrames = s.MaxFrames;
  Bitrate = s.Bitrate;
  ForceKeyFrames = s.ForceKeyFrames;
  FramePixelFormat = s.FramePixelFormat;
}

void TAVConvertOptions::Assign(const TAVConvertOptions& s) {
  // Copying onto itself would change nothing, so it returns at once.
  if (&s == this) return;
  m_audio.Assign(s.m_audio);
  m_data.Assign(s.m_data);
  m_subtitle.Assign(s.m_subtitle);
  m_video.Assign(s.m_video);
  m_muxer.Assign(s.m_muxer);
  m_filter.Assign(s.m_filter);
  MetaData = s.MetaData;
  OutputOptions = s.OutputOptions;
  InputOptions = s.InputOptions;
  InputFormats = s.InputFormats;
  OutputFormat = s.OutputFormat;
  StartTime = s.StartTime;
  RecordingTime = s.RecordingTime;
  ThreadCount = s.ThreadCount;
  StreamMaps = s.StreamMaps;
}

}  // namespace nelvo::media
