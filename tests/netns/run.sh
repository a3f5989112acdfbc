#!/usr/bin/env bash
# Direct pipes across real address translators, in network namespaces that
# this script makes and removes (root only; skipped where namespaces cannot
# be made). Only addresses inside these namespaces are used:
#
#   pub:  bridge br0, 203.0.113.1/24 (the "internet") and the relay on 10.99.0.1
#   na:   NAT, wan 203.0.113.2, LAN 192.168.10.1/24 with hosts a1 (.2) and a2 (.3)
#   nb:   NAT, wan 203.0.113.3, LAN 192.168.20.1/24 with host b1 (.2)
#
# The translators masquerade on wan (nftables) and drop new connections
# coming in on wan, as home routers do. Cases, each a file moved over one
# pipe between two devices (tests/netns/peer.cpp) that open it at once:
#   1. a1 -> a2 on one LAN: path "lan" on both ends.
#   2. a1 -> b1 behind two NATs: the relay observes each NAT's outer address
#      and a punched connection carries the file: path "nat".
#   3. the same with fully random port mapping: the punch cannot meet, the
#      file goes through the relay, the reason recorded is "unreachable".
#   4. b1 with direct links off: path "relay", reasons "vumo_no_direct" (a1)
#      and "direct_off" (b1).
#
# Environment: VUMO_RELAY_BIN, VUMO_NETNS_PEER (the programs).
set -u

: "${VUMO_RELAY_BIN:?}" "${VUMO_NETNS_PEER:?}"
tag="vn$$"
names=(pub na nb a1 a2 b1)
work=$(mktemp -d /tmp/vumo-netns-XXXXXX)
log_pattern="*/*.log relay.log"
log_lines=60
. "$(dirname "$0")/bed.sh"

two_nats
host a1 na 192.168.10.2 192.168.10.1
host a2 na 192.168.10.3 192.168.10.1
host b1 nb 192.168.20.2 192.168.20.1

nat_rules ""

# The relay, on the public side.
start_relay
for h in a1 a2 b1; do
  in_ns "$h" timeout 10 bash -c "exec 3<>/dev/tcp/10.99.0.1/$(cat "$work/relay.port")" ||
    fail "$h cannot reach the relay"
done

# run_case NAME SENDER_NS RECEIVER_NS [sender flags] -- [receiver flags]
run_case() {
  local name=$1 sns=$2 rns=$3
  shift 3
  local sflags=() rflags=() side=s
  for a in "$@"; do
    if [ "$a" = "--" ]; then side=r; continue; fi
    if [ $side = s ]; then sflags+=("$a"); else rflags+=("$a"); fi
  done
  local dir="$work/$name"
  mkdir -p "$dir/shared" "$dir/send" "$dir/recv"
  head -c $((3 * 1024 * 1024 + 12345)) /dev/urandom >"$dir/in"
  local pipe
  pipe=$(python3 -c 'import secrets; print(secrets.token_hex(16))')
  in_ns "$sns" timeout 180 "$VUMO_NETNS_PEER" --root "$dir/send" --relay "$relay" --name "$name-send" \
    --peer "$name-recv" --shared "$dir/shared" --pipe "$pipe" --role send --file "$dir/in" "${sflags[@]}" \
    >"$dir/send.json" 2>"$dir/send.log" &
  local sp=$!
  pids+=($sp)
  in_ns "$rns" timeout 180 "$VUMO_NETNS_PEER" --root "$dir/recv" --relay "$relay" --name "$name-recv" \
    --peer "$name-send" --shared "$dir/shared" --pipe "$pipe" --role recv --file "$dir/out" "${rflags[@]}" \
    >"$dir/recv.json" 2>"$dir/recv.log" &
  local rp=$!
  pids+=($rp)
  wait $sp || fail "$name: the sender failed"
  wait $rp || fail "$name: the receiver failed"
  cmp -s "$dir/in" "$dir/out" || fail "$name: the file arrived damaged"
  echo "  sender:   $(cat "$dir/send.json")"
  echo "  receiver: $(cat "$dir/recv.json")"
}

# expect CASE SIDE KEY VALUE: the peer's JSON line has KEY == VALUE (a
# JSON text, so lists compare whole).
expect() {
  local f="$work/$1/$2.json"
  expect_json "$f" "$3" "$4" || fail "$1 $2: $3 should be $4: $(cat "$f")"
}

echo "case 1: one LAN"
run_case lan a1 a2
expect lan send path '"lan"'
expect lan recv path '"lan"'

echo "case 2: two NATs, punched"
run_case nat a1 b1 --wait-public -- --wait-public
expect nat send public '["203.0.113.2"]'
expect nat recv public '["203.0.113.3"]'
expect nat send path '"nat"'
expect nat recv path '"nat"'

echo "case 3: two NATs with fully random port mapping"
nat_rules fully-random
run_case random a1 b1 --wait-public -- --wait-public
expect random send path '"relay"'
expect random recv path '"relay"'
expect random send why '"unreachable"'
expect random recv why '"unreachable"'
nat_rules ""

echo "case 4: direct links off on one side"
run_case off a1 b1 -- --direct-off
expect off send path '"relay"'
expect off recv path '"relay"'
expect off send why '"vumo_no_direct"'
expect off recv why '"direct_off"'

echo "PASS"
