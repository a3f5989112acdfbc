# The namespace bed's common part, sourced by its scripts after they set
#   tag          a prefix for namespace and interface names, unique per run
#   names        the namespaces to make (each gets its loopback up)
#   work         the run's own folder
#   log_pattern  the logs shown on a failure, as globs under $work
#   log_lines    how many last lines of each
# It skips (exit 77) without root or the tools, makes the namespaces and
# removes them, their processes and $work on exit; it gives in_ns, fail,
# link (a veth pair), bridge, nat (one translator), two_nats (the usual two),
# host, one_lan, nat_rules, expect_json and small_fs.

pids=()
made=()
mounts=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  # A program started in the background through in_ns runs under a subshell
  # of its own, which the kill above ends without its child: every process
  # still in a namespace is ended too, or it outlives the run.
  for n in "${made[@]}"; do ip netns pids "$n" 2>/dev/null | xargs -r kill 2>/dev/null; done
  wait 2>/dev/null
  for n in "${made[@]}"; do ip netns del "$n" 2>/dev/null; done
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null; done
  # VUMO_NETNS_KEEP names a folder that gets the run's logs first.
  if [ -n "${VUMO_NETNS_KEEP:-}" ]; then
    mkdir -p "$VUMO_NETNS_KEEP" && find "$work" -name '*.log' -exec cp --parents {} "$VUMO_NETNS_KEEP" \;
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "network namespaces need root"
for tool in ip nft python3; do
  command -v "$tool" >/dev/null 2>&1 || skip "no $tool command"
done

ns() { echo "$tag$1"; }
in_ns() {
  local n=$1
  shift
  ip netns exec "$(ns "$n")" "$@"
}

fail() {
  echo "FAIL: $*"
  local p f pats
  read -ra pats <<<"$log_pattern"  # split, not expanded here
  for p in "${pats[@]}"; do
    for f in "$work"/$p; do
      [ -f "$f" ] || continue
      echo "--- $f"
      tail -n "$log_lines" "$f"
    done
  done
  exit 1
}

# Namespaces, each with its loopback up.
for n in "${names[@]}"; do
  if ! ip netns add "$(ns "$n")" 2>"$work/netns.err"; then
    [ ${#made[@]} -eq 0 ] && skip "cannot make network namespaces: $(cat "$work/netns.err")"
    fail "ip netns add $n"
  fi
  made+=("$(ns "$n")")
  in_ns "$n" ip link set lo up || fail "lo up in $n"
done

# A veth pair between two namespaces: link NS1 IF1 NS2 IF2.
link() {
  local t1="${tag}x" t2="${tag}y"
  ip link add "$t1" type veth peer name "$t2" || fail "veth $2/$4"
  ip link set "$t1" netns "$(ns "$1")" && ip link set "$t2" netns "$(ns "$3")" || fail "move veth"
  in_ns "$1" ip link set "$t1" name "$2" && in_ns "$3" ip link set "$t2" name "$4" || fail "name veth"
  in_ns "$1" ip link set "$2" up && in_ns "$3" ip link set "$4" up || fail "veth up"
}

bridge() {  # bridge NS NAME ADDR...
  local n=$1 b=$2
  shift 2
  in_ns "$n" ip link add "$b" type bridge || fail "bridge $b in $n"
  in_ns "$n" ip link set "$b" up
  for a in "$@"; do in_ns "$n" ip addr add "$a" dev "$b" || fail "address $a"; done
}

# A translator on the "internet": nat SIDE WAN LAN makes namespace nSIDE
# with wan WAN/24 and the LAN bridge brl at LAN.1/24 (LAN: three octets).
nat() {
  local nat="n$1"
  link pub "p$1" "$nat" wan
  in_ns pub ip link set "p$1" master br0
  in_ns "$nat" ip addr add "$2/24" dev wan
  in_ns "$nat" ip route add default via 203.0.113.1
  in_ns "$nat" sysctl -qw net.ipv4.ip_forward=1 || fail "forwarding in $nat"
  bridge "$nat" brl "$3.1/24"
}

# The "internet" (bridge br0 in pub, with the relay's address) and two
# translators behind it: na (wan 203.0.113.2, LAN 192.168.10.1/24) and nb
# (wan 203.0.113.3, LAN 192.168.20.1/24), each LAN a bridge brl.
two_nats() {
  bridge pub br0 203.0.113.1/24 10.99.0.1/32
  nat a 203.0.113.2 192.168.10
  nat b 203.0.113.3 192.168.20
}

# A host on a translator's LAN: host NAME NAT ADDR GATEWAY.
host() {  # host NAME NAT ADDR GATEWAY
  link "$2" "h$1" "$1" eth0
  in_ns "$2" ip link set "h$1" master brl
  in_ns "$1" ip addr add "$3/24" dev eth0
  in_ns "$1" ip route add default via "$4"
}

# One local network without a translator: namespace lan with the bridge
# br0 at 10.77.0.1/24, and namespaces a (10.77.0.2) and b (10.77.0.3) on it,
# each through its eth0.
one_lan() {
  bridge lan br0 10.77.0.1/24
  link lan ha a eth0
  link lan hb b eth0
  in_ns lan ip link set ha master br0
  in_ns lan ip link set hb master br0
  in_ns a ip addr add 10.77.0.2/24 dev eth0 && in_ns b ip addr add 10.77.0.3/24 dev eth0 || fail "addresses"
}

# expect_json FILE KEY VALUE: the last JSON line of FILE has KEY == VALUE (a
# JSON text, so lists compare whole).
expect_json() {
  python3 - "$1" "$2" "$3" <<'EOF'
import json, sys
got = json.loads(open(sys.argv[1]).read().strip().splitlines()[-1])
sys.exit(0 if got.get(sys.argv[2]) == json.loads(sys.argv[3]) else 1)
EOF
}

# small_fs DIR MIB: a file system of MIB MiB (tmpfs) mounted on DIR, which
# is made; unmounted on exit.
small_fs() {
  mkdir -p "$1" && mount -t tmpfs -o "size=$2m,mode=0755" vumo-bed "$1" || fail "tmpfs on $1"
  mounts+=("$1")
}

# The translators' rules; $1 is "" or "fully-random", then the translators
# (na and nb when none are named).
nat_rules() {
  local nat mode=$1
  shift
  [ $# -gt 0 ] || set -- na nb
  for nat in "$@"; do
    in_ns "$nat" nft flush ruleset
    in_ns "$nat" nft -f - <<EOF || fail "nftables in $nat"
table ip nat {
  chain post {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" masquerade $mode
  }
}
table inet filter {
  chain input {
    type filter hook input priority 0; policy accept;
    iifname "wan" ct state new drop
  }
  chain forward {
    type filter hook forward priority 0; policy accept;
    iifname "wan" ct state new drop
  }
}
EOF
  done
}

# Starts vumo-relay on the public side with any further flags, waits for its
# port and sets relay_port and relay (its address).
start_relay() {
  in_ns pub "$VUMO_RELAY_BIN" --listen 10.99.0.1:0 --port-file "$work/relay.port" --db "$work/relay.db" \
    "$@" >"$work/relay.log" 2>&1 &
  pids+=($!)
  local _
  for _ in $(seq 1 300); do
    [ -s "$work/relay.port" ] && break
    sleep 0.1
  done
  [ -s "$work/relay.port" ] || fail "the relay did not start"
  relay_port=$(cat "$work/relay.port")
  relay="http://10.99.0.1:$relay_port"
}
