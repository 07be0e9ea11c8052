// The peer-proof mixing chain: 200 fixed, generated steps that mix a
// 512-byte state in place. Routers prove to one another that they run the
// network's own code by answering challenges through it, so the chain is a
// property of the network: every router runs exactly these steps, down to
// every offset, constant and amount. tools/gen_constants wrote
// mix_chain_generated.cpp from its fixed seed once; it stays unchanged
// (frozen state vectors in the tests guard it).
//
// Shape (what must stay true of the generated code):
//  1. A step is straight-line code over fields of the state: unsigned
//     little-endian 8/16/32/64-bit values at fixed, unaligned, overlapping
//     offsets, all inside the 512 bytes. Arithmetic wraps at the field width.
//  2. Every statement reads all its sources before it writes; a swap writes
//     its first field, then its second (where they overlap the second wins).
//  3. Conditions compare two fields of one width, strictly: 8/16/32-bit
//     unsigned, 64-bit signed. Steps 1-136 nest guarded blocks two deep,
//     steps 137-200 three deep.
//  4. Rotations go through tcrypto's rotation routines: ror_wide, ror_wide2
//     and rol_wide in steps 1-136, rotate_right, rotate_right2 and
//     rotate_left in steps 137-200.
//  5. Step k hands over to step k + 1, except step 198, which ends with a
//     16-bit comparison of two fields (kStep198Compare): step 199 runs when
//     the first is below the second, else the chain goes straight to 200.
//  6. No allocation, no table, no state besides the 512 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nelvo::crypto {

inline constexpr std::size_t kMixStateSize = 512;
inline constexpr int kMixSteps = 200;

// Runs steps first_step..200 (first_step 1 or 7 in the router's use).
void run_mix_chain(unsigned char* state, int first_step);

// Runs one step's statements. The result is the hand-over: true goes on to
// the next step; only step 198 can answer false (skip step 199).
bool run_mix_step(int step, unsigned char* state);

// The offsets of the two 16-bit fields compared at the end of step 198.
struct Step198Compare {
  int first_offset;
  int second_offset;
};
extern const Step198Compare kStep198Compare;

// What the generator put into each step, for the record and the tests.
struct StepMakeup {
  std::uint16_t statements;         // swaps, updates and assignments (guards not counted)
  std::uint16_t swaps;
  std::uint16_t rotations;
  std::uint16_t rotations_left;
  std::uint16_t conditions;
  std::uint16_t conditions_with_else;
  std::uint16_t nesting;            // deepest guarded block (0: none)
  std::uint16_t written_width[4];   // statements by destination width 8, 16, 32, 64
  std::uint16_t compared_width[4];  // conditions by compared width 8, 16, 32, 64
};
extern const StepMakeup kChainMakeup[kMixSteps];

}  // namespace nelvo::crypto
