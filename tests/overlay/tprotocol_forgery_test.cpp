// A scripted router that writes the victim's uid as the sender of message
// 187: the real leaf hands the texts to the dispatcher, and no forged or
// replayed command of the identity's own computers takes effect.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "overlay/overlay_fixture.h"
#include "overlay/peer.h"
#include "overlay/scripted_router.h"
#include "support/sandbox.h"
#include "tprotocol_fixture.h"

namespace nelvo::overlay {
namespace {

using testing::RouterScript;
using testing::ScriptedRouter;

constexpr const char* kVictim = "1A2B3C4D";
constexpr const char* kHere = "00112233AABBCCDD";

platform::Ipv4 at(int last) { return platform::Ipv4::from(127, 0, 38, static_cast<std::uint8_t>(last)); }

class ForgedRouter : public testing::OverlayTest {
 protected:
  void SetUp() override {
    OverlayTest::SetUp();
    key = testing::new_identity_key();
    router = std::make_unique<ScriptedRouter>(at(2), RouterScript{});
    const auto now = static_cast<std::uint32_t>(core::clock().unix_ms() / 1000);
    profile.routers = {{router->address().text(), router->port(), 0, 0, 0, now - 100, now - 100, 0}};
    profile.key = *key;
    victim = std::make_unique<testing::Computer>(kVictim, kHere, key);
    victim->proto->local_fs = nullptr;
    victim->store.relay = [](const ByteString& to, const ByteString& text) {
      tpeer::send_message(nullptr, msg_text_to_uid, to + ";" + text);
    };
    victim->proto->on_desktop_resume = [this] { ++desktop_starts; };
    hub = std::make_unique<tkzar>();
    hub->set_text_handler([this](const ByteString& s, const ByteString& t) { victim->proto->dispatch(s, t); });
    ASSERT_TRUE(hub->start_network(false));
    hub->leaf()->set_bind_address(at(1));
    hub->leaf()->setup();
    ASSERT_TRUE(drive([&] { return hub->leaf()->logged_in_count() == 1; }));
  }
  void TearDown() override {
    hub->stop_network();
    hub.reset();
    OverlayTest::TearDown();
  }
  template <class Pred>
  bool drive(Pred pred) {
    for (int i = 0; i < 60; ++i) {
      clock->advance(334);
      hub->leaf()->turn();
      router->pump();
      if (pred()) return true;
    }
    return false;
  }
  // 187 with the victim's uid as the sender, then a few turns of the leaf.
  void deliver(const ByteString& text) {
    router->send(0, msg_text_delivery, ByteString(kVictim) + ";" + text);
    for (int i = 0; i < 4; ++i) {
      clock->advance(20);
      hub->leaf()->turn();
      router->pump();
    }
  }
  std::size_t relayed_texts() {
    std::size_t n = 0;
    for (auto& c : router->conns())
      for (auto& f : c.frames) n += f.id == msg_text_to_uid;
    return n;
  }

  std::shared_ptr<platform::Ed25519PrivateKey> key;
  std::unique_ptr<ScriptedRouter> router;
  std::unique_ptr<tkzar> hub;
  std::unique_ptr<testing::Computer> victim;
  int desktop_starts = 0;
};

TEST_F(ForgedRouter, ForgedAndReplayedOwnComputerCommandsTakeNoEffect) {
  nelvo::testing::TempDir dir;
  const auto file = dir.path() / "victim.txt";
  std::ofstream(file) << "keep";
  victim->proto->running_as_root = [] { return false; };
  const ByteString address = ByteString("\"kzar://") + kHere + file.string() + "\"";
  // The forger: another identity's key, a head naming the victim's uid.
  testing::Computer forger(kVictim, "FFFFFFFFFFFFFFFF", testing::new_identity_key());
  const ByteString h = forger.proto->own_session().AsText();
  const std::vector<ByteString> forged{
      "kzar|" + h + "|dl|" + address + "|0|0", "kzar|" + h + "|ul|" + address + "|0|4|LOST",
      "kzar|" + h + "|dd|" + "\"kzar://" + kHere + dir.path().string() + "\"", "desktop|" + h + "|init|viewer",
      "sync|table|record"};
  const auto before = relayed_texts();
  for (const auto& text : forged) {
    deliver(forger.proto->sign_command(text));
    deliver(text);
  }
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  EXPECT_EQ(relayed_texts(), before);
  EXPECT_EQ(desktop_starts, 0);
  EXPECT_TRUE(victim->store.calls.empty());
  EXPECT_EQ(victim->log.size(), forged.size() * 2);

  // The victim's own other computer: its "dl" is served once; the same
  // signed text again is a replay and is dropped.
  testing::Computer other(kVictim, "EEEEEEEEEEEEEEEE", key);
  const ByteString real = other.proto->sign_command("kzar|" + other.proto->own_session().AsText() + "|dl|" +
                                                    address + "|0|0");
  deliver(real);
  ASSERT_TRUE(drive([&] { return relayed_texts() == before + 1; }));
  deliver(real);
  drive([] { return false; });
  EXPECT_EQ(relayed_texts(), before + 1);
  EXPECT_EQ(victim->log.back(), "dropped a signed command: nonce seen before");
}

}  // namespace
}  // namespace nelvo::overlay
