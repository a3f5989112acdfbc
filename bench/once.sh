#!/usr/bin/env bash
# One large file sent once with a code, between two vumo desktop programs
# that do not know each other, through vumo-relay, all on loopback; beside
# the same file over one TLS connection on loopback, written and synced by
# the receiving end (bench/tls_copy.py), measured in the same run, rounds
# interleaved, medians.
# vumo's time runs from the receiving user's accept to the receiver's state
# "succeeded", by which time the file is verified, flushed and under its
# final name. The code phase before it is not counted.
#
# Usage: bench/once.sh BUILD_DIR (a release build), MIB=1024 ROUNDS=5.
set -u

build=${1:?usage: bench/once.sh BUILD_DIR}
VUMO_BIN=$build/cmd/vumo/vumo
VUMO_RELAY_BIN=$build/cmd/vumo-relay/vumo-relay
mib=${MIB:-1024}
rounds=${ROUNDS:-5}
for p in "$VUMO_BIN" "$VUMO_RELAY_BIN"; do
  [ -x "$p" ] || { echo "no $p: build the release preset first"; exit 1; }
done
for tool in python3 openssl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "no $tool"; exit 1; }
done

work=$(mktemp -d /tmp/vumo-bench-once-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
fail() {
  echo "FAIL: $*"
  for f in "$work"/*.log; do
    [ -f "$f" ] || continue
    echo "--- $f"
    tail -n 40 "$f"
  done
  exit 1
}

# A loopback port nobody listens on now.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

"$VUMO_RELAY_BIN" --listen 127.0.0.1:0 --db "$work/relay.db" --port-file "$work/relay.port" \
  --registration open 2>"$work/relay.log" &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/relay.port" ] && break; sleep 0.1; done
[ -s "$work/relay.port" ] || fail "the relay did not start"
relay="http://127.0.0.1:$(cat "$work/relay.port")"

# device NAME: a desktop program with its own data root; its discovery kept
# on loopback on a port of its own, its desktop layer the recording double.
device() {
  local name=$1 home="$work/$1"
  mkdir -p "$home/home" "$home/downloads"
  printf '{"server_url":"%s","device_name":"%s","download_dir":"%s","language":"en"}' \
    "$relay" "$name" "$home/downloads" >"$home/home/settings.json"
  VUMO_HOME="$home/home" VUMO_UI_PORT=$(free_port) VUMO_NEARBY_LOOPBACK=$(free_port) \
    VUMO_DESKTOP_RECORD="$home/desktop.log" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    "$VUMO_BIN" --background 2>"$work/$name.log" &
  pids+=($!)
}
device sender
device receiver

. "$(dirname "$0")/lib.sh"

source_file "$mib"

# The devices' side: each program's local API as its page calls it.
cat >"$work/drive.py" <<'PY'
import json, sys, time, urllib.request

def ui(home):
    for _ in range(600):
        try:
            return json.load(open(home + "/ui.json"))
        except (OSError, ValueError):
            time.sleep(0.05)
    sys.exit("no ui.json in " + home)

def call(u, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request("http://" + u["addr"] + path, data=data, method=method,
                                 headers={"X-Vumo-Token": u["token"], "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        text = r.read()
        return json.loads(text) if text else None

def wait(what, fn, bound=300):
    end = time.time() + bound
    while True:
        v = fn()
        if v:
            return v
        if time.time() > end:
            sys.exit("timed out waiting for " + what)
        time.sleep(0.01)

def once(u):
    return call(u, "GET", "/api/state").get("once") or {}

cmd = sys.argv[1]
if cmd == "setup":
    relay = sys.argv[2]
    for home, name in ((sys.argv[3], "sender"), (sys.argv[4], "receiver")):
        u = ui(home)
        wait(name + " to answer", lambda: call(u, "GET", "/api/state"))
        call(u, "POST", "/api/setup", {"server_url": relay, "device_name": name})
        wait(name + " online", lambda: call(u, "GET", "/api/state")["relay"]["status"] == "online")
elif cmd == "round":
    s, r, src = ui(sys.argv[2]), ui(sys.argv[3]), sys.argv[4]
    call(s, "POST", "/api/once/send", {"paths": [src]})
    code = wait("the code", lambda: once(s).get("code"))
    call(r, "POST", "/api/once/receive", {"code": code})
    wait("the review", lambda: once(r).get("state") == "review")
    t0 = time.monotonic()
    call(r, "POST", "/api/once/answer", {"accept": True})
    def ended():
        o = once(r)
        if o.get("state") == "failed":
            sys.exit("failed: " + o.get("error", ""))
        return o.get("state") == "succeeded"
    wait("the delivery", ended)
    t1 = time.monotonic()
    wait("the sender's delivery", lambda: once(s).get("state") == "succeeded")
    for u in (s, r):
        call(u, "POST", "/api/once/cancel")
    print(t1 - t0)
PY
python3 "$work/drive.py" setup "$relay" "$work/sender/home" "$work/receiver/home" || fail "setup"


once_case() {
  local got="$work/receiver/downloads/source.bin" s
  s=$(python3 "$work/drive.py" round "$work/sender/home" "$work/receiver/home" "$src") || fail "vumo: $s"
  cmp -s "$src" "$got" || fail "vumo: the file arrived damaged"
  rm -f "$got"
  echo "$s"
}

run_once() { once_case; }
run_tls() { tls_case "" "" 127.0.0.1 "$(free_port)" "$work/recv-tls/copy.bin"; }
rounds "$rounds" once tls

report "$bytes" "$mib MiB on loopback" "$(
  cat <<'PY'
print(f"TLS copy + fsync                 {rate['tls']:7.0f} MB/s")
print(f"vumo one-time, through the relay {rate['once']:7.0f} MB/s  {rate['once'] / rate['tls']:.2f} x TLS copy")
PY
)" || fail "no report"
echo "PASS"
