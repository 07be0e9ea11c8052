/*
 * Pins the 200-step mixing chain, which changes a fixed-size state in place, and the rotation
 * helpers beside it. Frozen digests guard the output, and a step-by-step replay checks the two
 * entry points and the one branch, at step 198. The last two tests look at the chain's source
 * instead: its make-up figures must match the expected totals, and the generator must reproduce
 * the committed files. A change to the generator therefore shows up in several tests at once.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "crypto/crypto.h"
#include "crypto/mix_chain.h"
#include "crypto/sha1.h"
#include "crypto/test_util.h"
#include "support/sandbox.h"
#include "support/source_paths.h"

namespace nelvo::crypto {
namespace {

using State = std::array<unsigned char, kMixStateSize>;

// The C++ standard fixes the output of mt19937 for a given seed, so these states are the same on
// every platform. The frozen digests for seed 4103 depend on that, and on drawing one number per
// byte and keeping its low eight bits.
State random_state(std::uint32_t seed) {
  std::mt19937 rng(seed);
  State s;
  for (auto& b : s) b = static_cast<unsigned char>(rng());
  return s;
}

std::string digest_of(const State& s) {
  return test::hex(TSha1::hash(std::string_view(reinterpret_cast<const char*>(s.data()), s.size())));
}

// The wide forms return 64 bits and do not cut the part shifted left: rotating 1 right by 1 gives
// bit 31, by 31 gives bit 1. Note the argument order, as ror_wide takes the value first and
// rotate_right the amount first.
TEST(MixRotationTest, WideRotationsShiftByThirtyTwoMinusN) {
  // The loop starts at 1 because the reference expressions below would shift a 32-bit value by 32
  // at n = 0, which C++ leaves undefined.
  for (unsigned n = 1; n < 32; ++n) {
    EXPECT_EQ(tcrypto::ror_wide(1, n), std::uint64_t{1} << (32 - n)) << n;
    EXPECT_EQ(tcrypto::ror_wide2(0x12345678, n), tcrypto::ror_wide(0x12345678, n));
    EXPECT_EQ(tcrypto::rotate_right(static_cast<std::uint8_t>(n), 0xCAFEBABE), tcrypto::ror_wide(0xCAFEBABE, n));
    EXPECT_EQ(tcrypto::rotate_right2(static_cast<std::uint8_t>(n), 0xCAFEBABE), tcrypto::ror_wide(0xCAFEBABE, n));
    // The low 32 bits are the 32-bit rotation of a 32-bit value.
    const std::uint32_t x = 0x80000001u;
    // For n = 1, 0x80000001 rotated right is 0x40000000 | 0x80000000 = 0xC0000000; rotated left it
    // is 2 | 1 = 3. Both end bits of x are set so that a lost carry in either direction shows.
    EXPECT_EQ(static_cast<std::uint32_t>(tcrypto::ror_wide(x, n)), (x >> n) | (x << (32 - n)));
    EXPECT_EQ(static_cast<std::uint32_t>(tcrypto::rol_wide(x, n)), (x << n) | (x >> (32 - n)));
    EXPECT_EQ(tcrypto::rotate_left(static_cast<std::uint8_t>(n), x), tcrypto::rol_wide(x, n));
  }
  // Only the low five bits of the amount count; 0 leaves the low half alone.
  EXPECT_EQ(tcrypto::ror_wide(5, 33), tcrypto::ror_wide(5, 1));
  EXPECT_EQ(static_cast<std::uint32_t>(tcrypto::rotate_right(32, 0xABCD)), 0xABCDu);
  // An 8-bit 1 rotated right by 1 lands in bit 31: 0 in an 8-bit field; left gives 2.
  EXPECT_EQ(static_cast<std::uint8_t>(tcrypto::ror_wide(1, 1)), 0);
  EXPECT_EQ(static_cast<std::uint8_t>(tcrypto::rol_wide(1, 1)), 2);
}

// The chain is a fixed property of the network: these digests of mixed
// states may never change.
TEST(MixChainTest, FrozenStateVectors) {
  struct {
    State in;
    const char* from_step1;
    const char* from_step7;
  } cases[] = {
      {State{}, "849fe237d7d83316daca9ed5f6760cd1bb0084a4", "6ccfd00ef06ec5b377bf5dafad2ede19ee682a2b"},
      {[] { State s; for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<unsigned char>(i); return s; }(),
       "74871619be407349c0783d72129d38986a20ab1d", "d6d40e510e8e74fb086a861e4fde912923b50385"},
      {random_state(4103), "38b4d3cbc526609e4d240021b9f826daa4a10ad8", "d19fb9cb33fe65e293ec517e774e767d073d0171"},
  };
  for (const auto& c : cases) {
    // Mixing overwrites its argument, so each entry point gets its own copy of the input.
    State a = c.in, b = c.in;
    tcrypto::mix_challenge(a);
    tcrypto::mix_challenge_from_step7(b);
    EXPECT_EQ(digest_of(a), c.from_step1);
    EXPECT_EQ(digest_of(b), c.from_step7);
  }
}

TEST(MixChainTest, DeterministicAndEntryAtSevenSkipsTheFirstSix) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    const State in = random_state(seed);
    State a = in, b = in, c = in, d = in;
    tcrypto::mix_challenge(a);
    tcrypto::mix_challenge(b);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, in);
    tcrypto::mix_challenge_from_step7(c);
    // Steps 7..200 one by one, with step 198's choice.
    for (int k = 7; k <= kMixSteps; ++k) {
      if (!run_mix_step(k, d.data())) {
        ASSERT_EQ(k, 198);
        ++k;
      }
    }
    EXPECT_EQ(c, d);
    // The states differ because a also went through steps 1 to 6, so those steps have an effect on
    // the result.
    EXPECT_NE(a, c);
  }
}

// Step 198 decides on its two 16-bit fields: below runs step 199, equal or
// above goes straight to step 200.
TEST(MixChainTest, Step198ChoosesWhetherStep199Runs) {
  // The pair holds the byte offsets of the two fields inside the state.
  const auto [first, second] = kStep198Compare;
  // Reads a field low byte first whatever the machine's byte order: the bytes 34 12 give 0x1234.
  auto field = [](const State& s, int at) { return static_cast<std::uint16_t>(s[at] | (s[at + 1] << 8)); };
  int ran_199 = 0, skipped_199 = 0;
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    State s = random_state(seed);
    for (int k = 1; k < 198; ++k) run_mix_step(k, s.data());
    const bool go_on = run_mix_step(198, s.data());
    // The fields are read after step 198 has run, so its return value must agree with the state it
    // leaves behind.
    EXPECT_EQ(go_on, field(s, first) < field(s, second));
    // Both continuations are worked out from the same state, and the full chain below must end in
    // the one that go_on names.
    State with_skip = s, through = s;
    run_mix_step(199, through.data());
    run_mix_step(200, through.data());
    run_mix_step(200, with_skip.data());
    // The whole chain from step 1 picks the branch the comparison names.
    State whole = random_state(seed);
    tcrypto::mix_challenge(whole);
    EXPECT_EQ(whole, go_on ? through : with_skip);
    (go_on ? ran_199 : skipped_199)++;
  }
  // Without these two checks the test could pass with all 40 seeds taking the same branch, leaving
  // the other one untried.
  EXPECT_GT(ran_199, 0);
  EXPECT_GT(skipped_199, 0);
}

// The make-up the chain was generated to: totals over the 200 steps, and
// the figures of the closing steps 137-200.
TEST(MixChainTest, MakeUpMatchesTheGeneratedFigures) {
  // Gathers the make-up of a range of steps. min_statements starts at 1000, above any real step,
  // so that the first step added replaces it; the array slots stand for the four field widths.
  struct Totals {
    int statements = 0, swaps = 0, rotations = 0, left = 0, conditions = 0, with_else = 0;
    int min_statements = 1000, max_statements = 0, max_rotations = 0, max_conditions = 0, nesting = 0;
    int written[4] = {}, compared[4] = {};
  };
  // Counts are summed, but nesting and the max fields keep the largest single step, so they must
  // not be read as totals.
  auto add = [](Totals& t, const StepMakeup& m) {
    t.statements += m.statements;
    t.swaps += m.swaps;
    t.rotations += m.rotations;
    t.left += m.rotations_left;
    t.conditions += m.conditions;
    t.with_else += m.conditions_with_else;
    t.min_statements = std::min<int>(t.min_statements, m.statements);
    t.max_statements = std::max<int>(t.max_statements, m.statements);
    t.max_rotations = std::max<int>(t.max_rotations, m.rotations);
    t.max_conditions = std::max<int>(t.max_conditions, m.conditions);
    t.nesting = std::max<int>(t.nesting, m.nesting);
    for (int w = 0; w < 4; ++w) {
      t.written[w] += m.written_width[w];
      t.compared[w] += m.compared_width[w];
    }
  };
  Totals all, early, closing;
  for (int k = 1; k <= kMixSteps; ++k) {
    // Steps are numbered from 1 and the table from 0, so step k is entry k - 1. Each step is added
    // twice, to the whole and to one of the two ranges.
    add(all, kChainMakeup[k - 1]);
    add(k <= 136 ? early : closing, kChainMakeup[k - 1]);
  }
  EXPECT_EQ(all.statements, 4638);
  EXPECT_EQ(all.conditions, 1232);
  EXPECT_EQ(all.rotations, 1202);
  EXPECT_EQ(all.swaps, 1142);
  EXPECT_EQ(all.min_statements, 11);
  EXPECT_EQ(all.max_statements, 42);
  EXPECT_EQ(all.max_conditions, 14);
  EXPECT_EQ(all.max_rotations, 15);
  EXPECT_NEAR(100.0 * all.left / all.rotations, 27, 1.5);
  const double st = all.statements;
  EXPECT_NEAR(100 * all.written[0] / st, 24, 2);
  EXPECT_NEAR(100 * all.written[1] / st, 24, 2);
  EXPECT_NEAR(100 * all.written[2] / st, 31, 2);
  EXPECT_NEAR(100 * all.written[3] / st, 21, 2);
  // Each width should take about a quarter of the comparisons: 1232 / 4 = 308, give or take 73.92,
  // so counts from 235 to 381 pass.
  for (int w = 0; w < 4; ++w) EXPECT_NEAR(all.compared[w], all.conditions / 4.0, all.conditions * 0.06) << w;

  EXPECT_EQ(early.nesting, 2);
  EXPECT_EQ(closing.statements, 1552);
  EXPECT_EQ(closing.swaps, 370);
  EXPECT_EQ(closing.statements - closing.swaps, 1182);
  EXPECT_EQ(closing.conditions, 413);
  // Half of 413 is 206.5 and the tolerance is 41.3, so 166 to 247 conditions with an else branch
  // are accepted.
  EXPECT_NEAR(closing.with_else, closing.conditions / 2.0, closing.conditions * 0.1);
  EXPECT_EQ(closing.rotations, 402);
  EXPECT_EQ(closing.left, 110);
  EXPECT_EQ(closing.min_statements, 11);
  EXPECT_EQ(closing.max_statements, 39);
  EXPECT_EQ(closing.max_conditions, 13);
  EXPECT_LE(closing.max_rotations, 15);
  EXPECT_EQ(closing.nesting, 3);
}

// The generator, run again, writes the committed module byte for byte.
TEST(MixChainTest, GeneratorReproducesTheCommittedModule) {
  const std::filesystem::path tools = nelvo::testing::tools_dir();
  const std::filesystem::path tool = tools / "gen_constants" / "gen_constants";
  // The generator is a separate program that must be built before this test runs; the assertion
  // prints the path it was looked for at.
  ASSERT_TRUE(std::filesystem::exists(tool)) << tool;
  testing::TempDir dir;
  // The tool writes the two source files into the directory it is given and its report to standard
  // output, which the shell redirects into figures.txt.
  const std::string command = tool.string() + " " + dir.str() + " > " + (dir.path() / "figures.txt").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  for (const char* name : {"peer_constants_generated.cpp", "mix_chain_generated.cpp"}) {
    EXPECT_EQ(slurp(dir.path() / name), slurp(nelvo::testing::source_dir() / "src" / "crypto" / name)) << name;
  }
  const std::string figures = slurp(dir.path() / "figures.txt");
  // The search strings include the column spacing, so changing the layout of the generator's
  // report breaks these checks even when the figures are right.
  EXPECT_NE(figures.find("statements  4638 (per step 11 to 42"), std::string::npos) << figures;
  EXPECT_NE(figures.find("conditions  1232 (per step 0 to 14"), std::string::npos) << figures;
  EXPECT_NE(figures.find("rotations   1202 (per step 0 to 15"), std::string::npos) << figures;
  EXPECT_NE(figures.find("swaps       1142"), std::string::npos) << figures;
}

}  // namespace
}  // namespace nelvo::crypto
