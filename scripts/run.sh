#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it. Arguments go to
# the program.
set -euo pipefail
source "$(dirname "$0")/common.sh"
"$root/scripts/install.sh"
"$root/scripts/build.sh"
exec "$root/build/app/app/nelvo-setup" "$@"
