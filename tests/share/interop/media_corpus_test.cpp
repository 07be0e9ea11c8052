// The media readers against files made at run time by Debian's own tools:
// ffmpeg (lavfi sources), lame, id3v2, mutagen (mid3v2 and its library),
// metaflac, vorbiscomment, ImageMagick and exiftool. Values are checked
// against what ffprobe and identify report, with the readers' own
// truncations (whole seconds, 16-bit fields).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "share/audio_readers.h"
#include "share/image_readers.h"
#include "share/metadata.h"
#include "support/sandbox.h"
#include "../share_fixture.h"

namespace nelvo::share::test {
namespace {

// The media files are made once for the whole suite because running the tools is slow. Tests treat
// them as read-only: one that changes tags or padding first copies the file under a new name, so
// the order of the tests does not matter.
class MediaCorpus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A raw static pointer, created before the first test of the suite and deleted after the last.
    // path() and the probes work only in between.
    dir = new testing::TempDir();
    const std::string d = dir->path().string();
    const std::string ff = "cd '" + d + "' && ffmpeg -hide_banner -loglevel error -y ";
    // The length of 5.5 seconds tells truncation from rounding up: a reader that cuts to whole
    // seconds gives 5, one that rounds up gives 6.
    const std::string sine = ff + "-f lavfi -i sine=frequency=440:duration=5.5 -ar 44100 ";
    const std::string video = ff + "-f lavfi -i testsrc=size=320x240:rate=25:duration=5.5 ";
    // Has to be made before the lame commands at the end, which read it.
    run(sine + "s.wav");
    run(sine + "-c:a libmp3lame -b:a 128k cbr.mp3");
    run(sine + "-c:a libmp3lame -q:a 4 vbr.mp3");
    run(sine + "-c:a aac -b:a 96k a.aac");
    run(sine + "-metadata TITLE=FlacTitle -metadata ARTIST=FlacArtist a.flac");
    run(sine + "-c:a libvorbis -metadata TITLE=OggTitle -metadata ARTIST=OggArtist o.ogg");
    run(sine + "-c:a wmav2 -metadata title=WmaTitle -metadata author=WmaArtist a.wma");
    run(video + "-c:v flv1 v.flv");
    run(video + "-c:v mpeg4 v.avi");
    run(video + "-c:v mpeg4 -movflags faststart v.mov");
    run(video + "-c:v mpeg4 vl.mov");  // the movie header after the media data
    // Without faststart the movie header follows the media data, and with it the header comes
    // first, so the two MP4 files cover both layouts.
    run(video + "-c:v libx264 v.mp4");
    run(video + "-c:v libx264 -movflags faststart vf.mp4");
    // ffmpeg writes an extensible format header above 48 kHz; Python's wave
    // module writes the plain 44-byte PCM header.
    run("/usr/bin/python3 -c \"import wave; w = wave.open('" + d +
        "/w96.wav', 'wb'); w.setnchannels(1); w.setsampwidth(2); w.setframerate(96000); "
        "w.writeframes(bytes(96000 * 2 * 3))\"");
    run(sine + "-c:a pcm_s24le w24.wav");
    run(sine + "-c:a pcm_f32le wf.wav");
    run(ff + "-f lavfi -i sine=frequency=440:duration=2 -ac 6 w6.wav");
    run(ff + "-f lavfi -i sine=frequency=440:duration=2 -ar 96000 w96x.wav");
    run("cd '" + d + "' && lame --quiet -b 128 s.wav lame_cbr.mp3 && lame --quiet -V 4 s.wav lame_vbr.mp3");
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  static std::string path(const std::string& name) { return (dir->path() / name).string(); }
  // Returns ffprobe's bare values as text. The csv output ends in a newline and sometimes a comma,
  // and both have to go before values are compared or converted.
  static std::string probe(const std::string& name, const std::string& entries) {
    std::string out = run("ffprobe -v error -show_entries " + entries + " -of csv=p=0 '" + path(name) + "'");
    while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
    return out;
  }
  // The cast drops the fraction, as the readers do, so 5.5 becomes 5.
  static std::uint32_t probe_seconds(const std::string& name) {
    return static_cast<std::uint32_t>(std::stod(probe(name, "format=duration")));
  }
  // stoul reads the leading digits and throws if there are none, so a value that ffprobe does not
  // know ends the test and is not taken for 0.
  static std::uint32_t probe_number(const std::string& name, const std::string& entry) {
    return static_cast<std::uint32_t>(std::stoul(probe(name, "stream=" + entry)));
  }

  static testing::TempDir* dir;
};
testing::TempDir* MediaCorpus::dir = nullptr;

// The file names steer the checks: those containing "vbr" must have a Xing header, and the others
// must report a flat 128 kbit/s.
TEST_F(MediaCorpus, MpegAudioAtConstantAndVariableRate) {
  for (const char* name : {"cbr.mp3", "vbr.mp3", "lame_cbr.mp3", "lame_vbr.mp3"}) {
    SCOPED_TRACE(name);
    TMPEGaudio mp3;
    ASSERT_TRUE(mp3.LoadFromFile(path(name)));
    EXPECT_TRUE(mp3.IsValid());
    EXPECT_EQ(mp3.SampleRate(), 44100);
    EXPECT_EQ(static_cast<std::uint32_t>(mp3.Duration()), probe_seconds(name));
    const std::string n(name);
    if (n.find("vbr") != std::string::npos) {
      EXPECT_EQ(mp3.vbr.id, "Xing");
      // The Xing rate is the stream's average: ffprobe's, within a kbit/s.
      EXPECT_NEAR(mp3.BitRate(), probe_number(name, "bit_rate") / 1000.0, 1.5);
    } else {
      EXPECT_FALSE(mp3.vbr.found);  // an "Info" header is no VBR header
      EXPECT_EQ(mp3.BitRate(), 128);
    }
  }
}

TEST_F(MediaCorpus, OtherAudioStreams) {
  TAACfile aac;
  ASSERT_TRUE(aac.LoadFromFile(path("a.aac")));
  EXPECT_TRUE(aac.IsValid());
  // ffmpeg writes a raw .aac file as ADTS, and 2 is the reader's value for that header.
  EXPECT_EQ(aac.header_type, 2);
  EXPECT_EQ(aac.sample_rate, 44100u);
  // Both rates are in bits per second. They are estimates from the stream, so a difference of 2%
  // is allowed.
  EXPECT_NEAR(aac.bit_rate, probe_number("a.aac", "bit_rate"), probe_number("a.aac", "bit_rate") * 0.02);
  EXPECT_EQ(static_cast<std::uint32_t>(aac.Duration()), probe_seconds("a.aac"));

  TFLACfile flac;
  ASSERT_TRUE(flac.LoadFromFile(path("a.flac")));
  EXPECT_TRUE(flac.IsValid());
  EXPECT_EQ(flac.sample_rate, 44100u);
  EXPECT_EQ(static_cast<std::uint32_t>(flac.Duration()), probe_seconds("a.flac"));
  EXPECT_EQ(flac.vorbis.title, "FlacTitle");
  EXPECT_EQ(flac.vorbis.artist, "FlacArtist");
  // 200 kB of padding added by metaflac leave the bit rate as it was.
  run("cd '" + dir->path().string() + "' && cp a.flac pad.flac && metaflac --add-padding=200000 pad.flac");
  TFLACfile padded;
  ASSERT_TRUE(padded.LoadFromFile(path("pad.flac")));
  // The file has to have grown, or the equal rates below would prove nothing. Counting the padding
  // as audio would add 200,000 * 8 / 5.5, about 291 kbit/s.
  EXPECT_GT(padded.file_size, flac.file_size + 200000);
  EXPECT_EQ(padded.BitRate(), flac.BitRate());

  TOggVorbis ogg;
  ASSERT_TRUE(ogg.LoadFromFile(path("o.ogg")));
  EXPECT_TRUE(ogg.IsValid());
  EXPECT_EQ(ogg.sample_rate, 44100);
  // The reader gives kbit/s and ffprobe bit/s, so the division cuts the probed value to whole
  // thousands.
  EXPECT_EQ(ogg.nominal_bit_rate, probe_number("o.ogg", "bit_rate") / 1000);
  EXPECT_EQ(static_cast<std::uint32_t>(ogg.Duration()), probe_seconds("o.ogg"));
  EXPECT_EQ(ogg.title, "OggTitle");
  EXPECT_EQ(ogg.artist, "OggArtist");

  TWMAfile wma;
  ASSERT_TRUE(wma.LoadFromFile(path("a.wma")));
  EXPECT_TRUE(wma.valid);
  EXPECT_EQ(wma.sample_rate, 44100u);
  EXPECT_EQ(wma.bit_rate, probe_number("a.wma", "bit_rate") / 1000);
  // The header's play time less the preroll, as ffprobe gives it; not the
  // file size over the maximum rate, which comes out longer.
  EXPECT_NEAR(wma.duration, std::stod(probe("a.wma", "format=duration")), 0.01);
  EXPECT_EQ(wma.title, "WmaTitle");
  EXPECT_EQ(wma.artist, "WmaArtist");

  // WAV in the layouts the tools write: Python's plain 44-byte header,
  // ffmpeg's with a LIST chunk before the data, extensible headers above
  // 48 kHz or 2 channels, 24-bit and float samples. Each against ffprobe.
  for (const char* name : {"w96.wav", "s.wav", "w24.wav", "wf.wav", "w6.wav", "w96x.wav"}) {
    // A new reader for each file, so no field can carry over from the previous layout.
    TWAVFile wav;
    ASSERT_TRUE(wav.LoadFromFile(path(name))) << name;
    EXPECT_TRUE(wav.valid) << name;
    EXPECT_EQ(wav.sample_rate, probe_number(name, "sample_rate")) << name;
    EXPECT_EQ(wav.channels, probe_number(name, "channels")) << name;
    EXPECT_EQ(wav.bits_per_sample, probe_number(name, "bits_per_sample")) << name;
    // The duration keeps its fraction here. For w96.wav, 576,000 data bytes at 96,000 * 2 bytes
    // per second give exactly 3 seconds.
    EXPECT_NEAR(wav.Duration(), std::stod(probe(name, "format=duration")), 0.001) << name;
  }
}

TEST_F(MediaCorpus, VideoContainers) {
  struct Case {
    const char* name;
    // One call shape for all the readers: a path goes in and a filled record comes out. The
    // lambdas below adapt the two kinds of reader to it.
    std::function<record_audioinfo(const std::string&)> read;
    const char* codec;
  };
  auto free_reader = [](void (*fn)(const std::string&, record_audioinfo&)) {
    // The function pointer is captured by value because the parameter is gone by the time the
    // returned lambda runs.
    return [fn](const std::string& p) {
      record_audioinfo i;
      fn(p, i);
      return i;
    };
  };
  // The MP4 parser is a class with its own fields, so they are copied into the common record. The
  // codec is not copied, which is why the MP4 cases expect an empty one.
  auto mp4 = [](const std::string& p) {
    TMP4Parser parser;
    parser.ParseFile(p);
    record_audioinfo i;
    i.value1 = parser.width;
    i.value2 = parser.height;
    i.value3 = parser.duration;
    return i;
  };
  const Case cases[] = {{"v.flv", free_reader(&read_flv_info), "H.263"},
                        {"v.avi", free_reader(&read_avi_info), "FMP4"},
                        {"v.mov", free_reader(&read_quicktime_info), ""},
                        {"vl.mov", free_reader(&read_quicktime_info), ""},
                        {"v.mp4", mp4, ""},
                        {"vf.mp4", mp4, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const record_audioinfo i = c.read(path(c.name));
    // For video the three values are width, height and whole seconds, here 320, 240 and 5.
    EXPECT_EQ(i.value1, probe_number(c.name, "width"));
    EXPECT_EQ(i.value2, probe_number(c.name, "height"));
    EXPECT_EQ(i.value3, probe_seconds(c.name));
    EXPECT_EQ(i.codec, c.codec);
  }
}


// ID3v2 frames written by mutagen in each text encoding, ID3 v2.3 and v2.4.
constexpr char kMutagenId3[] = R"(
import sys, shutil
from mutagen.id3 import ID3, TIT2, TPE1, TALB, TDRC, TCON, COMM
src, dst, ver, enc = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
shutil.copy(src, dst)
t = ID3()
t.add(TIT2(encoding=enc, text='Grüße'))
t.add(TPE1(encoding=enc, text='Ärtist'))
t.add(TALB(encoding=enc, text='Album'))
t.add(TDRC(encoding=enc, text='2011-05-02'))
t.add(TCON(encoding=enc, text='(13)Pop'))
t.add(COMM(encoding=enc, lang='eng', desc='', text='Nice'))
t.save(dst, v2_version=ver)
)";

// Starts from a copy of an untagged MP3, so the APE tag is the only one added to it.
constexpr char kMutagenApe[] = R"(
import sys, shutil
from mutagen.apev2 import APEv2
shutil.copy(sys.argv[1], sys.argv[2])
t = APEv2()
t['Title'] = 'ApeTitle'
t['Artist'] = 'ApeArtist'
t['Year'] = '2003'
t.save(sys.argv[2])
)";

// Each tool tags its own copy of a file and the readers must return the text that was given to it.
// MP3 tags are read through their own classes, while the FLAC and Ogg files go through
// extract_media_metadata, which also covers the choice of fields.
TEST_F(MediaCorpus, TagsWrittenByTheTaggingTools) {
  const std::string d = dir->path().string();
  run("cd '" + d + "' && cp lame_cbr.mp3 id3tool.mp3 && id3v2 -t 'Song Title' -a 'The Artist' -A 'An Album' -y 2011 -g 17 id3tool.mp3");
  TMPEGaudio tool;
  ASSERT_TRUE(tool.LoadFromFile(path("id3tool.mp3")));
  EXPECT_TRUE(tool.IsValid());
  EXPECT_EQ(tool.id3v2.title, "Song Title");
  EXPECT_EQ(tool.id3v2.artist, "The Artist");
  EXPECT_EQ(tool.id3v2.album, "An Album");
  EXPECT_EQ(tool.id3v2.year, "2011");
  // The id3v2 tool writes an ID3v1 tag too, so one command serves both readers. Genre 17 is stored
  // as a number in each and must come out as "Rock".
  EXPECT_TRUE(tool.id3v1.exists);
  EXPECT_EQ(tool.id3v1.title, "Song Title");
  EXPECT_EQ(tool.id3v1.GenreName(), "Rock");
  // id3v2 writes the genre as its number, "(17)".
  EXPECT_EQ(tool.id3v2.genre, "Rock");
  // exiftool's reading of the same tag confirms the expected name independently of the reader.
  EXPECT_EQ(run("exiftool -s3 -ID3v2_3:Genre '" + path("id3tool.mp3") + "'"), "Rock\n");

  struct Enc {
    // In ID3v2, encoding 0 is ISO-8859-1, 1 is UTF-16 with a byte order mark, 2 is big-endian
    // UTF-16 and 3 is UTF-8. The last two exist only from v2.4 on, so v2.3 is paired with 0 and 1
    // alone.
    int version, encoding;
    const char* title;
    const char* artist;
  };
  // Every encoding, ISO-8859-1 (0) included, reads as the same UTF-8 text.
  const Enc encodings[] = {{3, 0, "Grüße", "Ärtist"}, {3, 1, "Grüße", "Ärtist"}, {4, 0, "Grüße", "Ärtist"},
                           {4, 1, "Grüße", "Ärtist"}, {4, 2, "Grüße", "Ärtist"}, {4, 3, "Grüße", "Ärtist"}};
  for (const Enc& e : encodings) {
    SCOPED_TRACE(::testing::Message() << "v2." << e.version << " encoding " << e.encoding);
    const std::string name = "mut" + std::to_string(e.version) + std::to_string(e.encoding) + ".mp3";
    // The quoted heredoc marker stops the shell from expanding anything in the script, so its own
    // quotes reach Python unchanged.
    run("/usr/bin/python3 -c \"$(cat <<'PYEOF'\n" + std::string(kMutagenId3) + "\nPYEOF\n)\" '" + path("lame_cbr.mp3") +
        "' '" + path(name) + "' " + std::to_string(e.version) + " " + std::to_string(e.encoding));
    TMPEGaudio mp3;
    ASSERT_TRUE(mp3.LoadFromFile(path(name)));
    EXPECT_TRUE(mp3.IsValid());
    EXPECT_EQ(mp3.id3v2.version, e.version);
    EXPECT_EQ(mp3.id3v2.title, e.title);
    EXPECT_EQ(mp3.id3v2.artist, e.artist);
    EXPECT_EQ(mp3.id3v2.album, "Album");
    // The script wrote the full date 2011-05-02, of which only the year is kept.
    EXPECT_EQ(mp3.id3v2.year, "2011");
    // Written as "(13)Pop": the number in front is dropped and the text is used.
    EXPECT_EQ(mp3.id3v2.genre, "Pop");
    EXPECT_EQ(mp3.id3v2.comment, "Nice");
  }

  // mid3v2 itself: ID3v2.4 in UTF-8.
  run("cd '" + d + "' && cp lame_cbr.mp3 mid.mp3 && mid3v2 -t 'Café Title' -a 'Mid Artist' -y 2020 mid.mp3");
  TMPEGaudio mid;
  ASSERT_TRUE(mid.LoadFromFile(path("mid.mp3")));
  EXPECT_EQ(mid.id3v2.version, 4);
  EXPECT_EQ(mid.id3v2.title, "Café Title");
  EXPECT_EQ(mid.id3v2.artist, "Mid Artist");
  EXPECT_EQ(mid.id3v2.year, "2020");

  run("/usr/bin/python3 -c \"$(cat <<'PYEOF'\n" + std::string(kMutagenApe) + "\nPYEOF\n)\" '" + path("lame_cbr.mp3") +
      "' '" + path("ape.mp3") + "'");
  // The APE reader works on an open file and not on a path, so the file is opened here and has to
  // stay open during the read.
  MediaFile ape_file;
  ASSERT_TRUE(ape_file.open(path("ape.mp3")));
  TAPEtag ape;
  ASSERT_TRUE(ape.ReadFromStream(ape_file));
  EXPECT_TRUE(ape.exists);
  // APEv2 tags carry 2000 as their version number.
  EXPECT_EQ(ape.version, 2000u);
  EXPECT_EQ(ape.title, "ApeTitle");
  EXPECT_EQ(ape.artist, "ApeArtist");
  EXPECT_EQ(ape.year, "2003");

  // Sets the title twice, the second time under a lower-case name. MetaTitle must win as the first
  // one.
  run("cd '" + d + "' && cp a.flac meta.flac && metaflac --remove-all-tags --set-tag=TITLE=MetaTitle "
      "--set-tag=ARTIST=MetaArtist --set-tag=DATE=1999 --set-tag=title=lower meta.flac");
  // The readers and the result are reused for all three files below, so text left over from an
  // earlier file would show up in the later checks.
  MetadataReaders readers;
  MediaMetadata m;
  ASSERT_TRUE(extract_media_metadata(readers, path("meta.flac"), ".flac", overlay::MediaType::audio, m));
  EXPECT_EQ(m.title, "MetaTitle");
  EXPECT_EQ(m.artist, "MetaArtist");
  EXPECT_EQ(m.year, "1999");
  EXPECT_EQ(m.values[1], 44100u);
  EXPECT_EQ(m.values[2], probe_seconds("meta.flac"));

  // Field names in lower case are the same fields; the first of a repeated
  // field is kept.
  run("cd '" + d + "' && cp a.flac low.flac && metaflac --remove-all-tags --set-tag=artist=LowArtist "
      "--set-tag=title=LowTitle low.flac");
  ASSERT_TRUE(extract_media_metadata(readers, path("low.flac"), ".flac", overlay::MediaType::audio, m));
  EXPECT_EQ(m.artist, "LowArtist");
  EXPECT_EQ(m.title, "LowTitle");

  // With -w the old comments are replaced, so no ARTIST field remains and the artist has to come
  // from PERFORMER.
  run("cd '" + d + "' && cp o.ogg vc.ogg && vorbiscomment -w -t TITLE=VcTitle -t PERFORMER=VcPerformer vc.ogg");
  ASSERT_TRUE(extract_media_metadata(readers, path("vc.ogg"), ".ogg", overlay::MediaType::audio, m));
  EXPECT_EQ(m.title, "VcTitle");
  EXPECT_EQ(m.artist, "VcPerformer");
  EXPECT_EQ(m.values[2], probe_seconds("vc.ogg"));
}

TEST_F(MediaCorpus, ImagesMadeByImageMagick) {
  const std::string d = dir->path().string();
  // Every image made with this prefix is 40 by 30 pixels. The unequal sides expose a reader that
  // swaps them.
  const std::string cv = "cd '" + d + "' && convert -size 40x30 gradient:red-blue ";
  for (const char* out : {"a.png", "a.gif", "a.bmp", "a.pcx", "a.tiff", "a.jpg"}) run(cv + out);
  // Plane interlacing makes a progressive JPEG, whose frame header has a different marker from
  // that of a baseline file.
  run(cv + "-interlace Plane p.jpg");
  run("cd '" + d + "' && convert -size 800x600 gradient:red-blue a.psd");
  // ImageMagick's policy refuses 70000 pixels across; ffmpeg makes it.
  run("cd '" + d + "' && ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=red:size=70000x10 -frames:v 1 wide.png");
  for (const char* name : {"a.png", "a.gif", "a.bmp", "a.pcx", "a.tiff", "a.jpg", "p.jpg"}) {
    SCOPED_TRACE(name);
    TDCImageInfo info;
    read_image_info(info, path(name));
    EXPECT_NE(info.kind, ImageKind::none);
    // Compared as text such as "40x30", the form that identify is asked to print.
    EXPECT_EQ(std::to_string(info.width) + "x" + std::to_string(info.height),
              run("identify -format '%wx%h' '" + path(name) + "'"));
    EXPECT_GT(info.depth, 0u);
  }
  TDCImageInfo tiff;
  read_image_info(tiff, path("a.tiff"));
  EXPECT_EQ(std::to_string(tiff.depth), run("identify -format '%z' '" + path("a.tiff") + "'"));
  TDCImageInfo jpeg;
  read_image_info(jpeg, path("p.jpg"));
  // Three colour channels of 8 bits each.
  EXPECT_EQ(jpeg.depth, 24u);

  TDCImageInfo wide;
  read_image_info(wide, path("wide.png"));
  // Confirms that the file really is 70,000 pixels wide, so the smaller number below comes from
  // the reader.
  EXPECT_EQ(probe_number("wide.png", "width"), 70000u);
  // The width is kept in 16 bits: 70,000 - 65,536 = 4,464. The height of 10 fits and is unchanged.
  EXPECT_EQ(wide.width, 4464u);
  EXPECT_EQ(wide.height, 10u);

  record_audioinfo psd;
  read_psd_info(path("a.psd"), psd);
  // A PSD header stores the height before the width and the values keep that order, so an image of
  // 800 by 600 gives 600 first. This is the reverse of the video readers.
  EXPECT_EQ(psd.value1, 600u);
  EXPECT_EQ(psd.value2, 800u);
  EXPECT_GT(psd.value3, 0u);

  // ObjectName and Headline both supply the title, so both are set to pin down which one remains.
  run("cd '" + d + "' && cp a.jpg iptc.jpg && exiftool -q -overwrite_original -IPTC:ObjectName=ObjName "
      "-IPTC:Headline=HeadLine -IPTC:Credit=CreditName -IPTC:Source=SourceName -IPTC:Caption-Abstract=Caption "
      "-IPTC:Category=Cat iptc.jpg");
  const IptcTexts iptc = read_iptc_tags(path("iptc.jpg"));
  EXPECT_EQ(iptc.title, "HeadLine");  // dataset 105 follows dataset 5
  EXPECT_EQ(iptc.artist, "CreditName");
  EXPECT_EQ(iptc.album, "SourceName");
  EXPECT_EQ(iptc.comments, "Caption");
  EXPECT_EQ(iptc.category, "Cat");
}

}  // namespace
}  // namespace nelvo::share::test
