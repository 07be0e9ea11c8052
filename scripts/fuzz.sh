#!/usr/bin/env bash
# Builds every libFuzzer target under tests/fuzz/<area>/ with Debian's clang
# and runs each for a while. Not part of CI: the normal test suite builds the
# same targets under g++ and replays each one's corpus (ctest -L fuzz).
#
# Layout of an area (tests/fuzz/<area>/):
#   <name>_fuzz.cpp   a target (or fuzz_<name>.cpp): LLVMFuzzerTestOneInput over
#                     a body the normal tests share when they replay the corpus
#   <name>_corpus/    its seed corpus (or corpus/<name>/); inputs that crash
#                     land there as crash-*
# The libraries each area's targets link are named in tests/fuzz/CMakeLists.txt,
# the same definitions the product builds from.
#
# Usage: scripts/fuzz.sh [area ...]   (default: every area)
# Environment: FUZZ_SECONDS per target (default 60), FUZZ_JOBS parallel
# fuzzing jobs per target (default 1), NELVO_JOBS build jobs.
# A target that fails to build or finds a crash is reported, and the run goes
# on with the next one; the exit status is 1 when any did.
set -euo pipefail
source "$(dirname "$0")/common.sh"

# The newest Debian clang (16 or later) with its libFuzzer runtime.
pick_clang() {
  for v in 19 18 17 16; do
    if command -v "clang++-$v" >/dev/null &&
       ls /usr/lib/llvm-$v/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
      echo "$v"
      return
    fi
  done
}
version=$(pick_clang)
if [ -z "$version" ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  flock /tmp/apt.lock $sudo apt-get install -y clang-16 libclang-rt-16-dev
  version=$(pick_clang)
fi

seconds=${FUZZ_SECONDS:-60}
fuzz_jobs=${FUZZ_JOBS:-1}
out="$root/build/fuzz"
cd "$root"

configure "$out" -DCMAKE_BUILD_TYPE=Debug -DNELVO_TESTS=OFF -DNELVO_FUZZERS=ON \
  -DCMAKE_C_COMPILER="clang-$version" -DCMAKE_CXX_COMPILER="clang++-$version"

areas=("$@")
if [ ${#areas[@]} -eq 0 ]; then
  for d in tests/fuzz/*/; do areas+=("$(basename "$d")"); done
fi

failed=()
for area in "${areas[@]}"; do
  dir="tests/fuzz/$area"
  [ -d "$dir" ] || { echo "no fuzz area $area" >&2; exit 1; }
  for target in "$dir"/*_fuzz.cpp "$dir"/fuzz_*.cpp; do
    [ -f "$target" ] || continue
    name=$(basename "$target" .cpp)
    short=${name%_fuzz}; short=${short#fuzz_}
    exe_name="fuzz_${area}_${short}"
    echo "== building $exe_name"
    if ! cmake --build "$out" -j "$jobs" --target "$exe_name"; then
      failed+=("$exe_name (build)")
      continue
    fi
    exe="$out/tests/fuzz/$exe_name"
    seeds="$dir/${short}_corpus"
    [ -d "$dir/corpus/$short" ] && seeds="$dir/corpus/$short"
    mkdir -p "$seeds"
    work="$out/corpus/$exe_name"
    mkdir -p "$work"
    echo "== running $exe_name for ${seconds}s"
    # New inputs go to the scratch corpus; crashes go beside the seeds, where
    # the normal tests replay them.
    parallel=()
    [ "$fuzz_jobs" -gt 1 ] && parallel=(-jobs="$fuzz_jobs" -workers="$fuzz_jobs")
    if ! (cd "$out" && "$exe" -max_total_time="$seconds" "${parallel[@]}" \
            -artifact_prefix="$root/$seeds/" "$work" "$root/$seeds"); then
      failed+=("$exe_name")
    fi
  done
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "== failed:" >&2
  printf '   %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "== every target ran clean"
