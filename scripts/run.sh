#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it. Arguments go to
# the program.
set -euo pipefail
source "$(dirname "$0")/common.sh"
"$root/scripts/install.sh"
"$root/scripts/build.sh"
# Everything the program touches outside its own files goes under the machine
# root: a sandbox folder in the build tree unless NELVO_ROOT names another.
export NELVO_ROOT=${NELVO_ROOT:-$root/build/sandbox}
mkdir -p "$NELVO_ROOT"
exec "$root/build/app/app/nelvo-setup" "$@"
