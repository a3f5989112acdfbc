# The namespace bed's common part, sourced by its scripts after they set
#   tag          a prefix for namespace and interface names, unique per run
#   names        the namespaces to make (each gets its loopback up)
#   work         the run's own folder
#   log_pattern  the logs shown on a failure, as globs under $work
#   log_lines    how many last lines of each
# It skips (exit 77) without root or the tools, makes the namespaces and
# removes them, their processes and $work on exit; it gives in_ns, fail,
# link (a veth pair) and bridge.

pids=()
made=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  for n in "${made[@]}"; do ip netns del "$n" 2>/dev/null; done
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
