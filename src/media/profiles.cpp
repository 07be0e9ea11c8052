/*
 * Turns encoding presets into settings on a TAVConvertOptions object and keeps the presets in an
 * owning list and in INI files. A profile's apply writes its choices into the options it is given.
 * The custom audio and video profiles store enumeration values that index the constant tables, so
 * table order has to match the enumerations; the video profile runs the audio apply first and then
 * builds on it. A profile and its list point at each other, and AddProfile, RemoveProfile and both
 * destructors keep the two sides in step.
 */
#include "media/profiles.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>


namespace nelvo::media {

// A row's position is its TAVFrameSize value, because FrameSize() casts the index it finds
// straight to the enumeration. Inserting or reordering rows therefore changes which size is
// reported. Row 0 has zero for both sides and stands for "keep the source size".
const TAVFrameSizeRow kFrameSizes[38] = {
    {"Original", 0, 0},
    {"ntsc(720x480)", 720, 480},
    {"pal(720x576)", 720, 576},
    {"352x240", 352, 240},
    {"240x240", 240, 240},
    {"368x208", 368, 208},
    {"spal(768x576)", 768, 576},
    {"480x320", 480, 320},
    {"sqcif(128x96)", 128, 96},
    {"qcif(176x144)", 176, 144},
    {"cif(352x288)", 352, 288},
    {"4cif(704x576)", 704, 576},
    {"16cif(1408x1152)", 1408, 1152},
    {"qqvga(160x120)", 160, 120},
    {"qvga(320x240)", 320, 240},
    {"vga(640x480)", 640, 480},
    {"svga(800x600)", 800, 600},
    {"xga(1024x768)", 1024, 768},
    {"uxga(1600x1200)", 1600, 1200},
    {"qxga(2048x1536)", 2048, 1536},
    {"sxga(1280x1024)", 1280, 1024},
    {"qsxga(2560x2048)", 2560, 2048},
    {"hsxga(5120x4096)", 5120, 4096},
    {"wvga(852x480)", 852, 480},
    {"wxga(1366x768)", 1366, 768},
    {"wsxga(1600x1024)", 1600, 1024},
    {"wuxga(1920x1200)", 1920, 1200},
    {"woxga(2560x1600)", 2560, 1600},
    {"wqsxga(3200x2048)", 3200, 2048},
    {"wquxga(3840x2400)", 3840, 2400},
    {"whsxga(6400x4096)", 6400, 4096},
    {"whuxga(7680x4800)", 7680, 4800},
    {"cga(320x200)", 320, 200},
    {"ega(640x350)", 640, 350},
    {"hd480(852x480)", 852, 480},
    {"hd720(1280x720)", 1280, 720},
    {"hd1080(1920x1080)", 1920, 1080},
    {"1440x1080", 1440, 1080},
};

namespace {

// One section holds many profiles; the number n appended to each key tells them apart, as in
// "SampleRate0" and "SampleRate1".
constexpr const char* kSection = "Profile";

// Codec name, whether the encoder runs on one thread, enumeration name.
struct VideoEncoderRow {
  const char* codec;
  bool one_thread;
  const char* name;
};
// Indexed by TCustomVideoEncoder, so the rows must stay in the order of that enumeration.
constexpr VideoEncoderRow kVideoEncoders[] = {
    {"h263", true, "H263"},        {"libx264", false, "H264"},      {"mpeg4", false, "MPEG4"},
    {"wmv2", true, "WMV2"},        {"mpeg2video", false, "MPEG2VIDEO"}, {"msmpeg4", false, "MSMPEGV3"},
    {"rv20", true, "RV20"},        {"libxvid", false, "XVID"},      {"flv", true, "FLV"},
    {"libvpx", true, "VP8"},       {"libx265", false, "HEVC"},
};

// FFmpeg dropped "libfaac"; its own "aac" encoder takes the AAC row.
struct AudioEncoderRow {
  const char* codec;
  const char* name;
};
// Indexed by TCustomAudioEncoder. The codec column goes into the options, while AudioEncoderName()
// returns the name column.
constexpr AudioEncoderRow kAudioEncoders[] = {
    {"aac", "AAC"},       {"wmav2", "WMAV2"},         {"ac3", "AC3"},
    {"mp2", "MP2"},       {"libmp3lame", "MP3"},      {"pcm_s16le", "PCM_S16LE"},
    {"real_144", "RA1"},  {"libopencore_amrnb", "AMR_NB"}, {"libvorbis", "VORBIS"},
};

// Indexed by TCustomAVFormat. The empty first entry makes the custom audio apply leave
// OutputFormat as it was.
constexpr const char* kFormats[] = {"",     "rm",   "mp4", "asf", "avi",  "3gp",  "3g2",  "flv", "mov",
                                    "psp",  "ipod", "svcd", "vcd", "vob", "dvd", "webm", "ac3", "matroska"};

// Indexed by TPreset, and ordered from the fastest x264 preset to the slowest.
constexpr const char* kPresets[] = {"ultrafast", "superfast", "veryfast", "faster",   "fast",
                                    "medium",    "slow",      "slower",   "veryslow", "placebo"};

// The rational is what apply hands to the encoder; the double is only a rounded figure returned by
// VideoFrameRate(). For example, 24000/1001 is about 23.976 but is listed as 23.97.
struct FrameRateRow {
  TRational rate;
  double number;
};
// Indexed by TCustomFrameRate. Row 0 means no chosen rate, and apply skips it.
constexpr FrameRateRow kFrameRates[] = {
    {{0, 0}, 0},        {{15000, 1001}, 14.99}, {{20, 1}, 20},          {{24000, 1001}, 23.97},
    {{24, 1}, 24},      {{25, 1}, 25},          {{30000, 1001}, 29.97}, {{30, 1}, 30},
};

// Converts an enumeration value to an index into a string table, taking the bound N from the array
// itself, so adding an entry widens the accepted range. Enumeration values can come from an INI
// file as plain numbers, hence the test for both negative and too large values.
template <typename E, std::size_t N>
std::size_t checked(E value, const char* const (&)[N], const char* what) {
  // Widening to a signed 64-bit value first keeps a negative enumeration value negative, so the
  // test below catches it instead of seeing a huge unsigned index.
  const auto i = static_cast<std::int64_t>(value);
  if (i < 0 || i >= static_cast<std::int64_t>(N)) throw EAVProfileError(fmt::format("Invalid {} value {}", what, i));
  return static_cast<std::size_t>(i);
}

// Same check as checked(), for tables whose elements are row structs rather than strings.
template <typename E, typename Row, std::size_t N>
std::size_t checked_row(E value, const Row (&)[N], const char* what) {
  const auto i = static_cast<std::int64_t>(value);
  if (i < 0 || i >= static_cast<std::int64_t>(N)) throw EAVProfileError(fmt::format("Invalid {} value {}", what, i));
  return static_cast<std::size_t>(i);
}

// NTSC and film use the exact 1001-based fractions, about 29.97 and 23.976 frames per second, so
// that no drift builds up as it would with rounded decimals. Other targets get 25.
TRational target_rate(TAVTarget t) {
  switch (t) {
    case TAVTarget::ntsc:
      return {30000, 1001};
    case TAVTarget::film:
      return {24000, 1001};
    default:
      return {25, 1};
  }
}

// The three MPEG targets differ only in their table column.
struct MpegTarget {
  const char* video_codec;
  const char* audio_codec;
  const char* format;
  // The NTSC pair also serves the film target, since only pal selects the PAL pair.
  int pal_w, pal_h, ntsc_w, ntsc_h;
  // Bitrates here are already in bits per second, unlike the custom profiles, which hold thousands
  // and multiply by 1000.
  int video_bitrate, audio_bitrate, sample_rate;
  // Option names and values, passed to SetAdvancedOption in this order.
  std::vector<std::pair<const char*, const char*>> advanced;
};

// Fills in what the VCD, SVCD and DVD profiles have in common. Anything a single target needs
// beyond the table, such as the VCD channel count, is set by its own apply after this call.
void apply_mpeg_target(const MpegTarget& m, TAVTarget target, TAVConvertOptions& o) {
  o.VideoOptions().VideoCodecName = m.video_codec;
  o.AudioOptions().AudioCodecName = m.audio_codec;
  o.OutputFormat = m.format;
  const bool pal = target == TAVTarget::pal;
  o.VideoOptions().FrameWidth = pal ? m.pal_w : m.ntsc_w;
  o.VideoOptions().FrameHeight = pal ? m.pal_h : m.ntsc_h;
  o.VideoOptions().FrameRate = target_rate(target);
  // "g" is the FFmpeg distance between key frames. 15 frames at 25 per second and 18 at 29.97 both
  // last about 0.6 seconds; film also uses 18, which at 23.976 is about 0.75 seconds.
  o.SetAdvancedOption("g", pal ? "15" : "18");
  o.VideoOptions().Bitrate = m.video_bitrate;
  o.AudioOptions().Bitrate = m.audio_bitrate;
  for (const auto& [name, value] : m.advanced) o.SetAdvancedOption(name, value);
  o.AudioOptions().AudioSampleRate = m.sample_rate;
}

}  // namespace

// Throws EAVProfileError for a value without a table row, whereas VideoEncoderName() returns an
// empty string for it.
std::string VideoEncoderCodec(TCustomVideoEncoder value) {
  return kVideoEncoders[checked_row(value, kVideoEncoders, "video encoder")].codec;
}
std::string AudioEncoderCodec(TCustomAudioEncoder value) {
  return kAudioEncoders[checked_row(value, kAudioEncoders, "audio encoder")].codec;
}
std::string FormatName(TCustomAVFormat value) { return kFormats[checked(value, kFormats, "format")]; }
std::string PresetName(TPreset value) { return kPresets[checked(value, kPresets, "preset")]; }

// --- TAVProfile ---

TAVProfile::~TAVProfile() {
  // Leaving the list first means it never keeps a pointer to a destroyed profile. A list that is
  // itself deleting the profile clears m_list beforehand, so this step is skipped then.
  if (m_list != nullptr) m_list->RemoveProfile(this);
}

// Passing null only detaches the profile, and the caller then has to delete it. Passing the
// current list changes nothing, so the profile keeps its position there.
void TAVProfile::SetProfileList(TAVProfileList* list) {
  if (list == m_list) return;
  if (m_list != nullptr) m_list->RemoveProfile(this);
  if (list != nullptr) list->AddProfile(this);
}

// Found by searching the list on each call, so it stays right after moves and removals; -1 means
// the profile is in no list.
int TAVProfile::Index() const { return m_list == nullptr ? -1 : m_list->IndexOf(this); }

void TAVProfile::SetIndex(int value) {
  if (m_list == nullptr) return;
  const int count = m_list->ProfileCount();
  // The profile is itself in the list, so count is at least 1 and the clamp range is valid. With 4
  // profiles, 9 becomes 3 and -2 becomes 0.
  value = std::clamp(value, 0, count - 1);
  m_list->Move(Index(), value);
}

// Copies content only. m_list is left alone, so the target stays in its own list at its own
// position.
void TAVProfile::Assign(const TAVProfile& source) {
  Description = source.Description;
  Category = source.Category;
  m_extension = source.m_extension;
}

void TAVProfile::save(TIniFile& ini, int n) const {
  ini.WriteString(kSection, fmt::format("Description{}", n), Description);
  ini.WriteString(kSection, fmt::format("Extension{}", n), Extension());
  ini.WriteString(kSection, fmt::format("Category{}", n), Category);
}

// Each read passes the current value as the default, so a key absent from the INI leaves that
// field unchanged.
void TAVProfile::load(const TIniFile& ini, int n) {
  Description = ini.ReadString(kSection, fmt::format("Description{}", n), Description);
  SetExtension(ini.ReadString(kSection, fmt::format("Extension{}", n), Extension()));
  Category = ini.ReadString(kSection, fmt::format("Category{}", n), Category);
}

std::expected<void, platform::Error> TAVProfile::SaveToFile(const std::filesystem::path& file, int n) const {
  NELVO_TRY(ini, TIniFile::Open(file));
  save(ini, n);
  // Errors from writing reach the caller through this result; save() itself returns nothing.
  return ini.UpdateFile();
}

std::expected<void, platform::Error> TAVProfile::LoadFromFile(const std::filesystem::path& file, int n) {
  NELVO_TRY(ini, TIniFile::Open(file));
  load(ini, n);
  return {};
}

// --- target presets ---

void TAVTargetProfile::Assign(const TAVProfile& source) {
  TAVProfile::Assign(source);
  if (const auto* t = dynamic_cast<const TAVTargetProfile*>(&source)) Target = t->Target;
}

TAVVcdProfile::TAVVcdProfile() {
  Description = "VCD";
  SetExtension(".mpg");
}

bool TAVVcdProfile::apply(TAVConvertOptions& o) {
  // Built once, on the first call, and shared by later ones, as the option list lives in a vector.
  // Minimum, maximum and target video rate are all 1150000, which asks for a constant bitrate.
  static const MpegTarget vcd{"mpeg1video", "mp2", "vcd", 352, 288, 352, 240, 1150000, 224000, 44100,
                              {{"maxrate", "1150000"}, {"minrate", "1150000"}, {"bufsize", "327680"},
                               {"packetsize", "2324"}, {"muxrate", "1411200"}}};
  apply_mpeg_target(vcd, Target, o);
  o.AudioOptions().AudioChannels = 2;
  o.MuxerOptions().MuxPreload = 0.44f;
  return true;
}

TAVSVcdProfile::TAVSVcdProfile() {
  Description = "SVCD";
  SetExtension(".mpg");
}

bool TAVSVcdProfile::apply(TAVConvertOptions& o) {
  static const MpegTarget svcd{"mpeg2video", "mp2", "svcd", 480, 576, 480, 480, 2040000, 224000, 44100,
                               {{"maxrate", "2516000"}, {"minrate", "0"}, {"bufsize", "1835008"},
                                {"scan_offset", "1"}, {"packetsize", "2324"}}};
  apply_mpeg_target(svcd, Target, o);
  return true;
}

TAVDvdProfile::TAVDvdProfile() {
  Description = "DVD";
  SetExtension(".vob");
}

bool TAVDvdProfile::apply(TAVConvertOptions& o) {
  // The table asks for a 6000000 average with peaks up to 9000000; the zero minimum lets quiet
  // scenes use less.
  static const MpegTarget dvd{"mpeg2video", "ac3", "dvd", 720, 576, 720, 480, 6000000, 448000, 48000,
                              {{"maxrate", "9000000"}, {"minrate", "0"}, {"bufsize", "1835008"},
                               {"packetsize", "2048"}, {"muxrate", "10080000"}}};
  apply_mpeg_target(dvd, Target, o);
  return true;
}

TAVDvProfile::TAVDvProfile() {
  Description = "DV";
  SetExtension(".dv");
}

bool TAVDvProfile::apply(TAVConvertOptions& o) {
  o.OutputFormat = "dv";
  const bool pal = Target == TAVTarget::pal;
  o.VideoOptions().FrameWidth = 720;
  o.VideoOptions().FrameHeight = pal ? 576 : 480;
  // The options take the pixel format as a number from FFmpeg's AVPixelFormat enumeration.
  o.VideoOptions().FramePixelFormat = pal ? 0 : 7;  // yuv420p : yuv411p
  o.AudioOptions().AudioSampleRate = 48000;
  o.AudioOptions().AudioChannels = 2;
  o.VideoOptions().FrameRate = target_rate(Target);
  return true;
}

TAVDv50Profile::TAVDv50Profile() {
  Description = "DV50";
  SetExtension(".dv");
}

bool TAVDv50Profile::apply(TAVConvertOptions& o) {
  o.VideoOptions().FramePixelFormat = 4;  // yuv422p
  o.VideoOptions().FrameRate = target_rate(Target);
  return true;
}

// --- image sequence and H.264 ---

TAVImageProfile::TAVImageProfile() { Description = "Image Sequence Profile"; }

void TAVImageProfile::Assign(const TAVProfile& source) {
  TAVProfile::Assign(source);
  if (const auto* t = dynamic_cast<const TAVImageProfile*>(&source)) ImageType = t->ImageType;
}

bool TAVImageProfile::apply(TAVConvertOptions& o) {
  o.ThreadCount = 1;
  return true;
}

TAVX264Profile::TAVX264Profile() {
  Description = "H264 Profile";
  SetExtension(".mp4");
}

// The preset is copied only from another H.264 profile; from other kinds just the description,
// category and extension carry over.
void TAVX264Profile::Assign(const TAVProfile& source) {
  TAVProfile::Assign(source);
  if (const auto* t = dynamic_cast<const TAVX264Profile*>(&source)) preset = t->preset;
}

bool TAVX264Profile::apply(TAVConvertOptions& o) {
  o.SetAdvancedOption("preset", PresetName(preset));
  return true;
}

// --- custom audio ---

std::string TAVCustomAudioProfile::AudioEncoderName() const {
  // Range-checked without throwing, so a profile loaded with an unknown encoder number can still
  // be displayed; apply is where that number raises an error.
  const auto i = static_cast<std::int64_t>(AudioEncoder);
  if (i < 0 || i >= static_cast<std::int64_t>(std::size(kAudioEncoders))) return {};
  return kAudioEncoders[i].name;
}

void TAVCustomAudioProfile::Assign(const TAVProfile& source) {
  TAVProfile::Assign(source);
  // A custom video profile also passes this cast, so its audio half can be copied into an audio
  // profile.
  if (const auto* a = dynamic_cast<const TAVCustomAudioProfile*>(&source)) {
    SampleRate = a->SampleRate;
    AudioEncoder = a->AudioEncoder;
    AudioChannels = a->AudioChannels;
    AudioBitrate = a->AudioBitrate;
    Format = a->Format;
    Options = a->Options;
  }
}

bool TAVCustomAudioProfile::apply(TAVConvertOptions& o) {
  // Video is switched off here even when called from the custom video profile, which switches it
  // on again right after this method returns.
  o.VideoOptions().VideoDisable = true;
  o.SubtitleOptions().SubtitleDisable = true;
  // With stream copy the audio is not encoded, so the codec, container, bitrate, sample rate,
  // channels and Options below are left as the caller set them.
  if (o.AudioOptions().AudioStreamCopy) return true;
  o.AudioOptions().AudioCodecName = AudioEncoderCodec(AudioEncoder);
  const std::string format = FormatName(Format);
  if (!format.empty()) o.OutputFormat = format;
  // AudioBitrate is in thousands of bits and may have a fraction: 12.2 becomes 12200. Rounding
  // avoids losing one bit per second when the product falls just under a whole number.
  o.AudioOptions().Bitrate = static_cast<std::int32_t>(std::llround(AudioBitrate * 1000.0));
  o.AudioOptions().AudioSampleRate = SampleRate;
  // Every value other than stereo2 gives one channel.
  o.AudioOptions().AudioChannels = AudioChannels == TCustomAudioChannels::stereo2 ? 2 : 1;
  // Lines that SplitOptionLine cannot turn into a name and value are skipped without an error.
  for (const auto& line : Options)
    if (auto pair = SplitOptionLine(line)) o.SetAdvancedOption(pair->first, pair->second);
  return true;
}

// Enumerations are stored as their numbers, so renumbering one changes the meaning of files
// already saved.
void TAVCustomAudioProfile::save(TIniFile& ini, int n) const {
  TAVProfile::save(ini, n);
  ini.WriteBool(kSection, fmt::format("IsVideo{}", n), is_video());
  ini.WriteInteger(kSection, fmt::format("SampleRate{}", n), SampleRate);
  ini.WriteInteger(kSection, fmt::format("AudioEncoder{}", n), static_cast<std::int32_t>(AudioEncoder));
  ini.WriteInteger(kSection, fmt::format("AudioChannels{}", n), static_cast<std::int32_t>(AudioChannels));
  ini.WriteFloat(kSection, fmt::format("AudioBitrate{}", n), AudioBitrate);
  ini.WriteInteger(kSection, fmt::format("Format{}", n), static_cast<std::int32_t>(Format));
  ini.WriteString(kSection, fmt::format("Options{}", n), ToCommaText(Options));
}

namespace {
// An INI number that does not fit 32 bits keeps the current value.
std::int32_t read_int32(const TIniFile& ini, const std::string& key, std::int32_t current) {
  // Read as 64 bits so the range test sees the full number. 3000000000 is above INT32_MAX and
  // keeps the current value, where a direct cast would give -1294967296.
  const std::int64_t v = ini.ReadInteger(kSection, key, current);
  if (v < INT32_MIN || v > INT32_MAX) return current;
  return static_cast<std::int32_t>(v);
}
}  // namespace

void TAVCustomAudioProfile::load(const TIniFile& ini, int n) {
  TAVProfile::load(ini, n);
  SampleRate = read_int32(ini, fmt::format("SampleRate{}", n), SampleRate);
  // The number is not checked against the encoder table here; AudioEncoderName() and
  // AudioEncoderCodec() each do that when the value is used.
  AudioEncoder = static_cast<TCustomAudioEncoder>(
      read_int32(ini, fmt::format("AudioEncoder{}", n), static_cast<std::int32_t>(AudioEncoder)));
  AudioChannels = static_cast<TCustomAudioChannels>(
      read_int32(ini, fmt::format("AudioChannels{}", n), static_cast<std::int32_t>(AudioChannels)));
  AudioBitrate = ini.ReadFloat(kSection, fmt::format("AudioBitrate{}", n), AudioBitrate);
  Format = static_cast<TCustomAVFormat>(read_int32(ini, fmt::format("Format{}", n), static_cast<std::int32_t>(Format)));
  const std::string options_key = fmt::format("Options{}", n);
  // Testing for the key separates a missing entry, which keeps the present Options, from an
  // existing one, which replaces them.
  if (ini.ValueExists(kSection, options_key))
    Options = FromCommaText(ini.ReadString(kSection, options_key, {}), kMaxOptionLines);
}

// --- custom video ---

TAVFrameSize TAVCustomVideoProfile::FrameSize() const {
  for (std::size_t i = 0; i < std::size(kFrameSizes); ++i)
    if (kFrameSizes[i].width == FrameWidth && kFrameSizes[i].height == FrameHeight)
      return static_cast<TAVFrameSize>(i);
  return TAVFrameSize::fsOriginal;
}

std::string TAVCustomVideoProfile::VideoEncoderName() const {
  const auto i = static_cast<std::int64_t>(VideoEncoder);
  if (i < 0 || i >= static_cast<std::int64_t>(std::size(kVideoEncoders))) return {};
  return kVideoEncoders[i].name;
}

// Returns 0 both for the first row and for a value outside the table.
double TAVCustomVideoProfile::VideoFrameRate() const {
  const auto i = static_cast<std::int64_t>(FrameRate);
  if (i < 0 || i >= static_cast<std::int64_t>(std::size(kFrameRates))) return 0;
  return kFrameRates[i].number;
}

void TAVCustomVideoProfile::Assign(const TAVProfile& source) {
  // Copies the base and audio fields first; if the source is audio only, the video fields below
  // keep their values.
  TAVCustomAudioProfile::Assign(source);
  if (const auto* v = dynamic_cast<const TAVCustomVideoProfile*>(&source)) {
    FrameWidth = v->FrameWidth;
    FrameHeight = v->FrameHeight;
    VideoEncoder = v->VideoEncoder;
    FrameRate = v->FrameRate;
    VideoBitrate = v->VideoBitrate;
    Pass = v->Pass;
    FrameAspectRatio = v->FrameAspectRatio;
  }
}

bool TAVCustomVideoProfile::apply(TAVConvertOptions& o) {
  // Has to run before the video settings, because it disables video.
  const bool result = TAVCustomAudioProfile::apply(o);
  auto& vo = o.VideoOptions();
  vo.VideoDisable = false;
  // An unknown encoder number throws, while an unknown frame rate further down is merely ignored.
  const std::size_t enc = checked_row(VideoEncoder, kVideoEncoders, "video encoder");
  vo.VideoCodecName = kVideoEncoders[enc].codec;
  // Other encoders leave ThreadCount as the caller set it.
  if (kVideoEncoders[enc].one_thread) o.ThreadCount = 1;
  if (VideoEncoder == TCustomVideoEncoder::H264) {
    // A temporary profile, in no list, is used only to write the x264 preset into the same
    // options.
    TAVX264Profile x264;
    x264.preset = TPreset::faster;
    x264.ApplyProfile(o);
    vo.SetPass(1);
    o.SetAdvancedOption("mbd", "rd");
    o.SetAdvancedOption("level", "41");
  }
  // Zero or negative means not set, and each side is tested separately, so the matching option
  // keeps its earlier value.
  if (FrameWidth > 0) vo.FrameWidth = FrameWidth;
  if (FrameHeight > 0) vo.FrameHeight = FrameHeight;
  // Thousands of bits to bits: 1500 becomes 1500000.
  vo.Bitrate = VideoBitrate * 1000;
  if (FrameAspectRatio == TAVAspectRatio::AR4_3) vo.FrameAspectRatio = 1.3333334f;
  vo.SetPass(Pass);
  const auto rate = static_cast<std::int64_t>(FrameRate);
  // Row 0 is excluded because its 0/0 fraction is not a usable rate; the option then keeps its
  // earlier value.
  if (rate > 0 && rate < static_cast<std::int64_t>(std::size(kFrameRates))) vo.FrameRate = kFrameRates[rate].rate;
  return result;
}

void TAVCustomVideoProfile::save(TIniFile& ini, int n) const {
  TAVCustomAudioProfile::save(ini, n);
  ini.WriteInteger(kSection, fmt::format("FrameWidth{}", n), FrameWidth);
  ini.WriteInteger(kSection, fmt::format("FrameHeight{}", n), FrameHeight);
  ini.WriteInteger(kSection, fmt::format("VideoEncoder{}", n), static_cast<std::int32_t>(VideoEncoder));
  ini.WriteInteger(kSection, fmt::format("FrameRate{}", n), static_cast<std::int32_t>(FrameRate));
  ini.WriteInteger(kSection, fmt::format("VideoBitrate{}", n), VideoBitrate);
}

// Audio and base fields are read first under the same number n, so both halves of the profile come
// from one set of keys.
void TAVCustomVideoProfile::load(const TIniFile& ini, int n) {
  TAVCustomAudioProfile::load(ini, n);
  FrameWidth = read_int32(ini, fmt::format("FrameWidth{}", n), FrameWidth);
  FrameHeight = read_int32(ini, fmt::format("FrameHeight{}", n), FrameHeight);
  VideoEncoder = static_cast<TCustomVideoEncoder>(
      read_int32(ini, fmt::format("VideoEncoder{}", n), static_cast<std::int32_t>(VideoEncoder)));
  FrameRate =
      static_cast<TCustomFrameRate>(read_int32(ini, fmt::format("FrameRate{}", n), static_cast<std::int32_t>(FrameRate)));
  VideoBitrate = read_int32(ini, fmt::format("VideoBitrate{}", n), VideoBitrate);
}

// --- TAVProfileList ---

TAVProfileList::~TAVProfileList() {
  // Deletes every profile of any class, so those added must have been created with new.
  while (!m_profiles.empty()) {
    TAVProfile* p = m_profiles.back();
    m_profiles.pop_back();
    // Cleared before the delete so that ~TAVProfile does not call back into a list that is being
    // destroyed.
    p->m_list = nullptr;
    delete p;
  }
}

// Takes ownership. Null or a profile already here is ignored, and one from another list is removed
// there first so that two lists never both delete it.
void TAVProfileList::AddProfile(TAVProfile* profile) {
  if (profile == nullptr || IndexOf(profile) >= 0) return;
  if (profile->m_list != nullptr) profile->m_list->RemoveProfile(profile);
  m_profiles.push_back(profile);
  profile->m_list = this;
}

// Gives ownership back to the caller and does not delete. Null and profiles from elsewhere are not
// found and are ignored.
void TAVProfileList::RemoveProfile(TAVProfile* profile) {
  const int i = IndexOf(profile);
  if (i < 0) return;
  m_profiles.erase(m_profiles.begin() + i);
  profile->m_list = nullptr;
}

// Deletes only custom audio profiles and classes derived from them, such as custom video; target,
// image and H.264 profiles stay.
void TAVProfileList::Clear() {
  // Going from the end keeps the remaining indexes valid, as erasing an entry shifts only those
  // after it.
  for (int i = ProfileCount() - 1; i >= 0; --i) {
    TAVProfile* p = m_profiles[static_cast<std::size_t>(i)];
    if (dynamic_cast<TAVCustomAudioProfile*>(p) == nullptr) continue;
    // Detaching first clears m_list, so the destructor does not try to remove the profile a second
    // time.
    RemoveProfile(p);
    delete p;
  }
}

TAVProfile* TAVProfileList::GetProfile(int index) const {
  if (index < 0 || index >= ProfileCount()) throw std::out_of_range(fmt::format("List index out of bounds ({})", index));
  return m_profiles[static_cast<std::size_t>(index)];
}

// Copies into the existing object, so pointers to it stay valid and its class does not change. A
// bad index throws from GetProfile.
void TAVProfileList::SetProfile(int index, const TAVProfile& value) { GetProfile(index)->Assign(value); }

int TAVProfileList::IndexOf(const TAVProfile* profile) const {
  const auto it = std::find(m_profiles.begin(), m_profiles.end(), profile);
  return it == m_profiles.end() ? -1 : static_cast<int>(it - m_profiles.begin());
}

// Here "to" is the final position, counted after the entry has been taken out: moving 0 to 2 in A
// B C D gives B C A D. Indexes out of range are ignored rather than thrown, unlike in GetProfile.
void TAVProfileList::Move(int from, int to) {
  if (from < 0 || from >= ProfileCount() || to < 0 || to >= ProfileCount() || from == to) return;
  TAVProfile* p = m_profiles[static_cast<std::size_t>(from)];
  m_profiles.erase(m_profiles.begin() + from);
  m_profiles.insert(m_profiles.begin() + to, p);
}

}  // namespace nelvo::media
