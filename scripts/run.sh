#!/usr/bin/env bash
# Builds the release preset and runs qorvex with the given arguments
# (for example --headless). The example QORVEX.INI is put beside the
# executable by the build when none is there.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake --preset release >/dev/null
cmake --build --preset release --target qorvex bench_device
exec build/release/app/qorvex "$@"
