# What the shell benches share: the source file, the clock, a private sshd
# for their scp anchor and the interleaved rounds. Sourced by a bench after
# it has `fail`, `work` (its own folder) and the array `pids` (whose
# processes it ends on exit).
#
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

# sshd_start DIR ADDR PORT [CMD...]: fresh host and client keys in DIR and
# an sshd on ADDR:PORT, started through CMD when given (e.g. in_ns a2);
# sets ssh_opts, the scp options that reach it (aes128-gcm).
sshd_start() {
  local dir=$1 addr=$2 port=$3
  shift 3
  ssh-keygen -q -t ed25519 -N '' -f "$dir/host" && ssh-keygen -q -t ed25519 -N '' -f "$dir/client" &&
    cp "$dir/client.pub" "$dir/authorized_keys" || fail "ssh-keygen"
  mkdir -p /run/sshd
  cat >"$dir/sshd_config" <<CONF
Port $port
ListenAddress $addr
HostKey $dir/host
AuthorizedKeysFile $dir/authorized_keys
PidFile $dir/sshd.pid
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
Subsystem sftp internal-sftp
LogLevel ERROR
CONF
  "$@" /usr/sbin/sshd -D -e -f "$dir/sshd_config" >"$dir/sshd.log" 2>&1 &
  pids+=($!)
  ssh_opts=(-F /dev/null -P "$port" -i "$dir/client" -o BatchMode=yes -o StrictHostKeyChecking=no
    -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -c aes128-gcm@openssh.com)
}

# sshd_wait ADDR PORT [CMD...]: returns once ADDR:PORT takes a connection
# made through CMD; fails after 10 s.
sshd_wait() {
  local addr=$1 port=$2
  shift 2
  for _ in $(seq 1 100); do
    "$@" timeout 2 bash -c "exec 3<>/dev/tcp/$addr/$port" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no sshd on $addr:$port"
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
