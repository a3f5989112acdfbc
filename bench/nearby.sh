#!/usr/bin/env bash
# One large file sent to a nearby device (no link, no relay) on one local
# network, in network namespaces that this script makes and removes (root
# only), beside a TLS copy between the same two namespaces, measured in the same
# run on the same machine, rounds interleaved, medians:
#   - vumo: the device program of netns.nearby (tests/netns/nearby_peer.cpp)
#     sending to the other's receive window; the time runs on the sender
#     from "transfer" (both users confirmed the code) to "succeeded", by
#     which time the receiver has checked the SHA-256, flushed and
#     published the file;
#   - the same file over one TLS connection to the receiver, written and
#     synced there (bench/tls_copy.py).
#
#   lan: bridge br0 10.77.0.1/24; a: 10.77.0.2 (sender); b: 10.77.0.3 (receiver)
#
# Usage: bench/nearby.sh BUILD_DIR (a release build), MIB=1024 ROUNDS=5.
set -u

build=${1:?usage: bench/nearby.sh BUILD_DIR}
VUMO_NETNS_NEARBY=$build/tests/netns/vumo_netns_nearby
mib=${MIB:-1024}
rounds=${ROUNDS:-5}
[ -x "$VUMO_NETNS_NEARBY" ] || { echo "no $VUMO_NETNS_NEARBY: build the release preset first"; exit 1; }
for tool in python3 openssl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "no $tool"; exit 1; }
done

tag="vn$$"
names=(lan a b)
work=$(mktemp -d /tmp/vumo-bench-nearby-XXXXXX)
log_pattern="*/*.log"
log_lines=40
. "$(dirname "$0")/../tests/netns/bed.sh"
one_lan

. "$(dirname "$0")/lib.sh"

source_file "$mib"


# One send: prints the seconds, checks the bytes.
nearby_case() {
  local dir="$work/$1"
  rm -rf "$dir"
  mkdir -p "$dir/shared" "$dir/a" "$dir/b"
  in_ns a timeout 600 "$VUMO_NETNS_NEARBY" --root "$dir/a" --name Alpha --peer Beta --shared "$dir/shared" \
    --role send --files "$src" >"$dir/a.out" 2>"$dir/a.log" &
  local pa=$!
  in_ns b timeout 600 "$VUMO_NETNS_NEARBY" --root "$dir/b" --name Beta --peer Alpha --shared "$dir/shared" \
    --role receive >"$dir/b.out" 2>"$dir/b.log" &
  local pb=$!
  wait $pa || fail "$1: the sender failed"
  wait $pb || fail "$1: the receiver failed"
  expect_json "$dir/a.out" state '"succeeded"' || fail "$1: $(cat "$dir/a.out")"
  cmp -s "$src" "$dir/b/downloads/source.bin" || fail "$1: the file arrived damaged"
  python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).read().splitlines()[-1])["phases"][0]["transfer_ms"] / 1000)' \
    "$dir/a.out"
  rm -rf "$dir"
}

run_nearby() { nearby_case "nearby$1"; }
run_tls() { tls_case "in_ns a" "in_ns b" 10.77.0.3 2222 "$work/recv-tls/copy.bin"; }
rounds "$rounds" nearby tls

report "$bytes" "$mib MiB to a nearby device on one LAN" "$(
  cat <<'PY'
print(f"TLS copy + fsync          {rate['tls']:7.0f} MB/s")
n = rate["nearby"]
print(f"vumo, nearby send         {n:7.0f} MB/s  {n / rate['tls']:.2f} x TLS copy")
PY
)" || fail "no report"
echo "PASS"
