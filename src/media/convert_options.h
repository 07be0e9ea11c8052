// The option objects of TAVConverter: a tree of plain settings that the
// conversion profiles fill in place of the command-line switches of FFmpeg's
// converter. Every object owns its sub-objects; the setters of object-valued
// settings copy with Assign and never replace the owned object.
//
// Also the small parsers of the converter's own texts (option lines, stream
// map lines, filter-graph input labels), kept free of any FFmpeg state so
// that the fuzz target drives them alone.
//
// Data only, no shared state of their own: they belong to the converter that
// holds them (converter.h).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace nelvo::media {

using TStringList = std::vector<std::string>;

enum class TAVAudioSampleFormat { sfAuto, sfU8, sfS16, sfS32, sfFLT, sfDBL };

struct TRational {
  std::int32_t num = 0;
  std::int32_t den = 0;
};

// The information box of the setters and of the run. The windows install a
// hook; without one the text goes to the receiver the options were given
// (the converter's OnLog), or nowhere.
using TMessageBoxHook = std::function<void(const std::string& text)>;
void SetConverterMessageBox(TMessageBoxHook hook);
bool HasConverterMessageBox();
void ShowConverterMessage(const std::string& text);

// Parsed lines, with explicit limits: a line longer than kMaxOptionLine is
// refused, and a list longer than kMaxOptionLines is refused as a whole.
inline constexpr std::size_t kMaxOptionLine = 4096;
inline constexpr std::size_t kMaxOptionLines = 1024;

// "name=value" (the first '=' splits; a line without one is a name with an
// empty value); nothing for an empty name or a line over the limit.
std::optional<std::pair<std::string, std::string>> SplitOptionLine(const std::string& line);

// A StreamMaps line: the leading decimal input index and the stream
// specifier after an optional colon (lower-cased). Nothing when the line does
// not start with digits, the index does not fit 31 bits, or it is too long.
struct TStreamMapLine {
  std::int32_t file_index = 0;
  std::string specifier;
};
std::optional<TStreamMapLine> ParseStreamMapLine(const std::string& line);

// A filter-graph input label: the input file number (the C library's
// long-integer reading, base from the prefix) and the stream specifier after
// an optional colon. Nothing when no number leads the label or it does not
// fit 31 bits.
std::optional<TStreamMapLine> ParseGraphInputLabel(const std::string& label);

// Sets Key in a list of name=value lines: replaces the value of the first
// line named Key in place, else appends "Key=Value".
void SetOptionLine(const std::string& key, const std::string& value, TStringList& options);

class TAudioOptions {
 public:
  void Assign(const TAudioOptions& source);

  std::int32_t AudioChannels = 0;
  std::int32_t AudioSampleRate = 0;
  std::int32_t AudioVolume = 256;
  std::int32_t AudioSyncMethod = 0;
  bool AudioDisable = false;
  TAVAudioSampleFormat AudioSampleFmt() const { return m_sample_fmt; }
  // sfAuto is ignored: the old value stays.
  void SetAudioSampleFmt(TAVAudioSampleFormat value);
  bool AudioStreamCopy = false;
  std::string AudioCodecName;
  std::int32_t AudioCodecTag = 0;
  std::string AudioLanguage;
  float AudioQScale = -99999.0f;
  float AudioDriftThreshold = 0.1f;
  std::int32_t Bitrate = 0;
  std::int64_t MaxFrames = std::numeric_limits<std::int64_t>::max();

 private:
  TAVAudioSampleFormat m_sample_fmt = TAVAudioSampleFormat::sfAuto;
};

class TVideoOptions {
 public:
  void Assign(const TVideoOptions& source);

  std::int32_t FrameWidth = 0;
  std::int32_t FrameHeight = 0;
  std::string VideoCodecName;
  bool VideoDisable = false;
  bool VideoStreamCopy = false;
  std::int32_t VideoCodecTag = 0;
  std::string VideoLanguage;
  bool IntraOnly = false;
  float VideoQscale = 0;
  std::string VideoRcOverrideString;
  std::int32_t VideoSyncMethod() const { return m_sync; }
  // -1, 0, 1, 2, 255; otherwise throws "Invalid Video Sync Method".
  void SetVideoSyncMethod(std::int32_t value);
  std::int32_t TopFieldFirst() const { return m_tff; }
  // -1, 0, 1; otherwise throws "Invalid TopFieldFirst Value!".
  void SetTopFieldFirst(std::int32_t value);
  bool ForceFPS = false;
  TRational FrameRate;
  TRational InputFrameRate;
  float FrameAspectRatio = 0;
  std::int32_t MeThreshold = 0;
  bool Deinterlace = false;
  std::int32_t Pass() const { return m_pass; }
  // 0 to 3; another value is not stored and the information box says
  // "pass number can be only 0, 1, 2 or 3".
  void SetPass(std::int32_t value);
  std::int32_t MaxFrames = std::numeric_limits<std::int32_t>::max();
  std::int32_t Bitrate = 0;
  TStringList ForceKeyFrames;
  // FFmpeg pixel format number of encoders and of the input option
  // "pixel_format"; -1: none.
  std::int32_t FramePixelFormat = -1;
  // Where the Pass message goes when no message box is installed (the
  // owning converter's OnLog); never copied by Assign.
  TMessageBoxHook Inform;

 private:
  std::int32_t m_sync = -1;
  std::int32_t m_tff = -1;
  std::int32_t m_pass = 0;
};

class TSubtitleOptions {
 public:
  void Assign(const TSubtitleOptions& source) { *this = source; }
  std::string SubtitleLanguage;
  std::string SubtitleCodecName;
  bool SubtitleDisable = false;
  std::int32_t SubtitleCodecTag = 0;
};

class TMuxerOptions {
 public:
  void Assign(const TMuxerOptions& source) { *this = source; }
  float MuxPreload = 0.5f;
  TStringList AudioBitstreamFilters;
  TStringList SubtitleBitstreamFilters;
  TStringList VideoBitstreamFilters;
};

class TFilterOptions {
 public:
  void Assign(const TFilterOptions& source) { *this = source; }
  std::string VideoFilters;
  std::string AudioFilters;
  TStringList ComplexFilters;
  std::string VideoBitstreamFilters;
  std::string AudioBitstreamFilters;
};

class TDataOptions {
 public:
  void Assign(const TDataOptions& source) { *this = source; }
  bool DataDisable = false;
};

// One InputTSScale entry: the run sets the timestamp scale of input stream
// `stream_index` (streams of all inputs counted in order) to `scale`.
struct TInputTSScale {
  std::int32_t unused = 0;
  std::int32_t stream_index = 0;
  double scale = 1.0;
};

class TAVConvertOptions {
 public:
  TAVConvertOptions() = default;
  TAVConvertOptions(const TAVConvertOptions&) = delete;
  TAVConvertOptions& operator=(const TAVConvertOptions&) = delete;

  // Copies the six sub-objects, MetaData, OutputOptions, InputOptions,
  // InputFormats, OutputFormat, StartTime, RecordingTime, ThreadCount and
  // StreamMaps; never LimitFileSize or the public-only settings.
  void Assign(const TAVConvertOptions& source);

  TAudioOptions& AudioOptions() { return m_audio; }
  TVideoOptions& VideoOptions() { return m_video; }
  TSubtitleOptions& SubtitleOptions() { return m_subtitle; }
  TDataOptions& DataOptions() { return m_data; }
  TMuxerOptions& MuxerOptions() { return m_muxer; }
  TFilterOptions& FilterOptions() { return m_filter; }
  const TAudioOptions& AudioOptions() const { return m_audio; }
  const TVideoOptions& VideoOptions() const { return m_video; }
  const TSubtitleOptions& SubtitleOptions() const { return m_subtitle; }
  const TDataOptions& DataOptions() const { return m_data; }
  const TMuxerOptions& MuxerOptions() const { return m_muxer; }
  const TFilterOptions& FilterOptions() const { return m_filter; }
  void SetAudioOptions(const TAudioOptions& v) { m_audio.Assign(v); }
  void SetVideoOptions(const TVideoOptions& v) { m_video.Assign(v); }
  void SetSubtitleOptions(const TSubtitleOptions& v) { m_subtitle.Assign(v); }
  void SetDataOptions(const TDataOptions& v) { m_data.Assign(v); }
  void SetMuxerOptions(const TMuxerOptions& v) { m_muxer.Assign(v); }
  void SetFilterOptions(const TFilterOptions& v) { m_filter.Assign(v); }

  void SetOption(const std::string& key, const std::string& value, TStringList& options) {
    SetOptionLine(key, value, options);
  }
  void SetInputOption(const std::string& key, const std::string& value) { SetOptionLine(key, value, InputOptions); }
  void SetAdvancedOption(const std::string& key, const std::string& value) {
    SetOptionLine(key, value, OutputOptions);
  }

  std::int64_t LimitFileSize = std::numeric_limits<std::int64_t>::max();
  TStringList MetaData;
  TStringList OutputOptions;
  TStringList InputOptions;
  std::string OutputFormat;
  TStringList InputFormats;
  std::int64_t StartTime = 0;
  std::int64_t RecordingTime = std::numeric_limits<std::int64_t>::max();
  std::int32_t ThreadCount = 1;
  TStringList StreamMaps;

  // Public only (never copied by Assign).
  std::int32_t ProgramID = 0;
  bool RateEmu = false;
  std::int32_t SwsFlags = 4;
  std::int32_t MaxDataFrames = std::numeric_limits<std::int32_t>::max();
  bool CopyInitialNonkeyframes = false;
  std::int64_t InputTSOffset = 0;
  std::vector<TInputTSScale> InputTSScale;
  bool ForceSeek = false;
  bool Synchronous = false;

 private:
  TAudioOptions m_audio;
  TVideoOptions m_video;
  TSubtitleOptions m_subtitle;
  TDataOptions m_data;
  TMuxerOptions m_muxer;
  TFilterOptions m_filter;
};

}  // namespace nelvo::media
