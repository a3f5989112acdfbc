#!/usr/bin/env bash
# One large file between two devices on one LAN, in network namespaces that
# this script makes and removes (root only; it says why when it cannot run):
# over the direct link ("lan") and through the relay (direct links off on the
# receiver), each as a job of the program's own engine, beside two anchors
# measured in the same run on the same machine, rounds interleaved, medians:
#   - dd conv=fsync of the same file into the receiver's folder: the disk's
#     own limit for a file written and synced;
#   - the same file over one TLS connection to the receiver, written and
#     synced there (bench/tls_copy.py): the machine's own limit for an
#     encrypted copy with one layer of sealing.
# A device's time runs from queueing the file to the sender's job "done",
# by which time the receiver has verified, synced and published the file.
#
#   pub:  bridge br0, the relay on 10.99.0.1
#   na:   NAT, LAN 192.168.10.1/24 with hosts a1 (.2, sender) and a2 (.3, receiver)
#
# Usage: bench/direct.sh BUILD_DIR (a release build), MIB=1024 ROUNDS=5.
set -u

build=${1:?usage: bench/direct.sh BUILD_DIR}
VUMO_RELAY_BIN=$build/cmd/vumo-relay/vumo-relay
VUMO_NETNS_JOB=$build/tests/netns/vumo_netns_job
mib=${MIB:-1024}
rounds=${ROUNDS:-5}
for p in "$VUMO_RELAY_BIN" "$VUMO_NETNS_JOB"; do
  [ -x "$p" ] || { echo "no $p: build the release preset first"; exit 1; }
done
for tool in python3 openssl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "no $tool"; exit 1; }
done

tag="vb$$"
names=(pub na nb a1 a2)
work=$(mktemp -d /tmp/vumo-bench-direct-XXXXXX)
log_pattern="*/*.log"
log_lines=40
. "$(dirname "$0")/../tests/netns/bed.sh"

two_nats
host a1 na 192.168.10.2 192.168.10.1
host a2 na 192.168.10.3 192.168.10.1
nat_rules ""

start_relay

. "$(dirname "$0")/lib.sh"

source_file "$mib"


# One file as a job: vumo_case NAME [receiver flags] -- [sender flags];
# prints the seconds, checks the path and the bytes.
vumo_case() {
  local name=$1 want=$2
  shift 2
  local rflags=() sflags=() side=r
  for a in "$@"; do
    if [ "$a" = "--" ]; then side=s; continue; fi
    if [ $side = r ]; then rflags+=("$a"); else sflags+=("$a"); fi
  done
  local dir="$work/$name"
  rm -rf "$dir"
  mkdir -p "$dir/shared" "$dir/send" "$dir/recv/downloads"
  in_ns a2 timeout 600 "$VUMO_NETNS_JOB" --root "$dir/recv" --relay "$relay" --name "$name-recv" \
    --peer "$name-send" --shared "$dir/shared" --role recv --downloads "$dir/recv/downloads" "${rflags[@]}" \
    >"$dir/recv.json" 2>"$dir/recv.log" &
  local rp=$!
  in_ns a1 timeout 600 "$VUMO_NETNS_JOB" --root "$dir/send" --relay "$relay" --name "$name-send" \
    --peer "$name-recv" --shared "$dir/shared" --role send --file "$src" "${sflags[@]}" \
    >"$dir/send.json" 2>"$dir/send.log" &
  local sp=$!
  wait $sp || fail "$name: the sender failed"
  wait $rp || fail "$name: the receiver failed"
  expect_json "$dir/send.json" state '"done"' || fail "$name: $(cat "$dir/send.json")"
  expect_json "$dir/send.json" path "\"$want\"" || fail "$name: path is not $want: $(cat "$dir/send.json")"
  local got
  got=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).read().splitlines()[-1])["saved_as"])' \
    "$dir/recv.json")
  cmp -s "$src" "$got" || fail "$name: the file arrived damaged"
  python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).read().splitlines()[-1])["seconds"])' \
    "$dir/send.json"
  rm -rf "$dir"
}

dd_case() {
  local out="$work/recv-dd/copy.bin" t0 t1
  mkdir -p "$work/recv-dd"
  t0=$(now)
  in_ns a2 dd if="$src" of="$out" bs=1M conv=fsync status=none || fail "dd"
  t1=$(now)
  rm -f "$out"
  elapsed "$t0" "$t1"
}

run_direct() { vumo_case "direct$1" lan; }
run_relay() { vumo_case "relay$1" relay --direct-port -1 -- --peer-direct-off 1; }
run_dd() { dd_case; }
run_tls() { tls_case "in_ns a1" "in_ns a2" 192.168.10.3 2222 "$work/recv-tls/copy.bin"; }
rounds "$rounds" direct relay dd tls

report "$bytes" "$mib MiB between two namespaces on one LAN" "$(
  cat <<'PY'
print(f"dd conv=fsync (anchor)    {rate['dd']:7.0f} MB/s")
print(f"TLS copy + fsync          {rate['tls']:7.0f} MB/s")
d, rl = rate["direct"], rate["relay"]
print(f"vumo, direct link (lan)   {d:7.0f} MB/s  {d / rate['dd']:.2f} x dd (goal: at least 0.7), "
      f"{d / rate['tls']:.2f} x TLS copy")
print(f"vumo, through the relay   {rl:7.0f} MB/s  {rl / d:.2f} x direct (goal: at least 0.8)")
PY
)" || fail "no report"
echo "PASS"
