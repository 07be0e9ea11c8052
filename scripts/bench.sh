#!/usr/bin/env bash
# Builds the benchmarks optimised (no sanitizers) into build/bench and runs
# them. Extra arguments go to Google Benchmark (for example:
# --benchmark_filter=crc32).
set -euo pipefail
source "$(dirname "$0")/common.sh"
"$root/scripts/install.sh"
configure "$root/build/bench" -DCMAKE_BUILD_TYPE=Release -DNELVO_TESTS=ON
# The start-up benchmark plays the program's own resource pack, which the
# program's target packs: both are built.
cmake --build "$root/build/bench" -j "$jobs" --target nelvo-bench nelvo-setup
exec "$root/build/bench/bench/nelvo-bench" "$@"
