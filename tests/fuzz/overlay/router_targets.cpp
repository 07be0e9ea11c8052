/*
 * Runs outside bytes through the router's readers and its dispatcher, and aborts when an accepted
 * value breaks a size or round-trip rule. A refusal by a reader is a normal outcome and simply
 * ends the body. The bodies share no data with each other. Only the dispatcher body keeps state:
 * its router is built on first use and serves later inputs of the same process, while the leaf is
 * new for each call.
 */
#include "router_targets.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "overlay/link.h"
#include "overlay/router.h"
#include "overlay/router_push.h"
#include "overlay/router_wire.h"
#include "platform/signature.h"

namespace nelvo::overlay::fuzz {

namespace {

// A broken promise of a parser is a crash, so the fuzzer reports it.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

void router_opener(std::string_view data) {
  const FirstBytes f = read_first_bytes(data);
  if (f.kind == FirstBytes::frame) {
    // A first read taken as a frame must be exactly one whole frame: the payload plus its 3 header
    // bytes, with nothing left over.
    check(f.payload.size() + 3 == data.size());
    (void)read_leaf_opener(f.payload);
  }
  if (f.kind == FirstBytes::seed) {
    check(data.size() >= kSeedMin && data.size() <= kSeedMax);
    // Both keys are derived from the untouched input, not from the scrambled copy. After
    // scrambling and unscrambling, the text must equal the input again and the two keys must
    // agree.
    std::uint16_t key = seed_key(data);
    ByteString bytes(data);
    rolling_scramble(bytes, key);
    std::uint16_t back = seed_key(data);
    rolling_unscramble(bytes, back);
    check(bytes == data && back == key);
  }
}

void router_login(std::string_view data) {
  const auto l = read_router_login(data);
  if (!l) return;
  check(data.size() >= 32 && data.size() <= 250);
  check(l->nick.size() + l->contact_text.size() <= data.size());
  const ContactText c = read_contact_text(l->contact_text);
  std::size_t total = c.machine_id.size();
  for (const auto& e : c.contacts) {
    check(!e.empty());
    total += e.size();
  }
  // The machine id and the contacts are pieces of the same text, so together they can't be longer
  // than it.
  check(total <= l->contact_text.size());
}

void router_dispatch(std::string_view data) {
  if (data.size() < 2) return;
  // The process id in the name gives fuzzers running side by side separate stores.
  static const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("nelvo-fuzz-router-" + std::to_string(::getpid()));
  static std::unique_ptr<trouter> router = [] {
    RouterSettings s;
    s.store_folder = folder;
    s.limits = {4096, 8192, 16384};
    auto r = std::make_unique<trouter>(s);
    check(r->open_store());
    return r;
  }();
  tlocal leaf;
  leaf.plain = true;
  // Bits 0 and 1 are independent, so a leaf can be logged in without a uid, or have one without
  // being logged in; a second byte of 3 sets both.
  leaf.logged_in = data[1] & 1;
  if (data[1] & 2) {
    leaf.uid = "1A2B3C4D";
    leaf.nick = leaf.uid;
  }
  router->dispatch(leaf, static_cast<std::uint8_t>(data[0]), ByteString(data.substr(2)));
  for (const auto& frame : leaf.queue) check(frame.size() >= 3 && frame.size() <= kMaxFramePayload + 3);
  // The router outlives this local leaf, so it must drop the leaf before the function returns.
  router->forget_leaf(leaf);
}

void router_udp(std::string_view data) {
  const UdpDatagram d = read_udp_datagram(data);
  if (d.kind == UdpDatagram::relay) check(data.size() >= kRelayMin && data.size() <= kRelayMax);
  if (d.kind == UdpDatagram::keepalive) check(data.size() >= 3);
  if (data.size() > kUdpMax) check(d.kind == UdpDatagram::ignore);
}

void router_push(std::string_view data) {
  if (data.empty()) return;
  const auto id = static_cast<std::uint8_t>(data[0]);
  const std::string_view payload = data.substr(1);
  if (id == 5) {
    const auto t = read_tunnel_request(payload);
    if (!t) return;
    // The bounds count the whole frame, header included: 16 to 60 bytes on the wire is a payload
    // of 13 to 57.
    check(payload.size() + 3 >= 16 && payload.size() + 3 <= 60);
    // Nick, its NUL and the text (whose NUL may be missing) follow 12 bytes.
    check(t->value.size() == 2 && t->nick.size() + t->text.size() + 13 <= payload.size());
    return;
  }
  const auto r = read_push_relay(id, payload, 0x0100007F, 4000);
  if (!r) return;
  check(payload.size() + 3 <= 100);
  check(r->message == 8 ? r->leaf_payload.size() == 31 : r->leaf_payload.size() == 22);
  check(push_relay_answer(r->message, 7).size() == 4);
}

void uid_proof(std::string_view data) {
  const auto p = read_uid_proof(data);
  if (!p) return;
  check(is_valid_pin(p->uid) && p->public_key.size() == 32 && p->signature.size() == 64);
  // An accepted proof, written out as text, must be readable again.
  check(read_uid_proof(uid_proof_text(*p)).has_value());
  // Raw bytes may be refused as a key. The outcome of the verification is ignored, since arbitrary
  // input need not carry a matching signature; the call just has to return.
  if (auto key = platform::Ed25519PublicKey::from_raw(p->public_key))
    (void)key->verify(uid_proof_data(ByteString(16, 'T'), 0x0100007F, 5010, p->uid), p->signature);
}

}  // namespace nelvo::overlay::fuzz
