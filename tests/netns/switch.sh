#!/usr/bin/env bash
# A transfer that starts through the relay moves to the direct link once one
# comes up, in network namespaces that this script makes and removes (root
# only; skipped where namespaces cannot be made):
#
#   pub:  bridge br0, 203.0.113.1/24 (the "internet") and the relay on 10.99.0.1
#   na:   NAT, wan 203.0.113.2, LAN 192.168.10.1/24 with host a1 (.2)
#   nb:   NAT, wan 203.0.113.3, LAN 192.168.20.1/24 with host b1 (.2)
#
# a1 sends a file to b1 as a job of the program's engine
# (tests/netns/peer.cpp --transfer). The relay slows its first pipe, and
# both translators drop every packet to or from the direct ports (47400,
# 47401) that comes from their LAN, so the job's pipe goes through the
# relay. Once the file runs there the block is lifted and path readiness
# starts on both devices; the link comes up, the running transfer moves to
# it ("switch_direct") and the file arrives intact.
#
# The block drops before connection tracking, so that no attempt made while
# it stands leaves state in a translator: a translator that still holds one
# device's unanswered attempt passes a later lone attempt of the other
# device on to the first device's listener, whose answer the translator then
# rejects as out of sequence; the half-open connection holds the port pair
# at that device for about a minute, and its own punches to the other fail
# ("port_busy") until it is gone. For the same reason readiness starts only
# after the block: its first attempt is one both devices make together.
#
# Environment: VUMO_RELAY_BIN, VUMO_NETNS_PEER (the programs).
set -u

: "${VUMO_RELAY_BIN:?}" "${VUMO_NETNS_PEER:?}"
tag="vs$$"
names=(pub na nb a1 b1)
work=$(mktemp -d /tmp/vumo-netns-XXXXXX)
log_pattern="*.log"
log_lines=80
. "$(dirname "$0")/bed.sh"

two_nats
host a1 na 192.168.10.2 192.168.10.1
host b1 nb 192.168.20.2 192.168.20.1
nat_rules ""

ports=47400-47401
for nat in na nb; do
  in_ns "$nat" nft -f - <<EOF || fail "block in $nat"
table inet vumoblock {
  chain lan {
    type filter hook prerouting priority raw; policy accept;
    iifname "brl" tcp dport $ports drop
    iifname "brl" tcp sport $ports drop
  }
}
EOF
done

# The relay, whose first pipe carries one message every 100 ms.
start_relay --pipe-fault delay=100 --pipe-fault pipes=1

mkdir -p "$work/shared" "$work/send" "$work/recv"
head -c $((24 * 1024 * 1024 + 4321)) /dev/urandom >"$work/in"
common=(--relay "$relay" --shared "$work/shared" --pipe unused --transfer --direct-port 47400)
in_ns a1 timeout 150 "$VUMO_NETNS_PEER" --root "$work/send" --name switch-send --peer switch-recv \
  --role send --file "$work/in" "${common[@]}" >"$work/send.json" 2>"$work/send.log" &
sp=$!
pids+=($sp)
in_ns b1 timeout 150 "$VUMO_NETNS_PEER" --root "$work/recv" --name switch-recv --peer switch-send \
  --role recv --file "$work/out" "${common[@]}" >"$work/recv.json" 2>"$work/recv.log" &
rp=$!
pids+=($rp)
for _ in $(seq 1 1200); do
  [ -e "$work/shared/switch-send.running" ] && break
  kill -0 $sp 2>/dev/null || break
  sleep 0.1
done
[ -e "$work/shared/switch-send.running" ] || fail "the job did not start through the relay"

# Nothing the blocked attempts did may be left in the translators.
for nat in na nb; do
  ct=$(in_ns "$nat" cat /proc/net/nf_conntrack 2>/dev/null | grep -E 'port=4740[01] ' | grep -v "port=$relay_port ")
  [ -z "$ct" ] || fail "the block left state in $nat: $ct"
done
for nat in na nb; do
  in_ns "$nat" nft delete table inet vumoblock || fail "unblock in $nat"
done
touch "$work/shared/opened"

wait $sp || fail "the sender failed"
wait $rp || fail "the receiver failed"
cmp -s "$work/in" "$work/out" || fail "the file arrived damaged"
echo "  sender:   $(cat "$work/send.json")"
echo "  receiver: $(cat "$work/recv.json")"

# expect SIDE KEY VALUE: the peer's JSON line has KEY == VALUE (JSON text).
expect() {
  local f="$work/$1.json"
  expect_json "$f" "$2" "$3" || fail "$1: $2 should be $3: $(cat "$f")"
}
expect send state '"done"'
expect recv state '"done"'
expect send path '"nat"'
expect recv path '"nat"'
grep -q 'msg="switching a transfer to the direct link"' "$work/send.log" || fail "no switch was logged"
grep -q 'msg="send attempt ended".*error=switch_direct' "$work/send.log" ||
  fail "the relay attempt did not end as switch_direct"
grep -q 'msg="pipe opened".*path=nat role=send' "$work/send.log" || fail "no pipe over the link"
echo "PASS"
