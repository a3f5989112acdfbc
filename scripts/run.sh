#!/usr/bin/env bash
# Installs what is missing, builds the release programs and runs Vumo.
# Arguments are passed to vumo; without any, vumo starts and serves its page.
#
# Devices meet through a relay. Where none is configured (the settings still
# name the local default, 127.0.0.1:47300) and nothing answers there, a local
# vumo-relay is started in the background first, its state kept under
# ${XDG_DATA_HOME:-~/.local/share}/vumo-relay; it keeps running after vumo
# stops, for the next run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
# The "run" preset is the release build with warnings left as warnings: a
# newer compiler's new warning must not stop a user's build (CI builds the
# same sources as errors in the release preset).
cmake --preset run >/dev/null
cmake --build --preset run

root="${VUMO_HOME:-${XDG_CONFIG_HOME:-$HOME/.config}/Vumo}"
settings="$root/settings.json"
local_relay=yes
if [[ -f "$settings" ]] && grep -q '"server_url"' "$settings" &&
  ! grep -q '"server_url": *"http://127.0.0.1:47300"' "$settings"; then
  local_relay=no
fi

case "${1:-}" in
  version | --version | help | -h | quit) local_relay=no ;;
esac

if [[ $local_relay == yes ]] && ! (exec 3<>/dev/tcp/127.0.0.1/47300) 2>/dev/null; then
  state="${XDG_DATA_HOME:-$HOME/.local/share}/vumo-relay"
  mkdir -p -m 0700 "$state"
  setsid nohup build/run/cmd/vumo-relay/vumo-relay --listen 127.0.0.1:47300 \
    --db "$state/vumo-relay.db" >>"$state/vumo-relay.log" 2>&1 &
  echo "started a local relay on 127.0.0.1:47300 (log: $state/vumo-relay.log)"
  for _ in $(seq 50); do
    (exec 3<>/dev/tcp/127.0.0.1/47300) 2>/dev/null && break
    sleep 0.1
  done
fi

exec build/run/cmd/vumo/vumo "$@"
