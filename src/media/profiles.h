// Conversion profiles: each profile writes a fixed set of values into a
// converter's ConvertOptions before a conversion starts. Target presets
// (VCD, SVCD, DVD, DV, DV50 for PAL, NTSC or film), an image-sequence
// preset, an H.264 preset, and custom audio and video profiles that are
// saved to and loaded from INI files (ini_file.h).
//
// Ownership: a TAVProfileList owns the profiles added to it and frees them
// when it is destroyed; a profile destroyed elsewhere leaves its list first.
//
// An AudioEncoder, VideoEncoder or Format value outside its enumeration
// (an INI file can hold any number) makes ApplyProfile throw
// EAVProfileError; the options set before it stay set.
//
// INI layout (section "Profile"; every key is a name followed by the
// decimal profile number N, so one file holds many profiles), in order of
// writing:
//   DescriptionN, ExtensionN, CategoryN                 every profile
//   IsVideoN (0 audio, 1 video; written, never read),
//   SampleRateN, AudioEncoderN, AudioChannelsN,
//   AudioBitrateN (decimal with "."), FormatN,
//   OptionsN (the option lines as one comma text)       custom audio and video
//   FrameWidthN, FrameHeightN, VideoEncoderN,
//   FrameRateN, VideoBitrateN                           custom video
// Enumerations are stored as their ordinals. Loading reads the same keys,
// each with the profile's current value as the default.
//
// Data only, no shared state: a profile list belongs to whoever made it and
// writes only into the options it is handed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/convert_options.h"
#include "media/ini_file.h"

namespace nelvo::media {

class TAVConverter;
class TAVProfileList;

class EAVProfileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TAVTarget : std::int32_t { pal, ntsc, film };
enum class TAVImageType : std::int32_t { bitmap, jpeg, png, gif, tiff };
enum class TPreset : std::int32_t { ultrafast, superfast, veryfast, faster, fast, medium, slow, slower, veryslow, placebo };
enum class TCustomAudioEncoder : std::int32_t { AAC, WMAV2, AC3, MP2, MP3, PCM_S16LE, RA1, AMR_NB, VORBIS };
enum class TCustomAudioChannels : std::int32_t { mono1, stereo2 };
enum class TCustomAVFormat : std::int32_t {
  F_NONE, F_RM, F_MP4, F_ASF, F_AVI, F_3GP, F_3GP2, F_FLV, F_MOV, F_PSP, F_IPOD, F_SVCD, F_VCD, F_VOB, F_DVD,
  F_WEBM, F_AC3, F_MKV
};
enum class TCustomVideoEncoder : std::int32_t { H263, H264, MPEG4, WMV2, MPEG2VIDEO, MSMPEGV3, RV20, XVID, FLV, VP8, HEVC };
enum class TCustomFrameRate : std::int32_t { rOriginal, r1499, r20, r2397, r24, r25, r2997, r30 };
enum class TAVAspectRatio : std::int32_t { AR_NONE, AR4_3 };
enum class TAVFrameSize : std::int32_t {
  fsOriginal, fsNtsc, fsPal, fsQntsc, fsIPaq, fsPsp, fsSpal, fsIPhone, fsSqcif, fsQcif, fsCif, fs4cif, fs16cif,
  fsQqvga, fsQvga, fsVga, fsSvga, fsXga, fsUxga, fsQxga, fsSxga, fsQsxga, fsHsxga, fsWvga, fsWxga, fsWsxga,
  fsWuxga, fsWoxga, fsWqsxga, fsWquxga, fsWhsxga, fsWhuxga, fsCga, fsEga, fsHd480, fsHd720, fsHd1080, fsMceHd
};

struct TAVFrameSizeRow {
  const char* name;
  std::int32_t width;
  std::int32_t height;
};
// One row per TAVFrameSize value, in enumeration order.
extern const TAVFrameSizeRow kFrameSizes[38];

// The FFmpeg names the enumerations stand for (throw EAVProfileError for a
// value outside the enumeration).
std::string VideoEncoderCodec(TCustomVideoEncoder value);
std::string AudioEncoderCodec(TCustomAudioEncoder value);
std::string FormatName(TCustomAVFormat value);  // "" for F_NONE
std::string PresetName(TPreset value);

class TAVProfile {
 public:
  TAVProfile() = default;
  TAVProfile(const TAVProfile&) = delete;
  TAVProfile& operator=(const TAVProfile&) = delete;
  virtual ~TAVProfile();

  std::string Description;
  std::string Category;
  virtual std::string Extension() const { return m_extension; }
  virtual void SetExtension(const std::string& value) { m_extension = value; }

  TAVProfileList* ProfileList() const { return m_list; }
  // Leaves the current list and joins `list` (nothing when unchanged).
  void SetProfileList(TAVProfileList* list);
  // Position in the list; -1 without one. The setter clamps to the list and
  // moves the profile there.
  int Index() const;
  void SetIndex(int value);
  bool HasParent() const { return m_list != nullptr; }
  TAVProfileList* GetParentComponent() const { return m_list; }
  void SetParentComponent(TAVProfileList* list) { SetProfileList(list); }

  // Writes the profile's values into the converter's options; true.
  bool ApplyProfile(TAVConverter& converter);
  bool ApplyProfile(TAVConvertOptions& options) { return apply(options); }

  void SaveToFile(TIniFile& ini, int n) const { save(ini, n); }
  void LoadFromFile(const TIniFile& ini, int n) { load(ini, n); }
  // The same on a file: saving replaces the file whole, keeping its other
  // profiles; loading a missing file keeps every value.
  [[nodiscard]] std::expected<void, platform::Error> SaveToFile(const std::filesystem::path& file, int n) const;
  [[nodiscard]] std::expected<void, platform::Error> LoadFromFile(const std::filesystem::path& file, int n);

  // Copies the published values of a profile of the same class.
  virtual void Assign(const TAVProfile& source);

 protected:
  virtual bool apply(TAVConvertOptions& options) = 0;
  virtual void save(TIniFile& ini, int n) const;
  virtual void load(const TIniFile& ini, int n);

 private:
  friend class TAVProfileList;
  std::string m_extension;
  TAVProfileList* m_list = nullptr;
};

class TAVTargetProfile : public TAVProfile {
 public:
  TAVTarget Target = TAVTarget::pal;
  void Assign(const TAVProfile& source) override;
};

class TAVVcdProfile : public TAVTargetProfile {
 public:
  TAVVcdProfile();
 protected:
  bool apply(TAVConvertOptions& options) override;
};
class TAVSVcdProfile : public TAVTargetProfile {
 public:
  TAVSVcdProfile();
 protected:
  bool apply(TAVConvertOptions& options) override;
};
class TAVDvdProfile : public TAVTargetProfile {
 public:
  TAVDvdProfile();
 protected:
  bool apply(TAVConvertOptions& options) override;
};
class TAVDvProfile : public TAVTargetProfile {
 public:
  TAVDvProfile();
 protected:
  bool apply(TAVConvertOptions& options) override;
};
class TAVDv50Profile : public TAVTargetProfile {
 public:
  TAVDv50Profile();
 protected:
  bool apply(TAVConvertOptions& options) override;
};

class TAVImageProfile : public TAVProfile {
 public:
  TAVImageProfile();
  // Kept, not applied: the output file's extension picks the image encoder.
  TAVImageType ImageType = TAVImageType::bitmap;
  void Assign(const TAVProfile& source) override;
 protected:
  bool apply(TAVConvertOptions& options) override;
};

class TAVX264Profile : public TAVProfile {
 public:
  TAVX264Profile();
  TPreset preset = TPreset::medium;
  void Assign(const TAVProfile& source) override;
 protected:
  bool apply(TAVConvertOptions& options) override;
};

class TAVCustomAudioProfile : public TAVProfile {
 public:
  std::int32_t SampleRate = 0;
  TCustomAudioEncoder AudioEncoder = TCustomAudioEncoder::AAC;
  TCustomAudioChannels AudioChannels = TCustomAudioChannels::mono1;
  double AudioBitrate = 0;
  TCustomAVFormat Format = TCustomAVFormat::F_NONE;
  TStringList Options;  // name=value lines
  // The enumeration's own name ("AAC" ... "VORBIS"); "" outside it.
  std::string AudioEncoderName() const;
  void Assign(const TAVProfile& source) override;

 protected:
  bool apply(TAVConvertOptions& options) override;
  void save(TIniFile& ini, int n) const override;
  void load(const TIniFile& ini, int n) override;
  virtual bool is_video() const { return false; }
};

class TAVCustomVideoProfile : public TAVCustomAudioProfile {
 public:
  std::int32_t FrameWidth = 0;
  std::int32_t FrameHeight = 0;
  TCustomVideoEncoder VideoEncoder = TCustomVideoEncoder::H263;
  TCustomFrameRate FrameRate = TCustomFrameRate::rOriginal;
  std::int32_t VideoBitrate = 0;
  std::int32_t Pass = 0;
  TAVAspectRatio FrameAspectRatio = TAVAspectRatio::AR_NONE;
  // The first size-table row with the profile's width and height;
  // fsOriginal when none.
  TAVFrameSize FrameSize() const;
  std::string VideoEncoderName() const;
  // The frame rate as a number (0 for rOriginal).
  double VideoFrameRate() const;
  void Assign(const TAVProfile& source) override;

 protected:
  bool apply(TAVConvertOptions& options) override;
  void save(TIniFile& ini, int n) const override;
  void load(const TIniFile& ini, int n) override;
  bool is_video() const override { return true; }
};

class TAVProfileList {
 public:
  TAVProfileList() = default;
  TAVProfileList(const TAVProfileList&) = delete;
  TAVProfileList& operator=(const TAVProfileList&) = delete;
  ~TAVProfileList();

  // Appends the profile and takes it into the list's ownership.
  void AddProfile(TAVProfile* profile);
  // Takes it out (when present); the caller owns it again.
  void RemoveProfile(TAVProfile* profile);
  // Frees every custom profile (audio or video), last to first, and keeps
  // the presets.
  void Clear();
  TAVProfile* GetProfile(int index) const;
  // Copies `value` into the profile at `index` (its Assign).
  void SetProfile(int index, const TAVProfile& value);
  int ProfileCount() const { return static_cast<int>(m_profiles.size()); }
  int IndexOf(const TAVProfile* profile) const;
  void Move(int from, int to);

  const TStringList& Categories() const { return m_categories; }
  void SetCategories(const TStringList& value) { m_categories = value; }

 private:
  std::vector<TAVProfile*> m_profiles;
  TStringList m_categories;
};

}  // namespace nelvo::media
