#!/usr/bin/env bash
# Builds the benchmarks optimised (no sanitizers) into build/bench and runs
# them. Without arguments it prints the table of figures the engines must
# meet, each side in its own fresh process and beside its peer from the same
# run (scripts/bench_figures.py; NELVO_BENCH_ROUNDS=n keeps the best of n
# rounds, NELVO_BENCH_FIGURES=regex runs only the figures whose name matches
# it). With arguments it runs the benchmark program with them, for example
# --benchmark_filter=crc32, or --benchmark_filter=. for every benchmark.
set -euo pipefail
source "$(dirname "$0")/common.sh"
"$root/scripts/install.sh"
configure "$root/build/bench" -DCMAKE_BUILD_TYPE=Release -DNELVO_TESTS=ON
# The start-up benchmark (nelvo-bench-startup, a program of its own since it
# runs the whole runtime) plays the program's own resource pack, which the
# program's target packs: both are built.
cmake --build "$root/build/bench" -j "$jobs" --target nelvo-bench nelvo-bench-startup nelvo-bench-remote nelvo-bench-share \
  nelvo-setup
if [ $# -eq 0 ]; then
  uptime
  exec python3 "$root/scripts/bench_figures.py" "$root/build/bench/bench/nelvo-bench"
fi
exec "$root/build/bench/bench/nelvo-bench" "$@"
