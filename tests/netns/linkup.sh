#!/usr/bin/env bash
# How soon two devices behind address translators have their direct link,
# in network namespaces that this script makes and removes (root only;
# skipped where namespaces cannot be made). Only addresses inside these
# namespaces are used:
#
#   pub:  bridge br0, 203.0.113.1/24 (the "internet") and the relay on 10.99.0.1
#   na:   NAT, wan 203.0.113.2, LAN 192.168.10.1/24 with a1 (.2 on eth0), and a
#         second LAN 192.168.40.1/24 where a1 has eth2 (.5 from case 2 on)
#   nb:   NAT, wan 203.0.113.3, LAN 192.168.20.1/24 with b1 (.2)
#   nc:   NAT, wan 203.0.113.4, LAN 192.168.30.1/24 where a1 has eth1 (.5 in case 3)
#
# Both devices run the program's own wiring (vumo_netns_job --role link):
# path readiness makes and keeps their multiplexed link, nothing else
# touches it. Cases, one after the other on the same two devices:
#   1. cold start: both start at once; from the moment both are online (each
#      has heard the other's hello) the punched link ("nat") is up on both
#      within LINK_WITHIN_MS.
#   2. a1 joins a second LAN behind the same translator (a cable beside its
#      wireless, say) and keeps the first: its network watch ends the
#      punched link (a LAN address came), and within MOVE_WITHIN_MS both have
#      a new one. It runs over the very pair of addresses the old link did,
#      so nothing of the old connection may linger holding it (a socket in
#      TIME-WAIT or FIN-WAIT makes every punch over the pair fail with
#      "port_busy" for a minute or more).
#   3. a1 moves to another network: to nc's LAN (another translator, another
#      public address), its old addresses gone. Within MOVE_WITHIN_MS both
#      have a new punched link.
#   4. a1 comes back home (na's first LAN, its first address) after a while
#      away (longer than the translators keep the entry of a reset
#      connection, 10 s): within MOVE_WITHIN_MS both have a new punched link. b1 punches towards the
#      same address and port as before the move: had it closed the link
#      that it gave up at the move in order, the socket would still be in
#      FIN-WAIT (nothing answered its FIN) holding that pair of addresses,
#      and b1's punches would fail "port_busy" for minutes.
# The bounds only bound waits for those events: generous for a loaded
# machine (a punch that fails while a translator still refuses the moved
# side, for 10 s, costs a retry's back-off on top), far below what stale
# translator or socket state costs (minutes). The script prints how long
# each case took.
#
# Environment: VUMO_RELAY_BIN, VUMO_NETNS_JOB (the programs); LINK_WITHIN_MS
# (default 10000) and MOVE_WITHIN_MS (default 45000).
set -u

: "${VUMO_RELAY_BIN:?}" "${VUMO_NETNS_JOB:?}"
link_within=${LINK_WITHIN_MS:-10000}
move_within=${MOVE_WITHIN_MS:-45000}
tag="vl$$"
names=(pub na nb nc a1 b1)
work=$(mktemp -d /tmp/vumo-linkup-XXXXXX)
log_pattern="*.log"
log_lines=80
. "$(dirname "$0")/bed.sh"

two_nats
nat c 203.0.113.4 192.168.30
bridge na brl2 192.168.40.1/24
nat_rules "" na nb nc
# a1 has a port on each of na's LANs and one on nc's; only the first has an
# address at the start.
link na ha1 a1 eth0
in_ns na ip link set ha1 master brl
link na ha1b a1 eth2
in_ns na ip link set ha1b master brl2
link nc hc1 a1 eth1
in_ns nc ip link set hc1 master brl
in_ns a1 ip addr add 192.168.10.2/24 dev eth0
in_ns a1 ip route add default via 192.168.10.1
host b1 nb 192.168.20.2 192.168.20.1

start_relay

now_ms() { date +%s%3N; }

# up_after NAME MS: the time of NAME's first link rise over "nat" after MS,
# if there is one.
up_after() {
  local f="$work/shared/$1.links"
  [ -f "$f" ] || return 0
  awk -v t="$2" '$1 == "up" && $2 > t && $3 == "nat" { print $2; exit }' "$f"
}

# wait_links FROM BOUND: waits until both devices have a link that rose
# after FROM, at most until FROM + BOUND (all Unix milliseconds); prints how
# long after FROM the later of the two rose.
wait_links() {
  local from=$1 bound=$2 ua ub
  while :; do
    ua=$(up_after mover "$from")
    ub=$(up_after stayer "$from")
    if [ -n "$ua" ] && [ -n "$ub" ]; then
      echo $(((ua > ub ? ua : ub) - from))
      return 0
    fi
    [ "$(now_ms)" -le $((from + bound)) ] || return 1
    sleep 0.05
  done
}

mkdir -p "$work/shared" "$work/mover" "$work/stayer"
common=(--relay "$relay" --shared "$work/shared" --role link)
life=$(((link_within + 3 * move_within) / 1000 + 140))
in_ns a1 timeout $life "$VUMO_NETNS_JOB" --root "$work/mover" --name mover --peer stayer "${common[@]}" \
  >"$work/mover.json" 2>"$work/mover.log" &
ap=$!
pids+=($ap)
in_ns b1 timeout $life "$VUMO_NETNS_JOB" --root "$work/stayer" --name stayer --peer mover "${common[@]}" \
  >"$work/stayer.json" 2>"$work/stayer.log" &
bp=$!
pids+=($bp)

echo "case 1: cold start"
for _ in $(seq 1 1200); do
  [ -s "$work/shared/mover.online" ] && [ -s "$work/shared/stayer.online" ] && break
  kill -0 $ap 2>/dev/null && kill -0 $bp 2>/dev/null || break
  sleep 0.05
done
[ -s "$work/shared/mover.online" ] && [ -s "$work/shared/stayer.online" ] || fail "the devices did not meet"
oa=$(cat "$work/shared/mover.online")
ob=$(cat "$work/shared/stayer.online")
online=$((oa > ob ? oa : ob))
took=$(wait_links "$online" "$link_within") ||
  fail "no punched link on both within ${link_within} ms of both being online"
echo "  link up on both ${took} ms after both were online"

# after NAME FROM: both devices have a new punched link within the bound
# from FROM (Unix milliseconds).
after() {
  local took
  took=$(wait_links "$2" "$move_within") || fail "$1: no new punched link on both within ${move_within} ms"
  echo "  link up again on both ${took} ms after the change"
}

echo "case 2: a1 joins a second LAN behind the same translator"
changed=$(now_ms)
in_ns a1 ip addr add 192.168.40.5/24 dev eth2 || fail "address on eth2"
after "second LAN" "$changed"

echo "case 3: a1 moves to another network"
changed=$(now_ms)
in_ns a1 ip addr add 192.168.30.5/24 dev eth1 || fail "address on eth1"
in_ns a1 ip addr del 192.168.10.2/24 dev eth0 || fail "address off eth0"
in_ns a1 ip addr del 192.168.40.5/24 dev eth2 || fail "address off eth2"
in_ns a1 ip route replace default via 192.168.30.1 dev eth1 || fail "route via eth1"
after "another network" "$changed"

echo "case 4: a1 comes back home"
sleep 12  # the time away
changed=$(now_ms)
in_ns a1 ip addr add 192.168.10.2/24 dev eth0 || fail "address on eth0"
in_ns a1 ip addr del 192.168.30.5/24 dev eth1 || fail "address off eth1"
in_ns a1 ip route replace default via 192.168.10.1 dev eth0 || fail "route via eth0"
after "back home" "$changed"

touch "$work/shared/stop"
wait $ap || fail "the mover failed"
wait $bp || fail "the stayer failed"
echo "  mover:  $(cat "$work/mover.json")"
echo "  stayer: $(cat "$work/stayer.json")"
echo "PASS"
