#!/usr/bin/env bash
# A device that moves to another network in the middle of a transfer, in
# network namespaces that this script makes and removes (root only; skipped
# where namespaces cannot be made). Only addresses inside these namespaces
# are used:
#
#   pub:  bridge br0, 203.0.113.1/24 (the "internet") and the relay on 10.99.0.1
#   na:   NAT, wan 203.0.113.2, LAN 192.168.10.1/24 with a1 (.2) and a2 (.3)
#   nb:   NAT, wan 203.0.113.3, LAN 192.168.20.1/24, where a1 moves to (.5)
#
# a1 sends a file to a2 over their LAN (path "lan"; a1's link is slowed so
# that the transfer lasts). Once part of it has arrived, a1 gets an address
# on nb's LAN and loses the one the transfer runs over. a1's network watch
# must react (logged: an address lost, a LAN address added), find its relay
# connection dead and rebuild it, cut the running send with
# "network_changed", and the send must resume from what a2 already holds,
# over another path (punched "nat" between the two translators, or the
# relay), with the file intact.
#
# Environment: VUMO_RELAY_BIN, VUMO_NETNS_JOB (the programs).
set -u

: "${VUMO_RELAY_BIN:?}" "${VUMO_NETNS_JOB:?}"
tag="vc$$"
names=(pub na nb a1 a2)
work=$(mktemp -d /tmp/vumo-netchange-XXXXXX)
log_pattern="*.log"
log_lines=80
. "$(dirname "$0")/bed.sh"
command -v tc >/dev/null 2>&1 || skip "no tc command (iproute2)"

two_nats
nat_rules ""
# a1 has a port on both LANs; the one on nb's stays without an address.
link na ha1 a1 eth0
in_ns na ip link set ha1 master brl
link nb hb1 a1 eth1
in_ns nb ip link set hb1 master brl
in_ns a1 ip addr add 192.168.10.2/24 dev eth0
in_ns a1 ip route add default via 192.168.10.1
link na ha2 a2 eth0
in_ns na ip link set ha2 master brl
in_ns a2 ip addr add 192.168.10.3/24 dev eth0
in_ns a2 ip route add default via 192.168.10.1
# A slow first network, so that the transfer is still running when a1 moves.
in_ns a1 tc qdisc add dev eth0 root tbf rate 24mbit burst 64kb latency 500ms || skip "no tbf qdisc"

start_relay

mkdir -p "$work/shared" "$work/send" "$work/recv" "$work/down"
head -c $((40 * 1024 * 1024 + 4321)) /dev/urandom >"$work/in.bin"
in_ns a1 timeout 300 "$VUMO_NETNS_JOB" --root "$work/send" --relay "$relay" --name mover --peer stayer \
  --shared "$work/shared" --role send --file "$work/in.bin" >"$work/send.json" 2>"$work/send.log" &
sp=$!
pids+=($sp)
in_ns a2 timeout 300 "$VUMO_NETNS_JOB" --root "$work/recv" --relay "$relay" --name stayer --peer mover \
  --shared "$work/shared" --role recv --downloads "$work/down" >"$work/recv.json" 2>"$work/recv.log" &
rp=$!
pids+=($rp)

# Part of the file has arrived over the LAN.
arrived() {
  find "$work/down" -name '*.vumopart' -size +6M 2>/dev/null | grep -q .
}
for _ in $(seq 1 1800); do
  arrived && break
  kill -0 $sp 2>/dev/null || break
  sleep 0.1
done
arrived || fail "the transfer did not start"
grep -q 'msg="pipe opened".*path=lan.*role=send' "$work/send.log" || fail "the transfer did not start over the LAN"

echo "moving a1 to the other network"
in_ns a1 ip addr add 192.168.20.5/24 dev eth1 || fail "address on eth1"
in_ns a1 ip addr del 192.168.10.2/24 dev eth0 || fail "address off eth0"
in_ns a1 ip route replace default via 192.168.20.1 dev eth1 || fail "route via eth1"

wait $sp || fail "the sender failed"
wait $rp || fail "the receiver failed"
echo "  sender:   $(cat "$work/send.json")"
echo "  receiver: $(cat "$work/recv.json")"

python3 - "$work" <<'EOF' || fail "the reaction or the resumed transfer is not as expected"
import json, os, re, sys
work = sys.argv[1]
send = open(os.path.join(work, "send.log")).read().splitlines()
recv = open(os.path.join(work, "recv.log")).read().splitlines()
out = [json.loads(open(os.path.join(work, f)).read().strip().splitlines()[-1]) for f in ("send.json", "recv.json")]
problems = []
def need(cond, what):
    if not cond:
        problems.append(what)
need(out[0]["state"] == "done" and out[1]["state"] == "done", "both jobs done: %s" % out)
changed = [l for l in send if 'msg="network changed"' in l]
need(any("lost=true" in l and "lan=true" in l for l in changed), "a1 logs the change: %s" % changed)
need(any("relay session dead after a network change, reconnecting" in l for l in send),
     "a1 finds its relay session dead")
need(any('msg="send attempt ended"' in l and "network_changed" in l for l in send),
     "the running send is cut with network_changed")
paths = [re.search(r"path=(\w+)", l).group(1) for l in send if 'msg="pipe opened"' in l and "role=send" in l]
need(len(paths) >= 2 and paths[0] == "lan" and paths[-1] in ("nat", "relay"),
     "first over the LAN, last over another path: %s" % paths)
offsets = [int(re.search(r"offset=(\d+)", l).group(1)) for l in recv if 'msg="offer accepted"' in l]
need(len(offsets) >= 2 and offsets[-1] > 0, "the second offer resumes where the first stopped: %s" % offsets)
print("  paths of a1's pipes: %s; offsets accepted by a2: %s" % (paths, offsets))
for l in changed + [l for l in send if "relay session dead" in l or 'msg="send attempt ended"' in l]:
    print("  a1: " + l)
for p in problems:
    print("  missing: " + p)
sys.exit(1 if problems else 0)
EOF
saved=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).read().strip().splitlines()[-1])["saved_as"])' "$work/recv.json")
cmp -s "$work/in.bin" "$saved" || fail "the file arrived damaged ($saved)"
echo "PASS"
