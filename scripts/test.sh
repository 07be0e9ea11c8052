#!/usr/bin/env bash
# Installs what is missing, builds the tests under AddressSanitizer and
# UndefinedBehaviorSanitizer into build/test, and runs every test with ctest.
# Extra arguments go to ctest (for example: -L core, -R Util).
set -euo pipefail
source "$(dirname "$0")/common.sh"
"$root/scripts/install.sh"
configure "$root/build/test" -DCMAKE_BUILD_TYPE=Debug -DNELVO_SANITIZE=ON -DNELVO_TESTS=ON
cmake --build "$root/build/test" -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QT_QPA_PLATFORM=offscreen
export QT_QPA_OFFSCREEN_NO_GLX=1
# A test whose outside peer is missing fails and names it (tests/support/peers.h).
export NELVO_REQUIRE_PEERS=1
# Two slots a core: a test that keeps a core busy takes two of them, one
# that mostly waits takes one (tests/CMakeLists.txt).
ctest --test-dir "$root/build/test" --output-on-failure -j "$((2 * jobs))" "$@"
