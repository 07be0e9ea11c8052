#!/usr/bin/env bash
# Builds the libFuzzer targets under tests/fuzz/<area>/ with Debian's clang
# and runs one for a while. Not part of CI; the normal tests replay each
# target's corpus.
#   scripts/fuzz.sh <area> <target> [seconds]   e.g. scripts/fuzz.sh overlay frame_reader 60
set -euo pipefail
source "$(dirname "$0")/common.sh"
area=${1:?area}; target=${2:?target}; seconds=${3:-60}
command -v clang++-16 > /dev/null || {
  echo "fuzz.sh needs Debian's clang 16 with its libFuzzer: apt-get install clang-16 libclang-rt-16-dev" >&2
  exit 1
}
build="$root/build/fuzz"
# Debian's clang 16 reports an older concepts level than libstdc++ 12 wants
# for <expected>, although it compiles it: the level is raised by hand.
flags="-fsanitize=fuzzer-no-link,address,undefined -Wno-macro-redefined -D__cpp_concepts=202002L"
CC=clang-16 CXX=clang++-16 configure "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNELVO_TESTS=OFF \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" -DCMAKE_CXX_FLAGS="$flags"
cmake --build "$build" --target "nelvo_$area" -j "${jobs:-3}"
# The area's library and everything it links, in link order.
libs=()
for lib in "nelvo_$area" nelvo_uid nelvo_core nelvo_platform; do
  found=$(find "$build/src" -name "lib$lib.a" | head -1)
  [ -n "$found" ] && libs+=("$found")
done
out="$build/fuzz_${area}_${target}"
clang++-16 -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -Wno-macro-redefined -D__cpp_concepts=202002L -I"$root/src" -I"$root/tests" \
  "$root/tests/fuzz/$area/fuzz_$target.cpp" "$root/tests/fuzz/$area/targets.cpp" "${libs[@]}" \
  $(pkg-config --libs librnp libgcrypt libcurl pugixml libzip miniupnpc) -lfmt -licui18n -licuuc -lssl -lcrypto -lz \
  -lpthread -o "$out"
corpus="$root/tests/fuzz/$area/corpus/$target"
mkdir -p "$build/corpus_${area}_${target}"
# New finds go to the build folder; crashes are copied into the corpus by hand.
"$out" -max_total_time="$seconds" -artifact_prefix="$build/" "$build/corpus_${area}_${target}" "$corpus"
