#!/usr/bin/env bash
# Builds the program, optimised and without the tests, into build/app.
set -euo pipefail
source "$(dirname "$0")/common.sh"
configure "$root/build/app" -DCMAKE_BUILD_TYPE=Release -DNELVO_TESTS=OFF
cmake --build "$root/build/app" -j "$jobs"
