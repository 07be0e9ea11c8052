// The proof and scrambler constants of the peer-to-peer network: every
// program that talks to another holds the same values, so they are fixed
// once, by tools/gen_constants with its fixed seed, into
// peer_constants_generated.cpp. Nothing here is a secret: the values only
// keep wire texts from casual reading and make peers prove they run the
// network's own code.
//
// The values in use are the generated ones unless a setting replaces them
// (set_peer_constants): a deployment that runs a network of its own can
// change every value without a rebuild. Readers take the set in use with
// peer_constants(); a replaced set stays alive until the process ends, so a
// reference taken before a replacement never dangles.
//
// The mixing chain (mix_chain.h) is generated code and is not replaceable.
#pragma once

#include <array>
#include <cstdint>

namespace nelvo::crypto {

// The six scrambler pairs A to F.
enum class ScramblerPair : int { a = 0, b, c, d, e, f };

struct PeerConstants {
  // Key step of each pair: k = ((k + c) * multiplier + addend) mod 2^16.
  std::array<std::uint16_t, 6> pair_multiplier;
  std::array<std::uint16_t, 6> pair_addend;

  // The link table is also the peer table of the login challenge answer.
  std::array<std::uint16_t, 256> link_table;
  std::array<std::uint16_t, 256> first_salt_table;
  std::array<std::uint16_t, 256> second_salt_table;
  std::uint16_t salted_key_repeat;
  std::uint16_t salt_multiple;

  // Layered scramble of download requests.
  std::uint16_t layered_head_key;
  std::uint16_t layered_outer_key;

  // Fixed keys of the callers, one per use.
  std::uint16_t router_answer_key_1;  // pair B, a router's first answer variant
  std::uint16_t router_answer_key_2;  // pair B, the second variant (entered at step 7)
  std::uint16_t btrnt_header_key;     // pair C, the downloader's "x-btrnt" header values
  std::uint16_t client_state_key;     // pair D, the client-state block of download requests
  std::uint16_t transfer_inner_key;   // pair E, inner layer of binary transfer messages
  std::uint16_t transfer_outer_key;   // pair F, outer layer of binary transfer messages

  // The scrambled request field of download requests.
  std::uint16_t request_field_key_a;   // first pass, pair A
  std::uint16_t request_field_key_b;   // second pass, pair B
  std::uint16_t request_field_addend;  // added to the check value

  // The login challenge answer: a SHA-1-shaped hash with its own constants.
  std::array<std::uint32_t, 5> challenge_initial_words;
  std::array<std::uint32_t, 4> challenge_round_constants;
  std::uint8_t challenge_first_byte_addend;
  std::array<std::uint8_t, 256> mask_table_1;  // each a permutation of 0..255
  std::array<std::uint8_t, 256> mask_table_2;
  std::array<std::uint8_t, 256> mask_table_3;
  std::array<std::uint8_t, 256> offset_table;

  // Pair A keys of the share list and edited-details files: one for each
  // record's head, one for its tail (the files of one key pair can only be
  // read with it).
  std::uint16_t share_head_key;
  std::uint16_t share_tail_key;

  // Pair B key of the identity proof that routers give each other.
  std::uint16_t router_link_proof_key;
};

// The generated defaults (peer_constants_generated.cpp).
extern const PeerConstants kGeneratedPeerConstants;

// The set in use.
const PeerConstants& peer_constants();

// Replaces the set in use (a setting that names a network of its own), or
// goes back to the generated one. The mask and offset tables must each be a
// permutation of 0..255; a set that breaks this is refused (false) and the
// set in use stays.
bool set_peer_constants(const PeerConstants& constants);
void reset_peer_constants();

}  // namespace nelvo::crypto
