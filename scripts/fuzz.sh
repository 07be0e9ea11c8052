#!/usr/bin/env bash
# Builds every libFuzzer target under tests/fuzz/<area>/ with Debian's clang
# and runs each for a while. Not part of CI: the normal test suite replays
# each target's corpus under g++ and the sanitizers.
#
# Layout of an area (tests/fuzz/<area>/):
#   <name>_fuzz.cpp   a target (or fuzz_<name>.cpp): LLVMFuzzerTestOneInput over
#                     a body the normal tests share when they replay the corpus
#   <name>_corpus/    its seed corpus (or corpus/<name>/); inputs that crash
#                     land there as crash-*
#   fuzz.conf         shell variables for the area's targets:
#                       SOURCES  the library sources they need (globs, from the checkout)
#                       LIBS     link flags (-lfmt ...)
#
# Usage: scripts/fuzz.sh [area ...]   (default: every area)
# Environment: FUZZ_SECONDS per target (default 60), NELVO_JOBS workers.
set -euo pipefail
source "$(dirname "$0")/common.sh"

# The newest Debian clang (16 or later) with its libFuzzer runtime.
pick_clang() {
  for v in 19 18 17 16; do
    if command -v "clang++-$v" >/dev/null &&
       ls /usr/lib/llvm-$v/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
      echo "clang++-$v"
      return
    fi
  done
}
cxx=$(pick_clang)
if [ -z "$cxx" ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  flock /tmp/apt.lock $sudo apt-get install -y clang-16 libclang-rt-16-dev
  cxx=$(pick_clang)
fi

# libstdc++ 12 offers std::expected only when __cpp_concepts is 202002;
# clang before 19 implements what it needs (conditionally trivial special
# members, from 16) but announces an older value.
concepts=()
[ "${cxx#clang++-}" -lt 19 ] && concepts=(-Wno-macro-redefined -D__cpp_concepts=202002L)

seconds=${FUZZ_SECONDS:-60}
out="$root/build/fuzz"
mkdir -p "$out"
cd "$root"

areas=("$@")
if [ ${#areas[@]} -eq 0 ]; then
  for d in tests/fuzz/*/; do areas+=("$(basename "$d")"); done
fi

for area in "${areas[@]}"; do
  dir="tests/fuzz/$area"
  [ -d "$dir" ] || { echo "no fuzz area $area" >&2; exit 1; }
  SOURCES="" LIBS=""
  [ -f "$dir/fuzz.conf" ] && source "$dir/fuzz.conf"
  # shellcheck disable=SC2086
  sources=$(ls $SOURCES 2>/dev/null || true)
  for target in "$dir"/*_fuzz.cpp "$dir"/fuzz_*.cpp; do
    [ -f "$target" ] || continue
    name=$(basename "$target" .cpp)
    short=${name%_fuzz}; short=${short#fuzz_}
    exe="$out/${area}_${name}"
    echo "== building $exe"
    # shellcheck disable=SC2086
    "$cxx" -std=c++2b "${concepts[@]}" -O1 -g -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer \
      -Isrc -Itests "$target" $sources $LIBS -o "$exe"
    seeds="$dir/${short}_corpus"
    [ -d "$dir/corpus/$short" ] && seeds="$dir/corpus/$short"
    mkdir -p "$seeds"
    work="$out/${area}_${name}_corpus"
    mkdir -p "$work"
    echo "== running $exe for ${seconds}s"
    # New inputs go to the scratch corpus; crashes go beside the seeds, where
    # the normal tests replay them.
    (cd "$out" && "$exe" -max_total_time="$seconds" -workers="$jobs" -jobs="$jobs" \
      -artifact_prefix="$root/$seeds/" "$work" "$root/$seeds")
  done
done
