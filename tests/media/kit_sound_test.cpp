// The kit's TNelvoAudio through the real player, reached over the kit's
// seam that the AVPlayer unit installs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/resources.h"
#include "core/util.h"
#include "media/kit_sound.h"
#include "media/mme.h"
#include "facade_fixture.h"
#include "media/player.h"
#include "media_fixture.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "media/sounds.h"

namespace nelvo::media {
namespace {

using testing::pump_until;
using testing::read_bytes;
using testing::run_ffmpeg;

// A resource pack with one "audio" file, opened as the kit's pack.
class OneSoundPack {
 public:
  // Writes a pack with a single entry, opens it and makes it the global ResourcePack until the
  // destructor runs. Sounds are looked up in that global, so the object has to outlive each Play
  // that needs it.
  OneSoundPack(const std::filesystem::path& dir, const ByteString& name, const ByteString& bytes) {
    ByteString out = "KzR";
    // Numbers go out low byte first; u32 is two u16 calls, the low half before the high one.
    auto u16 = [&](std::uint32_t v) { out += static_cast<char>(v & 0xFF), out += static_cast<char>((v >> 8) & 0xFF); };
    auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
    u16(1);
    u32(1);
    u32(core::tutil::crc32_text("audio")), u16(1);
    u32(core::tutil::crc32_text("audio\\" + name));
    // Offset of the sound data: 3 + 2 + 4 bytes of header, 4 + 2 for the audio group and 4 + 4 + 4
    // for its one entry make 27, so the bytes start right after the tables.
    u32(9 + 6 + 12);
    u32(static_cast<std::uint32_t>(bytes.size()));
    out += bytes;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before Open reads it.
    std::ofstream(dir / "pack.bin", std::ios::binary) << out;
    m_pack.Open((dir / "pack.bin").string());
    m_previous = std::exchange(core::ResourcePack, &m_pack);
  }
  // The body runs before m_pack is destroyed, so the global does not point at a dead pack.
  ~OneSoundPack() { core::ResourcePack = m_previous; }

 private:
  core::TResources m_pack;
  core::TResources* m_previous = nullptr;
};

TEST(KitSound, PlaysAPackSoundThroughTheDiskDriver) {
  nelvo::testing::TempDir dir;
  nelvo::testing::ScopedEnv env;
  env.set("SDL_AUDIODRIVER", "disk");
  env.set("SDL_DISKAUDIOFILE", (dir.path() / "mix.raw").string());
  env.set("SDL_DISKAUDIODELAY", "1");
  core::ScopedManualClock clock;
  std::string mp3 = (dir.path() / "w.mp3").string();
  ASSERT_TRUE(run_ffmpeg("-f lavfi -i sine=frequency=880:duration=0.4 -ac 2 -c:a libmp3lame " + mp3));
  OneSoundPack pack(dir.path(), "warning.mp3", read_bytes(mp3));

  avplayer_unit_initialize();
  {
    tmme inert_facade(0, TMmeSettings{});
    g_mme = &inert_facade;
    TNelvoAudio updater(0);
    updater.Play(u"warning", false);
    EXPECT_EQ(updater.Player, nullptr) << "id 0 stays inert";
    // g_mme holds the address of a local, so it is cleared before the block ends.
    g_mme = nullptr;
  }
  {
    testing::FakeAudio devices;  // one audio output listed
    tmme facade(2, TMmeSettings{}, &devices);
    g_mme = &facade;
    TNelvoAudio audio(2);
    audio.Play(u"warning", false);
    ASSERT_NE(audio.Player, nullptr);
    auto* real = dynamic_cast<TKitSoundPlayer*>(audio.Player.get());
    ASSERT_NE(real, nullptr) << "the seam made the real player";
    EXPECT_TRUE(audio.Player->GetPlaying());
    EXPECT_TRUE(audio.Player->movie().empty()) << "not the stand-in";
    // Not looping: the end closes the sound.
    ASSERT_TRUE(pump_until(*clock, [&] { return !audio.Player->GetPlaying(); }));

    // A pack entry that is no sound fails quietly.
    audio.Play(u"question", false);
    // The pack has one entry, warning.mp3, and none for this name; Player must still exist but not
    // be playing.
    EXPECT_FALSE(audio.Player->GetPlaying());
    g_mme = nullptr;
  }
  auto out = read_bytes(dir.path() / "mix.raw");
  avplayer_unit_finalize();
  out = read_bytes(dir.path() / "mix.raw");
  std::size_t loud = 0;
  for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
    // The casts to uint8_t stop a low byte of 0x80 or more from sign-extending and setting the
    // whole upper half.
    auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(out[i]) | (static_cast<std::uint8_t>(out[i + 1]) << 8));
    if (std::abs(v) > 1000) ++loud;
  }
  EXPECT_GT(loud, 10000u) << "the sound was heard";
  EXPECT_EQ(KitSoundPlayerMaker, nullptr) << "the unit's end removes the seam";
}

}  // namespace
}  // namespace nelvo::media
