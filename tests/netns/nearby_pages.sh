#!/usr/bin/env bash
# The nearby panel through the pages of two real devices on one local
# network, in network namespaces that this script makes and removes (root
# only; skipped without chromium, node or playwright-core). Beacons are
# broadcast only inside them:
#
#   lan: bridge br0, 10.77.0.1/24, vumo-relay (open registration)
#   a:   eth0 10.77.0.2/24, vumo "Atelier" and its page's chromium
#   b:   eth0 10.77.0.3/24, vumo "Salon" and its page's chromium
#
# Each program's page listens on the loopback of its own namespace, where
# the chromium started in that namespace finds it; nearby_pages.js drives
# both pages (see there for the steps and checks).
#
# Environment: VUMO_BIN, VUMO_RELAY_BIN; CHROMIUM (default /usr/bin/chromium).
set -u

: "${VUMO_BIN:?}" "${VUMO_RELAY_BIN:?}"
chromium=${CHROMIUM:-/usr/bin/chromium}
here=$(cd "$(dirname "$0")" && pwd)
tag="vp$$"
names=(lan a b)
work=$(mktemp -d /tmp/vumo-nearby-pages-XXXXXX)
log_pattern="*.log"
log_lines=60
. "$here/bed.sh"

[ -x "$chromium" ] || skip "no chromium at $chromium"
command -v node >/dev/null 2>&1 || skip "no node command"
[ -d "$here/../browser/node_modules/playwright-core" ] || skip "no playwright-core (npm ci --prefix tests/browser)"

one_lan

in_ns lan "$VUMO_RELAY_BIN" --listen 10.77.0.1:0 --port-file "$work/relay.port" --db "$work/relay.db" \
  --registration open >"$work/relay.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 300); do
  [ -s "$work/relay.port" ] && break
  sleep 0.1
done
[ -s "$work/relay.port" ] || fail "the relay did not start"
relay="http://10.77.0.1:$(cat "$work/relay.port")"

# start_device NS NAME: the desktop program with the desktop layer's
# recording double, its page on port 8790 of the namespace's loopback.
start_device() {
  local home="$work/$1-home"
  mkdir -p "$home" "$work/$1-downloads"
  chmod 700 "$home"
  printf '{"server_url":"%s","device_name":"%s","download_dir":"%s","language":"en"}' \
    "$relay" "$2" "$work/$1-downloads" >"$home/settings.json"
  in_ns "$1" env -u VUMO_NEARBY_LOOPBACK -u VUMO_UI_ADDR -u VUMO_DESKTOP_PICKS VUMO_HOME="$home" VUMO_UI_PORT=8790 \
    VUMO_DESKTOP_RECORD="$work/$1-desktop.rec" XDG_CONFIG_HOME="$work/$1-config" XDG_DATA_HOME="$work/$1-data" \
    "$VUMO_BIN" --background >"$work/$1.log" 2>&1 &
  pids+=($!)
  # The page's browser, in the same namespace.
  printf '#!/bin/sh\nexec ip netns exec %s "%s" "$@"\n' "$(ns "$1")" "$chromium" >"$work/chromium-$1"
  chmod +x "$work/chromium-$1"
}
start_device a Atelier
start_device b Salon

head -c $((5 * 1024 * 1024 + 333)) /dev/urandom >"$work/photo.jpg"
: >"$work/empty.txt"

A_HOME="$work/a-home" B_HOME="$work/b-home" A_CHROMIUM="$work/chromium-a" B_CHROMIUM="$work/chromium-b" \
  RELAY_URL="$relay" FILES="$work/photo.jpg:$work/empty.txt" B_DOWNLOADS="$work/b-downloads" \
  timeout 240 node "$here/nearby_pages.js" >"$work/pages.log" 2>&1
rc=$?
cat "$work/pages.log"
[ $rc -eq 0 ] || fail "the pages (exit $rc)"
echo "PASS: nearby linking and sending through the pages in namespaces"
