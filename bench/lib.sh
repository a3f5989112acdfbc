# What the shell benches share: the source file, the clock, the network
# anchor and the interleaved rounds. Sourced by a bench after it has
# `fail`, `work` (its own folder) and the array `pids` (whose processes it
# ends on exit).

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# source_file MIB: MIB MiB of random bytes in $work/source.bin; sets src
# (its path) and bytes (its size).
source_file() {
  src="$work/source.bin"
  bytes=$(($1 * 1024 * 1024))
  head -c "$bytes" /dev/urandom >"$src" || fail "no source file"
}

# now: the wall clock in seconds; elapsed FROM TO: the seconds between.
now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$1" "$2"; }

# tls_case IN_SENDER IN_RECEIVER ADDR PORT OUT: the network anchor, the
# source file over one TLS connection (tls_copy.py) to a receiver on
# ADDR:PORT that writes it to OUT and syncs it before it answers; each side
# runs through its command prefix (e.g. "in_ns a1", or "" on this host).
# Prints the seconds from the sender's start to the answer, checks the copy.
tls_case() {
  local snd=$1 rcv=$2 addr=$3 port=$4 out=$5 t0 t1 server
  mkdir -p "$(dirname "$out")"
  $rcv python3 "$bench_dir/tls_copy.py" serve "$addr" "$port" "$work" "$out" &
  server=$!
  for _ in $(seq 1 100); do
    [ -e "$work/tls.ready" ] && break
    sleep 0.1
  done
  [ -e "$work/tls.ready" ] || fail "tls copy: the receiver does not listen"
  t0=$(now)
  $snd python3 "$bench_dir/tls_copy.py" send "$addr" "$port" "$src" || fail "tls copy"
  t1=$(now)
  wait $server || fail "tls copy: the receiver failed"
  cmp -s "$src" "$out" || fail "tls copy: damaged copy"
  rm -f "$out"
  elapsed "$t0" "$t1"
}

# rounds N CASE...: N rounds of every case, the order turned every round so
# that no case always follows the same one. A case is the function
# run_CASE, given the round's number, which prints its seconds; each
# result is appended to $work/times as "CASE SECONDS".
rounds() {
  local n=$1 r k c s
  shift
  local cases=("$@")
  : >"$work/times"
  for r in $(seq 1 "$n"); do
    for k in $(seq 0 $((${#cases[@]} - 1))); do
      c=${cases[$(((r + k) % ${#cases[@]}))]}
      s=$("run_$c" "$r")
      [[ $s =~ ^[0-9.]+$ ]] || fail "$c gave no time: $s"
      echo "$c $s" >>"$work/times"
      echo "  round $r: $c $s s" >&2
    done
  done
}

# report BYTES TITLE LINES: the title with the rounds and the load average,
# then LINES, Python that prints the results from `rate`, each case's
# median as MB/s for BYTES.
report() {
  python3 - "$work/times" "$1" "$2" "$(cut -d' ' -f1-3 /proc/loadavg)" "$3" <<'PY'
import statistics, sys
times = {}
for line in open(sys.argv[1]):
    c, s = line.split()
    times.setdefault(c, []).append(float(s))
rate = {c: int(sys.argv[2]) / 1e6 / statistics.median(v) for c, v in times.items()}
rounds = min(len(v) for v in times.values())
print(f"{sys.argv[3]}, medians of {rounds} interleaved rounds (load average {sys.argv[4]})")
exec(sys.argv[5])
PY
}
