// The target presets against ffmpeg's own "-target": the same lavfi input
// converted both ways gives the same stream parameters, field by field.
#include <gtest/gtest.h>

#include <sstream>

#include "media/converter_fixture.h"
#include "media/profiles.h"

namespace nelvo::media {
namespace {

using testing::ConverterTest;
using testing::run_capture;
using testing::run_ffmpeg;

// "type:field=value" lines for every stream, in stream order.
std::string stream_params(const std::filesystem::path& file) {
  // Error output is merged in, so a failed probe shows its message in the comparison.
  return run_capture("ffprobe -v error -show_entries "
                     "stream=codec_type,codec_name,width,height,r_frame_rate,sample_rate,channels,pix_fmt "
                     "-of compact=p=0 '" + file.string() + "' 2>&1");
}

// The kind selects both ffmpeg's target name and our profile class, and the extension is also what
// the profile must report.
struct TargetCase {
  const char* kind;  // ffmpeg's target name without the norm
  TAVTarget target;
  const char* ext;
  const char* input;  // which input file
};

class ProfileTargets : public ConverterTest {};

TEST_F(ProfileTargets, PresetsGiveWhatFfmpegTargetGives) {
  // A 640x480 clip for the presets that scale, and full-size DV frames for
  // DV50, which sets only the pixel format and the rate.
  const auto make = [&](const std::string& name, const std::string& size, int rate, int sample_rate) {
    // Half a second is enough, because only stream parameters are compared, not pictures.
    const std::filesystem::path p = dir / name;
    EXPECT_TRUE(run_ffmpeg("-f lavfi -i testsrc2=size=" + size + ":rate=" + std::to_string(rate) +
                           ":duration=0.5 -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(sample_rate) +
                           ":duration=0.5 -ac 2 -c:v mpeg4 -q:v 3 -c:a pcm_s16le -shortest '" + p.string() + "'"));
    return p;
  };
  const std::filesystem::path small = make("small.mkv", "640x480", 25, 44100);
  const std::filesystem::path dv_pal = make("dvpal.mkv", "720x576", 25, 48000);
  // This clip runs at 30 frames per second and NTSC at 30000/1001, so the preset has a rate to
  // change.
  const std::filesystem::path dv_ntsc = make("dvntsc.mkv", "720x480", 30, 48000);
  const std::map<std::string, std::filesystem::path> inputs = {
      {"small", small}, {"dvpal", dv_pal}, {"dvntsc", dv_ntsc}};

  const TargetCase cases[] = {
      {"vcd", TAVTarget::pal, ".mpg", "small"},   {"vcd", TAVTarget::ntsc, ".mpg", "small"},
      {"vcd", TAVTarget::film, ".mpg", "small"},  {"svcd", TAVTarget::pal, ".mpg", "small"},
      {"svcd", TAVTarget::ntsc, ".mpg", "small"}, {"svcd", TAVTarget::film, ".mpg", "small"},
      {"dvd", TAVTarget::pal, ".vob", "small"},   {"dvd", TAVTarget::ntsc, ".vob", "small"},
      {"dvd", TAVTarget::film, ".vob", "small"},  {"dv", TAVTarget::pal, ".dv", "small"},
      {"dv", TAVTarget::ntsc, ".dv", "small"},    {"dv50", TAVTarget::pal, ".dv", "dvpal"},
      {"dv50", TAVTarget::ntsc, ".dv", "dvntsc"},
  };
  // Indexed by the value of TAVTarget, so the order must follow the enum.
  const char* norms[] = {"pal", "ntsc", "film"};
  for (const auto& k : cases) {
    const std::string norm = norms[static_cast<int>(k.target)];
    // For example, ntsc and "vcd" give "ntsc-vcd", with the outputs ffmpeg-ntsc-vcd.mpg and
    // ours-ntsc-vcd.mpg.
    const std::string name = norm + "-" + k.kind;
    SCOPED_TRACE(name);
    const std::filesystem::path input = inputs.at(k.input);
    const std::filesystem::path theirs = dir / ("ffmpeg-" + name + k.ext);
    ASSERT_TRUE(run_ffmpeg("-i '" + input.string() + "' -target " + name + " '" + theirs.string() + "'"));

    std::unique_ptr<TAVProfile> profile;
    const std::string kind = k.kind;
    // The raw pointer gives access to Target, while profile owns the object. A new kind in the
    // table needs a line here too, since t is used right after and would still be null.
    TAVTargetProfile* t = nullptr;
    if (kind == "vcd") t = new TAVVcdProfile;
    if (kind == "svcd") t = new TAVSVcdProfile;
    if (kind == "dvd") t = new TAVDvdProfile;
    if (kind == "dv") t = new TAVDvProfile;
    if (kind == "dv50") t = new TAVDv50Profile;
    profile.reset(t);
    // The norm is chosen before ApplyProfile, which carries the preset over to the converter.
    t->Target = k.target;
    EXPECT_EQ(t->Extension(), k.ext);

    TAVConverter c;
    c.InputFiles = {input.string()};
    const std::filesystem::path ours = dir / ("ours-" + name + k.ext);
    c.OutputFiles = {ours.string()};
    ASSERT_TRUE(profile->ApplyProfile(c));
    Result r = convert(c);
    // Checked ahead of completion so that a failed run prints its message first.
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.completed);
    const std::string want = stream_params(theirs);
    // Two failed probes could give the same text and compare equal, so the reference must first
    // show a video stream.
    EXPECT_NE(want.find("codec_type=video"), std::string::npos);
    EXPECT_EQ(stream_params(ours), want);
  }
}

}  // namespace
}  // namespace nelvo::media
