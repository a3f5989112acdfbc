#!/usr/bin/env bash
# Installs what is missing, builds the release programs and runs Vumo.
# Arguments are passed to vumo (default: "version").
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target vumo
exec build/release/cmd/vumo/vumo "${@:-version}"
