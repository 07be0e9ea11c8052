#!/usr/bin/env bash
# The disk-table soak run: a table of 100,000 rows (or NELVO_SOAK_ROWS) with
# BLOB values is filled in transactions, partly deleted and updated, read
# back after reopening and checked page by page. Builds the vfs tests under
# the sanitizers into build/test. Not part of CI; takes minutes.
set -euo pipefail
source "$(dirname "$0")/common.sh"
configure "$root/build/test" -DCMAKE_BUILD_TYPE=Debug -DNELVO_SANITIZE=ON -DNELVO_TESTS=ON
cmake --build "$root/build/test" -j "$jobs" --target test_vfs
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export NELVO_SOAK_ROWS=${NELVO_SOAK_ROWS:-100000}
# Bounded: an hour at most even on a slow machine.
exec timeout 3600 "$root/build/test/tests/test_vfs" --gtest_filter='VfsDiskTableData.Soak'
