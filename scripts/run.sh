#!/usr/bin/env bash
# Installs what the build needs, builds, and runs the program (arguments go to brevane).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --build-only
bash scripts/build.sh default --target brevane
exec ./build/cmd/brevane/brevane "${@:-version}"
