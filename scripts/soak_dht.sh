#!/usr/bin/env bash
# The DHT soak run: N mainline-DHT nodes and N overlay-DHT nodes in one
# process over a simulated network (driven clock, delay and loss, no
# sockets, 10 % churn an hour), for N = 20, 200, 2000 and 10000 (or
# NELVO_SOAK_NODES, a comma list). Prints, per DHT and N, the share of
# successful lookups and publications, the nodes asked per lookup against
# log2(N), the time to the first answer and the datagrams per node per
# minute. Optimised build in build/bench; not part of CI; the largest N
# takes long.
set -euo pipefail
source "$(dirname "$0")/common.sh"
configure "$root/build/bench" -DCMAKE_BUILD_TYPE=Release -DNELVO_TESTS=ON
cmake --build "$root/build/bench" -j "$jobs" --target test_bt
export NELVO_SOAK_NODES=${NELVO_SOAK_NODES:-20,200,2000,10000}
# Bounded: ten hours at most even on a slow machine.
exec timeout 36000 "$root/build/bench/tests/test_bt" --gtest_filter='DhtSoak.*'
