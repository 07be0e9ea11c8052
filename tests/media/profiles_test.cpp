/*
 * Tests the profiles that fill a converter's options, the list that owns them and the ini text
 * that stores them. A profile is set up through its fields, then ApplyProfile writes it into a
 * TAVConverter or straight into a TAVConvertOptions, whose values are compared. Settings such as
 * the preset or GOP size land as name and value lines in OutputOptions, so the tests search for
 * them by name. Saved profiles share one Profile section, and the number given to SaveToFile is
 * appended to each key to keep them apart.
 */
#include "media/profiles.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>

#include "converter_fixture.h"
#include "media/converter.h"

namespace nelvo::media {
namespace {

using testing::run_capture;

// Returns the value of the first line with this name, passing over lines that SplitOptionLine
// cannot split. The marker for a missing name differs from an empty value, so a failed comparison
// shows which of the two happened.
std::string advanced(const TAVConvertOptions& o, const std::string& name) {
  for (const auto& line : o.OutputOptions)
    if (auto pair = SplitOptionLine(line); pair && pair->first == name) return pair->second;
  return "<unset>";
}

TEST(Profiles, VcdFilmGivesNtscSizeGop18AndFilmRate) {
  TAVConverter c;
  TAVVcdProfile vcd;
  vcd.Target = TAVTarget::film;
  EXPECT_TRUE(vcd.ApplyProfile(c));
  // Bound once and read again after the second ApplyProfile, so the later checks hold only if
  // ConvertOptions returns the converter's own object and not a copy.
  const auto& o = c.ConvertOptions();
  EXPECT_EQ(o.VideoOptions().FrameWidth, 352);
  EXPECT_EQ(o.VideoOptions().FrameHeight, 240);
  EXPECT_EQ(o.VideoOptions().FrameRate.num, 24000);
  EXPECT_EQ(o.VideoOptions().FrameRate.den, 1001);
  EXPECT_EQ(advanced(o, "g"), "18");
  EXPECT_EQ(advanced(o, "muxrate"), "1411200");
  EXPECT_EQ(o.OutputFormat, "vcd");
  EXPECT_FLOAT_EQ(o.MuxerOptions().MuxPreload, 0.44f);
  // Applying again replaces the options in place.
  const std::size_t lines = o.OutputOptions.size();
  // Going from film to pal must change g from 18 to 15 in its existing line. Were the new line
  // appended, the count would grow and advanced would still find the old 18 first.
  vcd.Target = TAVTarget::pal;
  vcd.ApplyProfile(c);
  EXPECT_EQ(o.OutputOptions.size(), lines);
  EXPECT_EQ(advanced(o, "g"), "15");
  EXPECT_EQ(o.VideoOptions().FrameHeight, 288);
}

TEST(Profiles, CustomVideoSavedAsThreeReadsBackWholeAndCrudiniFindsTheKeys) {
  // The process id in the name keeps test runs that overlap out of each other's files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("nelvo_profiles_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "profiles.ini";
  // Another profile already in the file stays.
  TAVCustomAudioProfile other;
  other.Description = "voice";
  ASSERT_TRUE(other.SaveToFile(file, 1));

  // The numbers are written with "." whatever the locale.
  const char* old_locale = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because the next setlocale call may overwrite the string that old_locale points to.
  const std::string saved_locale = old_locale != nullptr ? old_locale : "C";
  // This locale has a decimal comma, so a writer that follows it would store 96.5 as 96,5. If the
  // locale is not installed, setlocale changes nothing and the file is written under the current
  // one.
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");

  TAVCustomVideoProfile p;
  p.Description = "Phone clip, small";
  p.Extension();
  p.SetExtension(".3gp");
  p.Category = "Mobile";
  p.SampleRate = 22050;
  p.AudioEncoder = TCustomAudioEncoder::MP3;
  p.AudioChannels = TCustomAudioChannels::stereo2;
  p.AudioBitrate = 96.5;
  p.Format = TCustomAVFormat::F_3GP;
  // The items hold a comma, a blank and quotes, the characters that could split or end an item in
  // a stored list; the same four items must come back.
  p.Options = {"qmin=2", "x264opts=a,b", "title=two words", "quote=\"q\""};
  p.FrameWidth = 352;
  p.FrameHeight = 288;
  p.VideoEncoder = TCustomVideoEncoder::MPEG4;
  p.FrameRate = TCustomFrameRate::r2997;
  p.VideoBitrate = 512;
  ASSERT_TRUE(p.SaveToFile(file, 3));
  // Put back before any check that can end the test early, and before the file is read.
  std::setlocale(LC_NUMERIC, saved_locale.c_str());

  TAVCustomVideoProfile q;
  ASSERT_TRUE(q.LoadFromFile(file, 3));
  EXPECT_EQ(q.Description, p.Description);
  EXPECT_EQ(q.Extension(), ".3gp");
  EXPECT_EQ(q.Category, "Mobile");
  EXPECT_EQ(q.SampleRate, 22050);
  EXPECT_EQ(q.AudioEncoder, TCustomAudioEncoder::MP3);
  EXPECT_EQ(q.AudioChannels, TCustomAudioChannels::stereo2);
  EXPECT_DOUBLE_EQ(q.AudioBitrate, 96.5);
  EXPECT_EQ(q.Format, TCustomAVFormat::F_3GP);
  EXPECT_EQ(q.Options, p.Options);
  EXPECT_EQ(q.FrameWidth, 352);
  EXPECT_EQ(q.FrameHeight, 288);
  EXPECT_EQ(q.VideoEncoder, TCustomVideoEncoder::MPEG4);
  EXPECT_EQ(q.FrameRate, TCustomFrameRate::r2997);
  EXPECT_EQ(q.VideoBitrate, 512);

  // Reads one key with an outside tool, so the file is checked by something other than the code
  // that wrote it. Error output is merged in, which makes a missing key show up in the failed
  // comparison.
  const auto crudini = [&](const std::string& key) {
    std::string out = run_capture("crudini --get '" + file.string() + "' Profile " + key + " 2>&1");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  };
  EXPECT_EQ(crudini("FrameWidth3"), "352");
  EXPECT_EQ(crudini("IsVideo3"), "1");
  EXPECT_EQ(crudini("AudioBitrate3"), "96.5");
  // Number 1 was saved by an audio profile and number 3 by a video one; the IsVideo key tells them
  // apart.
  EXPECT_EQ(crudini("IsVideo1"), "0");
  EXPECT_EQ(crudini("Description1"), "voice");

  // A missing key keeps the current value; a missing file keeps everything.
  TAVCustomVideoProfile r;
  r.FrameWidth = 77;
  // Entry 1 comes from an audio profile and has no frame width, so the 77 set beforehand survives
  // while Description is replaced.
  ASSERT_TRUE(r.LoadFromFile(file, 1));
  EXPECT_EQ(r.FrameWidth, 77);
  EXPECT_EQ(r.Description, "voice");
  // A file that does not exist still counts as success, so the return value does not tell whether
  // anything was read.
  ASSERT_TRUE(r.LoadFromFile(dir / "none.ini", 1));
  EXPECT_EQ(r.Description, "voice");
  std::filesystem::remove_all(dir);
}

TEST(Profiles, ClearKeepsOnlyThePresetsAndTheListOwnsItsProfiles) {
  TAVProfileList list;
  auto* dvd = new TAVDvdProfile;
  auto* audio = new TAVCustomAudioProfile;
  auto* video = new TAVCustomVideoProfile;
  list.AddProfile(audio);
  list.AddProfile(dvd);
  list.AddProfile(video);
  EXPECT_EQ(dvd->Index(), 1);
  // Positions are clamped to the list. The order audio, dvd, video becomes video, audio, dvd when
  // -5 is taken as 0; 99 is then taken as 2, the last place.
  video->SetIndex(-5);
  EXPECT_EQ(video->Index(), 0);
  dvd->SetIndex(99);
  EXPECT_EQ(dvd->Index(), 2);
  list.Clear();
  ASSERT_EQ(list.ProfileCount(), 1);
  EXPECT_EQ(list.GetProfile(0), dvd);

  // A profile freed elsewhere leaves its list; moving between lists.
  auto* vcd = new TAVVcdProfile;
  // Joining a list takes the profile out of the one it was in, so the counts go from 2 and 0 to 1
  // and 1 on the move to other.
  vcd->SetProfileList(&list);
  EXPECT_EQ(list.ProfileCount(), 2);
  TAVProfileList other;
  vcd->SetProfileList(&other);
  EXPECT_EQ(list.ProfileCount(), 1);
  EXPECT_EQ(other.ProfileCount(), 1);
  EXPECT_TRUE(vcd->HasParent());
  // The profile has to take itself out of its list here, or other would keep a dangling pointer
  // and touch it on its own destruction.
  delete vcd;
  EXPECT_EQ(other.ProfileCount(), 0);
  EXPECT_THROW(list.GetProfile(5), std::out_of_range);

  TAVDvdProfile ntsc;
  ntsc.Target = TAVTarget::ntsc;
  // Copies the values into the slot and leaves the argument alone: ntsc lives on the stack, so the
  // list must not adopt it, and its index stays -1, that of a profile in no list.
  list.SetProfile(0, ntsc);
  EXPECT_EQ(dynamic_cast<TAVDvdProfile*>(list.GetProfile(0))->Target, TAVTarget::ntsc);
  EXPECT_EQ(ntsc.Index(), -1);
}

TEST(Profiles, FrameSizeTakesTheFirstMatchingRow) {
  TAVCustomVideoProfile p;
  // Width and height must both match a row exactly; 721x480 and 0x0 match none and come back as
  // fsOriginal.
  const struct {
    int w, h;
    TAVFrameSize size;
  } cases[] = {{852, 480, TAVFrameSize::fsWvga}, {320, 200, TAVFrameSize::fsCga},
               {1440, 1080, TAVFrameSize::fsMceHd}, {721, 480, TAVFrameSize::fsOriginal},
               {0, 0, TAVFrameSize::fsOriginal}};
  for (const auto& c : cases) {
    p.FrameWidth = c.w;
    p.FrameHeight = c.h;
    EXPECT_EQ(p.FrameSize(), c.size) << c.w << "x" << c.h;
  }
  p.FrameRate = TCustomFrameRate::r1499;
  EXPECT_DOUBLE_EQ(p.VideoFrameRate(), 14.99);
  // The rate 0 stands for no rate chosen, not for zero frames a second.
  p.FrameRate = TCustomFrameRate::rOriginal;
  EXPECT_DOUBLE_EQ(p.VideoFrameRate(), 0);
  p.VideoEncoder = TCustomVideoEncoder::HEVC;
  EXPECT_EQ(p.VideoEncoderName(), "HEVC");
  p.AudioEncoder = TCustomAudioEncoder::VORBIS;
  EXPECT_EQ(p.AudioEncoderName(), "VORBIS");
}

TEST(Profiles, StreamCopyChangesOnlyTheDisableFlags) {
  TAVConvertOptions o;
  // Set before the profile is applied, since it is the options and not the profile that ask for
  // the copy. Every profile value below differs from what the options hold, so a field that was
  // overwritten would show.
  o.AudioOptions().AudioStreamCopy = true;
  o.AudioOptions().AudioCodecName = "keep";
  o.OutputFormat = "keep";
  TAVCustomAudioProfile p;
  p.AudioEncoder = TCustomAudioEncoder::MP3;
  p.Format = TCustomAVFormat::F_MP4;
  p.SampleRate = 8000;
  p.Options = {"b=1"};
  EXPECT_TRUE(p.ApplyProfile(o));
  EXPECT_TRUE(o.VideoOptions().VideoDisable);
  EXPECT_TRUE(o.SubtitleOptions().SubtitleDisable);
  EXPECT_EQ(o.AudioOptions().AudioCodecName, "keep");
  EXPECT_EQ(o.OutputFormat, "keep");
  EXPECT_EQ(o.AudioOptions().AudioSampleRate, 0);
  EXPECT_TRUE(o.OutputOptions.empty());
}

TEST(Profiles, H264SetsPresetMbdLevelAndThePassWins) {
  TAVConvertOptions o;
  TAVCustomVideoProfile p;
  p.VideoEncoder = TCustomVideoEncoder::H264;
  p.Pass = 2;
  p.FrameAspectRatio = TAVAspectRatio::AR4_3;
  p.AudioEncoder = TCustomAudioEncoder::AAC;
  // Profile bitrates are in thousands and may have a fraction: 127.6 must give 127600, not 127000
  // or 128000 from rounding too early.
  p.AudioBitrate = 127.6;
  p.VideoBitrate = 800;
  EXPECT_TRUE(p.ApplyProfile(o));
  EXPECT_EQ(o.VideoOptions().VideoCodecName, "libx264");
  EXPECT_EQ(o.AudioOptions().AudioCodecName, "aac");
  EXPECT_EQ(o.AudioOptions().Bitrate, 127600);
  EXPECT_EQ(o.VideoOptions().Bitrate, 800000);
  EXPECT_EQ(advanced(o, "preset"), "faster");
  EXPECT_EQ(advanced(o, "mbd"), "rd");
  EXPECT_EQ(advanced(o, "level"), "41");
  EXPECT_EQ(o.VideoOptions().Pass(), 2);
  EXPECT_FALSE(o.VideoOptions().VideoDisable);
  EXPECT_FLOAT_EQ(o.VideoOptions().FrameAspectRatio, 1.3333334f);
  EXPECT_EQ(o.VideoOptions().FrameRate.num, 0);  // rOriginal leaves it

  TAVX264Profile x;
  // The profile's own preset field takes the place of the "faster" seen above.
  x.preset = TPreset::veryslow;
  TAVConvertOptions o2;
  x.ApplyProfile(o2);
  EXPECT_EQ(advanced(o2, "preset"), "veryslow");

  // One-thread encoders.
  p.VideoEncoder = TCustomVideoEncoder::VP8;
  // Starts at 4 so that the 1 below can only come from the profile.
  o2.ThreadCount = 4;
  p.ApplyProfile(o2);
  EXPECT_EQ(o2.ThreadCount, 1);
  EXPECT_EQ(o2.VideoOptions().VideoCodecName, "libvpx");
}

TEST(Profiles, ValuesOutsideTheEnumerationsRaiseAClearError) {
  const std::string ini_text =
      "[Profile]\nAudioEncoder0=9\nFormat1=18\nVideoEncoder2=-1\nAudioEncoder3=2\nFormat3=0\nVideoEncoder3=11\n";
  auto ini = TIniFile::Parse(ini_text);
  ASSERT_TRUE(ini);
  // Each case has one bad value. Number 3 has a valid audio encoder and format, so the check gets
  // as far as its video encoder.
  const struct {
    int n;
    const char* text;
  } cases[] = {{0, "Invalid audio encoder value 9"}, {1, "Invalid format value 18"},
               {2, "Invalid video encoder value -1"}, {3, "Invalid video encoder value 11"}};
  for (const auto& c : cases) {
    TAVCustomVideoProfile p;
    // Loading accepts numbers outside the enumerations and keeps them; it stands outside the try
    // block because the error belongs to ApplyProfile.
    p.LoadFromFile(*ini, c.n);
    TAVConvertOptions o;
    try {
      p.ApplyProfile(o);
      ADD_FAILURE() << c.n;
    } catch (const EAVProfileError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    EXPECT_TRUE(o.SubtitleOptions().SubtitleDisable);  // what was set before stays
  }
}

TEST(ProfileIni, ParserLimitsAndSyntax) {
  auto ini = TIniFile::Parse(
      "; comment\r\n[profile]\r\n  Key1 = a value \r\nkey1=second\n# c\nnoequals\n[Other]\nKey1=x\n"
      "Num=0x10\nBad=12abc\nF=1,5\nHuge=99999999999999999999\n");
  ASSERT_TRUE(ini);
  // Section and key names match without regard to case, blanks around a key and its value are cut
  // off, and the line without an equals sign is skipped rather than failing the parse.
  EXPECT_EQ(ini->ReadString("Profile", "KEY1", "d"), "a value");  // the first of repeated keys
  EXPECT_EQ(ini->ReadString("Other", "Key1", "d"), "x");
  EXPECT_EQ(ini->ReadString("Other", "Missing", "d"), "d");
  EXPECT_EQ(ini->ReadInteger("Other", "Num", 0), 16);
  // A number must be valid to its last character and fit the type; 12abc and the 20-digit value
  // both give the default 7 rather than 12 or a clamped number.
  EXPECT_EQ(ini->ReadInteger("Other", "Bad", 7), 7);
  EXPECT_EQ(ini->ReadInteger("Other", "Huge", 7), 7);
  // A decimal comma is read like a point.
  EXPECT_DOUBLE_EQ(ini->ReadFloat("Other", "F", 0), 1.5);

  EXPECT_FALSE(TIniFile::Parse(std::string(kMaxIniBytes + 1, 'a')));
  EXPECT_FALSE(TIniFile::Parse("[a]\nk=" + std::string(kMaxIniLine, 'v')));
  std::string many = "[a]\n";
  // The loop's <= makes one entry more than the limit. The key is the same each time, so repeats
  // count towards the limit even though only the first can be read.
  for (std::size_t i = 0; i <= kMaxIniEntries; ++i) many += "k=v\n";
  auto refused = TIniFile::Parse(many);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("too many"), std::string::npos);

  // A line break in a value cannot break the file.
  TIniFile w;
  w.WriteString("Profile", "Description0", "two\nlines");
  auto back = TIniFile::Parse(w.Text());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ReadString("Profile", "Description0", ""), "two lines");
  // A lone carriage return inside a read value reads as the blank the writer
  // makes of it: what was read writes and reads back the same.
  auto cr = TIniFile::Parse("[Profile]\nDescription0=two\rparts\n");
  ASSERT_TRUE(cr);
  EXPECT_EQ(cr->ReadString("Profile", "Description0", ""), "two parts");
  TIniFile again;
  again.WriteString("Profile", "Description0", cr->ReadString("Profile", "Description0", ""));
  EXPECT_EQ(TIniFile::Parse(again.Text())->ReadString("Profile", "Description0", ""), "two parts");

  const std::vector<std::string> items = {"a=1", "", "b c", "q\"x", "d,e"};
  // An empty item, a blank, a quote and a comma must all survive the round trip.
  EXPECT_EQ(FromCommaText(ToCommaText(items)), items);
  // Outside quotes a blank separates items just as a comma does, which is why an item like "b c"
  // needs quoting.
  EXPECT_EQ(FromCommaText("a b,c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(FromCommaText("a,"), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(FromCommaText("x,y,z", 2).size(), 2u);
}

}  // namespace
}  // namespace nelvo::media
