// Tests that need an outside program (a server, a tool, a library binding)
// say so through NELVO_MISSING_PEER when they cannot find it. Under the test
// command (scripts/test.sh sets NELVO_REQUIRE_PEERS=1, after installing every
// peer) a missing peer is a failure that names it, so a run never passes by
// skipping what it was meant to check; run by hand without the variable, the
// test is skipped with the same text.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace nelvo::testing {

inline bool peers_required() {
  const char* v = std::getenv("NELVO_REQUIRE_PEERS");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

}  // namespace nelvo::testing

// Ends the test: a failure when peers are required, else a skip. `peer` is
// the program's name as a user would install it; the stream that follows
// adds the details. Safe as the body of an if without braces.
#define NELVO_MISSING_PEER(peer)                                                                  \
  switch (0)                                                                                      \
  case 0:                                                                                         \
  default:                                                                                        \
    return ::testing::internal::AssertHelper(::nelvo::testing::peers_required()                    \
                                                 ? ::testing::TestPartResult::kFatalFailure       \
                                                 : ::testing::TestPartResult::kSkip,              \
                                             __FILE__, __LINE__, "missing outside peer") =         \
               ::testing::Message() << (peer) << ": "
