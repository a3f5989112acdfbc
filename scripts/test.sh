#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. The preset is the
# first argument (default: asan, the one CI uses); further arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-asan}"
shift || true

scripts/deps.sh
# The browser driver for the page tests, pinned by its lock file.
npm ci --prefix tests/browser --no-audit --no-fund --silent
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
ctest --preset "$preset" "$@"
