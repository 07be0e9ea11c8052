// What the overlay tests share: a profile seam with values the test sets,
// the guard that keeps every socket on loopback, and a driven clock.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "overlay/kzar.h"
#include "platform/signature.h"
#include "platform/socket.h"

namespace nelvo::overlay::testing {

struct FakeProfile {
  bool signed_in = true;
  // The profile's databases are open (a registration signs in before).
  bool open = true;
  std::map<std::string, std::int64_t, std::less<>> location{{"limit_upload", 25}, {"max_upload_per_ip", 10},
                                                            {"more_resource_use_on_idle", 1},
                                                            {"max_download_allowed", 100}};
  std::map<std::string, std::int64_t, std::less<>> config;
  std::map<std::string, int, std::less<>> reads;
  // The download and upload threads read settings too; the counts and the
  // maps are guarded so those reads do not race the test's main thread.
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  ByteString uid = "1A2B3C4D";
  std::vector<IdentityEntry> identities;
  ByteString machine_id = "00112233AABBCCDD";
  std::vector<SeedLine> routers;
  std::map<int, SeedLine> saved;
  ByteString seeds;
  double cpu_mhz = 2400;
  std::uint64_t available = 512ull << 20;
  bool port_mapped = false;
  // The identity key; without one the leaf proves nothing.
  std::optional<platform::Ed25519PrivateKey> key;

  HubProfile hub() {
    HubProfile p;
    p.signed_in = [this] { return signed_in; };
    p.profile_open = [this] { return signed_in && open; };
    p.location_integer = [this](std::string_view f) -> std::int64_t {
      std::lock_guard l(*lock);
      ++reads[std::string(f)];
      auto it = location.find(f);
      return it == location.end() ? 0 : it->second;
    };
    p.config_integer = [this](std::string_view k) -> std::int64_t {
      std::lock_guard l(*lock);
      ++reads[std::string(k)];
      auto it = config.find(k);
      return it == config.end() ? 0 : it->second;
    };
    p.uid = [this] { return signed_in ? uid : ByteString(); };
    p.identities = [this] { return identities; };
    p.machine_id = [this] { return machine_id; };
    p.node_store.router_count = [this] { return static_cast<int>(routers.size()); };
    p.node_store.router_at = [this](int r) { return routers.at(static_cast<std::size_t>(r)); };
    p.node_store.set_router_at = [this](int r, const SeedLine& s) { saved[r] = s; };
    p.port_mapped = [this] { return port_mapped; };
    p.set_port_mapped = [this](bool v) { port_mapped = v; };
    p.cpu_mhz = [this] { return cpu_mhz; };
    p.available_memory = [this] { return available; };
    p.seed_nodes = [this] { return seeds; };
    p.unix_now = [] { return static_cast<std::uint32_t>(core::clock().unix_ms() / 1000); };
    p.on_main = [](const std::function<void()>& fn) { fn(); };
    p.identity_sign = [this](const ByteString& data) -> std::optional<std::pair<ByteString, ByteString>> {
      if (!key) return std::nullopt;
      auto signature = key->sign(data);
      if (!signature) return std::nullopt;
      return std::pair{key->public_key().to_raw(), std::move(*signature)};
    };
    return p;
  }
};

// Installs the fake profile, a manual clock, loopback peers and the
// destination guard for one test.
class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tkzar::set_profile(profile.hub());
    set_loopback_peers(true);
    platform::set_destination_guard(true);
    m_refused = platform::refused_destinations();
    tterminate::set_exit_action([this] { ++watchdog_fired; });
  }
  void TearDown() override {
    EXPECT_EQ(platform::refused_destinations(), m_refused) << "a socket tried to leave loopback";
    tterminate::set_exit_action(nullptr);
    platform::set_destination_guard(false);
    set_loopback_peers(false);
    tkzar::set_profile(std::nullopt);
  }

  FakeProfile profile;
  core::ScopedManualClock clock;
  std::atomic<int> watchdog_fired{0};

 private:
  std::uint64_t m_refused = 0;
};

}  // namespace nelvo::overlay::testing
